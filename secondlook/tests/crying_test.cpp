// The crying double-check: the local sound rule, the memory, the rate guard and Gemini's answers.
#include "fake_gemini.hpp"

#include "secondlook/gemini_hybrid_verifier.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace somnara;
using namespace somnara::testing;

namespace {

struct Cry {
  FakeGemini gemini;
  TempDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::unique_ptr<GeminiHybridVerifier> v;
  explicit Cry(Record extra = Record::object()) {
    v = std::make_unique<GeminiHybridVerifier>(gemini.config(extra), dir.path(), quiet_options(clock));
  }
  static cv::Mat mosaic() { return cv::Mat(1024, 1024, CV_8UC3, cv::Scalar(70, 80, 90)); }
  Record run(const Record& telemetry = Record::object(), const cv::Mat& m = mosaic()) {
    return v->verify_crying_alert(m, telemetry, "Nằm nghiêng");
  }
};

Record tele(double seconds, double volume) { return Record{{"continuous_seconds", seconds}, {"volume_pct", volume}}; }

}  // namespace

TEST(CryingCheck, LocalRuleWhenGeminiIsOff) {
  struct Case {
    Record telemetry;
    bool urgent;
  };
  const std::vector<Case> cases = {
      {tele(6.0, 2.0), true}, {tele(5.9, 50), false}, {tele(30, 1.9), false},
      {tele(std::nan(""), 80), false}, {Record::object(), false},
      {Record{{"continuous_seconds", "7.5"}, {"volume_pct", 3}}, true},
  };
  Cry c(Record{{"gemini_verify_alerts", false}});
  for (const Case& k : cases) {
    const Record v = c.run(k.telemetry);
    EXPECT_EQ(v, (Record{{"verified_by_gemini", false},
                         {"should_alert", k.urgent},
                         {"is_real_distress", k.urgent},
                         {"baby_state", k.urgent ? "distress_crying" : "physiological_fussing"},
                         {"confidence", 75},
                         {"diagnosis_vi", k.urgent ? "Phát hiện tiếng khóc liên tục (AI cục bộ, chưa bật Gemini)."
                                                   : "Bé ọ ẹ sinh lý trong giấc ngủ (AI cục bộ)."},
                         {"clinical_advice_vi", "Ba mẹ quan sát bé qua camera nếu cần."}}))
        << k.telemetry.dump();
  }
  EXPECT_EQ(c.gemini.service.request_count(), 0u);
  EXPECT_THROW(c.run(Record{{"continuous_seconds", "lâu"}}), std::invalid_argument);
}

// Measurements of another shape are refused, whether Gemini is on or off, rather than read as a
// quiet room that needs no alert.
TEST(CryingCheck, TelemetryThatIsNotAnObjectIsRefused) {
  for (const bool gemini_on : {false, true}) {
    Cry c(Record{{"gemini_verify_alerts", gemini_on}});
    c.gemini.answer_json({{"should_alert", false}});
    for (const Record& t : {Record::array({8, 5}), Record(nullptr), Record("khóc 8 giây"), Record(8.0)})
      EXPECT_THROW(c.run(t), std::invalid_argument) << t.dump();
    EXPECT_EQ(c.gemini.service.request_count(), 0u);
  }
}

TEST(CryingCheck, RateGuardAndMissingPicture) {
  for (int recent : {3, 2}) {
    Cry c;
    for (int i = 0; i < recent; ++i) {
      c.v->_call_gemini_resilient({.contents = "x", .call_type = "moment_judge"});
      c.clock->advance(10);
    }
    c.gemini.answer_json({{"should_alert", false}});
    c.gemini.service.clear();
    const Record v = c.run(tele(8, 5));
    if (recent == 3) {
      EXPECT_EQ(v["confidence"], 70);
      EXPECT_EQ(v["should_alert"], true);
      EXPECT_EQ(v["diagnosis_vi"], "Tiếng khóc duy trì (Hệ thống bảo vệ hạn mức Quota).");
      EXPECT_EQ(c.gemini.service.request_count(), 0u);
    } else {
      EXPECT_EQ(v["verified_by_gemini"], true);
      EXPECT_EQ(c.gemini.service.request_count(), 1u);
    }
  }
  Cry c;
  EXPECT_EQ(c.run(tele(5.0, 0), cv::Mat()), (Record{{"verified_by_gemini", false},
                                                     {"should_alert", true},
                                                     {"is_real_distress", true},
                                                     {"baby_state", "unknown"},
                                                     {"confidence", 50},
                                                     {"diagnosis_vi", "Không mã hóa được hình ảnh đánh giá."},
                                                     {"clinical_advice_vi", "Kiểm tra camera."}}));
  EXPECT_EQ(c.run(tele(4.9, 90), cv::Mat())["should_alert"], false);
}

TEST(CryingCheck, MemoryLastsFortyOrSixtySeconds) {
  struct Case {
    bool should_alert;
    double cached_at, asked_at;
  };
  for (const Case& k : std::vector<Case>{{false, 39, 41}, {true, 59.5, 60}}) {
    Cry c;
    c.gemini.answer_json({{"should_alert", k.should_alert}});
    c.run(tele(8, 5));
    const double t0 = c.clock->now();
    c.clock->set_wall(t0 + k.cached_at);
    EXPECT_EQ(c.run(tele(8, 5))["from_cache"], true);
    c.clock->set_wall(t0 + k.asked_at);
    EXPECT_FALSE(c.run(tele(8, 5)).contains("from_cache"));
    EXPECT_EQ(c.gemini.service.request_count(), 2u);
  }
  // Not ready: the gate comes before the memory.
  Cry c;
  c.gemini.answer_json({{"should_alert", true}});
  c.run(tele(1, 1));
  c.v->update_config(c.gemini.config({{"gemini_enabled", false}}));
  EXPECT_EQ(c.run(tele(1, 1))["verified_by_gemini"], false);
}

