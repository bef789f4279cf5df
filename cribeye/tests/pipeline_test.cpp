// The frame pipeline driver: pose output decoding, the stages of one frame, the empty-crib exit, the
// adult-present and lost-baby paths, the sleep feed, callback dispatch and the failure record.
#include "tracker_fixture.hpp"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <thread>

using namespace somnara;
using namespace somnara::cribeye_test;
using somnara::testing::LogCapture;

namespace {


// A scripted person in frame pixels: box, score, and the confidence every keypoint gets except
// the face and shoulders. Its keypoints sit on the box centre, or, standing, where a standing body
// has them (head at the top, feet at the bottom).
struct Person {
  std::array<double, 4> box;
  float score = 0.9f;
  float face = 0.9f, shoulders = 0.9f, others = 0.9f;
  bool standing = false;
};

// Where a standing body's keypoints lie in its box, as fractions of its width and height.
constexpr std::array<std::array<float, 2>, kKeypointCount> kStandingBody = {{
    {0.5f, 0.07f}, {0.46f, 0.05f}, {0.54f, 0.05f}, {0.42f, 0.06f}, {0.58f, 0.06f},  // head
    {0.3f, 0.2f}, {0.7f, 0.2f}, {0.25f, 0.35f}, {0.75f, 0.35f}, {0.25f, 0.48f}, {0.75f, 0.48f},  // arms
    {0.38f, 0.52f}, {0.62f, 0.52f}, {0.4f, 0.73f}, {0.6f, 0.73f}, {0.4f, 0.95f}, {0.6f, 0.95f},  // legs
}};

// Encodes persons as a [1, 56, N] output in the input pixels of a 480 letterbox of a 1280 x 720
// frame (scale 0.375, 105 px bands top and bottom).
PoseOutput encode(const std::vector<Person>& persons) {
  const size_t n = persons.size();
  PoseOutput out{{1, 56, static_cast<int64_t>(n)}, std::vector<float>(56 * n, 0.0f)};
  for (size_t i = 0; i < n; ++i) {
    const Person& p = persons[i];
    const auto in_x = [](double x) { return static_cast<float>(x * 0.375); };
    const auto in_y = [](double y) { return static_cast<float>(y * 0.375 + 105); };
    const float x1 = in_x(p.box[0]), y1 = in_y(p.box[1]), x2 = in_x(p.box[2]), y2 = in_y(p.box[3]);
    out.data[0 * n + i] = (x1 + x2) / 2;
    out.data[1 * n + i] = (y1 + y2) / 2;
    out.data[2 * n + i] = x2 - x1;
    out.data[3 * n + i] = y2 - y1;
    out.data[4 * n + i] = p.score;
    for (int k = 0; k < kKeypointCount; ++k) {
      const float conf = k <= kRightEye ? p.face : (k == kLeftShoulder || k == kRightShoulder) ? p.shoulders : p.others;
      const auto [fx, fy] = p.standing ? kStandingBody[static_cast<size_t>(k)] : std::array<float, 2>{0.5f, 0.5f};
      out.data[(5 + 3 * k) * n + i] = x1 + fx * (x2 - x1);
      out.data[(6 + 3 * k) * n + i] = y1 + fy * (y2 - y1);
      out.data[(7 + 3 * k) * n + i] = conf;
    }
  }
  return out;
}

struct Script {
  std::vector<Person> persons;  // what the pose model reports next
  bool pose_throws = false;
  int pose_calls = 0;
  int face_calls = 0;
  std::vector<std::array<float, 5>> faces;  // upright rows in full-frame pixels: x, y, w, h, score
  std::vector<std::optional<double>> least_person_scores;  // what each frame asked the network for
};

class ScriptedPose final : public PoseModel {
 public:
  explicit ScriptedPose(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  PoseOutput forward(const cv::Mat& blob) override {
    ++s_->pose_calls;
    if (s_->pose_throws) throw std::runtime_error("pose network failed");
    EXPECT_EQ(blob.size[2], 480);
    EXPECT_EQ(blob.size[3], 480);
    return encode(s_->persons);
  }
  bool set_least_person_score(std::optional<double> score) override {
    s_->least_person_scores.push_back(score);
    return true;
  }

 private:
  std::shared_ptr<Script> s_;
};

class ScriptedFaces final : public FaceDetector {
 public:
  explicit ScriptedFaces(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  cv::Mat detect(const cv::Mat& img) override {
    ++s_->face_calls;
    cv::Mat out;
    if (img.cols < img.rows) return out;  // upright pass only
    for (const auto& f : s_->faces) {
      cv::Mat r(1, 15, CV_32F, cv::Scalar(0));
      for (int i = 0; i < 4; ++i) r.at<float>(0, i) = f[i] / 2;
      r.at<float>(0, 14) = f[4];
      out.push_back(r);
    }
    return out;
  }

 private:
  std::shared_ptr<Script> s_;
};

struct FeedCall {
  bool detected, moving;
  double motion;
};

class RecordingFeed final : public SleepFeed {
 public:
  void update_state(bool baby_detected, bool is_moving, double motion_score) override {
    calls.push_back({baby_detected, is_moving, motion_score});
  }
  std::string current_state() const override { return "ASLEEP"; }
  std::optional<std::string> pending_state() const override { return std::nullopt; }
  std::vector<FeedCall> calls;
};

// A 1280 x 720 tracker with a scripted pose model, face detector, sleep feed and manual clock.
struct Rig {
  explicit Rig(VisionTrackerSettings settings = {}, VisionCallbacks callbacks = {}) {
    home.dir.write("models/face_detection_yunet.onnx", "stand-in");
    VisionRuntime rt;
    rt.clock = clock;
    rt.pose_loader = [s = script](const fs::path&, const std::string&) { return std::make_unique<ScriptedPose>(s); };
    rt.face_loader = [s = script](const fs::path&, cv::Size) { return std::make_unique<ScriptedFaces>(s); };
    t = std::make_unique<VisionTracker>(settings, home.path(), std::move(callbacks),
                                        VisionCollaborators{.napbook = &feed}, std::move(rt));
  }
  // A lit frame (an occupied crib) with skin where the scripted faces are.
  cv::Mat lit() const {
    cv::Mat f(720, 1280, CV_8UC3, cv::Scalar(128, 128, 128));
    for (const auto& r : script->faces)
      f(cv::Rect(static_cast<int>(r[0]), static_cast<int>(r[1]), static_cast<int>(r[2]), static_cast<int>(r[3])) &
        cv::Rect(0, 0, 1280, 720))
          .setTo(kSkin);
    return f;
  }
  static cv::Mat dark() { return cv::Mat(720, 1280, CV_8UC3, cv::Scalar(0, 0, 0)); }

