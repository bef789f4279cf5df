// The tracking audit (throttle, coordinate cleaning, answers, status) and the crib calibration,
// with the real verifier and transport against a fake Gemini.
#include "fake_gemini.hpp"

#include "secondlook/gemini_hybrid_verifier.hpp"

#include "common/utf8.hpp"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <thread>

using namespace somnara;
using namespace somnara::testing;

namespace {

struct Audit {
  FakeGemini gemini;
  TempDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::unique_ptr<GeminiHybridVerifier> v;
  explicit Audit(Record extra = Record::object()) {
    v = std::make_unique<GeminiHybridVerifier>(gemini.config(extra), dir.path(), quiet_options(clock));
  }
  static cv::Mat frame() { return cv::Mat(720, 1280, CV_8UC3, cv::Scalar(160, 170, 180)); }
  Record audit(const Record& info = Record::object(), const cv::Mat& annotated = frame()) {
    return v->audit_local_tracking(cv::Mat(), annotated, info);
  }
  std::string prompt() const { return request_parts(gemini.service.requests().back()).back().second; }
  cv::Mat sent_image() const {
    const std::string jpeg = request_parts(gemini.service.requests().back()).front().second;
    return cv::imdecode(std::vector<uchar>(jpeg.begin(), jpeg.end()), cv::IMREAD_COLOR);
  }
};

}  // namespace

TEST(TrackingAuditThrottle, WaitByReasonLoadAndHealth) {
  struct Case {
    AuditReasons reasons;
    double wait;
  };
  const std::vector<Case> cases = {
      {{.local_uncertain = true, .need_initial_crib_calib = true, .pose_changed = true}, 15},
      {{.need_initial_crib_calib = true, .pose_changed = true}, 15},
      {{.local_uncertain = true, .pose_changed = true}, 30},
      {{.local_uncertain = true}, 90},
      {{}, 120},
  };
  Audit a;
  a.gemini.answer_json(Record::object());
  // Never audited: the first question passes the wait.
  EXPECT_TRUE(a.v->should_run_tracking_audit({}));
  for (const Case& k : cases) {
    a.audit();
    const double stamped = a.v->last_tracking_audit_time();
    EXPECT_DOUBLE_EQ(stamped, a.clock->now());
    a.clock->advance(k.wait - 1);
    EXPECT_FALSE(a.v->should_run_tracking_audit(k.reasons)) << k.wait;
    a.clock->advance(1);
    EXPECT_TRUE(a.v->should_run_tracking_audit(k.reasons)) << k.wait;
    EXPECT_DOUBLE_EQ(a.v->last_tracking_audit_time(), stamped);  // the throttle records nothing
    a.clock->advance(60);  // the audit's own request leaves the one-minute window
  }
}

TEST(TrackingAuditThrottle, RecentRequestsAndModelHealth) {
  {
    Audit a;
    a.v->_call_gemini_resilient({.contents = "x", .call_type = "moment_judge"});
    EXPECT_TRUE(a.v->should_run_tracking_audit({}));
    a.v->_call_gemini_resilient({.contents = "x", .call_type = "moment_judge"});
    EXPECT_FALSE(a.v->should_run_tracking_audit({}));
    a.clock->advance(61);
    EXPECT_TRUE(a.v->should_run_tracking_audit({}));
  }
  {
    // Every model cooling for a day (unknown model), the failed attempts long gone.
    Audit a;
    a.gemini.set_all(gemini_error(404, "NOT_FOUND", "models/x is not found"));
    for (int i = 0; i < 2; ++i)
      EXPECT_THROW(a.v->_call_gemini_resilient({.contents = "x", .call_type = "moment_judge"}), GeminiError);
    a.clock->advance(120);
    EXPECT_EQ(get_int(a.v->get_usage_stats(), "healthy_models_count", -1), 0);
    EXPECT_FALSE(a.v->should_run_tracking_audit({}));
  }
  {
    Audit a(Record{{"gemini_enabled", false}});
    EXPECT_FALSE(a.v->should_run_tracking_audit({.need_initial_crib_calib = true}));
  }
}

