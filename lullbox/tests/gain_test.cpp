// The gain step's rules as one table.
#include "lullbox/gain.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

using namespace somnara;

namespace {

struct Step {
  const char* label;
  GainState before;
  double dt;
  std::optional<Record> detector;
  double elapsed;  // now - play_started_at
  double gain;     // expected after the step
  const char* text;  // expected state text ("" = not checked)
  bool playing = true;
};

GainState state(double gain, double cap = 0.65, bool adaptive = true, double measured = 0.0, bool crying = false) {
  GainState s;
  s.current_gain = gain;
  s.max_volume_cap = cap;
  s.adaptive_mic_mode = adaptive;
  s.measured_mic_pct = measured;
  s.is_baby_crying_now = crying;
  s.is_playing = true;
  s.play_started_at = 1000.0;
  return s;
}

}  // namespace

TEST(GainStep, Rules) {
  const Step steps[] = {
      {"soft start, room quiet", state(0.04), 0.05, std::nullopt, 10, 0.0411,
       "🌱 Đang tăng dần từ nhỏ -> vừa đủ (Mic: 0% / Mục tiêu: 32%)"},
      {"reaches the ceiling", state(0.64, 0.65, true, 10), 0.5, std::nullopt, 10, 0.65,
       "🔒 Đã chạm trần an toàn ba mẹ đặt (65%)"},
      {"stays at the ceiling", state(0.65, 0.65, true, 10), 0.5, std::nullopt, 10, 0.65, "🔒 Đã chạm trần an toàn (65%)"},
      {"28.5 held", state(0.3, 0.65, true, 28.5), 0.05, std::nullopt, 10, 0.3,
       "✅ Đã khóa ở mức vừa đủ tại nôi (Loa 30% • Mic 28%)"},
      {"28.4 raises", state(0.3, 0.65, true, 28.4), 0.05, std::nullopt, 10, 0.3011, ""},
      {"39.5 held", state(0.3, 0.65, true, 39.5), 0.05, std::nullopt, 10, 0.3, ""},
      {"39.6 lowers", state(0.3, 0.65, true, 39.6), 0.05, std::nullopt, 10, 0.29875,
       "🔉 Tự giảm nhẹ để giữ mức êm dịu tại nôi (Mic: 39%)"},
      {"lowering floors at 0.04", state(0.05, 0.65, true, 50), 1.0, std::nullopt, 10, 0.04, ""},
      {"crying, ceiling 0.65", state(0.55, 0.65, true, 0, true), 1.0, std::nullopt, 10, 0.5525,
       "🤱 Bé đang khóc • Phát mức trấn an êm dịu, sẽ tự hạ khi bé dịu lại"},
      {"crying, ceiling 0.3", state(0.25, 0.3, true, 0, true), 1.0, std::nullopt, 10, 0.255, ""},
      {"crying, ceiling 0.2", state(0.19, 0.2, true, 0, true), 1.0, std::nullopt, 10, 0.2, ""},
      {"crying never lowers", state(0.6, 0.65, true, 50, true), 1.0, std::nullopt, 10, 0.6, ""},
      {"fixed snaps", state(0.645, 0.65, false), 0.05, std::nullopt, 10, 0.65, "🔊 Đang phát cố định ở mức 65%"},
      {"fixed ramps", state(0.3, 0.65, false), 0.25, std::nullopt, 10, 0.3075, "🌱 Đang tăng dần êm dịu lên 65%..."},
      {"0.57 shows 56", state(0.57, 0.57, false), 0.05, std::nullopt, 10, 0.57, "🔊 Đang phát cố định ở mức 56%"},
      // A lowered ceiling holds at the next step in every mode (the gain was above it).
      {"lowered ceiling, closed loop", state(0.65, 0.3, true, 30), 0.05, std::nullopt, 10, 0.3, ""},
      {"lowered ceiling, crying", state(0.65, 0.3, true, 0, true), 0.05, std::nullopt, 10, 0.3, ""},
      {"lowered ceiling, fixed", state(0.65, 0.3, false), 0.05, std::nullopt, 10, 0.3, "🔊 Đang phát cố định ở mức 30%"},
      // Fade-out of a looping track after 240 s.
      {"240.0 s no fade", state(0.3, 0.65, true, 30), 0.05, std::nullopt, 240.0, 0.3, ""},
      {"240.5 s fades", state(0.3, 0.65, true, 30), 0.05, std::nullopt, 240.5, 0.29875,
       "🌙 Bé đã yên giấc • Đang nhỏ dần tắt êm (Fade-Out)..."},
      {"fade floor", state(0.021, 0.65, true, 30), 0.25, std::nullopt, 250, 0.02, ""},
      {"258 s stops", state(0.1, 0.65, true, 30), 0.05, std::nullopt, 258.0, 0.1, "Đã tự tắt êm sau khi bé ngủ sâu", false},
      {"crying suspends the fade", state(0.3, 0.65, true, 0), 0.05, Record{{"volume", 0.0}, {"is_crying", true}}, 300, 0.3015,
       ""},
      {"first quiet step after crying stops", state(0.3, 0.65, true, 0, true), 0.05, Record{{"volume", 0.0}}, 300, 0.3,
       "Đã tự tắt êm sau khi bé ngủ sâu", false},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.label);
    GainState s = st.before;
    gain_step(s, st.dt, st.detector ? &*st.detector : nullptr, s.play_started_at + st.elapsed);
    EXPECT_NEAR(s.current_gain, st.gain, 1e-12);
    if (*st.text) {
      EXPECT_EQ(s.calibration_state_vi, st.text);
    }
    EXPECT_EQ(s.is_playing, st.playing);
  }
}

TEST(GainStep, MicrophoneSmoothingAndDetectorErrors) {
  GainState s = state(0.3);
  const Record loud{{"volume", 100.0}, {"is_crying", false}};
  gain_step(s, 0.05, &loud, 1010);
  EXPECT_EQ(s.measured_mic_pct, 30.0);
  gain_step(s, 0.05, &loud, 1010);
  EXPECT_EQ(s.measured_mic_pct, 51.0);
  const Record empty = Record::object();
  gain_step(s, 0.05, &empty, 1010);
  EXPECT_EQ(s.measured_mic_pct, 35.7) << "an absent reading counts as 0";
  EXPECT_FALSE(s.is_baby_crying_now);
  const GainState before = s;
  const Record bad{{"volume", "loud"}};
  EXPECT_THROW(gain_step(s, 0.05, &bad, 1010), std::invalid_argument);
  EXPECT_EQ(s.measured_mic_pct, before.measured_mic_pct);
  EXPECT_EQ(s.current_gain, before.current_gain);
  EXPECT_EQ(whole_percent(0.29), 28);
  EXPECT_EQ(whole_percent(0.65), 65);
}
