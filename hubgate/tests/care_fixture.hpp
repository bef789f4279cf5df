#pragma once
// The care pages with their real neighbours in a temporary installation folder: the sleep record,
// the alert desk, the Gemini client and the three trackers, a fake Gemini and a fake Bot API on
// 127.0.0.1, and a manual clock (Monday 2 November 2026, 10:00; the test main fixes TZ).
#include "alarmdesk/alarm_desk.hpp"
#include "common/clock.hpp"
#include "common/json_file.hpp"
#include "cribeye/vision_tracker.hpp"
#include "cryear/audio_cry_detector.hpp"
#include "hubgate/app.hpp"
#include "hubgate/care_api.hpp"
#include "napbook/nap_book.hpp"
#include "raw_http.hpp"
#include "secondlook/gemini_hybrid_verifier.hpp"
#include "testing/fake_http.hpp"
#include "testing/support.hpp"
#include "web_fixture.hpp"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace somnara::testing {

inline const std::string kCareGeminiKey = "AIzaSyTestKey0123456789abcdefghijklmnopq";
inline const std::string kCareBotToken = "123456:SECRET-TOKEN-abcdefghijklmnop";

inline Record gemini_text_answer(const std::string& text) {
  Record part{{"text", text}};
  Record content{{"role", "model"}, {"parts", Record::array({part})}};
  return Record{{"candidates", Record::array({Record{{"content", content}}})}};
}

inline std::string prompt_of(const RecordedRequest& r) {
  const Record b = r.json();
  try {
    return b.at("contents").at(0).at("parts").at(0).at("text").get<std::string>();
  } catch (...) {
    return {};
  }
}

inline std::string story_words(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += (i ? " " : "") + std::string("chữ") + std::to_string(i + 1);
  return s;
}

inline std::string bot_method(const RecordedRequest& r) { return r.path.substr(r.path.rfind('/') + 1); }

inline std::vector<std::string> bot_methods(const std::vector<RecordedRequest>& reqs) {
  std::vector<std::string> out;
  for (const auto& r : reqs) out.push_back(bot_method(r));
  return out;
}

struct CareParts {
  bool desk = true;
  bool tracker = false;
  bool gemini = true;
  bool telegram = true;
  std::shared_ptr<AudioCryDetector> microphone;  // the sound detector; none: the host has no microphone
  // The desk's pace per chat and its wait for each text's answer (its defaults unless a case
  // is about them).
  TelegramPacing telegram_pacing = {};
  double text_answer_timeout_s = AlarmDeskOptions{}.text_answer_timeout_s;
};

class CareFixture {
 public:
  explicit CareFixture(CareParts parts = {}, Record config_changes = Record::object()) {
    gemini_api.on("POST", "/v1beta/models/[^/]+:generateContent",
                  [this](const RecordedRequest& r) { return answer_gemini(r); });
    bot_api.on("POST", "/bot[^/]+/sendMessage", [this](const RecordedRequest&) {
      return FakeResponse::json({{"ok", true}, {"result", {{"message_id", ++message_id}}}});
    });
    bot_api.on("POST", "/bot[^/]+/(pin|unpinAll|unpin)Chat[A-Za-z]*",
               [](const RecordedRequest&) { return FakeResponse::json({{"ok", true}, {"result", true}}); });
    config = Record{{"baby_name", "Bin"},
                    {"baby_birth_date", "2026-09-05"},
                    {"baby_gender", "boy"},
                    {"telegram_enabled", parts.telegram},
                    {"telegram_bot_token", kCareBotToken},
                    {"telegram_chat_id", "111"},
                    {"telegram_api_base_url", bot_api.base_url()},
                    {"gemini_api_base_url", gemini_api.base_url()}};
    if (parts.gemini) config["gemini_api_key"] = kCareGeminiKey;
    for (auto& [k, v] : config_changes.items()) {
      if (v.is_null()) config.erase(k);
      else config[k] = v;
    }
    dir.write("config.json", dump_pretty(config));
    napbook = std::make_shared<NapBook>(dir.path(), NapBookOptions{.clock = clock});
    if (parts.desk)
      desk = std::make_shared<AlarmDesk>(config, dir.path(),
                                         AlarmDeskOptions{.clock = clock,
                                                          .telegram_api_base = bot_api.base_url(),
                                                          .sound_player = std::make_shared<SilentPlayer>(),
                                                          .start_bot_thread = false,
                                                          .telegram_pacing = parts.telegram_pacing,
                                                          .text_answer_timeout_s = parts.text_answer_timeout_s});
    if (parts.gemini)
      gemini = std::make_shared<GeminiHybridVerifier>(
          config, dir.path(), GeminiOptions{.clock = clock, .request_timeout_s = scaled(5), .probe_delay_s = 3600});
    if (parts.tracker) {
      VisionRuntime runtime;
      runtime.pose_loader = [](const fs::path&, const std::string&) { return std::make_unique<StandInPose>(); };
      runtime.clock = clock;
      tracker = std::make_shared<VisionTracker>(VisionTrackerSettings{.width = 320, .height = 240}, dir.path(),
                                                VisionCallbacks{}, VisionCollaborators{}, std::move(runtime));
    }
    app = create_app({.vision_tracker = tracker,
                      .cryear = parts.microphone,
                      .alarmdesk = desk,
                      .napbook = napbook,
                      .config_path = dir / "config.json",
                      .secondlook = gemini,
                      .access = {.clock = clock, .machine_id = "test-machine"},
                      .config_pause = [](double) {},
                      .care = {.start_scheduler = false}});
  }
  ~CareFixture() {
    if (app) app->stop();
    if (gemini) gemini->stop();
    if (desk) desk->stop();
  }

