// The host program builds the tracker from config.json in its installation folder.
#include "tracker_fixture.hpp"

#include "common/http_client.hpp"
#include "common/json_file.hpp"
#include "common/process.hpp"

#include <gtest/gtest.h>

#include "testing/fake_http.hpp"
#include "testing/pose_networks.hpp"
#include "testing/torchscript.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <thread>

using namespace somnara;
using somnara::testing::read_until;
using namespace somnara::cribeye_test;

namespace {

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
  auto c = ChildProcess::spawn({somnara::testing::host_binary(), "--home", home.path().string()}, {.pipe_stdout = true}, &err);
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
  ASSERT_TRUE(c->wait_for(somnara::testing::scaled(20)));
  EXPECT_EQ(c->exit_status(), 0);
  EXPECT_EQ(joined(lines).find("s3cret-pw"), std::string::npos);
}

// config.json edited by hand with camera settings of another kind (the settings routes store them
// typed, so only a hand edit or another version's file gets here): each is read as its default with
// one start-log line naming it, and the camera side runs on the camera. One such value used to leave
// the monitor without its camera side: no picture and no picture alarm.
TEST(HostProgram, HandEditedCameraSettingsOfTheWrongKindLeaveTheCameraSideRunning) {
  const int port = somnara::testing::free_port();
  RtspCamera cam(port);
  std::string why;
  if (!cam.start(why)) GTEST_SKIP() << why;
  somnara::testing::TempDir home;
  fs::create_directories(home / "models");
  somnara::testing::save_torchscript_module(home / "models" / "yolov8n-pose.pt", "PoseNet",
                                            "def forward(self, x):\n    return torch.zeros(1, 56, 0)\n");
  const int web_port = somnara::testing::free_port();
  home.write("config.json", R"({"web_port": )" + std::to_string(web_port) +
                                R"(, "camera_source_type": "rtsp", "camera_rtsp_url": "rtsp://127.0.0.1:)" +
                                std::to_string(port) + R"(/cam", "prone_alert_enabled": 1, "danger_zone_enabled": "true",
    "camera_index": "0", "motion_threshold": "abc", "safe_zone_top": 0.2, "safe_zone_bottom": 0.8,
    "safe_zone_left": 0.1, "safe_zone_right": 0.9, "safe_zone_polygon": [[0.1, 0.2], [0.9], [0.9, 0.8], [0.1, 0.8]]})");
  std::string err;
  auto c = ChildProcess::spawn({somnara::testing::host_binary(), "--home", home.path().string()}, {.pipe_stdout = true}, &err);
  ASSERT_TRUE(c) << err;
  std::vector<std::string> lines;
  ASSERT_TRUE(read_until(*c, "Camera đã kết nối thành công", lines)) << joined(lines);
  const std::string out = joined(lines);
  for (const char* named : {"prone_alert_enabled = 1", "danger_zone_enabled = \"true\"", "camera_index = \"0\"",
                            "motion_threshold = \"abc\"", "safe_zone_polygon = [[0.1,0.2],[0.9],"})
    EXPECT_NE(out.find(std::string("[Config] ⚠️ ") + named), std::string::npos) << named << "\n" << out;
  EXPECT_EQ(out.find("Không khởi tạo được camera"), std::string::npos) << out;

  // The status carries the tracker's record: every switch at its default, the zone from the edges.
  const std::string base = "http://127.0.0.1:" + std::to_string(web_port);
  Record vision;
  EXPECT_TRUE(somnara::testing::wait_until([&] {
    vision = get_value(http_get(base + "/api/status").json(), "vision");
    return get_value(vision, "camera_connected") == Record(true);
  }, 30))
      << vision.dump();
  EXPECT_EQ(get_value(vision, "safe_zone"),
            Record::parse(R"({"enabled": true, "top": 0.2, "bottom": 0.8, "left": 0.1, "right": 0.9,
                              "polygon": [[0.1, 0.2], [0.9, 0.2], [0.9, 0.8], [0.1, 0.8]]})"));
  Record audit = http_get(base + "/api/system/audit").json();
  EXPECT_EQ(audit["subsystems"]["camera_stream"]["status"], "online") << audit.dump();
  EXPECT_EQ(audit["subsystems"]["ai_models"]["status"], "loaded") << audit.dump();

  c->signal(SIGTERM);
  ASSERT_TRUE(read_until(*c, "Camera released.", lines)) << joined(lines);
  ASSERT_TRUE(c->wait_for(somnara::testing::scaled(20)));
  EXPECT_EQ(c->exit_status(), 0);
}

