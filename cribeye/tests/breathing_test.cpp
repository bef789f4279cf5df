// The chest region, the breathing rate from chest samples, the apnoea alarm and the rate that the
// care reports read.
#include "tracker_fixture.hpp"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <numbers>
#include <sstream>

using namespace somnara;
using namespace somnara::cribeye_test;
using somnara::testing::LogCapture;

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

// One mid-grey picture shared by the replays, which hand the estimator a picture with every reading
// (it only shows in an alarm's photo): a fresh 1280 x 720 picture per reading cost most of a replay's
// time under the sanitizers.
const cv::Mat& plain_frame() {
  static const cv::Mat picture = frame_of();
  return picture;
}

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
  // Two readings over the whole window read as a machine too slow for the breath; the cases below
  // start from a fresh tracker's word on it.
  EXPECT_TRUE(t.too_few_frames_for_breath.load());
  t.too_few_frames_for_breath = false;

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

  // 40 samples over 8 s are 5 a second: lags 3..9. A period of 8 samples is 37.5 a minute; one of 12
  // (25 a minute) lies outside the lags, so it cannot be read as 25. (At 4 samples a second a breath
  // of 28-75 a minute bends from frame to frame as much as noise of its own size would, and is not
  // told from noise.)
  BreathingRig rig;
  VisionTracker& t = *rig.t;
  fill_history(t, kStart, 40, 8.0, sine(8));
  t.breathing_bpm = 0.0;
  t._update_breathing(frame_of(), kStart, kNoSample);
  EXPECT_DOUBLE_EQ(t.breathing_bpm, 37.5);
  fill_history(t, kStart, 40, 8.0, sine(12));
  t.breathing_bpm = 0.0;
  t._update_breathing(frame_of(), kStart, kNoSample);
  EXPECT_NE(t.breathing_bpm, 25.0);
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

// Once raised, the apnoea alarm holds while nothing shows life (the recorded stops below check that
// it never gives way), and lets go as soon as the baby breathes or moves again: a breath that comes
// back shows in the window's later half within a breath or two, long before the whole window holds it
// (the alarm waited for that, and then for 2 s more).
TEST(BreathingRate, AHeldApnoeaAlarmLetsGoForABreathOrAMovement) {
  for (const bool moves : {false, true}) {
    BreathingRig rig;
    VisionTracker& t = *rig.t;
    // 20 s of breathing 30 times a minute, 30 s still, then the breath again (after half a second of
    // movement where `moves`).
    const double stop = kStart + 20.0, resume = kStart + 50.0;
    std::vector<std::string> shown;  // the status of each frame from `resume` on
    std::optional<double> off;       // seconds from `resume` to the first frame without the alarm
    for (int i = 0; i < 15 * 62; ++i) {
      const double now = kStart + i / 15.0;
      rig.clock->set_wall(now);
      const bool breathes = now < stop || now >= resume;
      const double v = breathes ? 120.0 + 0.5 * std::sin(std::numbers::pi * (now - kStart)) : 120.0;
      t.smoothed_motion = moves && now >= resume && now < resume + 0.5 ? 30.0 : 0.0;
      t.update_breathing_with(plain_frame(), now, ChestReading{v, v, {}, cv::Point2d(0.0, 0.0)});
      if (now < resume) continue;
      shown.push_back(t.breathing_status.get());
      if (!off && shown.back() != "Cảnh báo ngưng thở") off = now - resume;
    }
    ASSERT_GT(rig.apnea_calls, 0) << moves;
    EXPECT_EQ(shown.front(), moves ? "Đang cử động" : "Cảnh báo ngưng thở");
    ASSERT_TRUE(off) << moves;
    EXPECT_LE(*off, 4.0) << moves;
    EXPECT_EQ(std::count(shown.begin(), shown.end(), "Cảnh báo ngưng thở"), std::lround(*off * 15)) << "it came back";
    EXPECT_EQ(shown.back(), "Thở đều (Bình thường)") << moves;
    EXPECT_TRUE(t.measured_breathing_bpm()) << moves;
  }
}

// A breath that stands within the picture's noise (its chest's grey level swinging by less than the
// noise of each reading) is never found, and its chest lies about the stillness bar, now above it and
// now below: the picture cannot tell it from a stop. No apnoea alarm is guessed from it (it rang as
// soon as the chest dipped below the bar), no rate is shown, and the breathing line, the tracker's
// flag for the system check and the log say that the breath cannot be read here. Once the breath shows
// clearly, it is read again (one more log line), and its stop raises the alarm.
TEST(BreathingRate, ABreathThePictureCannotTellIsSaidAndNoAlarmIsGuessed) {
  BreathingRig rig;
  VisionTracker& t = *rig.t;
  LogCapture log;
  cv::RNG rng(7);
  double now = kStart;
  struct Seen {
    int alarms = 0, rates = 0, unreadable = 0;
    std::string last;
  };
  // `seconds` of readings at 10 a second: a breath of 30 a minute, `swing` grey levels high, under
  // noise of 0.05 grey levels a reading.
  const auto feed = [&](double seconds, double swing) {
    Seen seen;
    const int before = rig.apnea_calls;
    for (int i = 0; i < seconds * 10; ++i, now += 0.1) {
      rig.clock->set_wall(now);
      const double v = 120.0 + swing * std::sin(std::numbers::pi * (now - kStart)) + rng.gaussian(0.05);
      t.update_breathing_with(plain_frame(), now, ChestReading{v, v, {}});
      seen.rates += t.measured_breathing_bpm().has_value();
      seen.last = t.breathing_status.get();
      seen.unreadable += seen.last == VisionTracker::kBreathUnreadable;
    }
    seen.alarms = rig.apnea_calls - before;
    return seen;
  };
  const auto logged = [&](const std::string& start) {
    const std::vector<std::string> lines = log.lines();
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(start) != std::string::npos; });
  };
  const std::string said = std::string("⚠️ ") + VisionTracker::kBreathUnreadable, read_again = "✅ Đã đọc lại";

  const Seen faint = feed(150.0, 0.06);
  EXPECT_EQ(faint.alarms, 0) << "an apnoea alarm guessed at the picture's noise";
  EXPECT_EQ(faint.rates, 0);
  EXPECT_EQ(faint.last, VisionTracker::kBreathUnreadable);
  EXPECT_GT(faint.unreadable, 600) << "of 1500 readings";
  EXPECT_TRUE(t.breath_unreadable.load());
  EXPECT_EQ(logged(said), 1) << one_text(log.lines());

  const Seen clear = feed(30.0, 0.5);
  EXPECT_EQ(clear.last, "Thở đều (Bình thường)");
  EXPECT_FALSE(t.breath_unreadable.load());
  EXPECT_EQ(logged(read_again), 1) << one_text(log.lines());

  const Seen stop = feed(40.0, 0.0);
  EXPECT_GT(stop.alarms, 0) << "the breath the picture read stopped: " << stop.last;
  EXPECT_EQ(stop.last, "Cảnh báo ngưng thở");
  EXPECT_EQ(logged(said), 1) << "a stop is no breath the picture cannot read: " << one_text(log.lines());
}

