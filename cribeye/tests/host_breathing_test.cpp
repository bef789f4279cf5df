// Breathing on the running host: a baby at rest on a real RTSP camera, then the same baby still.
#include "tracker_fixture.hpp"

#include "common/http_client.hpp"
#include "common/json_file.hpp"
#include "common/process.hpp"

#include <gtest/gtest.h>

#include "testing/fake_http.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <regex>
#include <thread>

using namespace somnara;
using namespace somnara::cribeye_test;

namespace {

double steady_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The crib of make-crib-scenes as fractions of its 1280 x 720 picture.
const char* const kCribZone = R"("safe_zone_left": 0.21875, "safe_zone_right": 0.78125, "safe_zone_top": 0.15278,
    "safe_zone_bottom": 0.88889)";

// rtsp-scene-camera playing the composed scenes `rest` and `still`, with a key frame every `gop`
// pictures; it logs the moment each scene's first picture goes to the encoder.
class SceneCamera {
 public:
  SceneCamera(const fs::path& work, int gop) : work_(work), gop_(gop) {}
  ~SceneCamera() {
    if (child_) child_->terminate(1.0);
  }
  // False (with the reason) when the camera cannot run on this machine.
  bool start(std::string& why) {
    const fs::path composer = shared_file("tools/make-crib-scenes"), camera = shared_file("tools/rtsp-scene-camera");
    if (!fs::exists(composer) || !fs::exists(camera)) {
      why = "no scene camera beside the project";
      return false;
    }
    const ProcessResult made = run_process({.argv = {"/usr/bin/python3", composer.string(), (work_ / "all").string(), "0.3"},
                                            .timeout_s = somnara::testing::scaled(120)});
    if (!made.success()) {
      why = "the crib scenes cannot be composed here: " + made.err;
      return false;
    }
    fs::create_directories(work_ / "scenes");
    for (const char* scene : {"rest", "still"}) fs::rename(work_ / "all" / scene, work_ / "scenes" / scene);
    show("rest");
    port_ = somnara::testing::free_port();
    child_ = ChildProcess::spawn({"/usr/bin/python3", camera.string(), std::to_string(port_), (work_ / "scenes").string(),
                                  (work_ / "scene.txt").string(), "--gop", std::to_string(gop_)},
                                 {.pipe_stdout = true, .merge_stderr = true}, &why);
    if (!child_) return false;
    std::string line;
    while (child_->read_line(line, somnara::testing::scaled(120)))
      if (line.rfind("ready ", 0) == 0) return true;
    why = "the scene camera did not start";
    return false;
  }
  std::string url() const { return "rtsp://127.0.0.1:" + std::to_string(port_) + "/cam"; }
  // Shows `scene` and returns when its first picture went to the encoder (steady clock); 0 when the
  // camera never said.
  double show_and_wait(const std::string& scene) {
    show(scene);
    const std::regex logged("switch " + scene + " t_mono=([0-9.]+)");
    std::string line;
    std::smatch m;
    while (child_->read_line(line, somnara::testing::scaled(10)))
      if (std::regex_search(line, m, logged)) return std::stod(m[1]);
    return 0;
  }

 private:
  void show(const std::string& scene) {
    std::ofstream(work_ / "scene.tmp") << scene;
    fs::rename(work_ / "scene.tmp", work_ / "scene.txt");
  }
  fs::path work_;
  int gop_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> child_;
};

// The host program with its output drained on a thread of its own (a full pipe would stop it).
struct RunningHost {
  std::unique_ptr<ChildProcess> child;
  std::thread drain;
  ~RunningHost() {
    if (child) child->terminate(5.0);
    if (drain.joinable()) drain.join();
  }
};

}  // namespace

