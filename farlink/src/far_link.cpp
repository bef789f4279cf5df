#include "farlink/far_link.hpp"

#include "common/config_store.hpp"
#include "common/guard.hpp"
#include "common/http_client.hpp"
#include "common/log.hpp"
#include "common/process.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <random>
#include <regex>

namespace somnara {

namespace {

const Logger kLog{"FarLink"};

constexpr double kPauseNoProgram = 60;
constexpr double kPauseAfterChild = 5;
constexpr double kPauseReuse = 15;
constexpr double kPauseCustom = 30;
constexpr double kStopGrace = 3;
constexpr int kRestartChecks = 25;
constexpr double kRestartCheckEvery = 0.5;

bool executable_file(const fs::path& p) {
  struct stat st {};
  return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

std::string trimmed(std::string s) {
  const char* ws = " \t\r\n\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::string regex_escaped(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (std::strchr(".^$|()[]{}*+?\\", c)) out += '\\';
    out += c;
  }
  return out;
}

std::string text_setting(const Record& cfg, const char* key, const std::string& fallback) {
  auto it = cfg.find(key);
  if (it == cfg.end() || !it->is_string()) return fallback;
  std::string v = trimmed(it->get<std::string>());
  return v.empty() ? fallback : v;
}

}  // namespace

FarLinkOptions FarLinkOptions::from_config(const Record& config) {
  FarLinkOptions o;
  if (!config.is_object()) return o;
  auto path = config.find("cloudflared_path");
  if (path != config.end() && path->is_string()) o.cloudflared_path = trimmed(path->get<std::string>());
  o.quick_tunnel_domain = text_setting(config, "quick_tunnel_domain", o.quick_tunnel_domain);
  o.public_camera_host = text_setting(config, "public_camera_host", o.public_camera_host);
  o.public_site_url = text_setting(config, "public_site_url", o.public_site_url);
  return o;
}

FarLink::FarLink(fs::path config_path, int port, ReadyCallback on_tunnel_ready, FarLinkOptions options)
    : config_path_(std::move(config_path)),
      port_(port),
      on_tunnel_ready_(std::move(on_tunnel_ready)),
      options_(std::move(options)),
      cloudflared_bin_(_find_cloudflared()) {}

FarLink::~FarLink() { stop(true); }

const std::string& FarLink::probe_token() {
  static const std::string token = [] {
    std::random_device rd;
    std::string t;
    const char* hex = "0123456789abcdef";
    for (int i = 0; i < 32; ++i) t += hex[rd() % 16];
    return t;
  }();
  return token;
}

std::string FarLink::_find_cloudflared() const {
  // The PATH lookup is made first but tried last.
  const std::string on_path = options_.search_path ? find_executable("cloudflared") : std::string();
  std::vector<fs::path> order;
  if (!options_.cloudflared_path.empty()) order.emplace_back(options_.cloudflared_path);
  order.insert(order.end(), options_.candidates.begin(), options_.candidates.end());
  if (!on_path.empty()) order.emplace_back(on_path);
  for (const auto& p : order)
    if (executable_file(p)) return p.string();
  return {};
}

std::string FarLink::_get_custom_url() const {
  ConfigLoad c = ConfigStore::load(config_path_);
  if (!c.ok() || !c.config.is_object()) return {};
  auto it = c.config.find("remote_access_url");
  if (it == c.config.end()) return {};
  return trimmed(it->is_string() ? it->get<std::string>() : it->dump());
}

void FarLink::_persist_url(const std::string& url) const {
  std::error_code ec;
  if (!fs::exists(config_path_, ec)) return;  // nothing is created
  ConfigUpdate u = ConfigStore::update(config_path_, [&](Record& cfg) { cfg["remote_access_url"] = url; }, 4);
  if (!u.ok) kLog("Lỗi lưu remote_access_url: " + u.error);
}

bool FarLink::_is_url_reachable(const std::string& url) const {
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) return false;
  HttpOptions o{.timeout_s = options_.probe_timeout_s,
                .connect_timeout_s = options_.probe_timeout_s,
                .headers = {{kProbeHeader, probe_token()}},
                .cancel = &stopping_};
  HttpResponse r = http_get(url + "/api/tunnel-status", o);
  return r.transport_ok && r.status == 200;
}

void FarLink::start() {
  std::lock_guard<std::mutex> l(life_m_);
  if (running_) return;
  if (thread_.joinable()) thread_.join();  // an earlier loop that already ended
  stopping_ = false;
  running_ = true;
  thread_ = std::thread([this] { guarded("FarLink", "Lỗi luồng theo dõi tunnel: ", [this] { _monitor_loop(); }); });
}