  TrackerHome home;
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'800'000'000.0);
  RecordingFeed feed;
  std::unique_ptr<VisionTracker> t;
};

const std::array<double, 4> kBabyBox = {500, 300, 640, 460};  // in the default crib zone
const std::array<double, 4> kAdultBox = {100, 60, 420, 700};  // taller than 58 % of the frame

}  // namespace

TEST(PoseDecode, LetterboxAndMapBack) {
  // 1280 x 720 into 480: scale 0.375, bands of 105 px; grey 114 padding, RGB, 0..1.
  cv::Mat frame(720, 1280, CV_8UC3, cv::Scalar(10, 20, 30));
  Letterbox lb;
  const cv::Mat blob = letterbox_blob(frame, 480, lb);
  EXPECT_DOUBLE_EQ(lb.scale, 0.375);
  EXPECT_EQ(lb.pad_x, 0);
  EXPECT_EQ(lb.pad_y, 105);
  ASSERT_EQ(blob.dims, 4);
  EXPECT_EQ(blob.size[1], 3);
  const auto px = [&](int ch, int y, int x) { return blob.ptr<float>(0, ch)[y * 480 + x]; };
  EXPECT_FLOAT_EQ(px(0, 0, 0), 114 / 255.0f);     // padding
  EXPECT_FLOAT_EQ(px(0, 200, 100), 30 / 255.0f);  // red plane first
  EXPECT_FLOAT_EQ(px(2, 200, 100), 10 / 255.0f);
  EXPECT_FLOAT_EQ(px(0, 375, 0), 114 / 255.0f);

  // Persons come back at their frame places; 0.17 is dropped, 0.18 kept; two near copies become one;
  // boxes are clipped to the frame; the best comes first.
  const PoseOutput out = encode({{{100, 100, 300, 400}, 0.18f},
                                 {{600, 200, 700, 300}, 0.17f},
                                 {{800, 100, 1000, 500}, 0.9f},
                                 {{805, 100, 1000, 505}, 0.8f},
                                 {{1200, -50, 1300, 100}, 0.5f}});
  const PoseResult r = decode_pose_output(out.shape, out.data, lb, 1280, 720);
  ASSERT_EQ(r.persons.size(), 3u);
  EXPECT_FLOAT_EQ(static_cast<float>(r.persons[0].confidence), 0.9f);
  const std::array<double, 4> want[3] = {{800, 100, 1000, 500}, {1200, 0, 1280, 100}, {100, 100, 300, 400}};
  for (int i = 0; i < 3; ++i)
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(r.persons[i].box[k], want[i][k], 1e-3) << i << " " << k;
  EXPECT_NEAR(r.persons[2].keypoints[kNose].x, 200, 1e-3);
  EXPECT_NEAR(r.persons[2].keypoints[kNose].y, 250, 1e-3);
  EXPECT_FLOAT_EQ(static_cast<float>(r.persons[2].keypoints[kNose].confidence), 0.9f);

  // A candidate with a value that is not finite is dropped; a wrong shape is refused.
  PoseOutput broken = encode({{{100, 100, 300, 400}, 0.9f}, {{500, 100, 700, 400}, 0.8f}});
  broken.data[(5 + 3 * kLeftKnee) * 2 + 0] = std::numeric_limits<float>::quiet_NaN();
  const PoseResult kept = decode_pose_output(broken.shape, broken.data, lb, 1280, 720);
  ASSERT_EQ(kept.persons.size(), 1u);
  EXPECT_NEAR(kept.persons[0].box[0], 500, 1e-3);
  EXPECT_THROW(decode_pose_output({1, 55, 2}, std::vector<float>(110), lb, 1280, 720), std::invalid_argument);
  EXPECT_TRUE(decode_pose_output({1, 56, 0}, {}, lb, 1280, 720).persons.empty());
}

TEST(Pipeline, EmptyCribExitSkipsTheDetectors) {
  Rig rig;
  VisionTracker& t = *rig.t;
  rig.script->persons = {{kBabyBox}};
  t.adult_holding_baby = true;
  t.last_face_box.set(std::array<int, 4>{1, 2, 3, 4});
  t.last_baby_box.set(std::array<double, 4>{1, 2, 3, 4});
  t.prone_frame_count = 7;
  t.smoothed_motion = 30.0;
  t.chest_history = {{1.0, 100.0}, {2.0, 101.0}};
  t.last_baby_face_info.set(Record{{"orient", "0"}});

  const cv::Mat out = t._process_frame(Rig::dark());
  EXPECT_EQ(rig.script->face_calls, 0);
  EXPECT_EQ(rig.script->pose_calls, 0);
  EXPECT_EQ(t.sleep_pose.get(), "Ngoài giường");
  EXPECT_EQ(t.baby_status.get(), "Bé không có trong nôi");
  EXPECT_EQ(t.breathing_status.get(), "Ngoài giường");
  EXPECT_FALSE(t.baby_detected);
  EXPECT_DOUBLE_EQ(t.breathing_bpm, 0.0);
  EXPECT_DOUBLE_EQ(t.smoothed_motion, 0.0);
  EXPECT_FALSE(t.last_face_box.get());
  EXPECT_FALSE(t.last_baby_box.get());
  EXPECT_TRUE(t.chest_history.empty());
  EXPECT_TRUE(t.adult_holding_baby);  // untouched
  EXPECT_EQ(t.prone_frame_count, 7);
  EXPECT_EQ(t.last_baby_face_info.get(), (Record{{"orient", "0"}}));  // no face search ran
  ASSERT_EQ(rig.feed.calls.size(), 1u);
  EXPECT_FALSE(rig.feed.calls[0].detected);
  EXPECT_FALSE(rig.feed.calls[0].moving);
  EXPECT_DOUBLE_EQ(rig.feed.calls[0].motion, 0.0);
  // Only the crib outline is drawn (in green), and only while crib-edge monitoring is on.
  EXPECT_GT(cv::countNonZero(out.reshape(1)), 0);
  t.danger_zone_enabled = false;
  EXPECT_EQ(cv::countNonZero(t._process_frame(Rig::dark()).reshape(1)), 0);

  // Frames every 0.4 s enter the temporal cache every second frame.
  Rig r2;
  for (int i = 0; i < 5; ++i) {
    r2.t->_process_frame(Rig::dark());
    r2.clock->advance(0.4);
  }
  EXPECT_EQ(r2.t->temporal_frame_cache().size(), 3u);
}

TEST(Pipeline, StagesOfAnOccupiedFrame) {
  Rig rig;
  VisionTracker& t = *rig.t;
  // An infant in the crib with its face on it: the pose-model path, the face kept as the frame's.
  rig.script->persons = {{kBabyBox}, {kAdultBox, 0.8f, 0.1f}};
  rig.script->faces = {{550, 320, 40, 40, 0.9f}};
  t._process_frame(rig.lit());
  EXPECT_EQ(rig.script->pose_calls, 1);
  EXPECT_EQ(rig.script->face_calls, 3);
  EXPECT_TRUE(t.baby_detected);
  EXPECT_DOUBLE_EQ(t.baby_last_seen_time, rig.clock->now());
  EXPECT_EQ(t.last_baby_face_info.get()["bbox"], Record::array({550, 320, 40, 40}));
  ASSERT_EQ(rig.feed.calls.size(), 1u);
  EXPECT_TRUE(rig.feed.calls[0].detected);

  // Adult face rule: the box around a face, clipped to the frame.
  struct AdultFace {
    std::array<int, 4> face;
    std::array<double, 4> box;
  } faces[] = {{{100, 50, 40, 40}, {60, 10, 180, 210}}, {{10, 20, 40, 40}, {0, 0, 90, 180}}};
  for (const auto& f : faces) {
    FrameContext c;
    c.w = 1280;
    c.h = 720;
    c.has_adult_face = true;
    c.adult_face_box = f.face;
    t.stage_adult_face_rule(c);
    EXPECT_TRUE(c.has_adult);
    EXPECT_EQ(c.adult_box, f.box);
  }

  // Face/pose check: 30 px outside the person's box still counts, 30.5 does not; a face found only
  // on a turned copy never does. A weak face (the detector's answer to hair seen from behind) on a
  // person whose nose and eyes the network does not see is no face: the person stays the baby.
  struct Check {
    std::array<int, 4> bbox;
    std::string orient;
    double face_score;
    double nose_and_eyes;  // the network's confidence of the person's nose and eyes
    bool keeps_person;
    bool keeps_face;
  } checks[] = {
      {{515, 350, 30, 30}, "0", 0.9, 0.0, true, true},       // centre x 530 = box right edge 500 + 30
      {{515, 350, 31, 30}, "0", 0.9, 0.0, false, true},      // centre x 530.5
      {{400, 350, 30, 30}, "90_cw", 0.9, 0.0, false, true},  // inside, but found turned
      {{400, 350, 30, 30}, "90_ccw", 0.9, 0.0, false, true},
      {{400, 350, 30, 30}, "90_cw", 0.74, 0.34, true, false},  // weak, the network sees no face: dropped
      {{400, 350, 30, 30}, "0", 0.74, 0.0, true, false},
      {{400, 350, 30, 30}, "90_cw", 0.75, 0.0, false, true},   // a clear face
      {{400, 350, 30, 30}, "90_cw", 0.45, 0.4, false, true},  // the network sees a face there too
      {{515, 350, 31, 30}, "0", 0.45, 0.0, false, true},      // off the person: the face-only path
  };
  for (const auto& ch : checks) {
    FrameContext c;
    PosePerson p;
    p.box = {300, 300, 500, 460};
    for (int k : {kNose, kLeftEye, kRightEye}) p.keypoints[static_cast<size_t>(k)].confidence = ch.nose_and_eyes;
    c.r.persons = {p};
    c.best_baby_idx = 0;
    c.baby_face_info = BabyFaceInfo{};
    c.baby_face_info->bbox = ch.bbox;
    c.baby_face_info->orient = ch.orient;
    c.baby_face_info->conf = ch.face_score;
    t.stage_face_pose_check(c);
    const std::string name = std::to_string(ch.bbox[2]) + " " + ch.orient + " " + std::to_string(ch.face_score);
    EXPECT_EQ(c.best_baby_idx.has_value(), ch.keeps_person) << name;
    EXPECT_EQ(c.baby_face_info.has_value(), ch.keeps_face) << name;
    EXPECT_EQ(t.stage_choose_path(c), ch.keeps_person ? FramePath::kYolo : FramePath::kFaceOnly) << name;
  }

  // A face on a grown-up's own head (that person's nose inside the face box) is the grown-up's, with
  // or without a chosen baby; one lower on the grown-up (a baby held at the chest) stays the baby's.
  struct OnAGrownUp {
    std::array<int, 4> face;
    bool chosen_baby;
    bool baby_face_kept;
  } grown_up_faces[] = {
      {{900, 120, 120, 130}, false, false},  // the grown-up's nose (960, 180) inside it
      {{900, 120, 120, 130}, true, false},
      {{900, 330, 60, 60}, false, true},  // at the grown-up's chest
  };
  for (const auto& g : grown_up_faces) {
    FrameContext c;
    c.w = 1280;
    c.h = 720;
    PosePerson grown_up;
    grown_up.box = {800, 60, 1120, 700};  // taller than 58 % of the frame
    grown_up.keypoints[kNose] = {960, 180, 0.8};
    PosePerson baby;
    baby.box = {300, 300, 500, 460};
    c.r.persons = {baby, grown_up};
    if (g.chosen_baby) c.best_baby_idx = 0;
    c.baby_face_info = BabyFaceInfo{};
    c.baby_face_info->bbox = g.face;
    c.baby_face_info->conf = 0.95;
    t.stage_face_pose_check(c);
    EXPECT_EQ(c.baby_face_info.has_value(), g.baby_face_kept) << g.face[1];
    EXPECT_EQ(c.has_adult_face, !g.baby_face_kept) << g.face[1];
    EXPECT_EQ(c.best_baby_idx.has_value(), g.chosen_baby) << g.face[1];
  }

  // Path choice: an adult wins over a valid anchor; the anchor over the lost path.
  FrameContext c;
  c.has_adult = true;
  t.gemini_anchor.set(GeminiAnchor{{1, 2, 3, 4}, rig.clock->now() + 10, "x"});
  EXPECT_EQ(t.stage_choose_path(c), FramePath::kAdultPresent);
  c.has_adult = false;
  EXPECT_EQ(t.stage_choose_path(c), FramePath::kGeminiAnchor);
  t.gemini_anchor.set(GeminiAnchor{{1, 2, 3, 4}, rig.clock->now(), "x"});
  EXPECT_EQ(t.stage_choose_path(c), FramePath::kLost);
}

// While the upright pass alone finds the baby's face in the crib with certainty, the next frame's
// face search runs only that pass, also where the network boxed no more than the baby's head; a
// weaker face or one outside the crib keeps all three. A frame on which the upright pass no longer suffices is
// searched on the turned pictures after all, and the face it keeps is the whole search's.
TEST(Pipeline, AFaceTheUprightPassIsCertainOfSparesTheNextFramesTurnedPasses) {
  struct Case {
    const char* name;
    std::array<float, 5> face;  // x, y, w, h, score
    std::array<double, 4> person;
    int second_frame_calls;
    bool face_kept;
  } cases[] = {
      {"certain, in the crib", {550, 320, 40, 40, 0.95f}, kBabyBox, 1, true},
      {"not certain", {550, 320, 40, 40, 0.85f}, kBabyBox, 3, true},
      {"certain, outside the crib", {20, 20, 40, 40, 0.95f}, kBabyBox, 3, true},
      {"certain, on a person boxed round the head", {540, 310, 60, 60, 0.95f}, {535, 305, 605, 375}, 1, true},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.script->persons = {{c.person}};
    rig.script->faces = {c.face};
    rig.t->_process_frame(rig.lit());
    EXPECT_EQ(rig.script->face_calls, 3) << c.name << ": the first frame searches every turn";
    rig.t->_process_frame(rig.lit());
    EXPECT_EQ(rig.script->face_calls, 3 + c.second_frame_calls) << c.name;
    EXPECT_EQ(!rig.t->last_baby_face_info.get().is_null(), c.face_kept) << c.name;
  }

  // The certain face becomes a weak one: that frame runs the turned passes after the upright one,
  // keeps the weak face as the whole search would, and the next frame searches every turn again.
  Rig rig;
  rig.script->persons = {{kBabyBox}};
  rig.script->faces = {{550, 320, 40, 40, 0.95f}};
  rig.t->_process_frame(rig.lit());
  rig.t->_process_frame(rig.lit());
  ASSERT_EQ(rig.script->face_calls, 4);
  rig.script->faces = {{550, 320, 40, 40, 0.8f}};
  rig.t->_process_frame(rig.lit());
  EXPECT_EQ(rig.script->face_calls, 7);
  EXPECT_NEAR(rig.t->last_baby_face_info.get()["conf"].get<double>(), 0.8, 1e-6);
  rig.t->_process_frame(rig.lit());
  EXPECT_EQ(rig.script->face_calls, 10);
}

TEST(Pipeline, AdultPresentPaths) {
  // Crib zone x 102..1177, y 108..633 (default fractions of 1280 x 720).
  struct Case {
    const char* name;
    double seen_ago;
    std::optional<std::array<double, 4>> baby_box;
    std::optional<std::array<double, 4>> adult_box;
    double bpm_before;
    const char* pose;
    const char* status;
    bool detected, holding;
    double bpm_after;
  } cases[] = {
      {"seen exactly 4.0 s ago", 4.0, std::array<double, 4>{500, 300, 600, 400}, std::nullopt, 42, "Người lớn trong phòng",
       "Bé đã rời nôi • Người lớn trong phòng", false, false, 0.0},
      {"seen 1 s ago, no box", 1.0, std::nullopt, std::nullopt, 42, "Người lớn trong phòng",
       "Bé đã rời nôi • Người lớn trong phòng", false, false, 0.0},
      // Centre x 72 = 30 px left of the zone.
      {"centre 30 px outside", 1.0, std::array<double, 4>{52, 300, 92, 400}, std::nullopt, 42, "Nằm ngủ ngoan",
       "Bé đang nằm nôi • Ba mẹ ở cạnh", true, false, 42},
      {"in the zone, adult covering it", 1.0, std::array<double, 4>{500, 300, 600, 400},
       std::array<double, 4>{0, 0, 1280, 720}, 42, "Nằm ngủ ngoan", "Bé đang nằm nôi • Ba mẹ ở cạnh", true, false, 42},
      // Centre x 50, far outside; the adult covers exactly a quarter, then just over.
      {"overlap exactly 25 %", 1.0, std::array<double, 4>{0, 300, 100, 400}, std::array<double, 4>{75, 0, 400, 720}, 42,
       "Người lớn trong phòng", "Bé đã rời nôi • Người lớn trong phòng", false, false, 0.0},
      {"overlap just over 25 %", 1.0, std::array<double, 4>{0, 300, 100, 400},
       std::array<double, 4>{74.5, 0, 400, 720}, 5.0, "Đang được bế trên tay", "Ba mẹ đang bế / chăm sóc bé", true,
       true, 0.0},
      // The chest of a baby in arms is not measured: no rate, whatever came before (none is made up).
      {"held with rate 40", 1.0, std::array<double, 4>{0, 300, 100, 400}, std::array<double, 4>{0, 0, 400, 720}, 40.0,
       "Đang được bế trên tay", "Ba mẹ đang bế / chăm sóc bé", true, true, 0.0},
      {"boxes sharing an edge", 1.0, std::array<double, 4>{0, 300, 100, 400}, std::array<double, 4>{100, 0, 400, 720},
       42, "Người lớn trong phòng", "Bé đã rời nôi • Người lớn trong phòng", false, false, 0.0},
  };
  for (const auto& c : cases) {
    Rig rig;
    VisionTracker& t = *rig.t;
    t.sleep_pose.set("Không phát hiện bé");
    t.baby_last_seen_time = rig.clock->now() - c.seen_ago;
    t.last_baby_box.set(c.baby_box);
    t.breathing_bpm = c.bpm_before;
    t.prone_frame_count = 9;
    t.danger_zone_frame_count = 4;
    t.smoothed_motion = 25.0;
    t.motion_score = 25.0;
    t.gemini_anchor.set(GeminiAnchor{{1, 2, 3, 4}, 0.0, "x"});
    FrameContext fc;
    fc.w = 1280;
    fc.h = 720;
    fc.has_adult = true;
    fc.adult_box = c.adult_box;
    t.path_adult_present(fc);
    EXPECT_EQ(t.sleep_pose.get(), c.pose) << c.name;
    EXPECT_EQ(t.baby_status.get(), c.status) << c.name;
    EXPECT_EQ(t.baby_detected, c.detected) << c.name;
    EXPECT_EQ(t.adult_holding_baby, c.holding) << c.name;
    EXPECT_DOUBLE_EQ(t.breathing_bpm, c.bpm_after) << c.name;
    EXPECT_EQ(t.prone_frame_count, 0) << c.name;
    EXPECT_EQ(t.danger_zone_frame_count, 0) << c.name;
    EXPECT_DOUBLE_EQ(t.smoothed_motion, 0.0) << c.name;
    EXPECT_DOUBLE_EQ(t.motion_score, 0.0) << c.name;
    const bool gone = !c.detected;
    EXPECT_EQ(t.last_baby_box.get().has_value(), !gone && c.baby_box.has_value()) << c.name;
    EXPECT_EQ(t.gemini_anchor.get().has_value(), !gone) << c.name;
  }

  // Through the pipeline: an adult person only, the infant long gone.
  Rig rig;
  rig.script->persons = {{kAdultBox, 0.8f, 0.1f}};
  rig.t->_process_frame(rig.lit());
  EXPECT_EQ(rig.t->baby_status.get(), "Bé đã rời nôi • Người lớn trong phòng");
  ASSERT_EQ(rig.feed.calls.size(), 1u);
  EXPECT_FALSE(rig.feed.calls[0].detected);
}

// Against the family's crib (here x 200..880, y 110..640 of the picture) the baby is the one lying
// in it. A grown-up standing beside the empty crib (met by the crib's rail, or cut by the picture's
// border) and grown-ups only are grown-ups: the crib is empty with a grown-up in the room on every
// frame, no alarm of any kind, no breath watched. A small figure (a doll, a toy, a sibling far off)
// in the crib, on the floor or in a corner never takes the place of a baby lying in the crib, also when
// the baby turns face down and the network no longer calls it a person: the face-down alarm comes.
TEST(Pipeline, TheBabyIsTheOneLyingInTheCrib) {
  const VisionTrackerSettings family_crib = with_family_crib(200, 110, 880, 640);
  const auto standing = [](std::array<double, 4> box, float score, float face, float shoulders) {
    return Person{box, score, face, shoulders, 0.9f, true};
  };
  const std::array<double, 4> baby_box = {460, 300, 620, 460};
  const Person baby{baby_box, 0.9f, 0.8f};
  // Face down, the network still boxes the baby where it lay, but sees too little of it to call it a
  // person of its own.
  const Person face_down{baby_box, 0.4f, 0.05f, 0.1f, 0.1f};
  const Person in_crib{{300, 500, 380, 580}, 0.9f, 0.5f}, on_floor{{60, 520, 140, 600}, 0.9f, 0.5f},
      in_corner{{1190, 10, 1270, 90}, 0.9f, 0.5f};
  // Frames enough for the crib-edge alarm (20) to go out, and for the face-down one (35).
  constexpr int kEdge = 21, kFaceDown = 36;
  struct Stage {
    std::vector<Person> persons;
    int frames;
    std::vector<std::array<float, 5>> faces = {};  // what the face search finds: x, y, w, h, score
  };
  struct Case {
    const char* name;
    std::vector<Stage> stages;
    std::optional<std::array<double, 4>> followed;  // the baby's box at the end; none: a grown-up, no baby
    std::optional<std::array<int, 4>> grown_up;     // the grown-up's box the persons give, where they give one
    bool face_alarm;  // the face-down or the covered-face alarm must go out; no other alarm ever
  } cases[] = {
      {"a grown-up 220 x 620 beside the crib", {{{standing({880, 50, 1100, 670}, 0.9f, 0.8f, 0.9f)}, kEdge}},
       std::nullopt, std::array<int, 4>{880, 50, 1100, 670}, false},
      {"the same cut by the picture's top border", {{{standing({880, 0, 1100, 620}, 0.9f, 0.8f, 0.9f)}, kEdge}},
       std::nullopt, std::array<int, 4>{880, 0, 1100, 620}, false},
      // Seen too faintly to count as a person (a night camera), its face found on its head.
      {"the same reaching in from the picture's bottom, seen faintly",
       {{{{{880, 380, 1180, 718}, 0.5f, 0.05f, 0.05f, 0.1f}}, kEdge, {{960, 450, 126, 150, 0.95f}}}}, std::nullopt,
       std::nullopt, false},
      {"the same a little further off", {{{standing({970, 50, 1190, 670}, 0.9f, 0.8f, 0.9f)}, kEdge}}, std::nullopt,
       std::array<int, 4>{970, 50, 1190, 670}, false},
      // Scores 1.0 and 1.8: the better one is the grown-up reported.
      {"grown-ups only",
       {{{standing({300, 100, 400, 650}, 0.25f, 0.3f, 0.25f), standing({700, 100, 800, 650}, 0.6f, 0.4f, 0.5f)},
         kEdge}},
       std::nullopt, std::array<int, 4>{700, 100, 800, 650}, false},
      {"a small figure in the crib", {{{baby, in_crib}, kEdge}}, baby_box, std::nullopt, false},
      {"a small figure on the floor", {{{on_floor, baby}, kEdge}}, baby_box, std::nullopt, false},
      {"a small figure in a corner", {{{in_corner, baby}, kEdge}}, baby_box, std::nullopt, false},
      {"a toy on the floor, then the baby turns face down",
       {{{baby, on_floor}, 5}, {{face_down, on_floor}, kFaceDown}}, baby_box, std::nullopt, true},
      {"a figure in a corner, then the baby turns face down",
       {{{in_corner, baby}, 5}, {{in_corner, face_down}, kFaceDown}}, baby_box, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, int> alarms;
    const auto note = [&alarms](const char* alarm) { return [&alarms, alarm] { ++alarms[alarm]; }; };
    VisionCallbacks cb;
    cb.on_prone_callback = note("prone");
    cb.on_covered_face_callback = note("covered_face");
    cb.on_danger_zone_callback = note("danger_zone");
    cb.on_apnea_callback = note("apnea");
    Rig rig(family_crib, cb);
    VisionTracker& t = *rig.t;
    int frame = 0;
    std::string first_wrong;  // with no baby: the first frame that said otherwise
    for (const Stage& stage : c.stages) {
      rig.script->persons = stage.persons;
      rig.script->faces = stage.faces;
      for (int i = 0; i < stage.frames; ++i) {
        rig.clock->set_wall(kStart + ++frame / 10.0);
        t._process_frame(rig.lit());
        if (c.followed || !first_wrong.empty()) continue;
        if (t.baby_status.get() != "Bé đã rời nôi • Người lớn trong phòng" || t.baby_detected ||
            t.breathing_status.get() != "Ngoài giường" || !t.chest_history.empty())
          first_wrong = "frame " + std::to_string(frame) + ": \"" + t.baby_status.get() + "\", breathing \"" +
                        t.breathing_status.get() + "\"";
      }
    }
    EXPECT_EQ(first_wrong, "");
    if (c.followed) {
      EXPECT_TRUE(t.baby_detected);
      EXPECT_TRUE(t.tracked_body_box);
      for (size_t k = 0; k < 4 && t.tracked_body_box; ++k)
        EXPECT_NEAR((*t.tracked_body_box)[k], (*c.followed)[k], 1.0) << k;
    } else if (c.grown_up) {
      // The grown-up the frame reported, from the persons as the network handed them over.
      const PoseOutput out = encode(rig.script->persons);
      const BabySelection s =
          t._select_real_baby(decode_pose_output(out.shape, out.data, Letterbox{0.375, 0, 105}, 1280, 720), 720, 1280);
      EXPECT_EQ(s.best_baby_idx, std::nullopt);
      EXPECT_TRUE(s.adult_box);
      for (size_t k = 0; k < 4 && s.adult_box; ++k) EXPECT_NEAR((*s.adult_box)[k], (*c.grown_up)[k], 1) << k;
    }
    EXPECT_EQ(alarms.count("prone") + alarms.count("covered_face") > 0, c.face_alarm);
    EXPECT_FALSE(alarms.count("danger_zone"));
    EXPECT_FALSE(alarms.count("apnea"));
  }
}

// A baby past the rail lies beside the crib, its box reaching down near the picture's bottom (720 px)
// as the network boxes it from frame to frame, its shoulders over the 120 px of the pixel rules. It is
// measured against the crib wherever its box ends short of the border, and a box at the same place that
// ends too close to the border to be measured is still that baby: the crib-edge alarm goes out, and no
// frame says it is held by a parent. A grown-up cut by the picture's bottom elsewhere stays a grown-up.
TEST(Pipeline, ABabyPastTheRailBoxedNearThePicturesBottomStaysTheBaby) {
  int alarms = 0;
  VisionCallbacks cb;
  cb.on_danger_zone_callback = [&alarms] { ++alarms; };
  Rig rig(with_family_crib(200, 110, 880, 640), cb);
  VisionTracker& t = *rig.t;
  int frame = 0;
  std::vector<std::string> held;
  const auto run = [&](const std::vector<Person>& persons) {
    rig.script->persons = persons;
    rig.clock->set_wall(1'800'000'000.0 + ++frame / 10.0);
    t._process_frame(rig.lit());
    if (t.sleep_pose.get() == "Đang được bế trên tay" || t.baby_status.get().find("Ba mẹ") != std::string::npos)
      held.push_back("frame " + std::to_string(frame) + ": " + t.baby_status.get());
  };
  for (int i = 0; i < 10; ++i) run({{{400, 300, 560, 460}}});  // lying in the crib
  // Boxes ending 21, 14, 9, 4 and 1 px short of the bottom; shoulders 124 px apart.
  const double bottoms[] = {699, 706, 711, 716, 719};
  for (int i = 0; i < 30; ++i) run({{{890, 200, 1200, bottoms[i % 5]}}});
  EXPECT_EQ(held, std::vector<std::string>{});
  EXPECT_GT(alarms, 0);  // from the 20th frame past the rail, one call a frame
  EXPECT_TRUE(t.edge_alarm_active);

  // A grown-up cut by the picture's bottom beside the crib's other side: never the baby.
  for (int i = 0; i < 5; ++i) run({{{30, 300, 340, 720}}});
  EXPECT_FALSE(t.baby_detected);
  EXPECT_EQ(t.sleep_pose.get(), "Người lớn trong phòng");
}

TEST(Pipeline, LostBabyIsHeldTwelveFramesThenReset) {
  Rig rig;
  VisionTracker& t = *rig.t;
  // The state a tracked frame leaves.
  t.baby_last_seen_time = rig.clock->now();
  t.tracking_persistence_count = 12;
  t.last_tracked_pose.set("Nằm ngửa an toàn");
  t.last_tracked_status.set("Đang ngủ ngoan");
  t.last_face_box.set(std::array<int, 4>{1, 2, 3, 4});
  t.smoothed_motion = 20.0;
  t.motion_threshold = 18.0;
  cv::Mat frame = rig.lit();  // nobody found
  frame(cv::Rect(1, 2, 2, 2)).setTo(kSkin);  // the last face box still shows skin: no covered face
  for (int i = 1; i <= 13; ++i) {
    rig.clock->set_wall(1'800'000'000.0 + i / 16.0);  // just over 15 frames a second, exact steps
    t._process_frame(frame);
    if (i <= 12) {
      EXPECT_EQ(t.tracking_persistence_count, 12 - i) << i;
      EXPECT_TRUE(t.baby_detected) << i;
      EXPECT_EQ(t.sleep_pose.get(), "Nằm ngửa an toàn") << i;
      EXPECT_TRUE(rig.feed.calls.back().moving) << i;  // the hold keeps the motion
    } else {
      EXPECT_FALSE(t.baby_detected);
      EXPECT_EQ(t.sleep_pose.get(), "Không phát hiện bé");
      EXPECT_EQ(t.baby_status.get(), "Bé không có trong nôi");
      EXPECT_TRUE(t.last_face_box.get());  // the reset keeps the face box
      EXPECT_FALSE(rig.feed.calls.back().moving);
    }
  }
  EXPECT_EQ(t.lost_frames, 13);

  // 1.5 s or more after the last sighting: no hold, the count stays.
  Rig late;
  late.t->baby_last_seen_time = late.clock->now() - 1.5;
  late.t->tracking_persistence_count = 5;
  late.t->_process_frame(late.lit());
  EXPECT_EQ(late.t->tracking_persistence_count, 5);
  EXPECT_EQ(late.t->sleep_pose.get(), "Không phát hiện bé");
}

// An infrared camera's grey picture asks the network for its weaker persons too; a picture in colour
// leaves the network its own cut.
TEST(Pipeline, AGreyPictureAsksTheNetworkForWeakerPersons) {
  Rig rig;
  rig.t->_process_frame(rig.lit());
  cv::Mat colour = rig.lit();
  colour.rowRange(680, 720).setTo(cv::Scalar(200, 60, 40));
  rig.t->_process_frame(colour);
  ASSERT_EQ(rig.script->least_person_scores.size(), 2u);
  EXPECT_EQ(rig.script->least_person_scores[0], std::optional<double>(kGreyPictureLeastPersonScore));
  EXPECT_EQ(rig.script->least_person_scores[1], std::nullopt);
}

// A baby both detectors lose where it lay in the crib, whose place still holds something other than
// the bare sheet, is there unseen: said so, counted face down when its face was in view just before
// (it turned over), its chest still read. Where it lay now shows the bare crib: it was lifted out, and
// the crib is empty, without a covered-face alarm.
TEST(Pipeline, ABabyLostWhereItLayIsUnseenThereUntilThePlaceIsBare) {
  struct Case {
    const char* what;
    bool body_left;  // the place still shows the body
    double face_seen_ago;
    const char* status;
    const char* pose;
    bool counted_face_down;
  } cases[] = {
      // Counted face down from its first lost frame (the 12-frame hold keeps the texts, not the count),
      // its prone alarm goes out at the 35th.
      {"turned over just after its face was seen", true, 0.0, "CẢNH BÁO: Bé nằm sấp úp mặt xuống đệm",
       "Nằm sấp (Nguy cơ ngạt)", true},
      {"its face unseen for a while before", true, 10.0, "Không nhìn rõ bé • Bé vẫn nằm trong nôi", "Không nhìn rõ bé",
       false},
      {"the place shows the bare sheet", false, 0.0, "Bé không có trong nôi", "Không phát hiện bé", false},
  };
  for (const Case& k : cases) {
    Rig rig;
    VisionTracker& t = *rig.t;
    const double now = rig.clock->now();
    t.baby_last_seen_time = now;
    t.last_clear_face_time = now - k.face_seen_ago;
    t.tracking_persistence_count = 12;
    t.last_tracked_pose.set("Nằm ngửa an toàn");
    t.last_tracked_status.set("Đang ngủ ngoan");
    t.last_baby_box.set(kBabyBox);
    t.tracked_body_box = kBabyBox;
    t.tracked_body_time = now;
    t.last_face_box.set(std::array<int, 4>{530, 300, 610, 360});
    cv::Mat frame = rig.lit();
    frame.rowRange(680, 720).setTo(cv::Scalar(200, 60, 40));  // a picture in colour
    if (k.body_left) {
      // A sleep sack with folds where the baby lay, and the back of a light-haired head (skin-coloured
      // to the colour test, so no blanket over the face) where its face was.
      for (int y = 300; y < 460; ++y) frame(cv::Rect(500, y, 140, 1)).setTo(cv::Scalar::all(y / 6 % 2 ? 170 : 110));
      frame(cv::Rect(530, 300, 80, 60)).setTo(kSkin);
    }  // else the bare sheet shows no skin where the face was: without the bare place, a blanket over it
    for (int i = 1; i <= 50; ++i) {
      rig.clock->set_wall(now + i / 10.0);
      t._process_frame(frame);
      if (k.counted_face_down && i == 34) {
        EXPECT_EQ(t.baby_status.get(), "Không nhìn rõ bé • Bé vẫn nằm trong nôi");
      }
    }
    EXPECT_EQ(t.baby_status.get(), k.status) << k.what;
    EXPECT_EQ(t.sleep_pose.get(), k.pose) << k.what;
    EXPECT_EQ(t.covered_face_frame_count, 0) << k.what;
    EXPECT_EQ(t.baby_detected.load(), k.body_left) << k.what;
    if (k.counted_face_down) {
      EXPECT_EQ(t.prone_frame_count, 50) << k.what << ": every lost frame";
    } else {
      EXPECT_EQ(t.prone_frame_count, 0) << k.what;
    }
    if (k.body_left) {
      EXPECT_NE(t.breathing_status.get(), "Ngoài giường") << k.what << ": its chest is read";
    }
  }
}

// A baby the network misses for a moment (on a grey night picture it finds a still baby on some frames
// only) is read where its chest was read last, on every frame for 3 s after the last sighting, so
// the breath's window keeps its readings; a baby lifted out (its place the bare crib) is not read.
TEST(Pipeline, AChestMissedForAMomentIsReadWhereItWasRead) {
  // Found with its face but no shoulders: the chest is read in the middle of the box, [544, 350, 596, 410).
  const cv::Rect chest(544, 350, 52, 60);
  for (const bool lifted : {false, true}) {
    Rig rig;
    VisionTracker& t = *rig.t;
    rig.script->persons = {{kBabyBox, 0.9f, 0.9f, 0.0f, 0.0f}};
    const double start = rig.clock->now();
    // The chest grows brighter by a grey level a frame, as a breath lifts it into the light; lifted,
    // the crib shows the bare sheet.
    const auto picture = [&](int i) {
      cv::Mat f = rig.lit();
      if (!lifted) f(chest).setTo(cv::Scalar::all(60 + i));
      return f;
    };
    t._process_frame(picture(0));
    ASSERT_EQ(t.chest_history.size(), 1u) << lifted;
    const double first = t.chest_history.back().second;
    rig.script->persons.clear();
    for (int i = 1; i <= 40; ++i) {
      rig.clock->set_wall(start + i / 10.0);
      t._process_frame(picture(i));
      if (lifted) {
        EXPECT_LE(t.chest_history.size(), 1u) << i;  // none taken (the crib's reset then drops the one)
      } else if (i < 30) {
        ASSERT_EQ(t.chest_history.size(), static_cast<size_t>(i + 1)) << i;
        EXPECT_NEAR(t.chest_history.back().second - first, i, 0.5) << i << ": read where the chest was";
      }
    }
    if (!lifted) {
      // From 3 s on, the middle of the place it lay in (held from when it was lost) stands in.
      EXPECT_EQ(t.baby_status.get(), "Không nhìn rõ bé • Bé vẫn nằm trong nôi");
      EXPECT_EQ(t.chest_history.size(), 41u);
    }
  }
}

TEST(Pipeline, SleepFeedMotionIsStrictlyAboveTheThreshold) {
  Rig rig;
  VisionTracker& t = *rig.t;
  rig.script->persons = {{kBabyBox}};
  t.motion_threshold = 18.0;
  // A still baby: this frame's motion step leaves 0.75 of the score, which the feed then sees.
  for (double motion : {18.0, 18.5}) {
    t.smoothed_motion = motion / 0.75;
    t._process_frame(rig.lit());
    EXPECT_EQ(rig.feed.calls.back().moving, motion > 18.0) << motion;
    EXPECT_DOUBLE_EQ(rig.feed.calls.back().motion, motion);
  }
}

// A status line shows a new text once it has stood, frame after frame, for the hold time; the first
// reading after the start and alarm texts at once; a text that comes and goes never shows while
// the shown one is still read.
TEST(ShownLines, ANewTextShowsOnceItHasStoodForTheHoldTime) {
  HeldText line("Đang quét...");
  struct Step {
    double t;
    const char* offered;
    bool alarm;
    const char* shown;
  } steps[] = {
      {0.0, "Nằm ngửa an toàn", false, "Nằm ngửa an toàn"},  // the first reading
      {0.5, "Nằm ngủ tự do", false, "Nằm ngửa an toàn"},
      {1.45, "Nằm ngửa an toàn", false, "Nằm ngửa an toàn"},  // it went away: it starts anew next time
      {1.5, "Nằm ngủ tự do", false, "Nằm ngửa an toàn"},
      {4.4, "Nằm ngủ tự do", false, "Nằm ngửa an toàn"},  // 2.9 s
      {4.5, "Nằm ngủ tự do", false, "Nằm ngủ tự do"},     // 3.0 s
      {4.6, "Nằm ngửa an toàn", false, "Nằm ngủ tự do"},
      {4.7, "Nguy cơ ngạt (Mặt bị che khuất)", true, "Nguy cơ ngạt (Mặt bị che khuất)"},
      {5.0, "Nằm ngửa an toàn", false, "Nguy cơ ngạt (Mặt bị che khuất)"},
      {2.0, "Nằm ngửa an toàn", false, "Nguy cơ ngạt (Mặt bị che khuất)"},  // the clock set back
      {4.9, "Nằm ngửa an toàn", false, "Nguy cơ ngạt (Mặt bị che khuất)"},
      {5.0, "Nằm ngửa an toàn", false, "Nằm ngửa an toàn"},
  };
  for (const Step& s : steps) {
    line.offer(s.offered, s.t, 3.0, s.alarm);
    EXPECT_EQ(line.shown(), s.shown) << s.t << " " << s.offered;
  }

  // The tracker's alarm texts: a warning in the activity line, a danger of suffocation in the pose.
  Rig rig;
  VisionTracker& t = *rig.t;
  t.shown_sleep_pose.offer("Nằm ngửa an toàn", rig.clock->now(), 3.0, false);
  t.shown_baby_status.offer("Đang ngủ ngoan", rig.clock->now(), 3.0, false);
  struct Text {
    const char* pose;
    const char* status;
    bool at_once;
  } texts[] = {
      {"Nằm sấp (Cảnh báo nguy hiểm)", "Cựa quậy / Thức giấc", false},
      {"Nằm sấp (Nguy cơ ngạt)", "CẢNH BÁO: Bé nằm sấp úp mặt xuống đệm", true},
      {"Mặt bị che khuất (Nguy cơ ngạt)", "CẢNH BÁO: MẶT BÉ BỊ CHE KHUẤT!", true},
  };
  for (const Text& x : texts) {
    t.sleep_pose.set(x.pose);
    t.baby_status.set(x.status);
    t.stage_shown_lines();
    EXPECT_EQ(t.get_status()["sleep_pose"] == x.pose, x.at_once) << x.pose;
    EXPECT_EQ(t.get_status()["baby_status"] == x.status, x.at_once) << x.status;
  }
}

// Readings that take turns (two paths, a score about a limit) must not keep a text that no frame
// says any more: once the shown text has not been read for the hold time, the latest reading
// shows; it then stands while it is read at all, so the line still changes at most once a hold time.
TEST(ShownLines, AShownTextNoFrameSaysAnyMoreGivesWay) {
  HeldText line("Đang quét...");
  line.offer("Đang ngủ ngoan", 0.0, 3.0, false);
  const char* turns[] = {"Nằm yên tĩnh / Thư giãn", "Đang thức tỉnh táo (Quan sát)"};
  double t = 0.1;
  for (int i = 0; t < 2.95; ++i, t += 0.1) {
    line.offer(turns[i % 2], t, 3.0, false);
    EXPECT_EQ(line.shown(), "Đang ngủ ngoan") << t;
  }
  line.offer(turns[1], 3.0, 3.0, false);
  EXPECT_EQ(line.shown(), "Đang ngủ ngoan") << "3.0 s since it was read";
  line.offer(turns[0], 3.05, 3.0, false);
  EXPECT_EQ(line.shown(), turns[0]);
  std::vector<std::string> shown;
  for (int i = 0; i < 50; ++i) {
    line.offer(turns[(i + 1) % 2], 3.1 + 0.1 * i, 3.0, false);
    if (shown.empty() || shown.back() != line.shown()) shown.push_back(line.shown());
  }
  EXPECT_EQ(shown, std::vector<std::string>{turns[0]}) << "a text still read every other frame stands";
}

// A crib-edge alarm that went out is what the baby line says for as long as it stands: the frames
// of a baby lying quietly beyond the edge must not turn it into "sleeping" a hold time later. Once
// the baby has been back inside for as many frames as raised the alarm (however long it lay beyond
// the edge), the line follows the frames again.
TEST(Pipeline, ACribEdgeAlarmKeepsTheBabyLineUntilTheBabyIsBackInside) {
  Rig rig;
  VisionTracker& t = *rig.t;
  const std::string alarm = "CẢNH BÁO: Bé vượt mép nôi!";  // no verifier: it goes out unchecked
  int frame = 0;
  // Four frames a second: the counts go by frames, the hold by time.
  const auto run = [&](int frames) {
    std::vector<std::string> lines;
    for (int i = 0; i < frames; ++i) {
      rig.clock->set_wall(1'800'000'000.0 + ++frame / 4.0);
      t._process_frame(rig.lit());
      lines.push_back(t.get_status()["baby_status"].get<std::string>());
    }
    return lines;
  };
  rig.script->persons = {{{1150, 300, 1250, 460}}};  // centre 22 px beyond the right edge (x 1177)
  run(20);
  ASSERT_EQ(t.get_status()["baby_status"], alarm);
  ASSERT_EQ(t.get_status()["inside_safe_zone"], false);
  for (const std::string& line : run(20)) EXPECT_EQ(line, alarm) << "5 s beyond the edge";

  rig.script->persons = {{kBabyBox}};
  const std::vector<std::string> back = run(19);
  for (const std::string& line : back) EXPECT_EQ(line, alarm);
  EXPECT_TRUE(t.edge_alarm_active);
  run(1);
  EXPECT_FALSE(t.edge_alarm_active);
  EXPECT_EQ(t.danger_zone_frame_count, 20) << "the count runs down on its own";
  EXPECT_EQ(run(20).back(), "Đang ngủ ngoan");  // the feed says asleep
}

TEST(Pipeline, CallbackDispatchPrintsOneLineAndGoesOn) {
  Rig rig;
  LogCapture log;
  std::function<void(double)> boom = [](double) { throw std::runtime_error("speaker unplugged"); };
  rig.t->_safe_dispatch_callback("on_motion_callback", boom, 3.0);
  std::function<void(double)> none;
  rig.t->_safe_dispatch_callback("on_motion_callback", none, 3.0);
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{
                "[VisionTracker] ⚠️ Ngoại lệ an toàn từ callback on_motion_callback: speaker unplugged"});
}

TEST(Pipeline, FailingFramesAreCountedAndLoggedSparingly) {
  Rig rig;
  VisionTracker& t = *rig.t;
  rig.script->pose_throws = true;
  LogCapture log;
  for (int i = 0; i < 3; ++i) {
    try {
      t._process_frame(rig.lit());
      ADD_FAILURE() << "the broken pose model did not end the frame";
    } catch (const std::exception& e) {
      t.note_pipeline_failure(e.what());
    }
    rig.clock->advance(30.0);
  }
  // First failure, then one a minute later (the third, 60 s after the first).
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "[VisionTracker] ⚠️ Lỗi trong _process_frame (đã bảo vệ an toàn): pose network failed",
                             "[VisionTracker] ⚠️ Lỗi trong _process_frame (đã bảo vệ an toàn): pose network failed "
                             "(3 khung hình liên tiếp)"}));
  EXPECT_EQ(t.get_status()["pipeline_error"],
            (Record{{"message", "pose network failed"}, {"failed_frames", 3}}));
  t.note_pipeline_success();
  EXPECT_TRUE(t.get_status()["pipeline_error"].is_null());
}

namespace {

// A camera that hands out the same lit picture, with the infant's face painted on it, for ever.
class EndlessCamera final : public FrameSource {
 public:
  explicit EndlessCamera(cv::Mat img) : img_(std::move(img)) {}
  bool is_opened() const override { return true; }
  bool read(cv::Mat& out) override {
    out = img_.clone();
    return true;
  }
  void release() override {}