TEST(CryingCheck, ReadingTheAnswer) {
  struct Case {
    std::string answer;
    Record want;  // null: fail-safe verdict D
  };
  const std::vector<Case> cases = {
      {R"({"should_alert": true})",
       {{"verified_by_gemini", true}, {"should_alert", true}, {"is_real_distress", true},
        {"baby_state", "distress_crying"}, {"confidence", 90},
        {"diagnosis_vi", "Đã kiểm tra chéo tiếng khóc qua Gemini AI."}, {"clinical_advice_vi", "Tiếp tục quan sát bé."}}},
      {R"({"should_alert": false, "is_real_distress": 0, "baby_state": "active_rem_sleep", "confidence": 87.9,
           "diagnosis_vi": "Ngủ động", "clinical_advice_vi": "Để bé tự ngủ lại"})",
       {{"verified_by_gemini", true}, {"should_alert", false}, {"is_real_distress", false},
        {"baby_state", "active_rem_sleep"}, {"confidence", 87}, {"diagnosis_vi", "Ngủ động"},
        {"clinical_advice_vi", "Để bé tự ngủ lại"}}},
      {"{}", nullptr},
      {R"({"should_alert": true, "confidence": "cao"})", nullptr},
      {R"({"should_alert": "yes"})", nullptr},
      {"không phải JSON", nullptr},
  };
  for (const Case& k : cases) {
    Cry c(Record{{"baby_name", "Bé Na"}, {"baby_age_months", 2}});
    c.gemini.answer_text(k.answer);
    LogCapture logs;
    const Record got = c.run(tele(7.25, 3.04));
    if (k.want.is_null()) {
      EXPECT_EQ(got, (Record{{"verified_by_gemini", false},
                             {"should_alert", true},
                             {"is_real_distress", true},
                             {"baby_state", "distress_crying"},
                             {"confidence", 75},
                             {"diagnosis_vi", "Tiếng khóc duy trì (Không thể kết nối Gemini, kích hoạt bảo vệ an toàn)."},
                             {"clinical_advice_vi", "Ba mẹ quan sát bé qua camera nếu tiếng khóc tiếp tục."}}))
          << k.answer;
      ASSERT_EQ(logs.lines().size(), 1u);
      EXPECT_EQ(logs.lines()[0].rfind("[SecondLook] ⚠️ Lỗi gọi Gemini verify_crying_alert: ", 0), 0u);
      EXPECT_NE(logs.lines()[0].find(" -> Kích hoạt FAIL-SAFE!"), std::string::npos);
      EXPECT_EQ(c.v->status_text(), "Đang thẩm định tiếng khóc (Gemini AI)...");
      EXPECT_EQ(c.v->last_consultation()["type"], nullptr);
    } else {
      EXPECT_EQ(got, k.want) << k.answer;
      const bool alert = got["should_alert"].get<bool>();
      EXPECT_EQ(logs.lines(), std::vector<std::string>{"[SecondLook] 🩺 Double-Check (cry): alert=" +
                                                       std::string(alert ? "True" : "False") + " [" +
                                                       got["baby_state"].get<std::string>() + "] - " +
                                                       got["diagnosis_vi"].get<std::string>()});
      EXPECT_EQ(c.v->status_text(), alert ? "Bé khóc (Đã xác thực)" : "Bé ọ ẹ sinh lý (An toàn)");
      EXPECT_EQ(c.v->last_consultation()["type"], "cry");
      EXPECT_EQ(c.v->last_consultation()["is_dangerous"], alert);
    }
    const auto parts = request_parts(c.gemini.service.requests().at(0));
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].first, "image");
    EXPECT_NE(parts[1].second.find("cho bé Bé Na (2 tháng tuổi).\n"), std::string::npos);
    EXPECT_NE(parts[1].second.find("- Thời gian âm thanh duy trì: 7.2 giây\n"), std::string::npos) << parts[1].second;
    EXPECT_NE(parts[1].second.find("- Âm lượng thực tế (RMS): 3.0% (Xu hướng: ổn định)\n"), std::string::npos);
    EXPECT_NE(parts[1].second.find("- Tư thế nhận diện hiện tại: Nằm nghiêng\n"), std::string::npos);
  }
}

// A crying check and two high-risk checks of different types at once (run under the sanitizers).
TEST(CryingCheck, RunsBesideHighRiskChecks) {
  Cry c;
  c.gemini.answer_json({{"should_alert", true}, {"is_dangerous", true}});
  std::vector<std::thread> threads;
  std::vector<Record> got(3);
  threads.emplace_back([&] { got[0] = c.run(tele(8, 4)); });
  threads.emplace_back([&] { got[1] = c.v->verify_high_risk_alert(Cry::mosaic(), {.alert_type = "prone"}); });
  threads.emplace_back([&] { got[2] = c.v->verify_high_risk_alert(Cry::mosaic(), {.alert_type = "apnea"}); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(got[0]["should_alert"], true);
  EXPECT_EQ(got[1]["is_dangerous"], true);
  EXPECT_EQ(got[2]["is_dangerous"], true);
  EXPECT_EQ(c.gemini.service.request_count(), 3u);
}