TEST(TrackingAudit, InputCleaningAndPrompt) {
  struct Case {
    Record info;
    std::string zone_text, box_text, detected, pose;
  };
  const std::vector<Case> cases = {
      {Record{{"safe_zone", {0.1, 640, 1100, 1.5}},
              {"norm_box", {0.2, 0.3, 0.6, 0.9}},
              {"baby_detected", true},
              {"sleep_pose", "Nằm nghiêng"}},
       "[0.1, 0.64, 0.859, 0.01]", "[0.2, 0.3, 0.6, 0.9]", "True", "Nằm nghiêng"},
      {Record{{"safe_zone", {"giữa", 1100, 0, "0.3"}}}, "[0.5, 0.99, 0.01, 0.3]", "[0, 0, 0, 0]", "False", "Chưa rõ"},
      {Record::object(), "[0.05, 0.08, 0.95, 0.95]", "[0, 0, 0, 0]", "False", "Chưa rõ"},
      {Record{{"safe_zone", {0.2, 0.3, 0.7}}, {"norm_box", {0.0, 0.0, 0.0, 0.0}}}, "[0.2, 0.3, 0.7]",
       "[0.0, 0.0, 0.0, 0.0]", "False", "Chưa rõ"},
  };
  Audit a;
  a.gemini.answer_json(Record::object());
  for (const Case& k : cases) {
    a.gemini.service.clear();
    ASSERT_EQ(a.audit(k.info)["audited"], true);
    const std::string p = a.prompt();
    EXPECT_NE(p.find("[left, top, right, bottom] = " + k.zone_text + ".\n"), std::string::npos) << p;
    EXPECT_NE(p.find("(nhãn \"EM BE\"): tọa độ hiện tại = " + k.box_text + " (phát hiện = " + k.detected +
                     ", tư thế = \"" + k.pose + "\")."),
              std::string::npos)
        << p;
  }
  EXPECT_THROW(a.audit(Record::array({1, 2})), std::invalid_argument);
  EXPECT_THROW(a.audit(Record{{"safe_zone", nullptr}}), std::invalid_argument);
  EXPECT_THROW(a.audit(Record{{"safe_zone", "0.1,0.2"}}), std::invalid_argument);
}

TEST(TrackingAudit, AnswersAndSummary) {
  const Record nulls{{"true_baby_box", nullptr}, {"true_head_box", nullptr}};
  struct Case {
    Record answer;
    Record expect;  // keys of the result to compare
    bool corrected;
  };
  const std::vector<Case> cases = {
      {Record::object(),
       Record{{"audited", true},
              {"baby_present", true},
              {"is_baby_awake", false},
              {"tracking_accurate", true},
              {"crib_zone_accurate", true},
              {"accuracy_score", 90},
              {"true_baby_box", nullptr},
              {"true_head_box", nullptr},
              {"head_direction", "up"},
              {"true_safe_zone", nullptr},
              {"true_safe_zone_polygon", nullptr},
              {"sleep_pose_vi", "Nằm ngửa"},
              {"feedback_vi", "Đã tự động kiểm tra & căn chỉnh khung theo dõi."}},
       false},
      {Record{{"accuracy_score", 77}}, Record{{"accuracy_score", 77}}, true},
      {Record{{"accuracy_score", 78}}, Record{{"accuracy_score", 78}}, false},
      {Record{{"crib_zone_accurate", false}}, Record{{"crib_zone_accurate", false}}, true},
      {Record{{"baby_present", false}, {"tracking_accurate", false}, {"accuracy_score", 10}},
       Record{{"baby_present", false}}, false},
      {Record{{"true_safe_zone_polygon", {{640, 360}, {1280, 720}, {0.5, 0.5, 9}, {"0.2", 0}}},
              {"true_safe_zone", {640, 1100, 1280, 0.5}}},
       Record{{"true_safe_zone_polygon", {{0.64, 0.36}, {0.99, 0.72}, {0.5, 0.5}, {0.2, 0.01}}},
              {"true_safe_zone", {0.64, 0.99, 0.99, 0.5}}},
       false},
      {Record{{"true_safe_zone_polygon", {{0.1, 0.1}, {0.9, 0.1}, {0.9, 0.9}, {0.1, 0.9}, {0.5, 0.5}}},
              {"true_safe_zone", {0.1, 0.2, 0.3}}},
       Record{{"true_safe_zone_polygon", nullptr}, {"true_safe_zone", nullptr}}, false},
      {Record{{"true_baby_box", {1200, 5, "x", 0.5}}, {"head_direction", "sideways"}, {"sleep_pose_vi", 3}},
       Record{{"true_baby_box", {1200, 5, "x", 0.5}}, {"head_direction", "sideways"}, {"sleep_pose_vi", 3}}, false},
  };
  for (const Case& k : cases) {
    Audit a;
    a.gemini.answer_json(k.answer);
    LogCapture logs;
    const Record r = a.audit();
    ASSERT_EQ(r["audited"], true) << r.dump();
    EXPECT_EQ(r.size(), 13u);
    for (auto& [key, value] : k.expect.items()) EXPECT_EQ(r[key], value) << key << " " << k.answer.dump();
    const Record summary = a.v->get_status()["tracking_audit"];
    std::vector<std::string> keys;
    for (auto& [key, value] : summary.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "baby_present", "is_baby_awake", "tracking_accurate",
                                              "crib_zone_accurate", "accuracy_score", "feedback_vi", "corrected",
                                              "model_used"}));
    EXPECT_EQ(summary["corrected"], k.corrected) << k.answer.dump();
    EXPECT_EQ(summary["model_used"], "gemini-2.5-flash");
    EXPECT_EQ(summary["accuracy_score"], r["accuracy_score"]);
    const Record c = a.v->last_consultation();
    EXPECT_EQ(c["type"], "tracking_audit");
    EXPECT_EQ(c["is_dangerous"], false);
    EXPECT_EQ(c["confidence"], r["accuracy_score"]);
    EXPECT_EQ(c["summary_vi"], "[Tự động Căn Nôi & Tracking • " + r["accuracy_score"].dump() + "%] " +
                                   r["feedback_vi"].get<std::string>());
    const bool both = r["tracking_accurate"] == true && r["crib_zone_accurate"] == true;
    EXPECT_EQ(a.v->status_text(), both ? "Đã tự căn chuẩn (" + r["accuracy_score"].dump() + "%)"
                                       : std::string("Đã tự động hiệu chỉnh Nôi & Tracking"));
    if (k.answer.empty()) {
      EXPECT_TRUE(logs.contains("[SecondLook] 🎯 Tự động Căn Nôi & Tracking (gemini-2.5-flash): baby_acc=True, "
                                "crib_acc=True, awake=False (90%) -> Đã tự động kiểm tra & căn chỉnh khung theo dõi."));
    }
  }
}

