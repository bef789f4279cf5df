// The tracker's Gemini jobs with a real verifier against a scripted Gemini and a manual clock: the
// high-risk double-check (trigger, verdicts, crib polygon, failures, stop), the tracking-audit
// trigger, the audit answer applied to the tracker, and the crib-zone step.
#include "tracker_fixture.hpp"

#include "cribeye/workers.hpp"

#include "fake_gemini.hpp"

#include "common/json_file.hpp"
#include "common/pynum.hpp"
#include "common/utf8.hpp"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <atomic>
#include <future>
#include <map>
#include <system_error>

using namespace somnara;
using namespace somnara::cribeye_test;
using namespace somnara::testing;

namespace {

class WakeFeed final : public SleepFeed {
 public:
  void update_state(bool, bool, double) override {}
  std::string current_state() const override { return "ASLEEP"; }
  std::optional<std::string> pending_state() const override { return std::nullopt; }
  void sync_gemini_wake_state(bool awake) override {
    std::lock_guard<std::mutex> g(m);
    hints.push_back(awake);
  }
  std::vector<bool> seen() const {
    std::lock_guard<std::mutex> g(m);
    return hints;
  }
  mutable std::mutex m;
  std::vector<bool> hints;
};

// A 1280 x 720 tracker with a Gemini verifier (unless told otherwise) whose alert callbacks count.
struct Rig {
  explicit Rig(Record config = Record::object(), bool with_verifier = true, VisionRuntime rt = {},
               VisionTrackerSettings settings = {}) {
    config["baby_name"] = "Bé Na";
    if (with_verifier)
      verifier = std::make_unique<GeminiHybridVerifier>(gemini.config(config), home.path(), quiet_options(clock));
    rt.clock = clock;
    if (!rt.pose_loader) rt.pose_loader = fake_pose_loader();
    VisionCallbacks cb;
    for (const char* type : {"prone", "covered_face", "danger_zone", "apnea"}) calls[type] = 0;
    cb.on_prone_callback = [this] { count("prone"); };
    cb.on_covered_face_callback = [this] { count("covered_face"); };
    cb.on_danger_zone_callback = [this] { count("danger_zone"); };
    cb.on_apnea_callback = [this] { count("apnea"); };
    t = std::make_unique<VisionTracker>(settings, home.path(), cb,
                                        VisionCollaborators{.napbook = &feed, .secondlook = verifier.get()}, rt);
  }
  ~Rig() { t.reset(); }
  void count(const std::string& type) {
    std::lock_guard<std::mutex> g(m);
    ++calls[type];
  }
  int called(const std::string& type) {
    std::lock_guard<std::mutex> g(m);
    return calls[type];
  }
  // One double-check through the pipeline's entry, waited for.
  void check(const std::string& type, const cv::Mat& frame = grey()) {
    t->_trigger_gemini_alert_verify(frame, type, "Lý do cục bộ");
    ASSERT_TRUE(wait_until([&] { return !t->alert_verification_pending(type); }));
    ASSERT_TRUE(wait_until([&] { return t->ai_jobs_running() == 0; }));
  }
  static cv::Mat grey() { return cv::Mat(720, 1280, CV_8UC3, cv::Scalar(128, 128, 128)); }
  // Gemini's verdict; `hold` (an AnswerGate's waiter) keeps it back until the test releases it.
  void answer(const Record& verdict, std::function<void()> hold = {}) {
    FakeResponse r = FakeResponse::json(gemini_answer(verdict.dump()));
    r.hold = std::move(hold);
    gemini.set_all(r);
  }

  FakeGemini gemini;
  TrackerHome home;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kStart);
  std::unique_ptr<GeminiHybridVerifier> verifier;
  WakeFeed feed;
  std::mutex m;
  std::map<std::string, int> calls;
  std::unique_ptr<VisionTracker> t;
};

cv::Mat decode(const std::string& jpeg) {
  return cv::imdecode(std::vector<uchar>(jpeg.begin(), jpeg.end()), cv::IMREAD_COLOR);
}

const std::string kLongDiagnosis = "Bé úp mặt xuống đệm, mũi và miệng bị che kín hoàn toàn trong nhiều giây";

}  // namespace

// ---- pure rules ----------------------------------------------------------------------------------

TEST(AlertHistory, PicksTheTwoEarlierScenes) {
  std::vector<std::pair<double, cv::Mat>> entries;
  for (int i = 0; i < 14; ++i) entries.emplace_back(100.0 + 0.5 * i, cv::Mat(2, 2, CV_8UC1, cv::Scalar(i)));
  auto id = [](const cv::Mat& m) { return m.empty() ? -1 : int(m.at<uchar>(0, 0)); };
  struct Case {
    double now;
    int older, newer;
  };
  // Newest entry 106.5; ages are now - t.
  for (const Case& k : std::vector<Case>{{106.7, 10, 11}, {106.5, 9, 10}, {107.0, 10, 11}, {101.0, -1, 0},
                                         {101.55, -1, 1}, {108.2, 13, -1}}) {
    const AlertHistory h = pick_alert_history(entries, k.now);
    EXPECT_EQ(id(h.older), k.older) << k.now;
    EXPECT_EQ(id(h.newer), k.newer) << k.now;
    EXPECT_EQ(h.complete(), k.older >= 0 && k.newer >= 0);
    // An alert picks on the times alone and decodes only what is picked: the same entries.
    const auto picked = alert_history_indices(entry_times(entries), k.now);
    ASSERT_EQ(picked.size(), 2u);
    EXPECT_EQ(picked[0] ? static_cast<int>(*picked[0]) : -1, k.older) << k.now;
    EXPECT_EQ(picked[1] ? static_cast<int>(*picked[1]) : -1, k.newer) << k.now;
  }
  EXPECT_FALSE(pick_alert_history({}, 5.0).complete());
  // Shared with the history, not copied.
  EXPECT_EQ(pick_alert_history(entries, 106.7).older.data, entries[10].second.data);
}

