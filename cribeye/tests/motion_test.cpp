// Motion score (keypoint and body-crop measures, smoothing), the activity line with the motion
// callback, and the moment proposals of the pose-model and face-only paths.
#include "tracker_fixture.hpp"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <functional>
#include <map>

using namespace somnara;
using namespace somnara::cribeye_test;

namespace {


class FakeSleep final : public SleepFeed {
 public:
  void update_state(bool, bool, double) override {}
  std::string current_state() const override { return state; }
  std::optional<std::string> pending_state() const override { return pending; }
  std::string state = "ASLEEP";
  std::optional<std::string> pending;
};

// A 1280 x 720 tracker on a manual clock with a fake sleep tracker, counting motion callbacks and
// moment proposals.
struct MotionRig {
  explicit MotionRig(bool with_sleep = true) {
    VisionRuntime rt;
    rt.clock = clock;
    rt.pose_loader = fake_pose_loader();
    VisionCallbacks cb;
    cb.on_motion_callback = [this](double score) { motion_calls.push_back(score); };
    t = std::make_unique<VisionTracker>(VisionTrackerSettings{}, home.path(), cb,
                                        VisionCollaborators{.napbook = with_sleep ? &sleep : nullptr}, rt);
    t->moment_proposal_hook = [this](const cv::Mat&, const std::optional<BabyFaceInfo>&) { ++proposals; };
  }
  TrackerHome home;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kStart);
  FakeSleep sleep;
  std::vector<double> motion_calls;
  int proposals = 0;
  std::unique_ptr<VisionTracker> t;
};

// Keypoint k sits at (100 + 40 k, 300); every keypoint is seen at 0.9 unless the case says otherwise.
std::vector<cv::Point2d> base_points() {
  std::vector<cv::Point2d> p;
  for (int k = 0; k < kKeypointCount; ++k) p.emplace_back(100 + 40 * k, 300);
  return p;
}

FrameContext yolo_context(const std::vector<cv::Point2d>& xy, const std::vector<double>& conf,
                          std::array<int, 4> box = {500, 300, 700, 500}) {
  FrameContext c;
  c.frame = cv::Mat(720, 1280, CV_8UC3, cv::Scalar(128, 128, 128));
  c.annotated = c.frame.clone();
  c.h = 720;
  c.w = 1280;
  c.kpts_xy = xy;
  c.kpts_conf = conf;
  c.box_xyxy = box;
  return c;
}

}  // namespace

TEST(MotionScore, KeypointMeasure) {
  struct Case {
    const char* what;
    std::map<int, double> moves;  // keypoint -> displacement (px, along y)
    std::map<int, double> conf;   // keypoints seen at 0.9 in both frames; others 0.0
    double centre_shift;          // px, along x
    double want_raw;
    bool bc_moves;
  };
  const std::map<int, double> three_core = {{kNose, 0.9}, {kLeftEye, 0.9}, {kRightEye, 0.9}};
  const std::map<int, double> example_conf = {{kNose, 0.9}, {kLeftEye, 0.9}, {kRightEye, 0.9}, {kLeftWrist, 0.9}};
  const Case cases[] = {
      // The worked example: core median of 6 and 8 (2 is under the floor), limb 10, centre capped.
      {"example", {{kNose, 6.0}, {kLeftEye, 2.0}, {kRightEye, 8.0}, {kLeftWrist, 10.0}}, example_conf, 40.0, 11.2, true},
      {"core floor 5.5 counts", {{kNose, 5.5}}, three_core, 0.0, 0.6 * 5.5, true},
      {"core 5.49 does not", {{kNose, 5.49}}, three_core, 0.0, 0.0, true},
      {"limb floor 7.5 counts", {{kLeftWrist, 7.5}}, example_conf, 0.0, 0.25 * 7.5, true},
      {"limb 7.49 does not", {{kLeftWrist, 7.49}}, example_conf, 0.0, 0.0, true},
      {"ears move with the limbs", {{kLeftEar, 8.0}}, {{kNose, 0.9}, {kLeftEar, 0.9}, {kRightEar, 0.9}}, 0.0,
       0.25 * 8.0, true},
      {"centre 3.4 is jitter", {}, three_core, 3.4, 0.0, true},
      {"centre 3.5 counts", {}, three_core, 3.5, 0.15 * 3.5, true},
      {"centre 100 counts 30", {}, three_core, 100.0, 0.15 * 30.0, true},
      {"confidence 0.25 is not seen", {{kNose, 9.0}}, {{kNose, 0.9}, {kLeftEye, 0.9}, {kRightEye, 0.25}}, 50.0, 0.0,
       false},
  };
  for (const Case& k : cases) {
    MotionRig rig;
    VisionTracker& t = *rig.t;
    std::vector<double> conf(kKeypointCount, 0.0);
    for (const auto& [i, v] : k.conf) conf[static_cast<size_t>(i)] = v;
    // Only the current frame carries the 0.25 of the last case: both frames must pass the floor.
    std::vector<double> prev_conf = conf;
    for (double& v : prev_conf) v = v > 0 ? 0.9 : 0.0;
    t.prev_keypoints = base_points();
    t.prev_keypoints_conf = prev_conf;
    t.prev_bc = cv::Point2d(600 - k.centre_shift, 400);
    std::vector<cv::Point2d> cur = base_points();
    for (const auto& [i, d] : k.moves) cur[static_cast<size_t>(i)].y += d;
    const FrameContext c = yolo_context(cur, conf);
    EXPECT_NEAR(t.measure_keypoint_motion(c), k.want_raw, 1e-9) << k.what;
    ASSERT_TRUE(t.prev_bc) << k.what;
    EXPECT_DOUBLE_EQ(t.prev_bc->x, k.bc_moves ? 600 : 600 - k.centre_shift) << k.what;
    EXPECT_EQ(*t.prev_keypoints, cur) << k.what << ": the keypoints are stored on every frame";
    EXPECT_EQ(*t.prev_keypoints_conf, conf) << k.what;
  }
}

