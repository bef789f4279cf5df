// The chest region, the breathing rate from chest samples, the apnoea alarm and the rate that the
// care reports read.
#include "tracker_fixture.hpp"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <map>
#include <numbers>

using namespace somnara;
using namespace somnara::cribeye_test;

namespace {

// A rectangle that passes the size gate but lies outside the frame: the call samples nothing and
// analyses the history as it stands.
const std::array<int, 4> kNoSample = {2000, 2000, 2100, 2100};

struct BreathingRig {
  BreathingRig() {
    VisionRuntime rt;
    rt.clock = clock;
    VisionCallbacks cb;
    cb.on_apnea_callback = [this] { ++apnea_calls; };
    t = make_tracker(home.path(), {}, cb, rt);
  }
  TrackerHome home;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kStart);
  int apnea_calls = 0;
  std::unique_ptr<VisionTracker> t;
};

cv::Mat frame_of(double grey = 128) { return cv::Mat(720, 1280, CV_8UC3, cv::Scalar(grey, grey, grey)); }

// n samples spread evenly over exactly `span` seconds up to `now`, following f(i).
template <class F>
void fill_history(VisionTracker& t, double now, int n, double span, F f) {
  t.chest_history.clear();
  for (int i = 0; i < n; ++i) t.chest_history.emplace_back(now - span + i * span / (n - 1), f(i));
}

// A sine of `period` samples, a few grey levels high.
auto sine(double period) {
  return [period](int i) { return 120.0 + 2.0 * std::sin(2 * std::numbers::pi * i / period); };
}

std::vector<cv::Point2d> keypoints(std::map<int, cv::Point2d> at) {
  std::vector<cv::Point2d> p(kKeypointCount, cv::Point2d(0, 0));
  for (const auto& [k, v] : at) p[static_cast<size_t>(k)] = v;
  return p;
}

}  // namespace

TEST(BreathingRegion, FromKeypointsAndFromTheLastBox) {
  struct Case {
    const char* what;
    std::map<int, cv::Point2d> at;
    std::map<int, double> conf;
    std::optional<std::array<int, 4>> want;
  };
  const std::map<int, double> shoulders = {{kLeftShoulder, 0.9}, {kRightShoulder, 0.9}};
  const Case cases[] = {
      // No head seen: the chest lies on the side the shoulder order points to (down here).
      {"shoulders 10 px apart count as 28", {{kLeftShoulder, {600, 300}}, {kRightShoulder, {610, 300}}}, shoulders,
       std::array<int, 4>{591, 300, 619, 328}},
      {"shoulders 200 px apart count as 120", {{kLeftShoulder, {500, 300}}, {kRightShoulder, {700, 300}}}, shoulders,
       std::array<int, 4>{568, 328, 632, 392}},
      {"the chest lies away from the head",
       {{kLeftShoulder, {600, 300}}, {kRightShoulder, {610, 300}}, {kNose, {605, 340}}},
       {{kLeftShoulder, 0.9}, {kRightShoulder, 0.9}, {kNose, 0.9}}, std::array<int, 4>{591, 272, 619, 300}},
      {"hips 15 px below: still the shoulder case",
       {{kLeftShoulder, {600, 300}}, {kRightShoulder, {610, 300}}, {kLeftHip, {600, 315}}, {kRightHip, {610, 315}}},
       {{kLeftShoulder, 0.9}, {kRightShoulder, 0.9}, {kLeftHip, 0.9}, {kRightHip, 0.9}},
       std::array<int, 4>{591, 300, 619, 328}},
      {"spine, face seen",
       {{kLeftShoulder, {580, 300}}, {kRightShoulder, {620, 300}}, {kLeftHip, {580, 400}}, {kRightHip, {620, 400}}},
       {{kLeftShoulder, 0.9}, {kRightShoulder, 0.9}, {kLeftHip, 0.9}, {kRightHip, 0.9}, {kNose, 0.9}, {kLeftEye, 0.9},
        {kRightEye, 0.9}},
       std::array<int, 4>{586, 320, 614, 385}},
      {"spine, eyes 0.9 and 0.4: 0.35 to 1.1 of the spine",
       {{kLeftShoulder, {580, 300}}, {kRightShoulder, {620, 300}}, {kLeftHip, {580, 400}}, {kRightHip, {620, 400}}},
       {{kLeftShoulder, 0.9}, {kRightShoulder, 0.9}, {kLeftHip, 0.9}, {kRightHip, 0.9}, {kNose, 0.9}, {kLeftEye, 0.9},
        {kRightEye, 0.4}},
       std::array<int, 4>{586, 335, 614, 410}},
      {"cut to the frame", {{kLeftShoulder, {1260, 700}}, {kRightShoulder, {1270, 700}}}, shoulders,
       std::array<int, 4>{1251, 700, 1279, 720}},
      {"a shoulder at exactly 0.2 is not seen", {{kLeftShoulder, {600, 300}}, {kRightShoulder, {610, 300}}},
       {{kLeftShoulder, 0.9}, {kRightShoulder, 0.2}}, std::nullopt},
  };
  for (const Case& k : cases) {
    BreathingRig rig;
    std::vector<double> conf(kKeypointCount, 0.0);
    for (const auto& [i, v] : k.conf) conf[static_cast<size_t>(i)] = v;
    EXPECT_EQ(rig.t->_extract_breathing_roi(keypoints(k.at), conf, 720, 1280), k.want) << k.what;
    EXPECT_EQ(rig.t->last_chest_poly.has_value(), k.want.has_value()) << k.what;
    if (k.want) {
      EXPECT_EQ(rig.t->last_chest_poly->size(), 4u) << k.what;
    }
  }

  // Fallback: a 100 x 50 body box seen 2.9 s ago gives 38 x 36 around its centre, no polygon; at
  // exactly 3.0 s nothing. Keypoints absent or shoulders unseen both fall back.
  BreathingRig rig;
  VisionTracker& t = *rig.t;
  t.last_chest_poly = std::vector<cv::Point>{{1, 1}, {2, 2}, {3, 3}, {4, 4}};
  t.last_baby_box.set(std::array<double, 4>{500, 300, 600, 350});
  t.baby_last_seen_time = kStart - 2.9;
  EXPECT_EQ(t._extract_breathing_roi({}, {}, 720, 1280), (std::array<int, 4>{531, 307, 569, 343}));
  EXPECT_FALSE(t.last_chest_poly);
  EXPECT_EQ(t._extract_breathing_roi(keypoints({}), std::vector<double>(kKeypointCount, 0.0), 720, 1280),
            (std::array<int, 4>{531, 307, 569, 343}));
  t.baby_last_seen_time = kStart - 3.0;
  EXPECT_EQ(t._extract_breathing_roi({}, {}, 720, 1280), std::nullopt);
}

