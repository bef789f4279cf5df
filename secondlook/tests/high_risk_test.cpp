// The high-risk alarm double-check against a scripted Gemini, with a manual clock.
#include "fake_gemini.hpp"

#include "secondlook/gemini_hybrid_verifier.hpp"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

using namespace somnara;
using namespace somnara::testing;

namespace {

struct Check {
  FakeGemini gemini;
  TempDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::unique_ptr<GeminiHybridVerifier> v;
  explicit Check(Record extra = Record::object()) {
    extra["baby_name"] = "Bé Na";
    extra["baby_age_months"] = 4;
    v = std::make_unique<GeminiHybridVerifier>(gemini.config(extra), dir.path(), quiet_options(clock));
  }
  Record run(const std::string& type, const std::string& reason = "Phát hiện bất thường") {
    return v->verify_high_risk_alert(frame(), {.alert_type = type, .local_reason = reason});
  }
  static cv::Mat frame(cv::Scalar colour = cv::Scalar(60, 120, 180), int w = 1280, int h = 720) {
    return cv::Mat(h, w, CV_8UC3, colour);
  }
  // One answered request of another kind, for the rate guard.
  void other_request() { v->_call_gemini_resilient({.contents = "x", .call_type = "tracking_audit"}); }
};

const Record kSafe{{"is_dangerous", false}, {"confidence", 91}, {"airway_clear", true}, {"diagnosis_vi", "Bé nằm nghiêng"}};
const Record kDanger{{"is_dangerous", true}, {"confidence", 88}, {"diagnosis_vi", "Mũi bị che"}};

}  // namespace

TEST(HighRiskCheck, GateGivesTheLocalVerdictWithoutARequest) {
  for (const Record& extra : {Record{{"gemini_verify_alerts", false}}, Record{{"gemini_enabled", false}}}) {
    Check c(extra);
    EXPECT_EQ(c.run("prone", "Bé nằm sấp"), (Record{{"verified_by_gemini", false},
                                                   {"is_dangerous", true},
                                                   {"diagnosis_vi", "Bé nằm sấp"},
                                                   {"confidence", 80}}));
    EXPECT_EQ(c.run("prone", "")["diagnosis_vi"], "Cảnh báo từ hệ thống AI cục bộ (Chưa bật Gemini).");
    EXPECT_EQ(c.gemini.service.request_count(), 0u);
  }
}

TEST(HighRiskCheck, RemembersVerdictsPerTypeFromTheStartOfTheCheck) {
  Check c;
  c.gemini.answer_json(kSafe);
  const Record first = c.run("prone");
  EXPECT_EQ(first["verified_by_gemini"], true);
  EXPECT_FALSE(first.contains("from_cache"));
  c.clock->advance(30);
  Record hit = c.run("prone");
  EXPECT_EQ(hit["from_cache"], true);
  hit.erase("from_cache");
  EXPECT_EQ(hit, first);
  EXPECT_EQ(c.gemini.service.request_count(), 1u);
  c.run("covered_face");  // another type is asked on its own
  EXPECT_EQ(c.gemini.service.request_count(), 2u);
  c.clock->advance(20);   // 50 s after the safe verdict
  EXPECT_FALSE(c.run("prone").contains("from_cache"));
  EXPECT_EQ(c.gemini.service.request_count(), 3u);

  Check d;
  d.gemini.answer_json(kDanger);
  d.run("apnea");
  d.clock->advance(89);
  EXPECT_EQ(d.run("apnea")["from_cache"], true);
  d.clock->advance(1);
  EXPECT_FALSE(d.run("apnea").contains("from_cache"));
}

TEST(HighRiskCheck, RateGuardCountsTheLastMinuteStrictly) {
  struct Case {
    std::vector<double> ages;
    bool trips;
  };
  for (const Case& k : std::vector<Case>{{{59, 30, 10}, true}, {{60, 30, 10}, false}}) {
    Check c;
    const double t0 = c.clock->now();
    for (double age : k.ages) {
      c.clock->set_wall(t0 + 60 - age);
      c.other_request();
    }
    c.clock->set_wall(t0 + 60);
    c.gemini.service.clear();
    LogCapture logs;
    const Record v = c.run("covered_face", "");
    if (k.trips) {
      EXPECT_EQ(v, (Record{{"verified_by_gemini", false},
                           {"is_dangerous", true},
                           {"diagnosis_vi", "Cảnh báo khẩn cấp (Hệ thống bảo vệ hạn mức Quota)."},
                           {"confidence", 75}}));
      EXPECT_TRUE(logs.contains(
          "[SecondLook] ⏱️ Global Rate Limiter: Đã có 3 req trong 60s. Tự động chuyển Fallback an toàn!"));
      EXPECT_EQ(c.gemini.service.request_count(), 0u);
    } else {
      EXPECT_EQ(c.gemini.service.request_count(), 1u);
    }
  }
  // A remembered verdict is still answered while the guard would trip.
  Check c;
  c.gemini.answer_json(kSafe);
  c.run("prone");
  c.other_request();
  c.other_request();
  EXPECT_EQ(c.run("prone")["from_cache"], true);
}

