// The real program with the networks it ships, watching composed crib scenes on a live RTSP camera
// (the shared make-crib-scenes and rtsp-scene-camera tools: a photograph of a person lying in a
// crib, at a baby's size): what a parent reads in the status and which alarms reach the fake Bot API.
// One program watches several scenes in turn where the alarms of one cannot carry into the next.
// Nothing here depends on how fast the machine is: scenes are watched for a number of analysed
// frames, alarms are waited for with generous limits.
#include "app/host_config.hpp"

#include "common/http_client.hpp"
#include "common/json_file.hpp"
#include "common/process.hpp"

#include "testing/fake_http.hpp"
#include "testing/support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

using namespace somnara;
using somnara::testing::TempDir;
namespace fs = std::filesystem;

namespace {

constexpr const char* kAstronaut = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png";
constexpr const char* kPlayer = "/usr/share/doc/opencv-doc/examples/data/messi5.jpg";
// The texts of a grown-up in the room with the baby gone: never for a baby alone in its crib.
constexpr const char* kGrownUpPose = "Người lớn trong phòng";
constexpr const char* kGrownUpStatus = "Bé đã rời nôi • Người lớn trong phòng";

// Keeps reading a child's output so that it never blocks on a full pipe; the lines are kept.
class OutputDrain {
 public:
  explicit OutputDrain(ChildProcess& child)
      : thread_([this, &child] {
          std::string line;
          while (child.read_line(line, 1.0) || !child.output_ended()) {
            if (line.empty()) continue;
            std::lock_guard<std::mutex> g(m_);
            lines_.push_back(line);
            line.clear();
          }
        }) {}
  ~OutputDrain() { thread_.join(); }  // the child's end of the pipe closes when it is gone
  bool contains(const std::string& needle) const {
    std::lock_guard<std::mutex> g(m_);
    for (const auto& l : lines_)
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }
  std::string text() const {
    std::lock_guard<std::mutex> g(m_);
    std::string s;
    for (const auto& l : lines_) s += l + "\n";
    return s;
  }

 private:
  mutable std::mutex m_;
  std::vector<std::string> lines_;
  std::thread thread_;
};

// The composed scenes on the scene camera; the scene shown is switched through its control file.
// The shared composer's scenes, or (`varied` holding the arguments after the output folder) the
// project's composer of other people, cribs and cloths; the camera's own arguments in `camera_args`
// (a sensor's noise, say). The first scene shown is `first`.
class SceneCamera {
 public:
  bool start(const fs::path& work, std::string& why, const std::vector<std::string>& varied = {},
             const std::vector<std::string>& camera_args = {}, const std::string& first = "empty") {
    const fs::path tools = somnara::testing::shared_dir() / "tools";
    if (!fs::exists(tools / "make-crib-scenes") || !fs::exists(tools / "rtsp-scene-camera")) {
      why = "no crib scene tools beside the project";
      return false;
    }
    if (!fs::exists(kAstronaut) || !fs::exists(kPlayer)) {
      why = "no photographs for the scenes here (python3-skimage, opencv-doc)";
      return false;
    }
    std::vector<std::string> compose = {"/usr/bin/python3", (tools / "make-crib-scenes").string(),
                                        (work / "scenes").string(), "0.3"};
    if (!varied.empty()) {
      compose = {"/usr/bin/python3",
                 (somnara::testing::source_dir() / "testing" / "scenes" / "make-varied-crib-scenes").string(),
                 (work / "scenes").string()};
      compose.insert(compose.end(), varied.begin(), varied.end());
    }
    const ProcessResult made = run_process({.argv = compose, .timeout_s = somnara::testing::scaled(120)});
    if (!made.success()) {
      why = "the crib scenes could not be composed: " + made.out + made.err;
      return false;
    }
    control_ = work / "scene.txt";
    show(first);
    port_ = somnara::testing::free_port();
    std::vector<std::string> argv = {"/usr/bin/python3", (tools / "rtsp-scene-camera").string(), std::to_string(port_),
                                     (work / "scenes").string(), control_.string(), "--fps", "15"};
    argv.insert(argv.end(), camera_args.begin(), camera_args.end());
    child_ = ChildProcess::spawn(argv, {.pipe_stdout = true, .merge_stderr = true}, &why);
    std::string line;
    while (child_ && child_->read_line(line, somnara::testing::scaled(120)))
      if (line.rfind("ready ", 0) == 0) {
        drain_ = std::make_unique<OutputDrain>(*child_);
        return true;
      }
    why = "the scene camera did not start: " + why + line;
    return false;
  }
  ~SceneCamera() {
    if (child_) child_->terminate(1.0);
    drain_.reset();
  }
  void show(const std::string& scene) const {
    const fs::path tmp = control_.string() + ".tmp";
    std::ofstream(tmp) << scene;
    fs::rename(tmp, control_);
  }
  std::string url() const { return "rtsp://127.0.0.1:" + std::to_string(port_) + "/cam"; }
  std::string log() const { return drain_ ? "scene camera:\n" + drain_->text() : ""; }

