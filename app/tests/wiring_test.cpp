// The host's connections from detector callbacks to the alert desk, on a real desk.
#include "app/wiring.hpp"

#include "common/json_file.hpp"

#include "testing/fake_http.hpp"
#include "testing/support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>

using namespace somnara;
using somnara::testing::TempDir;

namespace {

struct Desk {
  TempDir home;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<AlarmDesk> desk = std::make_shared<AlarmDesk>(
      Record{{"sound_alert_on_mac", false}, {"alert_cooldown_seconds", 60}}, home.path(),
      AlarmDeskOptions{.clock = clock, .start_bot_thread = false});
  ~Desk() { desk->stop(); }
  size_t count(const std::string& type) const { return desk->get_events(5000, type).size(); }
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& e : desk->get_events(100)) out.push_back(e["type"]);
    return out;
  }
};

cv::Mat picture() { return cv::Mat(48, 64, CV_8UC3, cv::Scalar(0, 0, 255)); }

// A classifier that hears the same thing in every window (the given class scores, the rest zero),
// or two things in turn, one window each.
class SteadyClassifier final : public AudioClassifier {
 public:
  explicit SteadyClassifier(std::map<int, float> s, std::map<int, float> in_turn = {}) {
    for (const auto& heard : {s, in_turn}) {
      if (heard.empty() && !scores_.empty()) break;
      scores_.emplace_back(521, 0.0f);
      for (auto [i, x] : heard) scores_.back()[static_cast<size_t>(i)] = x;
    }
  }
  std::vector<float> classify(std::span<const float>) override { return scores_[next_++ % scores_.size()]; }

 private:
  std::vector<std::vector<float>> scores_;
  size_t next_ = 0;
};

// The real detector on a manual clock, its steps driven by hand, hearing one steady sound.
struct SteadySound {
  std::unique_ptr<AudioCryDetector> det;
  std::shared_ptr<ManualClock> clock;
  SteadySound(std::shared_ptr<ManualClock> c, std::map<int, float> heard, std::map<int, float> in_turn = {})
      : clock(std::move(c)) {
    det = std::make_unique<AudioCryDetector>(
        "/nonexistent/yamnet.tflite",
        AudioCryDetectorOptions{.input = std::make_shared<FakeAudioInput>(),
                                .clock = clock,
                                .load_classifier = [heard, in_turn](const std::string&) {
                                  return std::make_unique<SteadyClassifier>(heard, in_turn);
                                }});
  }
  // `seconds` of the sound, one inference step every half second as the detector's thread runs them.
  void play(double seconds, bool silent = false) {
    for (double t = 0; t < seconds; t += 0.5) {
      const std::vector<float> b = silent ? somnara::testing::silence_block(8000)
                                          : somnara::testing::noise_block(0.2, 8000, static_cast<uint32_t>(t * 2) + 1);
      det->handle_audio_block(b, b.size(), 1);
      clock->advance(0.5);
      det->inference_step();
    }
  }
};

}  // namespace