TEST(BreathingRate, GatesAndWindow) {
  BreathingRig rig;
  VisionTracker& t = *rig.t;
  const cv::Mat f = frame_of();

  t.breathing_monitor_enabled = false;
  t._update_breathing(f, kStart, std::array<int, 4>{100, 100, 200, 200});
  EXPECT_EQ(t.breathing_status.get(), "Đã tắt");
  EXPECT_EQ(t.breathing_bpm, 0.0);
  EXPECT_TRUE(t.chest_history.empty());
  t.breathing_monitor_enabled = true;

  // 20 x 20 is measured; 19 in either direction, or no region, is "out of bed".
  for (const auto& [rect, measured] :
       {std::pair{std::optional<std::array<int, 4>>({100, 100, 120, 120}), true},
        std::pair{std::optional<std::array<int, 4>>({100, 100, 119, 120}), false},
        std::pair{std::optional<std::array<int, 4>>({100, 100, 120, 119}), false},
        std::pair{std::optional<std::array<int, 4>>(), false}}) {
    t.chest_history.clear();
    t.breathing_bpm = 42.0;
    t.breathing_status.set("Đang đo...");
    t._update_breathing(f, kStart, rect);
    EXPECT_EQ(t.chest_history.size(), measured ? 1u : 0u);
    EXPECT_EQ(t.breathing_status.get(), measured ? "Đang hội tụ tín hiệu..." : "Ngoài giường");
    EXPECT_EQ(t.breathing_bpm, 42.0 * measured);
    if (measured) {
      EXPECT_DOUBLE_EQ(t.chest_history.front().second, 128.0) << "the grey of a uniform patch";
    }
  }

  // Moving: 18.0 counts (rate dropped), 17.99 does not.
  for (double motion : {18.0, 17.99}) {
    t.smoothed_motion = motion;
    t.breathing_bpm = 42.0;
    t._update_breathing(f, kStart, kNoSample);
    EXPECT_EQ(t.breathing_status.get() == "Đang cử động", motion >= 18.0) << motion;
    EXPECT_EQ(t.breathing_bpm, motion >= 18.0 ? 0.0 : 42.0) << motion;
  }
  t.smoothed_motion = 0.0;

  // 27 samples: converging; the rate is kept until 5.0 s have passed since the last breath.
  fill_history(t, kStart, 27, 4.0, sine(25));
  t.breathing_bpm = 40.0;
  t.last_breath_peak_time = kStart - 5.0;
  t._update_breathing(f, kStart, kNoSample);
  EXPECT_EQ(t.breathing_status.get(), "Đang hội tụ tín hiệu...");
  EXPECT_EQ(t.breathing_bpm, 40.0);
  t.last_breath_peak_time = kStart - 5.01;
  t._update_breathing(f, kStart, kNoSample);
  EXPECT_EQ(t.breathing_bpm, 0.0);

  // The window: a sample exactly 8.0 s old stays, 8.01 s leaves.
  t.chest_history = {{kStart - 8.01, 1.0}, {kStart - 8.0, 2.0}, {kStart - 1.0, 3.0}};
  t._update_breathing(f, kStart, kNoSample);
  ASSERT_EQ(t.chest_history.size(), 2u);
  EXPECT_EQ(t.chest_history.front().second, 2.0);

  // Flat signals are not read, and the rate stays.
  fill_history(t, kStart, 120, 8.0, [](int i) { return 120.0 + (i % 2) * 0.05; });
  t.breathing_bpm = 40.0;
  t._update_breathing(f, kStart, kNoSample);
  EXPECT_EQ(t.breathing_status.get(), "Đang phân tích...");
  EXPECT_EQ(t.breathing_bpm, 40.0);
}

