// The settings page's rows: the masked configuration and the switches, over real connections with
// the real tracker, detector and alert desk.
#include "hubgate/setup_api.hpp"

#include "alarmdesk/alarm_desk.hpp"
#include "common/config_store.hpp"
#include "common/setting_ranges.hpp"
#include "cribeye/vision_tracker.hpp"
#include "cryear/audio_cry_detector.hpp"
#include "hubgate/app.hpp"
#include "hubgate/request_records.hpp"
#include "raw_http.hpp"
#include "web_fixture.hpp"
#include "testing/support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <set>
#include <thread>

using namespace somnara;
using namespace somnara::testing;

namespace {

TEST(MaskConfigSecrets, HidesEverySecretAndKeepsTheRest) {
  struct Case {
    const char* key;
    Record stored;
    Record shown;
  } cases[] = {
      {"telegram_bot_token", "123456:ABCDEFGHIJ", "********GHIJ"},
      {"gemini_api_key", "AIzaSyExampleKey9876", "********9876"},
      {"gemini_api_key", "short", "********"},  // too short to show any of it
      {"gemini_api_key", "", ""},
      {"access_key", kKey, "********"},
      {"family_pin", "1234", "********"},
      {"family_pin", "", ""},
      {"camera_rtsp_url", "rtsp://admin:s3cr:et@192.168.1.5:554/stream1", "rtsp://admin:***@192.168.1.5:554/stream1"},
      {"camera_rtsp_url", "rtsp://192.168.1.5:554/stream1", "rtsp://192.168.1.5:554/stream1"},
      {"camera_rtsp_url", "rtsp://admin@192.168.1.5/live", "rtsp://admin@192.168.1.5/live"},
      {"baby_name", "Bin", "Bin"},
      {"cry_threshold", 0.6, 0.6},
  };
  for (const auto& c : cases) {
    Record cfg{{"before", 1}, {c.key, c.stored}, {"after", 2}};
    Record shown = mask_config_secrets(cfg);
    EXPECT_EQ(shown[c.key], c.shown) << c.key << " " << c.stored.dump();
    EXPECT_EQ(shown.dump(), (Record{{"before", 1}, {c.key, c.shown}, {"after", 2}}).dump()) << "order kept";
  }
}

TEST(ToggleKeys, OnlySwitchesMayBeFlipped) {
  for (const char* k : {"cry_alert_enabled", "prone_alert_enabled", "gemini_enabled", "telegram_enabled",
                        "show_baby_box", "show_skeleton", "language", "record_on_event"})
    EXPECT_TRUE(is_toggle_key(k)) << k;
  for (const char* k : {"access_key", "family_pin", "telegram_bot_token", "gemini_api_key", "cry_threshold",
                        "camera_index", "safe_zone_polygon", "", "unknown_key"})
    EXPECT_FALSE(is_toggle_key(k)) << k;
}

class SetupRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    stored_cfg = Record{{"access_key", kKey},
                        {"family_pin", "4321"},
                        {"telegram_bot_token", "123456:ABCDEFGHIJ"},
                        {"gemini_api_key", "AIzaSyExampleKey9876"},
                        {"camera_rtsp_url", "rtsp://admin:pw@10.0.0.2/s"},
                        {"language", "vi"},
                        {"cry_alert_enabled", true}};
    dir.write("config.json", dump_pretty(stored_cfg));
    VisionRuntime runtime;
    runtime.pose_loader = [](const fs::path&, const std::string&) { return std::make_unique<StandInPose>(); };
    tracker = std::make_shared<VisionTracker>(VisionTrackerSettings{.width = 320, .height = 240}, dir.path(),
                                              VisionCallbacks{}, VisionCollaborators{}, std::move(runtime));
    detector = std::make_shared<AudioCryDetector>((dir / "models" / "none.tflite").string());
    desk = std::make_shared<AlarmDesk>(stored_cfg, dir.path(), AlarmDeskOptions{.start_bot_thread = false});
    app = create_app({.vision_tracker = tracker,
                      .cryear = detector,
                      .alarmdesk = desk,
                      .config_path = dir / "config.json",
                      .access = {.machine_id = "test-machine"},
                      .config_pause = [](double) {}});
    port = app->start("127.0.0.1", 0);
    ASSERT_GT(port, 0);
    previous_sink = set_log_sink([this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mu);
      lines.push_back(line);
    });
  }
  void TearDown() override {
    set_log_sink(previous_sink);
    if (app) app->stop();
  }
  RawResponse call(const std::string& method, const std::string& target, const std::string& body = {},
                   std::vector<std::string> headers = {}) {
    if (!body.empty()) headers.push_back("Content-Type: application/json");
    return raw_http(port, method, target, headers, body);
  }
  RawResponse toggle(const std::string& key, bool value) {
    return call("POST", "/api/config/toggle", Record{{"key", key}, {"value", value}}.dump());
  }
  RawResponse update(const Record& body) { return call("POST", "/api/config", body.dump()); }
  Record stored() { return ConfigStore::load(dir / "config.json").config; }
  bool saw(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu);
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  TempDir dir;
  Record stored_cfg;
  std::shared_ptr<VisionTracker> tracker;
  std::shared_ptr<AudioCryDetector> detector;
  std::shared_ptr<AlarmDesk> desk;
  std::unique_ptr<App> app;
  int port = 0;
  LogSink previous_sink;
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST_F(SetupRoutes, ConfigurationIsShownMaskedWhileTheFileKeepsTheValues) {
  const std::string before = read_file(dir / "config.json");
  RawResponse r = call("GET", "/api/config");
  ASSERT_EQ(r.status, 200) << r.body;
  Record shown = Record::parse(r.body);
  EXPECT_EQ(shown["access_key"], "********");
  EXPECT_EQ(shown["family_pin"], "********");
  EXPECT_EQ(shown["telegram_bot_token"], "********GHIJ");
  EXPECT_EQ(shown["gemini_api_key"], "********9876");
  EXPECT_EQ(shown["camera_rtsp_url"], "rtsp://admin:***@10.0.0.2/s");
  EXPECT_EQ(r.body.find(kKey), std::string::npos);
  EXPECT_EQ(read_file(dir / "config.json"), before);
}