 private:
  cv::Mat img_;
};

}  // namespace

TEST(Pipeline, CaptureLoopAgainstWritersOnOtherThreads) {
  auto script = std::make_shared<Script>();
  script->persons = {{kBabyBox}, {kAdultBox, 0.8f, 0.1f}};
  script->faces = {{550, 320, 40, 40, 0.9f}};
  TrackerHome home;
  home.dir.write("models/face_detection_yunet.onnx", "stand-in");
  cv::Mat picture(720, 1280, CV_8UC3, cv::Scalar(128, 128, 128));
  picture(cv::Rect(550, 320, 40, 40)).setTo(kSkin);
  VisionRuntime rt;
  rt.pose_loader = [script](const fs::path&, const std::string&) { return std::make_unique<ScriptedPose>(script); };
  rt.face_loader = [script](const fs::path&, cv::Size) { return std::make_unique<ScriptedFaces>(script); };
  rt.open_source = [picture](const CameraSource&, int, int) { return std::make_unique<EndlessCamera>(picture); };
  RecordingFeed feed;
  VisionTracker t(VisionTrackerSettings{}, home.path(), VisionCallbacks{}, VisionCollaborators{.napbook = &feed},
                  std::move(rt));
  t.start();
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; !done; ++i) {
      t.set_switch("danger_zone_enabled", i % 2 == 0);
      t.set_switch("show_baby_box", i % 3 == 0);
      t.motion_threshold = 10.0 + i % 5;
      SafeZone z;
      z.left = 0.05 + 0.01 * (i % 3);
      t.set_safe_zone(z);
      t.prone_frame_count = i;
      t.tracking_persistence_count = i % 13;
      t.gemini_anchor.set(GeminiAnchor{{1.0 * i, 2, 3, 4}, t.clock().now() + (i % 2 ? 10 : -10), "Nằm ngửa"});
      t.last_baby_box.set(std::array<double, 4>{500, 300, 600, 400});
      t.smoothed_spine_u.set(cv::Point2f(0, 1));
      t.get_status();
      t.get_snapshot_frame();
      t.create_cry_audit_mosaic();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  EXPECT_TRUE(somnara::testing::wait_until([&] { return t.baby_detected.load(); }, 10));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  done = true;
  writer.join();
  t.stop();
  EXPECT_TRUE(t.get_status()["pipeline_error"].is_null()) << t.get_status().dump();
}