TEST(BreathingRate, PeriodsBlendClampAndCollect) {
  // 120 samples over exactly 8 s are 15 a second: lags 10..31 are searched. A sine of 30 samples
  // is 2 s, 30 breaths a minute; one of 10 samples is 90, clamped to 75.
  struct Case {
    double period, running, want;
    bool collected;
    double running_age = 1.0;  // seconds since the running rate was measured
  } cases[] = {
      {30, 42.0, 39.0, true},    // a running rate moves a quarter of the way
      {30, 0.0, 30.0, true},     // after movement the first period is taken whole
      {10, 42.0, 50.2, true},    // 0.75 x 42 + 0.25 x 75 = 50.25, rounded half to even
      {10, 197.0 / 3, 68.0, true},
      {10, 65.8, 68.1, false},   // beyond 68.0: not kept for the report
      {30, 42.0, 39.0, true, 5.0},   // measured 5.0 s ago: still eased into
      {30, 42.0, 30.0, true, 5.01},  // older: no measurement of now, the period is taken whole
  };
  for (const Case& k : cases) {
    BreathingRig rig;
    VisionTracker& t = *rig.t;
    fill_history(t, kStart, 120, 8.0, sine(k.period));
    t.breathing_bpm = k.running;
    t.breathing_bpm_time = kStart - k.running_age;
    t._update_breathing(frame_of(), kStart, kNoSample);
    EXPECT_EQ(t.breathing_status.get(), "Thở đều (Bình thường)") << k.period << " " << k.running;
    EXPECT_DOUBLE_EQ(t.breathing_bpm, k.want) << k.period << " " << k.running << " " << k.running_age;
    EXPECT_EQ(t.breathing_bpm_time, kStart);
    EXPECT_EQ(t.last_breath_peak_time, kStart);
    EXPECT_EQ(t.sleep_breathing_samples(), k.collected ? std::vector<double>{k.want} : std::vector<double>{});
  }

  // 32 samples over 8 s are 4 a second: lags 2..7. A period of 4 samples is 60 a minute; one of 8
  // (30 a minute) lies outside the lags, so it cannot be read as 30.
  BreathingRig rig;
  VisionTracker& t = *rig.t;
  fill_history(t, kStart, 32, 8.0, sine(4));
  t.breathing_bpm = 0.0;
  t._update_breathing(frame_of(), kStart, kNoSample);
  EXPECT_DOUBLE_EQ(t.breathing_bpm, 60.0);
  fill_history(t, kStart, 32, 8.0, sine(8));
  t.breathing_bpm = 0.0;
  t._update_breathing(frame_of(), kStart, kNoSample);
  EXPECT_NE(t.breathing_bpm, 30.0);
}

TEST(BreathingRate, SettlesOnAChestPatchBreathing36TimesAMinute) {
  BreathingRig rig;
  VisionTracker& t = *rig.t;
  const std::array<int, 4> chest = {600, 300, 660, 360};
  for (int i = 0; i < 15 * 20; ++i) {
    const double now = kStart + i / 15.0;
    cv::Mat f = frame_of(90);
    const double grey = std::round(150 + 3 * std::sin(2 * std::numbers::pi * 0.6 * i / 15.0));
    f(cv::Rect(590, 290, 80, 80)).setTo(cv::Scalar(grey - 20, grey, grey + 20));
    t._update_breathing(f, now, chest);
  }
  EXPECT_EQ(t.breathing_status.get(), "Thở đều (Bình thường)");
  EXPECT_NEAR(t.breathing_bpm, 36.0, 2.0);
  EXPECT_NEAR(t.get_sleep_breathing_bpm().value_or(0.0), 36.0, 2.0);
  EXPECT_EQ(rig.apnea_calls, 0);
}