TEST(HighRiskCheck, PictureSentForTheCheck) {
  struct Case {
    std::vector<cv::Mat> history;
    cv::Mat crop;
    cv::Size sent;
  };
  const std::vector<Case> cases = {
      {{Check::frame({}, 640, 360), Check::frame({}, 640, 360)}, Check::frame({}, 200, 180), {1024, 1024}},
      {{}, cv::Mat(), {1024, 1024}},
      // A history picture the composite cannot use: the current frame goes alone.
      {{cv::Mat(360, 640, CV_8UC1, cv::Scalar(9)), Check::frame({}, 640, 360)}, cv::Mat(), {1024, 576}},
  };
  for (const Case& k : cases) {
    Check c;
    c.gemini.answer_json(kSafe);
    c.v->verify_high_risk_alert(Check::frame(), {.alert_type = "prone", .frame_history = k.history, .airway_crop = k.crop});
    ASSERT_EQ(c.gemini.service.request_count(), 1u);
    const auto parts = request_parts(c.gemini.service.requests()[0]);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].first, "image");
    EXPECT_EQ(decode_jpeg(parts[0].second).size(), k.sent);
  }
  Check c;
  EXPECT_EQ(c.v->verify_high_risk_alert(cv::Mat(), {.alert_type = "prone", .local_reason = "lý do"}),
            (Record{{"verified_by_gemini", false}, {"is_dangerous", true}, {"diagnosis_vi", "lý do"}, {"confidence", 50}}));
  EXPECT_EQ(c.gemini.service.request_count(), 0u);
  EXPECT_THROW(c.v->verify_high_risk_alert(cv::Mat(720, 1280, CV_8UC1), {.alert_type = "prone"}), cv::Exception);
}

TEST(HighRiskCheck, FourPanelComposite) {
  Check c;
  cv::Mat now(720, 1280, CV_8UC3);
  for (int y = 0; y < now.rows; ++y)
    for (int x = 0; x < now.cols; ++x) now.at<cv::Vec3b>(y, x) = cv::Vec3b(x % 256, y % 256, (x / 5) % 256);
  const cv::Mat older(360, 640, CV_8UC3, cv::Scalar(10, 200, 30));
  auto resized = [](const cv::Mat& m) {
    cv::Mat r;
    cv::resize(m, r, cv::Size(512, 512), 0, 0, cv::INTER_LINEAR);
    return r;
  };
  const cv::Point origin[4] = {{0, 0}, {512, 0}, {0, 512}, {512, 512}};

  const cv::Mat quad = c.v->_create_emergency_quad_matrix(cv::Mat(), older, now);
  ASSERT_EQ(quad.size(), cv::Size(1024, 1024));
  for (const cv::Point& o : origin) {
    EXPECT_EQ(quad.at<cv::Vec3b>(o + cv::Point(10, 10)), cv::Vec3b(15, 23, 42));
    EXPECT_EQ(quad.at<cv::Vec3b>(o + cv::Point(8, 30)), cv::Vec3b(56, 189, 248));
  }
  const cv::Point probe(300, 300);
  EXPECT_EQ(quad.at<cv::Vec3b>(probe), resized(now).at<cv::Vec3b>(probe));                    // [null, f]: now
  EXPECT_EQ(quad.at<cv::Vec3b>(origin[1] + probe), cv::Vec3b(10, 200, 30));                    // then f
  EXPECT_EQ(quad.at<cv::Vec3b>(origin[2] + probe), resized(now).at<cv::Vec3b>(probe));         // current
  const cv::Mat centre = now(cv::Range(144, 576), cv::Range(256, 1024));                       // no crop
  EXPECT_EQ(quad.at<cv::Vec3b>(origin[3] + probe), resized(centre).at<cv::Vec3b>(probe));

  // Only one earlier frame: all three time panels show the current frame.
  Check d;
  d.gemini.answer_json(kSafe);
  d.v->verify_high_risk_alert(now, {.alert_type = "prone", .frame_history = {older}});
  const cv::Mat sent = decode_jpeg(request_parts(d.gemini.service.requests()[0])[0].second);
  const cv::Mat expected = decode_jpeg(GeminiHybridVerifier::_encode_frame_jpeg(d.v->_create_emergency_quad_matrix(now, now, now), 1024));
  EXPECT_LT(cv::norm(sent, expected, cv::NORM_INF), 1.0);
}