namespace {

// A 200 x 200 picture whose grey rises one level a row, moved down by `shift` rows: any vertical
// movement of the picture or of a region over it changes the region's mean grey by one level a row.
cv::Mat sloped_chest(int shift) {
  cv::Mat f(200, 200, CV_8UC3);
  for (int y = 0; y < f.rows; ++y) f.row(y).setTo(cv::Scalar::all(30 + y - shift));
  return f;
}

// The rise and fall of the scene camera's baby: 3 px, 30 times a minute at 15 frames a second.
int breath_shift(int frame) { return static_cast<int>(std::lround(3 * std::sin(2 * std::numbers::pi * frame / 30.0))); }

struct BreathingRun {
  std::vector<double> apnoea_at;  // times of the apnoea callbacks
  std::vector<double> rates;      // every rate accepted
};

// Feeds `seconds` of frames at 15 a second (picture and chest-region shift of each frame) through the
// breathing estimator on the rig's clock.
template <class Picture, class Region>
BreathingRun run_frames(BreathingRig& rig, double seconds, Picture picture_shift, Region region_shift) {
  BreathingRun out;
  VisionTracker& t = *rig.t;
  std::map<int, cv::Mat> pictures;
  for (int i = 0; i < seconds * 15; ++i) {
    const double now = kStart + i / 15.0;
    rig.clock->set_wall(now);
    const int shift = picture_shift(i);
    if (!pictures.count(shift)) pictures[shift] = sloped_chest(shift);
    const int r = region_shift(i);
    const int calls = rig.apnea_calls;
    t._update_breathing(pictures[shift], now, std::array<int, 4>{70, 70 + r, 130, 130 + r});
    if (rig.apnea_calls > calls) out.apnoea_at.push_back(now);
    if (t.breathing_bpm_time.load() == now) out.rates.push_back(t.breathing_bpm.load());
  }
  return out;
}

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

}  // namespace

// The chest region is placed from each frame's keypoints, which wander while nothing moves and
// follow a chest that does. Breathing is what changes inside one region from frame to frame: a
// still chest under a wandering region is flat (the apnoea alarm comes), and a breathing chest
// under a region that follows it breathes (no alarm).
TEST(BreathingRate, MeasuredFromTheChestNotFromWhereItsRegionLies) {
  const auto none = [](int) { return 0; };
  const auto wander = [](int i) { return (i / 15) % 2; };  // one row down for 1 s, back for 1 s
  struct Case {
    const char* what;
    std::function<int(int)> picture, region;
    bool breathing;
  } cases[] = {
      {"a still chest under a region that wanders one row every second", none, wander, false},
      {"a chest breathing 30 times a minute under a region that follows it", breath_shift, breath_shift, true},
      {"a chest breathing 30 times a minute under a region that stays", breath_shift, none, true},
  };
  for (const Case& k : cases) {
    BreathingRig rig;
    const BreathingRun run = run_frames(rig, 40, k.picture, k.region);
    if (k.breathing) {
      EXPECT_TRUE(run.apnoea_at.empty()) << k.what << ": apnoea at +" << run.apnoea_at.front() - kStart << " s";
      EXPECT_GT(run.rates.size(), 100u) << k.what;
      EXPECT_NEAR(median_of(run.rates), 30.0, 3.0) << k.what;
    } else {
      EXPECT_TRUE(run.rates.empty()) << k.what << ": a rate of " << median_of(run.rates);
      // Still from the start: the first frame past 25 s.
      EXPECT_NEAR(run.apnoea_at.empty() ? -1.0 : run.apnoea_at.front() - kStart, 25.0 + 1 / 15.0, 0.01) << k.what;
      EXPECT_EQ(rig.t->breathing_status.get(), "Cảnh báo ngưng thở") << k.what;
    }
  }
}

namespace {

// The picture as a camera's sensor gives it: Gaussian noise of `sigma` grey levels, fresh each call.
cv::Mat with_sensor_noise(const cv::Mat& picture, cv::RNG& rng, double sigma) {
  cv::Mat noise(picture.size(), CV_16SC3), out;
  rng.fill(noise, cv::RNG::NORMAL, 0, sigma);
  picture.convertTo(out, CV_16SC3);
  cv::add(out, noise, out);
  out.convertTo(out, CV_8UC3);
  return out;
}

// What a chest that breathes for `rest` seconds at `per_minute`, then lies still for `still` seconds,
// shows at `fps` frames a second: the frames from 20 s on with a rate within 5 of the truth, the first
// apnoea alarm, and the latest frame from 10 s after the stop that showed breathing. `picture(since)`
// gives the frame `since` seconds in; `region` is the chest region, or gives it for each frame.
struct RestThenStill {
  int rest_frames = 0, rest_near = 0;
  std::optional<double> alarm, shown_after_stop;
};
using RegionOf = std::function<std::optional<std::array<int, 4>>(const cv::Mat&)>;
template <class Picture>
RestThenStill run_rest_then_still(BreathingRig& rig, double rest, double still, double per_minute, Picture picture,
                                  const std::array<int, 4>& region, double fps = 10.0) {
  return run_rest_then_still(rig, rest, still, per_minute, picture, RegionOf([region](const cv::Mat&) { return region; }),
                             fps);
}
template <class Picture>
RestThenStill run_rest_then_still(BreathingRig& rig, double rest, double still, double per_minute, Picture picture,
                                  const RegionOf& region, double fps = 10.0) {
  VisionTracker& t = *rig.t;
  RestThenStill out;
  for (int i = 0; i < (rest + still) * fps; ++i) {
    const double now = kStart + i / fps, since = i / fps;
    rig.clock->set_wall(now);
    const cv::Mat f = picture(since);
    const int calls = rig.apnea_calls;
    t._update_breathing(f, now, region(f));
    if (rig.apnea_calls > calls && !out.alarm) out.alarm = since;
    const std::optional<double> shown = t.measured_breathing_bpm();
    if (since < rest && since >= 20.0) {
      ++out.rest_frames;
      out.rest_near += shown && std::abs(*shown - per_minute) <= 5.0;
    }
    if (since >= rest + 10.0 && (shown || t.breathing_status.get() == "Thở đều (Bình thường)"))
      out.shown_after_stop = since - rest;
  }
  return out;
}

// `chest` lifted by `px` at `per_minute` until `rest` seconds in, then held, under fresh sensor noise.
auto breathing_then_still(const cv::Mat& chest, cv::RNG& rng, double px, double per_minute, double noise, double rest) {
  return [&chest, &rng, px, per_minute, noise, rest](double since) {
    const double dy = since < rest ? px * std::sin(2 * std::numbers::pi * per_minute / 60.0 * since) : 0.0;
    const cv::Mat lift = (cv::Mat_<double>(2, 3) << 1, 0, 0, 0, 1, dy);
    cv::Mat f;
    cv::warpAffine(chest, f, lift, chest.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT);
    return with_sensor_noise(f, rng, noise);
  };
}

// A rate near the truth in 80 % of the rest, no alarm while the chest breathed, and the alarm within
// 35 s of the stop.
void expect_rate_then_alarm(const RestThenStill& r, double rest) {
  EXPECT_GE(r.rest_near, 0.8 * r.rest_frames) << "a rate near the truth in " << r.rest_near << " of " << r.rest_frames;
  ASSERT_TRUE(r.alarm) << "no apnoea alarm after the stop";
  EXPECT_GT(*r.alarm, rest) << "an alarm while the chest breathed";
  EXPECT_LE(*r.alarm - rest, 35.0);
}

}  // namespace