TEST(Wiring, VisionAlertsBecomeEventsWithThePicture) {
  Desk d;
  VisionCallbacks cb = app::vision_alert_callbacks(d.desk, picture);
  struct Case {
    std::function<void()> fire;
    const char* type;
    const char* message;
  } cases[] = {{cb.on_prone_callback, "prone", "Phát hiện bé nằm sấp"},
               {cb.on_covered_face_callback, "covered_face", "Phát hiện mặt bé bị che"},
               {cb.on_danger_zone_callback, "danger_zone", "Bé đã ra khỏi vùng an toàn của nôi"},
               {cb.on_apnea_callback, "apnea", "Không phát hiện nhịp thở của bé"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(c.fire) << c.type;
    c.fire();
    Record newest = d.desk->get_events(1).at(0);
    EXPECT_EQ(newest["type"], c.type);
    EXPECT_EQ(newest["message"], c.message);
    EXPECT_TRUE(newest["snapshot_url"].is_string()) << "the picture went along: " << newest.dump();
  }
}

// A prone baby makes the tracker call the alert on every frame: one stored event per 30 s cooldown
// of each alert type, the types apart from one another.
TEST(Wiring, VisionAlertsAreStoredOncePerTheirCooldown) {
  Desk d;
  VisionCallbacks cb = app::vision_alert_callbacks(d.desk, picture);
  for (int frame = 0; frame < 15; ++frame) cb.on_prone_callback();  // one second of frames
  EXPECT_EQ(d.count("prone"), 1u);
  cb.on_covered_face_callback();
  EXPECT_EQ(d.count("covered_face"), 1u) << "a type has a gate of its own";
  d.clock->advance(29.9);
  cb.on_prone_callback();
  EXPECT_EQ(d.count("prone"), 1u);
  d.clock->advance(0.1);
  cb.on_prone_callback();
  cb.on_prone_callback();
  EXPECT_EQ(d.count("prone"), 2u);
}

// Ten minutes of a baby who stays face down (or keeps moving), 15 frames a second, while the camera
// picture takes a varying time to come: every repeat that is stored also alerts, so the family hears
// the alarm once per cooldown and never waits two cooldowns for it.
TEST(Wiring, EveryStoredRepeatAlertsHoweverLongThePictureTakes) {
  struct Case {
    const char* type;
    double cooldown;
  } cases[] = {{"prone", 30}, {"motion", 180}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    Desk d;
    somnara::testing::LogCapture logs;
    const double costs[] = {0.06, 0.0, 0.01, 0.13, 0.0};
    size_t pictures = 0;
    VisionCallbacks cb = app::vision_alert_callbacks(d.desk, [&] {
      d.clock->advance(costs[pictures++ % std::size(costs)]);  // the grab and copy of the picture
      return picture();
    });
    const std::function<void()> fire = std::string(c.type) == "motion"
                                           ? std::function<void()>([&] { cb.on_motion_callback(30.0); })
                                           : cb.on_prone_callback;
    for (int frame = 0; frame < 600 * 15; ++frame) {
      fire();
      d.clock->advance(1.0 / 15);
    }
    const std::vector<Record> stored = d.desk->get_events(5000, c.type);
    EXPECT_GE(stored.size(), static_cast<size_t>(600 / (c.cooldown + 0.2)));
    // Telegram is not set up here: each stored repeat opened the gate all the same.
    EXPECT_EQ(logs.count(std::string("Event triggered, not sent to Telegram (Telegram is off for it): [") +
                         (c.type[0] == 'p' ? "PRONE" : "MOTION")),
              stored.size());
    EXPECT_EQ(logs.count("cooldown active"), 0u);
    for (size_t i = 1; i < stored.size(); ++i)
      EXPECT_LT(stored[i - 1]["epoch"].get<double>() - stored[i]["epoch"].get<double>(), c.cooldown + 0.25);
  }
}

// A parent's note or a cluster alert of the same type alerted a moment ago: the detector's next
// repeat is still stored, without a second alarm inside the cooldown.
TEST(Wiring, ARepeatAfterAnotherSourcesAlertIsStoredQuietly) {
  Desk d;
  somnara::testing::LogCapture logs;
  d.desk->trigger_event("prone", "Ba mẹ thấy bé nằm sấp");
  d.clock->advance(5);
  VisionCallbacks cb = app::vision_alert_callbacks(d.desk, picture);
  cb.on_prone_callback();
  EXPECT_EQ(d.count("prone"), 2u);
  EXPECT_EQ(logs.count("Event triggered, not sent to Telegram (Telegram is off for it): [PRONE]"), 1u);
  d.clock->advance(25);
  cb.on_prone_callback();
  EXPECT_EQ(d.count("prone"), 2u) << "the detector's own window runs from its stored repeat";
  d.clock->advance(5);
  cb.on_prone_callback();
  EXPECT_EQ(d.count("prone"), 3u);
  EXPECT_EQ(logs.count("Event triggered, not sent to Telegram (Telegram is off for it): [PRONE]"), 2u);
}

TEST(Wiring, MotionIsStoredAtMostOncePerMotionCooldown) {
  Desk d;
  VisionCallbacks cb = app::vision_alert_callbacks(d.desk, [] { return cv::Mat(); });
  for (int frame = 0; frame < 30; ++frame) cb.on_motion_callback(25.0);  // one moving second
  EXPECT_EQ(d.types(), (std::vector<std::string>{"motion"}));
  EXPECT_EQ(d.desk->get_events(1).at(0)["message"], "Bé cử động nhiều (mức 25.0)");
  d.clock->advance(179.9);  // the configured 60 s is raised to three minutes for motion
  cb.on_motion_callback(30.0);
  EXPECT_EQ(d.types().size(), 1u);
  d.clock->advance(0.2);
  cb.on_motion_callback(30.0);
  EXPECT_EQ(d.types().size(), 2u);
}

// Ten minutes of a baby crying and coughing, with a choking gasp between the cries (a gasp in a
// crying window is no choke): each kind becomes one event (and one snapshot) per one-minute
// cooldown, not one per half-second step, and older events of other kinds stay in the log.
TEST(Wiring, ASteadySoundIsOneEventPerCooldownOfEachKind) {
  Desk d;
  d.desk->log_manual_health_event("spit_up", "Bé trớ sữa sau bữa tối");
  SteadySound sound(d.clock, {{20, 0.6f}, {42, 0.6f}}, {{42, 0.6f}, {39, 0.6f}});
  ASSERT_TRUE(sound.det->has_classifier());
  auto napbook = std::make_shared<NapBook>(d.home.path(), NapBookOptions{.clock = d.clock});
  app::wire_audio_callbacks(*sound.det, d.desk, picture, napbook);
  sound.play(600);
  for (const char* type : {"cry", "cough", "choke"}) EXPECT_EQ(d.count(type), 10u) << type;
  const Record totals = read_json_file(d.home / "daily_delta_log.json").value["daily_totals"];
  EXPECT_EQ(totals["cough_count"], 10) << "the sleep log counts the same events";
  EXPECT_EQ(totals["choke_risk_count"], 10);
  EXPECT_EQ(d.count("spit_up"), 1u);
  EXPECT_EQ(d.desk->get_events(5000).size(), 31u);
  size_t snapshots = 0;
  for (const auto& e : fs::recursive_directory_iterator(d.desk->snapshots_dir()))
    snapshots += e.is_regular_file();
  EXPECT_EQ(snapshots, 30u);

  // The stored ones are a minute apart while the sound lasts.
  const std::vector<Record> coughs = d.desk->get_events(5000, "cough");
  for (size_t i = 1; i < coughs.size(); ++i)
    EXPECT_NEAR(coughs[i - 1]["epoch"].get<double>() - coughs[i]["epoch"].get<double>(), 60.0, 0.51);
}

// The gate follows each type's own cooldown and the setting as it stands; whimpers are finished
// episodes and are all kept.
TEST(Wiring, AudioEventsFollowTheirTypesCooldown) {
  Desk d;
  SteadySound cough(d.clock, {{42, 0.6f}});
  app::wire_audio_callbacks(*cough.det, d.desk, [] { return cv::Mat(); }, nullptr, nullptr, nullptr);
  cough.play(61);
  EXPECT_EQ(d.count("cough"), 2u) << "60 s apart with the one-minute setting";
  d.desk->update_config(Record{{"alert_cooldown_seconds", 300}});
  cough.play(240);
  EXPECT_EQ(d.count("cough"), 2u);
  cough.play(60);
  EXPECT_EQ(d.count("cough"), 3u) << "five minutes after the last one";

  SteadySound fuss(d.clock, {{21, 0.13f}});
  app::wire_audio_callbacks(*fuss.det, d.desk, [] { return cv::Mat(); }, nullptr, nullptr, nullptr);
  for (int i = 0; i < 4; ++i) {
    fuss.play(1.5);
    fuss.play(2, /*silent*/ true);
  }
  EXPECT_EQ(d.count("whimper"), 4u);
}

TEST(Wiring, VisionAlertsButMotionAreCountedInTheSleepLog) {
  Desk d;
  auto napbook = std::make_shared<NapBook>(d.home.path(), NapBookOptions{.clock = d.clock});
  VisionCallbacks cb = app::vision_alert_callbacks(d.desk, [] { return cv::Mat(); }, napbook);
  cb.on_prone_callback();
  cb.on_covered_face_callback();
  cb.on_apnea_callback();
  cb.on_danger_zone_callback();
  cb.on_motion_callback(40.0);
  EXPECT_EQ(d.types().size(), 5u);
  const Record log = read_json_file(d.home / "daily_delta_log.json").value;
  EXPECT_EQ(log["daily_totals"]["covered_face_count"], 2);
  EXPECT_EQ(log["daily_totals"]["apnea_count"], 1);
  std::vector<std::string> logged;
  for (const auto& e : log["recent_events"]) logged.push_back(e["type"]);
  EXPECT_EQ(logged, (std::vector<std::string>{"danger_zone", "apnea", "covered_face", "prone"}));
  EXPECT_EQ(log["recent_events"][0]["details"], "Bé đã ra khỏi vùng an toàn của nôi");
}

TEST(Wiring, VisionAlertsAlsoRecordClipsFromTheAnnotatedFrames) {
  Desk d;
  auto vault = std::make_shared<ClipVault>(Record{{"post_roll_seconds", 600}}, d.home.path(),
                                           ClipVaultOptions{.ffmpeg_path = "true"});
  VisionCallbacks cb = app::vision_alert_callbacks(d.desk, picture, nullptr, vault);
  ASSERT_TRUE(cb.frame_callback);
  cb.frame_callback(picture());
  ASSERT_EQ(vault->video_buffer_snapshot().size(), 1u);
  EXPECT_EQ(vault->video_buffer_snapshot().at(0).size(), picture().size());
  EXPECT_FALSE(vault->is_recording());
  cb.on_covered_face_callback();
  EXPECT_EQ(vault->recording_event(), "covered_face");
  vault->stop();
}

// Motion often comes seconds before the crib-edge alarm: the alarm takes the motion clip over, so
// it is sent with its video, named after it.
TEST(Wiring, AlarmAfterMotionIsSentWithItsVideo) {
  TempDir home;
  somnara::testing::FakeHttpService telegram;
  telegram.on_json("POST", "/bot.*", Record{{"ok", true}, {"result", Record::object()}});
  // Today's date: retention compares the clip file's real time with this clock.
  auto clock = std::make_shared<ManualClock>(system_clock()->now());
  auto desk = std::make_shared<AlarmDesk>(
      Record{{"sound_alert_on_mac", false}, {"alert_cooldown_seconds", 60}, {"telegram_enabled", true},
             {"telegram_bot_token", "123456:TEST-TOKEN"}, {"telegram_chat_id", "5"}, {"telegram_send_video", true},
             {"telegram_api_base_url", telegram.base_url()}},
      home.path(), AlarmDeskOptions{.clock = clock, .start_bot_thread = false});
  const fs::path encoder =
      home.write("enc", "#!/bin/sh\ncat > /dev/null\nfor a; do last=$a; done\nprintf video > \"$last\"\n");
  fs::permissions(encoder, fs::perms::owner_all);
  auto vault = std::make_shared<ClipVault>(Record{{"fps", 2}, {"pre_roll_seconds", 10}, {"post_roll_seconds", 20}},
                                           home.path(), ClipVaultOptions{.clock = clock, .ffmpeg_path = encoder.string()});
  VisionCallbacks cb = app::vision_alert_callbacks(desk, picture, nullptr, vault);
  const auto camera = [&](double seconds) {
    for (double t = 0; t < seconds; t += 0.5) {
      cb.frame_callback(picture());
      clock->advance(0.5);
    }
  };
  camera(5);
  cb.on_motion_callback(25.0);
  EXPECT_EQ(vault->recording_event(), "motion");
  camera(6);
  cb.on_danger_zone_callback();
  EXPECT_EQ(vault->recording_event(), "danger_zone");
  camera(21);
  vault->stop();
  ASSERT_TRUE(somnara::testing::wait_until([&] { return !telegram.requests_matching(".*/sendVideo").empty(); }, 30));
  const auto sent = telegram.requests_matching(".*/sendVideo");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].field("caption").find("Bé đã ra khỏi vùng an toàn của nôi"), std::string::npos);
  EXPECT_EQ(sent[0].parts.at("video").filename.substr(sent[0].parts.at("video").filename.size() - 16),
            "_danger_zone.mp4");
  EXPECT_EQ(desk->get_events(10, "motion").size(), 1u);
  desk->stop();
}

