// Breathing on the running host: a baby at rest on a real RTSP camera, then the same baby still.
#include "tracker_fixture.hpp"

#include "common/http_client.hpp"
#include "common/json_file.hpp"
#include "common/process.hpp"

#include <gtest/gtest.h>

#include "testing/fake_http.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

using namespace somnara;
using namespace somnara::cribeye_test;

namespace {

double steady_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The scenes a camera plays: the shared composer's baby at `scale`, or with `person` the project's own
// composer of other people and cribs (`crib`, and its further options: a night nursery, a body below
// the photograph).
struct SceneSpec {
  std::string scale;
  std::string person, crib;
  std::vector<std::string> options;
};

// rtsp-scene-camera playing the composed scenes `rest`, `still` and `edge`, with a key frame every
// `gop` pictures and a real camera's sensor noise (and a slow light drift, or an infrared camera's
// night picture) when asked; it logs the moment each scene's first picture goes to the encoder.
class SceneCamera {
 public:
  SceneCamera(const fs::path& work, int gop, SceneSpec scenes, std::vector<std::string> camera_options = {})
      : work_(work), gop_(gop), spec_(std::move(scenes)), options_(std::move(camera_options)) {}
  ~SceneCamera() {
    if (child_) child_->terminate(1.0);
  }
  // False (with the reason) when the camera cannot run on this machine.
  bool start(std::string& why) {
    const fs::path composer = spec_.person.empty()
                                  ? shared_file("tools/make-crib-scenes")
                                  : somnara::testing::source_dir() / "testing" / "scenes" / "make-varied-crib-scenes";
    const fs::path camera = shared_file("tools/rtsp-scene-camera");
    if (!fs::exists(composer) || !fs::exists(camera)) {
      why = "no scene camera beside the project";
      return false;
    }
    std::vector<std::string> compose = {"/usr/bin/python3", composer.string(), (work_ / "all").string()};
    if (spec_.person.empty()) {
      compose.push_back(spec_.scale);
    } else {
      compose.insert(compose.end(), {"--person", spec_.person, "--crib", spec_.crib, "--scale", spec_.scale, "--only",
                                     "rest,still,edge"});
      compose.insert(compose.end(), spec_.options.begin(), spec_.options.end());
    }
    const ProcessResult made = run_process({.argv = compose, .timeout_s = somnara::testing::scaled(120)});
    if (!made.success()) {
      why = "the crib scenes cannot be composed here: " + made.err;
      return false;
    }
    // The crib zone the composer drew (the shared one says none: its crib is at the fixed place).
    zone_ = {0.21875, 0.78125, 0.15278, 0.88889};
    if (const size_t at = made.out.find("crib_zone "); at != std::string::npos)
      std::sscanf(made.out.c_str() + at, "crib_zone left=%lf right=%lf top=%lf bottom=%lf", &zone_[0], &zone_[1],
                  &zone_[2], &zone_[3]);
    fs::create_directories(work_ / "scenes");
    for (const char* scene : {"rest", "still", "edge"}) fs::rename(work_ / "all" / scene, work_ / "scenes" / scene);
    show("rest");
    port_ = somnara::testing::free_port();
    std::vector<std::string> argv = {"/usr/bin/python3",         camera.string(), std::to_string(port_),
                                     (work_ / "scenes").string(), (work_ / "scene.txt").string(), "--gop",
                                     std::to_string(gop_)};
    argv.insert(argv.end(), options_.begin(), options_.end());
    child_ = ChildProcess::spawn(argv, {.pipe_stdout = true, .merge_stderr = true}, &why);
    if (!child_) return false;
    std::string line;
    while (child_->read_line(line, somnara::testing::scaled(120)))
      if (line.rfind("ready ", 0) == 0) return true;
    why = "the scene camera did not start";
    return false;
  }
  std::string url() const { return "rtsp://127.0.0.1:" + std::to_string(port_) + "/cam"; }
  // The crib zone of the scenes: left, right, top, bottom as fractions of the picture.
  const std::array<double, 4>& zone() const { return zone_; }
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
  SceneSpec spec_;
  std::vector<std::string> options_;
  std::array<double, 4> zone_{};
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

// The host program on the scene camera with a fake Bot API, and what a family would read of it.
class BreathingHost {
 public:
  // False (with the reason) when the camera cannot run here.
  bool start(const SceneSpec& scenes, const std::vector<std::string>& camera_options, std::string& why) {
    cam_ = std::make_unique<SceneCamera>(work_.path(), 30, scenes, camera_options);
    if (!cam_->start(why)) return false;
    bot_.on_json("POST", "/bot[^/]+/send(Photo|Message)", Record{{"ok", true}, {"result", Record::object()}});
    fs::create_directories(home() / "models");
    for (const auto& e : fs::directory_iterator(somnara::testing::source_dir() / "models"))
      if (e.path().extension() == ".pt" || e.path().extension() == ".onnx")
        fs::copy_file(e.path(), home() / "models" / e.path().filename());
    const int web_port = somnara::testing::free_port();
    Record config = Record::parse(R"({"camera_source_type": "rtsp", "sound_alert_on_mac": false, "record_on_event": false,
      "telegram_enabled": true, "telegram_bot_token": "123:test-token", "telegram_chat_id": "4242"})");
    config["safe_zone_left"] = cam_->zone()[0];
    config["safe_zone_right"] = cam_->zone()[1];
    config["safe_zone_top"] = cam_->zone()[2];
    config["safe_zone_bottom"] = cam_->zone()[3];
    config["web_port"] = web_port;
    config["camera_rtsp_url"] = cam_->url();
    config["telegram_api_base_url"] = bot_.base_url();
    if (write_json_atomic(home() / "config.json", somnara::testing::offline_settings(config), 2, 0600)) {
      why = "cannot write the config";
      return false;
    }
    base_ = "http://127.0.0.1:" + std::to_string(web_port);
    host_.child = ChildProcess::spawn({somnara::testing::host_binary(), "--home", home().string()},
                                      {.pipe_stdout = true, .merge_stderr = true, .extra_env = {"SOMNARA_NO_LAN_SCAN=1"}},
                                      &why);
    return host_.child != nullptr;
  }
  bool connected(std::vector<std::string>& lines) {
    if (!somnara::testing::read_until(*host_.child, "Camera đã kết nối thành công", lines, 60)) return false;
    host_.drain = std::thread([c = host_.child.get()] {
      std::string line;
      while (c->read_line(line)) {
      }
    });
    return true;
  }
  Record vision() const {
    const HttpResponse r = http_get(base_ + "/api/status", {.timeout_s = 5});
    if (r.status != 200) return Record::object();
    const Record v = get_value(Record::parse(r.body, nullptr, false), "vision");
    return v.is_object() ? v : Record::object();
  }
  static double fps_of(const Record& v) {
    const Record& f = get_value(v, "fps");
    return f.is_number() ? f.get<double>() : 0.0;
  }
  // The median analysed frame rate over a few reads once the host analyses frames (0: it never did).
  double settled_fps() {
    if (!somnara::testing::wait_until([&] { return fps_of(vision()) > 0; }, 60)) return 0;
    std::this_thread::sleep_for(std::chrono::seconds(5));
    std::vector<double> fps;
    for (int i = 0; i < 5; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(500))) fps.push_back(fps_of(vision()));
    std::sort(fps.begin(), fps.end());
    return fps[2];
  }
  // Alarms that reached Telegram whose caption or text says `headline` ("NGƯNG THỞ", "MÉP GIƯỜNG").
  size_t alarms(const std::string& headline) {
    size_t n = 0;
    for (const auto& q : bot_.requests_matching("/bot123:test-token/send(Photo|Message)"))
      n += (q.field("caption") + q.field("text")).find(headline) != std::string::npos;
    return n;
  }
  size_t apnoea_alarms() { return alarms("NGƯNG THỞ"); }
  fs::path home() const { return work_.path() / "home"; }
  SceneCamera& camera() { return *cam_; }
  void stop() {
    host_.child->signal(SIGTERM);
    EXPECT_TRUE(host_.child->wait_for(somnara::testing::scaled(20)));
  }