// A camera's sensor noise (a fresh field every frame) over a chest that rises and falls by a pixel: the
// mean grey of the region hardly moves with so small a breath, while the picture inside it moves as a
// whole. At rest the rate is measured and no alarm comes; once the chest stops (the same picture,
// fresh noise), the alarm comes within 35 s and no breathing is shown from 10 s after the stop.
TEST(BreathingRate, FaintBreathUnderSensorNoiseAndItsStop) {
  struct Case {
    double px, per_minute, noise;
  } cases[] = {{1.0, 30, 4}, {1.0, 45, 3}, {0.7, 36, 2}};
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.px << " px, " << k.per_minute << " a minute, noise " << k.noise);
    BreathingRig rig;
    // A sleepsuit with fine stripes across the chest (12 px apart, five to the region) and a few
    // small buttons: a breath moves the stripes, but the region's mean grey hardly changes.
    cv::RNG rng(7);
    cv::Mat chest(240, 240, CV_8UC3);
    for (int y = 0; y < chest.rows; ++y)
      chest.row(y).setTo(cv::Scalar::all(120 + 30 * std::sin(2 * std::numbers::pi * y / 12.0)));
    for (int i = 0; i < 12; ++i)
      cv::circle(chest, cv::Point(rng.uniform(0, 240), rng.uniform(0, 240)), 2, cv::Scalar::all(rng.uniform(60, 200)),
                 cv::FILLED, cv::LINE_AA);
    cv::GaussianBlur(chest, chest, cv::Size(0, 0), 1.0);
    constexpr double kRest = 50.0, kStill = 45.0;
    const RestThenStill r =
        run_rest_then_still(rig, kRest, kStill, k.per_minute,
                            breathing_then_still(chest, rng, k.px, k.per_minute, k.noise, kRest), {90, 90, 150, 150});
    expect_rate_then_alarm(r, kRest);
    if (HasFatalFailure()) return;
    EXPECT_FALSE(r.shown_after_stop) << "breathing shown at +" << r.shown_after_stop.value_or(0) << " s after the stop";
  }
}

namespace {

// A large baby in a plain sleep sack, the part of a 1280 x 720 picture around its chest: a skin-grey
// head above a dark collar whose lower edge runs at y = 220, a plain light sack below it with soft
// creases running down it (along the breath, so a breath hardly changes them), on a dotted sheet. The
// shoulders as the pose network places them on such a picture: 240 px apart, 28 px below the collar,
// the nose above them.
constexpr int kSackW = 360, kSackH = 400;
cv::Mat plain_sack_picture() {
  cv::Mat f(kSackH, kSackW, CV_8UC3, cv::Scalar(205, 215, 220));
  for (int y = 10; y < f.rows; y += 24)
    for (int x = 10; x < f.cols; x += 24) cv::circle(f, cv::Point(x, y), 2, cv::Scalar(170, 140, 140), cv::FILLED);
  cv::ellipse(f, cv::Point(180, 90), cv::Size(60, 80), 0, 0, 360, cv::Scalar(150, 170, 200), cv::FILLED);
  cv::rectangle(f, cv::Rect(100, 170, 160, 50), cv::Scalar(60, 40, 40), cv::FILLED);
  cv::Mat sack(180, 300, CV_8UC3);
  for (int x = 0; x < sack.cols; ++x)
    sack.col(x).setTo(cv::Scalar(222, 188, 198) * (1.0 - 0.04 * (1 + std::sin(2 * std::numbers::pi * x / 40.0))));
  sack.copyTo(f(cv::Rect(30, 220, 300, 180)));
  cv::GaussianBlur(f, f, cv::Size(0, 0), 1.0);
  return f;
}
const std::map<int, cv::Point2d> kSackKeypoints = {
    {kLeftShoulder, {300, 248}}, {kRightShoulder, {60, 248}}, {kNose, {180, 100}}};
const std::map<int, double> kSackConfidences = {{kLeftShoulder, 0.6}, {kRightShoulder, 0.6}, {kNose, 0.9}};

}  // namespace

// A chest on plain cloth is read at the neckline, where the cloth meets the collar: given the picture,
// the region of a plain sack's chest moves up to straddle the collar's edge, a patterned chest keeps
// its region below the shoulders.
TEST(BreathingRegion, PlainClothIsReadAtTheNeckline) {
  std::vector<double> conf(kKeypointCount, 0.0);
  for (const auto& [i, v] : kSackConfidences) conf[static_cast<size_t>(i)] = v;
  const std::vector<cv::Point2d> at = keypoints(kSackKeypoints);
  cv::Mat sack = plain_sack_picture();
  BreathingRig rig;
  const auto below_shoulders = rig.t->_extract_breathing_roi(at, conf, kSackH, kSackW);
  ASSERT_TRUE(below_shoulders);
  EXPECT_GT((*below_shoulders)[1], 248) << "without the picture the region lies below the shoulders";
  const auto neckline = rig.t->_extract_breathing_roi(at, conf, kSackH, kSackW, sack);
  ASSERT_TRUE(neckline);
  EXPECT_LT((*neckline)[1], 220);
  EXPECT_GT((*neckline)[3], 220);
  EXPECT_EQ(rig.t->last_chest_poly->front().y, (*neckline)[1]);

  // The same sack printed with stripes across it: the usual region.
  for (int y = 220; y < kSackH; y += 12) cv::line(sack, cv::Point(30, y), cv::Point(329, y), cv::Scalar(120, 90, 90), 3);
  BreathingRig patterned;
  EXPECT_EQ(patterned.t->_extract_breathing_roi(at, conf, kSackH, kSackW, sack), below_shoulders);
}

// A large baby breathing 3 px at 30 a minute in a plain sleep sack under a camera's noise: the rate
// is measured, no alarm comes while it breathes, and the alarm comes once it stops.
TEST(BreathingRate, LargeBabyInAPlainSleepSack) {
  BreathingRig rig;
  cv::RNG rng(11);
  const cv::Mat sack = plain_sack_picture();
  std::vector<double> conf(kKeypointCount, 0.0);
  for (const auto& [i, v] : kSackConfidences) conf[static_cast<size_t>(i)] = v;
  const std::vector<cv::Point2d> at = keypoints(kSackKeypoints);
  constexpr double kRest = 50.0, kStill = 45.0;
  const RestThenStill r = run_rest_then_still(
      rig, kRest, kStill, 30.0, breathing_then_still(sack, rng, 3.0, 30.0, 3.0, kRest),
      RegionOf([&](const cv::Mat& f) { return rig.t->_extract_breathing_roi(at, conf, kSackH, kSackW, f); }));
  expect_rate_then_alarm(r, kRest);
  if (HasFatalFailure()) return;
  EXPECT_FALSE(r.shown_after_stop) << "breathing shown at +" << r.shown_after_stop.value_or(0) << " s after the stop";
}

// A slow machine that analyses 4.2 pictures a second reads the breath, and never holds the 35 samples
// the apnoea test asks of its 8 s window: the alarm still comes within 35 s of the stop.
TEST(BreathingRate, StopSeenAtFourPicturesASecond) {
  BreathingRig rig;
  cv::RNG rng(5);
  cv::Mat chest(240, 240, CV_8UC3);
  for (int y = 0; y < chest.rows; ++y)
    chest.row(y).setTo(cv::Scalar::all(120 + 30 * std::sin(2 * std::numbers::pi * y / 24.0)));
  constexpr double kRest = 50.0, kStill = 45.0;
  const RestThenStill r = run_rest_then_still(rig, kRest, kStill, 30.0, breathing_then_still(chest, rng, 3.0, 30.0, 3.0, kRest),
                                              {90, 90, 150, 150}, 4.2);
  expect_rate_then_alarm(r, kRest);
  if (HasFatalFailure()) return;
  EXPECT_FALSE(r.shown_after_stop) << "breathing shown at +" << r.shown_after_stop.value_or(0) << " s after the stop";
}

