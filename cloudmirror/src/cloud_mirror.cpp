#include "cloudmirror/cloud_mirror.hpp"

#include "common/clock.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"

#include <opencv2/imgcodecs.hpp>

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace somnara {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFolderName = "Somnara_Moments";
constexpr const char* kTag = "CloudMirror";

fs::path home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// The account folders "GoogleDrive-<account>" in listing order.
std::vector<fs::path> account_folders(const fs::path& cloud_storage) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(cloud_storage, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind("GoogleDrive-", 0) == 0) out.push_back(it->path());
  }
  return out;
}

}  // namespace

std::string detect_macos_google_drive_path() {
  const fs::path home = home_dir();
  if (home.empty()) return {};
  const std::vector<fs::path> accounts = account_folders(home / "Library" / "CloudStorage");
  std::vector<fs::path> candidates;
  for (const auto& a : accounts) candidates.push_back(a / "My Drive");
  for (const auto& a : accounts) candidates.push_back(a);
  candidates.push_back(home / "Google Drive" / "My Drive");
  candidates.push_back(home / "Google Drive");
  for (const auto& c : candidates) {
    if (!is_dir(c)) continue;
    return is_dir(c / "My Drive") ? (c / "My Drive").string() : c.string();
  }
  return {};
}

Record get_google_drive_status(const Record& config) {
  if (!config.is_object()) throw std::invalid_argument("cấu hình phải là một đối tượng");
  const Record& chosen = get_value(config, "google_drive_path");
  const std::string configured =
      utf8_strip(chosen.is_string() ? chosen.get<std::string>() : chosen.is_null() ? std::string() : dump_compact(chosen));
  const std::string detected = detect_macos_google_drive_path();
  const std::string active = configured.empty() ? detected : configured;
  const bool valid = !active.empty() && is_dir(active);
  const bool enabled = config.contains("google_drive_enabled") ? truthy(config["google_drive_enabled"]) : valid;
  Record status{{"enabled", enabled},
                {"is_detected", !detected.empty()},
                {"detected_path", detected},
                {"configured_path", configured},
                {"active_path", active},
                {"is_valid", valid},
                {"folder_name", kFolderName},
                {"example_file_path", active.empty() ? std::string("Chưa kết nối")
                                                     : active + "/" + kFolderName + "/YYYY/MM/DD/HH-MM-SS.jpg"}};
  // Copying is on but cannot happen: the reason, for the system check (a drive not mounted, a
  // folder without permission). The photos stay in the moments folder.
  if (enabled && !active.empty()) {
    const fs::path own = fs::path(active) / kFolderName;
    const fs::path writes_in = is_dir(own) ? own : fs::path(active);
    if (!valid)
      status["problem"] = "Không có thư mục " + active + " (ổ đĩa chưa gắn hoặc đường dẫn sai)";
    else if (::access(writes_in.c_str(), W_OK | X_OK) != 0)
      status["problem"] = "Không ghi được vào " + writes_in.string() + ": " + std::strerror(errno);
  }
  return status;
}

std::optional<std::string> save_moment_to_google_drive(const cv::Mat& frame, const Record& config,
                                                       std::optional<double> when) {
  const double t = when ? *when : system_clock()->now();
  const Record status = get_google_drive_status(config);
  if (!status["enabled"].get<bool>() || !status["is_valid"].get<bool>()) return std::nullopt;
  try {
    const fs::path folder = fs::path(status["active_path"].get<std::string>()) / kFolderName /
                            format_local(t, "%Y") / format_local(t, "%m") / format_local(t, "%d");
    const fs::path file = folder / (format_local(t, "%H-%M-%S") + ".jpg");
    fs::create_directories(folder);
    if (frame.empty()) throw std::invalid_argument("ảnh rỗng");
    if (cv::imwrite(file.string(), frame)) {
      log_line(kTag, "☁️ Đã đồng bộ ảnh khoảnh khắc lên Google Drive: " + file.string());
      return file.string();
    }
    log_line(kTag, "❌ Không thể ghi file ảnh sang Google Drive: " + file.string());
  } catch (const std::exception& e) {
    log_line(kTag, std::string("❌ Lỗi đồng bộ Google Drive: ") + e.what());
  }
  return std::nullopt;
}

}  // namespace somnara