TEST(HighRiskCheck, ReadingTheAnswer) {
  const Record error_verdict{{"verified_by_gemini", false},
                             {"is_dangerous", true},
                             {"diagnosis_vi", "Phát hiện bất thường"},
                             {"confidence", 75},
                             {"corrected_safe_zone_polygon", nullptr}};
  struct Case {
    std::string answer;
    Record want;  // null: the error verdict
  };
  const Record square = Record::parse("[[0.64,0.36],[0.98,0.36],[0.98,0.72],[0.64,0.72]]");
  auto gemini_verdict = [](bool danger, bool airway, int conf, std::string diag, Record poly) {
    return Record{{"verified_by_gemini", true}, {"is_dangerous", danger}, {"airway_clear", airway},
                  {"confidence", conf},         {"diagnosis_vi", diag},   {"corrected_safe_zone_polygon", poly}};
  };
  const std::vector<Case> cases = {
      {R"({"is_dangerous": true, "confidence": 87.9, "diagnosis_vi": "Mũi bị che"})",
       gemini_verdict(true, false, 87, "Mũi bị che", nullptr)},
      {R"({"is_dangerous": false, "confidence": " 87 "})",
       gemini_verdict(false, true, 87, "Đã kiểm tra chéo qua Gemini AI.", nullptr)},
      {R"({"is_dangerous": false, "airway_clear": "no", "diagnosis_vi": null})",
       gemini_verdict(false, true, 90, "None", nullptr)},
      {R"({"is_dangerous": false, "corrected_safe_zone_polygon": [[640, 360], [1280, 360], [1280, 720], [640, 720]]})",
       gemini_verdict(false, true, 90, "Đã kiểm tra chéo qua Gemini AI.", square)},
      {R"({"is_dangerous": false, "corrected_safe_zone_polygon": [[0, 1.0], ["0.5", 0.5], [0.9, 0.9], [0.1, 0.9]]})",
       gemini_verdict(false, true, 90, "Đã kiểm tra chéo qua Gemini AI.",
                      Record::parse("[[0.02,0.98],[0.5,0.5],[0.9,0.9],[0.1,0.9]]"))},
      {R"({"is_dangerous": false, "corrected_safe_zone_polygon": [[0.1, 0.1], [0.9, 0.1], [0.9, 0.9]]})",
       gemini_verdict(false, true, 90, "Đã kiểm tra chéo qua Gemini AI.", nullptr)},
      {R"({"is_dangerous": false, "corrected_safe_zone_polygon": [[0.1,0.1],[0.9,0.1],[0.9,0.9],[0.1,0.9],[0.5,0.5]]})",
       gemini_verdict(false, true, 90, "Đã kiểm tra chéo qua Gemini AI.", nullptr)},
      {R"({"is_dangerous": false, "corrected_safe_zone_polygon": [["trái", 0.1], [0.9, 0.1], [0.9, 0.9], [0.1, 0.9]]})",
       gemini_verdict(false, true, 90, "Đã kiểm tra chéo qua Gemini AI.", nullptr)},
      {R"({"is_dangerous": true, "confidence": "87%"})", nullptr},
      {R"([{"is_dangerous": true}])", nullptr},
      {"không phải JSON", nullptr},
      {R"({"confidence": 95, "diagnosis_vi": "An toàn"})", nullptr},    // no decision
      {R"({"is_dangerous": "false", "confidence": 95})", nullptr},      // not a JSON boolean
  };
  for (const Case& k : cases) {
    Check c;
    c.gemini.answer_text(k.answer);
    LogCapture logs;
    const Record got = c.run("danger_zone");
    if (k.want.is_null()) {
      EXPECT_EQ(got, error_verdict) << k.answer;
      EXPECT_TRUE(logs.contains("[SecondLook] ⚠️ Lỗi gọi Gemini verify_high_risk_alert: ")) << k.answer;
      EXPECT_EQ(c.v->last_consultation()["type"], nullptr);
      // Nothing remembered: the next check asks again.
      c.run("danger_zone");
      EXPECT_EQ(c.gemini.service.request_count(), 2u) << k.answer;
    } else {
      EXPECT_EQ(got, k.want) << k.answer;
      const std::string flag = got["is_dangerous"].get<bool>() ? "True" : "False";
      EXPECT_TRUE(logs.contains("[SecondLook] 🩺 Double-Check (danger_zone): dangerous=" + flag + " - " +
                                got["diagnosis_vi"].get<std::string>()))
          << k.answer;
      EXPECT_EQ(c.v->last_consultation()["type"], "danger_zone");
      EXPECT_EQ(c.v->status_text(), flag == "True" ? "CẢNH BÁO ĐÃ XÁC THỰC" : "An toàn (Đã kiểm tra chéo)");
    }
  }
}