// The network taking another person for the baby (a parent, a photograph's crowd) is no movement of
// the baby; a baby moving within reach of its own box still is.
TEST(MotionScore, KeypointsOfAnotherPersonAreNoMovement) {
  MotionRig rig;
  VisionTracker& t = *rig.t;
  const std::vector<double> conf(kKeypointCount, 0.9);
  const auto moved = [](double dx, double dy) {
    std::vector<cv::Point2d> p = base_points();
    for (cv::Point2d& q : p) q += cv::Point2d(dx, dy);
    return p;
  };
  const std::array<int, 4> baby = {500, 300, 700, 500}, other = {500, 20, 700, 220}, beside = {700, 300, 900, 500};
  EXPECT_EQ(t.measure_keypoint_motion(yolo_context(base_points(), conf, baby)), 0.0) << "first frame: stored only";
  struct Step {
    const char* what;
    double dx, dy;
    std::array<int, 4> box;
    double want_raw;
  };
  const Step steps[] = {
      {"to a person above, 280 px away", 0, -280, other, 0.0},
      {"back to the baby", 0, 0, baby, 0.0},
      {"to a box that only touches the baby's", 200, 0, beside, 0.0},
      {"back again", 0, 0, baby, 0.0},
      {"the baby rolls 150 px, its box overlapping the last", 150, 0, {650, 300, 850, 500},
       0.6 * 150 + 0.25 * 150 + 0.15 * 30},
  };
  for (const Step& s : steps) {
    EXPECT_NEAR(t.measure_keypoint_motion(yolo_context(moved(s.dx, s.dy), conf, s.box)), s.want_raw, 1e-9) << s.what;
    ASSERT_TRUE(t.prev_bc) << s.what;
    EXPECT_DOUBLE_EQ(t.prev_bc->x, (s.box[0] + s.box[2]) / 2.0) << s.what << ": the next frame measures from here";
    EXPECT_DOUBLE_EQ(t.prev_bc->y, (s.box[1] + s.box[3]) / 2.0) << s.what;
  }
}

