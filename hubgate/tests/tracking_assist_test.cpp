// The settings page's Gemini assistants for the camera: crib calibration and the tracking audit on
// demand, with the real tracker (stand-in pose model, pictures published by the test), the real
// verifier against a scripted Gemini on 127.0.0.1 and a manual clock.
#include "hubgate/tracking_assist.hpp"

#include "common/config_store.hpp"
#include "cribeye/vision_tracker.hpp"
#include "fake_gemini.hpp"
#include "hubgate/app.hpp"
#include "raw_http.hpp"
#include "web_fixture.hpp"
#include "secondlook/gemini_hybrid_verifier.hpp"
#include "testing/support.hpp"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <atomic>
#include <chrono>
#include <thread>

using namespace somnara;
using namespace somnara::testing;

namespace {

const Record kRejected = Record{
    {"success", false}, {"error", "Khung nôi AI đề xuất không đạt tiêu chuẩn diện tích/hình học. Giữ nguyên an toàn."}};

// ---- the polygon a calibration installs ----------------------------------------------------------

TEST(CalibrationPolygon, CornersElseOrderedEdgesElseNothing) {
  struct Case {
    const char* name;
    const char* zone;
    const char* want;  // null: nothing to install
  } cases[] = {
      {"four corners clamped and rounded, no scale conversion",
       R"({"polygon": [[1.2, -0.1], [0.12345, 0.2], [0.9, "0.8"], [0.1, 0.9]], "top": 0.5})",
       "[[0.99, 0.01], [0.123, 0.2], [0.9, 0.8], [0.1, 0.9]]"},
      {"three corners: the edges' rectangle", R"({"polygon": [[0.1, 0.1], [0.5, 0.1], [0.5, 0.5]],
        "top": 0.2, "bottom": 0.8, "left": 0.1, "right": 0.9})",
       "[[0.1, 0.2], [0.9, 0.2], [0.9, 0.8], [0.1, 0.8]]"},
      {"edges with top below bottom and left right of right are put in order",
       R"({"top": 0.85, "bottom": 0.15, "left": 0.7, "right": 0.2})",
       "[[0.2, 0.15], [0.7, 0.15], [0.7, 0.85], [0.2, 0.85]]"},
      {"edges clamped and rounded", R"({"polygon": null, "top": -3, "bottom": 1.5, "left": 0.22222, "right": 0.9})",
       "[[0.222, 0.01], [0.9, 0.01], [0.9, 0.99], [0.222, 0.99]]"},
      {"an edge missing", R"({"top": 0.1, "bottom": 0.9, "left": 0.1})", nullptr},
      {"an edge that is not a number", R"({"top": 0.1, "bottom": 0.9, "left": 0.1, "right": "xa"})", nullptr},
      {"a corner that is not a pair", R"({"polygon": [[0.1, 0.1], [0.9], [0.9, 0.9], [0.1, 0.9]],
        "top": 0.1, "bottom": 0.9, "left": 0.1, "right": 0.9})", nullptr},
      {"a corner value that is not a number", R"({"polygon": [[0.1, 0.1], [0.9, true], [0.9, 0.9], [0.1, 0.9]]})",
       nullptr},
      {"nothing usable", R"({"baby_present": true})", nullptr},
      {"not a record", R"([[0.1, 0.1], [0.9, 0.1], [0.9, 0.9], [0.1, 0.9]])", nullptr},
  };
  for (const auto& c : cases) {
    const std::optional<Record> got = calibration_polygon(Record::parse(c.zone));
    if (!c.want) {
      EXPECT_FALSE(got.has_value()) << c.name << ": " << got.value_or(nullptr).dump();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, Record::parse(c.want)) << c.name;
  }
}

// ---- the correction an audit asks for ------------------------------------------------------------