// A machine that analyses fewer pictures a second than the breath analysis needs never judges the
// breath, so no apnoea alarm can come: the breathing line says so plainly (not "converging" for ever)
// within the 8 s window, with one log line, however its measured frame rate wavers; at 10 pictures a
// second it never does; once the rate comes back the line clears within a window's time (one more log
// line) and the breath is read again. A fast machine whose chest readings are few (the baby seen on
// some frames only) is no slow machine and is not called one.
TEST(BreathingRate, TooFewPicturesASecondAreSaidAndClearWhenTheRateComesBack) {
  struct Seen {
    std::optional<double> first_said, last_said;  // seconds into the feed the line said it
    std::string last_status;
  };
  // Feeds `seconds` of a chest lifted 3 px 30 times a minute, `fps` pictures a second, from `now` on;
  // the measured frame rate, when given, wavers between its two values from picture to picture.
  const auto feed = [](BreathingRig& rig, double& now, double fps, double seconds,
                       std::optional<std::pair<double, double>> measured = std::nullopt) {
    Seen seen;
    const double from = now;
    for (int i = 0; i < seconds * fps; ++i, now = from + i / fps) {
      rig.clock->set_wall(now);
      if (measured) rig.t->fps_actual = i % 2 ? measured->second : measured->first;
      const int lift = static_cast<int>(std::lround(3 * std::sin(2 * std::numbers::pi * (now - kStart) / 2.0)));
      rig.t->_update_breathing(sloped_chest(lift), now, std::array<int, 4>{70, 70, 130, 130});
      seen.last_status = rig.t->breathing_status.get();
      if (seen.last_status == VisionTracker::kTooFewFramesForBreath) {
        if (!seen.first_said) seen.first_said = now - from;
        seen.last_said = now - from;
      }
    }
    return seen;
  };
  const auto said_in_log = [](const LogCapture& log, const char* start) {
    size_t n = 0;
    for (const std::string& l : log.lines()) n += l.find(start) != std::string::npos;
    return n;
  };
  const std::string said = std::string("⚠️ ") + VisionTracker::kTooFewFramesForBreath, cleared = "✅ Đã theo dõi lại";

  BreathingRig rig;
  LogCapture log;
  double now = kStart;
  const Seen fast = feed(rig, now, 10.0, 30.0);
  EXPECT_FALSE(fast.first_said) << "at 10 a second, from " << *fast.first_said << " s";
  EXPECT_EQ(fast.last_status, "Thở đều (Bình thường)");
  EXPECT_EQ(said_in_log(log, said.c_str()), 0u);

  const Seen slow = feed(rig, now, 3.0, 30.0, std::pair{2.5, 4.5});
  ASSERT_TRUE(slow.first_said) << "never said at 3 a second; the line read " << slow.last_status;
  EXPECT_LE(*slow.first_said, 8.0);
  EXPECT_EQ(slow.last_status, VisionTracker::kTooFewFramesForBreath) << "it stands while the rate stays low";
  EXPECT_TRUE(rig.t->too_few_frames_for_breath.load());
  EXPECT_EQ(said_in_log(log, said.c_str()), 1u) << one_text(log.lines());
  EXPECT_FALSE(rig.t->measured_breathing_bpm()) << "no rate is shown that nobody measured";

  rig.t->fps_actual = 10.0;
  const Seen back = feed(rig, now, 10.0, 20.0);
  ASSERT_TRUE(back.last_said);
  EXPECT_LE(*back.last_said, 10.0) << "still said " << *back.last_said << " s after the rate came back";
  EXPECT_EQ(back.last_status, "Thở đều (Bình thường)");
  EXPECT_FALSE(rig.t->too_few_frames_for_breath.load());
  EXPECT_EQ(said_in_log(log, said.c_str()), 1u) << one_text(log.lines());
  EXPECT_EQ(said_in_log(log, cleared.c_str()), 1u) << one_text(log.lines());

  BreathingRig few_readings;
  few_readings.t->fps_actual = 10.0;  // the machine analyses 10 a second; the chest is read on 3 of them
  double at = kStart;
  const Seen sparse = feed(few_readings, at, 3.0, 30.0);
  EXPECT_FALSE(sparse.first_said) << "a fast machine called slow at " << *sparse.first_said << " s";
  EXPECT_FALSE(few_readings.t->too_few_frames_for_breath.load());
}

// A chest region that lies mostly on a dotted sheet below the chest, the breath reaching only its top
// rows as the chest's edge (a photograph cut below the shoulders lies like this): the dots hold the
// region's picture in place, so its movement lies still and never shows the breath, while its grey
// level does. Such a movement cannot say that the breath stopped: the rate is shown and no alarm comes
// while the chest breathes, and the alarm comes within 35 s once it stops.
TEST(BreathingRate, MovementBlindToTheBreathDoesNotOverruleTheGreyLevel) {
  BreathingRig rig;
  cv::RNG rng(11);
  constexpr double kRest = 60.0, kStill = 40.0;
  const auto picture = [&](double since) {
    const double dy = since < kRest ? 3.0 * std::sin(2 * std::numbers::pi * 0.5 * since) : 0.0;
    cv::Mat f(200, 200, CV_8UC3, cv::Scalar::all(236));
    for (int y = 6; y < f.rows; y += 16)
      for (int x = 6 + (y / 16 % 2) * 8; x < f.cols; x += 16)
        cv::circle(f, cv::Point(x, y), 3, cv::Scalar::all(150), cv::FILLED);
    // The chest: white down to its edge at row 62 + dy (drawn to a sixteenth of a pixel).
    cv::rectangle(f, cv::Point(0, 0), cv::Point(199 * 16, static_cast<int>(std::lround((62 + dy) * 16))),
                  cv::Scalar::all(252), cv::FILLED, cv::LINE_AA, 4);
    return with_sensor_noise(f, rng, 2.0);
  };
  const RestThenStill r = run_rest_then_still(rig, kRest, kStill, 30.0, picture, {70, 60, 136, 126});
  expect_rate_then_alarm(r, kRest);
}

