#include "app/lullbox_host.hpp"

#include "common/log.hpp"
#include "common/setting_ranges.hpp"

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
  // Only stored values are handed over; the player keeps its own starting level otherwise.
  if (get_value(config, "lullaby_max_volume").is_number()) saved.max_volume = setting_number(config, "lullaby_max_volume");
  if (const Record& v = get_value(config, "lullaby_adaptive_mic"); v.is_boolean()) saved.adaptive_mic_mode = v.get<bool>();
  if (get_value(config, "lullaby_target_mic_pct").is_number())
    saved.target_mic_pct = setting_number(config, "lullaby_target_mic_pct");
  if (const Record& v = get_value(config, "selected_lullaby"); v.is_string()) saved.selected_track = v.get<std::string>();
  box->configure_adaptive(saved);
  return box;
}

}  // namespace somnara::app