TEST(TrackingCorrection, WhenAnAuditCorrectsTheTracker) {
  const Record box = Record::parse("[0.25, 0.25, 0.75, 0.75]");
  struct Case {
    const char* name;
    Record audit;
    bool tracker_sees_baby;
    bool corrects;
  } cases[] = {
      {"accurate, score 80, baby seen", {{"tracking_accurate", true}, {"accuracy_score", 80}, {"true_baby_box", box}},
       true, false},
      {"score 79", {{"tracking_accurate", true}, {"accuracy_score", 79}, {"true_baby_box", box}}, true, true},
      {"score 95 but the tracker lost the baby",
       {{"tracking_accurate", true}, {"accuracy_score", 95}, {"true_baby_box", box}}, false, true},
      {"tracking wrong", {{"tracking_accurate", false}, {"accuracy_score", 99}, {"true_baby_box", box}}, true, true},
      {"no score: 95", {{"true_baby_box", box}}, true, false},
      {"wrong without a box", {{"tracking_accurate", false}, {"true_baby_box", nullptr}}, true, false},
      {"wrong with three entries", {{"tracking_accurate", false}, {"true_baby_box", Record::parse("[0.1, 0.1, 0.5]")}},
       true, false},
      {"no baby in the picture",
       {{"baby_present", false}, {"tracking_accurate", false}, {"accuracy_score", 10}, {"true_baby_box", box}}, false,
       false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tracking_correction(c.audit, c.tracker_sees_baby, 1280, 720).has_value(), c.corrects) << c.name;

  // A score is read only when the tracking is said to be accurate; then it must be a number.
  EXPECT_THROW(tracking_correction(Record{{"accuracy_score", "79"}, {"true_baby_box", box}}, true, 1280, 720),
               std::invalid_argument);
  EXPECT_TRUE(tracking_correction(Record{{"tracking_accurate", false}, {"accuracy_score", "x"}, {"true_baby_box", box}},
                                  true, 1280, 720));
  EXPECT_THROW(tracking_correction(Record{{"tracking_accurate", false},
                                          {"true_baby_box", Record::parse(R"([0.1, "a", 0.5, 0.5])")}},
                                   true, 1280, 720),
               std::invalid_argument);
}

TEST(TrackingCorrection, BoxAxisAndPose) {
  struct Case {
    const char* box;
    Record direction;  // "absent": left out
    std::array<int, 4> want_box;
    cv::Point2f want_axis;
  } cases[] = {
      {"[0.75, 0.75, 0.25, 0.25]", "LEFT", {320, 180, 960, 540}, {1.0f, 0.0f}},
      // The left edge stops 20 px before the border, the right edge at the border: 20 px wide.
      {"[0.99, 0.25, 1.0, 0.5]", "absent", {1260, 180, 1280, 360}, {0.0f, 1.0f}},
      {"[-0.2, 0.1, 0.01, 0.12]", "diagonal", {0, 72, 40, 112}, {-1.0f, 0.0f}},
      {"[0.5, 0.5, 0.6, 0.6]", nullptr, {640, 360, 768, 432}, {-1.0f, 0.0f}},
      {"[0.1, 0.1, 0.2, 0.2]", "Down", {128, 72, 256, 144}, {0.0f, -1.0f}},
      {"[0.1, 0.1, 0.2, 0.2]", "right", {128, 72, 256, 144}, {-1.0f, 0.0f}},
  };
  for (const auto& c : cases) {
    Record audit{{"tracking_accurate", false}, {"true_baby_box", Record::parse(c.box)}};
    if (c.direction != "absent") audit["head_direction"] = c.direction;
    const std::optional<TrackingCorrection> got = tracking_correction(audit, true, 1280, 720);
    ASSERT_TRUE(got.has_value()) << c.box;
    EXPECT_EQ(got->box, c.want_box) << c.box;
    EXPECT_EQ(got->spine_u, c.want_axis) << c.box << " " << c.direction.dump();
    EXPECT_EQ(got->pose, "Đang ngủ ngoan");
  }
  Record audit{{"tracking_accurate", false}, {"true_baby_box", Record::parse("[0.1, 0.1, 0.2, 0.2]")},
               {"sleep_pose_vi", "Nằm nghiêng trái"}};
  EXPECT_EQ(tracking_correction(audit, true, 1280, 720)->pose, "Nằm nghiêng trái");
}

TEST(TrackingAuditAnswer, RefusalsAndVerdict) {
  const Record usage{{"calls_today", 3}};
  struct Case {
    Record audit;
    Record want;
  } cases[] = {
      {{{"audited", false}}, {{"success", false}, {"error", "Không thể kiểm tra Tracking lúc này."}}},
      {Record::object(), {{"success", false}, {"error", "Không thể kiểm tra Tracking lúc này."}}},
      {{{"audited", false}, {"error", "HTTP 500"}}, {{"success", false}, {"error", "HTTP 500"}}},
      {{{"audited", true}},
       {{"success", true}, {"tracking_accurate", true}, {"accuracy_score", 95}, {"feedback_vi", ""}, {"usage", usage}}},
      {{{"feedback_vi", "Lệch"}, {"accuracy_score", 60}, {"audited", true}, {"tracking_accurate", false}},
       {{"success", true}, {"tracking_accurate", false}, {"accuracy_score", 60}, {"feedback_vi", "Lệch"}, {"usage", usage}}},
  };
  for (const auto& c : cases) EXPECT_EQ(tracking_audit_answer(c.audit, usage).dump(), c.want.dump()) << c.audit.dump();
}

// ---- the two rows on a running application ---------------------------------------------------------

cv::Mat test_picture(int w, int h) {
  cv::Mat m(h, w, CV_8UC3, cv::Scalar(70, 90, 110));
  cv::rectangle(m, cv::Rect(w / 4, h / 4, w / 2, h / 2), cv::Scalar(200, 180, 160), cv::FILLED);
  return m;
}

class AssistRows : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.write("config.json", dump_pretty(Record{{"baby_name", "Bin"}, {"access_key", kKey}}));
    VisionRuntime runtime;
    runtime.clock = clock;
    runtime.pose_loader = [](const fs::path&, const std::string&) { return std::make_unique<StandInPose>(); };
    tracker = std::make_shared<VisionTracker>(VisionTrackerSettings{}, dir.path(), VisionCallbacks{},
                                              VisionCollaborators{}, std::move(runtime));
    verifier = std::make_shared<GeminiHybridVerifier>(gemini.config(), dir.path(), quiet_options(clock));
    app = start_app(verifier);
  }
  void TearDown() override {
    for (auto& a : apps) a->stop();
    verifier->stop();
  }
  int start_app(std::shared_ptr<GeminiHybridVerifier> secondlook) {
    apps.push_back(create_app({.vision_tracker = tracker,
                               .config_path = dir / "config.json",
                               .secondlook = std::move(secondlook),
                               .access = {.machine_id = "test-machine"},
                               .config_pause = [](double) {}}));
    const int port = apps.back()->start("127.0.0.1", 0);
    EXPECT_GT(port, 0);
    return port;
  }
  Record post(const std::string& target, int port = 0, std::vector<std::string> headers = {}, int want = 200) {
    RawResponse r = raw_http(port ? port : app, "POST", target, headers, "");
    EXPECT_EQ(r.status, want) << target << " " << r.body;
    return Record::parse(r.body, nullptr, false);
  }
  void publish() { tracker->_publish_frames(test_picture(1280, 720), test_picture(1280, 720)); }
  // The prompt text of the last request Gemini received.
  std::string last_prompt() {
    const auto reqs = gemini.service.requests();
    if (reqs.empty()) return {};
    for (const auto& [kind, data] : request_parts(reqs.back()))
      if (kind == "text") return data;
    return {};
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  TempDir dir;
  FakeGemini gemini;
  std::shared_ptr<VisionTracker> tracker;
  std::shared_ptr<GeminiHybridVerifier> verifier;
  std::vector<std::unique_ptr<App>> apps;
  int app = 0;
};