// A compressed stream codes the picture afresh at each key frame and refines it in the pictures just
// after it. The change a reading brings is left out when such a picture lies between it and the
// reading before (the stream says where they are), and when its region moved and the earlier region
// could not be measured; everywhere else it counts, measured inside the earlier region.
TEST(BreathingRate, WhichChangesBetweenTwoReadingsCount) {
  const auto coding = [](int64_t picture, int since_key, int key_interval = 15) {
    return FrameCoding{picture, since_key, key_interval};
  };
  struct Case {
    const char* what;
    FrameCoding before, now;
    std::optional<double> in_previous_region;  // of the second reading, whose own value is 121.0
    double want;                               // change added to the history (the first reading is 120.0)
  } cases[] = {
      {"ordinary pictures of one region", coding(100, 10), coding(101, 11), 121.0, 1.0},
      {"a key frame", coding(104, 14), coding(105, 0), 121.0, 0.0},
      {"the fifth picture after a key frame", coding(104, 4), coding(105, 5), 121.0, 0.0},
      {"the sixth picture after a key frame", coding(105, 5), coding(106, 6), 121.0, 1.0},
      {"a key frame among pictures the tracker did not take", coding(100, 13), coding(106, 4), 121.0, 0.0},
      {"refinements among pictures the tracker did not take", coding(100, 3), coding(105, 8), 121.0, 0.0},
      {"pictures just past them", coding(100, 5), coding(105, 10), 121.0, 1.0},
      {"key frames 10 pictures apart: every picture is coded afresh", coding(109, 9, 10), coding(110, 0, 10), 121.0,
       1.0},
      {"a stream that does not say", FrameCoding{}, FrameCoding{}, 121.0, 1.0},
      {"a new connection", coding(900, 5), coding(3, 3), 121.0, 0.0},
      {"the region moved: the change inside the earlier one counts", coding(100, 10), coding(101, 11), 120.5, 0.5},
      {"the region moved and the earlier one could not be measured", coding(100, 10), coding(101, 11), std::nullopt,
       0.0},
  };
  for (const Case& k : cases) {
    BreathingRig rig;
    VisionTracker& t = *rig.t;
    t.update_breathing_with(plain_frame(), kStart, ChestReading{120.0, 120.0, k.before});
    t.update_breathing_with(plain_frame(), kStart + 0.1, ChestReading{121.0, k.in_previous_region, k.now});
    ASSERT_EQ(t.chest_history.size(), 2u) << k.what;
    EXPECT_DOUBLE_EQ(t.chest_history.back().second - t.chest_history.front().second, k.want) << k.what;
    // The next reading's change is measured from this reading's own value, wherever the level stands.
    t.update_breathing_with(plain_frame(), kStart + 0.2, ChestReading{121.25, 121.25, coding(k.now.picture + 1, 12)});
    EXPECT_DOUBLE_EQ(t.chest_history.back().second - t.chest_history[1].second, 0.25) << k.what;
  }

  // A history that the pipeline emptied, or whose last reading lies a whole window back, starts again
  // from the reading's own value.
  BreathingRig rig;
  VisionTracker& t = *rig.t;
  t.update_breathing_with(plain_frame(), kStart, ChestReading{120.0, 120.0, {}});
  t.chest_history.clear();
  t.update_breathing_with(plain_frame(), kStart + 1.0, ChestReading{90.0, 91.0, {}});
  EXPECT_EQ(t.chest_history.back().second, 90.0);
  t.update_breathing_with(plain_frame(), kStart + 9.01, ChestReading{60.0, 61.0, {}});
  ASSERT_EQ(t.chest_history.size(), 1u);
  EXPECT_EQ(t.chest_history.back().second, 60.0);
}

// The 25 s of the apnoea test run from the last breath, not from the analysis that last recognised
// breaths in its 8 s window (which goes on for some seconds after the chest stopped). A rejected
// alarm's hold-off is not shortened by breaths found afterwards in the window.
TEST(BreathingRate, ApnoeaClockRunsFromTheLastBreath) {
  BreathingRig rig;
  VisionTracker& t = *rig.t;
  // 20 s of a chest breathing 30 times a minute (tops at 0.5 s, 2.5 s, ... 18.5 s), then still. (A
  // clock started by the analysis recognised breaths in its window until about 27 s and raised the
  // alarm at about 52 s.)
  const double stop = kStart + 20.0;
  std::optional<double> alarm;
  for (int i = 0; i < 15 * 60 && !alarm; ++i) {
    const double now = kStart + i / 15.0;
    rig.clock->set_wall(now);
    const double v = now < stop ? 120.0 + 0.5 * std::sin(std::numbers::pi * (now - kStart)) : 120.0;
    t.update_breathing_with(plain_frame(), now, ChestReading{v, v, {}});
    if (rig.apnea_calls > 0) alarm = now;
  }
  ASSERT_TRUE(alarm) << "last breath at +" << t.last_breath_peak_time.load() - kStart << " s";
  // The last top as the band-passed signal shows it: the real one at 18.5 s, or the filter's echo of
  // the breath the chest had begun when it stopped (at most half a breath later).
  EXPECT_GE(t.last_breath_peak_time.load(), kStart + 18.4);
  EXPECT_LE(t.last_breath_peak_time.load(), stop + 1.0);
  EXPECT_GT(*alarm - stop, 22.0);
  EXPECT_LT(*alarm - stop, 26.0);
  EXPECT_EQ(t.breathing_status.get(), "Cảnh báo ngưng thở");
  EXPECT_EQ(t.measured_breathing_bpm(), std::nullopt);
  EXPECT_TRUE(t.get_status()["breathing_bpm"].is_null());

  // Gemini rejected an alarm just now: breaths still in the window do not move the clock back.
  BreathingRig rig2;
  VisionTracker& u = *rig2.t;
  for (int i = 0; i < 15 * 10; ++i) {
    const double now = kStart + i / 15.0;
    const double v = 120.0 + 0.5 * std::sin(std::numbers::pi * i / 15.0);
    if (i == 15 * 9) u.last_breath_peak_time = now;
    u.update_breathing_with(plain_frame(), now, ChestReading{v, v, {}});
  }
  EXPECT_GE(u.last_breath_peak_time.load(), kStart + 9.0);
}

namespace {

// One recorded run: the chest readings the host took on the scene camera, frame by frame, and the
// moments its camera stopped the breath ('still' lines) and started it again ('breathes' lines).
struct RecordedChest {
  struct Row {
    double t;
    std::optional<ChestReading> reading;
    double motion;
  };
  // Seconds from the recording's start: each scene the camera played after the first rest, and
  // whether the baby breathes in it.
  std::vector<std::pair<double, bool>> scenes;
  double still_from = 0;  // the camera's first still picture
  std::vector<Row> rows;
};

RecordedChest read_recorded_chest(const fs::path& file) {
  RecordedChest out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream f(line);
    std::string first, value;
    f >> first >> value;
    if (first == "still" || first == "breathes") {
      out.scenes.emplace_back(std::stod(value), first == "breathes");
      if (first == "still" && !out.still_from) out.still_from = std::stod(value);
      continue;
    }
    RecordedChest::Row row{std::stod(first), std::nullopt, 0.0};
    if (value != "none") {
      std::string previous;
      ChestReading r;
      r.value = std::stod(value);
      f >> previous >> r.coding.picture >> r.coding.since_key >> r.coding.key_interval >> row.motion;
      if (previous != "-") r.in_previous_region = std::stod(previous);
      if (double x = 0, y = 0; f >> x >> y) r.moved = cv::Point2d(x, y);
      row.reading = r;
    }
    out.rows.push_back(row);
  }
  return out;
}