TEST(Wiring, MotionRecordsOnlyWhenItPassesTheGate) {
  Desk d;
  auto vault = std::make_shared<ClipVault>(Record{{"post_roll_seconds", 0}}, d.home.path(),
                                           ClipVaultOptions{.ffmpeg_path = "true"});
  VisionCallbacks cb = app::vision_alert_callbacks(d.desk, picture, nullptr, vault);
  cb.frame_callback(picture());
  somnara::testing::LogCapture log;
  cb.on_motion_callback(25.0);
  EXPECT_EQ(vault->recording_event(), "motion");
  // Each clip ends in one encoder line ("true" writes nothing, so it is not kept).
  ASSERT_TRUE(log.wait_for("[ClipVault] Encoding failed"));
  cb.on_motion_callback(25.0);  // inside the motion cooldown: no event, no clip
  vault->stop();
  EXPECT_EQ(log.count("[ClipVault] Encoding failed"), 1u);
  EXPECT_EQ(d.types().size(), 1u);
}

TEST(Wiring, ClipCaptionNamesTheEventAndTheSpan) {
  const std::vector<std::array<std::string, 3>> cases = {
      {"Bé đang khóc", "2025-03-14/14h05p09_den_14h05p39_cry",
       "🎥 <b>Video sự kiện: Bé đang khóc</b>\n🕒 14:05:09 → 14:05:39 (2025-03-14)"},
      {"Nguy cơ sặc / nghẹn <x>", "2025-03-15/23h59p50_den_00h00p20_choke",
       "🎥 <b>Video sự kiện: Nguy cơ sặc / nghẹn &lt;x&gt;</b>\n🕒 23:59:50 → 00:00:20 (2025-03-15)"},
      {"A & B", "odd-name", "🎥 <b>Video sự kiện: A &amp; B</b>"},
  };
  for (const auto& [title, base, expected] : cases) EXPECT_EQ(app::clip_caption(title, base), expected) << base;
}

