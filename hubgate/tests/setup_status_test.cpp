// The settings page's checks: cloud folder, Gemini key test and system audit, with the real
// verifier against a scripted Gemini on 127.0.0.1 and a home folder made by the test.
#include "hubgate/setup_api.hpp"

#include "alarmdesk/alarm_desk.hpp"
#include "cloudmirror/cloud_mirror.hpp"
#include "common/config_store.hpp"
#include "cribeye/vision_tracker.hpp"
#include "cryear/audio_classifier.hpp"
#include "cryear/audio_cry_detector.hpp"
#include "cryear/audio_input.hpp"
#include "fake_gemini.hpp"
#include "hubgate/app.hpp"
#include "raw_http.hpp"
#include "testing/fake_http.hpp"
#include "secondlook/gemini_hybrid_verifier.hpp"
#include "testing/scoped_env.hpp"
#include "testing/support.hpp"
#include "web_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

using namespace somnara;
using namespace somnara::testing;

namespace {

class GreyFrames final : public FrameSource {
 public:
  bool is_opened() const override { return true; }
  bool read(cv::Mat& frame) override {
    frame = cv::Mat(240, 320, CV_8UC3, cv::Scalar(90, 100, 110));
    return true;
  }
  void release() override {}
};

std::shared_ptr<VisionTracker> make_status_tracker(const fs::path& dir) {
  VisionRuntime runtime;
  runtime.pose_loader = [](const fs::path&, const std::string&) { return std::make_unique<StandInPose>(); };
  runtime.open_source = [](const CameraSource&, int, int) { return std::make_unique<GreyFrames>(); };
  return std::make_shared<VisionTracker>(VisionTrackerSettings{.width = 320, .height = 240}, dir, VisionCallbacks{},
                                         VisionCollaborators{}, std::move(runtime));
}

// One application on a fresh installation folder with a fresh home folder.
struct StatusApp {
  explicit StatusApp(const Record& cfg, AppParams params = {}) : home("HOME", home_dir.path().string()) {
    dir.write("config.json", dump_pretty(cfg));
    params.config_path = dir / "config.json";
    params.access = {.machine_id = "test-machine"};
    params.config_pause = [](double) {};
    app = create_app(std::move(params));
    port = app->start("127.0.0.1", 0);
  }
  ~StatusApp() { app->stop(); }
  Record get(const std::string& target, int want = 200) {
    RawResponse r = raw_http(port, "GET", target, {}, "");
    EXPECT_EQ(r.status, want) << target << " " << r.body;
    return Record::parse(r.body, nullptr, false);
  }
  Record post(const std::string& target, const Record& body, int want = 200) {
    RawResponse r = raw_http(port, "POST", target, {"Content-Type: application/json"}, body.dump());
    EXPECT_EQ(r.status, want) << target << " " << r.body;
    return Record::parse(r.body, nullptr, false);
  }
  Record stored() const { return ConfigStore::load(dir / "config.json").config; }