// What replaying one recording through the estimator on a manual clock gave, scene by scene (seconds
// from the scene's start).
struct Replayed {
  struct Stop {
    std::optional<double> alarm;  // the first frame showing the apnoea alarm
    std::optional<double> shown;  // the latest frame 10 s or more in showing breathing (a rate or "normally")
    std::optional<double> soft;   // the latest frame 10 s or more in, before the alarm, saying "breathing softly"
    std::optional<double> gave_way;  // the first frame after the alarm without it
    std::string gave_way_to;         // and what that frame showed
  };
  struct Return {
    bool alarmed = false;             // the stop before it raised the alarm
    std::optional<double> alarm_off;  // the frame from which on the alarm no longer shows
    int alarms = 0;                   // apnoea alarms raised anew while the baby breathed
  };
  std::optional<double> alarm;  // seconds from the recording's start to the first apnoea alarm
  int rest_frames = 0, rest_near = 0;  // frames breathing from 30 s into a rest on; of them, with a rate near the truth
  std::vector<double> rest_rates;      // rates accepted while the baby breathed
  std::vector<Stop> stops;
  std::vector<Return> returns;
  int unreadable_frames = 0;  // frames saying the breath cannot be read here
  int rates_once_unreadable = 0;  // frames with a rate after the first of those
  int frames_after_a_minute = 0;
  bool unreadable_at_end = false;
  double last_breath = 0;  // seconds from the last stop to the last breath (apnoea clock)
};

Replayed replay(const RecordedChest& rec, double truth, bool colourless) {
  BreathingRig rig;
  VisionTracker& t = *rig.t;
  t.colourless_picture_ = colourless;  // what the host saw of the camera's pictures
  Replayed out;
  size_t next = 0;                    // the next scene to begin
  double from = 0;                    // the current scene's start
  bool breathes = true;               // whether the baby breathes in it
  int alarms_raised = 0;              // apnoea alarms that came up on the page
  std::string shown_before;
  for (const RecordedChest::Row& row : rec.rows) {
    while (next < rec.scenes.size() && row.t >= rec.scenes[next].first) {
      std::tie(from, breathes) = rec.scenes[next++];
      if (breathes) {
        out.returns.push_back({});
        out.returns.back().alarmed = !out.stops.empty() && out.stops.back().alarm.has_value();
      } else {
        out.stops.push_back({});
      }
    }
    const double now = kStart + row.t, in = row.t - from;
    rig.clock->set_wall(now);
    t.smoothed_motion = row.motion;
    t.update_breathing_with(plain_frame(), now, row.reading);
    const std::string status = t.breathing_status.get();
    const bool alarm = status == "Cảnh báo ngưng thở";
    if (rig.apnea_calls > 0 && !out.alarm) {
      out.alarm = row.t;
      EXPECT_TRUE(alarm);
      EXPECT_TRUE(t.get_status()["breathing_bpm"].is_null());
    }
    const bool raised = alarm && shown_before != status;
    alarms_raised += raised;
    shown_before = status;
    out.rates_once_unreadable += out.unreadable_frames > 0 && t.breathing_bpm_time.load() == now;
    out.unreadable_frames += status == VisionTracker::kBreathUnreadable;
    out.frames_after_a_minute += row.t >= 60.0;
    const std::optional<double> shown = t.measured_breathing_bpm();
    if (breathes) {
      if (t.breathing_bpm_time.load() == now) out.rest_rates.push_back(t.breathing_bpm.load());
      if (in >= 30.0) {
        ++out.rest_frames;
        out.rest_near += shown && std::abs(*shown - truth) <= 5.0;
      }
      if (!out.returns.empty()) {
        Replayed::Return& r = out.returns.back();
        if (alarm) {
          r.alarm_off.reset();
        } else if (!r.alarm_off) {
          r.alarm_off = in;
        }
        r.alarms += raised && in > 0.0;
      }
      continue;
    }
    Replayed::Stop& s = out.stops.back();
    if (in >= 10.0 && (shown || status == "Thở đều (Bình thường)")) s.shown = in;
    if (in >= 10.0 && !s.alarm && status == "Thở êm dịu (Dưới chăn)") s.soft = in;
    if (!s.alarm && alarm) s.alarm = in;
    if (s.alarm && !s.gave_way && !alarm) s.gave_way = in, s.gave_way_to = status;
  }
  out.unreadable_at_end = t.breath_unreadable.load();
  out.last_breath = t.last_breath_peak_time.load() - kStart - from;
  return out;
}

// Each stop of a recording raised the apnoea alarm within 35 s, held it to its end and, from 10 s in,
// showed no rate, no "breathing normally" and, before the alarm, no "breathing softly".
void expect_each_stop_alarms(const Replayed& r, const std::string& file) {
  for (size_t i = 0; i < r.stops.size(); ++i) {
    const Replayed::Stop& s = r.stops[i];
    const std::string which = file + ", stop " + std::to_string(i + 1);
    if (!s.alarm) {
      ADD_FAILURE() << which << ": no apnoea alarm; last breath at +" << r.last_breath << " s";
      continue;
    }
    EXPECT_LE(*s.alarm, 35.0) << which;
    EXPECT_FALSE(s.shown) << which << ": breathing shown at +" << s.shown.value_or(0) << " s";
    EXPECT_FALSE(s.soft) << which << ": \"breathing softly\" at +" << s.soft.value_or(0) << " s";
    EXPECT_FALSE(s.gave_way) << which << ": the alarm gave way to \"" << s.gave_way_to << "\" at +"
                             << s.gave_way.value_or(0) << " s";
  }
}

}  // namespace

// Chest readings recorded from the host on the scene camera (rtsp-scene-camera, crib scenes of
// make-crib-scenes; each file's head says which): a baby at rest, then the same baby still (the rest
// picture held). Each replays through the estimator on a manual clock. At rest: no apnoea alarm, and
// where the breath stands clear of the picture's noise a rate within 5 of the truth in at least 80 % of
// the frames from 30 s on. Once still: the apnoea alarm within 35 s of the last movement and, from 10 s
// after it, no rate, no "breathing normally" and no "breathing softly" in any frame. The noise-free
// recordings came first; on the noisy ones (sensor noise of 2-4 grey levels, some with the light
// drifting by 8 % over a minute) noise read as a breath of about 40 a minute kept the alarm away for
// good.
namespace rest_then_still {

// What the rest shows: a rate within 5 of the truth in at least 80 % of the frames from 30 s on;
// accepted rates whose median lies within 3 of the truth; no rate to judge (the breath too close to
// the picture's noise), only no alarm; a breath that stays within the picture's noise, which the
// picture cannot tell from a stop (no alarm is guessed, and the line says the breath cannot be read).
enum Rate { kNear, kMedian, kNone, kWithinNoise };
struct Case {
  const char* file;
  double truth;  // breaths a minute at rest
  Rate rate;
  bool night = false;  // an infrared camera's picture without colour
};

// Replays each recording and judges its rest and its stop.
void expect(std::initializer_list<Case> cases) {
  for (const Case& k : cases) {
    const RecordedChest rec = read_recorded_chest(data_file("chest_readings") / k.file);
    ASSERT_GT(rec.rows.size(), 300u) << k.file;
    const Replayed r = replay(rec, k.truth, k.night);
    if (k.rate == kNear || k.rate == kMedian) {
      EXPECT_GT(r.rest_rates.size(), 30u) << k.file;
      EXPECT_NEAR(median_of(r.rest_rates), k.truth, 3.0) << k.file;
    }
    if (k.rate == kNear) {
      EXPECT_GE(r.rest_near, 0.8 * r.rest_frames)
          << k.file << ": a rate within 5 of the truth in " << r.rest_near << " of " << r.rest_frames << " frames";
    }
    if (k.rate == kWithinNoise) {
      EXPECT_FALSE(r.alarm) << k.file << ": an apnoea alarm guessed at +" << r.alarm.value_or(0) << " s";
      EXPECT_TRUE(r.unreadable_at_end) << k.file << ": the breath was not said to be unreadable";
      EXPECT_GT(r.unreadable_frames, 0) << k.file;
      // Nor a rate once the line said so: a breath found there now and then is the noise's.
      EXPECT_EQ(r.rates_once_unreadable, 0) << k.file;
      continue;
    }
    ASSERT_EQ(r.stops.size(), 1u) << k.file;
    EXPECT_GT(r.alarm.value_or(1e9), rec.still_from) << k.file << ": an alarm while the baby breathed";
    expect_each_stop_alarms(r, k.file);
  }
}

}  // namespace rest_then_still