TEST_F(AssistRows, ACalibrationIsValidatedInstalledStoredAndAnsweredAsTheVerifierGaveIt) {
  publish();
  // The baby lies far outside the proposal: it plays no part in a calibration.
  tracker->baby_detected = true;
  tracker->last_baby_box.set(std::array<double, 4>{1200, 650, 1270, 710});
  gemini.answer_json(Record{{"safe_zone_polygon", Record::parse("[[0.12345, 0.1], [0.9, 0.1], [0.9, 0.9], [0.1, 0.9]]")},
                            {"baby_present", true},
                            {"objects_detected", Record::array({"gối"})},
                            {"safety_advice_vi", "Bỏ gối ra khỏi nôi."}});
  const Record answer = post("/api/gemini/auto-calibrate");

  const Record installed = Record::parse("[[0.123, 0.1], [0.9, 0.1], [0.9, 0.9], [0.1, 0.9]]");
  EXPECT_EQ(answer, (Record{{"success", true},
                            {"safe_zone",
                             {{"top", 0.1}, {"bottom", 0.9}, {"left", 0.1}, {"right", 0.9}, {"polygon", installed}}},
                            {"baby_present", true},
                            {"objects_detected", Record::array({"gối"})},
                            {"safety_advice_vi", "Bỏ gối ra khỏi nôi."}}));
  const SafeZone zone = tracker->safe_zone();
  EXPECT_EQ(zone.polygon, installed);
  EXPECT_EQ(zone.left, 0.1);
  EXPECT_EQ(zone.top, 0.1);
  EXPECT_EQ(zone.right, 0.9);
  EXPECT_EQ(zone.bottom, 0.9);
  const Record cfg = ConfigStore::load(dir / "config.json").config;
  EXPECT_EQ(cfg["baby_name"], "Bin");
  EXPECT_EQ(cfg["safe_zone_polygon"], installed);
  EXPECT_EQ(cfg["safe_zone_left"], 0.1);
  EXPECT_EQ(cfg["safe_zone_right"], 0.9);
  EXPECT_EQ(cfg["safe_zone_top"], 0.1);
  EXPECT_EQ(cfg["safe_zone_bottom"], 0.9);
  EXPECT_NE(dir.read("config.json").find("\n    \"baby_name\""), std::string::npos) << "four-space indent";

  // Gemini saw the published raw picture (no burst yet), shrunk to at most 800 px.
  const auto parts = request_parts(gemini.service.requests().back());
  ASSERT_EQ(parts.front().first, "image");
  const cv::Mat sent = cv::imdecode(std::vector<uchar>(parts.front().second.begin(), parts.front().second.end()),
                                    cv::IMREAD_COLOR);
  EXPECT_EQ(sent.size(), cv::Size(800, 450));
}