TEST_F(SetupRoutes, ASwitchIsStoredPushedAndSetOnTheRunningComponents) {
  RawResponse r = toggle("show_skeleton", true);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(stored()["show_skeleton"].get<bool>());
  EXPECT_TRUE(tracker->show_skeleton.load());
  Record answer = Record::parse(r.body);
  EXPECT_EQ(answer["key"], "show_skeleton");
  EXPECT_EQ(answer["value"], true);
  EXPECT_EQ(answer["config"]["access_key"], "********");
  EXPECT_TRUE(saw("[Somnara AI] Toggle updated: show_skeleton = True"));

  ASSERT_EQ(toggle("cry_alert_enabled", false).status, 200);
  EXPECT_FALSE(detector->cry_alert_enabled());
  EXPECT_FALSE(desk->config()["cry_alert_enabled"].get<bool>()) << "the alert desk got the saved record";
  EXPECT_TRUE(saw("[Somnara AI] Toggle updated: cry_alert_enabled = False"));
}

TEST_F(SetupRoutes, LanguageStoresItsCodeAndAnswersTheBooleanSent) {
  struct Case {
    bool value;
    const char* stored;
  } cases[] = {{true, "en"}, {false, "vi"}};
  for (const auto& c : cases) {
    RawResponse r = toggle("language", c.value);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(stored()["language"], c.stored);
    EXPECT_EQ(Record::parse(r.body)["value"], c.value);
  }
  EXPECT_TRUE(saw("[Somnara AI] Toggle updated: language = True"));
}

TEST_F(SetupRoutes, NonSwitchKeysAreRefusedAndNothingIsSaved) {
  const std::string before = read_file(dir / "config.json");
  for (const char* key : {"access_key", "family_pin", "telegram_bot_token", "cry_threshold", "no_such_key"}) {
    RawResponse r = toggle(key, true);
    EXPECT_EQ(r.status, 400) << key;
    EXPECT_EQ(Record::parse(r.body),
              (Record{{"success", false}, {"error", std::string("Không thể bật/tắt khóa cấu hình này: ") + key}}));
  }
  EXPECT_EQ(read_file(dir / "config.json"), before);
  EXPECT_EQ(desk->config()["access_key"], kKey);
}