// The network reads a whole small body inside a still baby's head for one picture (every keypoint
// 100 px up and squeezed), then the baby's own body again, with one shoulder still read elsewhere: no
// movement, where each picture alone read one, and the next picture is measured from the reading
// before them. A baby that rolls 150 px and stays there moves: one picture late, as much as it moved.
TEST(MotionScore, OnePicturesMisreadBodyIsNoMovementAndARollIs) {
  MotionRig rig;
  VisionTracker& t = *rig.t;
  const std::vector<double> conf(kKeypointCount, 0.9);
  const auto shifted = [](double dx, double dy, double squeeze) {
    std::vector<cv::Point2d> p = base_points();
    for (cv::Point2d& q : p) q = cv::Point2d(600 + (q.x - 600) * squeeze + dx, q.y + dy);
    return p;
  };
  std::vector<cv::Point2d> shoulder_elsewhere = base_points();
  shoulder_elsewhere[kLeftShoulder].y -= 110;
  struct Step {
    const char* what;
    std::vector<cv::Point2d> xy;
    std::array<int, 4> box;
    bool moves;  // the network's reading alone makes this picture a movement of 72 or more
    double want;
  };
  const std::array<int, 4> baby = {500, 300, 700, 500};
  const Step steps[] = {
      {"lying still", base_points(), baby, false, 0.0},
      {"a small body read in the head", shifted(0, -100, 0.3), {560, 180, 640, 330}, true, 0.0},
      {"the baby's own body again, a shoulder elsewhere", shoulder_elsewhere, baby, true, 0.0},
      {"lying still again", base_points(), baby, false, 0.0},
      {"rolls 150 px", shifted(150, 0, 1.0), {650, 300, 850, 500}, true, 0.0},
      {"stays there", shifted(150, 0, 1.0), {650, 300, 850, 500}, false, 0.6 * 150 + 0.25 * 150 + 0.15 * 30},
      {"lies still there", shifted(150, 0, 1.0), {650, 300, 850, 500}, false, 0.0},
  };
  // The same pictures measured one against the next, as each frame reads them.
  MotionRig plain_rig;
  for (const Step& s : steps) {
    const FrameContext c = yolo_context(s.xy, conf, s.box);
    EXPECT_EQ(plain_rig.t->measure_keypoint_motion(c) >= 72.0, s.moves) << s.what;
    EXPECT_NEAR(t.measure_confirmed_keypoint_motion(c), s.want, 1e-9) << s.what;
  }
}

TEST(MotionScore, SmoothingAndTheFirstFrameAfterAReset) {
  MotionRig rig;
  VisionTracker& t = *rig.t;
  t.smoothed_motion = 4.0;
  t.fold_motion(11.2);
  EXPECT_NEAR(t.smoothed_motion, 5.8, 1e-12);
  EXPECT_EQ(t.motion_score.load(), t.smoothed_motion.load());
  t.smoothed_motion = 0.0;
  for (double want : {2.5, 4.375, 5.78125}) {
    t.fold_motion(10.0);
    EXPECT_DOUBLE_EQ(t.smoothed_motion, want);
    EXPECT_DOUBLE_EQ(t.motion_score, want);
  }

  // The reset forgets the keypoints but not the box centre: the first frame after it only stores,
  // the next one compares its centre with the centre from before the reset.
  std::vector<double> conf(kKeypointCount, 0.9);
  t.prev_keypoints = base_points();
  t.prev_keypoints_conf = conf;
  EXPECT_DOUBLE_EQ(t.measure_keypoint_motion(yolo_context(base_points(), conf, {500, 300, 700, 500})), 0.0);
  ASSERT_TRUE(t.prev_bc);
  FrameContext reset = yolo_context(base_points(), conf);
  t.stage_no_baby_reset(reset);
  EXPECT_EQ(t.smoothed_motion, 0.0);
  EXPECT_EQ(t.motion_score, 0.0);
  EXPECT_FALSE(t.prev_keypoints);
  EXPECT_DOUBLE_EQ(t.measure_keypoint_motion(yolo_context(base_points(), conf, {600, 300, 800, 500})), 0.0);
  EXPECT_DOUBLE_EQ(t.prev_bc->x, 600) << "nothing measured: the old centre stays";
  EXPECT_DOUBLE_EQ(t.measure_keypoint_motion(yolo_context(base_points(), conf, {600, 300, 800, 500})),
                   0.15 * 30.0);
}