  TempDir home_dir;
  ScopedEnv home;
  TempDir dir;
  std::unique_ptr<App> app;
  int port = 0;
};

TEST(CloudFolderRows, ScanFindsTheFolderAndSavesNothingAndTheFormStoresTheSwitchAndPath) {
  StatusApp s(Record{{"baby_name", "Bin"}, {"google_drive_path", "/keep/me"}});
  const std::string before = s.dir.read("config.json");
  EXPECT_EQ(s.post("/api/settings/google-drive/scan", Record::object()),
            (Record{{"success", false}, {"detected_path", ""}, {"message", "Chưa phát hiện ứng dụng Google Drive trên máy."}}));
  fs::create_directories(s.home_dir / "Library/CloudStorage/GoogleDrive-me@nha.vn/My Drive");
  const std::string found = (s.home_dir / "Library/CloudStorage/GoogleDrive-me@nha.vn/My Drive").string();
  EXPECT_EQ(s.post("/api/settings/google-drive/scan", Record::object()),
            (Record{{"success", true}, {"detected_path", found}, {"message", "Đã tìm thấy Google Drive: " + found}}));
  EXPECT_EQ(s.dir.read("config.json"), before) << "the scan saves nothing";

  // The status shows the chosen folder over the detected one.
  Record status = s.get("/api/settings/google-drive");
  EXPECT_EQ(status["configured_path"], "/keep/me");
  EXPECT_EQ(status["detected_path"], found);
  EXPECT_EQ(status["is_valid"], false);

  struct Case {
    Record body;
    Record enabled;  // stored google_drive_enabled (null: not stored)
    std::string path;
  } cases[] = {
      {Record::object(), nullptr, "/keep/me"},
      {Record{{"enabled", "false"}}, true, "/keep/me"},  // any non-empty text is true
      {Record{{"enabled", 0}}, false, "/keep/me"},
      {Record{{"enabled", Record::array()}, {"path", "  " + found + "\t"}}, false, found},
      {Record{{"path", 12}, {"other", "ignored"}}, false, "12"},
  };
  for (const auto& c : cases) {
    Record answer = s.post("/api/settings/google-drive", c.body);
    EXPECT_EQ(answer["success"], true) << c.body.dump();
    const Record cfg = s.stored();
    EXPECT_EQ(get_value(cfg, "google_drive_enabled"), c.enabled) << c.body.dump();
    EXPECT_EQ(cfg["google_drive_path"], c.path) << c.body.dump();
    EXPECT_EQ(cfg["baby_name"], "Bin");
    EXPECT_EQ(answer["status"], get_google_drive_status(cfg)) << "the status of the record just saved";
  }
  EXPECT_EQ(s.post("/api/settings/google-drive", Record::array({1}), 422).is_object(), true);
}

TEST(CloudFolderRows, ADamagedConfigurationIsNotOverwritten) {
  StatusApp s(Record::object());
  s.dir.write("config.json", "{\"baby_name\": ");
  Record answer = s.post("/api/settings/google-drive", Record{{"enabled", true}}, 500);
  EXPECT_EQ(answer["success"], false);
  EXPECT_EQ(s.dir.read("config.json"), "{\"baby_name\": ");
}


struct GeminiCase {
  const char* name;
  bool verifier;
  std::string stored_key;
  std::string form_key;
  Record want;
};

TEST(GeminiKeyRow, RefusalsComeBeforeTheVerifierInThisOrder) {
  ScopedEnv env("GEMINI_API_KEY", kGeminiKey);  // never consulted by the row
  FakeGemini gemini;
  const Record empty{{"success", false},
                     {"status", "error"},
                     {"error", "Vui lòng nhập Gemini API Key."},
                     {"message", "Vui lòng nhập Gemini API Key."}};
  const Record no_module{{"success", false},
                         {"status", "error"},
                         {"error", "Module Gemini chưa được khởi tạo."},
                         {"message", "Module Gemini chưa được khởi tạo."}};
  const GeminiCase cases[] = {
      {"nothing anywhere", true, "", "", empty},
      {"blank form and stored", true, "   ", "  ", empty},
      {"no verifier, no key", false, "", "", empty},
      {"no verifier, a form key", false, "", kGeminiKey, no_module},
      {"no verifier, a stored key", false, kGeminiKey, "", no_module},
  };
  for (const auto& c : cases) {
    TempDir vdir;
    AppParams p;
    if (c.verifier)
      p.secondlook = std::make_shared<GeminiHybridVerifier>(gemini.config({}, ""), vdir.path(), quiet_options());
    StatusApp s(Record{{"gemini_api_key", c.stored_key}}, std::move(p));
    for (const char* path : {"/api/test-gemini", "/api/test_gemini"})
      EXPECT_EQ(s.post(path, Record{{"api_key", c.form_key}}), c.want) << c.name << " " << path;
  }
  EXPECT_EQ(gemini.service.request_count(), 0u);
}

TEST(GeminiKeyRow, TheFormKeyIsTriedFirstAndTheRunningKeyStays) {
  FakeGemini gemini;
  TempDir vdir;
  auto verifier = std::make_shared<GeminiHybridVerifier>(gemini.config(), vdir.path(), quiet_options());
  StatusApp s(Record{{"gemini_api_key", kGeminiKey}}, AppParams{.secondlook = verifier});
  const std::string typed = "AIzaSyTypedWrong0123456789abcdefghijklmn";
  gemini.set_all([&](const RecordedRequest& r) {
    return r.header("x-goog-api-key") == typed ? gemini_error(400, "INVALID_ARGUMENT", "API key not valid.")
                                                : FakeResponse::json(gemini_answer("ok"));
  });

  // A failure with only "error": the reply's message is that error.
  Record r = s.post("/api/test-gemini", Record{{"api_key", "  " + typed + " "}});
  ASSERT_EQ(gemini.service.request_count(), 1u);
  EXPECT_EQ(gemini.service.requests()[0].header("x-goog-api-key"), typed);
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(r["status"], "error");
  ASSERT_TRUE(r["error"].is_string()) << r.dump();
  EXPECT_EQ(r["message"], r["error"]);
  EXPECT_EQ(r.dump().find(typed), std::string::npos) << "the key is never answered";

  // The verifier still runs with the stored key.
  gemini.service.clear();
  EXPECT_EQ(verifier->_call_gemini_resilient({.contents = "hi", .call_type = "health_probe"}), "ok");
  EXPECT_EQ(gemini.service.requests().at(0).header("x-goog-api-key"), kGeminiKey);

  // No form key: the stored one; a success keeps the verifier's own message.
  gemini.service.clear();
  r = s.post("/api/test_gemini", Record::object());
  EXPECT_EQ(gemini.service.requests().at(0).header("x-goog-api-key"), kGeminiKey);
  EXPECT_EQ(r["success"], true);
  EXPECT_EQ(r["status"], "ok");
  EXPECT_EQ(r["key_health"], "valid");
  ASSERT_TRUE(r["message"].is_string());
  EXPECT_EQ(r["message"].get<std::string>().rfind("✅ API Google Còn Hạn!", 0), 0u) << r["message"];
}

// Presses against a Gemini that never answers: two wait the bounded time and say the test is under
// way, the next is refused at once; the key test never holds the hub's workers.
TEST(GeminiKeyRow, PressesAgainstAHangingGeminiNeverHoldTheHub) {
  FakeGemini gemini;
  AnswerGate gate;
  gemini.set_all([&](const RecordedRequest&) {
    FakeResponse a = FakeResponse::json(gemini_answer("ok"));
    a.hold = gate.waiter();
    return a;
  });
  TempDir vdir;
  auto verifier = std::make_shared<GeminiHybridVerifier>(gemini.config(), vdir.path(), quiet_options());
  StatusApp s(Record{{"gemini_api_key", kGeminiKey}}, AppParams{.secondlook = verifier, .test_answer_wait_s = 0.2});
  for (int i = 0; i < 2; ++i) {
    const Record a = s.post("/api/test-gemini", Record::object());
    EXPECT_EQ(a["status"], "queued") << a;
  }
  const Record busy = s.post("/api/test-gemini", Record::object(), 429);
  EXPECT_EQ(busy["error"], "Đang có lần kiểm tra khóa khác chưa xong; hãy đợi ít giây rồi bấm lại.");
  EXPECT_EQ(s.get("/api/status").is_object(), true);
  gate.release();
  ASSERT_TRUE(wait_until([&] {
    RawResponse r = raw_http(s.port, "POST", "/api/test-gemini", {"Content-Type: application/json"}, "{}");
    return r.status == 200 && Record::parse(r.body)["status"] == "ok";
  }, 30));
}

Record subsystem(const Record& audit, const char* name) { return audit["subsystems"][name]; }

TEST(SystemAuditRow, ReportsEachPartAndTheOverallVerdict) {
  // Without tracker and detector: offline, whatever the files say.
  {
    StatusApp s(Record::object());
    const Record a = s.get("/api/system/audit");
    EXPECT_EQ(a["overall_healthy"], false);
    EXPECT_EQ(subsystem(a, "camera_stream"), (Record{{"status", "offline"}, {"healthy", false}}));
    EXPECT_EQ(subsystem(a, "cryear"), (Record{{"status", "offline"}, {"healthy", false}}));
    std::vector<std::string> keys, sub;
    for (const auto& [k, v] : a.items()) keys.push_back(k);
    for (const auto& [k, v] : a["subsystems"].items()) sub.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "overall_healthy", "subsystems"}));
    EXPECT_EQ(sub, (std::vector<std::string>{"camera_stream", "cryear", "ai_models", "breathing_monitor",
                                             "gemini_hybrid_cloud", "telegram_alerts", "medical_rag_protocols",
                                             "cloudmirror", "folders"}));
    double when = 0;
    EXPECT_TRUE(parse_iso_local(a["timestamp"].get<std::string>(), when)) << a["timestamp"];
    EXPECT_EQ(subsystem(a, "cloudmirror")["example_file_path"], "Chưa kết nối");
  }

  // The settings and files of the other entries.
  struct Case {
    const char* name;
    bool protocols;
    Record cfg;
    const char* gemini;
    const char* telegram;
    const char* rag;
  } cases[] = {
      {"nothing set up", false, Record::object(), "not_configured", "unpaired", "missing"},
      {"key of 10", true, Record{{"gemini_api_key", " 0123456789 "}}, "not_configured", "unpaired", "ready"},
      {"key of 11", false, Record{{"gemini_api_key", "0123456789a"}}, "configured", "unpaired", "missing"},
      {"spaces only", false, Record{{"gemini_api_key", "              "}}, "not_configured", "unpaired", "missing"},
      // The chats of the list count as the desk sends to them.
      {"token with recipients only", false,
       Record{{"telegram_bot_token", "1:abc"}, {"telegram_chat_id", " "},
              {"telegram_recipients", Record::array({Record{{"chat_id", "5"}}})}},
       "not_configured", "off", "missing"},
      {"token only", false, Record{{"telegram_enabled", true}, {"telegram_bot_token", "1:abc"}}, "not_configured",
       "unpaired", "missing"},
      {"token and chat, not switched on", false, Record{{"telegram_bot_token", "1:abc"}, {"telegram_chat_id", "5"}},
       "not_configured", "off", "missing"},
      {"switched on", false,
       Record{{"telegram_enabled", true}, {"telegram_bot_token", "1:abc"}, {"telegram_chat_id", "5"}}, "not_configured",
       "configured", "missing"},
      // A hand edit that left no true or false there reads as the family set it up.
      {"switch of another kind", false,
       Record{{"telegram_enabled", nullptr}, {"telegram_bot_token", "1:abc"}, {"telegram_chat_id", "5"}},
       "not_configured", "configured", "missing"},
      {"switched off", false,
       Record{{"telegram_enabled", false}, {"telegram_bot_token", "1:abc"}, {"telegram_chat_id", "5"}},
       "not_configured", "off", "missing"},
  };
  for (const auto& c : cases) {
    TempDir runtime_dir;
    auto tracker = make_status_tracker(runtime_dir.path());
    auto input = std::make_shared<FakeAudioInput>();
    auto detector = std::make_shared<AudioCryDetector>((runtime_dir / "none.tflite").string(),
                                                       AudioCryDetectorOptions{.input = input});
    StatusApp s(c.cfg, AppParams{.vision_tracker = tracker, .cryear = detector});
    if (c.protocols) s.dir.write("medical_knowledge/infant_first_aid_protocols.json", "[]");
    tracker->start();
    ASSERT_TRUE(detector->start()) << c.name;
    ASSERT_TRUE(wait_until([&] { return tracker->is_running.load() && tracker->camera_connected.load(); })) << c.name;
    const Record a = s.get("/api/system/audit");
    tracker->stop();
    detector->stop();
    EXPECT_EQ(a["overall_healthy"], true) << c.name << ": camera, microphone and pose network run";
    EXPECT_EQ(subsystem(a, "camera_stream")["status"], "online") << c.name;
    EXPECT_EQ(subsystem(a, "breathing_monitor"), (Record{{"status", "watching"}, {"healthy", true}})) << c.name;
    EXPECT_EQ(subsystem(a, "cryear")["status"], "online") << c.name;
    EXPECT_EQ(subsystem(a, "gemini_hybrid_cloud")["status"], c.gemini) << c.name;
    EXPECT_EQ(subsystem(a, "gemini_hybrid_cloud")["healthy"], std::string(c.gemini) == "configured") << c.name;
    EXPECT_EQ(subsystem(a, "telegram_alerts")["status"], c.telegram) << c.name;
    EXPECT_EQ(subsystem(a, "medical_rag_protocols")["status"], c.rag) << c.name;
  }
}