TEST(TrackingAudit, FailuresKeepWhatWasWritten) {
  struct Case {
    std::string answer_text;
    bool summary_written;
  };
  const std::vector<Case> cases = {
      {R"({"accuracy_score": 55, "true_safe_zone_polygon": [[0.1, 0.1], [0.9, "x"], [0.9, 0.9], [0.1, 0.9]]})", true},
      {R"({"accuracy_score": 55, "true_safe_zone_polygon": [[0.1, 0.1], 0.9, [0.9, 0.9], [0.1, 0.9]]})", true},
      {R"({"accuracy_score": 55, "true_safe_zone": [0.1, null, 0.9, 0.9]})", true},
      {R"({"accuracy_score": "55%"})", false},
      {"not json", false},
      {"[1, 2]", false},
  };
  for (const Case& k : cases) {
    Audit a;
    a.gemini.answer_text(k.answer_text);
    LogCapture logs;
    const double before = a.clock->now();
    const Record r = a.audit();
    ASSERT_EQ(r["audited"], false) << k.answer_text;
    ASSERT_TRUE(r.contains("error"));
    EXPECT_EQ(r.size(), 2u);
    EXPECT_TRUE(logs.contains("[SecondLook] Lỗi audit_local_tracking: " + r["error"].get<std::string>()));
    EXPECT_DOUBLE_EQ(a.v->last_tracking_audit_time(), before);
    const Record summary = a.v->last_tracking_audit();
    EXPECT_EQ(!summary["timestamp"].is_null(), k.summary_written) << summary.dump();  // placeholder until an answer
    if (k.summary_written) { EXPECT_EQ(summary["accuracy_score"], 55); }
  }
  // A picture that cannot be encoded: no request, no line, the wait restarts all the same.
  Audit a;
  a.clock->advance(500);
  LogCapture logs;
  EXPECT_EQ(a.audit(Record::object(), cv::Mat()), (Record{{"audited", false}}));
  EXPECT_EQ(a.gemini.service.request_count(), 0u);
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_DOUBLE_EQ(a.v->last_tracking_audit_time(), a.clock->now());
}

TEST(TrackingAudit, RequestShape) {
  Audit a;
  a.gemini.answer_json(Record::object());
  ASSERT_EQ(a.audit(Record::object(), cv::Mat(1080, 1920, CV_8UC3, cv::Scalar(90, 90, 90)))["audited"], true);
  ASSERT_EQ(a.gemini.service.request_count(), 1u);
  const RecordedRequest req = a.gemini.service.requests().back();
  const auto parts = request_parts(req);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].first, "image");
  EXPECT_EQ(a.sent_image().cols, 768);
  EXPECT_EQ(a.sent_image().rows, 432);
  EXPECT_EQ(parts[1].second.rfind("\nBạn là Giám sát viên Thị giác Máy tính", 0), 0u);
  EXPECT_EQ(req.json()["generationConfig"]["responseMimeType"], "application/json");
  EXPECT_DOUBLE_EQ(req.json()["generationConfig"]["temperature"].get<double>(), 0.05);
  EXPECT_EQ(get_value(a.v->get_usage_stats()["calls_by_type"], "tracking_audit"), 1);
}