 private:
  somnara::testing::TempDir work_;
  std::unique_ptr<SceneCamera> cam_;
  somnara::testing::FakeHttpService bot_;
  std::string base_;
  RunningHost host_;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// The breathing rules count frames (28 in the 8 s window for a rate, 35 for the apnoea test): on a
// machine too busy to analyse 5 frames a second they cannot be judged.
constexpr double kFewestFrames = 5.0;
// The 8 s window's lags are counted in frames: with few frames, unevenly spaced, the period is read
// from a handful of samples and the rate is off by a third or more.
constexpr double kFewestFramesForTheRate = 8.0;

// A baby at rest for `rest_seconds` on the scene camera, then still: a rate near 30 a minute and no
// alarm while it breathes, the apnoea alarm once it stops, and from 10 s after the stop no rate nor
// "breathing normally" in any read.
void expect_the_stop_raises_the_apnoea_alarm(const SceneSpec& scenes, const std::vector<std::string>& camera_options,
                                             double rest_seconds) {
  if (somnara::testing::built_with_sanitizers())
    GTEST_SKIP() << "the sanitized pipeline analyses about one 1280 x 720 frame a second, too few for the 8 s "
                    "breathing window; BreathingRecorded replays recorded chest readings under the sanitizers";
  BreathingHost host;
  std::string why;
  if (!host.start(scenes, camera_options, why)) GTEST_SKIP() << why;
  std::vector<std::string> lines;
  ASSERT_TRUE(host.connected(lines)) << one_text(lines);
  const double settled = host.settled_fps();
  ASSERT_GT(settled, 0.0) << host.vision().dump();
  if (settled < kFewestFrames) GTEST_SKIP() << "this machine analyses " << settled << " frames a second";

  // At rest: a rate, near 30 a minute, in a dozen readings after the first one (window full). A busy
  // machine analyses fewer frames and now and then has too few in the window for a rate, so the
  // readings are gathered for as long as they take (within a generous limit).
  if (!somnara::testing::wait_until([&] { return get_value(host.vision(), "breathing_bpm").is_number(); }, 60)) {
    // A machine that slowed down after the first seconds says so itself; that is no fault of the rules.
    const Record v = host.vision();
    if (BreathingHost::fps_of(v) < kFewestFrames) GTEST_SKIP() << "this machine slowed to " << v.dump();
    FAIL() << "no breathing rate within 60 s: " << v.dump();
  }
  std::vector<double> rates, fps;
  const double rest_end = steady_now() + rest_seconds;
  for (const double end = steady_now() + somnara::testing::scaled(90);
       steady_now() < end && (rates.size() < 12 || steady_now() < rest_end);) {
    const Record v = host.vision();
    if (get_value(v, "breathing_bpm").is_number()) rates.push_back(get_value(v, "breathing_bpm").get<double>());
    fps.push_back(BreathingHost::fps_of(v));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  if (median(fps) < kFewestFramesForTheRate)
    GTEST_SKIP() << "this machine analysed " << median(fps) << " frames a second at rest";
  ASSERT_GT(rates.size(), 10u);
  // Within 10 % at the 15 frames a second the rules are written for; a busy machine analyses fewer
  // frames, unevenly spaced, and reads a few breaths more.
  EXPECT_GE(median(rates), 27.0);
  EXPECT_LE(median(rates), 36.0);
  EXPECT_EQ(host.apnoea_alarms(), 0u) << "an apnoea alarm for a breathing baby";

  // Still: the alarm, no sooner than the 25 s after the last breath allow (the last breath came at
  // most one breath, 2 s, before the switch), and from 10 s after the stop no rate nor "breathing
  // normally" in any read.
  const double still_from = host.camera().show_and_wait("still");
  ASSERT_GT(still_from, 0.0);
  std::vector<std::string> shown;
  ASSERT_TRUE(somnara::testing::wait_until(
      [&] {
        const Record v = host.vision();
        if (steady_now() - still_from >= 10.0 &&
            (get_value(v, "breathing_bpm").is_number() || get_string(v, "breathing_status") == "Thở đều (Bình thường)"))
          shown.push_back(v.dump());
        return host.apnoea_alarms() > 0;
      },
      60))
      << "no apnoea alarm " << steady_now() - still_from << " s after the baby stopped; status " << host.vision().dump();
  EXPECT_GE(steady_now() - still_from, 22.0);
  EXPECT_TRUE(shown.empty()) << shown.size() << " reads showed breathing, the first: " << shown.front();
  EXPECT_TRUE(somnara::testing::wait_until(
      [&] {
        const Record v = host.vision();
        return get_string(v, "breathing_status") == "Cảnh báo ngưng thở" && get_value(v, "breathing_bpm").is_null();
      },
      10))
      << host.vision().dump();
  const JsonRead events = read_json_file(host.home() / "health_events.json");
  ASSERT_TRUE(events.ok() && events.value.is_array()) << events.error;
  EXPECT_TRUE(std::any_of(events.value.begin(), events.value.end(),
                          [](const Record& e) { return get_string(e, "type") == "apnea"; }))
      << events.value.dump();
  host.stop();
}

}  // namespace

// The shipped pose network and face detector watch the baby of make-crib-scenes (0.3 scale, a baby's
// size in such a crib), whose chest rises and falls 30 times a minute, on a camera whose picture
// carries a real camera's sensor noise (3 grey levels) and that sends a key frame every 2 s (as often
// as the baby breathes, and the period the coding's refresh of a still picture would show). At rest
// the host shows a rate near 30 and raises no alarm; once the baby lies still, the apnoea alarm
// reaches Telegram and the status says so, with no rate. (Noise read as breathing kept a still baby
// "breathing normally" for good.) Other babies, cameras and key-frame intervals are replayed from
// recorded readings (BreathingRecorded) and measured on the running host with
// scripts/measure_monitor.py scenes.
TEST(HostProgram, BabyWhoStopsBreathingRaisesTheApnoeaAlarm) {
  expect_the_stop_raises_the_apnoea_alarm({.scale = "0.3"}, {"--noise", "3"}, 0);
}

// At night: a nursery as an infrared camera shows it (no colour, little contrast, more noise: 5 grey
// levels, darker corners, a soft lens), with another person as the baby. A minute of breathing raises
// no alarm (it rang for a breathing baby every time its cool-down ended), and the stop raises it (it
// stayed quiet, the breathing window starved of readings).
TEST(HostProgram, AtNightABabyBreathesWithoutAlarmAndItsStopRaisesTheApnoeaAlarm) {
  expect_the_stop_raises_the_apnoea_alarm({.scale = "0.3", .person = "hopper", .crib = "navy", .options = {"--night"}},
                                          {"--night", "--noise", "5"}, 60);
}

// A larger baby (or a camera close to the crib): its body in a sleep sack makes the figure 93 % of the
// crib's height. Against the crib it is a baby (fixed pixel sizes made it a grown-up, with no
// breathing read and no alarm).
TEST(HostProgram, ALargerBabyWhoStopsBreathingRaisesTheApnoeaAlarm) {
  expect_the_stop_raises_the_apnoea_alarm({.scale = "0.6", .person = "hopper", .crib = "wood", .options = {"--body"}},
                                          {"--noise", "3"}, 0);
}

// At night a baby past the crib's rail raises the crib-edge alarm (taken for a parent holding it, it
// raised none).
TEST(HostProgram, AtNightABabyPastTheRailRaisesTheCribEdgeAlarm) {
  if (somnara::testing::built_with_sanitizers())
    GTEST_SKIP() << "the sanitized pipeline analyses about one 1280 x 720 frame a second";
  BreathingHost host;
  std::string why;
  if (!host.start({.scale = "0.3", .person = "whitetee", .crib = "wood", .options = {"--night"}},
                  {"--night", "--noise", "5"}, why))
    GTEST_SKIP() << why;
  std::vector<std::string> lines;
  ASSERT_TRUE(host.connected(lines)) << one_text(lines);
  const double settled = host.settled_fps();
  ASSERT_GT(settled, 0.0) << host.vision().dump();
  if (settled < kFewestFrames) GTEST_SKIP() << "this machine analyses " << settled << " frames a second";
  const double past_from = host.camera().show_and_wait("edge");
  ASSERT_GT(past_from, 0.0);
  std::map<std::string, int> statuses;
  // 20 frames past the edge at the frame rate seen, with room for a busy machine.
  EXPECT_TRUE(somnara::testing::wait_until(
      [&] {
        ++statuses[get_string(host.vision(), "baby_status")];
        return host.alarms("MÉP GIƯỜNG") > 0;
      },
      somnara::testing::scaled(30)))
      << "no crib-edge alarm " << steady_now() - past_from << " s after the baby went past the rail";
  for (const auto& [status, n] : statuses)
    EXPECT_EQ(status.find("Ba mẹ"), std::string::npos) << status << " x" << n << ": nobody holds the baby";
  host.stop();
}

// The larger baby of make-crib-scenes (0.6 scale) breathing on for 100 s on a noisier camera (4 grey
// levels) whose light swells and fades by 8 % over a minute: no apnoea alarm at any time, and a rate
// near 30 in most reads once the window is full. (A breath is accepted only where it stands clearly
// above the picture's noise, and the chest counts as still only where it moves no more than noise:
// this keeps those limits from being set where a breathing baby falls between them.)
TEST(HostProgram, BabyBreathingOnANoisyCameraRaisesNoApnoeaAlarm) {
  if (somnara::testing::built_with_sanitizers())
    GTEST_SKIP() << "the sanitized pipeline analyses about one 1280 x 720 frame a second, too few for the 8 s "
                    "breathing window; BreathingRecorded replays recorded chest readings under the sanitizers";
  BreathingHost host;
  std::string why;
  if (!host.start({.scale = "0.6"}, {"--noise", "4", "--drift", "0.08:60"}, why)) GTEST_SKIP() << why;
  std::vector<std::string> lines;
  ASSERT_TRUE(host.connected(lines)) << one_text(lines);
  const double settled = host.settled_fps();
  ASSERT_GT(settled, 0.0) << host.vision().dump();
  if (settled < kFewestFrames) GTEST_SKIP() << "this machine analyses " << settled << " frames a second";

  // From the first rate on, 100 s: more than three times the 25 s after which a chest that shows no
  // breath raises the alarm.
  if (!somnara::testing::wait_until([&] { return get_value(host.vision(), "breathing_bpm").is_number(); }, 60)) {
    // As at rest above: a machine that slowed down after the first seconds says so itself.
    const Record v = host.vision();
    if (BreathingHost::fps_of(v) < kFewestFrames) GTEST_SKIP() << "this machine slowed to " << v.dump();
    FAIL() << "no breathing rate within 60 s: " << v.dump();
  }
  std::vector<double> fps, rates;
  int reads = 0;
  std::map<std::string, int> statuses;
  for (const double end = steady_now() + 100.0; steady_now() < end;) {
    const Record v = host.vision();
    const Record& bpm = get_value(v, "breathing_bpm");
    ++reads;
    if (bpm.is_number()) rates.push_back(bpm.get<double>());
    ++statuses[get_string(v, "breathing_status")];
    fps.push_back(BreathingHost::fps_of(v));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  std::string seen;
  for (const auto& [status, n] : statuses) seen += status + " x" + std::to_string(n) + "; ";
  // Too few frames leave a breath too few samples to stand out from the noise: not judged.
  if (median(fps) < kFewestFrames)
    GTEST_SKIP() << "this machine analysed " << median(fps) << " frames a second (statuses: " << seen << ")";
  EXPECT_EQ(host.apnoea_alarms(), 0u) << "an apnoea alarm for a breathing baby; statuses: " << seen;
  if (median(fps) < kFewestFramesForTheRate)
    GTEST_SKIP() << "no alarm; the rate is not judged at " << median(fps) << " frames a second (statuses: " << seen
                 << ")";
  EXPECT_GE(rates.size(), reads / 2u) << "a rate in " << rates.size() << " of " << reads << " reads; " << seen;
  EXPECT_GE(median(rates), 27.0) << seen;
  EXPECT_LE(median(rates), 36.0) << seen;
  host.stop();
}