// The check names the networks the running host loaded, whatever their files are called: a pose
// network and face detector that run are never reported missing because some other file is absent.
TEST(SystemAuditRow, NamesEachModelTheHostLoaded) {
  struct NoFaces final : FaceDetector {
    cv::Mat detect(const cv::Mat&) override { return cv::Mat(0, 15, CV_32F); }
  };
  struct Silence final : AudioClassifier {
    std::vector<float> classify(std::span<const float>) override { return std::vector<float>(kClasses, 0.0f); }
  };
  struct Case {
    const char* name;
    bool tracker, face, sound;
    const char* status;
    std::vector<bool> loaded;  // pose network, face detector, sound classifier
  } cases[] = {
      {"all three", true, true, true, "loaded", {true, true, true}},
      {"no sound model (as shipped)", true, true, false, "loaded", {true, true, false}},
      {"pose network only", true, false, false, "loaded", {true, false, false}},
      // The networks' files are there: the camera side that did not start has not loaded them, which
      // is not their being missing.
      {"no camera side", false, false, true, "not_loaded", {false, false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir runtime_dir;
    runtime_dir.write("models/movenet_pose.pt", "x");
    runtime_dir.write("models/yunet_2022.onnx", "x");
    std::shared_ptr<VisionTracker> tracker;
    if (c.tracker) {
      VisionRuntime runtime;
      runtime.pose_loader = [](const fs::path&, const std::string&) { return std::make_unique<StandInPose>(); };
      runtime.open_source = [](const CameraSource&, int, int) { return std::make_unique<GreyFrames>(); };
      runtime.face_loader = [](const fs::path&, cv::Size) { return std::make_unique<NoFaces>(); };
      VisionTrackerSettings settings{.width = 320, .height = 240};
      if (c.face) settings.face_model_path = (runtime_dir / "models" / "yunet_2022.onnx").string();
      else settings.face_model_path = (runtime_dir / "models" / "absent.onnx").string();
      tracker = std::make_shared<VisionTracker>(std::move(settings), runtime_dir.path(), VisionCallbacks{},
                                                VisionCollaborators{}, std::move(runtime));
    }
    AudioCryDetectorOptions audio{.input = std::make_shared<FakeAudioInput>()};
    if (c.sound) audio.load_classifier = [](const std::string&) { return std::make_unique<Silence>(); };
    auto detector = std::make_shared<AudioCryDetector>((runtime_dir / "models" / "yamnet.tflite").string(), audio);
    StatusApp s(Record::object(), AppParams{.vision_tracker = tracker,
                                            .cryear = detector,
                                            .base_dir = runtime_dir.path(),
                                            .pose_model_file = runtime_dir / "models" / "movenet_pose.pt",
                                            .face_model_file = runtime_dir / "models" / "yunet_2022.onnx"});
    Record m = subsystem(s.get("/api/system/audit"), "ai_models");
    EXPECT_EQ(m["status"], c.status);
    EXPECT_EQ(m["healthy"], std::string(c.status) == "loaded");
    ASSERT_EQ(m["models"].size(), 3u) << m.dump();
    const char* names[] = {"pose_network", "face_detector", "sound_classifier"};
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(m["models"][i]["name"], names[i]);
      EXPECT_EQ(m["models"][i]["loaded"], c.loaded[i]) << names[i];
    }
    EXPECT_EQ(m["models"][0]["file"], "models/movenet_pose.pt");
    EXPECT_EQ(m["models"][1]["file"], "models/yunet_2022.onnx");
    EXPECT_EQ(m["models"][2]["file"], audio_classifier_model_file("models/yamnet.tflite"));
    EXPECT_EQ(m["models"][0]["present"], true);
    EXPECT_EQ(m["models"][1]["present"], true);
    EXPECT_EQ(m["models"][2]["present"], false);
  }
}

// A camera side the host could not build (no pose network, or one it cannot load) says why: the
// status's vision record carries the reason instead of nothing, the check names it under the camera
// and the networks, and a network whose file is there is not called missing.
TEST(SystemAuditRow, ACameraSideThatCouldNotStartSaysWhy) {
  const std::string reason = "không nạp được mạng nhận dạng tư thế /srv/models/pose.pt (cannot load pose model)";
  for (const bool file_there : {true, false}) {
    SCOPED_TRACE(file_there ? "the network's file is there" : "no network file");
    TempDir runtime_dir;
    if (file_there) runtime_dir.write("models/pose.pt", "x");
    StatusApp s(Record::object(), AppParams{.base_dir = runtime_dir.path(),
                                            .pose_model_file = runtime_dir / "models" / "pose.pt",
                                            .vision_error = reason});
    EXPECT_EQ(s.get("/api/status")["vision"], (Record{{"unavailable", reason}}));
    const Record a = s.get("/api/system/audit");
    EXPECT_EQ(a["overall_healthy"], false);
    EXPECT_EQ(subsystem(a, "camera_stream"), (Record{{"status", "offline"}, {"healthy", false}, {"reason", reason}}));
    Record m = subsystem(a, "ai_models");
    EXPECT_EQ(m["status"], file_there ? "not_loaded" : "missing");
    EXPECT_EQ(m["reason"], reason);
    EXPECT_EQ(m["models"][0]["present"], file_there);
    EXPECT_EQ(subsystem(a, "breathing_monitor"), (Record{{"status", "offline"}, {"healthy", false}}));
  }
}

// While the alarms cannot reach Telegram (the home's internet down), the check and the status say
// so, since when and how many alarms wait, and the whole is not healthy; once Telegram answers and
// what waited is sent, it is configured again.
TEST(SystemAuditRow, SaysWhenTelegramCannotBeReached) {
  TempDir runtime_dir;
  auto tracker = make_status_tracker(runtime_dir.path());
  auto detector = std::make_shared<AudioCryDetector>((runtime_dir / "none.tflite").string(),
                                                     AudioCryDetectorOptions{.input = std::make_shared<FakeAudioInput>()});
  FakeHttpService bot;
  bot.on_json("POST", "/bot[^/]+/send(Photo|Message)", {{"ok", true}, {"result", {{"message_id", 1}}}});
  const Record cfg{{"telegram_enabled", true},
                   {"telegram_bot_token", "123:SECRET"},
                   {"telegram_chat_id", "5"},
                   {"telegram_api_base_url", "http://127.0.0.1:" + std::to_string(free_port())}};
  auto desk = std::make_shared<AlarmDesk>(
      cfg, runtime_dir.path(),
      AlarmDeskOptions{.start_bot_thread = false,
                       .telegram_pacing = {.private_chat_s = 0, .group_chat_s = 0},
                       .telegram_retry = {.first_wait_s = 0.05, .longest_wait_s = 0.1}});
  StatusApp s(cfg, AppParams{.vision_tracker = tracker, .cryear = detector, .alarmdesk = desk});
  tracker->start();
  ASSERT_TRUE(detector->start());
  ASSERT_TRUE(wait_until([&] { return tracker->is_running.load() && tracker->camera_connected.load(); }));
  EXPECT_EQ(s.get("/api/system/audit")["overall_healthy"], true);

  desk->trigger_event("covered_face", "che mặt");
  ASSERT_TRUE(wait_until([&] { return desk->telegram_health().waiting == 1; }));
  Record a = s.get("/api/system/audit");
  Record t = subsystem(a, "telegram_alerts");
  EXPECT_EQ(t["status"], "unreachable");
  EXPECT_EQ(t["healthy"], false);
  EXPECT_EQ(t["waiting"], 1);
  EXPECT_TRUE(t["since"].is_string() && !t["since"].get<std::string>().empty()) << t;
  EXPECT_TRUE(t["reason"].is_string() && !t["reason"].get<std::string>().empty()) << t;
  EXPECT_EQ(t.dump().find("SECRET"), std::string::npos);
  EXPECT_EQ(a["overall_healthy"], false);
  EXPECT_EQ(s.get("/api/status")["telegram"], t);

  desk->update_config({{"telegram_api_base_url", bot.base_url()}});
  ASSERT_TRUE(wait_until([&] { return desk->telegram_health().waiting == 0; }, 30));
  a = s.get("/api/system/audit");
  EXPECT_EQ(subsystem(a, "telegram_alerts"), (Record{{"status", "configured"}, {"healthy", true}}));
  EXPECT_EQ(a["overall_healthy"], true);
  EXPECT_EQ(s.get("/api/status")["telegram"]["status"], "configured");
  tracker->stop();
  detector->stop();
  desk->stop();
}

// A moments folder that cannot be made (here a file stands in its way) does not stop the
// dashboard; the check names it, and the folder of clips, with the reason.
TEST(SystemAuditRow, NamesAFolderThatCannotBeMade) {
  TempDir elsewhere;
  elsewhere.write("blocked", "x");
  const fs::path moments = elsewhere / "blocked" / "moments";
  StatusApp s(Record{{"moments_dir", moments.string()}});
  s.dir.write("recordings", "not a folder");
  const Record f = subsystem(s.get("/api/system/audit"), "folders");
  EXPECT_EQ(f["status"], "unavailable");
  EXPECT_EQ(f["healthy"], false);
  ASSERT_EQ(f["problems"].size(), 2u) << f;
  EXPECT_EQ(f["problems"][0]["folder"], "moments");
  EXPECT_EQ(f["problems"][0]["path"], moments.string());
  EXPECT_FALSE(f["problems"][0]["reason"].get<std::string>().empty());
  EXPECT_EQ(f["problems"][1]["folder"], "recordings");

  StatusApp fine(Record::object());
  EXPECT_EQ(subsystem(fine.get("/api/system/audit"), "folders"), (Record{{"status", "ready"}, {"healthy", true}}));
}

// The breath is not watched on a machine that analyses too few pictures a second, nor where the picture
// cannot tell the baby's breath from its noise (the tracker notices both), nor when the family switched
// it off: the check says which, and the first two are faults of the whole (no apnoea alarm can come,
// or only for a chest lying clearly still).
TEST(SystemAuditRow, NamesABreathThatIsNotWatched) {
  TempDir runtime_dir;
  auto tracker = make_status_tracker(runtime_dir.path());
  auto detector = std::make_shared<AudioCryDetector>((runtime_dir / "none.tflite").string(),
                                                     AudioCryDetectorOptions{.input = std::make_shared<FakeAudioInput>()});
  StatusApp s(Record::object(), AppParams{.vision_tracker = tracker, .cryear = detector});
  tracker->start();
  ASSERT_TRUE(detector->start());
  ASSERT_TRUE(wait_until([&] { return tracker->is_running.load() && tracker->camera_connected.load(); }));
  tracker->too_few_frames_for_breath = true;
  Record a = s.get("/api/system/audit");
  Record b = subsystem(a, "breathing_monitor");
  EXPECT_EQ(b["status"], "too_few_frames");
  EXPECT_EQ(b["healthy"], false);
  EXPECT_EQ(b["reason"], VisionTracker::kTooFewFramesForBreath);
  EXPECT_TRUE(b["frames_per_second"].is_number()) << b.dump();
  EXPECT_EQ(a["overall_healthy"], false);
  tracker->too_few_frames_for_breath = false;
  tracker->breath_unreadable = true;
  a = s.get("/api/system/audit");
  EXPECT_EQ(subsystem(a, "breathing_monitor"),
            (Record{{"status", "breath_unreadable"}, {"healthy", false}, {"reason", VisionTracker::kBreathUnreadable}}));
  EXPECT_EQ(a["overall_healthy"], false);
  tracker->breathing_monitor_enabled = false;
  a = s.get("/api/system/audit");
  EXPECT_EQ(subsystem(a, "breathing_monitor"), (Record{{"status", "off"}, {"healthy", false}}));
  EXPECT_EQ(a["overall_healthy"], true) << "switched off by the family, not a fault";
  tracker->stop();
  detector->stop();
}

}  // namespace

