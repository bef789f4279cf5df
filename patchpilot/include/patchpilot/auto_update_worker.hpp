#pragma once
// The self-update worker: one background thread that, after an initial delay and then every four
// hours, compares the installed version.json with the signed manifest the maker publishes and
// installs a newer release, then tells the family through the alert desk. It never restarts
// anything: the new files take effect at the next start.
//
//   AutoUpdateWorker worker(home, alarmdesk);   // the installation folder, the desk (may be null)
//   worker.start();
//   ...
//   worker.stop();   // ends a pause at once; a check or install under way finishes first
#include "patchpilot/package_installer.hpp"
#include "patchpilot/release_key.hpp"
#include "patchpilot/update_sources.hpp"

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace somnara {

class AlarmDesk;

struct AutoUpdateOptions {
  double check_interval_s = 14400;  // from the end of one check to the start of the next
  double initial_delay_s = 30;
  // The key releases must be signed with; only tests pass their own.
  std::string public_key = kReleasePublicKey;
  // The settings naming the update addresses; empty: config.json of the installation folder.
  std::filesystem::path config_path;
  double manifest_timeout_s = 5;
  PackageInstallerOptions installer{.temp_prefix = "somnara_update_ota"};
};

class AutoUpdateWorker {
 public:
  AutoUpdateWorker(std::filesystem::path base_dir, std::shared_ptr<AlarmDesk> alarmdesk,
                   AutoUpdateOptions options = {});
  ~AutoUpdateWorker();  // stops
  AutoUpdateWorker(const AutoUpdateWorker&) = delete;
  AutoUpdateWorker& operator=(const AutoUpdateWorker&) = delete;

  void start();  // once
  void stop();   // any thread, any time; joins

  // version.json of the installation, or {"version": "2.1.0"} when missing or unreadable.
  Record get_local_version_info() const;
  // The first published manifest whose signature verifies, with its address.
  std::optional<SignedManifest> fetch_remote_manifest() const;
  // One check; true only when a newer release was installed.
  bool check_and_apply_update();
  // Installs a verified manifest's release: (success, message).
  std::pair<bool, std::string> apply_update(const Record& manifest);
  // The family's notice of a finished update.
  std::string update_notice(const Record& manifest) const;

  const std::filesystem::path& base_dir() const { return base_dir_; }

 private:
  void run();
  bool wait_stop(double seconds);  // true when stop was asked
  UpdateSites sites() const;

  std::filesystem::path base_dir_;
  std::shared_ptr<AlarmDesk> alarmdesk_;
  AutoUpdateOptions options_;
  std::mutex m_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace somnara