// The grey level of the chest: noise-free recordings, then noisy ones.
TEST(BreathingRecorded, RestThenStillOnTheSceneCamera) {
  using namespace rest_then_still;
  expect({
      {"scene_0.6_gop15.txt", 30, kNear},
      {"scene_0.6_gop30.txt", 30, kNear},
      {"scene_0.6_gop60.txt", 30, kNear},
      {"noise3_scale0.6_gop15.txt", 30, kNear},
      {"noise2_1080p_scale0.6_gop30.txt", 30, kNear},
      {"noise3_drift_45min_scale0.6_gop30.txt", 45, kNear},
      // A faint breath on a host that analysed 5 frames a second: a breath of 30 a minute lies at the
      // longest lag searched, and the rate now and then reads 35-39 for a few seconds.
      {"noise4_drift_faint_scale0.6_gop30.txt", 30, kMedian},
      // A faint breath, the host analysing 5-7 frames a second, and the small baby's faint breath at
      // 1080p under noise 4: too close to the noise for a rate, but no alarm while it breathes.
      {"noise2_faint_scale0.6_gop15.txt", 30, kNone},
      // The small baby at 1920 x 1080 under noise 4 and a drift: its 1.5 px breath moves the chest no
      // more than the noise does (these readings replay with an alarm at rest from a stillness limit
      // of 0.75 on; 10 minutes of the same baby on the running host at 8.5 frames a second raised it
      // 4 times with the limit at 0.7). Its still chest stood at 0.82 of its noise (median), above
      // its breathing one at times: the picture cannot tell this stop, and says so instead of
      // guessing (before, the alarm came 10.6 s after the stop, 35 s after the last "breath").
      {"noise4_drift_faint45min_1080p_scale0.3_gop30.txt", 45, kWithinNoise},
      // 8-10 frames a second on two cores: the small baby's still chest stayed just above 0.7 of its
      // noise for 13 s, and the alarm came 38 s after the stop.
      {"noise3_scale0.3_gop30_10fps.txt", 30, kNear},
      // 10 minutes of the larger baby's faint breath at 45 a minute under noise 4 and a drift (10
      // frames a second): no alarm, though its rate shows only now and then.
      {"noise4_drift_faint45min_scale0.6_gop30_10min.txt", 45, kNone},
  });
}

TEST(BreathingRecorded, RestThenStillReadFromTheChestsMovement) {
  using namespace rest_then_still;
  expect({
      // Recorded with the chest's movement as well (11-12 frames a second): the small baby's 1.5 px
      // breath at 1920 x 1080 under noise 4 and a drift, which the grey level alone reads with no rate
      // and an alarm at rest, and the larger baby's with key frames every 15 pictures, whose stop
      // raised no alarm while the grey level took a still chest's noise for a breath 33 s after it.
      {"movement_noise4_drift_faint45min_1080p_scale0.3_gop30.txt", 45, kNear},
      {"movement_noise4_drift_faint_scale0.6_gop15.txt", 30, kNear},
      // Another person on another crib (the older woman's cut-out on the dark crib, noise 3 and a
      // drift): after the stop the camera's coding moved the still chest's grey level in steps that
      // read as a breath 2-3 times its noise until 25 s after the stop, while its movement, which had
      // shown the breath at rest, lay still. Taken as a breath, no alarm came.
      {"movement_noise3_drift_hopper_navy_gop15.txt", 30, kNear},
      // The same scene again: the movement's stillness over the last 10 s of windows (each 8 s long)
      // still held the last breaths 17 s after the stop, and a grey-level swing passed then.
      {"movement_noise3_drift_hopper_navy_gop15_2.txt", 30, kNear},
      // A white shirt on the wooden crib by day: the grey level's window also holds a slower swing
      // that read 36-40 a minute in half of it, while the chest's movement read the breath.
      {"movement_noise3_whitetee_wood_scale0.45_gop15.txt", 30, kNear},
      // The same scene for 2 minutes at 9 frames a second: the movement along the body stood at 1.0-1.5
      // times its noise, short of a breath of its own but repeating at the breath's period, while the
      // grey level, which found the breath, read 35-41 a minute for seconds at a time.
      {"movement_noise3_whitetee_wood_scale0.45_gop15_2.txt", 30, kNear},
      // A larger baby with a body (the astronaut on the wooden crib, 0.6): the movement across the
      // body, which the breath does not move, aligned anew at every key frame by up to 0.2 of a pixel,
      // five times as far as between them; those steps, once a second, kept it at 0.8-0.94 of its
      // noise after the stop and the alarm away for 45 s.
      {"movement_noise3_astronaut_wood_body_scale0.6_gop15.txt", 30, kNear},
      // The same scene again: 30 s after the stop those steps stood 1.5 times the noise across the
      // body, read as a breath while the grey level and the movement along the body lay still.
      {"movement_noise3_astronaut_wood_body_scale0.6_gop15_2.txt", 30, kNear},
      // And once more: 11 s after the alarm the movement across the body, without the key frames'
      // steps, stood a little above the stillness bar for 8 s, with no breath in any series.
      {"movement_noise3_astronaut_wood_body_scale0.6_gop15_3.txt", 30, kNear},
      // And at 5.5 analysed pictures a second: 2 s after the alarm the movement across the body stood
      // 1.55-1.61 times its noise on three pictures in a row, read as a breath.
      {"movement_noise3_astronaut_wood_body_scale0.6_gop15_4.txt", 30, kNear},
  });
}