// ---- crying alerts and Gemini's second look ----------------------------------------------------

namespace {

const std::string kCryKey = "AIzaSyWiringTest0123456789abcdefghijklmn";

Record cry_answer(bool should_alert) {
  Record answer{{"should_alert", should_alert}, {"baby_state", "self_soothing"}, {"diagnosis_vi", "Bé tự dỗ"}};
  Record part{{"text", answer.dump()}};
  Record content{{"role", "model"}, {"parts", Record::array({part})}};
  return Record{{"candidates", Record::array({Record{{"content", content}}})}};
}

struct CryRig {
  Desk d;
  std::unique_ptr<somnara::testing::FakeHttpService> gemini = std::make_unique<somnara::testing::FakeHttpService>();
  std::shared_ptr<GeminiHybridVerifier> verifier;
  std::shared_ptr<app::CryCheck> check;
  std::function<void(const Record&)> on_cry;
  explicit CryRig(std::string base_url = "") {
    if (base_url.empty()) base_url = gemini->base_url();
    verifier = std::make_shared<GeminiHybridVerifier>(
        Record{{"gemini_api_key", kCryKey}, {"gemini_api_base_url", base_url}}, d.home.path(),
        GeminiOptions{.clock = d.clock, .request_timeout_s = somnara::testing::scaled(5), .probe_delay_s = 3600});
    check = std::make_shared<app::CryCheck>(verifier, [] { return std::string("Nằm nghiêng"); });
    on_cry = app::cry_handler(d.desk, picture, nullptr, nullptr,
                              [] { return cv::Mat(1024, 1024, CV_8UC3, cv::Scalar(40, 50, 60)); }, check);
  }
  ~CryRig() {
    check->stop();
    verifier->stop();
  }
};

Record telemetry(double seconds, double volume) {
  return Record{{"continuous_seconds", seconds}, {"volume_pct", volume}, {"summary", "Khóc duy trì"}};
}

}  // namespace

