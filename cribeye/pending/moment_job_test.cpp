// The moment saving job against a scripted Gemini: the verdict table, saving without judgement, day
// folders and names, the cloud copy and the memory of kept moments.
#include "tracker_fixture.hpp"

#include "cribeye/moment_capture.hpp"
#include "common/clock.hpp"
#include "fake_gemini.hpp"
#include "secondlook/gemini_hybrid_verifier.hpp"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <fstream>
#include <iterator>

using namespace somnara;
using namespace somnara::cribeye_test;

namespace {

constexpr double kStart = 1'800'000'000.0;

// Alternating light and dark pixels around `mean`: sharp, with an exact grey mean.
cv::Mat textured(int w = 1280, int h = 720, int mean = 128, int swing = 30) {
  cv::Mat m(h, w, CV_8UC3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int v = (x + y) % 2 ? mean + swing : mean - swing;
      m.at<cv::Vec3b>(y, x) = cv::Vec3b(v, v, v);
    }
  return m;
}

// Five landmarks of an upright face box: eyes 24 px apart, mouth 16 px wide.
std::vector<cv::Point2f> landmarks_for(const std::array<int, 4>& b, float mouth_half = 8.f) {
  const float cx = b[0] + b[2] / 2.f, cy = b[1] + b[3] / 2.f;
  return {{cx - 12, cy - 10}, {cx + 12, cy - 10}, {cx, cy}, {cx - mouth_half, cy + 12}, {cx + mouth_half, cy + 12}};
}

BabyFaceInfo face(std::array<int, 4> bbox, double conf = 0.9) {
  BabyFaceInfo f;
  f.bbox = bbox;
  f.conf = conf;
  f.landmarks = landmarks_for(bbox);
  return f;
}


double local_epoch(const std::string& iso) {
  double t = 0;
  EXPECT_TRUE(parse_iso_local(iso, t)) << iso;
  return t;
}

// A tracker (crib zone over the whole frame) with an optional verifier against the scripted Gemini,
// whose first moment is allowed at `when`; the host's loader answers `config`.
struct JobRig {
  explicit JobRig(const std::string& when = "2026-03-07T21:34:05", bool with_verifier = true,
                  Record verifier_extra = Record::object(), std::string key = testing::kGeminiKey)
      : clock(std::make_shared<ManualClock>(local_epoch(when) - 30.0)) {
    VisionCollaborators co;
    if (with_verifier) {
      verifier = std::make_unique<GeminiHybridVerifier>(gemini.config(verifier_extra, key), home.path(),
                                                        somnara::testing::quiet_options(clock));
      co.secondlook = verifier.get();
    }
    co.load_config = [this] {
      if (loader_throws) throw std::runtime_error("không đọc được config.json");
      return config;
    };
    VisionRuntime rt;
    rt.clock = clock;
    rt.pose_loader = fake_pose_loader();
    t = std::make_unique<VisionTracker>(VisionTrackerSettings{}, home.path(), VisionCallbacks{}, co, rt);
    SafeZone z;
    z.polygon = Record::array({Record::array({0.01, 0.01}), Record::array({0.99, 0.01}), Record::array({0.99, 0.99}),
                               Record::array({0.01, 0.99})});
    t->set_safe_zone(z);
    clock->advance(30.0);
  }
  // Proposes the textured frame with a face and waits for the job.
  bool propose(const BabyFaceInfo& f = face({600, 300, 60, 60})) {
    t->_trigger_cute_moment_capture(textured(), f);
    const bool started = t->pending_moment_eval.load();
    EXPECT_TRUE(somnara::testing::wait_until([this] { return !t->pending_moment_eval.load(); }, 20.0));
    EXPECT_FALSE(t->pending_moment_eval.load()) << "the job clears the flag";
    return started;
  }
  void answer(const Record& review) { gemini.answer_json(review); }
  fs::path moments() const { return home.path() / "moments"; }
  Record metadata() const { return verifier ? verifier->load_moments_metadata() : Record::object(); }

  TrackerHome home;
  somnara::testing::FakeGemini gemini;
  std::shared_ptr<ManualClock> clock;
  Record config = Record::object();
  bool loader_throws = false;
  std::unique_ptr<GeminiHybridVerifier> verifier;
  std::unique_ptr<VisionTracker> t;
};

Record review(Record extra) {
  Record r{{"baby_present", true}, {"approved", true}, {"privacy_safe", true}, {"aesthetic_score", 8},
           {"caption_vi", "Bé ngủ say"}, {"reason_vi", "Ảnh đẹp"}};
  for (auto& [k, v] : extra.items()) {
    if (v.is_null())
      r.erase(k);
    else
      r[k] = v;
  }
  return r;
}

const char* kPhoto = "2026-03-07/moment_20260307_213405.jpg";

}  // namespace