TEST(BreathingRate, ApnoeaAfterMoreThan25StillSeconds) {
  for (double still : {26.0, 25.0}) {
    BreathingRig rig;
    VisionTracker& t = *rig.t;
    // 35 flat samples at 15 a second; the last one comes `still` seconds after the last breath.
    const double first = kStart;
    t.last_breath_peak_time = first + 34 / 15.0 - still;
    for (int i = 0; i < 35; ++i) t._update_breathing(frame_of(), first + i / 15.0, std::array<int, 4>{600, 300, 660, 360});
    EXPECT_EQ(rig.apnea_calls, still > 25.0 ? 1 : 0) << still;
    EXPECT_EQ(t.breathing_status.get() == "Cảnh báo ngưng thở", still > 25.0) << still;
  }
}

TEST(BreathingRate, ReportRate) {
  BreathingRig rig;
  VisionTracker& t = *rig.t;
  const auto measured_now = [&](double bpm) {
    t.breathing_bpm = bpm;
    t.breathing_bpm_time = rig.clock->now();
  };
  measured_now(20.0);
  EXPECT_EQ(t.get_sleep_breathing_bpm(), std::nullopt) << "below 25 is no report rate, and none is made up";
  t.add_sleep_breathing_sample(30.0);
  t.add_sleep_breathing_sample(40.0);
  EXPECT_EQ(t.get_sleep_breathing_bpm(), std::nullopt) << "two samples are too few";
  measured_now(44.44);
  EXPECT_EQ(t.get_sleep_breathing_bpm(), 44.4);
  t.add_sleep_breathing_sample(45.0);
  EXPECT_EQ(t.get_sleep_breathing_bpm(), 40.0);
  t.add_sleep_breathing_sample(66.0);
  EXPECT_EQ(t.get_sleep_breathing_bpm(), 42.5) << "mean of the two middle values";

  // A median beyond 65 falls back to the current rate; at most 300 samples are kept.
  for (int i = 0; i < 400; ++i) t.add_sleep_breathing_sample(66.0);
  EXPECT_EQ(t.sleep_breathing_samples().size(), 300u);
  EXPECT_EQ(t.get_sleep_breathing_bpm(), 44.4);
}

// A rate is reported only while the measurement keeps producing it: a fresh tracker, a rate older
// than 5 s, a switched-off monitor and samples older than the report window give none.
TEST(BreathingRate, NothingMeasuredMeansNoRate) {
  BreathingRig rig;
  VisionTracker& t = *rig.t;
  EXPECT_EQ(t.measured_breathing_bpm(), std::nullopt) << "a fresh tracker has measured nothing";
  EXPECT_EQ(t.get_sleep_breathing_bpm(), std::nullopt);
  EXPECT_TRUE(t.get_status()["breathing_bpm"].is_null());

  // A real measurement: a chest patch breathing 36 times a minute for 20 s.
  const std::array<int, 4> chest = {600, 300, 660, 360};
  for (int i = 0; i < 15 * 20; ++i) {
    cv::Mat f = frame_of(90);
    const double grey = std::round(150 + 3 * std::sin(2 * std::numbers::pi * 0.6 * i / 15.0));
    f(cv::Rect(590, 290, 80, 80)).setTo(cv::Scalar(grey - 20, grey, grey + 20));
    rig.clock->set_wall(kStart + i / 15.0);
    t._update_breathing(f, rig.clock->now(), chest);
  }
  const std::optional<double> live = t.measured_breathing_bpm();
  ASSERT_TRUE(live);
  EXPECT_NEAR(*live, 36.0, 2.0);
  EXPECT_EQ(t.get_status()["breathing_bpm"], *live);
  ASSERT_TRUE(t.get_sleep_breathing_bpm());

  // The camera stops delivering: 5 s later the rate is still the one just measured, after that
  // there is none, while the report keeps the median of the window.
  const double last = t.breathing_bpm_time.load();
  rig.clock->set_wall(last + 5.0);
  EXPECT_TRUE(t.measured_breathing_bpm());
  rig.clock->set_wall(last + 5.01);
  EXPECT_EQ(t.measured_breathing_bpm(), std::nullopt);
  EXPECT_TRUE(t.get_status()["breathing_bpm"].is_null());
  EXPECT_NEAR(t.get_sleep_breathing_bpm().value_or(0.0), 36.0, 2.0);
  rig.clock->set_wall(last + VisionTracker::kReportWindowSeconds + 1.0);
  EXPECT_EQ(t.get_sleep_breathing_bpm(), std::nullopt) << "every sample is older than the window";

  // Switched off: no rate even straight after a measurement.
  t.breathing_bpm = 40.0;
  t.breathing_bpm_time = rig.clock->now();
  EXPECT_TRUE(t.measured_breathing_bpm());
  t.breathing_monitor_enabled = false;
  EXPECT_EQ(t.measured_breathing_bpm(), std::nullopt);
}