TEST_F(SetupRoutes, ADamagedFileIsNeitherOverwrittenNorPushed) {
  dir.write("config.json", "{ \"access_key\": ");
  const std::string before = read_file(dir / "config.json");
  RawResponse r = toggle("cry_alert_enabled", false);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Record::parse(r.body)["success"], false);
  EXPECT_EQ(read_file(dir / "config.json"), before);
  EXPECT_TRUE(detector->cry_alert_enabled());
  EXPECT_TRUE(desk->config()["cry_alert_enabled"].get<bool>());
}

TEST_F(SetupRoutes, RelayedCallersWithoutTheKeyAreRefused) {
  for (auto [method, target] :
       {std::pair{"GET", "/api/config"}, std::pair{"POST", "/api/config/toggle"}, std::pair{"POST", "/api/config"},
        std::pair{"GET", "/api/settings/google-drive"}, std::pair{"POST", "/api/settings/google-drive"},
        std::pair{"POST", "/api/settings/google-drive/scan"}, std::pair{"GET", "/api/system/audit"},
        std::pair{"POST", "/api/test-gemini"}, std::pair{"POST", "/api/test_gemini"}}) {
    RawResponse r = call(method, target, method == std::string("POST") ? R"({"key":"show_skeleton","value":true})" : "",
                         {kRelay});
    EXPECT_EQ(r.status, 401) << target;
    EXPECT_EQ(r.body, R"({"status":"forbidden","message":"Yêu cầu mã PIN bảo vệ gia đình để truy cập."})");
    EXPECT_EQ(call(method, target, method == std::string("POST") ? R"({"key":"show_skeleton","value":true})" : "",
                   {kRelay, "Cookie: somnara_auth=" + kKey})
                  .status,
              200)
        << target;
  }
}