TEST(WiringCry, GeminiDecidesWhetherACryBecomesAnEvent) {
  struct Case {
    int answer;  // 1 alert, 0 no alert, -1 service down
    Record telemetry;
    bool event;
    std::string line;
  };
  const std::vector<Case> cases = {
      {0, telemetry(8, 5), false, "[SecondLook] 🩺 Double-Check (cry): alert=False [self_soothing] - Bé tự dỗ"},
      {1, telemetry(2, 1), true, "[SecondLook] 🩺 Double-Check (cry): alert=True [self_soothing] - Bé tự dỗ"},
      {-1, telemetry(8, 5), true, "[SecondLook] ⚠️ Lỗi gọi Gemini verify_crying_alert: "},
      {-1, telemetry(3, 5), false, "[SecondLook] ⚠️ Lỗi gọi Gemini verify_crying_alert: "},
      // Measurements of the wrong shape cannot be judged: the alarm stays on whatever Gemini would say.
      {0, Record::array({8, 5}), true, "[Somnara] ⚠️ Lỗi kiểm tra tiếng khóc, vẫn báo động: "},
  };
  for (const Case& c : cases) {
    somnara::testing::LogCapture logs;
    CryRig rig(c.answer < 0 ? "http://127.0.0.1:" + std::to_string(somnara::testing::free_port()) : "");
    rig.gemini->on_json("POST", "/v1beta/models/[^/]+:generateContent", cry_answer(c.answer == 1));
    rig.on_cry(c.telemetry);
    ASSERT_TRUE(logs.wait_for(c.line, 10)) << c.line;
    // The verdict's line comes before the worker raises the alarm, and a stop in between drops it
    // (nothing is raised while the host shuts down): wait for the event before stopping.
    if (c.event) { EXPECT_TRUE(somnara::testing::wait_until([&] { return !rig.d.types().empty(); }, 10)) << c.line; }
    rig.check->stop();  // the worker has finished with this cry
    EXPECT_EQ(rig.d.types(), c.event ? std::vector<std::string>{"cry"} : std::vector<std::string>{}) << c.line;
    if (c.event) {
      const Record e = rig.d.desk->get_events(1)[0];
      if (c.telemetry.is_object()) {
        EXPECT_EQ(e["message"], "Bé đang khóc: Khóc duy trì");
      }
      EXPECT_FALSE(e.value("snapshot_url", std::string()).empty()) << e.dump();
    }
  }
}