TEST_F(AssistRows, ARejectedProposalChangesNeitherTheTrackerNorTheFile) {
  publish();
  const std::string before = dir.read("config.json");
  const Record zone_before = tracker->safe_zone().polygon;
  for (const char* poly : {"[[0.01, 0.01], [0.99, 0.01], [0.99, 0.99], [0.01, 0.99]]",  // 96 % of the picture
                           "[[0.1, 0.1], [0.9, 0.9], [0.9, 0.1], [0.1, 0.9]]"}) {     // corners crossed
    gemini.answer_json(Record{{"safe_zone_polygon", Record::parse(poly)}});
    EXPECT_EQ(post("/api/gemini/auto-calibrate"), kRejected) << poly;
  }
  EXPECT_EQ(dir.read("config.json"), before);
  EXPECT_EQ(tracker->safe_zone().polygon, zone_before);
  EXPECT_FALSE(tracker->initial_crib_calibrated.load());
}

TEST_F(AssistRows, RefusalsBeforeAnyWorkIsDone) {
  // No picture yet, and a lost camera's reconnecting placeholder is none either: nothing goes to
  // Gemini.
  for (bool placeholder : {false, true}) {
    SCOPED_TRACE(placeholder ? "placeholder" : "nothing published");
    if (placeholder) tracker->_publish_placeholder();
    EXPECT_EQ(post("/api/gemini/auto-calibrate"),
              (Record{{"success", false}, {"error", "Chưa nhận được khung hình từ camera."}}));
    EXPECT_EQ(post("/api/gemini/audit-tracking"),
              (Record{{"success", false}, {"error", "Chưa lấy được khung hình từ camera."}}));
    EXPECT_TRUE(gemini.service.requests().empty());
  }

  // Without a verifier the rows refuse before looking for a picture (there is none).
  const int bare = start_app(nullptr);
  EXPECT_EQ(post("/api/gemini/auto-calibrate", bare),
            (Record{{"success", false}, {"error", "Module Gemini chưa được khởi tạo."}}));
  EXPECT_EQ(post("/api/gemini/audit-tracking", bare),
            (Record{{"success", false}, {"error", "Vui lòng cấu hình Gemini API Key còn hạn trước."}}));

  // A verifier without a usable key: the calibration passes its refusal on, the audit refuses.
  publish();
  verifier->update_config(gemini.config(Record::object(), "short"));
  EXPECT_EQ(post("/api/gemini/auto-calibrate"),
            (Record{{"success", false},
                    {"error", "Vui lòng nhập Gemini API Key trong phần Cài đặt trước khi dùng tính năng AI Căn chỉnh Nôi."}}));
  EXPECT_EQ(post("/api/gemini/audit-tracking"),
            (Record{{"success", false}, {"error", "Vui lòng cấu hình Gemini API Key còn hạn trước."}}));
  EXPECT_TRUE(gemini.service.requests().empty());

  // Outside callers need the family's key.
  for (const char* row : {"/api/gemini/auto-calibrate", "/api/gemini/audit-tracking"}) {
    EXPECT_EQ(post(row, 0, {kRelay}, 401),
              (Record{{"status", "forbidden"}, {"message", "Yêu cầu mã PIN bảo vệ gia đình để truy cập."}}));
    EXPECT_EQ(post(row, 0, {kRelay, "Cookie: somnara_auth=" + kKey})["success"], false) << row;  // answered
  }
}

