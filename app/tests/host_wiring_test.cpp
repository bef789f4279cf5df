// The host program turns the detectors' callbacks into health events at the alert desk.
#include "app/host_config.hpp"
#include "common/http_client.hpp"
#include "common/json_file.hpp"
#include "common/process.hpp"

#include "cribeye/vision_tracker.hpp"
#include "testing/fake_http.hpp"
#include "testing/read_only_dir.hpp"
#include "testing/support.hpp"
#include "testing/torchscript.hpp"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <random>
#include <sys/stat.h>
#include <thread>

using namespace somnara;
using somnara::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// Starts the real program on a recording of a high tone with a classifier whose infant-cry score
// follows the high-frequency energy of the window. With `with_tracker` the installation holds a pose
// model, so the camera side exists (on a camera that cannot be opened); `extra` adds settings.
const char* kCryClassifier = R"(
def forward(self, x):
    d = x[1:] - x[:-1]
    s = torch.zeros(1, 521)
    s[0, 20] = torch.clamp(torch.sqrt(torch.mean(d * d)) * 2.0, 0.0, 1.0)
    return s
)";

std::unique_ptr<ChildProcess> start_crying(const fs::path& dir, bool with_tracker, const Record& extra = Record::object(),
                                           const char* classifier = kCryClassifier,
                                           const std::vector<float>& recording = somnara::testing::sine_block(3000, 0.3,
                                                                                                            16000 * 4)) {
  const fs::path home = dir / "home";
  somnara::testing::save_torchscript_module(home / "models" / "yamnet.pt", "Classifier", classifier);
  if (with_tracker)
    somnara::testing::save_torchscript_module(home / "models" / "yolov8n-pose.pt", "PoseNet",
                                              "def forward(self, x):\n    return torch.zeros(1, 56, 1)\n");
  Record config{{"web_port", somnara::testing::free_port()}, {"sound_alert_on_mac", false}, {"camera_index", 63}};
  for (const auto& [k, v] : extra.items()) config[k] = v;
  EXPECT_FALSE(write_json_atomic(home / "config.json", somnara::testing::offline_settings(config), 2, 0600));
  EXPECT_TRUE(somnara::testing::write_wav(dir / "cry.wav", recording));

  std::string err;
  auto c = ChildProcess::spawn({somnara::testing::host_binary(), "--home", home.string()},
                               {.pipe_stdout = true, .extra_env = {"SOMNARA_AUDIO_WAV=" + (dir / "cry.wav").string()}},
                               &err);
  if (!c) ADD_FAILURE() << err;
  return c;
}

// The cry events stored so far.
std::vector<Record> cry_events(const fs::path& home) {
  std::vector<Record> out;
  JsonRead r = read_json_file(home / "health_events.json");
  if (r.ok() && r.value.is_array())
    for (const auto& e : r.value)
      if (e.value("type", "") == "cry") out.push_back(e);
  return out;
}

