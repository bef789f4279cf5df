#include "hubgate/web_config.hpp"

#include "common/log.hpp"

#include <chrono>
#include <thread>

namespace somnara {

WebConfig::WebConfig(fs::path config_path, std::function<void(double)> pause)
    : path_(std::move(config_path)), pause_(std::move(pause)) {
  if (!pause_) pause_ = [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); };
}

ConfigLoad WebConfig::load() const {
  ConfigLoad r;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    r = ConfigStore::load(path_);
    if (r.ok() || (r.status == ReadStatus::missing && !r.blank)) break;
    pause_(0.05);
  }
  bool bad = !r.writable();
  if (bad && !reported_bad_.exchange(true)) {
    log_line("HubGate", "⚠️ Không đọc được config.json (" + r.error +
                            "); giữ nguyên tệp, mọi thay đổi cài đặt bị từ chối cho đến khi tệp được sửa");
  } else if (!bad && reported_bad_.exchange(false)) {
    log_line("HubGate", "✅ config.json đọc được trở lại");
  }
  return r;
}

ConfigUpdate WebConfig::update(const std::function<void(Record&)>& fn) const {
  ConfigUpdate u = ConfigStore::update(path_, fn, 2);
  if (!u.ok) log_line("Config", "Lỗi lưu cấu hình: " + u.error);
  return u;
}

}  // namespace somnara
