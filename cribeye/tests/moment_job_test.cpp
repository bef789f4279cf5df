// The moment saving job, started through the tracker's trigger, against a scripted Gemini: the
// verdict table, saving without judgement, day folders and names, failed writes, the cloud copy and
// the memory of kept moments.
#include "moment_images.hpp"
#include "tracker_fixture.hpp"

#include "common/clock.hpp"
#include "cribeye/face_detector.hpp"
#include "cribeye/moment_capture.hpp"
#include "fake_gemini.hpp"
#include "secondlook/gemini_hybrid_verifier.hpp"
#include "testing/scoped_env.hpp"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <fstream>
#include <iterator>
#include <system_error>

using namespace somnara;
using namespace somnara::cribeye_test;
namespace st = somnara::testing;

namespace {

BabyFaceInfo face(std::array<int, 4> bbox = {600, 300, 60, 60}, float mouth_half = 8.f) {
  BabyFaceInfo f;
  f.bbox = bbox;
  f.conf = 0.9;
  f.landmarks = landmarks_for(bbox, mouth_half);
  return f;
}

double local_epoch(const std::string& iso) {
  double t = 0;
  EXPECT_TRUE(parse_iso_local(iso, t)) << iso;
  return t;
}

struct RigOptions {
  std::string when = "2026-03-07T21:34:05";  // local time of the first allowed moment
  bool with_verifier = true;
  Record verifier_extra = Record::object();
  std::string key = st::kGeminiKey;
  VisionRuntime runtime;
};

// A tracker (crib zone over the whole frame) whose first moment is allowed at `when`, with a
// verifier against the scripted Gemini unless told otherwise; the host's loader answers `config`.
struct JobRig {
  explicit JobRig(RigOptions o = {}) : clock(std::make_shared<ManualClock>(local_epoch(o.when) - 30.0)) {
    VisionCollaborators co;
    if (o.with_verifier) {
      verifier = std::make_unique<GeminiHybridVerifier>(gemini.config(o.verifier_extra, o.key), home.path(),
                                                        st::quiet_options(clock));
      co.secondlook = verifier.get();
    }
    co.load_config = [this] {
      if (loader_throws) throw std::runtime_error("không đọc được config.json");
      return config;
    };
    if (!o.runtime.start_job)
      o.runtime.start_job = [this](std::function<void()> job) {
        ++jobs_started;
        return std::thread(std::move(job));
      };
    o.runtime.clock = clock;
    o.runtime.pose_loader = fake_pose_loader();
    t = std::make_unique<VisionTracker>(VisionTrackerSettings{}, home.path(), VisionCallbacks{}, co, o.runtime);
    SafeZone z;
    z.polygon = Record::array({Record::array({0.01, 0.01}), Record::array({0.99, 0.01}), Record::array({0.99, 0.99}),
                               Record::array({0.01, 0.99})});
    t->set_safe_zone(z);
    clock->advance(30.0);
  }
  ~JobRig() { t.reset(); }
  // Proposes a frame (the textured one) with a face; true when a job started. Waits for the job to end.
  bool propose(const BabyFaceInfo& f = face(), const cv::Mat& frame = textured()) {
    const int before = jobs_started.load();
    t->_trigger_cute_moment_capture(frame, f);
    const bool started = jobs_started.load() > before;
    EXPECT_TRUE(st::wait_until([this] { return !t->pending_moment_eval.load() && t->ai_jobs_running() == 0; }, 20.0));
    return started;
  }
  void answer(const Record& review) { gemini.answer_json(review); }
  fs::path moments() const { return home.path() / "moments"; }
  Record metadata() const { return verifier ? verifier->load_moments_metadata() : Record::object(); }