// Runs the program until the sustained "crying" is stored; returns that event. Without Gemini the
// local rule decides, so the event comes once the cry has lasted 6 s.
Record first_cry_event(const fs::path& dir, bool with_tracker) {
  const fs::path home = dir / "home";
  auto c = start_crying(dir, with_tracker);
  if (!c) return {};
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
  // Starting the program (LibTorch, the models) takes most of the wait; the cry itself lasts 4 s.
  EXPECT_TRUE(somnara::testing::wait_until(has_cry, 60)) << "no cry event was stored";
  // The same event is counted in the sleep tracker's hourly log, one minute per crying event.
  Record totals;
  EXPECT_TRUE(somnara::testing::wait_until([&] {
    totals = get_value(read_json_file(home / "daily_delta_log.json").value, "daily_totals");
    return get_int(totals, "crying_count", 0) >= 1;
  }, 10)) << totals.dump();
  EXPECT_EQ(get_double(totals, "crying_minutes", 0), static_cast<double>(get_int(totals, "crying_count", 0)));
  c->signal(SIGTERM);
  EXPECT_TRUE(c->wait_for(somnara::testing::scaled(20)));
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

// With Gemini set up (a fake here), a cry becomes an event only when Gemini's look at the camera's
// four-tile picture says so.
TEST(HostWiring, GeminiDecidesWhetherTheCryReachesTheFamily) {
  for (bool alert : {false, true}) {
    somnara::testing::FakeHttpService gemini;
    const Record answer{{"should_alert", alert}, {"baby_state", "self_soothing"}, {"diagnosis_vi", "Bé tự dỗ"}};
    const Record part{{"text", answer.dump()}};
    const Record content{{"role", "model"}, {"parts", Record::array({part})}};
    gemini.on_json("POST", "/v1beta/models/[^/]+:generateContent",
                   Record{{"candidates", Record::array({Record{{"content", content}}})}});
    TempDir d;
    auto c = start_crying(d.path(), true,
                          Record{{"gemini_api_key", "AIzaSyHostWiring0123456789abcdefghijklmn"},
                                 {"gemini_api_base_url", gemini.base_url()}});
    ASSERT_TRUE(c);
    std::vector<std::string> lines;
    const std::string verdict = std::string("[SecondLook] 🩺 Double-Check (cry): alert=") + (alert ? "True" : "False");
    ASSERT_TRUE(somnara::testing::read_until(*c, verdict, lines, 30)) << verdict;
    const fs::path home = d.path() / "home";
    if (alert) {
      EXPECT_TRUE(somnara::testing::wait_until([&] { return cry_events(home).size() == 1; }, 10));
    } else {
      EXPECT_TRUE(cry_events(home).empty());
    }
    // The check sent the four-tile picture before its prompt, as an alarm check.
    bool checked = false;
    for (const auto& r : gemini.requests()) {
      const Record body = r.json();
      const Record& parts = body["contents"][0]["parts"];
      if (parts.size() == 2 && parts[0].contains("inline_data") &&
          parts[1]["text"].get<std::string>().find("tiếng bé khóc") != std::string::npos)
        checked = true;
    }
    EXPECT_TRUE(checked);
    c->signal(SIGTERM);
    EXPECT_TRUE(c->wait_for(somnara::testing::scaled(20)));
    EXPECT_EQ(c->exit_status(), 0);
    if (!alert) { EXPECT_TRUE(cry_events(home).empty()); }
  }
}

// The check runs beside the detector: while Gemini holds its answer about a cry, a cough heard in
// the same recording still becomes an event at once.
TEST(HostWiring, CoughIsHeardWhileTheCryIsBeingChecked) {
  // Cry score from the high-frequency energy, cough score from the low-frequency rest.
  const char* classifier = R"(
def forward(self, x):
    d = x[1:] - x[:-1]
    hf = torch.sqrt(torch.mean(d * d))
    rms = torch.sqrt(torch.mean(x * x))
    s = torch.zeros(1, 521)
    s[0, 20] = torch.clamp(hf * 2.0, 0.0, 1.0)
    s[0, 42] = torch.clamp((rms - hf) * 3.0, 0.0, 1.0)
    return s
)";
  std::vector<float> recording = somnara::testing::sine_block(3000, 0.3, 16000 * 5);
  const std::vector<float> cough = somnara::testing::sine_block(200, 0.3, 16000 * 4);
  recording.insert(recording.end(), cough.begin(), cough.end());

  somnara::testing::FakeHttpService gemini;
  somnara::testing::AnswerGate cry_check;  // holds the answer about the cry until the cough is in
  const Record part{{"text", R"({"should_alert": true})"}};
  const Record content{{"role", "model"}, {"parts", Record::array({part})}};
  const Record answer{{"candidates", Record::array({Record{{"content", content}}})}};
  gemini.on("POST", "/v1beta/models/[^/]+:generateContent",
            [answer, hold = cry_check.waiter()](const somnara::testing::RecordedRequest& r) {
              if (r.body.find("inline_data") != std::string::npos) hold();  // the cry check, not the key probe
              return somnara::testing::FakeResponse::json(answer);
            });
  TempDir d;
  auto c = start_crying(d.path(), true,
                        Record{{"gemini_api_key", "AIzaSyHostWiring0123456789abcdefghijklmn"},
                               {"gemini_api_base_url", gemini.base_url()}},
                        classifier, recording);
  ASSERT_TRUE(c);
  const fs::path home = d.path() / "home";
  ASSERT_TRUE(somnara::testing::wait_until([&] {
    for (const auto& r : gemini.requests())
      if (r.body.find("inline_data") != std::string::npos) return true;
    return false;
  }, 30));
  auto has = [&](const std::string& type) {
    JsonRead r = read_json_file(home / "health_events.json");
    if (r.ok() && r.value.is_array())
      for (const auto& e : r.value)
        if (e.value("type", "") == type) return true;
    return false;
  };
  EXPECT_TRUE(somnara::testing::wait_until([&] { return has("cough"); }, 20)) << "no cough while the cry was checked";
  EXPECT_FALSE(has("cry"));  // its answer is still held
  cry_check.release();
  c->signal(SIGTERM);
  EXPECT_TRUE(c->wait_for(somnara::testing::scaled(20)));
  EXPECT_EQ(c->exit_status(), 0);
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
                                 somnara::testing::offline_settings(Record{{"web_port", port}, {"camera_source_type", "rtsp"},
                                        {"camera_rtsp_url", camera}, {"sound_alert_on_mac", false}}),
                                 2, 0600));
  auto run = [&](std::vector<std::string>& lines) {
    std::string err;
    auto c = ChildProcess::spawn({somnara::testing::host_binary(), "--home", home.string()}, {.pipe_stdout = true}, &err);
    EXPECT_TRUE(c) << err;
    EXPECT_TRUE(somnara::testing::read_until(*c, "Đang dò tìm kết nối Camera", lines));
    return c;
  };
  {
    std::vector<std::string> lines;
    auto c = run(lines);
    c->signal(SIGTERM);
    ASSERT_TRUE(c->wait_for(somnara::testing::scaled(20)));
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
  ASSERT_TRUE(c->wait_for(somnara::testing::scaled(20)));
  EXPECT_EQ(c->exit_status(), 0);
  EXPECT_EQ(d.read("home/config.json"), broken);
}