TEST(TrackingAudit, AutomaticManualAndStatusReaderAtOnce) {
  Audit a;
  a.gemini.answer_json(Record{{"accuracy_score", 70}});
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      const Record s = a.v->get_status();
      EXPECT_TRUE(s["tracking_audit"].is_object());
      a.v->should_run_tracking_audit({.pose_changed = true});
    }
  });
  std::thread automatic([&] { EXPECT_EQ(a.audit()["audited"], true); });
  EXPECT_EQ(a.audit(Record{{"baby_detected", true}})["audited"], true);
  automatic.join();
  done = true;
  reader.join();
  EXPECT_EQ(a.gemini.service.request_count(), 2u);
  EXPECT_EQ(a.v->last_tracking_audit()["corrected"], true);
}

// ---- crib calibration ----------------------------------------------------------------------

TEST(CribCalibration, ZoneFromAnswers) {
  auto poly = [](double l, double t, double r, double b) {
    return Record::array({Record::array({l, t}), Record::array({r, t}), Record::array({r, b}), Record::array({l, b})});
  };
  struct Case {
    Record answer;
    Record zone;
  };
  const std::vector<Case> cases = {
      {Record{{"safe_zone_polygon", {{0.1, 0.2}, {0.9, 0.2}, {0.95, 0.9}, {0.05, 0.9}}}, {"safe_zone_top", 0.5}},
       Record{{"top", 0.2},
              {"bottom", 0.9},
              {"left", 0.05},
              {"right", 0.95},
              {"polygon", {{0.1, 0.2}, {0.9, 0.2}, {0.95, 0.9}, {0.05, 0.9}}}}},
      {Record{{"safe_zone_polygon", {{640, 1080}, {1100, 1}, {1000, 0}, {"0.3", -5}}}},
       Record{{"top", 0.01},
              {"bottom", 0.99},
              {"left", 0.3},
              {"right", 0.99},
              {"polygon", {{0.64, 0.99}, {0.859, 0.99}, {0.99, 0.01}, {0.3, 0.01}}}}},
      {Record::object(),
       Record{{"top", 0.18}, {"bottom", 0.95}, {"left", 0.15}, {"right", 0.92}, {"polygon", poly(0.15, 0.18, 0.92, 0.95)}}},
      {Record{{"safe_zone_polygon", {{0.1, 0.2}, {0.9, 0.2}, {0.5, 0.9}}}},
       Record{{"top", 0.18}, {"bottom", 0.95}, {"left", 0.15}, {"right", 0.92}, {"polygon", poly(0.15, 0.18, 0.92, 0.95)}}},
      {Record{{"safe_zone_polygon", {{0.1, 0.2}, {0.9, 0.2}, {0.5, 0.9}, {0.1, 0.9}, {0.2, 0.2}}},
              {"safe_zone_top", "250"},
              {"safe_zone_bottom", "giữa"},
              {"safe_zone_left", nullptr},
              {"safe_zone_right", 1100}},
       Record{{"top", 0.25}, {"bottom", 0.95}, {"left", 0.15}, {"right", 0.859}, {"polygon", poly(0.15, 0.25, 0.859375, 0.95)}}},
      {Record{{"safe_zone_top", 0.1234}, {"safe_zone_bottom", 0.9}, {"safe_zone_left", 0}, {"safe_zone_right", 1000}},
       Record{{"top", 0.123}, {"bottom", 0.9}, {"left", 0.01}, {"right", 0.99}, {"polygon", poly(0.01, 0.1234, 0.99, 0.9)}}},
      {Record{{"safe_zone_top", 0.9}, {"safe_zone_bottom", 0.2}},
       Record{{"top", 0.9}, {"bottom", 0.2}, {"left", 0.15}, {"right", 0.92}, {"polygon", poly(0.15, 0.9, 0.92, 0.2)}}},
  };
  Audit a;
  for (const Case& k : cases) {
    a.gemini.answer_json(k.answer);
    const Record r = a.v->auto_calibrate_crib(Audit::frame());
    ASSERT_EQ(r["success"], true) << r.dump();
    EXPECT_EQ(r["safe_zone"], k.zone) << k.answer.dump() << " -> " << r["safe_zone"].dump();
    EXPECT_EQ(r["baby_present"], true);
    EXPECT_EQ(r["objects_detected"], Record::array());
    EXPECT_EQ(r["safety_advice_vi"], "Đã tự động căn chỉnh vùng an toàn 3D theo lòng nôi.");
  }
  a.gemini.answer_json(Record{{"baby_present", ""}, {"objects_detected", {"gối chặn", "chăn"}}, {"safety_advice_vi", 5}});
  const Record r = a.v->auto_calibrate_crib(Audit::frame());
  EXPECT_EQ(r["baby_present"], false);
  EXPECT_EQ(r["objects_detected"], (Record{"gối chặn", "chăn"}));
  EXPECT_EQ(r["safety_advice_vi"], "5");
  std::vector<std::string> keys;
  for (auto& [key, value] : r.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"success", "safe_zone", "baby_present", "objects_detected", "safety_advice_vi"}));
}

