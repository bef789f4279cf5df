#include "patchpilot/auto_update_worker.hpp"

#include "alarmdesk/alarm_desk.hpp"
#include "common/json_file.hpp"
#include "common/log.hpp"
#include "common/pynum.hpp"
#include "common/utf8.hpp"
#include "patchpilot/version.hpp"

#include <chrono>
#include <stdexcept>

namespace somnara {

namespace {

const Logger kLog{"AutoUpdate"};

}  // namespace

AutoUpdateWorker::AutoUpdateWorker(std::filesystem::path base_dir, std::shared_ptr<AlarmDesk> alarmdesk,
                                   AutoUpdateOptions options)
    : base_dir_(std::filesystem::absolute(base_dir)), alarmdesk_(std::move(alarmdesk)), options_(std::move(options)) {
  if (options_.config_path.empty()) options_.config_path = base_dir_ / "config.json";
}

AutoUpdateWorker::~AutoUpdateWorker() { stop(); }

void AutoUpdateWorker::start() {
  std::lock_guard<std::mutex> lock(m_);
  if (thread_.joinable() || stop_) return;
  thread_ = std::thread([this] { run(); });
}

void AutoUpdateWorker::stop() {
  {
    std::lock_guard<std::mutex> lock(m_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool AutoUpdateWorker::wait_stop(double seconds) {
  std::unique_lock<std::mutex> lock(m_);
  cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return stop_; });
  return stop_;
}

UpdateSites AutoUpdateWorker::sites() const {
  JsonRead cfg = read_json_file(options_.config_path);
  return UpdateSites::from_config(cfg.ok() && cfg.value.is_object() ? cfg.value : Record::object());
}

Record AutoUpdateWorker::get_local_version_info() const {
  JsonRead r = read_json_file(base_dir_ / "version.json");
  if (r.ok()) return r.value;
  return Record{{"version", "2.1.0"}};
}

std::optional<SignedManifest> AutoUpdateWorker::fetch_remote_manifest() const {
  return fetch_signed_manifest(sites().manifest_urls(),
                               {.timeout_s = options_.manifest_timeout_s, .public_key = options_.public_key});
}

std::pair<bool, std::string> AutoUpdateWorker::apply_update(const Record& manifest) {
  PackageInstaller installer(base_dir_, options_.installer);
  if (installer.install_from_git(manifest).kind == GitOutcome::installed) return {true, "Cập nhật thành công qua Git!"};
  InstallOutcome out = installer.install_package(manifest, sites().worker_package_urls());
  switch (out.failure) {
    case InstallFailure::none:
      return {true, "Đã tự động nâng cấp thành công lên phiên bản v" +
                        (manifest.contains("version") ? version_text(manifest["version"]) : std::string()) + " từ " +
                        out.url + "!"};
    case InstallFailure::no_source:
      return {false, "Không thể kết nối máy chủ phân phối gói cập nhật."};
    case InstallFailure::hash_mismatch:
      return {false, "Gói cập nhật không khớp mã SHA-256 đã công bố, không cài đặt."};
    case InstallFailure::unsafe_path:
      return {false, "Gói cập nhật chứa đường dẫn không an toàn, không cài đặt."};
    case InstallFailure::error:
      break;
  }
  return {false, "Lỗi trong quá trình giải nén cập nhật: " + out.detail};
}

std::string AutoUpdateWorker::update_notice(const Record& manifest) const {
  const std::string remote = manifest.contains("version") ? version_text(manifest["version"]) : std::string();
  std::string text = "🎉 <b>[SOMNARA AI — TỰ ĐỘNG CẬP NHẬT THÀNH CÔNG]</b>\n\n";
  text += "✨ Hệ thống đã tự động nâng cấp lên phiên bản mới: <b>v" + html_escape(remote) +
          "</b> từ máy chủ chính thức <code>" + html_escape(sites().site_root) + "</code>!\n\n";
  text += "📋 <b>Các cải tiến mới:</b>\n";
  const Record& features = get_value(manifest, "features");
  std::string lines;
  if (features.is_array()) {
    for (const auto& f : features) lines += "  • " + html_escape(f.is_string() ? f.get<std::string>() : py_text(f)) + "\n";
  } else if (features.is_string() && !features.get<std::string>().empty()) {
    lines = "  • " + html_escape(features.get<std::string>()) + "\n";
  }
  text += lines.empty() ? std::string("  • Tối ưu hiệu năng & sửa lỗi.\n") : lines;
  text += "\n🔒 <i>Toàn bộ dữ liệu cữ ngủ, video kỷ niệm và cấu hình gia đình được bảo toàn nguyên vẹn 100%.</i>";
  return text;
}

bool AutoUpdateWorker::check_and_apply_update() {
  auto lock = try_lock_install();
  if (!lock.owns_lock()) {
    kLog("⏳ Một bản cập nhật khác đang được cài đặt, bỏ qua lần kiểm tra này.");
    return false;
  }
  const Record local = get_local_version_info();
  if (!local.is_object()) throw std::runtime_error("version.json không phải một đối tượng JSON");
  const std::string local_text = local.contains("version") ? version_text(local["version"]) : std::string("2.1.0");
  auto found = fetch_remote_manifest();
  if (!found) return false;
  const std::string remote_text = version_text(found->manifest["version"]);
  if (parse_version(remote_text) <= parse_version(local_text)) {
    kLog("ℹ️ Hệ thống đang ở bản mới nhất v" + local_text + " (Máy chủ: " + found->url + ")");
    return false;
  }
  kLog("🔔 PHÁT HIỆN BẢN CẬP NHẬT MỚI: v" + remote_text + " (Hiện tại: v" + local_text + ") từ " + found->url);
  kLog("📦 Đang tự động tải và cài đặt cập nhật Over-The-Air...");
  auto [ok, message] = apply_update(found->manifest);
  if (!ok) {
    kLog("⚠️ Cập nhật thất bại: " + message);
    return false;
  }
  kLog("🎉 " + message);
  if (alarmdesk_) {
    try {
      alarmdesk_->send_telegram_text(update_notice(found->manifest));
    } catch (const std::exception& e) {
      kLog(std::string("Lỗi gửi thông báo Telegram: ") + e.what());
    }
  }
  return true;
}

void AutoUpdateWorker::run() {
  kLog("🚀 Khởi động dịch vụ tự động kiểm tra phiên bản mới từ " + sites().site_root + "...");
  if (wait_stop(options_.initial_delay_s)) return;
  for (;;) {
    try {
      check_and_apply_update();
    } catch (const std::exception& e) {
      kLog(std::string("Ghi chú kiểm tra cập nhật: ") + e.what());
    } catch (...) {
      kLog("Ghi chú kiểm tra cập nhật: lỗi không xác định");
    }
    if (wait_stop(options_.check_interval_s)) return;
  }
}

}  // namespace somnara