// The shipped pose network and face detector watch the baby of make-crib-scenes (0.3 scale, a baby's
// size in such a crib), whose chest rises and falls 30 times a minute, on a camera that sends a key
// frame every 2 s (as often as the baby breathes, and the period the coding's refresh of a still
// picture would show). At rest the host shows a rate near 30 and raises no alarm; once the baby lies
// still, the apnoea alarm reaches Telegram and the status says so, with no rate. The baby at 0.6
// scale at three key-frame intervals is replayed from recorded readings (BreathingRecorded) and
// measured on the running host with scripts/measure_monitor.py scenes (on a busy machine its rate at
// rest can read the double).
TEST(HostProgram, BabyWhoStopsBreathingRaisesTheApnoeaAlarm) {
  if (somnara::testing::built_with_sanitizers())
    GTEST_SKIP() << "the sanitized pipeline analyses about one 1280 x 720 frame a second, too few for the 8 s "
                    "breathing window; BreathingRecorded replays recorded chest readings under the sanitizers";
  somnara::testing::TempDir work;
  SceneCamera cam(work.path(), 30);
  std::string why;
  if (!cam.start(why)) GTEST_SKIP() << why;
  somnara::testing::FakeHttpService bot;
  bot.on_json("POST", "/bot[^/]+/send(Photo|Message)", Record{{"ok", true}, {"result", Record::object()}});

  const fs::path home = work / "home";
  fs::create_directories(home / "models");
  for (const auto& e : fs::directory_iterator(somnara::testing::source_dir() / "models"))
    if (e.path().extension() == ".pt" || e.path().extension() == ".onnx")
      fs::copy_file(e.path(), home / "models" / e.path().filename());
  const int web_port = somnara::testing::free_port();
  Record config = Record::parse(R"({"camera_source_type": "rtsp", "sound_alert_on_mac": false, "record_on_event": false,
    "telegram_enabled": true, "telegram_bot_token": "123:test-token", "telegram_chat_id": "4242", )" +
                                std::string(kCribZone) + "}");
  config["web_port"] = web_port;
  config["camera_rtsp_url"] = cam.url();
  config["telegram_api_base_url"] = bot.base_url();
  ASSERT_FALSE(write_json_atomic(home / "config.json", somnara::testing::offline_settings(config), 2, 0600));

  std::string err;
  RunningHost host;
  host.child = ChildProcess::spawn({somnara::testing::host_binary(), "--home", home.string()},
                                   {.pipe_stdout = true, .merge_stderr = true, .extra_env = {"SOMNARA_NO_LAN_SCAN=1"}},
                                   &err);
  ASSERT_TRUE(host.child) << err;
  std::vector<std::string> lines;
  ASSERT_TRUE(somnara::testing::read_until(*host.child, "Camera đã kết nối thành công", lines, 60)) << one_text(lines);
  host.drain = std::thread([c = host.child.get()] {
    std::string line;
    while (c->read_line(line)) {
    }
  });

  const std::string base = "http://127.0.0.1:" + std::to_string(web_port);
  const auto vision = [&] {
    const HttpResponse r = http_get(base + "/api/status", {.timeout_s = 5});
    if (r.status != 200) return Record::object();
    const Record v = get_value(Record::parse(r.body, nullptr, false), "vision");
    return v.is_object() ? v : Record::object();
  };
  const auto apnoea_alarms = [&] {
    size_t n = 0;
    for (const auto& q : bot.requests_matching("/bot123:test-token/send(Photo|Message)"))
      n += (q.field("caption") + q.field("text")).find("NGƯNG THỞ") != std::string::npos;
    return n;
  };

  // The breathing rules count frames (28 in the 8 s window for a rate, 35 for the apnoea test): on a
  // machine too busy to analyse 5 frames a second they cannot be judged.
  const auto analysed_fps = [&] {
    const Record v = vision();
    const Record& f = get_value(v, "fps");
    return f.is_number() ? f.get<double>() : 0.0;
  };
  ASSERT_TRUE(somnara::testing::wait_until([&] { return analysed_fps() > 0; }, 60)) << vision().dump();
  std::this_thread::sleep_for(std::chrono::seconds(5));
  std::vector<double> fps;
  for (int i = 0; i < 5; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(500)))
    fps.push_back(analysed_fps());
  std::sort(fps.begin(), fps.end());
  if (fps[2] < 5.0) GTEST_SKIP() << "this machine analyses " << fps[2] << " frames a second";

  // At rest: a rate, near 30 a minute, in a dozen readings after the first one (window full). A busy
  // machine analyses fewer frames and now and then has too few in the window for a rate, so the
  // readings are gathered for as long as they take (within a generous limit).
  ASSERT_TRUE(somnara::testing::wait_until([&] { return get_value(vision(), "breathing_bpm").is_number(); }, 60))
      << vision().dump();
  std::vector<double> rates;
  fps.clear();
  for (const double end = steady_now() + somnara::testing::scaled(90); steady_now() < end && rates.size() < 12;) {
    const Record v = vision();
    if (get_value(v, "breathing_bpm").is_number()) rates.push_back(get_value(v, "breathing_bpm").get<double>());
    if (get_value(v, "fps").is_number()) fps.push_back(get_value(v, "fps").get<double>());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  // The 8 s window's lags are counted in frames: with few frames, unevenly spaced, the period is
  // read from a handful of samples and the rate is off by a third or more.
  std::sort(fps.begin(), fps.end());
  if (!fps.empty() && fps[fps.size() / 2] < 8.0)
    GTEST_SKIP() << "this machine analysed " << fps[fps.size() / 2] << " frames a second at rest";
  ASSERT_GT(rates.size(), 10u);
  std::sort(rates.begin(), rates.end());
  // Within 10 % at the 15 frames a second the rules are written for (31 at 9-14 on the running host);
  // a busy machine analyses fewer frames, unevenly spaced, and reads a few breaths more (33-36 at 4-6).
  EXPECT_GE(rates[rates.size() / 2], 27.0);
  EXPECT_LE(rates[rates.size() / 2], 36.0);
  EXPECT_EQ(apnoea_alarms(), 0u) << "an apnoea alarm for a breathing baby";

  // Still: the alarm, no sooner than the 25 s after the last breath allow (the last breath came at
  // most one breath, 2 s, before the switch).
  const double still_from = cam.show_and_wait("still");
  ASSERT_GT(still_from, 0.0);
  ASSERT_TRUE(somnara::testing::wait_until([&] { return apnoea_alarms() > 0; }, 60))
      << "no apnoea alarm " << steady_now() - still_from << " s after the baby stopped; status " << vision().dump();
  EXPECT_GE(steady_now() - still_from, 22.0);
  EXPECT_TRUE(somnara::testing::wait_until(
      [&] {
        const Record v = vision();
        return get_string(v, "breathing_status") == "Cảnh báo ngưng thở" && get_value(v, "breathing_bpm").is_null();
      },
      10))
      << vision().dump();
  const JsonRead events = read_json_file(home / "health_events.json");
  ASSERT_TRUE(events.ok() && events.value.is_array()) << events.error;
  EXPECT_TRUE(std::any_of(events.value.begin(), events.value.end(),
                          [](const Record& e) { return get_string(e, "type") == "apnea"; }))
      << events.value.dump();

  host.child->signal(SIGTERM);
  EXPECT_TRUE(host.child->wait_for(somnara::testing::scaled(20)));
}