TEST(MomentJob, GeminiAnswersDecide) {
  struct Case {
    const char* what;
    Record answer;  // changes to an approving review; null removes a key
    bool kept;
    long long score_in_line;
  } cases[] = {
      {"score 7", Record{{"aesthetic_score", 7}}, true, 7},
      {"score 7.9 reads as 7", Record{{"aesthetic_score", 7.9}}, true, 7},
      {"score as digits", Record{{"aesthetic_score", "9"}}, true, 9},
      {"score 6", Record{{"aesthetic_score", 6}}, false, 6},
      {"no score", Record{{"aesthetic_score", nullptr}}, false, 0},
      {"not privacy safe", Record{{"privacy_safe", false}}, false, 8},
      {"privacy missing", Record{{"privacy_safe", nullptr}}, false, 8},
      {"not approved", Record{{"approved", false}}, false, 8},
  };
  for (const auto& c : cases) {
    JobRig rig;
    rig.answer(review(c.answer));
    somnara::testing::LogCapture log;
    const double before = rig.t->last_moment_time.load();
    ASSERT_TRUE(rig.propose()) << c.what;
    EXPECT_EQ(fs::exists(rig.moments() / kPhoto), c.kept) << c.what;
    if (c.kept) {
      EXPECT_TRUE(rig.metadata().contains("moment_20260307_213405.jpg")) << c.what;
      EXPECT_DOUBLE_EQ(rig.t->last_moment_time.load(), rig.clock->now()) << c.what;
      EXPECT_EQ(rig.t->moment_memory.recent_crops.size(), 1u) << c.what;
      EXPECT_TRUE(log.contains("[VisionTracker] ✨ Đã chụp chân dung bé đạt chuẩn AI (")) << c.what;
    } else {
      EXPECT_TRUE(log.contains(", điểm " + std::to_string(c.score_in_line) + "/10). Hủy bỏ để giữ album chất lượng cao."))
          << c.what;
      EXPECT_TRUE(log.contains("[VisionTracker] 🚫 Bỏ qua ảnh tự động: Gemini từ chối (")) << c.what;
      EXPECT_DOUBLE_EQ(rig.t->last_moment_time.load(), rig.clock->now() - 120.0) << c.what;
      EXPECT_NE(rig.t->last_moment_time.load(), before);
      EXPECT_TRUE(rig.t->moment_memory.recent_crops.empty()) << c.what;
      EXPECT_FALSE(fs::exists(rig.home.path() / "moments/moments_meta.json")) << c.what;
    }
  }
}

TEST(MomentJob, VerifierPauseCountsAsRejection) {
  JobRig rig;
  rig.answer(review(Record::object()));
  // A judgement a moment ago (the parents' own photo) starts the verifier's pause.
  rig.verifier->evaluate_cute_moment(textured(200, 200), true);
  somnara::testing::LogCapture log;
  ASSERT_TRUE(rig.propose());
  EXPECT_FALSE(fs::exists(rig.moments() / kPhoto));
  EXPECT_TRUE(log.contains("Gemini từ chối (Đang trong thời gian giãn cách kiểm duyệt ảnh., điểm 0/10)"));
}

TEST(MomentJob, SavedWithoutJudgementWhenGeminiIsNotUsable) {
  struct Case {
    const char* what;
    bool with_verifier;
    Record extra;
    std::string key;
    bool smiling;
    const char* caption;
  } cases[] = {
      {"filter off", true, Record{{"gemini_filter_moments", false}}, testing::kGeminiKey, false,
       "Khoảnh khắc em bé ngủ ngoan"},
      {"no key", true, Record::object(), "", true, "Bé có nụ cười / biểu cảm đáng yêu"},
      {"no verifier", false, Record::object(), testing::kGeminiKey, false, "Khoảnh khắc em bé ngủ ngoan"},
  };
  for (const auto& c : cases) {
    JobRig rig("2026-03-07T21:34:05", c.with_verifier, c.extra, c.key);
    rig.t->moment_memory.last_landmarks = std::make_pair(0.1, 0.5);  // a narrow mouth last time
    BabyFaceInfo f = face({600, 300, 60, 60});
    if (!c.smiling) f.landmarks = landmarks_for(f.bbox, 1.f);
    somnara::testing::LogCapture log;
    ASSERT_TRUE(rig.propose(f)) << c.what;
    const fs::path photo = rig.moments() / kPhoto;
    ASSERT_TRUE(fs::exists(photo)) << c.what;
    EXPECT_EQ(cv::imread(photo.string()).size(), cv::Size(896, 720)) << c.what;
    EXPECT_TRUE(log.contains("[VisionTracker] ✨ Đã chụp chân dung bé đạt chuẩn AI (8/10): " + photo.string() +
                             " (" + c.caption + ")"))
        << c.what;
    EXPECT_TRUE(rig.gemini.service.requests().empty()) << c.what;
    if (c.with_verifier) {
      const Record meta = rig.metadata()["moment_20260307_213405.jpg"];
      EXPECT_EQ(meta["caption_vi"], c.caption) << c.what;
      EXPECT_EQ(meta["checked_by_gemini"], false) << c.what;
    } else {
      EXPECT_FALSE(fs::exists(rig.moments() / "moments_meta.json")) << c.what;
    }
  }
}