TEST(WiringCry, ChecksRunOffTheDetectorThreadOneAtATime) {
  CryRig rig;
  std::future<void> first, second;  // calls of the cry handler, waited for when they go
  // Gemini's answer is held until the test lets it go, so "while the first cry is being judged" is a
  // fact of the test, not a guess about how fast a loaded machine gets there. Declared after the rig's
  // fake and the calls, so that it lets the answer go before they are waited for.
  somnara::testing::AnswerGate gemini_answer;
  rig.gemini->on("POST", "/v1beta/models/[^/]+:generateContent",
                 [hold = gemini_answer.waiter()](const somnara::testing::RecordedRequest&) {
                   hold();
                   return somnara::testing::FakeResponse::json(cry_answer(true));
                 });
  // The detector's thread only hands the cry over: each call returns while the answer is still held.
  // A handler that waited for the check would not return before the release; the bound only keeps
  // such a fault from hanging the test.
  auto cry = [&](double seconds) { return std::async(std::launch::async, [&rig, seconds] { rig.on_cry(telemetry(seconds, 5)); }); };
  auto returned = [](std::future<void>& call) {
    return call.wait_for(std::chrono::duration<double>(somnara::testing::scaled(10))) == std::future_status::ready;
  };
  first = cry(8);
  EXPECT_TRUE(returned(first));
  ASSERT_TRUE(rig.gemini->wait_for_requests(1, 10));
  second = cry(9);  // while the first is being judged: dropped
  EXPECT_TRUE(returned(second));
  gemini_answer.release();
  EXPECT_TRUE(somnara::testing::wait_until([&] { return rig.d.types().size() == 1; }, 10));
  EXPECT_EQ(rig.gemini->request_count(), 1u);
  // Once the check is done, the next cry is judged (after the desk's cry cooldown, so that it is stored).
  rig.d.clock->advance(61);
  EXPECT_TRUE(somnara::testing::wait_until([&] {
    rig.on_cry(telemetry(10, 5));
    return rig.d.types().size() == 2;
  }, 10));
  EXPECT_EQ(rig.gemini->request_count(), 2u);
}
