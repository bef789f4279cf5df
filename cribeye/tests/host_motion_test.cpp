// The running host on the test camera with a pose network that follows the picture: a moving baby
// becomes one motion event, and the live picture carries the crib zone and the baby box.
#include "tracker_fixture.hpp"

#include "common/http_client.hpp"
#include "common/json_file.hpp"
#include "common/process.hpp"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include "testing/torchscript.hpp"

#include <chrono>
#include <csignal>
#include <thread>

using namespace somnara;
using somnara::testing::read_until;
using namespace somnara::cribeye_test;

namespace {

std::string all_lines(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

// One baby-sized person lying on its back (face seen), 60 x 50 input px (160 x 133 frame px), its
// box centred on (cx, cy) of the 480 x 480 input: on the brightest spot of the input, or fixed.
std::string baby_network(bool follow_brightest) {
  std::string src = "def forward(self, x):\n";
  if (follow_brightest)
    src += "    idx = int(torch.argmax(x[0].sum(0).flatten()))\n"
           "    cx = float(idx % 480)\n"
           "    cy = float(idx // 480)\n";
  else
    src += "    cx = 240.0\n    cy = 240.0\n";
  src += "    out = torch.zeros(1, 56, 1)\n"
         "    out[0, 0:5, 0] = torch.tensor([cx, cy, 60.0, 50.0, 0.9])\n"
         "    pts = [(-4.0, -18.0), (-7.0, -20.0), (-1.0, -20.0), (-10.0, -18.0), (2.0, -18.0),\n"
         "           (-15.0, -10.0), (7.5, -10.0), (-18.0, 0.0), (10.0, 0.0), (-18.0, 8.0), (10.0, 8.0),\n"
         "           (-12.0, 12.0), (4.0, 12.0), (-12.0, 18.0), (4.0, 18.0), (-12.0, 23.0), (4.0, 23.0)]\n"
         "    for k in range(17):\n"
         "        out[0, 5 + 3 * k, 0] = cx + pts[k][0]\n"
         "        out[0, 6 + 3 * k, 0] = cy + pts[k][1]\n"
         "        out[0, 7 + 3 * k, 0] = 0.9\n"
         "    return out\n";
  return src;
}

struct Host {
  bool start(int camera_port, const std::string& network, const std::string& extra_config, std::string& why) {
    fs::create_directories(home / "models");
    somnara::testing::save_torchscript_module(home / "models" / "yolov8n-pose.pt", "PoseNet", network);
    web_port = somnara::testing::free_port();
    home.write("config.json", R"({"web_port": )" + std::to_string(web_port) +
                                  R"(, "camera_source_type": "rtsp", "camera_rtsp_url": "rtsp://127.0.0.1:)" +
                                  std::to_string(camera_port) + R"(/cam", "safe_zone_top": 0.0, "safe_zone_bottom": 1.0,
      "safe_zone_left": 0.0, "safe_zone_right": 1.0, "sound_alert_on_mac": false)" +
                                  extra_config + "}");
    child = ChildProcess::spawn({somnara::testing::host_binary(), "--home", home.path().string()}, {.pipe_stdout = true}, &why);
    if (!child) return false;
    if (!read_until(*child, "Camera đã kết nối thành công", lines)) {
      why = all_lines(lines);
      return false;
    }
    return true;
  }
  void stop() {
    if (!child) return;
    child->signal(SIGTERM);
    read_until(*child, "Camera released.", lines);
    EXPECT_TRUE(child->wait_for(somnara::testing::scaled(20)));
    EXPECT_EQ(all_lines(lines).find("Lỗi trong _process_frame"), std::string::npos) << all_lines(lines);
    child.reset();
  }
  ~Host() { stop(); }
  size_t events_of(const std::string& type) const {
    size_t n = 0;
    const JsonRead r = read_json_file(home / "health_events.json");
    if (r.ok() && r.value.is_array())
      for (const Record& e : r.value) n += get_string(e, "type") == type;
    return n;
  }

  somnara::testing::TempDir home;
  int web_port = 0;
  std::unique_ptr<ChildProcess> child;
  std::vector<std::string> lines;
};

}  // namespace

