// The real program records alert clips: camera frames from an RTSP camera, the room's sound from a
// test recording, a cry that the classifier recognises, and the clip delivered to a fake Bot API.
#include "common/json_file.hpp"
#include "common/process.hpp"

#include "testing/fake_http.hpp"
#include "testing/support.hpp"
#include "testing/torchscript.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

using namespace somnara;
using somnara::testing::shared_dir;
using somnara::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// The RTSP test server as the nursery camera; empty when it cannot run here. It sends 5 frames a
// second: the clips' timing follows the frames' capture times at any rate, and every frame costs
// the program a pass of its pipeline (several times more under the sanitizers).
std::unique_ptr<ChildProcess> start_camera(int port, std::string& why) {
  const fs::path script = shared_dir() / "tools" / "rtsp-test-server";
  if (!fs::exists(script)) {
    why = "no RTSP test server beside the project";
    return nullptr;
  }
  auto cam = ChildProcess::spawn({"/usr/bin/python3", script.string(), std::to_string(port), "--size", "320x240",
                                  "--fps", "5"},
                                 {.pipe_stdout = true}, &why);
  std::string line;
  while (cam && cam->read_line(line, 20))
    if (line.rfind("ready ", 0) == 0) return cam;
  why = "the RTSP test server did not start";
  return nullptr;
}

std::vector<fs::path> clips(const fs::path& root, const std::string& suffix) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      out.push_back(it->path());
  }
  return out;
}

struct ClipHost {
  TempDir d;
  fs::path home = d / "home";
  somnara::testing::FakeHttpService telegram;
  std::unique_ptr<ChildProcess> camera;
  std::unique_ptr<ChildProcess> somnara;
  std::vector<std::string> lines;

  ClipHost() {
    telegram.on_json("POST", "/bot.*", Record{{"ok", true}, {"result", Record::object()}});
  }
  ~ClipHost() {
    if (camera) camera->terminate(1.0);
  }
  // Starts the camera and the program with the given post-roll; false (why set) when no camera.
  bool start(double post_roll, std::string& why) {
    const int cam_port = somnara::testing::free_port();
    camera = start_camera(cam_port, why);
    if (!camera) return false;
    somnara::testing::save_torchscript_module(home / "models" / "yolov8n-pose.pt", "PoseNet",
                                              "def forward(self, x):\n    return torch.zeros(1, 56, 1)\n");
    somnara::testing::save_torchscript_module(home / "models" / "yamnet.pt", "Classifier", R"(
def forward(self, x):
    d = x[1:] - x[:-1]
    s = torch.zeros(1, 521)
    s[0, 20] = torch.clamp(torch.sqrt(torch.mean(d * d)) * 2.0, 0.0, 1.0)
    return s
)");
    EXPECT_FALSE(write_json_atomic(
        home / "config.json",
        somnara::testing::offline_settings(Record{{"web_port", somnara::testing::free_port()},
               {"sound_alert_on_mac", false},
               {"camera_source_type", "rtsp"},
               {"camera_rtsp_url", "rtsp://127.0.0.1:" + std::to_string(cam_port) + "/cam"},
               {"pre_roll_seconds", 2},
               {"post_roll_seconds", post_roll},
               {"telegram_enabled", true},
               {"telegram_bot_token", "123456:TEST-TOKEN"},
               {"telegram_chat_id", "5"},
               {"telegram_send_video", true},
               {"telegram_api_base_url", telegram.base_url()}}),
        2, 0600));
    EXPECT_TRUE(somnara::testing::write_wav(d / "cry.wav", somnara::testing::sine_block(3000, 0.3, 16000 * 4)));
    somnara = ChildProcess::spawn({somnara::testing::host_binary(), "--home", home.string()},
                                  {.pipe_stdout = true, .extra_env = {"SOMNARA_AUDIO_WAV=" + (d / "cry.wav").string()}},
                                  &why);
    return somnara != nullptr;
  }
  // Reads the program's output until it closes it (it exits) or falls silent for 40 s.
  void drain_to_exit() { somnara::testing::read_until(*somnara, "\x01never printed", lines, 40); }
  std::string output() const {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
  }
};

}  // namespace