TEST(CribCalibration, FailuresAndRequest) {
  {
    Audit a;
    a.gemini.answer_json(Record{{"safe_zone_polygon", {{0.1, 0.2}, {0.9}, {0.9, 0.9}, {0.1, 0.9}}}});
    const Record r = a.v->auto_calibrate_crib(Audit::frame());
    EXPECT_EQ(r.size(), 2u);
    EXPECT_EQ(r["success"], false);
    EXPECT_EQ(r["error"].get<std::string>().rfind("Lỗi Gemini AI: ", 0), 0u) << r.dump();
    EXPECT_EQ(a.v->status_text(), "Đang căn chỉnh nôi bằng AI...");
  }
  {
    Audit a;
    const std::string long_message(300, 'q');
    a.gemini.set_all(gemini_error(400, "INVALID_ARGUMENT", long_message));
    const Record r = a.v->auto_calibrate_crib(Audit::frame());
    const std::string e = r["error"];
    ASSERT_EQ(e.rfind("Lỗi Gemini AI: HTTP 400", 0), 0u) << e;
    EXPECT_EQ(utf8_length(e), utf8_length("Lỗi Gemini AI: ") + 120);
  }
  {
    Audit a;
    a.gemini.set_all(gemini_error(429, "RESOURCE_EXHAUSTED", "Quota exceeded"));
    const Record r = a.v->auto_calibrate_crib(Audit::frame());
    EXPECT_EQ(r, (Record{{"success", false},
                         {"error", "Khóa Gemini API đã chạm hạn mức Free (20 lượt/ngày). Khung 3D đã được hiệu chỉnh "
                                   "tối ưu sẵn, hoặc ba mẹ có thể bấm 'Chỉnh Tay' để tinh chỉnh 4 góc."}}));
    EXPECT_EQ(a.gemini.service.request_count(), 4u);  // after the whole pool
  }
  {
    Audit a(Record{{"gemini_enabled", false}});
    a.v->update_config(a.gemini.config(Record{{"gemini_enabled", false}}));
    EXPECT_EQ(a.v->auto_calibrate_crib(Audit::frame()),
              (Record{{"success", false},
                      {"error", "Vui lòng nhập Gemini API Key trong phần Cài đặt trước khi dùng tính năng AI Căn "
                                "chỉnh Nôi."}}));
    Audit b;
    const std::string before = b.v->status_text();
    EXPECT_EQ(b.v->auto_calibrate_crib(cv::Mat()),
              (Record{{"success", false}, {"error", "Không lấy được khung hình từ camera."}}));
    EXPECT_EQ(b.v->status_text(), before);
    EXPECT_EQ(a.gemini.service.request_count() + b.gemini.service.request_count(), 0u);
  }
  {
    Audit a;
    a.gemini.set_all([&a](const RecordedRequest&) {
      EXPECT_EQ(a.v->status_text(), "Đang căn chỉnh nôi bằng AI...");
      return FakeResponse::json(gemini_answer("{}"));
    });
    EXPECT_EQ(a.v->auto_calibrate_crib(cv::Mat(1080, 1920, CV_8UC3, cv::Scalar(120, 110, 100)))["success"], true);
    EXPECT_EQ(a.v->status_text(), "Đã căn chỉnh nôi thành công");
    const RecordedRequest req = a.gemini.service.requests().back();
    EXPECT_EQ(a.sent_image().cols, 800);
    EXPECT_DOUBLE_EQ(req.json()["generationConfig"]["temperature"].get<double>(), 0.1);
    const auto parts = request_parts(req);
    EXPECT_EQ(parts[1].second.rfind("\nBạn là Kỹ sư Thị giác Máy tính & Chuyên gia An toàn Nôi Em Bé", 0), 0u);
    EXPECT_EQ(get_value(a.v->get_usage_stats()["calls_by_type"], "calibration"), 1);
  }
}