 private:
  fs::path control_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> child_;
  std::unique_ptr<OutputDrain> drain_;
};

// One `somnara` on its own installation folder with the shipped models, the crib zone of the
// scenes and Telegram at a fake Bot API.
class Monitor {
 public:
  Monitor(const fs::path& home, const SceneCamera& camera) : home_(home) {
    bot_.on_json("POST", "/bot.*", Record{{"ok", true}, {"result", Record{{"message_id", 1}}}});
    bot_.on_json("GET", "/bot.*", Record{{"ok", true}, {"result", Record::array()}});
    const fs::path models = somnara::testing::source_dir() / "models";
    fs::create_directories(home / "models");
    for (const char* f : {app::kDefaultPoseNetwork, app::kDefaultFaceDetector})
      fs::copy_file(models / f, home / "models" / f);
    port_ = somnara::testing::free_port();
    EXPECT_FALSE(write_json_atomic(
        home / "config.json",
        somnara::testing::offline_settings(Record{
            {"web_port", port_},
            {"camera_source_type", "rtsp"},
            {"camera_rtsp_url", camera.url()},
            // The crib of the scenes, as fractions of the 1280 x 720 picture.
            {"safe_zone_left", 0.21875},
            {"safe_zone_right", 0.78125},
            {"safe_zone_top", 0.15278},
            {"safe_zone_bottom", 0.88889},
            {"sound_alert_on_mac", false},
            {"record_on_event", false},
            {"cute_moments_enabled", false},
            {"telegram_enabled", true},
            {"telegram_bot_token", "123456:scenes"},
            {"telegram_chat_id", "42"},
            {"telegram_api_base_url", bot_.base_url()}}),
        2, 0600));
    std::string why;
    child_ = ChildProcess::spawn({somnara::testing::host_binary(), "--home", home.string()},
                                 {.pipe_stdout = true,
                                  .merge_stderr = true,
                                  .extra_env = {"SOMNARA_NO_LAN_SCAN=1", "SOMNARA_AUDIO_OUT=null"}},
                                 &why);
    if (!child_) ADD_FAILURE() << why;
    if (child_) drain_ = std::make_unique<OutputDrain>(*child_);
  }
  ~Monitor() {
    if (child_) {
      child_->signal(SIGTERM);
      if (!child_->wait_for(somnara::testing::scaled(30))) child_->terminate(1.0);
    }
    drain_.reset();
  }
  bool ok() const { return child_ != nullptr; }
  std::string log() const { return drain_ ? drain_->text() : ""; }

  // The tracker's part of /api/status; empty while the program does not answer.
  Record vision() const {
    const HttpResponse r = http_get("http://127.0.0.1:" + std::to_string(port_) + "/api/status");
    if (r.status != 200) return Record::object();
    const Record all = Record::parse(r.body, nullptr, false);  // discarded (not an object) when cut off
    return all.is_object() && get_value(all, "vision").is_object() ? all["vision"] : Record::object();
  }
  // Stored events of these types (covered_face, prone, ...).
  size_t events(const std::set<std::string>& types) const {
    const JsonRead r = read_json_file(home_ / "health_events.json");
    size_t n = 0;
    if (r.ok() && r.value.is_array())
      for (const Record& e : r.value) n += types.count(get_string(e, "type"));
    return n;
  }
  // Captions and texts of the alerts sent to the family.
  std::vector<std::string> alerts() const {
    std::vector<std::string> out;
    for (const auto& q : bot_.requests_matching("/bot[^/]+/send(Photo|Message)")) {
      const std::string caption = q.field("caption");
      out.push_back(caption.empty() ? q.field("text") : caption);
    }
    return out;
  }