TEST(MotionScore, BodyCropMeasure) {
  MotionRig rig;
  VisionTracker& t = *rig.t;
  const std::array<int, 4> body = {200, 200, 280, 280};  // 80 x 80: the thumbnail is the crop itself
  cv::Mat f(720, 1280, CV_8UC3, cv::Scalar(100, 100, 100));

  EXPECT_EQ(t.measure_body_crop_motion(f, 720, 1280, body), 0.0) << "first crop: stored only";
  ASSERT_EQ(t.prev_body_crop.size(), cv::Size(80, 80));
  EXPECT_EQ(t.prev_body_crop.at<uchar>(0, 0), 100);

  // Wholly outside the frame: nothing measured, the thumbnail kept.
  EXPECT_EQ(t.measure_body_crop_motion(f, 720, 1280, {1300, 200, 1400, 300}), 0.0);
  EXPECT_EQ(t.prev_body_crop.at<uchar>(0, 0), 100);

  // Mean differences of 2.49 and 2.5: every pixel 2 brighter, and the first n of them 3.
  for (const auto& [n, want] : {std::pair{3136, 0.0}, std::pair{3200, 2.5}}) {
    t.prev_body_crop = cv::Mat(80, 80, CV_8U, cv::Scalar(100));
    cv::Mat g = f.clone();
    g(cv::Rect(200, 200, 80, 80)).setTo(cv::Scalar(102, 102, 102));
    for (int i = 0; i < n; ++i) g.at<cv::Vec3b>(200 + i / 80, 200 + i % 80) = cv::Vec3b(103, 103, 103);
    EXPECT_NEAR(t.measure_body_crop_motion(g, 720, 1280, body), want, 1e-9) << n;
    EXPECT_EQ(t.prev_body_crop.at<uchar>(79, 79), 102) << "the new thumbnail replaces the old";
  }
  // A larger body is reduced to 80 x 80 before comparing.
  t.measure_body_crop_motion(f, 720, 1280, {0, 0, 400, 300});
  EXPECT_EQ(t.prev_body_crop.size(), cv::Size(80, 80));
}

// The face detector's box wanders by a few pixels between frames of a baby who lies still. The change
// is measured inside the previous frame's box, so a wandering box over a still, patterned body is no
// movement, while a body that changes inside that box is.
TEST(MotionScore, BodyCropMeasuredWhereThePreviousBoxLay) {
  MotionRig rig;
  VisionTracker& t = *rig.t;
  cv::Mat still(720, 1280, CV_8UC3);
  cv::RNG(7).fill(still, cv::RNG::UNIFORM, 0, 256);  // a patterned blanket, every pixel its own grey
  cv::GaussianBlur(still, still, cv::Size(3, 3), 0);
  const std::array<int, 4> box = {400, 200, 560, 360}, wandered = {404, 197, 564, 357};

  EXPECT_EQ(t.measure_body_crop_motion(still, 720, 1280, box), 0.0);
  EXPECT_EQ(t.measure_body_crop_motion(still, 720, 1280, wandered), 0.0) << "the box wandered, nothing moved";
  EXPECT_EQ(t.measure_body_crop_motion(still, 720, 1280, box), 0.0) << "and back";

  // The body moves: half of what the previous box holds changes.
  cv::Mat moved = still.clone();
  moved(cv::Rect(400, 200, 160, 80)).setTo(cv::Scalar(250, 250, 250));
  EXPECT_GT(t.measure_body_crop_motion(moved, 720, 1280, wandered), 20.0);

  // A smaller picture that does not hold the previous box whole: the two boxes' thumbnails compare.
  t.measure_body_crop_motion(still, 720, 1280, {1200, 600, 1280, 680});
  const cv::Mat small = still(cv::Rect(0, 0, 640, 480)).clone();
  EXPECT_GT(t.measure_body_crop_motion(small, 480, 640, {100, 100, 180, 180}), 2.5);
}