namespace {

// Settings change while the capture thread reads them on every frame.
TEST(SettingsWhileCapturing, UpdatesAndSwitchesRaceNothing) {
  TempDir runtime_dir;
  auto tracker = make_status_tracker(runtime_dir.path());
  StatusApp s(Record::object(), AppParams{.vision_tracker = tracker});
  tracker->start();
  ASSERT_TRUE(wait_until([&] { return tracker->is_running.load(); }));
  auto toggler = [&] {
    for (int i = 0; i < 10; ++i) {
      s.post("/api/config/toggle", Record{{"key", "show_skeleton"}, {"value", i % 2 == 0}});
      s.post("/api/config/toggle", Record{{"key", "danger_zone_enabled"}, {"value", i % 2 == 1}});
    }
  };
  auto updater = [&] {
    for (int i = 0; i < 10; ++i)
      s.post("/api/config", Record{{"motion_threshold", 10 + i},
                                   {"safe_zone_polygon", Record::parse("[[0.1, 0.1], [0.9, 0.1], [0.9, 0.9], [0.1, 0.9]]")},
                                   {"prone_alert_enabled", i % 2 == 0}});
  };
  std::thread a(toggler), b(updater);
  a.join();
  b.join();
  tracker->stop();
  EXPECT_DOUBLE_EQ(tracker->motion_threshold.load(), 19.0);
  EXPECT_FALSE(tracker->prone_alert_enabled.load());
  EXPECT_EQ(s.stored()["danger_zone_enabled"], true);
}

}  // namespace