// No clip is recorded: encoding its post-roll would hold up the exit on a busy machine.
TEST(HostProgram, BabyFollowingTheMovingBallRaisesOneMotionEvent) {
  const int port = somnara::testing::free_port();
  RtspCamera cam(port);
  std::string why;
  if (!cam.start(why)) GTEST_SKIP() << why;
  Host host;
  ASSERT_TRUE(host.start(port, baby_network(true), R"(, "motion_threshold": 2.0, "danger_zone_enabled": false, "record_on_event": false)", why))
      << why;
  EXPECT_TRUE(somnara::testing::wait_until([&] { return host.events_of("motion") == 1; }, 30));
  const JsonRead r = read_json_file(host.home / "health_events.json");
  ASSERT_TRUE(r.ok());
  bool found = false;
  for (const Record& e : r.value)
    if (get_string(e, "type") == "motion") {
      found = true;
      EXPECT_EQ(get_string(e, "message").rfind("Bé cử động nhiều (mức ", 0), 0u) << e.dump();
    }
  EXPECT_TRUE(found) << r.value.dump();
  // The baby keeps moving: the motion cooldown keeps it one event.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  EXPECT_EQ(host.events_of("motion"), 1u);
  host.stop();
}

TEST(HostProgram, LivePictureShowsTheCribZoneAndTheBabyBox) {
  const int port = somnara::testing::free_port();
  RtspCamera cam(port);
  std::string why;
  if (!cam.start(why)) GTEST_SKIP() << why;
  Host host;
  // The zone is the whole picture (so the dark test picture counts as an occupied crib); the baby
  // lies still in the middle.
  ASSERT_TRUE(host.start(port, baby_network(false), R"(, "show_baby_box": true, "danger_zone_enabled": true)", why))
      << why;
  cv::Mat pic;
  // Some pixel within 2 px of (x, y) close to the colour (JPEG blurs thin strokes).
  const auto near = [&](int x, int y, cv::Vec3b want) {
    for (int dy = -2; dy <= 2; ++dy)
      for (int dx = -2; dx <= 2; ++dx) {
        const cv::Vec3b got = pic.at<cv::Vec3b>(y + dy, x + dx);
        if (std::abs(got[0] - want[0]) <= 40 && std::abs(got[1] - want[1]) <= 40 && std::abs(got[2] - want[2]) <= 40)
          return true;
      }
    return false;
  };
  // The baby's box: the keypoints' box (input 222..250 x 220..263, 25 px around in frame pixels),
  // 567..691 x 281..446; the calm bracket colour at two opposite corners. It is drawn once the pose
  // network has found the baby, so the live picture is read until it shows the box.
  const cv::Vec3b bracket(110, 250, 130);
  const auto box_drawn = [&] { return near(567, 295, bracket) && near(691, 432, bracket); };
  somnara::testing::wait_until([&] {
    const HttpResponse r = http_get("http://127.0.0.1:" + std::to_string(host.web_port) + "/api/current_frame.jpg");
    if (r.status != 200) return false;
    pic = cv::imdecode(std::vector<uchar>(r.body.begin(), r.body.end()), cv::IMREAD_COLOR);
    return pic.size() == cv::Size(1280, 720) && box_drawn();
  }, 30);
  ASSERT_FALSE(pic.empty());
  ASSERT_EQ(pic.size(), cv::Size(1280, 720));
  // The stored zone is cleaned to 0.01..0.99 of the picture: (12, 7) to (1267, 712). Its calm green
  // outline halfway along the left, right and bottom edges (the ball runs elsewhere) and its arms at
  // the top-left corner.
  const cv::Vec3b outline(70, 215, 90), arm(120, 255, 150);
  EXPECT_TRUE(near(12, 360, outline)) << pic.at<cv::Vec3b>(360, 12);
  EXPECT_TRUE(near(1267, 360, outline)) << pic.at<cv::Vec3b>(360, 1267);
  EXPECT_TRUE(near(640, 712, outline)) << pic.at<cv::Vec3b>(712, 640);
  EXPECT_TRUE(near(12, 20, arm)) << pic.at<cv::Vec3b>(20, 12);
  EXPECT_TRUE(near(567, 295, bracket)) << pic.at<cv::Vec3b>(295, 567);
  EXPECT_TRUE(near(691, 432, bracket)) << pic.at<cv::Vec3b>(432, 691);
  host.stop();
}
