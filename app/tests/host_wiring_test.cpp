// The host program turns the detectors' callbacks into health events at the alert desk.
#include "common/http_client.hpp"
#include "common/json_file.hpp"
#include "common/process.hpp"

#include "testing/support.hpp"
#include "testing/torchscript.hpp"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <csignal>

using namespace somnara;
using somnara::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// Runs the real program on a recording of a high tone with a classifier whose infant-cry score
// follows the high-frequency energy of the window, until the sustained "crying" is stored; returns
// that event. With `with_tracker` the installation holds a pose model, so the camera side exists
// (on a camera that cannot be opened).
Record first_cry_event(const fs::path& dir, bool with_tracker) {
  const fs::path home = dir / "home";
  somnara::testing::save_torchscript_module(home / "models" / "yamnet.pt", "Classifier", R"(
def forward(self, x):
    d = x[1:] - x[:-1]
    s = torch.zeros(1, 521)
    s[0, 20] = torch.clamp(torch.sqrt(torch.mean(d * d)) * 2.0, 0.0, 1.0)
    return s
)");
  if (with_tracker)
    somnara::testing::save_torchscript_module(home / "models" / "yolov8n-pose.pt", "PoseNet",
                                              "def forward(self, x):\n    return torch.zeros(1, 56, 1)\n");
  EXPECT_FALSE(write_json_atomic(home / "config.json",
                                 Record{{"web_port", somnara::testing::free_port()},
                                        {"sound_alert_on_mac", false},
                                        {"camera_index", 63}},
                                 2, 0600));
  EXPECT_TRUE(somnara::testing::write_wav(dir / "cry.wav", somnara::testing::sine_block(3000, 0.3, 16000 * 4)));

  std::string err;
  auto c = ChildProcess::spawn({SOMNARA_BINARY, "--home", home.string()},
                               {.pipe_stdout = true, .extra_env = {"SOMNARA_AUDIO_WAV=" + (dir / "cry.wav").string()}},
                               &err);
  if (!c) {
    ADD_FAILURE() << err;
    return {};
  }
  const fs::path log = home / "health_events.json";
  Record cry;
  auto has_cry = [&] {
    JsonRead r = read_json_file(log);
    if (!r.ok() || !r.value.is_array()) return false;
    for (const auto& e : r.value)
      if (e.value("type", "") == "cry") {
        cry = e;
        return true;
      }
    return false;
  };
  EXPECT_TRUE(somnara::testing::wait_until(has_cry, 30)) << "no cry event was stored";
  // The same event is counted in the sleep tracker's hourly log, one minute per crying event.
  Record totals;
  EXPECT_TRUE(somnara::testing::wait_until([&] {
    totals = get_value(read_json_file(home / "daily_delta_log.json").value, "daily_totals");
    return get_int(totals, "crying_count", 0) >= 1;
  }, 10)) << totals.dump();
  EXPECT_EQ(get_double(totals, "crying_minutes", 0), static_cast<double>(get_int(totals, "crying_count", 0)));
  c->signal(SIGTERM);
  EXPECT_TRUE(c->wait_for(20));
  EXPECT_EQ(c->exit_status(), 0);
  return cry;
}

}  // namespace

TEST(HostWiring, CryingHeardByTheDetectorBecomesAHealthEvent) {
  TempDir d;
  const Record cry = first_cry_event(d.path(), false);
  ASSERT_TRUE(cry.is_object());
  EXPECT_EQ(cry["type"], "cry");
  EXPECT_NE(cry["message"].get<std::string>().find("Bé đang khóc: Khóc duy trì"), std::string::npos) << cry.dump();
  EXPECT_EQ(cry["extra"]["top_label"], "Bé đang khóc dồn dập") << cry.dump();
  // Without a camera side there is no picture.
  EXPECT_TRUE(cry["snapshot_url"].is_null()) << cry.dump();
}

TEST(HostWiring, CryEventCarriesTheFourTilePictureWhenTheCameraSideExists) {
  TempDir d;
  const Record cry = first_cry_event(d.path(), true);
  ASSERT_TRUE(cry.is_object());
  ASSERT_TRUE(cry["snapshot_url"].is_string()) << cry.dump();
  const std::string url = cry["snapshot_url"].get<std::string>();
  const std::string prefix = "/api/snapshots/";
  ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
  const cv::Mat picture = cv::imread((d.path() / "home" / "snapshots" / url.substr(prefix.size())).string());
  EXPECT_EQ(picture.size(), cv::Size(1024, 1024));
}

// A hand edit breaks config.json after a good start: the program runs on the last good settings
// (same port, same camera) and says so, keeps the damaged file byte for byte, and refuses changes.
TEST(HostConfigRecovery, ADamagedConfigRunsOnTheLastGoodCopy) {
  TempDir d;
  const fs::path home = d / "home";
  somnara::testing::save_torchscript_module(home / "models" / "yolov8n-pose.pt", "PoseNet",
                                            "def forward(self, x):\n    return torch.zeros(1, 56, 1)\n");
  const int port = somnara::testing::free_port();
  const int dead_camera = somnara::testing::free_port();
  const std::string camera = "rtsp://127.0.0.1:" + std::to_string(dead_camera) + "/nursery";
  ASSERT_FALSE(write_json_atomic(home / "config.json",
                                 Record{{"web_port", port}, {"camera_source_type", "rtsp"},
                                        {"camera_rtsp_url", camera}, {"sound_alert_on_mac", false}},
                                 2, 0600));
  auto run = [&](std::vector<std::string>& lines) {
    std::string err;
    auto c = ChildProcess::spawn({SOMNARA_BINARY, "--home", home.string()}, {.pipe_stdout = true}, &err);
    EXPECT_TRUE(c) << err;
    EXPECT_TRUE(somnara::testing::read_until(*c, "Đang dò tìm kết nối Camera", lines));
    return c;
  };
  {
    std::vector<std::string> lines;
    auto c = run(lines);
    c->signal(SIGTERM);
    ASSERT_TRUE(c->wait_for(20));
  }
  ASSERT_TRUE(fs::exists(home / "config.last-good.json"));

  const std::string broken = "{\n  \"web_port\": 8080,\n  \"camera_source_type\": \"usb\"\n  \"camera_index\": 0\n}\n";
  ASSERT_FALSE(write_file_atomic(home / "config.json", broken));
  std::vector<std::string> lines;
  auto c = run(lines);
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  EXPECT_NE(out.find("cổng web " + std::to_string(port)), std::string::npos) << out;
  EXPECT_NE(out.find("Đang dò tìm kết nối Camera " + camera), std::string::npos) << out;
  EXPECT_NE(out.find("[Somnara] ⚠️ Không đọc được config.json"), std::string::npos) << out;
  EXPECT_NE(out.find("config.last-good.json"), std::string::npos) << out;

  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(somnara::testing::wait_until([&] { return http_get(base + "/api/auth/status").transport_ok; }, 30));
  HttpResponse pin = http_post_json(base + "/api/auth/change-pin", Record{{"old_pin", ""}, {"new_pin", "2468"}});
  EXPECT_EQ(pin.status, 500) << pin.body;
  c->signal(SIGTERM);
  ASSERT_TRUE(c->wait_for(20));
  EXPECT_EQ(c->exit_status(), 0);
  EXPECT_EQ(d.read("home/config.json"), broken);
}