TEST(AirwayCrop, PaddedFaceRegionOfAtLeast40Pixels) {
  struct Case {
    std::array<int, 4> face;
    std::optional<cv::Rect> want;
  };
  for (const Case& k : std::vector<Case>{{{100, 100, 121, 121}, std::nullopt},  // 21 + 2 * 9 = 39
                                         {{100, 100, 122, 200}, cv::Rect(91, 55, 40, 190)},
                                         {{100, 100, 200, 121}, std::nullopt},
                                         {{0, 0, 100, 100}, cv::Rect(0, 0, 145, 145)},
                                         {{1200, 650, 1280, 720}, cv::Rect(1164, 619, 116, 101)}}) {
    EXPECT_EQ(airway_crop_region(k.face, 1280, 720), k.want) << k.face[0] << "," << k.face[2];
  }
}

TEST(AuditBox, PixelsAxisAndCribCoordinates) {
  struct Case {
    Record box;
    std::optional<std::array<int, 4>> want;
  };
  const std::vector<Case> cases = {
      {Record::array({0.1, 0.2, 0.5, 0.6}), std::array<int, 4>{128, 144, 640, 432}},
      {Record::array({0.5, 0.6, 0.1, 0.2}), std::array<int, 4>{128, 144, 640, 432}},
      {Record::array({0.5, 0.5, 0.51, 0.52}), std::array<int, 4>{640, 360, 680, 400}},
      {Record::array({0.99, 0.1, 1.0, 0.5}), std::array<int, 4>{1260, 72, 1280, 360}},
      {Record::array({0.1, 0.01, 0.4, 0.2}), std::nullopt},  // a strip along the top edge
      {Record::array({0.1, 0.8, 0.4, 0.99}), std::nullopt},
      {Record::array({0.1, 0.01, 0.4, 0.3}), std::array<int, 4>{128, 7, 512, 216}},
      {Record::array({100, 200, 500, 600}), std::array<int, 4>{128, 144, 640, 432}},  // 0..1000 scale
      {Record::array({"0.1", 0.2, 0.5, 0.6}), std::array<int, 4>{128, 144, 640, 432}},
  };
  for (const Case& k : cases) EXPECT_EQ(audit_box_pixels(k.box, 1280, 720), k.want) << k.box.dump();
  EXPECT_THROW(audit_box_pixels(Record::array({0.1, nullptr, 0.5, 0.6}), 1280, 720), std::invalid_argument);

  EXPECT_EQ(head_direction_axis("Left"), cv::Point2f(1, 0));
  EXPECT_EQ(head_direction_axis("right"), cv::Point2f(-1, 0));
  EXPECT_EQ(head_direction_axis("up"), cv::Point2f(0, 1));
  EXPECT_EQ(head_direction_axis("DOWN"), cv::Point2f(0, -1));
  EXPECT_EQ(head_direction_axis("top"), cv::Point2f(-1, 0));

  EXPECT_EQ(audit_crib_coord(500, 1280), 0.5);
  EXPECT_EQ(audit_crib_coord(1500, 1280), 0.99);
  EXPECT_EQ(audit_crib_coord(700, 720), 0.7);
  EXPECT_EQ(audit_crib_coord(-0.2, 1280), 0.01);
  EXPECT_EQ(audit_crib_coord(0.1234, 1280), 0.123);
  EXPECT_EQ(audit_crib_coord(" 0.3", 720), 0.3);
  EXPECT_THROW(audit_crib_coord("x", 720), std::invalid_argument);
  EXPECT_EQ(polygon_text(Record::parse("[[0.1, 0.2], [0.9, 0.2], [0.9, 0.95], [0.1, 0.95]]")),
            "[[0.1, 0.2], [0.9, 0.2], [0.9, 0.95], [0.1, 0.95]]");
  EXPECT_EQ(polygon_text(nullptr), "None");
}

// ---- high-risk double-check --------------------------------------------------------------------

