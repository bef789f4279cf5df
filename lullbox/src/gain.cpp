#include "lullbox/gain.hpp"

#include "common/pynum.hpp"

#include <algorithm>
#include <stdexcept>

namespace somnara {

long whole_percent(double fraction) { return static_cast<long>(py_int(fraction * 100)); }

namespace {

std::string whole(double v) { return std::to_string(py_int(v)); }

void apply_rules(GainState& s, double dt, double now) {
  const double elapsed = now - s.play_started_at;
  if (s.should_loop && s.auto_fadeout_seconds > 0 && elapsed > s.auto_fadeout_seconds && !s.is_baby_crying_now) {
    if (elapsed - s.auto_fadeout_seconds >= 18.0) {
      s.is_playing = false;
      s.calibration_state_vi = "Đã tự tắt êm sau khi bé ngủ sâu";
      return;
    }
    s.current_gain = std::max(0.02, s.current_gain - dt * 0.025);
    s.calibration_state_vi = "🌙 Bé đã yên giấc • Đang nhỏ dần tắt êm (Fade-Out)...";
    return;
  }
  if (!s.adaptive_mic_mode) {
    if (s.current_gain < s.max_volume_cap - 0.01) {
      s.current_gain = std::min(s.current_gain + dt * 0.03, s.max_volume_cap);
      s.calibration_state_vi = "🌱 Đang tăng dần êm dịu lên " + std::to_string(whole_percent(s.max_volume_cap)) + "%...";
    } else {
      s.current_gain = s.max_volume_cap;
      s.calibration_state_vi = "🔊 Đang phát cố định ở mức " + std::to_string(whole_percent(s.current_gain)) + "%";
    }
    return;
  }
  if (s.is_baby_crying_now) {
    const double soothe_cap = std::min(s.max_volume_cap, std::max(s.max_volume_cap * 0.85, 0.25));
    if (s.current_gain < soothe_cap) s.current_gain = std::min(s.current_gain + dt * 0.03, soothe_cap);
    s.calibration_state_vi = "🤱 Bé đang khóc • Phát mức trấn an êm dịu, sẽ tự hạ khi bé dịu lại";
    return;
  }
  const double target = s.target_mic_pct;
  const double measured = s.measured_mic_pct;
  const double deadband = 3.5;
  if (measured < target - deadband) {
    if (s.current_gain < s.max_volume_cap) {
      s.current_gain = std::min(s.current_gain + dt * 0.022, s.max_volume_cap);
      if (s.current_gain >= s.max_volume_cap - 0.01)
        s.calibration_state_vi =
            "🔒 Đã chạm trần an toàn ba mẹ đặt (" + std::to_string(whole_percent(s.max_volume_cap)) + "%)";
      else
        s.calibration_state_vi =
            "🌱 Đang tăng dần từ nhỏ -> vừa đủ (Mic: " + whole(measured) + "% / Mục tiêu: " + whole(target) + "%)";
    } else {
      s.calibration_state_vi = "🔒 Đã chạm trần an toàn (" + std::to_string(whole_percent(s.max_volume_cap)) + "%)";
    }
  } else if (measured > target + deadband + 4.0) {
    s.current_gain = std::max(0.04, s.current_gain - dt * 0.025);
    s.calibration_state_vi = "🔉 Tự giảm nhẹ để giữ mức êm dịu tại nôi (Mic: " + whole(measured) + "%)";
  } else {
    s.calibration_state_vi = "✅ Đã khóa ở mức vừa đủ tại nôi (Loa " + std::to_string(whole_percent(s.current_gain)) +
                             "% • Mic " + whole(measured) + "%)";
  }
}

}  // namespace

void gain_step(GainState& s, double dt, const Record* detector, double now) {
  if (detector) {
    double raw = 0.0;
    if (detector->is_object() && detector->contains("volume")) {
      const Record& v = (*detector)["volume"];
      if (!v.is_number()) throw std::invalid_argument("detector volume is not a number");
      raw = v.get<double>();
    }
    s.measured_mic_pct = py_round(s.measured_mic_pct * 0.7 + raw * 0.3, 1);
    s.is_baby_crying_now = truthy(get_value(*detector, "is_crying"));
  }
  // A ceiling the parents lowered holds within one block, in every mode.
  s.current_gain = std::min(s.current_gain, s.max_volume_cap);
  apply_rules(s, dt, now);
  s.current_gain = std::min(s.current_gain, s.max_volume_cap);
}

}  // namespace somnara