void FarLink::stop(bool /*kill_process*/) {
  std::lock_guard<std::mutex> l(life_m_);
  {
    std::lock_guard<std::mutex> pl(pause_m_);
    running_ = false;
    stopping_ = true;
  }
  pause_cv_.notify_all();
  {
    // Ending the child ends its output, which the loop is waiting on; the loop then reaps it.
    std::lock_guard<std::mutex> cl(lock_);
    if (tunnel_process_) tunnel_process_->signal(SIGTERM);
  }
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> ul(url_m_);
  current_url_.reset();
}

std::string FarLink::restart() {
  {
    std::lock_guard<std::mutex> cl(lock_);
    if (tunnel_process_) {
      tunnel_process_->signal(SIGTERM);
      tunnel_process_.reset();
      std::lock_guard<std::mutex> ul(url_m_);
      current_url_.reset();
    }
  }
  for (int i = 0; i < kRestartChecks; ++i) {
    std::this_thread::sleep_for(std::chrono::duration<double>(kRestartCheckEvery * options_.pause_scale));
    std::string url = current_url();
    if (!url.empty()) return url;
  }
  return current_url();
}

Record FarLink::get_status() const {
  std::optional<std::string> url;
  {
    std::lock_guard<std::mutex> l(url_m_);
    url = current_url_;
  }
  const bool has = !cloudflared_bin_.empty();
  Record r = Record::object();
  r["active"] = url.has_value() && !url->empty();
  r["url"] = url ? Record(*url) : Record(nullptr);
  r["type"] = has ? "cloudflared" : "none";
  r["has_binary"] = has;
  return r;
}

std::string FarLink::current_url() const {
  std::lock_guard<std::mutex> l(url_m_);
  return current_url_.value_or("");
}

void FarLink::set_url(const std::string& url) {
  std::lock_guard<std::mutex> l(url_m_);
  current_url_ = url;
}

bool FarLink::pause(double seconds) {
  std::unique_lock<std::mutex> l(pause_m_);
  return !pause_cv_.wait_for(l, std::chrono::duration<double>(seconds * options_.pause_scale),
                             [this] { return !running_.load(); });
}

void FarLink::announce_failure(const std::string& prefix, const std::function<void()>& call) const {
  try {
    call();
  } catch (const std::exception& e) {
    if (!prefix.empty()) kLog(prefix + e.what());
  } catch (...) {
    if (!prefix.empty()) kLog(prefix + "unknown error");
  }
}

std::string FarLink::maker_domain() const {
  std::string site = options_.public_site_url;
  if (size_t p = site.find("://"); p != std::string::npos) site = site.substr(p + 3);
  return site.substr(0, site.find('/'));
}

void FarLink::_monitor_loop() {
  while (running_) {
    if (cloudflared_bin_.empty()) {
      kLog("⚠️ Không tìm thấy cloudflared. Cần cài đặt để xem từ xa ngoài WiFi.");
      pause(kPauseNoProgram);
      continue;
    }
    fs::path home = options_.home;
    if (home.empty()) {
      const char* h = std::getenv("HOME");
      home = h ? h : "";
    }
    std::error_code ec;
    if (!home.empty() && fs::exists(home / ".cloudflared" / "config.yml", ec)) {
      run_child(Kind::named);
      continue;
    }
    const std::string custom_url = _get_custom_url();
    if (!custom_url.empty() && _is_url_reachable(custom_url)) {
      if (current_url() != custom_url) {  // none differs from every address
        set_url(custom_url);
        kLog("♻️ Tái sử dụng link xem từ xa hiện có: " + custom_url);
        if (on_tunnel_ready_)
          announce_failure("Lỗi gọi on_tunnel_ready: ", [&] { on_tunnel_ready_(custom_url); });
      }
      pause(kPauseReuse);
      continue;
    }
    if (!custom_url.empty() && custom_url.find(options_.quick_tunnel_domain) == std::string::npos &&
        (custom_url.find("http://") != std::string::npos || custom_url.find("https://") != std::string::npos)) {
      set_url(custom_url);
      if (on_tunnel_ready_) announce_failure("", [&] { on_tunnel_ready_(custom_url); });
      pause(kPauseCustom);
      continue;
    }
    run_child(Kind::quick);
  }
}