TEST(DoubleCheck, VerdictTable) {
  const std::string alert_text = "CẢNH BÁO AI: " + utf8_cut(kLongDiagnosis, 38);
  struct Case {
    std::string type;
    bool danger;
    std::function<void(VisionTracker&)> expect;
  };
  const std::vector<Case> cases = {
      {"prone", true,
       [&](VisionTracker& t) {
         EXPECT_EQ(t.sleep_pose.get(), "Nằm sấp (Nguy cơ ngạt)");
         EXPECT_EQ(t.baby_status.get(), alert_text);
         EXPECT_EQ(t.prone_frame_count, 40);  // a danger resets nothing
       }},
      {"covered_face", true,
       [&](VisionTracker& t) {
         EXPECT_TRUE(t.covered_face_active);
         EXPECT_EQ(t.sleep_pose.get(), "Nguy cơ ngạt (Đã xác thực AI)");
         EXPECT_EQ(t.baby_status.get(), alert_text);
       }},
      {"apnea", true,
       [&](VisionTracker& t) {
         EXPECT_EQ(t.breathing_status.get(), "Ngưng thở (Đã xác thực AI)");
         EXPECT_EQ(t.baby_status.get(), alert_text);
         EXPECT_EQ(t.last_breath_peak_time, 5.0);
       }},
      {"danger_zone", true,
       [&](VisionTracker& t) {
         EXPECT_TRUE(t.is_near_edge);
         EXPECT_EQ(t.baby_status.get(), "CẢNH BÁO AI: Bé vượt mép nôi!");
       }},
      {"rolled_over", true,
       [&](VisionTracker& t) {
         EXPECT_EQ(t.baby_status.get(), "Đang quét...");
         EXPECT_EQ(t.sleep_pose.get(), "Đang quét...");
       }},
      {"prone", false, [&](VisionTracker& t) { EXPECT_EQ(t.prone_frame_count, 0); }},
      {"covered_face", false,
       [&](VisionTracker& t) {
         EXPECT_FALSE(t.covered_face_active);
         EXPECT_EQ(t.covered_face_frame_count, 0);
       }},
      {"apnea", false,
       [&](VisionTracker& t) {
         EXPECT_EQ(t.last_breath_peak_time, kStart);
         EXPECT_EQ(t.breathing_status.get(), "Thở đều (Bình thường)");
       }},
      {"danger_zone", false,
       [&](VisionTracker& t) {
         EXPECT_FALSE(t.is_near_edge);
         EXPECT_EQ(t.danger_zone_frame_count, 0);
       }},
      {"rolled_over", false, [&](VisionTracker& t) { EXPECT_EQ(t.baby_status.get(), "Đang quét..."); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.type + (k.danger ? " danger" : " false alarm"));
    Rig rig;
    VisionTracker& t = *rig.t;
    t.prone_frame_count = 40;
    t.covered_face_frame_count = 20;
    t.danger_zone_frame_count = 25;
    t.covered_face_active = true;
    t.is_near_edge = true;
    t.last_breath_peak_time = 5.0;
    rig.answer(Record{{"is_dangerous", k.danger}, {"confidence", 90}, {"diagnosis_vi", kLongDiagnosis}});
    LogCapture logs;
    rig.check(k.type);
    k.expect(t);
    EXPECT_EQ(rig.gemini.service.request_count(), 1u);
    const bool known = k.type != "rolled_over";
    EXPECT_EQ(rig.called(k.type), k.danger && known ? 1 : 0);
    EXPECT_EQ(logs.contains("[VisionTracker] ✅ Gemini đã dập báo động giả (" + k.type + "): " + kLongDiagnosis),
              !k.danger);
    if (k.danger) { EXPECT_TRUE(logs.contains(kLongDiagnosis)); }  // the whole text still reaches the log
  }

  // Missing diagnosis: the local reason in the alarm text, "An toàn" in the false-alarm line.
  Rig rig;
  rig.answer(Record{{"is_dangerous", true}});
  rig.check("prone");
  EXPECT_EQ(rig.t->baby_status.get(), "CẢNH BÁO AI: Đã kiểm tra chéo qua Gemini AI.");
}

TEST(DoubleCheck, WithoutAUsableVerifierTheAlarmGoesOutAtOnce) {
  struct Case {
    const char* what;
    Record config;
    bool with_verifier;
  };
  for (const Case& k : std::vector<Case>{{"no verifier", Record::object(), false},
                                         {"not ready", Record{{"gemini_enabled", false}}, true},
                                         {"checks off", Record{{"gemini_verify_alerts", false}}, true}}) {
    Rig rig(k.config, k.with_verifier);
    VisionTracker& t = *rig.t;
    for (const char* type : {"prone", "covered_face", "danger_zone", "apnea"})
      t._trigger_gemini_alert_verify(Rig::grey(), type, "x");
    for (const char* type : {"prone", "covered_face", "danger_zone", "apnea"}) {
      EXPECT_EQ(rig.called(type), 1) << k.what << " " << type;
      EXPECT_FALSE(t.alert_verification_pending(type));
    }
    EXPECT_EQ(t.ai_jobs_running(), 0u);
    EXPECT_EQ(rig.gemini.service.request_count(), 0u);
    t._trigger_high_risk_double_check(Rig::grey(), "prone", "x", {});  // no callback: nothing at all
    EXPECT_EQ(rig.called("prone"), 1);
  }
}

// An alarm that goes out without a check shows in the status as a confirmed one does: the same
// fields, the tracker's own reason in the text, and no claim that Gemini looked.
TEST(DoubleCheck, AnUncheckedAlarmShowsInTheStatusLikeAConfirmedOne) {
  const std::string reason = "Vùng mặt bé bị khuất hoặc có chăn/gối che";
  struct Case {
    std::string type;
    std::function<void(VisionTracker&, bool confirmed)> expect;
  };
  const std::vector<Case> cases = {
      {"covered_face",
       [&](VisionTracker& t, bool confirmed) {
         EXPECT_TRUE(t.covered_face_active);
         EXPECT_TRUE(t.get_status()["covered_face"].get<bool>());
         EXPECT_EQ(t.sleep_pose.get(), confirmed ? "Nguy cơ ngạt (Đã xác thực AI)" : "Nguy cơ ngạt (Mặt bị che khuất)");
       }},
      {"prone",
       [&](VisionTracker& t, bool) {
         EXPECT_TRUE(t.prone_alarm_active);
         EXPECT_EQ(t.sleep_pose.get(), "Nằm sấp (Nguy cơ ngạt)");
       }},
      {"apnea",
       [&](VisionTracker& t, bool confirmed) {
         EXPECT_EQ(t.breathing_status.get(), confirmed ? "Ngưng thở (Đã xác thực AI)" : "Cảnh báo ngưng thở");
       }},
      {"danger_zone",
       [&](VisionTracker& t, bool) {
         EXPECT_TRUE(t.is_near_edge);
         EXPECT_FALSE(t.get_status()["inside_safe_zone"].get<bool>());
       }},
  };
  for (const Case& k : cases) {
    for (bool confirmed : {true, false}) {
      SCOPED_TRACE(k.type + (confirmed ? " confirmed" : " unchecked"));
      Rig rig(Record::object(), confirmed);
      VisionTracker& t = *rig.t;
      t.baby_detected = true;
      t.baby_status.set("Đang ngủ ngoan");
      if (confirmed) {
        rig.answer(Record{{"is_dangerous", true}, {"diagnosis_vi", reason}});
        rig.check(k.type);
      } else {
        t._trigger_gemini_alert_verify(Rig::grey(), k.type, reason);
      }
      EXPECT_EQ(rig.called(k.type), 1);
      k.expect(t, confirmed);
      const std::string status = t.get_status()["baby_status"].get<std::string>();
      if (k.type == "danger_zone")
        EXPECT_EQ(status, confirmed ? "CẢNH BÁO AI: Bé vượt mép nôi!" : "CẢNH BÁO: Bé vượt mép nôi!");
      else
        EXPECT_EQ(status, (confirmed ? "CẢNH BÁO AI: " : "CẢNH BÁO: ") + utf8_cut(reason, 38));
    }
  }
}

TEST(DoubleCheck, OneJobPerTypeAndTypesSideBySide) {
  Rig rig;
  VisionTracker& t = *rig.t;
  somnara::testing::AnswerGate verdicts;  // both jobs run until the test lets their answers go
  rig.answer(Record{{"is_dangerous", true}, {"diagnosis_vi", "Nguy hiểm"}}, verdicts.waiter());
  t._trigger_gemini_alert_verify(Rig::grey(), "prone", "x");
  t._trigger_gemini_alert_verify(Rig::grey(), "apnea", "x");
  EXPECT_TRUE(t.alert_verification_pending("prone"));
  EXPECT_TRUE(t.alert_verification_pending("apnea"));
  t._trigger_gemini_alert_verify(Rig::grey(), "prone", "x");  // ignored while its job runs
  EXPECT_EQ(rig.called("prone"), 0);
  ASSERT_TRUE(rig.gemini.service.wait_for_requests(2));
  verdicts.release();
  ASSERT_TRUE(wait_until([&] { return t.ai_jobs_running() == 0; }));
  EXPECT_EQ(rig.gemini.service.request_count(), 2u);
  EXPECT_EQ(rig.called("prone"), 1);
  EXPECT_EQ(rig.called("apnea"), 1);
  EXPECT_FALSE(t.alert_verification_pending("prone"));
  // After a danger the next trigger starts a new job, answered from the verifier's memory.
  rig.check("prone");
  EXPECT_EQ(rig.called("prone"), 2);
  EXPECT_EQ(rig.gemini.service.request_count(), 2u);
}

TEST(DoubleCheck, PictureHistoryAndAirwayCrop) {
  // The picture Gemini gets equals the verifier's four panels built from the expected parts.
  auto expect_sent = [](Rig& rig, const cv::Mat& t2, const cv::Mat& t1, const cv::Mat& now, const cv::Mat& airway) {
    const cv::Mat sent = decode(request_parts(rig.gemini.service.requests().at(0))[0].second);
    ASSERT_EQ(sent.size(), cv::Size(1024, 1024));
    const cv::Mat want = decode(
        GeminiHybridVerifier::_encode_frame_jpeg(rig.verifier->_create_emergency_quad_matrix(t2, t1, now, airway), 1024));
    EXPECT_LT(cv::norm(sent, want, cv::NORM_INF), 1.0);
  };
  cv::Mat frame(720, 1280, CV_8UC3);
  cv::randu(frame, 0, 255);
  {  // 14 entries 0.5 s apart through the pipeline's cache stage, and a face box.
    Rig rig;
    VisionTracker& t = *rig.t;
    for (int i = 0; i < 14; ++i) {
      FrameContext c;
      c.frame = cv::Mat(720, 1280, CV_8UC3, cv::Scalar(15 * i, 100, 200));
      c.now_t = kStart + 0.5 * i;
      t.stage_caches(c);
    }
    rig.clock->set_wall(kStart + 6.5 + 0.2);
    t.last_face_box.set(std::array<int, 4>{600, 300, 700, 400});
    rig.answer(Record{{"is_dangerous", false}});
    LogCapture logs;
    rig.check("prone", frame);
    const auto cache = t.temporal_frame_cache();
    // 1.7 s old is the newest entry of at least 1.6 s; 1.2 s old the oldest of 0.6 to 1.5 s.
    expect_sent(rig, cache[10].second, cache[11].second, frame, frame(cv::Rect(555, 255, 190, 190)));
    EXPECT_TRUE(logs.contains("✅ Gemini đã dập báo động giả (prone): "));
  }
  {  // Every entry younger than 1.6 s: no history; no face box: no close-up.
    Rig rig;
    FrameContext c;
    c.frame = cv::Mat(720, 1280, CV_8UC3, cv::Scalar(0, 0, 255));
    c.now_t = kStart - 1.0;
    rig.t->stage_caches(c);
    rig.answer(Record{{"is_dangerous", false}});
    rig.check("prone", frame);
    expect_sent(rig, frame, frame, frame, cv::Mat());
  }
}

TEST(DoubleCheck, CribPolygonOnACribEdgeFalseAlarm) {
  const std::string config_text = "{\n    \"camera_index\": 0,\n    \"safe_zone_left\": 0.08\n}";
  struct Case {
    Record polygon;  // as the model answers it
    bool installed;
    bool refused;
  };
  const Record valid = Record::parse("[[0.2, 0.2], [0.8, 0.2], [0.8, 0.9], [0.2, 0.9]]");
  const std::vector<Case> cases = {
      {valid, true, false},
      {Record::parse("[[0.03, 0.03], [0.97, 0.03], [0.97, 0.97], [0.03, 0.97]]"), false, true},  // 92 %
      {Record::parse("[[0.2, 0.2], [0.8, 0.2], [0.8, 0.9]]"), false, false},
      {Record::parse("[[0.2, 0.2], [0.8, 0.2], [0.8, 0.9], [0.2, 0.9], [0.1, 0.5]]"), false, false},
  };
  for (const Case& k : cases) {
    Rig rig;
    VisionTracker& t = *rig.t;
    const fs::path config = rig.home.dir.write("config.json", config_text);
    const SafeZone before = t.safe_zone();
    const Record verified_before = t.last_verified_safe_zone();
    rig.answer(Record{{"is_dangerous", false}, {"diagnosis_vi", "Bé vẫn trên đệm"},
                      {"corrected_safe_zone_polygon", k.polygon}});
    LogCapture logs;
    rig.check("danger_zone");
    const SafeZone z = t.safe_zone();
    EXPECT_TRUE(logs.contains("✅ Gemini đã dập báo động giả (danger_zone): Bé vẫn trên đệm")) << k.polygon.dump();
    if (k.installed) {
      EXPECT_EQ(z.polygon, valid);
      EXPECT_EQ(z.left, 0.2);
      EXPECT_EQ(z.right, 0.8);
      EXPECT_EQ(z.top, 0.2);
      EXPECT_EQ(z.bottom, 0.9);
      EXPECT_TRUE(logs.contains("[VisionTracker] 🎯 Đã tự động nới rộng Khung Nôi sang xanh lá"));
      EXPECT_EQ(t.last_verified_safe_zone(), verified_before);  // memory only
      EXPECT_FALSE(t.initial_crib_calibrated);
    } else {
      EXPECT_EQ(z.polygon, before.polygon) << k.polygon.dump();
      EXPECT_EQ(z.left, before.left);
      EXPECT_FALSE(logs.contains("🎯"));
    }
    EXPECT_EQ(logs.contains("[VisionTracker] ⚠️ Bỏ qua khung nôi Gemini đề xuất không hợp lệ: [[0.03, 0.03], "
                            "[0.97, 0.03], [0.97, 0.97], [0.03, 0.97]]"),
              k.refused);
    EXPECT_EQ(read_text_file(config).data, config_text);
  }
}

TEST(DoubleCheck, FailuresKeepTheAlarmOn) {
  {  // A callback that throws: its line, the flag cleared, the next trigger accepted.
    Rig rig;
    VisionCallbacks cb;
    std::atomic<int> calls = 0;  // counted on the job's thread, read on this one
    cb.on_prone_callback = [&] {
      ++calls;
      throw std::runtime_error("máy chủ báo động bận");
    };
    VisionRuntime rt;
    rt.clock = rig.clock;
    rt.pose_loader = fake_pose_loader();
    VisionTracker t({}, rig.home.path(), cb, VisionCollaborators{.secondlook = rig.verifier.get()}, rt);
    rig.answer(Record{{"is_dangerous", true}});
    LogCapture logs;
    t._trigger_gemini_alert_verify(Rig::grey(), "prone", "x");
    ASSERT_TRUE(wait_until([&] { return !t.alert_verification_pending("prone") && t.ai_jobs_running() == 0; }));
    EXPECT_TRUE(logs.contains("[VisionTracker] ⚠️ Ngoại lệ an toàn từ callback prone: máy chủ báo động bận"));
    t._trigger_gemini_alert_verify(Rig::grey(), "prone", "x");
    ASSERT_TRUE(wait_until([&] { return calls == 2 && !t.alert_verification_pending("prone"); }));
  }
  {  // The verifier throws inside the job (a frame that is not BGR): the alarm still goes out.
    Rig rig;
    LogCapture logs;
    rig.check("covered_face", cv::Mat(720, 1280, CV_8UC1, cv::Scalar(9)));
    EXPECT_EQ(rig.called("covered_face"), 1);
    EXPECT_TRUE(logs.contains("[VisionTracker] ⚠️ Lỗi kiểm tra chéo Gemini (covered_face): "));
    EXPECT_EQ(rig.gemini.service.request_count(), 0u);
  }
  {  // The job's thread cannot start: the alarm at once, no flag left behind.
    VisionRuntime rt;
    rt.start_job = [](std::function<void()>) -> std::thread {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    Rig rig(Record::object(), true, rt);
    rig.answer(Record{{"is_dangerous", false}});
    rig.t->_trigger_gemini_alert_verify(Rig::grey(), "apnea", "x");
    EXPECT_EQ(rig.called("apnea"), 1);
    EXPECT_FALSE(rig.t->alert_verification_pending("apnea"));
    EXPECT_EQ(rig.gemini.service.request_count(), 0u);
  }
  {  // Gemini unreachable: the verifier's fail-safe verdict confirms the alarm.
    Rig rig;
    rig.gemini.set_all(gemini_error(503, "UNAVAILABLE", "overloaded"));
    rig.check("prone");
    EXPECT_EQ(rig.called("prone"), 1);
  }
}

TEST(DoubleCheck, StopAbandonsARequestInFlightAndChangesNothing) {
  Rig rig;
  VisionTracker& t = *rig.t;
  std::future<void> stopped;
  somnara::testing::AnswerGate verdict;  // let go only when the test ends (after `stopped`, declared before it)
  rig.answer(Record{{"is_dangerous", true}, {"diagnosis_vi", "Nguy hiểm"}}, verdict.waiter());
  t._trigger_gemini_alert_verify(Rig::grey(), "prone", "x");
  ASSERT_TRUE(rig.gemini.service.wait_for_requests(1));
  // A stop that waited for the answer would not return while it is held; the bound only keeps such
  // a fault from hanging the test.
  stopped = std::async(std::launch::async, [&t] { t.stop(); });
  ASSERT_EQ(stopped.wait_for(std::chrono::duration<double>(somnara::testing::scaled(10))), std::future_status::ready)
      << "stop() waited for the held answer";
  EXPECT_EQ(t.ai_jobs_running(), 0u);
  EXPECT_EQ(rig.called("prone"), 0);
  EXPECT_EQ(t.baby_status.get(), "Đang quét...");
  EXPECT_FALSE(t.alert_verification_pending("prone"));
}

// ---- tracking audit --------------------------------------------------------------------------------

TEST(AuditTrigger, WhenAnAuditStartsAndWhatItTells) {
  const Record audit_answer{{"baby_present", true}, {"tracking_accurate", true}, {"accuracy_score", 95},
                            {"crib_zone_accurate", true}};
  const cv::Mat frame = Rig::grey();
  {  // No verifier: nothing, the pose flag stays.
    Rig rig(Record::object(), false);
    rig.t->pose_changed_and_stabilized = true;
    rig.t->_maybe_trigger_tracking_audit(frame, frame, 720, 1280);
    EXPECT_TRUE(rig.t->pose_changed_and_stabilized);
    EXPECT_FALSE(rig.t->pending_tracking_audit);
  }
  {  // A job under way: the gate is not asked, nothing starts.
    Rig rig;
    rig.t->pending_tracking_audit = true;
    rig.t->pose_changed_and_stabilized = true;
    rig.t->_maybe_trigger_tracking_audit(frame, frame, 720, 1280);
    EXPECT_TRUE(rig.t->pose_changed_and_stabilized);
    EXPECT_EQ(rig.t->ai_jobs_running(), 0u);
    rig.t->pending_tracking_audit = false;
  }
  // The first audit of a tracker without a crib polygon; then the 15 s cadence.
  Rig rig;
  VisionTracker& t = *rig.t;
  rig.answer(audit_answer);
  t.baby_detected = true;
  t.last_baby_box.set(std::array<double, 4>{128, 72, 640, 360});
  t.set_safe_zone(SafeZone{.top = 0.12345, .bottom = 1.0, .left = 0.0, .right = 1.0});
  t.pose_changed_and_stabilized = true;
  t._maybe_trigger_tracking_audit(frame, frame, 720, 1280);
  EXPECT_FALSE(t.pose_changed_and_stabilized);
  ASSERT_TRUE(wait_until([&] { return !t.pending_tracking_audit && t.ai_jobs_running() == 0; }));
  ASSERT_EQ(rig.gemini.service.request_count(), 1u);
  const auto parts = request_parts(rig.gemini.service.requests()[0]);
  EXPECT_NE(parts[1].second.find("= [0.01, 0.123, 0.99, 0.99]."), std::string::npos) << parts[1].second;
  EXPECT_NE(parts[1].second.find("= [0.1, 0.1, 0.5, 0.5] (phát hiện = True"), std::string::npos);
  EXPECT_LE(decode(parts[0].second).cols, 768);
  EXPECT_TRUE(t.initial_crib_calibrated);  // confirmed: no polygon, accurate

  EXPECT_EQ(t._local_tracking_info(720, 1280).dump(),
            R"({"baby_detected":true,"norm_box":[0.1,0.1,0.5,0.5],"safe_zone":[0.01,0.123,0.99,0.99],"sleep_pose":"Đang quét..."})");
  t.last_baby_box.set(std::nullopt);
  EXPECT_EQ(t._local_tracking_info(720, 1280)["norm_box"], Record::array({0.0, 0.0, 0.0, 0.0}));

  // Gate table: seconds after the last audit, tracker state, whether an audit starts.
  struct Case {
    double after;
    bool detected;
    int lost;
    bool crib_known;
    bool starts;
  };
  const std::vector<Case> cases = {
      {100, true, 3, true, false},   // regular 120 s
      {100, true, 4, true, true},    // uncertain: 90 s
      {100, false, 0, true, true},   // no infant: uncertain
      {20, true, 0, false, true},    // no crib polygon yet: 15 s
      {10, true, 0, false, false},
  };
  for (const Case& k : cases) {
    Rig r;
    r.answer(audit_answer);
    VisionTracker& v = *r.t;
    v.baby_detected = true;
    v._maybe_trigger_tracking_audit(frame, frame, 720, 1280);  // the first: always due
    ASSERT_TRUE(wait_until([&] { return !v.pending_tracking_audit && v.ai_jobs_running() == 0; }));
    r.clock->advance(k.after);
    v.baby_detected = k.detected;
    v.lost_frames = k.lost;
    v.initial_crib_calibrated = k.crib_known;
    v.pose_changed_and_stabilized = false;
    v._maybe_trigger_tracking_audit(frame, frame, 720, 1280);
    ASSERT_TRUE(wait_until([&] { return !v.pending_tracking_audit && v.ai_jobs_running() == 0; }));
    EXPECT_EQ(r.gemini.service.request_count(), k.starts ? 2u : 1u) << k.after << " " << k.lost;
  }
  {  // A failed start clears the flag again and reaches the caller.
    VisionRuntime rt;
    rt.start_job = [](std::function<void()>) -> std::thread {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    Rig r(Record::object(), true, rt);
    EXPECT_THROW(r.t->_maybe_trigger_tracking_audit(frame, frame, 720, 1280), std::system_error);
    EXPECT_FALSE(r.t->pending_tracking_audit);
  }
}

TEST(AuditAnswer, AppliedToTheTracker) {
  const std::array<double, 4> tracked{500, 300, 780, 500};
  struct Case {
    const char* what;
    Record res;
    bool detected;
    std::optional<std::array<double, 4>> box;  // expected last_baby_box
    std::vector<bool> hints;
  };
  const Record box = Record::array({0.1, 0.2, 0.5, 0.6});
  const std::array<double, 4> fixed{128, 144, 640, 432};
  auto answer = [&](Record extra) {
    Record r{{"audited", true}, {"crib_zone_accurate", true}};
    for (auto& [k, v] : extra.items()) r[k] = v;
    return r;
  };
  const std::vector<Case> cases = {
      {"not audited", Record{{"audited", false}, {"true_baby_box", box}, {"tracking_accurate", false}}, true, tracked,
       {}},
      {"score 78", answer({{"accuracy_score", 78}, {"true_baby_box", box}}), true, tracked, {}},
      {"score 77", answer({{"accuracy_score", 77}, {"true_baby_box", box}}), true, fixed, {}},
      {"untracked", answer({{"accuracy_score", 90}, {"true_baby_box", box}}), false, fixed, {}},
      {"inaccurate", answer({{"tracking_accurate", false}, {"true_baby_box", box}}), true, fixed, {}},
      {"box of 3", answer({{"tracking_accurate", false}, {"true_baby_box", Record::array({0.1, 0.2, 0.5})}}), true,
       tracked, {}},
      {"border strip", answer({{"tracking_accurate", false}, {"true_baby_box", Record::array({0.1, 0.01, 0.4, 0.2})}}),
       true, tracked, {}},
      {"thousand scale", answer({{"tracking_accurate", false}, {"true_baby_box", Record::array({100, 200, 500, 600})}}),
       true, fixed, {}},
      {"awake", answer({{"is_baby_awake", true}}), true, tracked, {true}},
      {"awake null", answer({{"is_baby_awake", nullptr}}), true, tracked, {false}},
      {"score null", answer({{"accuracy_score", nullptr}, {"true_baby_box", box}, {"is_baby_awake", false}}), true,
       tracked, {false}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Rig rig;
    VisionTracker& t = *rig.t;
    t.initial_crib_calibrated = true;
    t.baby_detected = k.detected;
    t.last_baby_box.set(tracked);
    LogCapture logs;
    t._apply_tracking_audit(k.res, false, 720, 1280);
    EXPECT_EQ(t.last_baby_box.get(), k.box);
    EXPECT_EQ(rig.feed.seen(), k.hints);
    const bool corrected = k.box == fixed;
    const std::optional<GeminiAnchor> anchor = t.gemini_anchor.get();
    EXPECT_EQ(anchor.has_value(), corrected);
    if (corrected) {
      EXPECT_EQ(anchor->box, fixed);
      EXPECT_EQ(anchor->until, kStart + 55.0);
      EXPECT_EQ(anchor->pose, "Đang ngủ ngoan");
      EXPECT_EQ(t.smoothed_spine_u.get(), cv::Point2f(0, 1));
      EXPECT_TRUE(logs.contains(
          "[VisionTracker] 🔧 Đã hiệu chỉnh nóng khung Tracking theo Gemini: box=[128, 144, 640, 432], head_dir=up"));
    }
    EXPECT_EQ(logs.contains("[VisionTracker] Lỗi _audit_worker: "), std::string(k.what) == "score null");
  }

  // The infant is absent: the reset, no wake hint, no correction; an adult's pose text stays.
  for (const char* pose : {"Người lớn trong phòng", "Nằm ngửa an toàn"}) {
    Rig rig;
    VisionTracker& t = *rig.t;
    t.baby_detected = true;
    t.adult_holding_baby = true;
    t.baby_stable_detected = true;
    t.is_near_edge = true;
    t.danger_zone_frame_count = 9;
    t.last_baby_box.set(tracked);
    t.gemini_anchor.set(GeminiAnchor{.box = tracked, .until = kStart + 30, .pose = "x"});
    t.sleep_pose.set(pose);
    t.baby_status.set("Đang ngủ");
    t._apply_tracking_audit(answer({{"baby_present", false}, {"is_baby_awake", true}, {"tracking_accurate", false},
                                    {"true_baby_box", box}}),
                            false, 720, 1280);
    EXPECT_FALSE(t.baby_detected || t.adult_holding_baby || t.baby_stable_detected || t.is_near_edge);
    EXPECT_EQ(t.danger_zone_frame_count, 0);
    EXPECT_FALSE(t.last_baby_box.get().has_value());
    EXPECT_FALSE(t.gemini_anchor.get().has_value());
    EXPECT_TRUE(rig.feed.seen().empty());
    const bool adult = std::string(pose) == "Người lớn trong phòng";
    EXPECT_EQ(t.sleep_pose.get(), adult ? pose : "Ngoài giường");
    EXPECT_EQ(t.baby_status.get(), adult ? "Đang ngủ" : "Không có em bé trong nôi");
  }

  // Head direction as received in the line; the anchor's pose from the answer.
  Rig rig;
  VisionTracker& t = *rig.t;
  t._apply_tracking_audit(answer({{"tracking_accurate", false}, {"true_baby_box", box}, {"head_direction", "Left"},
                                  {"sleep_pose_vi", "Nằm nghiêng trái"}}),
                          false, 720, 1280);
  EXPECT_EQ(t.smoothed_spine_u.get(), cv::Point2f(1, 0));
  EXPECT_EQ(t.gemini_anchor.get()->pose, "Nằm nghiêng trái");
}

TEST(AuditCribStep, ProposalSequences) {
  const std::string config_text =
      "{\n    \"camera_index\": 0,\n    \"safe_zone_top\": 0.15,\n    \"baby_name\": \"Na\",\n"
      "    \"safe_zone_left\": 0.08,\n    \"safe_zone_right\": 0.92,\n    \"safe_zone_bottom\": 0.88,\n"
      "    \"safe_zone_polygon\": null,\n    \"telegram_chat_id\": \"1\"\n}";
  const Record base = Record::parse("[[0.2, 0.2], [0.8, 0.2], [0.8, 0.9], [0.2, 0.9]]");
  auto moved = [&](double dx, double dy) {
    Record p = base;
    p[0][0] = py_round(p[0][0].get<double>() + dx, 3);
    p[0][1] = py_round(p[0][1].get<double>() + dy, 3);
    return p;
  };
  auto proposal = [](Record poly) {
    return Record{{"audited", true}, {"crib_zone_accurate", false}, {"true_safe_zone_polygon", poly}};
  };
  struct Setup {
    Rig rig;
    VisionTracker& t;
    fs::path config;
    Setup() : t(*rig.t), config(rig.home.dir.write("config.json", "{\n    \"camera_index\": 0\n}")) {
      t.initial_crib_calibrated = true;
    }
  };

  {  // Confirmation: the box centre 15 px outside the polygon counts as inside, 25 px does not.
    for (double outside : {15.0, 25.0}) {
      Setup s;
      s.t.set_safe_zone(SafeZone{.top = 0.2, .bottom = 0.9, .left = 0.2, .right = 0.8, .polygon = base});
      const double cx = 0.2 * 1280 - outside;
      s.t.last_baby_box.set(std::array<double, 4>{cx - 50, 300, cx + 50, 400});
      s.t.pending_crib_candidate = moved(0.05, 0.0);
      LogCapture logs;
      s.t._apply_tracking_audit(Record{{"audited", true}, {"crib_zone_accurate", true},
                                       {"true_safe_zone_polygon", moved(0.3, 0.0)}},
                                false, 720, 1280);
      if (outside == 15.0) {
        EXPECT_EQ(s.t.last_verified_safe_zone(), base);
        EXPECT_TRUE(s.t.pending_crib_candidate.is_null());
      } else {
        EXPECT_NE(s.t.last_verified_safe_zone(), base);
        EXPECT_TRUE(logs.contains("⏳ [Đối chiếu]"));  // the proposals are looked at instead
      }
    }
    Setup s;  // accurate, no polygon and no box: confirmed
    s.t.initial_crib_calibrated = false;
    s.t.set_safe_zone(SafeZone{});  // the rectangle alone
    s.t._apply_tracking_audit(Record{{"audited", true}}, true, 720, 1280);
    EXPECT_TRUE(s.t.initial_crib_calibrated);
    EXPECT_TRUE(s.t.last_verified_safe_zone().is_null());
  }
  {  // Uncalibrated: a valid first polygon is committed at once (values on any scale).
    Setup s;
    s.t.initial_crib_calibrated = false;
    LogCapture logs;
    s.t._apply_tracking_audit(proposal(Record::parse("[[256, 144], [800, 144], [800, 648], [256, 648]]")), true, 720,
                              1280);
    EXPECT_EQ(s.t.safe_zone().polygon, Record::parse("[[0.256, 0.144], [0.8, 0.144], [0.8, 0.648], [0.256, 0.648]]"));
    EXPECT_TRUE(logs.contains(
        "[VisionTracker] ✨ [Khởi tạo ban đầu] Đã thiết lập Khung Nôi 3D: [[0.256, 0.144], [0.8, 0.144], [0.8, 0.648], "
        "[0.256, 0.648]]"));
    EXPECT_TRUE(s.t.initial_crib_calibrated);
  }
  {  // Two agreeing proposals commit the second; config.json gets the five keys, the rest kept in order.
    Setup s;
    s.rig.home.dir.write("config.json", config_text);
    LogCapture logs;
    s.t._apply_tracking_audit(proposal(base), false, 720, 1280);
    EXPECT_EQ(s.t.pending_crib_candidate, base);
    EXPECT_TRUE(logs.contains("🔍 [Bước 1/2: Đề xuất] Gemini đề xuất vị trí nôi mới: [[0.2, 0.2], [0.8, 0.2], "
                              "[0.8, 0.9], [0.2, 0.9]]. Đang giữ ở hàng đợi xác thực chéo lần kế tiếp..."));
    s.t._apply_tracking_audit(proposal(moved(0.05, 0.05)), false, 720, 1280);
    EXPECT_EQ(s.t.safe_zone().polygon, moved(0.05, 0.05));
    EXPECT_TRUE(s.t.pending_crib_candidate.is_null());
    EXPECT_TRUE(logs.contains("(độ lệch 0.1 < 0.18)! Đã lưu an toàn."));
    const Record cfg = Record::parse(read_text_file(s.config).data);
    std::vector<std::string> keys;
    for (auto& [k, v] : cfg.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"camera_index", "safe_zone_top", "baby_name", "safe_zone_left",
                                              "safe_zone_right", "safe_zone_bottom", "safe_zone_polygon",
                                              "telegram_chat_id"}));
    EXPECT_EQ(cfg["safe_zone_polygon"], moved(0.05, 0.05));
    EXPECT_EQ(cfg["safe_zone_left"], 0.2);
    EXPECT_EQ(cfg["safe_zone_top"], 0.2);
    EXPECT_EQ(cfg["baby_name"], "Na");
  }
  {  // Proposals 0.19 apart: the second waits; a close third commits.
    Setup s;
    const Record before = s.t.safe_zone().polygon;
    LogCapture logs;
    s.t._apply_tracking_audit(proposal(base), false, 720, 1280);
    s.t._apply_tracking_audit(proposal(moved(0.10, 0.09)), false, 720, 1280);
    EXPECT_EQ(s.t.safe_zone().polygon, before);
    EXPECT_EQ(s.t.pending_crib_candidate, moved(0.10, 0.09));
    EXPECT_TRUE(logs.contains("⏳ [Đối chiếu] 2 lần gọi AI trả về tọa độ còn chênh lệch (0.19 >= 0.18)."));
    s.t._apply_tracking_audit(proposal(moved(0.11, 0.09)), false, 720, 1280);
    EXPECT_EQ(s.t.safe_zone().polygon, moved(0.11, 0.09));
  }
  {  // Rectangles: right not above left is ignored; after a waiting polygon one commits.
    Setup s;
    LogCapture logs;
    auto rect = [](Record r) { return Record{{"audited", true}, {"crib_zone_accurate", false}, {"true_safe_zone", r}}; };
    s.t._apply_tracking_audit(rect(Record::array({0.8, 0.1, 0.2, 0.9})), false, 720, 1280);
    EXPECT_TRUE(s.t.pending_crib_candidate.is_null());
    EXPECT_TRUE(logs.lines().empty());
    s.t.pending_crib_candidate = Record::parse("[[0.5, 0.5], [0.9, 0.5], [0.9, 0.9], [0.5, 0.9]]");
    s.t._apply_tracking_audit(rect(Record::array({0.1, 0.1, 0.9, 0.9})), false, 720, 1280);
    EXPECT_EQ(s.t.safe_zone().polygon, Record::parse("[[0.1, 0.1], [0.9, 0.1], [0.9, 0.9], [0.1, 0.9]]"));
    EXPECT_TRUE(logs.contains("🎯 Đã xác thực Khung Nôi chữ nhật theo Gemini: [[0.1, 0.1], [0.9, 0.1], [0.9, 0.9], "
                              "[0.1, 0.9]]"));
  }
  {  // No usable proposal: the crib counts as calibrated.
    Setup s;
    s.t.initial_crib_calibrated = false;
    s.t._apply_tracking_audit(Record{{"audited", true}, {"crib_zone_accurate", false}}, true, 720, 1280);
    EXPECT_TRUE(s.t.initial_crib_calibrated);
  }
  {  // An invalid proposal: the rejection; with no valid current polygon the rollback follows.
    for (bool current_valid : {true, false}) {
      Setup s;
      const Record verified = Record::parse("[[0.1, 0.1], [0.9, 0.1], [0.9, 0.9], [0.1, 0.9]]");
      s.t.set_last_verified_safe_zone(verified);
      const Record current = current_valid ? base : Record::parse("[[0.1, 0.1], [0.2, 0.1], [0.2, 0.2], [0.1, 0.2]]");
      s.t.set_safe_zone(SafeZone{.top = 0.3, .bottom = 0.7, .left = 0.3, .right = 0.7, .polygon = current});
      LogCapture logs;
      s.t._apply_tracking_audit(
          Record{{"audited", true}, {"crib_zone_accurate", false}, {"is_baby_awake", true},
                 {"true_safe_zone_polygon", Record::parse("[[0.01, 0.01], [0.99, 0.01], [0.99, 0.99], [0.01, 0.99]]")}},
          false, 720, 1280);
      EXPECT_TRUE(logs.contains("[VisionTracker] ⚠️ Khung nôi đề xuất [[0.01, 0.01], [0.99, 0.01], [0.99, 0.99], "
                                "[0.01, 0.99]] không đạt tiêu chuẩn hình học (diện tích/độ lồi/chứa bé). Bác bỏ đề xuất!"));
      const SafeZone z = s.t.safe_zone();
      EXPECT_EQ(z.polygon, current_valid ? base : verified);
      EXPECT_EQ(z.left, 0.3);  // the rollback changes the polygon only
      EXPECT_EQ(logs.contains("[VisionTracker] 🔄 Đã tự động Rollback về Tọa Độ Vàng gần nhất: [[0.1, 0.1], [0.9, 0.1], "
                              "[0.9, 0.9], [0.1, 0.9]]"),
                !current_valid);
      EXPECT_EQ(read_text_file(s.config).data, "{\n    \"camera_index\": 0\n}");
      EXPECT_EQ(s.rig.feed.seen(), std::vector<bool>{true});  // the later steps still run
    }
  }
}
