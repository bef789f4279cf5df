#include "app/host_config.hpp"

#include "common/log.hpp"
#include "common/utf8.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <sys/stat.h>

namespace somnara::app {

fs::path default_home() {
  if (const char* h = std::getenv("SOMNARA_HOME"); h && *h) return h;
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h) / ".somnara";
  return fs::current_path() / "somnara-home";
}

int wait_for_stop_signal(const sigset_t& signals, std::chrono::milliseconds trim_every) {
  for (;;) {
    if (trim_every.count() <= 0) {
      int sig = 0;
      if (sigwait(&signals, &sig) == 0) return sig;
      continue;
    }
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(trim_every);
    const timespec wait{static_cast<time_t>(s.count()), static_cast<long>((trim_every - s).count() * 1000000)};
    const int sig = sigtimedwait(&signals, nullptr, &wait);
    if (sig > 0) return sig;
    if (errno == EAGAIN) malloc_trim(0);
  }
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

HomeTidy tidy_home(const fs::path& home) {
  HomeTidy out;
  out.removed_temporaries = remove_stale_atomic_temps(home, /*recursive*/ true);
  auto tighten = [&](const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || (st.st_mode & 077) == 0) return;
    if (::chmod(p.c_str(), st.st_mode & 07700) == 0) ++out.tightened;
  };
  tighten(home);
  std::error_code ec;
  for (fs::recursive_directory_iterator it(home, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec))
    tighten(it->path());
  return out;
}

void report_tidy(const HomeTidy& tidy, const fs::path& home) {
  if (tidy.removed_temporaries > 0)
    log_line("Somnara", "🧹 Đã xoá " + std::to_string(tidy.removed_temporaries) +
                            " tệp tạm còn sót lại từ lần ghi bị ngắt trước");
  if (tidy.tightened > 0)
    log_line("Somnara", "🔒 Đã thu hẹp quyền của " + std::to_string(tidy.tightened) + " thư mục và tệp trong " +
                            home.string() + " (chỉ tài khoản này được đọc)");
}

bool prepare_home(const fs::path& home, std::string& error, HomeTidy* tidy) {
  std::error_code ec;
  fs::create_directories(home, ec);
  if (ec) {
    error = "cannot create " + home.string() + ": " + ec.message();
    return false;
  }
  const HomeTidy done = tidy_home(home);
  if (tidy) *tidy = done;
  fs::path cfg = home / "config.json";
  // An empty file (white space only) is treated like no file at all.
  if (ConfigStore::load(cfg).status != ReadStatus::missing) return true;
  ConfigUpdate u = ConfigStore::save(cfg, default_config());
  if (!u.ok) {
    error = "cannot write " + cfg.string() + ": " + u.error;
    return false;
  }
  return true;
}

std::string birth_date_warning(const Record& config, const Date& today) {
  const Record& v = get_value(config, "baby_birth_date");
  if (v.is_null()) return "";
  if (v.is_string()) {
    const std::string text = utf8_strip(v.get<std::string>());
    if (text.empty() || known_birth_date(text, today)) return "";
    if (parse_date(text))
      return "⚠️ baby_birth_date = " + v.dump() +
             " trong config.json là một ngày chưa tới, coi như chưa biết ngày sinh";
  }
  return "⚠️ baby_birth_date = " + v.dump() +
         " trong config.json không phải là ngày sinh (dạng \"YYYY-MM-DD\"), coi như chưa biết ngày sinh";
}

Record load_config(const fs::path& config_path) {
  ConfigLoad r = ConfigStore::load(config_path);
  if (r.ok()) {
    ConfigStore::keep_last_good(config_path, r.config);
    return r.config;
  }
  if (r.status == ReadStatus::missing) return Record::object();
  const fs::path copy = ConfigStore::last_good_path(config_path);
  if (ConfigLoad good = ConfigStore::load(copy); good.ok()) {
    log_line("Somnara", "⚠️ Không đọc được config.json (" + r.error + "), chạy theo bản tốt gần nhất " +
                            copy.filename().string() + "; tệp hỏng được giữ nguyên và mọi thay đổi cài đặt bị từ chối cho đến khi tệp được sửa");
    return good.config;
  }
  log_line("Somnara", "⚠️ Không đọc được config.json (" + r.error + "), dùng cấu hình mặc định");
  return Record::object();
}

PoseModelChoice choose_pose_model(const fs::path& home, const std::string& configured_model_path) {
  if (!configured_model_path.empty()) return {configured_model_path, false};
  std::error_code ec;
  if (fs::exists(home / "models" / "yolov8n-pose.pt", ec) || fs::exists(home / "yolov8n-pose.pt", ec)) return {};
  return {(home / "models" / kDefaultPoseNetwork).string(), true, kDefaultPoseNetworkInput};
}

FaceDetectorChoice choose_face_detector(const fs::path& home) {
  std::error_code ec;
  if (fs::exists(home / "models" / "face_detection_yunet.onnx", ec)) return {};
  const fs::path shipped = home / "models" / kDefaultFaceDetector;
  if (!fs::exists(shipped, ec)) return {};
  return {shipped.string(), true};
}

}  // namespace somnara::app