TEST_F(AssistRows, AnAuditThatFindsTheTrackingWrongCorrectsTheTrackerFor55Seconds) {
  publish();
  tracker->baby_detected = true;
  tracker->last_baby_box.set(std::array<double, 4>{128, 72, 640, 360});
  tracker->set_safe_zone(SafeZone{.top = 0.15, .bottom = 1.0, .left = 0.0, .right = 0.92});
  tracker->sleep_pose.set("Nằm ngửa");
  gemini.answer_json(Record{{"baby_present", true},
                            {"tracking_accurate", false},
                            {"accuracy_score", 40},
                            {"true_baby_box", Record::parse("[0.75, 0.75, 0.25, 0.25]")},
                            {"head_direction", "LEFT"},
                            {"sleep_pose_vi", "Nằm nghiêng trái"},
                            {"feedback_vi", "Khung lệch sang phải."}});
  const Record answer = post("/api/gemini/audit-tracking");

  // What the tracker told Gemini: its box as fractions of the picture, its zone kept inside 0.01..0.99.
  const std::string prompt = last_prompt();
  EXPECT_NE(prompt.find("= [0.01, 0.15, 0.92, 0.99]."), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("= [0.1, 0.1, 0.5, 0.5] (phát hiện = True, tư thế = \"Nằm ngửa\")"), std::string::npos);

  EXPECT_EQ(tracker->last_baby_box.get(), (std::array<double, 4>{320, 180, 960, 540}));
  EXPECT_EQ(tracker->smoothed_spine_u.get(), cv::Point2f(1.0f, 0.0f));
  const std::optional<GeminiAnchor> anchor = tracker->gemini_anchor.get();
  ASSERT_TRUE(anchor.has_value());
  EXPECT_EQ(anchor->box, (std::array<double, 4>{320, 180, 960, 540}));
  EXPECT_EQ(anchor->until, clock->now() + 55.0);
  EXPECT_EQ(anchor->pose, "Nằm nghiêng trái");

  std::vector<std::string> keys;
  for (const auto& [k, v] : answer.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"success", "tracking_accurate", "accuracy_score", "feedback_vi", "usage"}));
  EXPECT_EQ(answer["success"], true);
  EXPECT_EQ(answer["tracking_accurate"], false);
  EXPECT_EQ(answer["accuracy_score"], 40);
  EXPECT_EQ(answer["feedback_vi"], "Khung lệch sang phải.");
  EXPECT_EQ(answer["usage"]["calls_by_type"]["tracking_audit"], 1);
  EXPECT_EQ(tracker->safe_zone().bottom, 1.0) << "the audit never moves the crib zone";

  // A later correction restarts the hold from the clock's time of that correction.
  clock->advance(30);
  gemini.answer_json(Record{{"accuracy_score", 60}, {"true_baby_box", Record::parse("[0.1, 0.1, 0.3, 0.3]")}});
  EXPECT_EQ(post("/api/gemini/audit-tracking")["accuracy_score"], 60);
  EXPECT_EQ(tracker->gemini_anchor.get()->until, clock->now() + 55.0);
  EXPECT_EQ(tracker->smoothed_spine_u.get(), cv::Point2f(0.0f, 1.0f)) << "no direction given: the head is up";
}

TEST_F(AssistRows, AnAuditThatChangesNothing) {
  publish();
  tracker->baby_detected = true;
  post("/api/gemini/audit-tracking");  // no box yet
  EXPECT_NE(last_prompt().find("= [0.0, 0.0, 0.0, 0.0] (phát hiện"), std::string::npos);

  const std::array<double, 4> box{100, 100, 300, 300};
  tracker->last_baby_box.set(box);
  struct Case {
    const char* name;
    FakeResponse gemini_says;
    bool success;
  } cases[] = {
      {"accurate enough", FakeResponse::json(gemini_answer(R"({"accuracy_score": 80, "true_baby_box": [0.1, 0.1, 0.9, 0.9]})")),
       true},
      {"no baby", FakeResponse::json(gemini_answer(R"({"baby_present": false, "tracking_accurate": false,
                                                         "true_baby_box": [0.1, 0.1, 0.9, 0.9]})")),
       true},
      {"wrong but no box", FakeResponse::json(gemini_answer(R"({"tracking_accurate": false, "true_baby_box": null})")),
       true},
      // The verifier's own error text is passed on.
      {"an answer that is not JSON", FakeResponse::json(gemini_answer("xin lỗi")), false},
  };
  for (const auto& c : cases) {
    gemini.set_all(c.gemini_says);
    const Record answer = post("/api/gemini/audit-tracking");
    EXPECT_EQ(answer["success"], c.success) << c.name << " " << answer.dump();
    if (!c.success) {
      EXPECT_EQ(answer.size(), 2u) << answer.dump();
      EXPECT_NE(get_string(answer, "error"), "") << answer.dump();
      EXPECT_NE(get_string(answer, "error"), "Không thể kiểm tra Tracking lúc này.");
    }
    EXPECT_EQ(tracker->last_baby_box.get(), box) << c.name;
    EXPECT_FALSE(tracker->gemini_anchor.get().has_value()) << c.name;
  }
}

