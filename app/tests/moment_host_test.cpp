// The automatic album with the host's own collaborators: a tracker built in a fresh installation the
// way the host builds it keeps a moment as a photo with its metadata entry, and copies it into the
// cloud folder with the settings config.json holds at the time of each save.
#include "app/host_config.hpp"
#include "app/vision_host.hpp"

#include "common/clock.hpp"
#include "common/json_file.hpp"
#include "secondlook/gemini_hybrid_verifier.hpp"
#include "testing/scoped_env.hpp"
#include "tracker_fixture.hpp"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

using namespace somnara;
using namespace somnara::cribeye_test;

namespace {

// Alternating light and dark pixels: sharp and of mid brightness, like a lit nursery.
cv::Mat textured() {
  cv::Mat m(720, 1280, CV_8UC3);
  for (int y = 0; y < m.rows; ++y)
    for (int x = 0; x < m.cols; ++x) m.at<cv::Vec3b>(y, x) = (x + y) % 2 ? cv::Vec3b(158, 150, 160) : cv::Vec3b(98, 92, 100);
  return m;
}

// A face in the middle of the frame; eyes 24 px apart, a mouth 2 * mouth_half wide.
BabyFaceInfo face(float mouth_half) {
  BabyFaceInfo f;
  f.bbox = {600, 300, 60, 60};
  f.conf = 0.9;
  f.landmarks = {{618, 320}, {642, 320}, {630, 330}, {630 - mouth_half, 342}, {630 + mouth_half, 342}};
  return f;
}

}  // namespace

TEST(MomentHost, AKeptMomentIsSavedRecordedAndCopiedWithTheCurrentSettings) {
  somnara::testing::ScopedEnv no_key("GEMINI_API_KEY", nullptr);
  somnara::testing::TempDir dir("somnara-moment-host");
  somnara::testing::TempDir drive("somnara-drive");
  const fs::path home = dir / "home";
  std::string error;
  ASSERT_TRUE(app::prepare_home(home, error)) << error;
  const fs::path config_path = home / "config.json";
  ASSERT_TRUE(fs::exists(config_path));
  fs::create_directories(home / "models");
  std::ofstream(home / "models" / "yolov8n-pose.pt") << "stand-in";

  // Built as the host builds them; no Gemini key, so every moment that passes the gates is kept.
  const Record config = app::load_config(config_path);
  GeminiHybridVerifier verifier(config, home);
  auto clock = std::make_shared<ManualClock>();
  VisionRuntime rt{.clock = clock, .pose_loader = fake_pose_loader()};
  VisionTracker tracker(VisionTrackerSettings::from_config(config), home, VisionCallbacks{},
                        app::vision_collaborators(nullptr, &verifier, config_path), rt);
  const auto save = [&](float mouth_half) {
    tracker._trigger_cute_moment_capture(textured(), face(mouth_half));
    EXPECT_TRUE(somnara::testing::wait_until(
        [&] { return !tracker.pending_moment_eval.load() && tracker.ai_jobs_running() == 0; }, 20.0));
  };
  const auto stamp = [&](const char* format) { return format_local(clock->now(), format); };

  // First save: the installation's own settings have no cloud folder.
  clock->advance(30.0);
  save(8.f);
  const std::string first = "moment_" + stamp("%Y%m%d_%H%M%S") + ".jpg";
  EXPECT_TRUE(fs::exists(home / "moments" / stamp("%Y-%m-%d") / first));
  EXPECT_FALSE(fs::exists(drive / "Somnara_Moments"));

  // The family picks a cloud folder; the next save reads it without a restart.
  Record changed = app::load_config(config_path);
  changed["google_drive_path"] = "  " + drive.path().string() + " ";
  ASSERT_FALSE(write_json_atomic(config_path, changed, 2, 0600));
  clock->advance(300.0);
  save(1.f);  // a new expression, so the look-alike frame is not dropped
  const std::string second = "moment_" + stamp("%Y%m%d_%H%M%S") + ".jpg";
  const fs::path photo = home / "moments" / stamp("%Y-%m-%d") / second;
  ASSERT_TRUE(fs::exists(photo));
  const fs::path copy = drive / ("Somnara_Moments/" + stamp("%Y/%m/%d/%H-%M-%S") + ".jpg");
  ASSERT_TRUE(fs::exists(copy));
  EXPECT_EQ(cv::imread(copy.string()).size(), cv::imread(photo.string()).size());

  const Record meta = verifier.load_moments_metadata();
  ASSERT_TRUE(meta.contains(first) && meta.contains(second)) << meta.dump();
  EXPECT_EQ(meta[second]["caption_vi"], "Bé có nụ cười / biểu cảm đáng yêu");
  EXPECT_EQ(meta[second]["checked_by_gemini"], false);
  tracker.stop();
  verifier.stop();
}