 private:
  fs::path home_;
  int port_ = 0;
  somnara::testing::FakeHttpService bot_;
  std::unique_ptr<ChildProcess> child_;
  std::unique_ptr<OutputDrain> drain_;
};

struct Reading {
  double at;  // seconds since the watch began
  Record vision;
};

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Reads the status every quarter of a second until about `frames` frames were analysed (counted
// from the status's frame rate) or `until` holds; the readings are returned. A slow machine is waited
// for; a program that analyses no frame for scaled(120) s in a row ends the watch.
std::vector<Reading> watch(const Monitor& m, double frames, const std::function<bool(const Record&)>& until = {}) {
  std::vector<Reading> out;
  const auto t0 = std::chrono::steady_clock::now();
  double analysed = 0, last = 0, last_frame = 0;
  while (analysed < frames && seconds_since(t0) - last_frame < somnara::testing::scaled(120)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    const double now = seconds_since(t0);
    const Record v = m.vision();
    out.push_back({now, v});
    const Record& fps = get_value(v, "fps");
    if (fps.is_number() && fps.get<double>() > 0) {
      analysed += fps.get<double>() * (now - last);
      last_frame = now;
    }
    last = now;
    if (until && until(v)) break;
  }
  return out;
}

// The frames a second the program analysed over a watch (the median of its reads).
double frame_rate(const std::vector<Reading>& readings) {
  std::vector<double> fps;
  for (const Reading& r : readings)
    if (get_value(r.vision, "fps").is_number()) fps.push_back(get_value(r.vision, "fps").get<double>());
  if (fps.empty()) return 0.0;
  std::sort(fps.begin(), fps.end());
  return fps[fps.size() / 2];
}

// The alarms count frames (35 face down): a machine too busy to analyse this many a second would
// take minutes for each, which says nothing of the rules.
constexpr double kJudgedFrameRate = 2.0;

std::string text_of(const Record& v, const char* key) { return get_string(v, key); }

// The baby is found in the crib and both lines read something (the scene has been taken in).
bool baby_seen(const Record& v) {
  return get_value(v, "baby_detected") == Record(true) && text_of(v, "sleep_pose") != "Đang quét..." &&
         text_of(v, "baby_status") != "Đang quét...";
}

// What was shown of one status line, and the smallest time between two of its changes. The first
// text read is no change: it may have stood for a while before the watch began.
struct LineChanges {
  std::vector<std::string> shown;
  double closest = 1e9;
};
LineChanges changes_of(const std::vector<Reading>& readings, const char* key) {
  LineChanges c;
  std::optional<double> last_change;
  for (const Reading& r : readings) {
    const std::string t = text_of(r.vision, key);
    if (t.empty()) continue;
    if (c.shown.empty()) {
      c.shown.push_back(t);
    } else if (c.shown.back() != t) {
      if (last_change) c.closest = std::min(c.closest, r.at - *last_change);
      last_change = r.at;
      c.shown.push_back(t);
    }
  }
  return c;
}

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += "[" + x + "] ";
  return s;
}

bool skip_here(std::string& why) {
  if (somnara::testing::built_with_sanitizers()) {
    // The networks' work is LibTorch's and OpenCV's, which the sanitizers do not instrument; the
    // sanitized program would analyse a few frames a minute. The normal build runs these.
    why = "the shipped networks are too slow in the sanitized program";
    return true;
  }
  if (!fs::exists(somnara::testing::source_dir() / "models" / app::kDefaultPoseNetwork)) {
    why = "the shipped pose network is not in models/";
    return true;
  }
  return false;
}

// Waits for the monitor to follow the baby at rest, then watches `frames` more analysed frames; the
// frame rate of that watch, or -1 (a failure recorded) when the baby was never followed.
double follow_at_rest(const Monitor& m, const SceneCamera& camera, double frames) {
  const std::vector<Reading> settle = watch(m, 100, baby_seen);
  if (settle.empty() || !baby_seen(settle.back().vision)) {
    ADD_FAILURE() << "the baby at rest was never followed: " << (settle.empty() ? "" : settle.back().vision.dump())
                  << m.log() << camera.log();
    return -1;
  }
  return frame_rate(watch(m, frames));
}

// A fresh monitor that followed the camera's baby at rest for `frames` frames without a face alarm.
// None when it did not (a failure is added), or when this machine analyses too few frames a second to
// judge the alarms by (the reason in `why`).
std::unique_ptr<Monitor> followed_at_rest(const fs::path& home, const SceneCamera& camera, double frames, std::string& why) {
  camera.show("rest");
  auto m = std::make_unique<Monitor>(home, camera);
  if (!m->ok()) {
    ADD_FAILURE() << "the monitor did not start";
    return nullptr;
  }
  const double fps = follow_at_rest(*m, camera, frames);
  if (fps < 0.0) return nullptr;
  if (fps < kJudgedFrameRate) {
    why = "this machine analyses " + std::to_string(fps) + " frames a second";
    return nullptr;
  }
  EXPECT_EQ(m->events({"covered_face", "prone"}), 0u) << m->log();
  return m;
}

// Whether an alert whose caption holds `caption` reached the fake Bot API.
bool alert_sent(const Monitor& m, const std::string& caption) {
  for (const std::string& a : m.alerts())
    if (a.find(caption) != std::string::npos) return true;
  return false;
}

constexpr double kWatchFrames = 45;  // more than the prone alarm's 35 frames

}  // namespace