  TrackerHome home;
  st::FakeGemini gemini;
  std::shared_ptr<ManualClock> clock;
  Record config = Record::object();
  bool loader_throws = false;
  std::atomic<int> jobs_started{0};
  std::unique_ptr<GeminiHybridVerifier> verifier;
  std::unique_ptr<VisionTracker> t;
};

// An approving review with changes; a null value removes the key.
Record review(const Record& changes) {
  Record r{{"baby_present", true},  {"is_baby_central_subject", true}, {"baby_face_clear", true},
           {"privacy_safe", true},  {"approved", true},                {"aesthetic_score", 8},
           {"caption_vi", "Bé ngủ say"}, {"reason_vi", "Ảnh đẹp"}};
  for (const auto& [k, v] : changes.items()) {
    if (v.is_null())
      r.erase(k);
    else
      r[k] = v;
  }
  return r;
}

const char* kPhoto = "2026-03-07/moment_20260307_213405.jpg";
const char* kKey = "moment_20260307_213405.jpg";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(MomentJob, ReviewScoreIsAWholeNumber) {
  struct Case {
    Record review;
    int64_t score;
  } cases[] = {
      {Record{{"aesthetic_score", 7}}, 7},      {Record{{"aesthetic_score", 7.9}}, 7},
      {Record{{"aesthetic_score", "9"}}, 9},    {Record{{"aesthetic_score", -2.5}}, -2},
      {Record{{"approved", true}}, 0},          {Record{{"aesthetic_score", true}}, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(moment_review_score(c.review), c.score) << c.review.dump();
  for (const Record& bad : {Record{{"aesthetic_score", "87%"}}, Record{{"aesthetic_score", nullptr}},
                            Record{{"aesthetic_score", Record::array()}}, Record::array(), Record("x")})
    EXPECT_THROW(moment_review_score(bad), std::invalid_argument) << bad.dump();
}

TEST(MomentJob, GeminiAnswersDecide) {
  enum Outcome { kKept, kRejected };
  struct Case {
    const char* what;
    Record changes;
    Outcome outcome;
    int64_t score_in_line;
  } cases[] = {
      {"score 7", Record{{"aesthetic_score", 7}}, kKept, 7},
      {"score 7.9 reads as 7", Record{{"aesthetic_score", 7.9}}, kKept, 7},
      {"score as digits", Record{{"aesthetic_score", "9"}}, kKept, 9},
      {"score 6", Record{{"aesthetic_score", 6}}, kRejected, 6},
      {"no score", Record{{"aesthetic_score", nullptr}}, kRejected, 0},
      {"not privacy safe", Record{{"privacy_safe", false}}, kRejected, 8},
      {"privacy missing", Record{{"privacy_safe", nullptr}}, kRejected, 8},
      {"not approved", Record{{"approved", false}}, kRejected, 8},
      {"face not clear", Record{{"baby_face_clear", false}}, kRejected, 8},
      {"answer not readable", Record{{"aesthetic_score", "87%"}}, kRejected, 0},
  };
  for (const auto& c : cases) {
    JobRig rig;
    rig.answer(review(c.changes));
    st::LogCapture log;
    ASSERT_TRUE(rig.propose()) << c.what;
    EXPECT_EQ(rig.gemini.service.request_count(), 1u) << c.what;
    EXPECT_EQ(fs::exists(rig.moments() / kPhoto), c.outcome == kKept) << c.what;
    EXPECT_EQ(log.contains("[VisionTracker] ✨ Đã chụp chân dung bé đạt chuẩn AI ("), c.outcome == kKept) << c.what;
    switch (c.outcome) {
      case kKept:
        EXPECT_TRUE(rig.metadata().contains(kKey)) << c.what;
        EXPECT_DOUBLE_EQ(rig.t->last_moment_time.load(), rig.clock->now()) << c.what;
        EXPECT_EQ(rig.t->moment_memory.recent_crops.size(), 1u) << c.what;
        EXPECT_EQ(rig.metadata()[kKey]["caption_vi"], "Bé ngủ say") << c.what;
        break;
      case kRejected:
        EXPECT_TRUE(log.contains("[VisionTracker] 🚫 Bỏ qua ảnh tự động: Gemini từ chối (") &&
                    log.contains(", điểm " + std::to_string(c.score_in_line) +
                                 "/10). Hủy bỏ để giữ album chất lượng cao."))
            << c.what;
        // The next try comes 180 s later with the 300 s interval.
        EXPECT_DOUBLE_EQ(rig.t->last_moment_time.load(), rig.clock->now() - 120.0) << c.what;
        EXPECT_TRUE(rig.t->moment_memory.recent_crops.empty()) << c.what;
        EXPECT_FALSE(fs::exists(rig.moments() / "moments_meta.json")) << c.what;
        break;
    }
  }
}

TEST(MomentJob, VerifierPauseCountsAsRejection) {
  JobRig rig;
  rig.answer(review(Record::object()));
  // The parents' own photo a moment ago starts the verifier's pause between judgements.
  rig.verifier->evaluate_cute_moment(textured(200, 200), true);
  st::LogCapture log;
  ASSERT_TRUE(rig.propose());
  EXPECT_FALSE(fs::exists(rig.moments() / kPhoto));
  EXPECT_TRUE(log.contains("Gemini từ chối (Đang trong thời gian giãn cách kiểm duyệt ảnh., điểm 0/10)"));
  EXPECT_DOUBLE_EQ(rig.t->last_moment_time.load(), rig.clock->now() - 120.0);
}

TEST(MomentJob, SavedWithoutJudgementWhenGeminiIsNotUsable) {
  st::ScopedEnv no_env_key("GEMINI_API_KEY", nullptr);
  struct Case {
    const char* what;
    bool with_verifier;
    Record extra;
    std::string key;
    bool new_expression;
    const char* caption;
  } cases[] = {
      {"filter off", true, Record{{"gemini_filter_moments", false}}, st::kGeminiKey, false,
       "Khoảnh khắc em bé ngủ ngoan"},
      {"no key", true, Record::object(), "", true, "Bé có nụ cười / biểu cảm đáng yêu"},
      {"no verifier", false, Record::object(), st::kGeminiKey, false, "Khoảnh khắc em bé ngủ ngoan"},
  };
  for (const auto& c : cases) {
    JobRig rig({.with_verifier = c.with_verifier, .verifier_extra = c.extra, .key = c.key});
    rig.t->moment_memory.last_landmarks = std::make_pair(0.1, 0.5);  // a narrow mouth last time
    // A 16 px mouth (0.67 eye distances) is a new expression; a 2 px one is not.
    st::LogCapture log;
    ASSERT_TRUE(rig.propose(face({600, 300, 60, 60}, c.new_expression ? 8.f : 1.f))) << c.what;
    const fs::path photo = rig.moments() / kPhoto;
    ASSERT_TRUE(fs::exists(photo)) << c.what;
    EXPECT_EQ(cv::imread(photo.string()).size(), cv::Size(896, 720)) << c.what;
    EXPECT_TRUE(log.contains("[VisionTracker] ✨ Đã chụp chân dung bé đạt chuẩn AI (8/10): " + photo.string() +
                             " (" + c.caption + ")"))
        << c.what;
    EXPECT_EQ(rig.gemini.service.request_count(), 0u) << c.what;
    if (c.with_verifier) {
      const Record meta = rig.metadata()[kKey];
      EXPECT_EQ(meta["caption_vi"], c.caption) << c.what;
      EXPECT_EQ(meta["aesthetic_score"], 8) << c.what;
      EXPECT_EQ(meta["checked_by_gemini"], false) << c.what;
    } else {
      EXPECT_FALSE(fs::exists(rig.moments() / "moments_meta.json")) << c.what;
    }
  }
}

TEST(MomentJob, DayFoldersAndNamesNeverReplaceAPhoto) {
  JobRig midnight({.when = "2026-03-08T00:00:02", .with_verifier = false});
  ASSERT_TRUE(midnight.propose());
  EXPECT_TRUE(fs::exists(midnight.moments() / "2026-03-08/moment_20260308_000002.jpg")) << "the new day's folder";

  // A snapshot already holds this second's name: the moment takes the next free one.
  JobRig taken({.verifier_extra = Record{{"gemini_filter_moments", false}}});
  fs::create_directories(taken.moments() / "2026-03-07");
  std::ofstream(taken.moments() / kPhoto) << "snapshot";
  st::LogCapture log;
  ASSERT_TRUE(taken.propose());
  EXPECT_EQ(read_file(taken.moments() / kPhoto), "snapshot");
  const fs::path second = taken.moments() / "2026-03-07/moment_20260307_213405_2.jpg";
  EXPECT_EQ(cv::imread(second.string()).size(), cv::Size(896, 720));
  EXPECT_TRUE(taken.metadata().contains("moment_20260307_213405_2.jpg"));
  EXPECT_TRUE(log.contains(second.string()));
}

TEST(MomentJob, FailedWritesKeepNothingAndLeaveThePacing) {
  struct Case {
    const char* what;
    // Puts something in the way of the day folder or the photo.
    void (*block)(const fs::path& moments);
  } cases[] = {
      {"a file where the day folder belongs",
       [](const fs::path& m) { std::ofstream(m / "2026-03-07") << "x"; }},
      // The day folder exists but no file can be made in it (even by root).
      {"a day folder that takes no files",
       [](const fs::path& m) { fs::create_directory_symlink("/proc/self/fdinfo", m / "2026-03-07"); }},
  };
  for (const auto& c : cases) {
    JobRig rig({.verifier_extra = Record{{"gemini_filter_moments", false}}});
    somnara::testing::TempDir drive;
    rig.config = Record{{"google_drive_enabled", true}, {"google_drive_path", drive.path().string()}};
    c.block(rig.moments());
    const double before = rig.t->last_moment_time.load();
    st::LogCapture log;
    ASSERT_TRUE(rig.propose()) << c.what;
    EXPECT_TRUE(log.contains("[VisionTracker] Lỗi lưu khoảnh khắc: ")) << c.what;
    EXPECT_FALSE(log.contains("✨")) << c.what;
    EXPECT_DOUBLE_EQ(rig.t->last_moment_time.load(), before) << c.what;
    EXPECT_TRUE(rig.metadata().empty()) << c.what;
    EXPECT_FALSE(fs::exists(drive / "Somnara_Moments")) << c.what << ": no cloud copy";
    EXPECT_TRUE(rig.t->moment_memory.recent_crops.empty()) << c.what;
    EXPECT_TRUE(rig.propose()) << c.what << ": the next frame may try at once";
  }
}

TEST(MomentJob, AJobThatCannotStartClearsTheFlag) {
  VisionRuntime rt;
  rt.start_job = [](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  JobRig rig({.with_verifier = false, .runtime = rt});
  st::LogCapture log;
  rig.t->_trigger_cute_moment_capture(textured(), face());
  EXPECT_FALSE(rig.t->pending_moment_eval.load());
  EXPECT_TRUE(log.contains("[VisionTracker] Lỗi lưu khoảnh khắc: "));
  EXPECT_FALSE(fs::exists(rig.moments() / "2026-03-07"));
}

TEST(MomentJob, StoppingTheTrackerAbandonsTheJudgement) {
  JobRig rig;
  st::AnswerGate judgement;  // Gemini still judges when the tracker stops
  st::FakeResponse slow = st::FakeResponse::json(st::gemini_answer(review(Record::object()).dump()));
  slow.hold = judgement.waiter();
  rig.gemini.set_all(slow);
  const double before = rig.t->last_moment_time.load();
  st::LogCapture log;
  rig.t->_trigger_cute_moment_capture(textured(), face());
  ASSERT_TRUE(rig.gemini.service.wait_for_requests(1));
  rig.t->stop();
  EXPECT_EQ(rig.t->ai_jobs_running(), 0u);
  EXPECT_FALSE(rig.t->pending_moment_eval.load());
  EXPECT_FALSE(log.contains("Gemini từ chối"));
  EXPECT_FALSE(fs::exists(rig.moments() / kPhoto));
  EXPECT_DOUBLE_EQ(rig.t->last_moment_time.load(), before);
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
    JobRig rig({.verifier_extra = Record{{"gemini_filter_moments", false}}});
    st::TempDir drive;
    rig.config = Record{{"google_drive_enabled", c.enabled}, {"google_drive_path", drive.path().string()}};
    rig.loader_throws = c.loader_throws;
    st::LogCapture log;
    ASSERT_TRUE(rig.propose()) << c.what;
    EXPECT_TRUE(fs::exists(rig.moments() / kPhoto)) << c.what;
    const fs::path copy = drive / "Somnara_Moments/2026/03/07/21-34-05.jpg";
    EXPECT_EQ(fs::exists(copy), c.copied) << c.what;
    if (c.copied) {
      EXPECT_EQ(cv::imread(copy.string()).size(), cv::Size(896, 720)) << c.what;
    }
    EXPECT_EQ(log.contains("[VisionTracker] Lỗi gọi đồng bộ Google Drive: không đọc được config.json"), c.error_line)
        << c.what;
    EXPECT_EQ(log.contains("[CloudMirror] ☁️ Đã đồng bộ ảnh khoảnh khắc lên Google Drive: " + copy.string()), c.copied)
        << c.what;
    EXPECT_FALSE(log.contains("❌")) << c.what;
    EXPECT_TRUE(log.contains("✨")) << c.what;
    EXPECT_TRUE(rig.metadata().contains(kKey)) << c.what;
  }
}

TEST(MomentJob, ThumbnailsAndExpressionMemory) {
  JobRig rig({.with_verifier = false});
  for (int i = 0; i < 6; ++i) {
    MomentCandidate cand;
    cand.portrait_crop = textured(120, 100);
    cand.thumb_gray = cv::Mat(64, 64, CV_8UC1, cv::Scalar(i * 10));
    cand.curr_geom = std::make_pair(0.5 + i, 0.5);
    rig.t->_moment_save_worker(cand);
    rig.clock->advance(1.0);
  }
  ASSERT_EQ(rig.t->moment_memory.recent_crops.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(int(rig.t->moment_memory.recent_crops[i].at<uchar>(0, 0)), (i + 1) * 10);
  EXPECT_EQ(rig.t->moment_memory.last_landmarks, std::make_pair(5.5, 0.5));

  MomentCandidate plain;  // no thumbnail, no geometry
  plain.portrait_crop = textured(120, 100);
  rig.t->_moment_save_worker(plain);
  EXPECT_EQ(rig.t->moment_memory.last_landmarks, std::make_pair(5.5, 0.5)) << "no geometry keeps the previous one";
  ASSERT_EQ(rig.t->moment_memory.recent_crops.size(), 5u);
  EXPECT_EQ(int(rig.t->moment_memory.recent_crops.back().at<uchar>(0, 0)), 50);
  EXPECT_EQ(std::distance(fs::directory_iterator(rig.moments() / "2026-03-07"), fs::directory_iterator{}), 7);
}

TEST(MomentJob, ARealFaceReachesTheAlbum) {
  const fs::path model = shared_file("models/face_detection_yunet_2022.onnx");
  const fs::path picture = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png";
  if (!fs::exists(model)) GTEST_SKIP() << "no real face-detector model beside the project";
  if (!fs::exists(picture)) GTEST_SKIP() << "no photograph of a face here (Debian's python3-skimage)";
  cv::Mat frame = textured();
  const cv::Mat photo = cv::imread(picture.string(), cv::IMREAD_COLOR);
  ASSERT_FALSE(photo.empty());
  photo.copyTo(frame(cv::Rect(384, 104, photo.cols, photo.rows)));

  auto detector = load_yunet_face_detector(model, frame.size(), 0.38f, 0.3f);
  const cv::Mat faces = detector->detect(frame);
  ASSERT_GE(faces.rows, 1);
  int best = 0;
  for (int r = 1; r < faces.rows; ++r)
    if (faces.at<float>(r, 14) > faces.at<float>(best, 14)) best = r;
  BabyFaceInfo f;
  f.bbox = {int(faces.at<float>(best, 0)), int(faces.at<float>(best, 1)), int(faces.at<float>(best, 2)),
            int(faces.at<float>(best, 3))};
  f.conf = faces.at<float>(best, 14);
  for (int k = 0; k < 5; ++k) f.landmarks.emplace_back(faces.at<float>(best, 4 + 2 * k), faces.at<float>(best, 5 + 2 * k));
  // The astronaut's face, shifted into the frame.
  EXPECT_NEAR(f.bbox[0], 384 + 178, 15);
  EXPECT_NEAR(f.bbox[1], 104 + 58, 15);

  JobRig rig({.with_verifier = false});
  ASSERT_TRUE(rig.propose(f, frame));
  const cv::Mat saved = cv::imread((rig.moments() / kPhoto).string(), cv::IMREAD_COLOR);
  ASSERT_EQ(saved.size(), cv::Size(896, 720));
  // The saved photo is the frame's region around the face (JPEG-close), brightened when dark.
  const cv::Rect region = *moment_portrait_rect(f.bbox, frame.cols, frame.rows);
  cv::Mat crop = frame(region).clone(), gray, a, b;
  cv::cvtColor(crop, gray, cv::COLOR_BGR2GRAY);
  if (cv::mean(gray)[0] < 95) crop = rig.t->get_enhanced_low_light_frame({crop});
  cv::resize(saved, a, {112, 90}, 0, 0, cv::INTER_AREA);
  cv::resize(crop, b, {112, 90}, 0, 0, cv::INTER_AREA);
  EXPECT_LT(cv::norm(a, b, cv::NORM_L1) / (a.total() * 3), 4.0);
  EXPECT_EQ(rig.t->moment_memory.recent_crops.size(), 1u);
}