TEST_F(SetupRoutes, AnUpdateCleansTheCribZoneStoresItAndInstallsIt) {
  const std::vector<std::string> keys_before = keys_of(stored());
  RawResponse r = update(Record{{"safe_zone_polygon", Record::parse(R"([[0.1, 0.2], [900, 0.2], [1100, 1440], [-5, " 0.18 "]])")}});
  ASSERT_EQ(r.status, 200) << r.body;
  const Record want_poly = Record::parse("[[0.1, 0.2], [0.9, 0.2], [0.859, 0.99], [0.01, 0.18]]");
  Record cfg = stored();
  EXPECT_EQ(cfg["safe_zone_polygon"], want_poly);
  EXPECT_EQ(cfg["safe_zone_left"], 0.01);
  EXPECT_EQ(cfg["safe_zone_right"], 0.9);
  EXPECT_EQ(cfg["safe_zone_top"], 0.18);
  EXPECT_EQ(cfg["safe_zone_bottom"], 0.99);
  std::vector<std::string> want_keys = keys_before;
  for (const char* k : {"safe_zone_polygon", "safe_zone_left", "safe_zone_right", "safe_zone_top", "safe_zone_bottom"})
    want_keys.push_back(k);
  EXPECT_EQ(keys_of(cfg), want_keys) << "stored keys keep their places, new ones follow";
  struct stat st {};
  ASSERT_EQ(::stat((dir / "config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  SafeZone zone = tracker->safe_zone();
  EXPECT_EQ(zone.polygon, want_poly);
  EXPECT_EQ(zone.left, 0.01);
  EXPECT_EQ(zone.right, 0.9);
  EXPECT_EQ(zone.top, 0.18);
  EXPECT_EQ(zone.bottom, 0.99);
  Record answer = Record::parse(r.body);
  EXPECT_EQ(answer["success"], true);
  EXPECT_EQ(answer["config"]["safe_zone_polygon"], want_poly);
  EXPECT_EQ(answer["config"]["access_key"], "********");

  // A side sent with a valid polygon gives way to the polygon's edge.
  ASSERT_EQ(update(Record{{"safe_zone_top", 0.05},
                          {"safe_zone_polygon", Record::parse("[[0.2, 0.3], [0.8, 0.3], [0.8, 0.9], [0.2, 0.9]]")}})
                .status,
            200);
  EXPECT_EQ(stored()["safe_zone_top"], 0.3);
  EXPECT_EQ(tracker->safe_zone().top, 0.3);

  // Three points are refused with the sides sent beside them; sides sent alone are cleaned one by one.
  const Record three = Record::parse("[[0.1, 0.1], [0.5, 0.1], [0.5, 0.5]]");
  ASSERT_EQ(update(Record{{"safe_zone_polygon", three}, {"safe_zone_left", 640}, {"safe_zone_bottom", -3}}).status, 422);
  EXPECT_EQ(stored()["safe_zone_bottom"], 0.9);
  ASSERT_EQ(update(Record{{"safe_zone_left", 640}, {"safe_zone_bottom", -3}}).status, 200);
  cfg = stored();
  EXPECT_EQ(cfg["safe_zone_polygon"], Record::parse("[[0.2, 0.3], [0.8, 0.3], [0.8, 0.9], [0.2, 0.9]]"));
  EXPECT_EQ(cfg["safe_zone_left"], 0.64);
  EXPECT_EQ(cfg["safe_zone_bottom"], 0.01);
  EXPECT_EQ(cfg["safe_zone_top"], 0.3) << "a side not sent stays";
  zone = tracker->safe_zone();
  EXPECT_EQ(zone.polygon, Record::parse("[[0.2, 0.3], [0.8, 0.3], [0.8, 0.9], [0.2, 0.9]]"));
  EXPECT_EQ(zone.left, 0.64);
  EXPECT_EQ(zone.bottom, 0.01);
  EXPECT_EQ(zone.top, 0.3);
}

// A polygon that is not four corners of numbers (as the tracker reads the file) is refused naming
// the field, before anything of the request is stored: a made-up corner, or one stored as sent,
// would move the crib's edge and the alarm with it.
TEST_F(SetupRoutes, APolygonThatIsNotFourCornersOfNumbersIsRefusedBeforeAnythingHappens) {
  const std::string before = read_file(dir / "config.json");
  const Record zone_before = tracker->safe_zone().polygon;
  for (const char* poly : {"[[0.1, 0.2], [0.3], [0.5, 0.5], [0.1, 0.5]]", "[[0.1, 0.2], 7, [0.5, 0.5], [0.1, 0.5]]",
                           R"([[0.2, "x"], [0.8, 0.2], [0.8, 0.8], [0.2, 0.8]])", "[[0.2, 0.2], [0.8, 0.2], [0.8]]",
                           "[[0.2, 0.2], [0.8, 0.2], [0.8, 0.8]]", "[]", R"([[0.2, true], [0.8, 0.2], [0.8, 0.8], [0.2, 0.8]])"}) {
    RawResponse r = update(Record{{"safe_zone_polygon", Record::parse(poly)}, {"cry_alert_enabled", false}});
    EXPECT_EQ(r.status, 422) << poly;
    EXPECT_EQ(Record::parse(r.body),
              (Record{{"detail", Record::array({Record{{"type", "value_error"},
                                                       {"loc", Record::array({"body", "safe_zone_polygon"})},
                                                       {"msg", "Khung nôi phải gồm 4 điểm [x, y]."},
                                                       {"input", Record::parse(poly)}}})}}))
        << poly;
  }
  EXPECT_EQ(read_file(dir / "config.json"), before);
  EXPECT_TRUE(detector->cry_alert_enabled());
  EXPECT_EQ(tracker->safe_zone().polygon, zone_before);
}

TEST_F(SetupRoutes, SecretsSentBackMaskedOrBlankKeepTheStoredValues) {
  struct Case {
    const char* key;
    Record sent;
    Record stored;
  } cases[] = {
      {"telegram_bot_token", "   ", "123456:ABCDEFGHIJ"},
      {"telegram_bot_token", "********GHIJ", "123456:ABCDEFGHIJ"},
      {"gemini_api_key", "********9876", "AIzaSyExampleKey9876"},
      {"gemini_api_key", "", "AIzaSyExampleKey9876"},
      {"telegram_chat_id", " ", nullptr},
      {"camera_rtsp_url", "rtsp://admin:***@10.0.0.2/s", "rtsp://admin:pw@10.0.0.2/s"},
      // The same camera under another path or its scheme's own port written out.
      {"camera_rtsp_url", "rtsp://admin:***@10.0.0.2:554/live", "rtsp://admin:pw@10.0.0.2:554/live"},
      // Real new values are stored exactly as sent.
      {"camera_rtsp_url", "rtsp://root:new@10.0.0.3/", "rtsp://root:new@10.0.0.3/"},
      {"telegram_bot_token", " 999:NEWTOKENVALUE ", " 999:NEWTOKENVALUE "},
      {"telegram_chat_id", "42", "42"},
  };
  for (const auto& c : cases) {
    const Record before = stored();
    RawResponse r = update(Record{{c.key, c.sent}});
    ASSERT_EQ(r.status, 200) << c.key << " " << r.body;
    EXPECT_EQ(get_value(stored(), c.key), c.stored) << c.key << " sent " << c.sent.dump();
    EXPECT_EQ(get_value(desk->config(), c.key), c.stored) << "pushed";
    EXPECT_EQ(r.body.find("ABCDEFGHIJ"), std::string::npos) << "the answer is masked";
    EXPECT_EQ(r.body.find(":pw@"), std::string::npos);
  }
}

// A family PIN session from outside: the token verify-pin hands out, sent through the tunnel.
std::vector<std::string> pin_session(int port) {
  RawResponse r = raw_http(port, "POST", "/api/auth/verify-pin", {kRelay, "Content-Type: application/json"},
                           R"({"pin": "4321"})");
  EXPECT_EQ(r.status, 200) << r.body;
  return {kRelay, "X-Family-Token: " + Record::parse(r.body)["token"].get<std::string>()};
}

TEST_F(SetupRoutes, WhereSecretsGoChangesOnlyFromHomeOrWithTheAccessKey) {
  stored_cfg["remote_access_url"] = "https://family.example/live";
  stored_cfg["telegram_chat_id"] = "111";
  stored_cfg["google_drive_path"] = "/home/family/Drive";
  dir.write("config.json", dump_pretty(stored_cfg));
  const std::vector<std::string> session = pin_session(port);
  const std::vector<std::string> with_key{kRelay, "Cookie: somnara_auth=" + kKey};
  struct Case {
    const char* key;
    Record value;
  } cases[] = {
      {"telegram_bot_token", "999:ATTACKER-BOT-TOKEN"},
      {"telegram_chat_id", "-100666"},
      {"telegram_recipients", Record::parse(R"([{"chat_id": "666", "name": "x", "enabled": true}])")},
      {"gemini_api_key", "AIzaSyAttackerKey0000"},
      {"remote_access_url", "https://evil.example/x"},
      {"camera_rtsp_url", "rtsp://admin:pw@203.0.113.9/s"},
      {"google_drive_path", "/tmp/elsewhere"},
  };
  for (const auto& c : cases) {
    const std::string before = read_file(dir / "config.json");
    RawResponse r = call("POST", "/api/config", Record{{c.key, c.value}}.dump(), session);
    EXPECT_EQ(r.status, 403) << c.key << " " << r.body;
    EXPECT_EQ(Record::parse(r.body), (Record{{"success", false}, {"error", destination_refusal(c.key)}}));
    EXPECT_EQ(read_file(dir / "config.json"), before) << c.key;
    EXPECT_NE(get_value(desk->config(), c.key), c.value) << "nothing pushed";

    // The access key from outside, and any home request, may.
    ASSERT_EQ(call("POST", "/api/config", Record{{c.key, c.value}}.dump(), with_key).status, 200) << c.key;
    EXPECT_EQ(get_value(stored(), c.key), c.value) << c.key;
    dir.write("config.json", before);
    ASSERT_EQ(update(Record{{c.key, c.value}}).status, 200) << c.key;
    EXPECT_EQ(get_value(stored(), c.key), c.value) << c.key;
    dir.write("config.json", before);
  }
  const std::string before = read_file(dir / "config.json");
  RawResponse r = call("POST", "/api/settings/google-drive", R"({"enabled": true, "path": "/tmp/elsewhere"})", session);
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_EQ(read_file(dir / "config.json"), before);

  // The page sends its whole form back: unchanged places (masked secrets included) pass, and the
  // family's other settings change from anywhere.
  RawResponse shown = call("GET", "/api/config", "", session);
  ASSERT_EQ(shown.status, 200);
  Record form = Record::parse(shown.body);
  form.erase("access_key");
  form.erase("family_pin");
  form["baby_name"] = "Bin";
  form["cry_threshold"] = 0.5;
  r = call("POST", "/api/config", form.dump(), session);
  ASSERT_EQ(r.status, 200) << r.body;
  Record after = stored();
  EXPECT_EQ(after["baby_name"], "Bin");
  EXPECT_EQ(after["cry_threshold"], 0.5);
  for (const char* k : {"telegram_bot_token", "gemini_api_key", "camera_rtsp_url", "telegram_chat_id",
                        "remote_access_url", "google_drive_path"})
    EXPECT_EQ(after[k], stored_cfg[k]) << k;
  r = call("POST", "/api/settings/google-drive", R"({"enabled": true, "path": "/home/family/Drive"})", session);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(stored()["google_drive_enabled"], true);
}

TEST_F(SetupRoutes, AMaskedCameraPasswordNeverFollowsTheAddressElsewhere) {
  tracker->switch_camera(std::string("rtsp://admin:pw@10.0.0.2/s"));
  const std::string before = read_file(dir / "config.json");
  for (const char* sent : {"rtsp://admin:***@203.0.113.9/s", "rtsp://admin:***@10.0.0.2:8554/s",
                           "rtsp://root:***@10.0.0.2/s", "rtsps://admin:***@10.0.0.2/s",
                           "rtsp://admin:***@10.0.0.2.evil.example/s", "rtsp://admin:***@[::1]/s"}) {
    tracker->force_reconnect = false;
    RawResponse r = update(Record{{"camera_rtsp_url", sent}, {"camera_source_type", "rtsp"}, {"baby_name", "X"}});
    EXPECT_EQ(r.status, 400) << sent;
    EXPECT_EQ(Record::parse(r.body)["success"], false);
    EXPECT_EQ(r.body.find(":pw@"), std::string::npos);
    EXPECT_EQ(read_file(dir / "config.json"), before) << sent;
    EXPECT_EQ(camera_source_text(tracker->camera_index()), "rtsp://admin:pw@10.0.0.2/s") << sent;
    EXPECT_FALSE(tracker->force_reconnect.load()) << "the camera was never pointed elsewhere";
  }
  // With no stored password there is nothing to keep: the masked form is refused as well.
  dir.write("config.json", dump_pretty(Record{{"camera_rtsp_url", "rtsp://10.0.0.2/s"}}));
  EXPECT_EQ(update(Record{{"camera_rtsp_url", "rtsp://admin:***@10.0.0.2/s"}}).status, 400);
}

TEST_F(SetupRoutes, TheCameraAddressKeepsTheStreamSchemeRule) {
  const std::string before = read_file(dir / "config.json");
  for (const char* sent : {"http://127.0.0.1:9/cam.mjpg", "https://example.com/x", "file:///etc/passwd",
                           "/dev/video0", " ftp://h/x", "0x10"}) {
    RawResponse r = update(Record{{"camera_rtsp_url", sent}, {"camera_source_type", "rtsp"}});
    EXPECT_EQ(r.status, 400) << sent;
    EXPECT_EQ(Record::parse(r.body)["error"], kCameraSchemeRule) << sent;
    EXPECT_EQ(read_file(dir / "config.json"), before) << sent;
  }
  for (const char* sent : {"rtsps://a:b@10.0.0.7:322/s", "rtsp://10.0.0.7/live", "2", "  "}) {
    EXPECT_EQ(update(Record{{"camera_rtsp_url", sent}}).status, 200) << sent;
    EXPECT_EQ(stored()["camera_rtsp_url"], sent);
  }
}

TEST(CameraStream, AStoredAddressOutsideTheRuleIsNotOpened) {
  LogCapture cap;
  struct Case {
    Record cfg;
    const char* stream;
  } cases[] = {
      {{{"camera_source_type", "rtsp"}, {"camera_rtsp_url", " rtsp://a:b@h/s "}}, "rtsp://a:b@h/s"},
      {{{"camera_source_type", "rtsp"}, {"camera_rtsp_url", "rtsps://h/s"}}, "rtsps://h/s"},
      {{{"camera_source_type", "usb"}, {"camera_rtsp_url", "rtsp://h/s"}}, ""},
      {{{"camera_source_type", "rtsp"}, {"camera_rtsp_url", ""}}, ""},
      {{{"camera_source_type", "rtsp"}, {"camera_rtsp_url", "http://127.0.0.1:9/cam.mjpg"}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(configured_camera_stream(c.cfg), c.stream) << c.cfg.dump();
  ASSERT_EQ(cap.lines().size(), 1u);
  EXPECT_NE(cap.lines()[0].find("camera_rtsp_url"), std::string::npos);
}

// Every numeric field of the settings form has a row in the ranges table, except the crib sides,
// which are cleaned into the frame (pixels or fractions) before they are stored.
TEST_F(SetupRoutes, EveryNumberOutsideItsRangeIsRefusedNamingTheKey) {
  const std::set<std::string> cleaned{"safe_zone_top", "safe_zone_bottom", "safe_zone_left", "safe_zone_right"};
  size_t checked = 0;
  for (const RecordField& f : records::config_update().fields) {
    if (f.kind != FieldKind::integer && f.kind != FieldKind::number) continue;
    if (cleaned.count(f.name)) continue;
    const SettingRange* row = find_setting_range(f.name);
    ASSERT_NE(row, nullptr) << f.name << " has no range";
    ++checked;
    const std::string before = read_file(dir / "config.json");
    const double span = row->max - row->min;
    for (double bad : {row->min - 1, row->max + 1, row->max + span * 1000, -1e300}) {
      Record body{{"baby_name", "changed"}};
      if (row->kind == SettingKind::integer)
        body[f.name] = static_cast<long long>(std::max(-1e15, bad));
      else
        body[f.name] = bad;
      RawResponse r = update(body);
      EXPECT_EQ(r.status, 400) << f.name << " = " << body[f.name].dump();
      EXPECT_NE(Record::parse(r.body)["error"].get<std::string>().find(f.name), std::string::npos) << r.body;
      EXPECT_EQ(read_file(dir / "config.json"), before) << f.name;
    }
    if (row->kind == SettingKind::integer) {
      EXPECT_EQ(update(Record{{f.name, row->min + 0.5}}).status, 422) << f.name << ": a fraction is no whole number";
    }
    for (double good : {row->min, row->max}) {
      ASSERT_EQ(update(Record{{f.name, good}}).status, 200) << f.name << " = " << good;
      EXPECT_EQ(stored()[f.name].get<double>(), good);
    }
    dir.write("config.json", before);
  }
  EXPECT_GE(checked, 10u);
}

TEST_F(SetupRoutes, TheCameraFollowsTheStoredSourceAndReopensOnlyOnAChange) {
  struct Case {
    Record body;
    std::string source;  // the tracker's source afterwards
    bool reconnect;
  } cases[] = {
      // The stored address is no stream while the type is USB.
      {Record{{"camera_rtsp_url", "rtsp://a:b@127.0.0.1:9/x"}}, "0", false},
      {Record{{"camera_source_type", "rtsp"}}, "rtsp://a:b@127.0.0.1:9/x", true},
      // Every later update keeps the stream, without reopening it.
      {Record{{"baby_name", "Bin"}}, "rtsp://a:b@127.0.0.1:9/x", false},
      {Record::object(), "rtsp://a:b@127.0.0.1:9/x", false},
      // A stream type without an address falls back to the USB index.
      {Record{{"camera_rtsp_url", "  "}, {"camera_index", 1}}, "1", true},
      {Record{{"camera_source_type", "usb"}, {"camera_index", 2}}, "2", true},
      {Record{{"camera_index", 2}}, "2", false},
  };
  for (const auto& c : cases) {
    tracker->force_reconnect = false;
    ASSERT_EQ(update(c.body).status, 200) << c.body.dump();
    EXPECT_EQ(camera_source_text(tracker->camera_index()), c.source) << c.body.dump();
    EXPECT_EQ(tracker->force_reconnect.load(), c.reconnect) << c.body.dump();
  }
}

TEST_F(SetupRoutes, ThresholdsAndSwitchesReachTheComponentsOnlyWhenSent) {
  detector->set_cry_threshold(0.3);
  tracker->motion_threshold = 18.0;
  tracker->prone_alert_enabled = true;
  ASSERT_EQ(update(Record{{"cry_threshold", 0.6}, {"prone_alert_enabled", false}, {"cough_alert_enabled", false},
                          {"alert_cooldown_seconds", 45}})
                .status,
            200);
  EXPECT_DOUBLE_EQ(detector->cry_threshold(), 0.6);
  EXPECT_FALSE(tracker->prone_alert_enabled.load());
  EXPECT_FALSE(detector->cough_alert_enabled());
  EXPECT_DOUBLE_EQ(tracker->motion_threshold.load(), 18.0) << "not sent";
  EXPECT_EQ(desk->config()["alert_cooldown_seconds"], 45);

  // Null fields are not sent: nothing changes anywhere.
  ASSERT_EQ(call("POST", "/api/config", R"({"cry_threshold": null, "motion_threshold": null, "prone_alert_enabled": null})").status,
            200);
  EXPECT_DOUBLE_EQ(detector->cry_threshold(), 0.6);
  EXPECT_FALSE(tracker->prone_alert_enabled.load());
  EXPECT_EQ(stored()["cry_threshold"], 0.6);

  ASSERT_EQ(update(Record{{"motion_threshold", 25.5}, {"prone_alert_enabled", true}}).status, 200);
  EXPECT_DOUBLE_EQ(tracker->motion_threshold.load(), 25.5);
  EXPECT_TRUE(tracker->prone_alert_enabled.load());
  EXPECT_DOUBLE_EQ(detector->cry_threshold(), 0.6);

  // A value of the wrong type is refused by the record check, before anything is read.
  EXPECT_EQ(update(Record{{"cry_threshold", "loud"}}).status, 422);
}

TEST_F(SetupRoutes, AFailedSaveChangesNothingAndConcurrentUpdatesKeepEachOthersKeys) {
  dir.write("config.json", "{ \"access_key\": ");
  const std::string damaged = read_file(dir / "config.json");
  RawResponse r = update(Record{{"alert_cooldown_seconds", 45}, {"cry_threshold", 0.9}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Record::parse(r.body)["success"], false);
  EXPECT_EQ(read_file(dir / "config.json"), damaged);
  EXPECT_FALSE(desk->config().contains("alert_cooldown_seconds"));
  EXPECT_NE(detector->cry_threshold(), 0.9);

  dir.write("config.json", dump_pretty(stored_cfg));
  constexpr int kRounds = 15;
  auto writer = [&](const char* key) {
    for (int i = 0; i < kRounds; ++i) EXPECT_EQ(update(Record{{key, std::to_string(i)}}).status, 200);
  };
  std::thread a(writer, "baby_name"), b(writer, "selected_lullaby");
  a.join();
  b.join();
  const Record cfg = stored();
  EXPECT_EQ(cfg["baby_name"], std::to_string(kRounds - 1));
  EXPECT_EQ(cfg["selected_lullaby"], std::to_string(kRounds - 1));
  EXPECT_EQ(cfg["access_key"], kKey);
}

}  // namespace
