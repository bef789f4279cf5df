// The host's connections from detector callbacks to the alert desk, on a real desk.
#include "app/wiring.hpp"

#include "common/json_file.hpp"

#include "testing/support.hpp"

#include <gtest/gtest.h>

using namespace somnara;
using somnara::testing::TempDir;

namespace {

struct Desk {
  TempDir home;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<AlarmDesk> desk = std::make_shared<AlarmDesk>(
      Record{{"sound_alert_on_mac", false}, {"alert_cooldown_seconds", 60}}, home.path(),
      AlarmDeskOptions{.clock = clock, .start_bot_thread = false});
  ~Desk() { desk->stop(); }
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& e : desk->get_events(100)) out.push_back(e["type"]);
    return out;
  }
};

cv::Mat picture() { return cv::Mat(48, 64, CV_8UC3, cv::Scalar(0, 0, 255)); }

}  // namespace

TEST(Wiring, VisionAlertsBecomeEventsWithThePicture) {
  Desk d;
  VisionCallbacks cb = app::vision_alert_callbacks(d.desk, picture, d.clock);
  struct Case {
    std::function<void()> fire;
    const char* type;
    const char* message;
  } cases[] = {{cb.on_prone_callback, "prone", "Phát hiện bé nằm sấp"},
               {cb.on_covered_face_callback, "covered_face", "Phát hiện mặt bé bị che"},
               {cb.on_danger_zone_callback, "danger_zone", "Bé đã ra khỏi vùng an toàn của nôi"},
               {cb.on_apnea_callback, "apnea", "Không phát hiện nhịp thở của bé"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(c.fire) << c.type;
    c.fire();
    Record newest = d.desk->get_events(1).at(0);
    EXPECT_EQ(newest["type"], c.type);
    EXPECT_EQ(newest["message"], c.message);
    EXPECT_TRUE(newest["snapshot_url"].is_string()) << "the picture went along: " << newest.dump();
  }
}

TEST(Wiring, MotionIsStoredAtMostOncePerMotionCooldown) {
  Desk d;
  VisionCallbacks cb = app::vision_alert_callbacks(d.desk, [] { return cv::Mat(); }, d.clock);
  for (int frame = 0; frame < 30; ++frame) cb.on_motion_callback(25.0);  // one moving second
  EXPECT_EQ(d.types(), (std::vector<std::string>{"motion"}));
  EXPECT_EQ(d.desk->get_events(1).at(0)["message"], "Bé cử động nhiều (mức 25.0)");
  d.clock->advance(179.9);  // the configured 60 s is raised to three minutes for motion
  cb.on_motion_callback(30.0);
  EXPECT_EQ(d.types().size(), 1u);
  d.clock->advance(0.2);
  cb.on_motion_callback(30.0);
  EXPECT_EQ(d.types().size(), 2u);
}

TEST(Wiring, VisionAlertsButMotionAreCountedInTheSleepLog) {
  Desk d;
  auto napbook = std::make_shared<NapBook>(d.home.path(), NapBookOptions{.clock = d.clock});
  VisionCallbacks cb = app::vision_alert_callbacks(d.desk, [] { return cv::Mat(); }, d.clock, napbook);
  cb.on_prone_callback();
  cb.on_covered_face_callback();
  cb.on_apnea_callback();
  cb.on_danger_zone_callback();
  cb.on_motion_callback(40.0);
  EXPECT_EQ(d.types().size(), 5u);
  const Record log = read_json_file(d.home / "daily_delta_log.json").value;
  EXPECT_EQ(log["daily_totals"]["covered_face_count"], 2);
  EXPECT_EQ(log["daily_totals"]["apnea_count"], 1);
  std::vector<std::string> logged;
  for (const auto& e : log["recent_events"]) logged.push_back(e["type"]);
  EXPECT_EQ(logged, (std::vector<std::string>{"danger_zone", "apnea", "covered_face", "prone"}));
  EXPECT_EQ(log["recent_events"][0]["details"], "Bé đã ra khỏi vùng an toàn của nôi");
}