// Without a pose network it can load, the camera side cannot start: the rest of the monitor runs, and
// the status and the system check say why (not "the models are missing" when they are there).
TEST(HostProgram, KeepsRunningWhenTheTrackerCannotBeBuiltAndSaysWhy) {
  struct Case {
    const char* name;
    const char* pose_file;  // written into models/yolov8n-pose.pt; none: no network at all
    const char* reason;     // how vision.unavailable begins
    const char* models;     // the check's word for the networks
  } cases[] = {
      {"a damaged network", "not a network", "không nạp được mạng nhận dạng tư thế ", "not_loaded"},
      {"no network", nullptr, "không có tệp mạng nhận dạng tư thế ", "missing"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    somnara::testing::TempDir home;
    if (k.pose_file) home.write("models/yolov8n-pose.pt", k.pose_file);
    const int web_port = somnara::testing::free_port();
    home.write("config.json", R"({"web_port": )" + std::to_string(web_port) + "}");
    std::string err;
    auto c = ChildProcess::spawn({somnara::testing::host_binary(), "--home", home.path().string()}, {.pipe_stdout = true}, &err);
    ASSERT_TRUE(c) << err;
    std::vector<std::string> lines;
    ASSERT_TRUE(read_until(*c, "Không khởi tạo được camera", lines)) << joined(lines);
    const std::string base = "http://127.0.0.1:" + std::to_string(web_port);
    ASSERT_TRUE(somnara::testing::wait_until([&] { return http_get(base + "/api/status").status == 200; }, 30));
    const Record vision = get_value(http_get(base + "/api/status").json(), "vision");
    EXPECT_EQ(get_string(vision, "unavailable").rfind(k.reason, 0), 0u) << vision.dump();
    Record audit = http_get(base + "/api/system/audit").json();
    EXPECT_EQ(audit["subsystems"]["camera_stream"]["reason"], get_value(vision, "unavailable")) << audit.dump();
    EXPECT_EQ(audit["subsystems"]["ai_models"]["status"], k.models) << audit.dump();
    c->signal(SIGTERM);
    ASSERT_TRUE(c->wait_for(somnara::testing::scaled(20)));
    EXPECT_EQ(c->exit_status(), 0);
  }
}

namespace {

// A pose network that reports one person covering most of its 480 x 480 input (an adult), or nobody.
void save_pose_network(const fs::path& file, bool adult) {
  somnara::testing::save_torchscript_module(file, "PoseNet",
                                            adult ? "def forward(self, x):\n"
                                                    "    out = torch.zeros(1, 56, 1)\n"
                                                    "    out[0, 0:5, 0] = torch.tensor([240.0, 240.0, 400.0, 260.0, 0.9])\n"
                                                    "    out[0, 5:56, 0] = 0.9\n"
                                                    "    return out\n"
                                                  : "def forward(self, x):\n    return torch.zeros(1, 56, 0)\n");
}

}  // namespace

TEST(HostProgram, TrackerOnTheTestCameraFollowsThePoseNetwork) {
  const int port = somnara::testing::free_port();
  RtspCamera cam(port);
  std::string why;
  if (!cam.start(why)) GTEST_SKIP() << why;
  struct Case {
    bool adult;
    const char* pose;
  } cases[] = {{true, "Người lớn trong phòng"}, {false, "Không phát hiện bé"}};
  for (const auto& c : cases) {
    somnara::testing::TempDir home;
    fs::create_directories(home / "models");
    save_pose_network(home / "models" / "yolov8n-pose.pt", c.adult);
    // The crib zone is the whole picture, so the moving test picture keeps it occupied.
    VisionTracker t({.safe_zone_top = 0.0, .safe_zone_bottom = 1.0, .safe_zone_left = 0.0, .safe_zone_right = 1.0},
                    home.path());
    t.switch_camera("rtsp://127.0.0.1:" + std::to_string(port) + "/cam");
    t.start();
    // Both lines are written by the capture thread, one after the other: each is waited for.
    EXPECT_TRUE(somnara::testing::wait_until([&] { return t.sleep_pose.get() == c.pose; }, 15)) << t.get_status().dump();
    if (c.adult) {
      EXPECT_TRUE(somnara::testing::wait_until(
          [&] { return t.baby_status.get() == "Bé đã rời nôi • Người lớn trong phòng"; }, 15))
          << t.get_status().dump();
    }
    EXPECT_TRUE(t.get_status()["pipeline_error"].is_null()) << t.get_status().dump();
    t.stop();
  }
}

TEST(HostProgram, AnalysesTheTestCameraWithoutPipelineErrors) {
  const int port = somnara::testing::free_port();
  RtspCamera cam(port);
  std::string why;
  if (!cam.start(why)) GTEST_SKIP() << why;
  somnara::testing::TempDir home;
  fs::create_directories(home / "models");
  save_pose_network(home / "models" / "yolov8n-pose.pt", true);
  const int web_port = somnara::testing::free_port();
  home.write("config.json", R"({"web_port": )" + std::to_string(web_port) +
                                R"(, "camera_source_type": "rtsp", "camera_rtsp_url": "rtsp://127.0.0.1:)" +
                                std::to_string(port) + R"(/cam", "safe_zone_top": 0.0, "safe_zone_bottom": 1.0,
    "safe_zone_left": 0.0, "safe_zone_right": 1.0})");
  std::string err;
  auto c = ChildProcess::spawn({somnara::testing::host_binary(), "--home", home.path().string()}, {.pipe_stdout = true}, &err);
  ASSERT_TRUE(c) << err;
  std::vector<std::string> lines;
  ASSERT_TRUE(read_until(*c, "Camera đã kết nối thành công", lines)) << joined(lines);
  // A few seconds of analysed frames (a busy machine may take a while for the first), then the
  // current picture over HTTP.
  EXPECT_TRUE(somnara::testing::wait_until(
      [&] {
        const Record status = http_get("http://127.0.0.1:" + std::to_string(web_port) + "/api/status").json();
        const Record& fps = get_value(get_value(status, "vision"), "fps");
        return fps.is_number() && fps.get<double>() > 0;
      },
      60));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const HttpResponse r = http_get("http://127.0.0.1:" + std::to_string(web_port) + "/api/current_frame.jpg");
  EXPECT_EQ(r.status, 200);
  EXPECT_GT(r.body.size(), 2u);
  EXPECT_EQ(r.body.substr(0, 2), std::string("\xFF\xD8"));
  c->signal(SIGTERM);
  ASSERT_TRUE(read_until(*c, "Camera released.", lines)) << joined(lines);
  ASSERT_TRUE(c->wait_for(somnara::testing::scaled(20)));
  EXPECT_EQ(joined(lines).find("Lỗi trong _process_frame"), std::string::npos) << joined(lines);
}