// An empty crib, then the baby at rest, then the baby with a grown-up standing beside the crib: no
// covered-face or prone alarm, the baby is found (never taken for the grown-up), and a steady scene
// gives steady lines even though the frames are analysed by different paths (pose network, face
// alone) in turn: each line changes at most once per its hold time of 3 s.
TEST(CribScenes, EmptyCribRestAndAGrownUpBesideTheCribRaiseNoAlarmAndKeepSteadyLines) {
  std::string why;
  if (skip_here(why)) GTEST_SKIP() << why;
  TempDir work("crib-scenes");
  SceneCamera camera;
  if (!camera.start(work.path(), why)) GTEST_SKIP() << why;
  Monitor m(work / "home", camera);
  ASSERT_TRUE(m.ok());

  const std::vector<Reading> empty = watch(m, 20);
  ASSERT_FALSE(empty.empty());
  const Record& e = empty.back().vision;
  EXPECT_EQ(get_value(e, "baby_detected"), Record(false)) << e.dump() << m.log();
  EXPECT_EQ(text_of(e, "baby_status"), "Bé không có trong nôi") << e.dump();

  camera.show("rest");
  const std::vector<Reading> settle = watch(m, 100, baby_seen);
  ASSERT_TRUE(baby_seen(settle.back().vision)) << settle.back().vision.dump() << m.log() << camera.log();
  const std::vector<Reading> rest = watch(m, kWatchFrames);
  for (const char* key : {"sleep_pose", "baby_status"}) {
    const LineChanges c = changes_of(rest, key);
    // Sampled every quarter of a second: two changes 3 s apart can read as 2.75 s.
    EXPECT_GE(c.closest, 2.5) << key << ": " << joined(c.shown);
  }
  for (const Reading& r : rest) {
    EXPECT_EQ(get_value(r.vision, "baby_detected"), Record(true)) << r.vision.dump();
    EXPECT_EQ(get_value(r.vision, "covered_face"), Record(false)) << r.vision.dump();
  }

  camera.show("adult");
  const std::vector<Reading> adult = watch(m, kWatchFrames);
  for (const Reading& r : adult) {
    EXPECT_NE(text_of(r.vision, "sleep_pose"), kGrownUpPose) << r.vision.dump();
    EXPECT_NE(text_of(r.vision, "baby_status"), kGrownUpStatus) << r.vision.dump();
    EXPECT_EQ(get_value(r.vision, "adult_holding"), Record(false)) << r.vision.dump();
  }
  EXPECT_EQ(get_value(adult.back().vision, "baby_detected"), Record(true)) << adult.back().vision.dump();

  EXPECT_EQ(m.events({"covered_face", "prone", "danger_zone"}), 0u) << m.log();
  EXPECT_TRUE(m.alerts().empty()) << joined(m.alerts());
}