  int serve() {
    if (port == 0) port = app->start("127.0.0.1", 0);
    return port;
  }
  RawResponse call(const std::string& method, const std::string& target, const std::string& body = {},
                   std::vector<std::string> headers = {}) {
    serve();
    if (!body.empty()) headers.push_back("Content-Type: application/json");
    return raw_http(port, method, target, headers, body);
  }
  Record json_call(const std::string& method, const std::string& target, const Record& body = nullptr) {
    RawResponse r = call(method, target, body.is_null() ? std::string() : body.dump());
    EXPECT_EQ(r.status, 200) << method << " " << target << ": " << r.body;
    return r.status == 200 ? Record::parse(r.body) : Record();
  }
  Record enrich(Record summary) { return enrich_summary_with_health_metrics(app->context(), summary); }
  // The camera's audit saw the baby asleep: the sleep record has a day to report on.
  void seen_asleep() { napbook->sync_gemini_wake_state(false); }
  // The parents' measurements as the growth book stores them: date, weight, length.
  void measured(std::initializer_list<std::tuple<const char*, double, double>> list) {
    Record store = Record::array();
    for (const auto& [date, w, h] : list)
      store.push_back(Record{{"date", date}, {"weight_kg", w}, {"height_cm", h}, {"head_circ_cm", nullptr}, {"note", ""}});
    ASSERT_FALSE(write_json_atomic(dir / "baby_growth.json", store));
  }
  Record file(const std::string& name) const { return read_json_file(dir / name).value; }
  std::vector<RecordedRequest> gemini_requests(const std::string& needle) const {
    std::vector<RecordedRequest> out;
    for (const auto& r : gemini_api.requests())
      if (prompt_of(r).find(needle) != std::string::npos) out.push_back(r);
    return out;
  }

  // What the fake Gemini answers, by the kind of prompt.
  static Record story_answer(const std::string& title = "Chú Thỏ Biết Chờ") {
    return Record{{"title", title},
                  {"category", "Ngụ ngôn"},
                  {"source", "Somnara"},
                  {"quote", "Kiên nhẫn là vàng"},
                  {"content", story_words(200)},
                  {"parenting_lesson", "1. Chờ đợi\n2. Lắng nghe"}};
  }
  static Record report_answer() {
    return Record{{"headline_vi", "Bé ngủ ngon"},
                  {"summary_vi", "Giấc ngủ tốt"},
                  {"respiratory_and_reflux_vi", "Thở đều"},
                  {"growth_analysis_vi", "Đúng chuẩn"},
                  {"schedule_advice_vi", "Thức 60 phút"},
                  {"tips_vi", Record::array({"Vỗ ợ hơi", "Ngủ ngửa"})},
                  {"scientific_citations_vi", Record::array({"AAP", "BTS", "WHO"})}};
  }
  static Record growth_answer() {
    return Record{{"growth_status_badge", "Nằm Trong Ngưỡng An Toàn WHO"},
                  {"velocity_evaluation_vi", "Tăng đều theo Gemini, nay 5.8 kg"},
                  {"who_percentile_comparison_vi", "Trong dải"},
                  {"recommendations_vi", Record::array({"Bú đủ"})},
                  {"doctor_quote_vi", "An tâm"}};
  }

  FakeResponse answer_gemini(const RecordedRequest& r) {
    if (gemini_status != 200)
      return FakeResponse::json({{"error", {{"code", gemini_status.load()}, {"message", "busy"}, {"status", "UNAVAILABLE"}}}},
                                gemini_status);
    const std::string p = prompt_of(r);
    Record answer;
    if (p.find("Kể Chuyện") != std::string::npos) answer = story_answer();
    else if (p.find("Tiêu Chuẩn Tăng Trưởng") != std::string::npos) answer = growth_answer();
    else if (p.find("Giấc ngủ Trẻ em đối chiếu") != std::string::npos) answer = report_answer();
    else return FakeResponse::json(gemini_text_answer("ok"));
    FakeResponse out = FakeResponse::json(gemini_text_answer(answer.dump()));
    out.hold = gemini_hold;
    return out;
  }

  class SilentPlayer final : public SoundPlayer {
   public:
    void play(AlertSound) override {}
  };

  FakeHttpService gemini_api;
  FakeHttpService bot_api;
  std::atomic<int> gemini_status{200};
  std::function<void()> gemini_hold;  // an AnswerGate's waiter: Gemini's answers wait for the test
  std::atomic<int> message_id{100};
  TempDir dir{"care"};
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(local_epoch(2026, 11, 2, 10, 0, 0));
  Record config;
  std::shared_ptr<NapBook> napbook;
  std::shared_ptr<AlarmDesk> desk;
  std::shared_ptr<GeminiHybridVerifier> gemini;
  std::shared_ptr<VisionTracker> tracker;
  std::unique_ptr<App> app;
  int port = 0;
};

}  // namespace somnara::testing
