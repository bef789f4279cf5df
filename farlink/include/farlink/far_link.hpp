#pragma once
// Remote access from outside the home: a supervised tunnel child process (`cloudflared`) and the
// dashboard's public address.
//
// One monitor thread chooses, pass after pass: a named tunnel when the computer has one set up
// (~/.cloudflared/config.yml), else the stored address while it still leads here, else a stored
// custom address, else a quick tunnel to the local web port. Every new address of its own is
// stored as "remote_access_url" in config.json and handed to the host's callback.
//
// The child never outlives its supervision: stop(), the end of the reading (an expired quick
// tunnel, a cleared `running`) and a failure after the start all end it (SIGTERM, 3 s, SIGKILL)
// and reap it, and it is started to die with this process.
#include "common/record.hpp"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace somnara {

namespace fs = std::filesystem;

class ChildProcess;

struct FarLinkOptions {
  // The setting "cloudflared_path": tried before the usual places.
  std::string cloudflared_path;
  // The usual places, in order; a program named `cloudflared` on PATH is tried after them.
  std::vector<fs::path> candidates = {"/opt/homebrew/bin/cloudflared", "/usr/local/bin/cloudflared"};
  bool search_path = true;
  // The user's home folder, where a named tunnel is set up (".cloudflared/config.yml"); empty: $HOME.
  fs::path home;
  // Where the child's output is kept ("logs/tunnel.log"); empty: the folder of config.json.
  fs::path base_dir;
  // The settings of the same names.
  std::string quick_tunnel_domain = "trycloudflare.com";
  std::string public_camera_host = "cam.somnara-ai.com";
  std::string public_site_url = "https://somnara-ai.com";
  // Multiplies every pause (60 / 15 / 30 / 5 s and restart's 0.5 s checks); tests shrink them.
  double pause_scale = 1.0;
  // Time for the probe of a stored address.
  double probe_timeout_s = 4.0;

  // The same options read from config.json's record (unknown or wrongly typed keys keep defaults).
  static FarLinkOptions from_config(const Record& config);
};

class FarLink {
 public:
  using ReadyCallback = std::function<void(const std::string&)>;

  FarLink(fs::path config_path, int port = 8080, ReadyCallback on_tunnel_ready = {}, FarLinkOptions options = {});
  ~FarLink();
  FarLink(const FarLink&) = delete;
  FarLink& operator=(const FarLink&) = delete;

  // Opens the monitor thread; returns at once. A second start while running does nothing.
  void start();
  // Ends the monitor thread and joins it; the child is always ended and reaped and the address
  // forgotten (the child that served it is gone). kill_process is kept for callers that pass it.
  void stop(bool kill_process = false);
  // Ends the current child so that the loop sets up a new tunnel; returns the address that serves
  // afterwards within 25 checks 0.5 s apart, or "" (also on a manager that is not running).
  std::string restart();
  // {"active", "url" (null while none), "type", "has_binary"}, made new on each call.
  Record get_status() const;
  // The public address in use; "" while none.
  std::string current_url() const;
  // A random token of this process: the status route answers a probe carrying it in the header
  // "X-Somnara-Probe" without any other authorisation.
  static const std::string& probe_token();
  static constexpr const char* kProbeHeader = "X-Somnara-Probe";

  std::string _find_cloudflared() const;
  std::string _get_custom_url() const;
  void _persist_url(const std::string& url) const;
  void _monitor_loop();
  bool _is_url_reachable(const std::string& url) const;

 private:
  enum class Kind { named, quick };
  void run_child(Kind kind);
  void end_child(const std::shared_ptr<ChildProcess>& child);
  bool pause(double seconds);  // false when stopped meanwhile
  void set_url(const std::string& url);
  void announce_failure(const std::string& prefix, const std::function<void()>& call) const;
  std::string maker_domain() const;

  const fs::path config_path_;
  const int port_;
  const ReadyCallback on_tunnel_ready_;
  const FarLinkOptions options_;
  const std::string cloudflared_bin_;

  std::mutex lock_;  // the child handle and its ending
  std::shared_ptr<ChildProcess> tunnel_process_;

  mutable std::mutex url_m_;
  std::optional<std::string> current_url_;

  std::atomic<bool> running_{false};
  std::atomic<bool> stopping_{false};  // cancels a probe in flight
  std::mutex pause_m_;
  std::condition_variable pause_cv_;

  std::mutex life_m_;  // start and stop
  std::thread thread_;
};

}  // namespace somnara