void FarLink::run_child(Kind kind) {
  const bool named = kind == Kind::named;
  const std::vector<std::string> cmd =
      named ? std::vector<std::string>{cloudflared_bin_, "tunnel", "run", "somnara"}
            : std::vector<std::string>{cloudflared_bin_, "tunnel", "--url", "http://127.0.0.1:" + std::to_string(port_),
                                       "--no-autoupdate"};
  const std::string failure = named ? "Lỗi chạy Named Tunnel: " : "Lỗi tiến trình tunnel: ";
  if (named)
    kLog("🌟 Đang kết nối Tên Miền Riêng " + maker_domain() + ": " + joined(cmd));
  else
    kLog("🌐 Đang khởi tạo Cloudflare Tunnel: " + joined(cmd));

  std::string error;
  std::shared_ptr<ChildProcess> child = ChildProcess::spawn(
      cmd, {.pipe_stdout = true, .merge_stderr = true, .die_with_parent = true}, &error);
  if (!child) {
    kLog(failure + error);
    if (running_) pause(kPauseAfterChild);
    return;
  }
  {
    std::lock_guard<std::mutex> l(lock_);
    tunnel_process_ = child;
  }
  if (!running_) child->signal(SIGTERM);  // stop() came between the spawn and the handle

  try {
    // The child's lines, kept for the address route; each child starts the file afresh.
    const fs::path base = options_.base_dir.empty() ? config_path_.parent_path() : options_.base_dir;
    const fs::path log_path = base / "logs" / "tunnel.log";
    std::error_code ec;
    fs::create_directories(log_path.parent_path(), ec);
    if (fs::exists(log_path, ec)) fs::rename(log_path, log_path.string() + ".1", ec);
    std::ofstream tunnel_log(log_path, std::ios::binary | std::ios::trunc);

    const std::regex url_pattern("https://[A-Za-z0-9-]+\\." + regex_escaped(options_.quick_tunnel_domain));
    const std::string named_url = "https://" + options_.public_camera_host;
    bool found_url = false;
    std::string line;
    while (running_) {
      // A short read limit: a cleared `running` is seen at once, not at the next line.
      if (!child->read_line(line, 0.2)) {
        if (child->output_ended()) break;
        continue;
      }
      if (tunnel_log) {
        tunnel_log << line << '\n';
        tunnel_log.flush();
      }
      if (named) {
        if (line.find("Registered tunnel connection") == std::string::npos) continue;
        if (!found_url) {
          // Announced only once its connection is really up.
          found_url = true;
          set_url(named_url);
          kLog("🚀 TÊN MIỀN CỐ ĐỊNH CAMERA CHÍNH THỨC: " + named_url + " (Web Bán Hàng: " + options_.public_site_url + ")");
          _persist_url(named_url);
          if (on_tunnel_ready_) announce_failure("Lỗi gọi on_tunnel_ready: ", [&] { on_tunnel_ready_(named_url); });
        }
        kLog("✅ Cloudflare Tunnel đã kết nối thành công tới trạm mạng!");
        continue;
      }
      std::smatch m;
      if (!found_url && std::regex_search(line, m, url_pattern)) {
        const std::string url = trimmed(m.str());
        set_url(url);
        kLog("🚀 Cloudflare Tunnel ĐÃ SẴN SÀNG: " + url);
        _persist_url(url);
        if (on_tunnel_ready_) announce_failure("Lỗi gọi on_tunnel_ready callback: ", [&] { on_tunnel_ready_(url); });
        found_url = true;
      }
      if (line.find("Unauthorized: Tunnel not found") != std::string::npos) {
        kLog("⚠️ Tunnel cũ hết hạn, đang tự động khởi tạo lại...");
        break;
      }
    }
  } catch (const std::exception& e) {
    kLog(failure + e.what());
  }
  end_child(child);
  {
    std::lock_guard<std::mutex> l(lock_);
    if (tunnel_process_ == child) tunnel_process_.reset();
  }
  if (running_) pause(kPauseAfterChild);
}

// SIGTERM, up to 3 s, SIGKILL, reap. Other threads only signal the child (under the lock); this
// thread alone reaps it, so a signal never reaches a reused process id.
void FarLink::end_child(const std::shared_ptr<ChildProcess>& child) {
  {
    std::lock_guard<std::mutex> l(lock_);
    if (!child->running()) return;
    child->signal(SIGTERM);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kStopGrace);
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard<std::mutex> l(lock_);
      if (!child->running()) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::lock_guard<std::mutex> l(lock_);
  child->signal(SIGKILL);
  child->wait_for(-1);
}

}  // namespace somnara