TEST(ActivityStatus, TextsAndMotionCallback) {
  const std::string quiet = VisionTracker::kQuietNotJudgedText;
  struct Case {
    bool covered;
    double motion;
    std::string state;
    std::optional<std::string> pending;
    const char* want;  // nullptr: unchanged
    bool callback;
    bool prone_alarm = false;
    bool edge_alarm = false;
  };
  const Case cases[] = {
      {true, 40.0, "AWAKE", std::nullopt, nullptr, false},
      // A prone or crib-edge alarm in force keeps its text too, and movement is still reported.
      {false, 18.01, "ASLEEP", std::nullopt, nullptr, true, true},
      {false, 0.0, "ASLEEP", std::nullopt, nullptr, false, true},
      {false, 2.5, "AWAKE", std::nullopt, nullptr, false, true},
      {false, 0.0, "ASLEEP", std::nullopt, nullptr, false, false, true},
      {false, 0.0, "", std::nullopt, nullptr, false, false, true},
      {false, 25.0, "AWAKE", std::nullopt, nullptr, true, false, true},
      {false, 18.01, "AWAKE", std::nullopt, "Đang thức chơi / Vận động", true},
      {false, 18.01, "ASLEEP", std::nullopt, "Cựa quậy / Thức giấc", true},
      {false, 18.01, "", std::nullopt, "Cựa quậy / Thức giấc", true},
      {false, 18.0, "AWAKE", "ASLEEP", "Nằm yên tĩnh (Vào giấc ngủ)", false},
      {false, 2.49, "AWAKE", std::nullopt, "Nằm yên tĩnh / Thư giãn", false},
      {false, 2.5, "AWAKE", "OUT", "Đang thức tỉnh táo (Quan sát)", false},
      {false, 18.0, "AWAKE", std::nullopt, "Đang thức tỉnh táo (Quan sát)", false},  // equal: not moving
      {false, 18.0, "ASLEEP", std::nullopt, "Đang ngủ ngoan", false},
      // Only the sleep record's "asleep" makes a quiet baby a sleeping one: not a book with no state
      // yet, nor one that last saw the crib empty.
      {false, 0.0, "", "ASLEEP", quiet.c_str(), false},
      {false, 5.0, "", std::nullopt, quiet.c_str(), false},
      {false, 0.0, "OUT", "ASLEEP", quiet.c_str(), false},
  };
  for (const Case& k : cases) {
    MotionRig rig;
    VisionTracker& t = *rig.t;
    rig.sleep.state = k.state;
    rig.sleep.pending = k.pending;
    t.covered_face_active = k.covered;
    t.prone_alarm_active = k.prone_alarm;
    t.edge_alarm_active = k.edge_alarm;
    t.baby_status.set("CẢNH BÁO AI: mặt bị che");
    t.smoothed_motion = k.motion;
    FrameContext c;
    t.step_activity_status(c);
    EXPECT_EQ(t.baby_status.get(), k.want ? k.want : "CẢNH BÁO AI: mặt bị che") << k.motion << " " << k.state;
    EXPECT_EQ(rig.motion_calls, k.callback ? std::vector<double>{k.motion} : std::vector<double>{}) << k.motion;
  }
  // Without a sleep tracker nobody is awake, nor known to sleep.
  MotionRig alone(false);
  alone.t->smoothed_motion = 5.0;
  FrameContext c;
  alone.t->step_activity_status(c);
  EXPECT_EQ(alone.t->baby_status.get(), quiet);
}

TEST(Moments, PoseModelPathGates) {
  // A calm, steady infant looking at the camera: nose and eyes seen, eyes 30 px apart, shoulders
  // 60 px apart. Each case changes one thing.
  struct Case {
    const char* what;
    std::function<void(VisionTracker&, FrameContext&)> change;
    bool proposed;
  };
  const auto eyes = [](double d) {
    return [d](VisionTracker&, FrameContext& c) { c.kpts_xy[kRightEye] = c.kpts_xy[kLeftEye] + cv::Point2d(d, 0); };
  };
  const Case cases[] = {
      {"all gates pass", [](VisionTracker&, FrameContext&) {}, true},
      {"19 stable frames", [](VisionTracker& t, FrameContext&) { t.baby_stable_frames = 19; }, false},
      {"not stable", [](VisionTracker& t, FrameContext&) { t.baby_stable_detected = false; }, false},
      {"switched off", [](VisionTracker& t, FrameContext&) { t.cute_moments_enabled = false; }, false},
      {"motion 4.9", [](VisionTracker& t, FrameContext&) { t.smoothed_motion = 4.9; }, true},
      {"motion 5.0", [](VisionTracker& t, FrameContext&) { t.smoothed_motion = 5.0; }, false},
      {"eyes 12 px", eyes(12.0), true},
      {"eyes 65 px", eyes(65.0), true},
      {"eyes 65.5 px", eyes(65.5), false},
      {"eyes 11.9 px", eyes(11.9), false},
      {"shoulders 28 px",
       [](VisionTracker&, FrameContext& c) { c.kpts_xy[kRightShoulder] = c.kpts_xy[kLeftShoulder] + cv::Point2d(28, 0); },
       false},
      {"shoulders unmeasured, 28 px",
       [](VisionTracker&, FrameContext& c) {
         c.kpts_xy[kRightShoulder] = c.kpts_xy[kLeftShoulder] + cv::Point2d(28, 0);
         c.kpts_conf[kRightShoulder] = 0.25;
       },
       true},
      {"nose 0.49", [](VisionTracker&, FrameContext& c) { c.kpts_conf[kNose] = 0.49; }, false},
      {"eye 0.39", [](VisionTracker&, FrameContext& c) { c.kpts_conf[kLeftEye] = 0.39; }, false},
      {"adult without a verifier", [](VisionTracker&, FrameContext& c) { c.has_adult = true; }, false},
      {"covered face", [](VisionTracker& t, FrameContext&) { t.covered_face_active = true; }, false},
      {"prone", [](VisionTracker&, FrameContext& c) { c.pose_level = "danger"; }, false},
      {"no face found", [](VisionTracker&, FrameContext& c) { c.baby_face_info.reset(); }, false},
      {"interval reached exactly", [](VisionTracker& t, FrameContext&) { t.last_moment_time = kStart - 300.0; }, true},
      {"interval not reached", [](VisionTracker& t, FrameContext&) { t.last_moment_time = kStart - 299.9; }, false},
  };
  for (const Case& k : cases) {
    MotionRig rig;
    VisionTracker& t = *rig.t;
    t.baby_stable_detected = true;
    t.baby_stable_frames = 20;
    t.last_moment_time = kStart - 400.0;
    std::vector<cv::Point2d> xy = base_points();
    xy[kRightEye] = xy[kLeftEye] + cv::Point2d(30, 0);
    xy[kRightShoulder] = xy[kLeftShoulder] + cv::Point2d(60, 0);
    FrameContext c = yolo_context(xy, std::vector<double>(kKeypointCount, 0.9));
    c.pose_level = "safe";
    c.baby_face_info = BabyFaceInfo{};
    k.change(t, c);
    t.step_moment_yolo(c);
    EXPECT_EQ(rig.proposals, k.proposed ? 1 : 0) << k.what;
    EXPECT_EQ(c.now_t, kStart) << "the stage reads the clock";
  }
}