TEST(ClipHost, CryBecomesAClipWithSoundSentAsTelegramVideo) {
  ClipHost h;
  std::string why;
  if (!h.start(1, why)) GTEST_SKIP() << why;
  ASSERT_TRUE(somnara::testing::read_until(*h.somnara, "[ClipVault] Saved clip with AUDIO", h.lines, 60))
      << h.output();
  const auto found = clips(h.home / "recordings", "_cry.mp4");
  ASSERT_EQ(found.size(), 1u) << h.output();
  EXPECT_TRUE(fs::exists(fs::path(found[0]).replace_extension(".jpg")));
  ASSERT_TRUE(somnara::testing::wait_until([&] { return !h.telegram.requests_matching(".*/sendVideo").empty(); }, 30))
      << h.output();
  const auto sent = h.telegram.requests_matching(".*/sendVideo").at(0);
  EXPECT_EQ(sent.field("chat_id"), "5");
  EXPECT_NE(sent.field("caption").find("Bé đang khóc"), std::string::npos) << sent.field("caption");
  EXPECT_GT(sent.parts.at("video").content.size(), 1000u);

  const std::string ffprobe = find_executable("ffprobe");
  if (!ffprobe.empty()) {
    const ProcessResult probe = run_process(
        {.argv = {ffprobe, "-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0", found[0].string()},
         .timeout_s = 30});
    EXPECT_NE(probe.out.find("video"), std::string::npos) << probe.out;
    EXPECT_NE(probe.out.find("audio"), std::string::npos) << probe.out;
  }
  h.somnara->signal(SIGTERM);
  h.drain_to_exit();
  ASSERT_TRUE(h.somnara->wait_for(somnara::testing::scaled(10)));
  EXPECT_EQ(h.somnara->exit_status(), 0);
}

TEST(ClipHost, StopDuringThePostRollWritesTheClipAndExitsCleanly) {
  ClipHost h;
  std::string why;
  if (!h.start(600, why)) GTEST_SKIP() << why;
  // The cry event is stored just before its clip starts gathering.
  auto has_cry = [&] {
    for (std::string l; h.somnara->read_line(l, 0.01);) h.lines.push_back(l);  // keep its output flowing
    JsonRead r = read_json_file(h.home / "health_events.json");
    if (!r.ok() || !r.value.is_array()) return false;
    for (const auto& e : r.value)
      if (e.value("type", "") == "cry") return true;
    return false;
  };
  ASSERT_TRUE(somnara::testing::wait_until(has_cry, 60));
  h.somnara->signal(SIGTERM);
  h.drain_to_exit();
  ASSERT_TRUE(h.somnara->wait_for(somnara::testing::scaled(10)));
  EXPECT_EQ(h.somnara->exit_status(), 0);
  EXPECT_NE(h.output().find("[ClipVault] Saved clip with AUDIO"), std::string::npos) << h.output();
  EXPECT_EQ(clips(h.home / "recordings", "_cry.mp4").size(), 1u);
}

// A crash (kill -9) while a clip is being written leaves its hidden files; the next start removes
// them, and the encoder did not outlive the program.
TEST(ClipHost, RestartAfterACrashDuringAClipLeavesNoPartialFiles) {
  ClipHost h;
  std::string why;
  if (!h.start(60, why)) GTEST_SKIP() << why;
  const auto hidden = [&] {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(h.home / "recordings", ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->path().filename().string().rfind(".clip.mp4.", 0) == 0) out.push_back(it->path().filename().string());
    return out;
  };
  // The clip's video is being written, and after a few seconds of post-roll its sound too.
  ASSERT_TRUE(somnara::testing::wait_until(
      [&] {
        for (std::string l; h.somnara->read_line(l, 0.01);) h.lines.push_back(l);
        for (const auto& n : hidden())
          if (n.size() > 6 && n.compare(n.size() - 6, 6, ".audio") == 0) return true;
        return false;
      },
      90))
      << h.output();
  h.somnara->signal(SIGKILL);
  ASSERT_TRUE(h.somnara->wait_for(10));
  EXPECT_FALSE(hidden().empty());
  // No encoder is left writing on its own.
  const std::string encoders = (h.home / "recordings" / ".clip.mp4.").string();
  EXPECT_TRUE(somnara::testing::wait_until(
      [&] { return run_process({.argv = {"pgrep", "-f", encoders}, .timeout_s = 10}).out.empty(); }, 10));

  // The next run records nothing of its own, so only the sweep can empty the folder.
  JsonRead cfg = read_json_file(h.home / "config.json");
  ASSERT_TRUE(cfg.ok());
  cfg.value["record_on_event"] = false;
  ASSERT_FALSE(write_json_atomic(h.home / "config.json", cfg.value, 2, 0600));
  h.somnara = ChildProcess::spawn({somnara::testing::host_binary(), "--home", h.home.string()},
                                  {.pipe_stdout = true}, &why);
  ASSERT_TRUE(h.somnara) << why;
  ASSERT_TRUE(somnara::testing::read_until(*h.somnara, "[ClipVault] Đã xóa tệp video dở dang", h.lines, 60))
      << h.output();
  ASSERT_TRUE(somnara::testing::wait_until([&] { return hidden().empty(); }, 30)) << h.output();
  h.somnara->signal(SIGTERM);
  h.drain_to_exit();
  ASSERT_TRUE(h.somnara->wait_for(10));
}