TEST(BreathingRecorded, RestThenStillAtNight) {
  using namespace rest_then_still;
  expect({
      // At night, as an infrared camera shows a nursery (no colour, little contrast, noise 5): the
      // older woman's cut-out on the dark crib, and a 1.5 px breath on the wooden crib; before, the
      // breathing window starved of readings and the alarm rang for a breathing baby.
      {"night_noise5_hopper_navy_scale0.3_gop15.txt", 30, kNear, true},
      {"night_noise5_whitetee_wood_faint_scale0.45_gop15.txt", 30, kNear, true},
      // A larger baby in a plain sleep sack at night, read at the neckline: the sack shows the breath
      // faintly. With the pictures after each key frame left out, as by day, the rate showed in 38-76 %
      // of the frames, and the 1080p run with key frames every second raised the alarm at rest; the
      // 720p run shows the rate in 78 % of its frames.
      {"night_noise5_khaki_navy_body_1080p_scale0.6_gop30.txt", 30, kNear, true},
      {"night_noise5_khaki_navy_body_1080p_scale0.6_gop15_11fps.txt", 30, kNear, true},
      {"night_noise5_khaki_wood_body_scale0.6_gop15_9fps.txt", 30, kMedian, true},
      // The same sack at 1080p, 8 frames a second: 14 s after the stop the still chest's movement
      // across the picture stood 1.51 times its noise for a moment, its weaker half below that noise,
      // and was taken for a breath: the alarm came 39 s after the stop.
      {"night_noise5_khaki_navy_body_1080p_scale0.6_gop15_8fps.txt", 30, kNear, true},
      // A white top on a white sleep sack at night (0.6, 720p): the neckline shows no breath and the
      // movement is seldom measured; no rate, and the chest's stillness wandered between 0.5 and 1.7
      // of its noise while the baby breathed for 5 minutes, then stopped twice. Taken as a faint
      // breath, the apnoea alarm rang 100 s into the rest and held.
      {"night_noise5_whitetee_white_body_scale0.6_gop15.txt", 30, kWithinNoise, true},
      // The same picture, 7 minutes of breathing: the chest stood off still (0.9 of its noise or more)
      // on three quarters of the first 20 s, while the rates its windows repeated at wandered between
      // 30 and 68 a minute; taken as a faint breath, the apnoea alarm rang 57 s in and held for 106 s.
      // Later the noise was found as a breath for 6 s on end, repeating poorly (autocorrelation
      // 0.22-0.35): counted, it made the picture readable and the alarm rang again 25 s on.
      {"night_noise5_whitetee_white_body_scale0.6_gop15_7min.txt", 30, kWithinNoise, true},
      // A host that analyses 4.5 or 5 of the camera's 10 pictures a second, on the other make's night
      // picture (a small baby in a cotton top, a striped sack at 0.45) and on the shared one: with the
      // movement's bars as at 8 or more, the still chest stood 0.84-1.15 of its floor for most of the
      // stop and its noise read as a breath on single pictures, so the alarm came 38 s after the
      // stop, or not at all, and a rate showed 11-41 s into it. The last shows a faint breath at rest
      // that must still be found after it was lost for a few seconds.
      {"stop_ir850_astronaut_navy_top_scale0.3_gop15_4.5fps.txt", 30, kNear, true},
      {"stop_ir850_astronaut_navy_top_scale0.3_gop15_5fps.txt", 30, kNear, true},
      {"stop_ir850_hopper_white_striped_scale0.45_gop15_4.5fps.txt", 30, kNear, true},
      {"night_noise6_astronaut_navy_body_scale0.3_gop15_4.5fps.txt", 30, kNear, true},
  });
}

// The rate between whole readings: where the host analyses few pictures a second, a breath of 30 a
// minute falls between two lags of the window (8 and 9 readings at 4.5 a second, read as 33.8 and
// 30.0). Taken at the whole lag, this night rest (a small baby in a cotton top, the other make's
// infrared picture) read a median of 33.4 and a rate within 5 in 110 of its 128 frames from 30 s on.
TEST(BreathingRecorded, RateBetweenWholeReadingsAtFewPicturesASecond) {
  const RecordedChest rec =
      read_recorded_chest(data_file("chest_readings") / "night_ir850_rest_astronaut_navy_top_scale0.3_gop15_4fps.txt");
  ASSERT_GT(rec.rows.size(), 250u);
  ASSERT_TRUE(rec.scenes.empty());
  const Replayed r = replay(rec, 30.0, true);
  EXPECT_FALSE(r.alarm);
  ASSERT_GT(r.rest_rates.size(), 30u);
  EXPECT_NEAR(median_of(r.rest_rates), 30.0, 2.0);
  EXPECT_GE(r.rest_near, 0.9 * r.rest_frames) << "a rate within 5 in " << r.rest_near << " of " << r.rest_frames;
}

// Recordings of a baby that stops breathing three times, each time for 45 s, and breathes again for
// a minute in between (scenes rest:60,still:45,rest:60,...). Where the picture shows the breath: each
// stop raises the alarm within 35 s and holds it, and once the baby breathes again the alarm leaves the
// page within 10 s and does not come back while it breathes (before, the alarm waited for a breath
// found without a break for 2 s: on the night picture of another make it left 10-33 s after the breath
// came back, and the apnoea photo went out again meanwhile). Where the picture cannot tell the breath
// from its noise: no alarm is guessed, at rest or after a stop, and the line says why.
TEST(BreathingRecorded, TheAlarmLetsGoWhenTheBreathComesBack) {
  struct Case {
    const char* file;
    bool night;          // an infrared camera's picture without colour
    double least_near;   // the share of the breathing frames from 30 s into a rest on with a rate within 5
  } cases[] = {
      // A baby in a striped sleep sack by day (0.45, 720p, noise 3), whose breath read 30 a minute in
      // 53 of 59 reads before the first stop: the alarm held through every minute of breathing after
      // a stop (a rate in none of its reads). Each rest's rate starts anew after the alarm lets go.
      {"returns_day_whitetee_wood_striped_scale0.45_gop15.txt", false, 0.75},
      // The small baby in a cotton top on an infrared picture whose illuminator makes skin and cloth
      // glow (noise 6, 600 kbit/s, 10 pictures a second): its breath came and went from picture to
      // picture after each stop, and the alarm left 12 and 33 s after it came back.
      {"returns_ir850_astronaut_navy_top_scale0.3_gop15.txt", true, 0.8},
      // A large baby in a plain sleep sack on the same picture: a breath found on 4 % of the pictures,
      // its chest as still while it breathed as after it stopped; the alarm rang in every rest.
      {"returns_ir850_khaki_white_sack_scale0.6_gop10.txt", true, 0.0},
  };
  for (const Case& k : cases) {
    const RecordedChest rec = read_recorded_chest(data_file("chest_readings") / k.file);
    ASSERT_EQ(rec.scenes.size(), 6u) << k.file;
    const Replayed r = replay(rec, 30.0, k.night);
    ASSERT_EQ(r.returns.size(), 3u) << k.file;
    if (k.least_near == 0.0) {  // the picture cannot tell this baby's breath
      EXPECT_FALSE(r.alarm) << k.file << ": an apnoea alarm guessed at +" << r.alarm.value_or(0) << " s";
      EXPECT_GE(r.unreadable_frames, r.frames_after_a_minute / 2) << k.file << ": of " << r.frames_after_a_minute;
      EXPECT_TRUE(r.unreadable_at_end) << k.file;
      EXPECT_EQ(r.rates_once_unreadable, 0) << k.file;
      continue;
    }
    // A picture that shows the breath is never said to hide it, not even in the minute after a stop
    // (before, its still pictures made the line say so for seconds after the breath came back).
    EXPECT_EQ(r.unreadable_frames, 0) << k.file;
    EXPECT_GE(r.rest_near, k.least_near * r.rest_frames)
        << k.file << ": a rate within 5 of the truth in " << r.rest_near << " of " << r.rest_frames << " frames";
    expect_each_stop_alarms(r, k.file);
    for (size_t i = 0; i < r.returns.size(); ++i) {
      const Replayed::Return& b = r.returns[i];
      const std::string which = std::string(k.file) + ", breath back " + std::to_string(i + 1);
      ASSERT_TRUE(b.alarmed) << which;
      EXPECT_LE(b.alarm_off.value_or(1e9), 10.0) << which << ": the alarm left the page at +" << b.alarm_off.value_or(-1) << " s";
      EXPECT_EQ(b.alarms, 0) << which << ": the alarm came back while the baby breathed";
    }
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