TEST(Moments, FaceOnlyPathGates) {
  struct Case {
    double motion, face_conf;
    bool covered;
    int stable;
    bool proposed;
  } cases[] = {
      {11.9, 0.65, false, 20, true}, {12.0, 0.65, false, 20, false}, {0.0, 0.64, false, 20, false},
      {0.0, 0.9, true, 20, false},   {0.0, 0.9, false, 19, false},
  };
  for (const Case& k : cases) {
    MotionRig rig;
    VisionTracker& t = *rig.t;
    t.baby_stable_detected = true;
    t.baby_stable_frames = k.stable;
    t.last_moment_time = kStart - 300.0;
    t.smoothed_motion = k.motion;
    t.covered_face_active = k.covered;
    FrameContext c = yolo_context(base_points(), std::vector<double>(kKeypointCount, 0.0));
    c.has_adult = true;  // not a gate on this path
    c.baby_face_info = BabyFaceInfo{};
    c.baby_face_info->conf = k.face_conf;
    t.step_moment_face_only(c);
    EXPECT_EQ(rig.proposals, k.proposed ? 1 : 0) << k.motion << " " << k.face_conf << " " << k.stable;
  }
}

TEST(BreathingFeed, SwitchAndCoveredFace) {
  // Off: neither the chest region nor the estimator runs on either path.
  for (bool face_only : {false, true}) {
    MotionRig rig;
    VisionTracker& t = *rig.t;
    t.breathing_monitor_enabled = false;
    t.last_chest_poly = std::vector<cv::Point>{{1, 1}, {2, 2}, {3, 3}, {4, 4}};
    t.breathing_status.set("Thở đều (Bình thường)");
    FrameContext c = yolo_context(base_points(), std::vector<double>(kKeypointCount, 0.9));
    if (face_only)
      t.step_breathing_face_only(c, {600, 300, 700, 400});
    else
      t.step_breathing_yolo(c);
    EXPECT_TRUE(t.last_chest_poly) << face_only;
    EXPECT_EQ(t.breathing_status.get(), "Thở đều (Bình thường)") << face_only;
    EXPECT_TRUE(t.chest_history.empty());
  }
  // On with a covered face confirmed: the pose-model path still samples the chest, the face-only
  // path does not.
  for (bool face_only : {false, true}) {
    MotionRig rig;
    VisionTracker& t = *rig.t;
    t.covered_face_active = true;
    std::vector<cv::Point2d> xy = base_points();
    xy[kLeftShoulder] = {600, 300};
    xy[kRightShoulder] = {660, 300};
    FrameContext c = yolo_context(xy, std::vector<double>(kKeypointCount, 0.9));
    if (face_only)
      t.step_breathing_face_only(c, {600, 300, 700, 400});
    else
      t.step_breathing_yolo(c);
    EXPECT_EQ(t.chest_history.size(), face_only ? 0u : 1u) << face_only;
  }
}
