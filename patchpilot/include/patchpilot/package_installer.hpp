#pragma once
// Brings a signed release into the installation folder while the family's data stays untouched.
// Shared by the dashboard's in-place update and the self-update worker.
//
//   auto lock = try_lock_install();                  // one install at a time in the process
//   if (!lock.owns_lock()) ... busy
//   PackageInstaller installer(base_dir, {.temp_prefix = "somnara_update_ota"});
//   InstallOutcome out = installer.install_package(signed.manifest, sites.worker_package_urls());
//
// The package must match the "package_sha256" of the signed manifest before anything is unpacked;
// an archive member with an absolute name, a ".." component, or a link or other non-regular type
// refuses the whole package. Everything is unpacked into a staging folder first, then each file is
// moved into place by rename (a running program is never truncated in place), each replaced file
// first set aside in a backup folder; any failure moves every set-aside file back and removes the
// new ones. The manifest becomes version.json last. Nothing is ever deleted that the package does
// not replace, and the keep-list below is never written.
#include "common/record.hpp"

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace somnara {

namespace fs = std::filesystem;

// Top-level names an update never writes: the family's settings, records, media and secrets.
const std::vector<std::string>& protected_items();
bool is_protected_item(const std::string& name);

// Folder names a release may wrap the installation in; one level is stripped.
const std::vector<std::string>& release_folder_names();

enum class InstallFailure {
  none,
  no_source,      // no address answered 200
  hash_mismatch,  // no download matched the published SHA-256 (or none was published)
  unsafe_path,    // a member would leave the folder, or is a link or special file
  error,          // download, archive or file-system failure; `detail` says which
};

struct InstallOutcome {
  bool ok = false;
  InstallFailure failure = InstallFailure::none;
  std::string url;     // the package address installed from
  std::string detail;  // the error description for InstallFailure::error
};

struct GitOutcome {
  enum Kind {
    not_checkout,    // no ".git" in the installation folder
    installed,       // HEAD moved to the commit the signed manifest names
    not_applicable,  // no commit named, HEAD already there, or origin's main is another commit
    start_failed,    // git missing, or it ran past its time limit
    command_failed,  // git answered an error
  };
  Kind kind = not_checkout;
  std::string detail;  // the reason, or git's error output
};

struct PackageInstallerOptions {
  // Name of the download file in the installation folder, before its random part.
  std::string temp_prefix = "somnara_update_ota";
  double stall_timeout_s = 90;  // a download fails after this long without data
  double connect_timeout_s = 30;
  double git_timeout_s = 30;  // for each git command
};

class PackageInstaller {
 public:
  explicit PackageInstaller(fs::path base_dir, PackageInstallerOptions options = {});

  // Tries the addresses in order: the first that answers 200 with bytes matching the manifest's
  // "package_sha256" is installed; a download that does not match is discarded and the next tried.
  InstallOutcome install_package(const Record& manifest, const std::vector<std::string>& urls);
  // Installs a package file whose hash was already checked.
  InstallOutcome install_archive(const fs::path& package, const Record& manifest);
  // A checkout moves only to the commit the manifest names ("git_commit"), by fast-forward.
  GitOutcome install_from_git(const Record& manifest);

  // Moves back whatever an install cut off by a crash had set aside, and removes its staging folder
  // and download leftovers. Call it at start, before anything else uses the folder. Returns
  // whether anything was found.
  static bool recover_interrupted(const fs::path& base_dir);

 private:
  fs::path base_dir_;
  PackageInstallerOptions options_;
};

// The process-wide install lock; `owns_lock()` is false when another install holds it.
std::unique_lock<std::mutex> try_lock_install();

}  // namespace somnara