TEST(MomentJob, DayFoldersNamesAndNeverReplacing) {
  JobRig rig("2026-03-08T00:00:02", false);
  ASSERT_TRUE(rig.propose());
  EXPECT_TRUE(fs::exists(rig.moments() / "2026-03-08/moment_20260308_000002.jpg")) << "the new day's folder";

  // A snapshot already took this second's name: the moment gets the next free one.
  JobRig again("2026-03-07T21:34:05", false);
  fs::create_directories(again.moments() / "2026-03-07");
  std::ofstream(again.moments() / kPhoto) << "snapshot";
  ASSERT_TRUE(again.propose());
  std::ifstream in(again.moments() / kPhoto);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "snapshot");
  EXPECT_TRUE(fs::exists(again.moments() / "2026-03-07/moment_20260307_213405_2.jpg"));

  // A file where the day folder belongs: the error line, no photo, the pacing untouched.
  JobRig blocked("2026-03-07T21:34:05", true, Record{{"gemini_filter_moments", false}});
  std::ofstream(blocked.moments() / "2026-03-07") << "x";
  const double before = blocked.t->last_moment_time.load();
  somnara::testing::LogCapture log;
  ASSERT_TRUE(blocked.propose());
  EXPECT_TRUE(log.contains("[VisionTracker] Lỗi lưu khoảnh khắc: "));
  EXPECT_FALSE(log.contains("✨"));
  EXPECT_DOUBLE_EQ(blocked.t->last_moment_time.load(), before);
  EXPECT_TRUE(blocked.metadata().empty());
  EXPECT_TRUE(blocked.propose()) << "the next frame may try at once";
}

TEST(MomentJob, CloudCopy) {
  struct Case {
    const char* what;
    bool enabled;
    bool loader_throws;
    bool copied;
    bool error_line;
  } cases[] = {
      {"on", true, false, true, false},
      {"off", false, false, false, false},
      {"loader fails", true, true, false, true},
  };
  for (const auto& c : cases) {
    JobRig rig("2026-03-07T21:34:05", false);
    somnara::testing::TempDir drive;
    rig.config = Record{{"google_drive_enabled", c.enabled}, {"google_drive_path", drive.path().string()}};
    rig.loader_throws = c.loader_throws;
    somnara::testing::LogCapture log;
    ASSERT_TRUE(rig.propose()) << c.what;
    EXPECT_TRUE(fs::exists(rig.moments() / kPhoto)) << c.what;
    EXPECT_EQ(fs::exists(drive / "Somnara_Moments/2026/03/07/21-34-05.jpg"), c.copied) << c.what;
    EXPECT_EQ(log.contains("[VisionTracker] Lỗi gọi đồng bộ Google Drive: không đọc được config.json"), c.error_line)
        << c.what;
    EXPECT_TRUE(log.contains("✨")) << c.what;
  }
}

TEST(MomentJob, ThumbnailsAndExpressionMemory) {
  JobRig rig("2026-03-07T21:34:05", false);
  std::vector<cv::Mat> thumbs;
  for (int i = 0; i < 6; ++i) {
    MomentCandidate cand;
    cand.portrait_crop = textured(120, 100);
    cand.thumb_gray = cv::Mat(64, 64, CV_8UC1, cv::Scalar(i * 10));
    cand.curr_geom = std::make_pair(0.5 + i, 0.5);
    thumbs.push_back(cand.thumb_gray);
    rig.t->_moment_save_worker(cand);
    rig.clock->advance(1.0);
  }
  ASSERT_EQ(rig.t->moment_memory.recent_crops.size(), 5u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(rig.t->moment_memory.recent_crops[i].at<uchar>(0, 0), (i + 1) * 10);
  EXPECT_EQ(rig.t->moment_memory.last_landmarks, std::make_pair(5.5, 0.5));

  MomentCandidate plain;
  plain.portrait_crop = textured(120, 100);
  rig.t->_moment_save_worker(plain);
  EXPECT_EQ(rig.t->moment_memory.last_landmarks, std::make_pair(5.5, 0.5)) << "no geometry keeps the previous one";
  EXPECT_EQ(rig.t->moment_memory.recent_crops.size(), 5u);
  EXPECT_EQ(rig.t->moment_memory.recent_crops.back().at<uchar>(0, 0), 50);
}

