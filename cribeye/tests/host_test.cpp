// The host program builds the tracker from config.json in its installation folder.
#include "tracker_fixture.hpp"

#include "common/process.hpp"

#include <gtest/gtest.h>

#include "testing/torchscript.hpp"

#include <csignal>

using namespace somnara;
using namespace somnara::cribeye_test;

namespace {

// Reads lines until one contains `needle` (true) or the program goes quiet for too long.
bool read_until(ChildProcess& c, const std::string& needle, std::vector<std::string>& seen, double timeout_s = 30) {
  std::string line;
  while (c.read_line(line, timeout_s)) {
    seen.push_back(line);
    if (line.find(needle) != std::string::npos) return true;
  }
  return false;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

}  // namespace

TEST(HostProgram, BuildsTheTrackerFromConfigStartsItOnTheCameraAndStopsOnSigterm) {
  const int port = somnara::testing::free_port();
  RtspCamera cam(port, {"--user", "nursery", "--password", "s3cret-pw"});
  std::string why;
  if (!cam.start(why)) GTEST_SKIP() << why;

  somnara::testing::TempDir home;
  fs::create_directories(home / "models");
  somnara::testing::save_torchscript_module(home / "models" / "yolov8n-pose.pt", "PoseNet",
                                            "def forward(self, x):\n    return torch.zeros(1, 56, 1)\n");
  const std::string url = "rtsp://nursery:s3cret-pw@127.0.0.1:" + std::to_string(port) + "/cam";
  // A free port: the program also serves the dashboard and stops when its port is taken.
  const int web_port = somnara::testing::free_port();
  home.write("config.json", R"({"web_port": )" + std::to_string(web_port) + R"(, "camera_index": 7, "camera_source_type": "rtsp",
    "camera_rtsp_url": ")" + url + R"(", "safe_zone_top": 900, "safe_zone_bottom": 100})");

  std::string err;
  auto c = ChildProcess::spawn({SOMNARA_BINARY, "--home", home.path().string()}, {.pipe_stdout = true}, &err);
  ASSERT_TRUE(c) << err;
  std::vector<std::string> lines;
  ASSERT_TRUE(read_until(*c, "Camera đã kết nối thành công", lines)) << joined(lines);
  const std::string out = joined(lines);
  EXPECT_NE(out.find("[VisionTracker] Loading YOLOv8-pose from " + (home / "models" / "yolov8n-pose.pt").string() +
                     " on CPU..."),
            std::string::npos)
      << out;
  // The reversed edges of the stored zone were read and put in order.
  EXPECT_NE(out.find("Crib zone edges were given in reverse"), std::string::npos) << out;
  EXPECT_NE(out.find("[VisionTracker] Vision tracker started."), std::string::npos) << out;
  EXPECT_NE(out.find("Đang dò tìm kết nối Camera rtsp://nursery:***@127.0.0.1:" + std::to_string(port) + "/cam..."),
            std::string::npos)
      << out;

  c->signal(SIGTERM);
  ASSERT_TRUE(read_until(*c, "Camera released.", lines)) << joined(lines);
  ASSERT_TRUE(c->wait_for(20));
  EXPECT_EQ(c->exit_status(), 0);
  EXPECT_EQ(joined(lines).find("s3cret-pw"), std::string::npos);
}

TEST(HostProgram, KeepsRunningWhenTheTrackerCannotBeBuilt) {
  somnara::testing::TempDir home;
  home.write("config.json",
             R"({"web_port": )" + std::to_string(somnara::testing::free_port()) + R"(, "motion_threshold": "high"})");
  std::string err;
  auto c = ChildProcess::spawn({SOMNARA_BINARY, "--home", home.path().string()}, {.pipe_stdout = true}, &err);
  ASSERT_TRUE(c) << err;
  std::vector<std::string> lines;
  ASSERT_TRUE(read_until(*c, "Không khởi tạo được camera", lines)) << joined(lines);
  EXPECT_NE(lines.back().find("\"motion_threshold\""), std::string::npos) << lines.back();
  c->signal(SIGTERM);
  ASSERT_TRUE(c->wait_for(20));
  EXPECT_EQ(c->exit_status(), 0);
}