// Folders the family pointed elsewhere that cannot be made (a drive not mounted, no permission: here
// under a folder that takes no files) and a recordings folder with a file in its way: the program
// runs, with its camera side and its microphone, and the system check names each folder and why.
// It used to stop at start (code 1) on the moments folder: no dashboard and no alarm of any kind.
TEST(HostFolders, FoldersThatCannotBeMadeLeaveTheAlarmsRunning) {
  TempDir d;
  const fs::path locked = d / "locked";
  fs::create_directories(locked);
  somnara::testing::ReadOnlyDir read_only(locked);
  if (!read_only.active()) GTEST_SKIP() << "no folder could be made read-only here";
  const fs::path home = d / "home";
  fs::create_directories(home);
  std::ofstream(home / "recordings") << "a file where the clips' folder belongs";
  auto c = start_crying(d.path(), /*with_tracker=*/true,
                        Record{{"moments_dir", (locked / "moments").string()},
                               {"google_drive_enabled", true},
                               {"google_drive_path", (locked / "Drive").string()}});
  ASSERT_TRUE(c);
  std::vector<std::string> lines;
  ASSERT_TRUE(somnara::testing::read_until(*c, "Bảng điều khiển đang phục vụ", lines, 60));
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  for (const char* said : {"[VisionTracker] ⚠️ Không tạo được thư mục khoảnh khắc ",
                           "[ClipVault] ⚠️ Không tạo được thư mục video sự kiện ",
                           "[HubGate] ⚠️ Không tạo được thư mục khoảnh khắc "})
    EXPECT_NE(out.find(said), std::string::npos) << said << "\n" << out;

  const int port = get_int(read_json_file(home / "config.json").value, "web_port", 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  Record audit;
  ASSERT_TRUE(somnara::testing::wait_until([&] {
    audit = get_value(http_get(base + "/api/system/audit").json(), "subsystems");
    return get_value(get_value(audit, "cryear"), "status") == "online";
  }, 30)) << audit.dump();
  EXPECT_EQ(audit["camera_stream"]["status"], "online") << "the camera side runs (on a camera it cannot open)";
  EXPECT_EQ(audit["folders"]["status"], "unavailable") << audit.dump();
  ASSERT_EQ(audit["folders"]["problems"].size(), 2u) << audit.dump();
  EXPECT_EQ(audit["folders"]["problems"][0]["path"], (locked / "moments").string());
  EXPECT_EQ(audit["folders"]["problems"][1]["path"], (home / "recordings").string());
  EXPECT_TRUE(audit["cloudmirror"]["problem"].is_string()) << audit["cloudmirror"].dump();
  EXPECT_FALSE(fs::exists(locked / "moments"));

  c->signal(SIGTERM);
  ASSERT_TRUE(c->wait_for(somnara::testing::scaled(20)));
  EXPECT_EQ(c->exit_status(), 0);
}

// A fresh installation (models/ copied as scripts/run does, no intended model) gets the shipped
// network, and that network finds the person in a real photograph.
TEST(HostPoseModel, FreshInstallationFindsThePersonWithTheShippedNetwork) {
  const fs::path shipped = somnara::testing::source_dir() / "models" / app::kDefaultPoseNetwork;
  const fs::path picture = "/usr/share/doc/opencv-doc/examples/data/messi5.jpg";
  if (!fs::exists(picture)) GTEST_SKIP() << "no photograph of a person here (Debian's opencv-doc)";
  if (somnara::testing::built_with_sanitizers()) {
    // LeakSanitizer's exit check crashes on the threads LibTorch leaves after a real inference in
    // this process; the normal build runs this test.
    GTEST_SKIP() << "LibTorch inference in-process is not supported under LeakSanitizer";
  }
  TempDir home;
  fs::create_directories(home / "models");
  fs::copy_file(shipped, home / "models" / app::kDefaultPoseNetwork);
  const app::PoseModelChoice choice = app::choose_pose_model(home.path(), "");
  ASSERT_TRUE(choice.default_network);
  VisionTrackerSettings settings;
  settings.model_path = choice.model_path;
  VisionTracker tracker(settings, home.path());
  tracker.pose_input_size = choice.input_size;  // as the host runs it
  const cv::Mat photo = cv::imread(picture.string());
  ASSERT_FALSE(photo.empty());
  const PoseResult r = tracker._run_pose_model(photo);
  ASSERT_FALSE(r.persons.empty());
  // The player stands in the middle of the 548 x 342 picture, his nose at about (247, 115).
  const PosePerson& p = r.persons[0];
  EXPECT_NEAR(p.keypoints[kNose].x, 247, 25);
  EXPECT_NEAR(p.keypoints[kNose].y, 115, 25);
  EXPECT_LT(p.box[0], 247);
  EXPECT_GT(p.box[2], 247);
}

namespace {
class NobodyPose final : public PoseModel {
 public:
  PoseOutput forward(const cv::Mat&) override { return {{1, 56, 0}, {}}; }
};
}  // namespace

// A fresh installation has only the shipped face detector. A baby whose body lies under a grey
// blanket (the pose network sees nobody) is found by its face alone and tracked on the face-only
// path.
TEST(HostFaceDetector, FreshInstallationTracksAFaceOnlyBabyWithTheShippedDetector) {
  const fs::path shipped = somnara::testing::source_dir() / "models" / app::kDefaultFaceDetector;
  const fs::path picture = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png";
  if (!fs::exists(picture)) GTEST_SKIP() << "no photograph of a face here (Debian's python3-skimage)";
  TempDir home;
  fs::create_directories(home / "models");
  fs::copy_file(shipped, home / "models" / app::kDefaultFaceDetector);
  const app::FaceDetectorChoice choice = app::choose_face_detector(home.path());
  ASSERT_TRUE(choice.default_detector);
  VisionTrackerSettings settings;
  settings.model_path = "stand-in.pt";
  settings.face_model_path = choice.face_model_path;
  VisionRuntime runtime;
  runtime.pose_loader = [](const fs::path&, const std::string&) { return std::make_unique<NobodyPose>(); };
  VisionTracker tracker(settings, home.path(), {}, {}, std::move(runtime));
  ASSERT_TRUE(tracker.has_face_detector());

  // The photograph at 360 x 360 in the middle of a grey crib, everything below the chin under a
  // blanket-grey patch: the face (about 66 x 82 px at 585, 221) is all that shows.
  cv::Mat scene(720, 1280, CV_8UC3, cv::Scalar(112, 112, 112));
  cv::Mat photo = cv::imread(picture.string());
  ASSERT_FALSE(photo.empty());
  cv::resize(photo, photo, cv::Size(360, 360));
  photo.copyTo(scene(cv::Rect(460, 180, 360, 360)));
  scene(cv::Rect(460, 310, 360, 230)).setTo(cv::Scalar(140, 140, 140));
  for (int i = 0; i < 10; ++i) tracker._process_frame(scene);
  EXPECT_TRUE(tracker.baby_detected.load());
  EXPECT_TRUE(tracker.get_status()["baby_detected"].get<bool>());
  const std::optional<std::array<int, 4>> face = tracker.last_face_box.get();
  ASSERT_TRUE(face);
  const double cx = ((*face)[0] + (*face)[2]) / 2.0, cy = ((*face)[1] + (*face)[3]) / 2.0;
  EXPECT_NEAR(cx, 618, 30);
  EXPECT_NEAR(cy, 262, 30);
  EXPECT_NE(tracker.sleep_pose.get(), "Không phát hiện bé");
}

// The host killed at random moments while the family changes settings and a cough keeps raising
// events: every JSON file of the installation parses after every kill, the next start removes
// whatever temporary file a kill left behind, and everything stays private to this account.
TEST(HostPowerCut, KilledAtRandomMomentsItsFilesStayWholeAndPrivate) {
  ::umask(022);
  TempDir d;
  const fs::path home = d / "home";
  // A classifier that hears a cough in every loud window.
  somnara::testing::save_torchscript_module(home / "models" / "yamnet.pt", "Classifier", R"(
def forward(self, x):
    s = torch.zeros(1, 521)
    s[0, 42] = 0.6
    return s
)");
  const int port = somnara::testing::free_port();
  ASSERT_FALSE(write_json_atomic(home / "config.json",
                                 somnara::testing::offline_settings(Record{{"web_port", port}, {"sound_alert_on_mac", false},
                                        {"alert_cooldown_seconds", 0}, {"camera_index", 63}}),
                                 2, 0600));
  ASSERT_TRUE(somnara::testing::write_wav(d / "cough.wav", somnara::testing::sine_block(3000, 0.3, 16000 * 4)));
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  auto start = [&] {
    std::string err;
    auto c = ChildProcess::spawn({somnara::testing::host_binary(), "--home", home.string()},
                                 {.extra_env = {"SOMNARA_AUDIO_WAV=" + (d / "cough.wav").string()}}, &err);
    EXPECT_TRUE(c) << err;
    EXPECT_TRUE(somnara::testing::wait_until([&] { return http_get(base + "/api/auth/status").transport_ok; }, 30));
    return c;
  };
  auto leftovers = [&] {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(home))
      if (is_atomic_temp_name(e.path().filename().string())) out.push_back(e.path());
    return out;
  };
  auto all_json_parse = [&] {
    for (const auto& e : fs::recursive_directory_iterator(home)) {
      if (e.path().extension() != ".json" || !e.is_regular_file()) continue;
      JsonRead r = read_json_file(e.path());
      EXPECT_TRUE(r.ok()) << e.path() << ": " << r.error;
    }
  };
  // PIN changes from home as fast as they go; the current PIN is whatever config.json holds.
  auto change_pins = [&](std::atomic<bool>& stop) {
    for (int i = 0; !stop.load(); ++i) {
      const std::string current = get_string(read_json_file(home / "config.json").value, "family_pin");
      http_post_json(base + "/api/auth/change-pin",
                     Record{{"old_pin", current}, {"new_pin", std::to_string(1000 + i % 9000)}},
                     HttpOptions{.timeout_s = 2});
    }
  };

  std::mt19937 rng(std::random_device{}());
  std::vector<fs::path> left_by_kills;
  // Six lives whatever each one costs: a busy machine makes them longer, not fewer.
  for (int kill = 0; kill < 6; ++kill) {
    auto c = start();
    for (const auto& p : left_by_kills) EXPECT_FALSE(fs::exists(p)) << p << " survived the start";
    std::atomic<bool> stop{false};
    std::thread pins(change_pins, std::ref(stop));
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + rng() % 1200));
    c->signal(SIGKILL);
    ASSERT_TRUE(c->wait_for(somnara::testing::scaled(10)));
    stop = true;
    pins.join();
    all_json_parse();
    left_by_kills = leftovers();
  }

  auto c = start();
  for (const auto& p : left_by_kills) EXPECT_FALSE(fs::exists(p)) << p << " survived the start";
  // The short lives above may all end before the first cough is judged on a slow machine; this
  // last run lives until the cough is stored.
  EXPECT_TRUE(somnara::testing::wait_until(
      [&] {
        JsonRead r = read_json_file(home / "health_events.json");
        return r.ok() && !r.value.empty();
      },
      30))
      << "the cough was heard and stored";
  c->signal(SIGTERM);
  ASSERT_TRUE(c->wait_for(somnara::testing::scaled(20)));
  EXPECT_EQ(c->exit_status(), 0);
  all_json_parse();
  EXPECT_TRUE(leftovers().empty());
  JsonRead events = read_json_file(home / "health_events.json");
  ASSERT_TRUE(events.ok());
  EXPECT_FALSE(events.value.empty()) << "the cough was heard and stored";
  for (const auto& e : fs::recursive_directory_iterator(home)) {
    if (e.is_symlink()) continue;
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, e.is_directory() ? 0700u : 0600u) << e.path();
  }
}
