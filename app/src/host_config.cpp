#include "app/host_config.hpp"

#include "common/log.hpp"

#include <cstdlib>

namespace somnara::app {

fs::path default_home() {
  if (const char* h = std::getenv("SOMNARA_HOME"); h && *h) return h;
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h) / ".somnara";
  return fs::current_path() / "somnara-home";
}

bool parse_args(int argc, char** argv, fs::path& home, std::string& error) {
  home = default_home();
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--home" && i + 1 < argc) {
      home = argv[++i];
    } else if (a.rfind("--home=", 0) == 0) {
      home = a.substr(7);
    } else {
      error = "unknown argument: " + a + " (usage: somnara [--home DIR])";
      return false;
    }
  }
  if (home.empty()) {
    error = "empty installation folder";
    return false;
  }
  return true;
}

Record default_config() {
  return Record{
      {"baby_name", "Bé Yêu"},
      {"camera_source_type", "usb"},
      {"camera_rtsp_url", ""},
      {"camera_index", 0},
      {"audio_device_index", 0},
      {"telegram_enabled", false},
      {"sound_alert_on_mac", true},
      {"language", "vi"},
      {"web_port", 8080},
  };
}

bool prepare_home(const fs::path& home, std::string& error) {
  std::error_code ec;
  fs::create_directories(home, ec);
  if (ec) {
    error = "cannot create " + home.string() + ": " + ec.message();
    return false;
  }
  fs::path cfg = home / "config.json";
  if (fs::exists(cfg, ec)) return true;
  if (auto err = write_json_atomic(cfg, default_config(), 2, 0600)) {
    error = "cannot write " + cfg.string() + ": " + *err;
    return false;
  }
  return true;
}

Record load_config(const fs::path& config_path) {
  ConfigLoad r = ConfigStore::load(config_path);
  if (r.ok()) return r.config;
  if (r.status != ReadStatus::missing)
    log_line("Somnara", "⚠️ Không đọc được config.json (" + r.error + "), dùng cấu hình mặc định");
  return Record::object();
}

}  // namespace somnara::app