// The baby's profile hand-edited into config.json with values of another kind: an age that is no
// whole number, a name that is not text. The verifier starts ready, and its prompts speak of the
// default baby (as with no profile at all) instead of failing or quoting the edit; a configuration
// read again later (the settings pages) does the same and leaves no earlier name or age behind.
TEST(HighRiskCheck, AProfileValueOfAnotherKindIsNotKnown) {
  const std::string kDefaultBaby = "cho bé Bé Yêu (3 tháng tuổi).\n";
  auto prompt_of = [](Check& c, const std::string& type) {  // a type of its own: no remembered verdict
    c.gemini.service.clear();
    c.gemini.answer_json(kDanger);
    c.v->verify_high_risk_alert(Check::frame(), {.alert_type = type, .local_reason = "Bé úp mặt"});
    const auto& reqs = c.gemini.service.requests();
    return reqs.size() == 1 ? request_parts(reqs[0]).at(1).second : std::string();
  };
  const Record values[] = {nullptr, "abc", "", "NaN", "3.5", Record::array({3}), Record{{"months", 3}}, 1e308, -1e308,
                           true};
  for (const Record& v : values) {
    SCOPED_TRACE(v.dump());
    Check c;
    Record cfg = c.gemini.config({{"baby_age_months", v}, {"baby_name", v.is_string() ? Record(5) : v}});
    GeminiHybridVerifier fresh(cfg, c.dir.path(), quiet_options(c.clock));
    EXPECT_TRUE(fresh.is_ready());
    EXPECT_EQ(fresh.baby_age_months(), 3);
    EXPECT_EQ(fresh.baby_name(), "Bé Yêu");

    // The settings pages hand the same file to a verifier that knew "Bé Na", 4 months.
    ASSERT_EQ(prompt_of(c, "prone").find(kDefaultBaby), std::string::npos);
    c.v->update_config(cfg);
    EXPECT_TRUE(c.v->is_ready());
    const std::string prompt = prompt_of(c, "covered_face");
    EXPECT_NE(prompt.find(kDefaultBaby), std::string::npos) << prompt.substr(0, 300);
  }
}

TEST(HighRiskCheck, RequestCarriesThePictureThenThePrompt) {
  Check c;
  c.gemini.answer_json(kDanger);
  c.run("prone", "Bé úp mặt");
  const auto req = c.gemini.service.requests().at(0);
  const auto parts = request_parts(req);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].first, "image");
  EXPECT_EQ(parts[1].first, "text");
  const std::string& prompt = parts[1].second;
  EXPECT_EQ(prompt.rfind("\nBạn là Chuyên gia An toàn Sơ sinh & Giấc ngủ Trẻ em (Somnara AI Sentinel) cho bé Bé Na "
                         "(4 tháng tuổi).\nHệ thống Edge AI vừa phát hiện tín hiệu bất thường: \"prone\" (Bé úp mặt).\n\n",
                         0),
            0u)
      << prompt;
  EXPECT_NE(prompt.find("  \"corrected_safe_zone_polygon\": [[float, float], [float, float], [float, float], "
                        "[float, float]] | null\n}\n"),
            std::string::npos);
  EXPECT_EQ(req.json()["generationConfig"]["responseMimeType"], "application/json");
  EXPECT_DOUBLE_EQ(req.json()["generationConfig"]["temperature"].get<double>(), 0.05);
  EXPECT_EQ(c.v->get_usage_stats()["calls_by_type"]["alert_verify"], 1);
  const Record consult = c.v->last_consultation();
  EXPECT_EQ(consult["summary_vi"], "Mũi bị che");
  EXPECT_EQ(consult["confidence"], 88);
  EXPECT_EQ(consult["timestamp"], format_local(c.clock->now(), "%H:%M:%S"));
}