// The baby at rest, then covered: the whole head under a blanket, the face alone under a patch (eyes
// to chin), the head seen from behind (lying face down). Each raises its alarm at the fake Bot API
// and shows it in the status; a covered baby is never shown as a grown-up in the room. A program of
// its own for each, since an alarm and its counters outlast the scene that raised them.
TEST(CribScenes, CoveredAndFaceDownBabiesRaiseTheirAlarms) {
  std::string why;
  if (skip_here(why)) GTEST_SKIP() << why;
  TempDir work("crib-scenes");
  SceneCamera camera;
  if (!camera.start(work.path(), why)) GTEST_SKIP() << why;
  struct Case {
    const char* scene;
    const char* event;          // the stored event's type
    const char* alert_caption;  // in the photo's caption at the Bot API
    const char* status_pose;    // the pose line once the alarm went out
  } cases[] = {
      {"covered", "covered_face", "MẶT BÉ BỊ CHE KHUẤT", "Nguy cơ ngạt (Mặt bị che khuất)"},
      {"covered2", "covered_face", "MẶT BÉ BỊ CHE KHUẤT", "Nguy cơ ngạt (Mặt bị che khuất)"},
      {"prone", "prone", "BÉ NẰM SẤP", "Nằm sấp (Nguy cơ ngạt)"},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scene);
    const std::unique_ptr<Monitor> started = followed_at_rest(work / ("home" + std::to_string(run++)), camera, 10, why);
    if (!started && !why.empty()) GTEST_SKIP() << why;
    if (!started) return;
    const Monitor& m = *started;

    camera.show(c.scene);
    // Four times the alarm's count of frames (35 face down, 15 covered) for it to go out. The two
    // lines are offered one after the other at the end of a frame: the watch waits for both.
    const std::vector<Reading> covered = watch(m, 140, [&](const Record& v) {
      return text_of(v, "sleep_pose") == c.status_pose && text_of(v, "baby_status").rfind("CẢNH BÁO", 0) == 0;
    });
    ASSERT_TRUE(somnara::testing::wait_until([&] { return m.events({c.event}) > 0; }, 60)) << m.log();
    EXPECT_EQ(text_of(covered.back().vision, "sleep_pose"), c.status_pose) << covered.back().vision.dump();
    EXPECT_EQ(text_of(covered.back().vision, "baby_status").rfind("CẢNH BÁO", 0), 0u) << covered.back().vision.dump();
    for (const Reading& r : covered) {
      EXPECT_NE(text_of(r.vision, "sleep_pose"), kGrownUpPose) << r.vision.dump();
      EXPECT_NE(text_of(r.vision, "baby_status"), kGrownUpStatus) << r.vision.dump();
    }
    EXPECT_TRUE(somnara::testing::wait_until([&] { return alert_sent(m, c.alert_caption); }, 30))
        << joined(m.alerts()) << m.log();
  }
}

// Another person as the baby (a young man in a white T-shirt), a wooden crib with a dotted pale sheet,
// and a camera's sensor noise of 3 grey levels: face down, and with a white cloth over eyes, nose and
// mouth, the baby raises its alarm at the fake Bot API, through the camera and the whole program.
TEST(CribScenes, OnAnotherCribWithANoisyCameraFaceDownAndACoveredFaceRaiseTheirAlarms) {
  std::string why;
  if (skip_here(why)) GTEST_SKIP() << why;
  TempDir work("crib-scenes");
  SceneCamera camera;
  if (!camera.start(work.path(), why,
                    {"--person", "whitetee", "--crib", "wood", "--photo", "--only", "rest,prone-dark,cloth-white"},
                    {"--noise", "3"}, "rest"))
    GTEST_SKIP() << why;
  struct Case {
    const char* scene;
    const char* event;
    const char* alert_caption;
  } cases[] = {
      {"prone-dark", "prone", "BÉ NẰM SẤP"},
      {"cloth-white", "covered_face", "MẶT BÉ BỊ CHE KHUẤT"},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scene);
    const std::unique_ptr<Monitor> started = followed_at_rest(work / ("home" + std::to_string(run++)), camera, 20, why);
    if (!started && !why.empty()) GTEST_SKIP() << why;
    if (!started) return;
    const Monitor& m = *started;

    camera.show(c.scene);
    watch(m, 140, [&](const Record&) { return m.events({c.event}) > 0; });
    EXPECT_GT(m.events({c.event}), 0u) << m.log();
    EXPECT_TRUE(somnara::testing::wait_until([&] { return alert_sent(m, c.alert_caption); }, 30))
        << joined(m.alerts()) << m.log();
  }
}
