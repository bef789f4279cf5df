#include "app/lullbox_host.hpp"

#include "common/log.hpp"

namespace somnara::app {

std::shared_ptr<LullBox> build_lullbox(const std::filesystem::path& home, const Record& config,
                                       std::shared_ptr<AudioCryDetector> cryear, LullBoxOptions base) {
  base.music_dir = home / "music";
  std::shared_ptr<LullBox> box;
  try {
    box = std::make_shared<LullBox>(std::move(base));
  } catch (const std::exception& e) {
    log_line("LullBox", std::string("⚠️ Không tạo được thư mục nhạc, chạy không có máy phát nhạc ru: ") + e.what());
    return nullptr;
  }
  if (cryear) box->attach_cryear(std::move(cryear));
  AdaptiveSettings saved;
  if (const Record& v = get_value(config, "lullaby_max_volume"); v.is_number()) saved.max_volume = v.get<double>();
  if (const Record& v = get_value(config, "lullaby_adaptive_mic"); v.is_boolean()) saved.adaptive_mic_mode = v.get<bool>();
  if (const Record& v = get_value(config, "lullaby_target_mic_pct"); v.is_number()) saved.target_mic_pct = v.get<double>();
  if (const Record& v = get_value(config, "selected_lullaby"); v.is_string()) saved.selected_track = v.get<std::string>();
  box->configure_adaptive(saved);
  return box;
}

}  // namespace somnara::app