// Both rows while the capture thread runs the pipeline and publishes pictures.
TEST(AssistWithCapture, CorrectionAndCalibrationWhileFramesFlow) {
  class Frames final : public FrameSource {
   public:
    bool is_opened() const override { return true; }
    bool read(cv::Mat& frame) override {
      frame = test_picture(320, 240);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return true;
    }
    void release() override {}
  };
  TempDir dir;
  dir.write("config.json", dump_pretty(Record{{"baby_name", "Bin"}}));
  FakeGemini gemini;
  VisionRuntime runtime;
  runtime.pose_loader = [](const fs::path&, const std::string&) { return std::make_unique<StandInPose>(); };
  runtime.open_source = [](const CameraSource&, int, int) { return std::make_unique<Frames>(); };
  auto tracker = std::make_shared<VisionTracker>(VisionTrackerSettings{.width = 320, .height = 240}, dir.path(),
                                                 VisionCallbacks{}, VisionCollaborators{}, std::move(runtime));
  auto verifier = std::make_shared<GeminiHybridVerifier>(gemini.config(), dir.path(), quiet_options());
  auto app = create_app({.vision_tracker = tracker,
                         .config_path = dir / "config.json",
                         .secondlook = verifier,
                         .access = {.machine_id = "test-machine"},
                         .config_pause = [](double) {}});
  const int port = app->start("127.0.0.1", 0);
  ASSERT_GT(port, 0);
  tracker->start();
  ASSERT_GT(tracker->wait_for_frame_after(0, 10.0), 0u);

  gemini.set_all([](const RecordedRequest& r) {
    const bool calibration = r.body.find("tracking_accurate") == std::string::npos;
    return FakeResponse::json(gemini_answer(
        calibration ? R"({"safe_zone_polygon": [[0.2, 0.2], [0.8, 0.2], [0.8, 0.8], [0.2, 0.8]]})"
                    : R"({"tracking_accurate": false, "true_baby_box": [0.2, 0.2, 0.6, 0.7], "head_direction": "down"})"));
  });
  std::atomic<int> ok{0};
  std::vector<std::thread> callers;
  for (const char* row : {"/api/gemini/audit-tracking", "/api/gemini/auto-calibrate", "/api/gemini/audit-tracking"})
    callers.emplace_back([&, row] {
      if (Record::parse(raw_http(port, "POST", row, {}, "").body, nullptr, false)["success"] == true) ++ok;
    });
  for (auto& t : callers) t.join();
  // Two more pictures: the second was processed wholly after the corrections.
  uint64_t seen = tracker->wait_for_frame_after(0, 1.0);
  for (int i = 0; i < 2; ++i) {
    const uint64_t next = tracker->wait_for_frame_after(seen, 10.0);
    EXPECT_GT(next, seen) << "the capture thread kept publishing";
    seen = next;
  }
  tracker->stop();
  app->stop();
  verifier->stop();

  EXPECT_EQ(ok.load(), 3);
  EXPECT_EQ(tracker->safe_zone().polygon, Record::parse("[[0.2, 0.2], [0.8, 0.2], [0.8, 0.8], [0.2, 0.8]]"));
  // No detector finds a baby in the test picture, so the pipeline follows the anchor: its box and
  // the verifier's default pose.
  const std::optional<GeminiAnchor> anchor = tracker->gemini_anchor.get();
  ASSERT_TRUE(anchor.has_value());
  EXPECT_EQ(anchor->box, (std::array<double, 4>{64, 48, 192, 168}));
  EXPECT_TRUE(tracker->baby_detected.load());
  EXPECT_EQ(tracker->sleep_pose.get(), "Nằm ngửa");
  EXPECT_EQ(tracker->smoothed_spine_u.get(), cv::Point2f(0.0f, -1.0f));
}

}  // namespace