// A baby lying face down in the crib on the live camera: the hidden face reaches its threshold
// first, the prone count later; each becomes one stored event with a snapshot and one Telegram
// photo, and the alarm is not repeated within its cooldown while the condition lasts. Breathing is
// off: the still test picture would add an apnoea alarm 25 s after the start. No clips: encoding
// their post-roll would hold up the exit on a busy machine.
TEST(HostProgram, FaceDownBabyRaisesCoveredFaceAndProneAlarmsOnce) {
  const int port = somnara::testing::free_port();
  RtspCamera cam(port);
  std::string why;
  if (!cam.start(why)) GTEST_SKIP() << why;
  somnara::testing::FakeHttpService bot;
  bot.on_json("POST", "/bot[^/]+/send(Photo|Message)", Record{{"ok", true}, {"result", Record::object()}});

  somnara::testing::TempDir home;
  fs::create_directories(home / "models");
  somnara::testing::save_torchscript_module(home / "models" / "yolov8n-pose.pt", "PoseNet",
                                            somnara::testing::kFaceDownBabyPoseNet);
  const int web_port = somnara::testing::free_port();
  home.write("config.json", R"({"web_port": )" + std::to_string(web_port) +
                                R"(, "camera_source_type": "rtsp", "camera_rtsp_url": "rtsp://127.0.0.1:)" +
                                std::to_string(port) + R"(/cam", "safe_zone_top": 0.0, "safe_zone_bottom": 1.0,
    "safe_zone_left": 0.0, "safe_zone_right": 1.0, "sound_alert_on_mac": false, "breathing_monitor_enabled": false,
    "record_on_event": false, "telegram_enabled": true,
    "telegram_bot_token": "123:test-token", "telegram_chat_id": "4242", "telegram_api_base_url": ")" +
                                bot.base_url() + R"("})");
  std::string err;
  auto c = ChildProcess::spawn({somnara::testing::host_binary(), "--home", home.path().string()}, {.pipe_stdout = true}, &err);
  ASSERT_TRUE(c) << err;
  std::vector<std::string> lines;
  ASSERT_TRUE(read_until(*c, "Camera đã kết nối thành công", lines)) << joined(lines);

  const auto events = [&] {
    std::vector<Record> out;
    const JsonRead r = read_json_file(home / "health_events.json");
    if (r.ok() && r.value.is_array())
      for (const Record& e : r.value) out.push_back(e);
    return out;
  };
  const auto count = [&](const std::string& type) {
    size_t n = 0;
    for (const Record& e : events()) n += get_string(e, "type") == type;
    return n;
  };
  EXPECT_TRUE(somnara::testing::wait_until([&] { return count("covered_face") == 1 && count("prone") == 1; }, 30))
      << Record(events()).dump();
  std::vector<Record> seen = events();
  ASSERT_EQ(seen.size(), 2u) << Record(seen).dump();
  // Newest first: the covered face came first.
  EXPECT_EQ(get_string(seen[1], "type"), "covered_face");
  EXPECT_EQ(get_string(seen[0], "type"), "prone");
  EXPECT_EQ(get_string(seen[0], "message"), "Phát hiện bé nằm sấp");
  for (const Record& e : seen) EXPECT_TRUE(get_value(e, "snapshot_url").is_string()) << e.dump();
  EXPECT_TRUE(somnara::testing::wait_until(
      [&] { return bot.requests_matching("/bot123:test-token/sendPhoto").size() >= 2; }, 10));

  // While the condition lasts, an alarm comes back only after its 30 s cooldown. A slow (sanitised,
  // busy) run can reach that point within the watch below, so the check is on the spacing of the
  // stored events, and every stored event has exactly one photo.
  std::this_thread::sleep_for(std::chrono::seconds(10));
  seen = events();
  for (const std::string type : {"covered_face", "prone"}) {
    std::vector<double> at;
    for (const Record& e : seen)
      if (get_string(e, "type") == type) at.push_back(get_value(e, "epoch").get<double>());
    std::sort(at.begin(), at.end());
    for (size_t i = 1; i < at.size(); ++i) EXPECT_GE(at[i] - at[i - 1], 29.0) << type << " " << Record(seen).dump();
  }
  EXPECT_TRUE(somnara::testing::wait_until(
      [&] { return bot.requests_matching("/bot123:test-token/sendPhoto").size() == events().size(); }, 10))
      << bot.requests_matching("/bot123:test-token/sendPhoto").size() << " photos for " << Record(events()).dump();

  c->signal(SIGTERM);
  ASSERT_TRUE(read_until(*c, "Camera released.", lines)) << joined(lines);
  ASSERT_TRUE(c->wait_for(somnara::testing::scaled(20)));
  EXPECT_EQ(joined(lines).find("Lỗi trong _process_frame"), std::string::npos) << joined(lines);
}
