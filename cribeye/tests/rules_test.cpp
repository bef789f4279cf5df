// The pose-model localisation path and its rule steps, each driven on a frame context of its own:
// torso reach and tight box, stability count, pose/swaddle/debounce/prone, covered face (three
// steps), crib edge, the track step and the alert trigger without a verifier.
#include "night_face.hpp"
#include "tracker_fixture.hpp"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <functional>
#include <map>
#include <tuple>

using namespace somnara;
using namespace somnara::cribeye_test;

namespace {


// A 1280 x 720 tracker on a manual clock whose alert callbacks count their calls.
struct RulesRig {
  explicit RulesRig(VisionTrackerSettings settings = {}) {
    VisionRuntime rt;
    rt.clock = clock;
    VisionCallbacks cb;
    cb.on_prone_callback = [this] { ++calls["prone"]; };
    cb.on_covered_face_callback = [this] { ++calls["covered_face"]; };
    cb.on_danger_zone_callback = [this] { ++calls["danger_zone"]; };
    cb.on_apnea_callback = [this] { ++calls["apnea"]; };
    t = make_tracker(home.path(), settings, cb, rt);
  }
  TrackerHome home;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kStart);
  std::map<std::string, int> calls;
  std::unique_ptr<VisionTracker> t;
};

// A lit room in colour: a neutral grey crib with a blue floor along the bottom, where skin tests tell.
cv::Mat grey() {
  cv::Mat m(720, 1280, CV_8UC3, cv::Scalar(128, 128, 128));
  m.rowRange(700, 720).setTo(cv::Scalar(200, 60, 40));
  return m;
}

// A context on the pose-model path: every keypoint at (640, 400) with confidence 0 unless set,
// and a body box inside the default crib zone.
FrameContext context(const cv::Mat& frame = grey()) {
  FrameContext c;
  c.frame = frame;
  c.annotated = frame.clone();
  c.h = frame.rows;
  c.w = frame.cols;
  c.kpts_xy.assign(kKeypointCount, cv::Point2d(640, 400));
  c.kpts_conf.assign(kKeypointCount, 0.0);
  c.box_xyxy = {500, 300, 780, 500};
  return c;
}

// Confidence sets for the pose classifier: face down, on the back, and the neutral sleeping text.
void set_face(FrameContext& c, double face, double shoulders, double limbs = 0.0) {
  for (int k : {kNose, kLeftEye, kRightEye}) c.kpts_conf[static_cast<size_t>(k)] = face;
  c.kpts_conf[kLeftShoulder] = c.kpts_conf[kRightShoulder] = shoulders;
  for (int k : {kLeftElbow, kRightElbow, kLeftWrist, kRightWrist, kLeftKnee, kRightKnee, kLeftAnkle, kRightAnkle})
    c.kpts_conf[static_cast<size_t>(k)] = limbs;
}
void prone(FrameContext& c) { set_face(c, 0.05, 0.9, 0.9); }
void on_back(FrameContext& c) { set_face(c, 0.9, 0.9, 0.9); }
void neutral(FrameContext& c) { set_face(c, 0.2, 0.2, 0.9); }
void neutral_wrapped(FrameContext& c) { set_face(c, 0.2, 0.2, 0.0); }

// `frames` frames of the pose step (or another pose-model step), each read as `pose`, with the
// activity line after it.
void pose_frames(VisionTracker& t, void (*pose)(FrameContext&), int frames,
                 void (VisionTracker::*step)(FrameContext&) = &VisionTracker::step_pose_yolo) {
  for (int i = 0; i < frames; ++i) {
    FrameContext c = context();
    pose(c);
    (t.*step)(c);
    t.step_activity_status(c);
  }
}

// A person for the localisation: shoulders `sw` apart around (600, 300), and the left knee `knee`
// pixels straight below their centre.
PosePerson shoulder_person(double sw, double left_shoulder_conf, double right_shoulder_conf, double knee) {
  PosePerson p;
  p.box = {100.7, 100.2, 1100.9, 700.5};
  for (auto& k : p.keypoints) k = {600, 300, 0.0};
  p.keypoints[kLeftShoulder] = {600 - sw / 2, 300, left_shoulder_conf};
  p.keypoints[kRightShoulder] = {600 + sw / 2, 300, right_shoulder_conf};
  p.keypoints[kLeftKnee] = {600, 300 + knee, 0.9};
  return p;
}

}  // namespace

TEST(YoloPath, TorsoReachFilter) {
  RulesRig rig;
  struct Case {
    double sw, ls, rs, knee, want;
  } cases[] = {
      {60, 0.31, 0.30, 1000, 0.9},  // a shoulder at 0.30 turns the filter off
      {60, 0.31, 0.31, 150, 0.9},   // 2.2 x 60 = 132: the 150 px floor holds, the knee just in reach
      {60, 0.31, 0.31, 151, 0.0},
      {100, 0.9, 0.9, 220, 0.9},  // 2.2 x 100 = 220
      {100, 0.9, 0.9, 221, 0.0},
  };
  for (const Case& k : cases) {
    FrameContext c = context();
    c.r.persons = {shoulder_person(k.sw, k.ls, k.rs, k.knee)};
    c.best_baby_idx = 0;
    rig.t->yolo_localise(c);
    EXPECT_DOUBLE_EQ(c.kpts_conf[kLeftKnee], k.want) << k.sw << " " << k.rs << " " << k.knee;
    EXPECT_DOUBLE_EQ(c.kpts_xy[kLeftKnee].y, 300 + k.knee) << "positions are never moved";
  }

  // A filtered knee is gone for every later step: with only the two shoulders left, the wide model
  // box (truncated) stays; kept, the three seen points narrow it.
  FrameContext c = context();
  c.r.persons = {shoulder_person(60, 0.9, 0.9, 151)};
  c.best_baby_idx = 0;
  rig.t->yolo_localise(c);
  EXPECT_EQ(c.box_xyxy, (std::array<int, 4>{100, 100, 1100, 700}));
  c = context();
  c.r.persons = {shoulder_person(60, 0.9, 0.9, 150)};
  c.best_baby_idx = 0;
  rig.t->yolo_localise(c);
  EXPECT_EQ(c.box_xyxy, (std::array<int, 4>{545, 275, 655, 475}));
  EXPECT_EQ(rig.t->last_baby_box.get(), (std::array<double, 4>{545, 275, 655, 475}));
}

TEST(YoloPath, TightBoxReplacesOnlyAMuchWiderModelBox) {
  RulesRig rig;
  struct Case {
    std::vector<std::pair<double, double>> seen;  // visible keypoints (x, y)
    std::array<double, 4> model;
    std::array<int, 4> want;
  } cases[] = {
      {{{100, 300}, {200, 320}, {300, 340}}, {50, 250, 450, 400}, {75, 275, 325, 365}},  // 250 < 340
      {{{100, 300}, {200, 320}, {300, 340}}, {50, 250, 344, 400}, {50, 250, 344, 400}},  // 250 >= 249.9
      {{{100, 300}, {300, 340}}, {0, 0, 1280, 720}, {0, 0, 1280, 720}},                  // two are too few
      {{{10, 300}, {1270, 715}, {600, 5}}, {0, 0, 2000, 720}, {0, 0, 1280, 720}},         // clipped at w, h
  };
  for (const Case& k : cases) {
    FrameContext c = context();
    PosePerson p;
    p.box = k.model;
    for (size_t i = 0; i < k.seen.size(); ++i)
      p.keypoints[kLeftHip + i] = {k.seen[i].first, k.seen[i].second, 0.31};  // shoulders unseen: no filter
    c.r.persons = {p};
    c.best_baby_idx = 0;
    rig.t->yolo_localise(c);
    EXPECT_EQ(c.box_xyxy, k.want) << k.seen.size() << " " << k.model[2];
  }
}

TEST(YoloPath, StabilityCountsToEightAndStopsAtSixty) {
  RulesRig rig;
  for (int frame = 1; frame <= 70; ++frame) {
    FrameContext c = context();
    c.r.persons = {shoulder_person(60, 0.9, 0.9, 100)};
    c.best_baby_idx = 0;
    rig.t->yolo_localise(c);
    EXPECT_EQ(rig.t->baby_stable_detected.load(), frame >= 8) << frame;
    EXPECT_EQ(rig.t->baby_stable_frames.load(), std::min(frame, 60)) << frame;
  }
}

TEST(PoseStep, ProneCounterTriggersFromThe35thFrame) {
  RulesRig rig;
  VisionTracker& t = *rig.t;
  const auto run = [&](void (*pose)(FrameContext&), int frames) { pose_frames(t, pose, frames); };
  run(prone, 34);
  EXPECT_EQ(rig.calls["prone"], 0);
  EXPECT_EQ(t.sleep_pose.get(), "Nằm sấp (Cảnh báo nguy hiểm)");
  EXPECT_FALSE(t.prone_alarm_active);
  run(prone, 1);
  EXPECT_EQ(rig.calls["prone"], 1);
  // No verifier: the alarm went out unchecked and the status says so.
  EXPECT_TRUE(t.prone_alarm_active);
  EXPECT_EQ(t.baby_status.get(), "CẢNH BÁO: Bé nằm sấp úp mặt xuống đệm");
  run(prone, 5);  // every further prone frame asks again
  EXPECT_EQ(rig.calls["prone"], 6);
  EXPECT_EQ(t.prone_frame_count, 40);
  run(on_back, 10);
  EXPECT_EQ(t.prone_frame_count, 30);
  EXPECT_TRUE(t.prone_alarm_active) << "the count has not run down yet";
  run(prone, 1);
  EXPECT_EQ(t.prone_frame_count, 31);
  EXPECT_EQ(rig.calls["prone"], 6);

  // Switched off: the count runs down while the baby lies prone, and never below 0; at 0 the alarm
  // is over.
  t.prone_alert_enabled = false;
  run(prone, 30);
  EXPECT_TRUE(t.prone_alarm_active);
  run(prone, 10);
  EXPECT_EQ(t.prone_frame_count, 0);
  EXPECT_FALSE(t.prone_alarm_active);
  EXPECT_EQ(rig.calls["prone"], 6);

  // Other paths leave the count alone: a lost prone baby keeps it.
  t.prone_alert_enabled = true;
  run(prone, 20);
  t.smoothed_motion = 0.0;
  t._process_frame(grey());  // nobody found: the lost branch
  EXPECT_EQ(t.prone_frame_count, 20);
}

// A long time face down leaves a large count that runs down one frame at a time. The alarm must not
// go on saying "face down" about a baby seen on its back all that while: it ends after as many frames
// in a row on the back as it took to raise it, and its count starts again from nothing, so that a
// stray prone read later raises no alarm of its own (one did, 15 s after a baby turned back at night).
TEST(PoseStep, ProneAlarmTextEndsOnceTheBabyIsSeenOnItsBack) {
  RulesRig rig;
  VisionTracker& t = *rig.t;
  const auto run = [&](void (*pose)(FrameContext&), int frames) { pose_frames(t, pose, frames); };
  run(prone, 300);  // about 20 s face down
  ASSERT_TRUE(t.prone_alarm_active);
  EXPECT_EQ(t.baby_status.get(), "CẢNH BÁO: Bé nằm sấp úp mặt xuống đệm");
  run(on_back, 20);
  run(prone, 1);  // one stray read restarts the frames in a row
  run(on_back, 34);
  EXPECT_TRUE(t.prone_alarm_active);
  EXPECT_EQ(t.baby_status.get(), "CẢNH BÁO: Bé nằm sấp úp mặt xuống đệm");
  run(on_back, 1);
  EXPECT_FALSE(t.prone_alarm_active);
  EXPECT_EQ(t.prone_frame_count, 0);
  EXPECT_EQ(t.baby_status.get().rfind("CẢNH BÁO", 0), std::string::npos) << t.baby_status.get();
  const int calls = rig.calls["prone"];
  run(prone, 1);
  EXPECT_EQ(rig.calls["prone"], calls);
  EXPECT_FALSE(t.prone_alarm_active);
  run(prone, 33);  // face down again: as many frames as the first time
  EXPECT_EQ(rig.calls["prone"], calls);
  run(prone, 1);
  EXPECT_EQ(rig.calls["prone"], calls + 1);
  EXPECT_TRUE(t.prone_alarm_active);
}

TEST(PoseStep, DebounceConfirmsAPoseHeldForTenSeconds) {
  RulesRig rig;
  VisionTracker& t = *rig.t;
  const auto frame_at = [&](double at, void (*pose)(FrameContext&)) {
    rig.clock->set_wall(kStart + at);
    FrameContext c = context();
    pose(c);
    t.step_pose_yolo(c);
  };
  frame_at(0.0, on_back);
  frame_at(9.9, on_back);
  EXPECT_FALSE(t.pose_changed_and_stabilized);
  EXPECT_EQ(t.last_confirmed_pose.get(), "Đang quét...");
  frame_at(10.0, on_back);
  EXPECT_TRUE(t.pose_changed_and_stabilized);
  EXPECT_EQ(t.last_confirmed_pose.get(), "Nằm ngửa an toàn");
  EXPECT_EQ(t.pose_candidate, "Nằm ngửa an toàn") << "the candidate stays until the confirmed text comes back";
  frame_at(10.5, on_back);
  EXPECT_FALSE(t.pose_candidate);

  // Two other texts alternating: each frame restarts the wait, nothing is ever confirmed; the
  // neutral text and its swaddled form are two poses.
  t.pose_changed_and_stabilized = false;
  for (int i = 0; i < 60; ++i) frame_at(11.0 + i, i % 2 ? prone : neutral);
  EXPECT_FALSE(t.pose_changed_and_stabilized);
  EXPECT_EQ(t.last_confirmed_pose.get(), "Nằm ngửa an toàn");

  frame_at(100.0, neutral);
  frame_at(110.0, neutral_wrapped);  // another text: a new candidate, not the neutral one confirmed
  EXPECT_FALSE(t.pose_changed_and_stabilized);
  EXPECT_EQ(t.pose_candidate, "Nằm ngủ ngoan (Quấn chăn)");
  frame_at(120.0, neutral_wrapped);
  EXPECT_EQ(t.last_confirmed_pose.get(), "Nằm ngủ ngoan (Quấn chăn)");
}

TEST(PoseStep, SwaddleVerdict) {
  RulesRig rig;
  VisionTracker& t = *rig.t;
  // Body box [500, 300, 550, 329]: its torso region (below the upper 32 %) is rows 309..328, 50 x 20
  // = 1000 pixels, so 65 skin pixels are a share of exactly 0.065.
  struct Case {
    const char* what;
    double face, shoulders;
    int limbs;
    int skin_px;  // skin pixels painted in the torso region
    bool swaddled;
    const char* text;
  } cases[] = {
      {"neutral, no limbs, no skin", 0.2, 0.2, 0, 0, true, "Nằm ngủ ngoan (Quấn chăn)"},
      {"one limb", 0.2, 0.2, 1, 0, true, "Nằm ngủ ngoan (Quấn chăn)"},
      {"two limbs", 0.2, 0.2, 2, 0, false, "Nằm ngủ ngoan"},
      {"skin 0.064", 0.2, 0.2, 0, 64, true, "Nằm ngủ ngoan (Quấn chăn)"},
      {"skin exactly 0.065", 0.2, 0.2, 0, 65, false, "Nằm ngủ ngoan"},
      {"on the back", 0.9, 0.9, 0, 0, true, "Nằm ngửa an toàn"},
      {"prone", 0.05, 0.9, 0, 0, true, "Nằm sấp (Cảnh báo nguy hiểm)"},
  };
  for (const Case& k : cases) {
    cv::Mat f = grey();
    // Skin a row at a time from the top of the torso region.
    for (int i = 0; i < k.skin_px; ++i) f.at<cv::Vec3b>(309 + i / 50, 500 + i % 50) = cv::Vec3b(160, 180, 220);
    FrameContext c = context(f);
    c.box_xyxy = {500, 300, 550, 329};
    set_face(c, k.face, k.shoulders);
    const int limb_keys[] = {kLeftElbow, kRightWrist, kLeftKnee};
    for (int i = 0; i < k.limbs; ++i) c.kpts_conf[static_cast<size_t>(limb_keys[i])] = 0.26;
    c.kpts_conf[kRightAnkle] = 0.25;  // at the limit: not seen
    t.step_pose_yolo(c);
    EXPECT_EQ(t.is_swaddled.load(), k.swaddled) << k.what;
    EXPECT_EQ(t.sleep_pose.get(), k.text) << k.what;
  }

  // Face-only row: a face low in the frame leaves an empty torso region, which counts as wrapped;
  // skin below the face does not; a confirmed covered face leaves both values alone.
  t.step_pose_face_only(grey(), 720, {500, 300, 780, 720}, {600, 600, 100, 200});
  EXPECT_TRUE(t.is_swaddled);
  EXPECT_EQ(t.sleep_pose.get(), "Nằm ngủ ngoan (Quấn chăn)");
  cv::Mat bare = grey();
  bare(cv::Rect(500, 400, 280, 100)).setTo(kSkin);
  t.step_pose_face_only(bare, 720, {500, 300, 780, 500}, {600, 300, 60, 80});
  EXPECT_FALSE(t.is_swaddled);
  EXPECT_EQ(t.sleep_pose.get(), "Nằm ngủ tự do");
  t.covered_face_active = true;
  t.step_pose_face_only(grey(), 720, {500, 300, 780, 720}, {600, 600, 100, 200});
  EXPECT_FALSE(t.is_swaddled);
  EXPECT_EQ(t.sleep_pose.get(), "Nằm ngủ tự do");
}

TEST(CoveredFace, YoloStepFaceBoxAndVerdict) {
  RulesRig rig;
  VisionTracker& t = *rig.t;
  // Face box: around the nose above 0.15, else the 130 px square at the body box corner.
  struct Box {
    double nose_conf;
    cv::Point2d nose;
    std::array<int, 4> want;
  } boxes[] = {
      {0.15, {640, 400}, {500, 300, 630, 430}},
      {0.16, {10, 10}, {0, 0, 75, 75}},
      {0.16, {1270.9, 715.9}, {1205, 650, 1280, 720}},
  };
  for (const Box& b : boxes) {
    cv::Mat f = grey();
    f.setTo(kSkin);  // skin everywhere: the box is judged visible and stored
    FrameContext c = context(f);
    c.kpts_conf[kNose] = b.nose_conf;
    c.kpts_xy[kNose] = b.nose;
    t.step_covered_face_yolo(c);
    EXPECT_EQ(t.last_face_box.get(), b.want) << b.nose_conf << " " << b.nose;
  }

  // Face hidden under face mean < 0.18, shoulders >= 0.25 and no skin; below 0.35 also while the
  // face search finds no face on the baby. Visible (and stored) only above 0.25 face mean or 0.05 skin.
  struct Verdict {
    double face, shoulders;
    bool face_found;  // the face search found the baby's face on this frame
    bool hidden;
    bool stores_box;
  } verdicts[] = {
      {0.17, 0.25, false, true, false},
      {0.17, 0.25, true, true, false},
      {0.18, 0.9, true, false, false},  // face mean 0.18 (three confidences of 0.18)
      {0.18, 0.9, false, true, false},
      {0.17, 0.24, false, false, false},
      {0.25, 0.9, false, true, false},  // exactly 0.25: not visible either
      {0.25, 0.9, true, false, false},
      {0.34, 0.9, false, true, true},  // seen weakly: the box is stored, and it shows no skin
      {0.36, 0.9, false, false, true},
  };
  for (const Verdict& v : verdicts) {
    t.covered_face_frame_count = 5;
    t.last_face_box.set(std::array<int, 4>{1, 1, 2, 2});
    FrameContext c = context();
    set_face(c, v.face, v.shoulders);
    c.kpts_conf[kNose] = v.face;  // a nose box at (640, 400) on grey: no skin
    if (v.face_found) c.baby_face_info = BabyFaceInfo{.bbox = {620, 380, 40, 40}};
    t.step_covered_face_yolo(c);
    EXPECT_EQ(t.covered_face_frame_count, v.hidden ? 6 : 4) << v.face << " " << v.shoulders << " " << v.face_found;
    EXPECT_EQ((t.last_face_box.get() != std::array<int, 4>{1, 1, 2, 2}), v.stores_box) << v.face;
  }

  // Threshold 15, and every further hidden frame triggers again.
  t.covered_face_frame_count = 14;
  for (int i = 0; i < 2; ++i) {
    FrameContext c = context();
    set_face(c, 0.05, 0.9);
    t.step_covered_face_yolo(c);
  }
  EXPECT_EQ(t.covered_face_frame_count, 16);
  EXPECT_EQ(rig.calls["covered_face"], 2);

  // Decay to 0 clears the confirmed state, also when already at 0.
  for (int start : {1, 0}) {
    t.covered_face_frame_count = start;
    t.covered_face_active = true;
    FrameContext c = context();
    on_back(c);
    t.step_covered_face_yolo(c);
    EXPECT_EQ(t.covered_face_frame_count, 0);
    EXPECT_FALSE(t.covered_face_active);
  }

  // Switched off: hidden frames only decay.
  t.covered_face_alert = false;
  t.covered_face_frame_count = 20;
  FrameContext c = context();
  set_face(c, 0.05, 0.9);
  t.step_covered_face_yolo(c);
  EXPECT_EQ(t.covered_face_frame_count, 19);
  EXPECT_EQ(rig.calls["covered_face"], 2);
}

// A cloth over the face for a while leaves a large count that runs down one frame at a time. The
// raised alarm (its text, and the breath and movement watch it stops) must not stand all that while
// about a face in view: it ends after as many frames in a row uncovered as it took to raise it, and
// its count starts again from nothing, so that a stray covered read later raises no alarm of its own.
TEST(CoveredFace, AlarmEndsOnceTheFaceIsSeenAsLongAsItTookToRaiseIt) {
  RulesRig rig;
  VisionTracker& t = *rig.t;
  const auto run = [&](void (*pose)(FrameContext&), int frames) {
    pose_frames(t, pose, frames, &VisionTracker::step_covered_face_yolo);
  };
  const auto covered = [](FrameContext& c) { set_face(c, 0.05, 0.9); };
  run(covered, 300);  // about 20 s under a cloth
  ASSERT_TRUE(t.covered_face_active);
  EXPECT_EQ(t.baby_status.get().rfind("CẢNH BÁO", 0), 0u) << t.baby_status.get();
  run(on_back, 10);
  run(covered, 1);  // one stray read restarts the frames in a row
  run(on_back, 14);
  EXPECT_TRUE(t.covered_face_active);
  run(on_back, 1);
  EXPECT_FALSE(t.covered_face_active);
  EXPECT_EQ(t.covered_face_frame_count, 0);
  EXPECT_EQ(t.baby_status.get().rfind("CẢNH BÁO", 0), std::string::npos) << t.baby_status.get();
  const int calls = rig.calls["covered_face"];
  run(covered, 14);  // covered again: as many frames as the first time
  EXPECT_EQ(rig.calls["covered_face"], calls);
  EXPECT_FALSE(t.covered_face_active);
  run(covered, 1);
  EXPECT_EQ(rig.calls["covered_face"], calls + 1);
  EXPECT_TRUE(t.covered_face_active);
}

// The face box has the baby's face's size (from its shoulders, at most the 130 px square); with the
// nose unseen the face is looked for where it was last seen on this body; and a covered face is
// judged by the skin of the middle of the box, where eyes, nose and mouth lie (hair round a blanket
// over the face is skin-coloured).
TEST(CoveredFace, FaceBoxFollowsTheBabysSizeAndWhereItsFaceWasSeen) {
  RulesRig rig;
  VisionTracker& t = *rig.t;
  const auto shoulders = [](FrameContext& c, double apart) {
    c.kpts_xy[kLeftShoulder] = {640 + apart / 2, 460};
    c.kpts_xy[kRightShoulder] = {640 - apart / 2, 460};
  };
  struct Size {
    double apart;       // shoulder width; 0: shoulders not seen
    int half;           // half the face box's side
  } sizes[] = {{80, 22}, {300, 65}, {20, 12}, {0, 65}};
  for (const Size& z : sizes) {
    FrameContext c = context(cv::Mat(720, 1280, CV_8UC3, kSkin));
    on_back(c);
    if (z.apart > 0) shoulders(c, z.apart);
    else c.kpts_conf[kLeftShoulder] = c.kpts_conf[kRightShoulder] = 0.2;  // not above 0.2: not measured
    t.step_covered_face_yolo(c);
    EXPECT_EQ(t.last_face_box.get(), (std::array<int, 4>{640 - z.half, 400 - z.half, 640 + z.half, 400 + z.half}))
        << z.apart;
  }

  // Nose unseen: the place of the last face on this body (the network's box of it, 30 px around).
  // The baby wears a skin-coloured suit below y 390, which a square at the body box's corner takes in.
  struct Place {
    const char* what;
    std::array<int, 4> last;
    cv::Rect skin;  // painted skin-coloured
    bool hidden;
    std::array<int, 4> stored;  // last_face_box afterwards
  } places[] = {
      {"blanket over the face seen there", {600, 300, 680, 380}, {}, true, {600, 300, 680, 380}},
      {"hair round the blanket", {600, 300, 680, 380}, {600, 300, 80, 20}, true, {600, 300, 680, 380}},
      {"the face still there", {600, 300, 680, 380}, {620, 320, 40, 40}, false, {600, 300, 680, 380}},
      {"last face off this body: the body's corner",
       {100, 100, 140, 140}, {500, 300, 44, 44}, false, {500, 300, 544, 344}},
  };
  for (const Place& p : places) {
    t.covered_face_frame_count = 5;
    t.last_face_box.set(p.last);
    cv::Mat f = grey();
    f(cv::Rect(500, 390, 280, 110)).setTo(kSkin);
    if (!p.skin.empty()) f(p.skin).setTo(kSkin);
    FrameContext c = context(f);
    set_face(c, 0.05, 0.9);
    shoulders(c, 80);
    c.r.persons.push_back(PosePerson{.box = {560, 330, 720, 500}});  // the head (y 300-380) 30 px above it
    c.best_baby_idx = 0;
    c.box_xyxy = {500, 300, 780, 500};
    t.step_covered_face_yolo(c);
    EXPECT_EQ(t.covered_face_frame_count, p.hidden ? 6 : 4) << p.what;
    EXPECT_EQ(t.last_face_box.get(), p.stored) << p.what;
  }
}

TEST(CoveredFace, FaceOnlyStepIgnoresTheSwitch) {
  RulesRig rig;
  VisionTracker& t = *rig.t;
  t.covered_face_alert = false;
  t.covered_face_frame_count = 14;
  // A vivid blue cloth over the face box: nose and mouth hidden.
  cv::Mat cloth = grey();
  cloth(cv::Rect(600, 300, 80, 100)).setTo(cv::Scalar(255, 0, 0));
  FrameContext c = context(cloth);
  c.baby_face_info = BabyFaceInfo{};
  c.baby_face_info->bbox = {600, 300, 80, 100};
  t.step_covered_face_face_only(c, {560, 300, 720, 600});
  EXPECT_EQ(t.last_face_box.get(), (std::array<int, 4>{600, 300, 680, 400}));
  EXPECT_EQ(t.covered_face_frame_count, 15);
  EXPECT_EQ(rig.calls["covered_face"], 1);

  // A bare face: decay.
  cv::Mat bare = grey();
  bare(cv::Rect(600, 300, 80, 100)).setTo(kSkin);
  FrameContext clean = context(bare);
  clean.baby_face_info = c.baby_face_info;
  t.step_covered_face_face_only(clean, {560, 300, 720, 600});
  EXPECT_EQ(t.covered_face_frame_count, 14);
}

TEST(CoveredFace, LostBranchStep) {
  struct Case {
    const char* what;
    bool alert_on;
    double seen_ago;
    bool has_box;
    bool skin;
    bool covered;
  } cases[] = {
      {"no skin in the last face box", true, 14.9, true, false, true},
      {"skin-coloured hair round the covered face", true, 1.0, true, false, true},
      {"skin still there", true, 1.0, true, true, false},
      {"exactly 15 s after the last sighting", true, 15.0, true, false, false},
      {"no face box known", true, 1.0, false, false, false},
      {"switch off", false, 1.0, true, false, false},
  };
  for (const Case& k : cases) {
    RulesRig rig;
    VisionTracker& t = *rig.t;
    t.covered_face_alert = k.alert_on;
    t.baby_last_seen_time = kStart - k.seen_ago;
    if (k.has_box) t.last_face_box.set(std::array<int, 4>{600, 300, 680, 400});
    t.covered_face_frame_count = 3;
    t.tracking_persistence_count = 12;
    t.last_tracked_pose.set("Nằm ngửa an toàn");
    cv::Mat f = grey();
    if (k.skin) f(cv::Rect(600, 300, 80, 100)).setTo(kSkin);
    if (std::string(k.what).find("hair") != std::string::npos) f(cv::Rect(600, 300, 80, 25)).setTo(kSkin);
    t._process_frame(f);  // nobody found: the lost branch
    // Not covered: the hold (last seen under 1.5 s ago) keeps the count, the no-baby reset clears it.
    EXPECT_EQ(t.covered_face_frame_count, k.covered ? 4 : k.seen_ago < 1.5 ? 3 : 0) << k.what;
    if (k.covered) {
      EXPECT_TRUE(t.baby_detected) << k.what;
      EXPECT_EQ(t.sleep_pose.get(), "Mặt bị che khuất (Nguy cơ ngạt)");
      EXPECT_EQ(t.baby_status.get(), "CẢNH BÁO: MẶT BÉ BỊ CHE KHUẤT!");
      EXPECT_EQ(t.tracking_persistence_count, 12) << "no hold on this frame";
      EXPECT_TRUE(t.last_face_box.get()) << "no reset on this frame";
    } else {
      EXPECT_NE(t.sleep_pose.get(), "Mặt bị che khuất (Nguy cơ ngạt)") << k.what;
    }
  }
}

// On an infrared camera's grey picture no face shows skin: the face's own look, kept while it is seen
// clearly, says whether its place still holds it. A cloth over eyes, nose and mouth, or the back of a
// head, changes it; the same face under fresh noise does not.
TEST(CoveredFace, OnAGreyPictureTheFaceLookDecides) {
  cv::RNG rng(11);
  const std::array<int, 4> face = {600, 300, 680, 400};
  const auto night = [&](const std::function<void(cv::Mat&)>& draw) {
    cv::Mat g(720, 1280, CV_8UC1, cv::Scalar(110));
    draw(g);
    cv::Mat noise(g.size(), CV_8UC1), noisy, bgr;
    rng.fill(noise, cv::RNG::NORMAL, 0, 5);
    cv::add(g, noise, noisy, cv::noArray(), CV_8U);
    cv::cvtColor(noisy, bgr, cv::COLOR_GRAY2BGR);
    return bgr;
  };
  const auto a_face = [](cv::Mat& g) {
    g(cv::Rect(600, 300, 80, 100)).setTo(145);
    cv::circle(g, {625, 340}, 6, cv::Scalar(70), cv::FILLED);  // eyes
    cv::circle(g, {655, 340}, 6, cv::Scalar(70), cv::FILLED);
    cv::line(g, {640, 345}, {636, 365}, cv::Scalar(115), 3);  // nose
    cv::line(g, {625, 378}, {655, 378}, cv::Scalar(80), 4);   // mouth
  };
  const auto a_cloth = [&](cv::Mat& g) {
    a_face(g);
    for (int y = 325; y < 392; ++y) g(cv::Rect(604, y, 72, 1)).setTo(y / 9 % 2 ? 128 : 122);
  };
  const auto back_of_head = [](cv::Mat& g) {
    g(cv::Rect(600, 300, 80, 100)).setTo(78);
    for (int x = 604; x < 676; x += 5) g(cv::Rect(x, 305, 2, 85)).setTo(92);
  };
  RulesRig rig;
  VisionTracker& t = *rig.t;
  EXPECT_FALSE(t.face_look_gone(night(a_face))) << "no look kept yet: no evidence";
  t.remember_face_look(night(a_face), face);
  EXPECT_FALSE(t.face_look_gone(night(a_face)));
  EXPECT_TRUE(t.face_look_gone(night(a_cloth)));
  EXPECT_TRUE(t.face_look_gone(night(back_of_head)));

  // A baby lost moments after its face was seen: covered when its place lost the face's look, held
  // as before when the face is still there.
  for (const auto& [what, picture, covered] : {std::tuple{"a cloth over the face", night(a_cloth), true},
                                                std::tuple{"the face still there", night(a_face), false}}) {
    RulesRig r;
    r.t->remember_face_look(night(a_face), face);
    r.t->last_face_box.set(face);
    r.t->baby_last_seen_time = kStart - 0.5;
    r.t->tracking_persistence_count = 12;
    r.t->_process_frame(picture);
    EXPECT_EQ(r.t->covered_face_frame_count, covered ? 1 : 0) << what;
    EXPECT_EQ(r.t->baby_status.get() == "CẢNH BÁO: MẶT BÉ BỊ CHE KHUẤT!", covered) << what;
  }
}

// A baby who moves in the crib (or past its rail) carries its face along: where the network boxes its
// body at the size it had, the face's look is looked for where the body moved it, and is still there.
// Looked for where it was, the sheet left behind read as a face gone, and the baby beside a grown-up
// raised the covered-face and prone alarms.
TEST(CoveredFace, TheFaceLookMovesWithTheBody) {
  cv::RNG rng(12);
  const auto night = [&](int dx, int dy, bool cloth) {
    cv::Mat g(720, 1280, CV_8UC1, cv::Scalar(110));
    g(cv::Rect(600 + dx, 300 + dy, 80, 100)).setTo(145);
    cv::circle(g, {625 + dx, 340 + dy}, 6, cv::Scalar(70), cv::FILLED);
    cv::circle(g, {655 + dx, 340 + dy}, 6, cv::Scalar(70), cv::FILLED);
    cv::line(g, {625 + dx, 378 + dy}, {655 + dx, 378 + dy}, cv::Scalar(80), 4);
    if (cloth) g(cv::Rect(604 + dx, 325 + dy, 72, 67)).setTo(125);
    cv::Mat noise(g.size(), CV_8UC1), noisy, bgr;
    rng.fill(noise, cv::RNG::NORMAL, 0, 5);
    cv::add(g, noise, noisy, cv::noArray(), CV_8U);
    cv::cvtColor(noisy, bgr, cv::COLOR_GRAY2BGR);
    return bgr;
  };
  const std::array<double, 4> body = {540, 280, 740, 620};
  const auto seen = [&](const cv::Mat& frame, std::array<double, 4> box) {
    FrameContext c = context(frame);
    PosePerson p;
    p.box = box;
    c.r.persons.push_back(p);
    c.best_baby_idx = 0;
    return c;
  };
  RulesRig rig;
  VisionTracker& t = *rig.t;
  t.remember_face_look(night(0, 0, false), {600, 300, 680, 400}, body);
  const std::array<double, 4> moved = {body[0] - 220, body[1] + 30, body[2] - 220, body[3] + 30};
  EXPECT_FALSE(t.face_look_gone(seen(night(-220, 30, false), moved))) << "the face moved with the body";
  EXPECT_TRUE(t.face_look_gone(night(-220, 30, false))) << "where it was, only the sheet";
  EXPECT_TRUE(t.body_moved_from_face_look(seen(night(-220, 30, false), moved)));
  EXPECT_TRUE(t.face_look_gone(seen(night(-220, 30, true), moved))) << "a cloth over the moved face";
  // The body where it was: the look is looked for there, and a cloth over the face is told.
  EXPECT_FALSE(t.body_moved_from_face_look(seen(night(0, 0, true), body)));
  EXPECT_TRUE(t.face_look_gone(seen(night(0, 0, true), body)));
  // A body boxed at another size (its head hidden, another person) carries nothing along.
  const std::array<double, 4> smaller = {body[0] - 220, body[1] + 130, body[2] - 220, body[3] + 30};
  EXPECT_TRUE(t.face_look_gone(seen(night(-220, 30, false), smaller)));
  EXPECT_TRUE(t.body_moved_from_face_look(seen(night(-220, 30, false), smaller)));
}

// A grey cloth from the eyes to the chin of a large face: the face search finds the face's outline
// under it at 0.91 on some frames and nothing on the others. The covered-face count climbs on every
// frame to the alarm: the found "face" shows no skin where nose and mouth were seen bare, and it is
// no look to keep (kept, the cloth counted as the face in view on the frames between, and the count
// fell back there).
TEST(CoveredFace, AFaceFoundUnderTheClothIsNoLookToKeep) {
  cv::Mat face = grey();
  face(cv::Rect(600, 300, 80, 100)).setTo(kSkin);
  cv::circle(face, {625, 335}, 5, cv::Scalar(50, 40, 40), cv::FILLED);
  cv::circle(face, {655, 335}, 5, cv::Scalar(50, 40, 40), cv::FILLED);
  cv::Mat cloth = face.clone();
  for (int y = 322; y < 400; ++y) cloth(cv::Rect(600, y, 80, 1)).setTo(cv::Scalar::all(y / 9 % 2 ? 144 : 136));  // folds
  const std::vector<cv::Point2f> landmarks = {{625, 335}, {655, 335}, {640, 355}, {627, 375}, {653, 375}};
  const auto frame = [&](const cv::Mat& picture, double face_keypoints, std::optional<double> found) {
    FrameContext c = context(picture);
    set_face(c, face_keypoints, 0.9);
    c.kpts_xy[kNose] = {640, 355};
    c.r.persons.push_back(PosePerson{.box = {560, 280, 720, 560}});
    c.best_baby_idx = 0;
    c.box_xyxy = {560, 280, 720, 560};
    if (found) c.baby_face_info = BabyFaceInfo{.bbox = {600, 306, 80, 100}, .conf = *found, .landmarks = landmarks};
    return c;
  };
  RulesRig rig;
  VisionTracker& t = *rig.t;
  FrameContext seen = frame(face, 0.9, 1.0);
  t.step_covered_face_yolo(seen);
  ASSERT_TRUE(t.last_nose_mouth_box) << "nose and mouth seen bare";
  for (int i = 0; i < 15; ++i) {
    FrameContext c = frame(cloth, 0.03, i % 2 ? std::nullopt : std::optional<double>(0.91));
    t.step_covered_face_yolo(c);
    EXPECT_EQ(t.covered_face_frame_count, i + 1) << "frame " << i;
  }
  EXPECT_EQ(rig.calls["covered_face"], 1);
}

// Dusk: the camera turns to its grey night picture while the baby sleeps on, its nose and mouth learnt
// bare by day. A grey picture shows no skin anywhere, so the place they were seen bare says nothing
// there: the face the face search finds is no covered face.
TEST(CoveredFace, NoseAndMouthLearntByDaySayNothingOnTheNightPicture) {
  cv::Mat face = grey();
  face(cv::Rect(600, 300, 80, 100)).setTo(kSkin);
  cv::circle(face, {625, 335}, 5, cv::Scalar(50, 40, 40), cv::FILLED);
  cv::circle(face, {655, 335}, 5, cv::Scalar(50, 40, 40), cv::FILLED);
  cv::Mat night;
  cv::cvtColor(face, night, cv::COLOR_BGR2GRAY);
  cv::cvtColor(night, night, cv::COLOR_GRAY2BGR);
  const std::vector<cv::Point2f> landmarks = {{625, 335}, {655, 335}, {640, 355}, {627, 375}, {653, 375}};
  const auto frame = [&](const cv::Mat& picture, double face_keypoints, bool colourless) {
    FrameContext c = context(picture);
    c.colourless = colourless;
    set_face(c, face_keypoints, 0.9);
    c.kpts_xy[kNose] = {640, 355};
    c.r.persons.push_back(PosePerson{.box = {560, 280, 720, 560}});
    c.best_baby_idx = 0;
    c.box_xyxy = {560, 280, 720, 560};
    c.baby_face_info = BabyFaceInfo{.bbox = {600, 300, 80, 100}, .conf = 1.0, .landmarks = landmarks};
    return c;
  };
  RulesRig rig;
  VisionTracker& t = *rig.t;
  FrameContext day = frame(face, 0.9, false);
  t.step_covered_face_yolo(day);
  ASSERT_TRUE(t.last_nose_mouth_box) << "nose and mouth seen bare by day";
  for (int i = 0; i < 20; ++i) {
    FrameContext c = frame(night, 0.2, true);
    t.step_covered_face_yolo(c);
  }
  EXPECT_EQ(t.covered_face_frame_count, 0);
  EXPECT_EQ(rig.calls["covered_face"], 0);
  FrameContext face_only = frame(night, 0.2, true);
  t.step_covered_face_face_only(face_only, {560, 280, 720, 560});
  EXPECT_EQ(t.covered_face_frame_count, 0);
}

// A face 30 px from eyes to mouth in the middle of a 1280 x 720 night picture, and its body's box.
static NightFace night_face_in_the_crib() {
  NightFace f;
  f.size = {1280, 720};
  f.eyes = {640, 360};
  f.length = 30;
  return f;
}
constexpr std::array<double, 4> kNightBody = {560, 300, 720, 640};

// A colourless frame of `picture` with the baby of kNightBody seen and its face, where `found`, found
// with that confidence and these landmarks.
static FrameContext night_frame(const cv::Mat& picture, std::optional<double> found, std::vector<cv::Point2f> landmarks) {
  FrameContext c = context(picture);
  c.colourless = true;
  set_face(c, 0.9, 0.9);
  c.kpts_xy[kNose] = {640, 377};
  c.r.persons.push_back(PosePerson{.box = kNightBody});
  c.best_baby_idx = 0;
  c.box_xyxy = {560, 300, 720, 640};
  if (found)
    c.baby_face_info = BabyFaceInfo{.bbox = {610, 330, 60, 75}, .conf = *found, .landmarks = std::move(landmarks)};
  return c;
}

// On the grey night picture a cloth pulled up over nose and mouth, the eyes still seen, shows no skin
// to miss: the face's own lower half, kept while nose and mouth were seen bare, tells it. The count
// climbs on every frame to the alarm whether the face search still finds the face above the cloth or
// not, wherever it places the mouth on the cloth, and while both detectors lose the baby; a bare face under fresh noise, a hand's worth of frames without the face, or the head turned to
// another view (kept afresh once it holds) raise nothing.
TEST(CoveredFace, OnAGreyPictureAClothOverNoseAndMouthIsTold) {
  const NightFace f = night_face_in_the_crib();
  // Over a cloth the face search places the mouth wherever the folds put it.
  std::vector<cv::Point2f> astray = f.landmarks();
  astray[3] += cv::Point2f(14, 10);
  astray[4] += cv::Point2f(14, 10);
  const auto frame = [&](const cv::Mat& picture, std::optional<double> found, bool landmarks_astray = false) {
    return night_frame(picture, found, landmarks_astray ? astray : f.landmarks());
  };
  cv::RNG rng(21);
  const auto bare_frames = [&](VisionTracker& t, int n) {
    for (int i = 0; i < n; ++i) {
      FrameContext c = frame(f.picture(rng), 0.95);
      t.step_covered_face_yolo(c);
    }
  };
  for (const auto& [what, cloth] : {std::pair<const char*, Cover>{"plain", &plain_cloth}, {"printed", &printed_cloth}}) {
    SCOPED_TRACE(what);
    RulesRig rig;
    VisionTracker& t = *rig.t;
    bare_frames(t, 12);
    EXPECT_EQ(t.covered_face_frame_count, 0) << "a bare face";
    for (int i = 0; i < 15; ++i) {
      FrameContext c = frame(f.picture(rng, cloth), i % 3 ? std::optional<double>(0.8) : std::nullopt, i % 3 == 2);
      t.step_covered_face_yolo(c);
      EXPECT_EQ(t.covered_face_frame_count, i + 1) << "frame " << i;
    }
    EXPECT_EQ(rig.calls["covered_face"], 1);
  }
  {
    // Both detectors lose the baby under the cloth moments after its face was seen: the count goes
    // on where the kept eyes still lie (it held there before); the bare face lost so raises nothing.
    for (const auto& [what, cover, alarm] : {std::tuple<const char*, Cover, bool>{"cloth", &plain_cloth, true},
                                             {"bare", nullptr, false}}) {
      SCOPED_TRACE(what);
      RulesRig rig;
      VisionTracker& t = *rig.t;
      bare_frames(t, 12);
      t.baby_last_seen_time = rig.clock->now();
      for (int i = 0; i < 15; ++i) {
        t.tracking_persistence_count = 12;
        t._process_frame(f.picture(rng, cover));
        rig.clock->advance(0.1);
        EXPECT_EQ(t.covered_face_frame_count, alarm ? i + 1 : 0) << "frame " << i;
      }
      EXPECT_EQ(rig.calls["covered_face"], alarm ? 1 : 0);
    }
  }
  {
    // 80 s of a bare face at 2 frames a second, sometimes missed by the face search.
    RulesRig rig;
    VisionTracker& t = *rig.t;
    int most = 0;
    for (int i = 0; i < 160; ++i) {
      FrameContext c = frame(f.picture(rng), i % 7 == 3 ? std::nullopt : std::optional<double>(i % 5 ? 0.95 : 0.8));
      t.step_covered_face_yolo(c);
      most = std::max(most, t.covered_face_frame_count.load());
      rig.clock->advance(0.5);
    }
    EXPECT_LE(most, 1);
    EXPECT_EQ(rig.calls["covered_face"], 0);
  }
  {
    // The head turned aside and back: another view of the face each time, no cloth, and kept afresh
    // once it holds; a cloth over the face kept afresh is told.
    RulesRig rig;
    VisionTracker& t = *rig.t;
    bare_frames(t, 12);
    for (int i = 0; i < 30; ++i) {
      FrameContext c = frame(f.picture(rng, turned_aside), 0.95);
      t.step_covered_face_yolo(c);
      EXPECT_EQ(t.covered_face_frame_count, 0) << "turned, frame " << i;
    }
    for (int i = 0; i < 30; ++i) {
      FrameContext c = frame(f.picture(rng), 0.95);
      t.step_covered_face_yolo(c);
      EXPECT_EQ(t.covered_face_frame_count, 0) << "back, frame " << i;
    }
    for (int i = 0; i < 15; ++i) {
      FrameContext c = frame(f.picture(rng, plain_cloth), 0.8);
      t.step_covered_face_yolo(c);
    }
    EXPECT_EQ(rig.calls["covered_face"], 1) << "the face kept afresh still tells a cloth";
  }
  {
    // Where the baby's face is no longer seen, the face search finds another one more than twice its
    // size (a grown-up's beside the crib under a close camera): not the baby's face, whatever its nose
    // and mouth show.
    RulesRig rig;
    VisionTracker& t = *rig.t;
    bare_frames(t, 12);
    NightFace grown = f;
    grown.length = 72;
    grown.eyes = {1000, 420};
    for (int i = 0; i < 20; ++i) {
      FrameContext c = frame(grown.picture(rng, plain_cloth), std::nullopt);
      c.baby_face_info = BabyFaceInfo{.bbox = {930, 350, 140, 180}, .conf = 0.95, .landmarks = grown.landmarks()};
      t.step_covered_face_yolo(c);
      EXPECT_EQ(t.covered_face_frame_count, 0) << "frame " << i;
    }
  }
}

// A baby lost to both detectors where it lay, moments after its face was seen, on the grey night
// picture: where its face was, the back of its head now. The covered-face rule takes those frames,
// and the face-down count goes on beside it to the prone alarm at its 35th frame (it waited until the
// covered-face rule gave the frames up, 15 s after the last sighting), also where the hair matches
// the kept eyes and brows faintly and the nose-and-mouth check reads a covered mouth. A baby whose
// eyes match clearly lies face up: a cloth over its nose and mouth, slipping over the eyes on every
// third frame, is not counted face down.
TEST(FaceDown, ABabyLostFaceDownAtNightIsCountedBesideTheCoveredFace) {
  const NightFace f = night_face_in_the_crib();
  const std::array<double, 4> body = kNightBody;
  cv::RNG rng(33);
  const auto with_body = [](Cover over) {
    return [over](cv::Mat& g, const NightFace& face) {
      cv::rectangle(g, face.at(-2.5, 1.6), face.at(2.5, 9.0), cv::Scalar(150), cv::FILLED);  // the sleep sack
      if (over) over(g, face);
    };
  };
  const auto seen_then_lost = [&](RulesRig& rig) {
    VisionTracker& t = *rig.t;
    for (int i = 0; i < 12; ++i) {
      FrameContext c = night_frame(f.picture(rng, with_body(nullptr)), 0.95, f.landmarks());
      t.step_covered_face_yolo(c);
      rig.clock->advance(0.1);
    }
    t.last_baby_box.set(body);
    t.baby_last_seen_time = rig.clock->now();
    t.last_clear_face_time = rig.clock->now();
  };
  for (const auto& [what, head] : {std::pair<const char*, Cover>{"the back of a head", &back_of_head},
                                   {"hair that matches the kept eyes faintly", &back_of_head_like_eyes}}) {
    SCOPED_TRACE(what);
    RulesRig rig;
    VisionTracker& t = *rig.t;
    seen_then_lost(rig);
    for (int i = 0; i < 35; ++i) {
      t._process_frame(f.picture(rng, with_body(head)));
      rig.clock->advance(0.1);
      EXPECT_EQ(t.prone_frame_count, i + 1) << "frame " << i;
    }
    EXPECT_EQ(rig.calls["covered_face"], 35 - 14);
    EXPECT_EQ(rig.calls["prone"], 1);
  }
  {
    RulesRig rig;
    VisionTracker& t = *rig.t;
    seen_then_lost(rig);
    int most = 0;
    for (int i = 0; i < 45; ++i) {
      t._process_frame(f.picture(rng, with_body(i % 3 == 2 ? &cloth_over_the_face : &plain_cloth)));
      rig.clock->advance(0.1);
      most = std::max(most, t.prone_frame_count.load());
    }
    EXPECT_GE(rig.calls["covered_face"], 1) << "the cloth is told";
    EXPECT_LE(most, 1);
    EXPECT_EQ(rig.calls["prone"], 0);
  }
}

TEST(CribEdge, MarginsAndCounter) {
  RulesRig rig;
  VisionTracker& t = *rig.t;
  // Default crib zone left edge: x = trunc(0.08 x 1280) = 102.
  struct Case {
    double inside;  // px inside the left edge
    double margin;
    bool near;
  } cases[] = {{10.0, -10.0, false}, {9.9, -10.0, true}, {7.0, -10.0, true}, {7.0, -5.0, false}, {-3, -5.0, true}};
  for (const Case& k : cases) {
    FrameContext c = context();
    t.step_crib_edge(c, 102 + k.inside, 400, k.margin);
    EXPECT_EQ(t.is_near_edge.load(), k.near) << k.inside << " " << k.margin;
  }

  t.danger_zone_frame_count = 19;
  for (int i = 0; i < 2; ++i) {
    FrameContext c = context();
    t.step_crib_edge(c, 50, 400, -10.0);
  }
  EXPECT_EQ(t.danger_zone_frame_count, 21);
  EXPECT_EQ(rig.calls["danger_zone"], 2);

  // Switched off: the flag still follows, the counter runs down to 0 and nothing triggers.
  t.danger_zone_enabled = false;
  for (int i = 0; i < 25; ++i) {
    FrameContext c = context();
    t.step_crib_edge(c, 50, 400, -10.0);
  }
  EXPECT_TRUE(t.is_near_edge);
  EXPECT_EQ(t.danger_zone_frame_count, 0);
  EXPECT_EQ(rig.calls["danger_zone"], 2);

  // An alarm in force ends after 20 frames in a row inside; a frame beyond the edge starts them anew.
  t.edge_alarm_active = true;
  FrameContext c = context();
  const auto frames = [&](double x, int n) {
    for (int i = 0; i < n; ++i) t.step_crib_edge(c, x, 400, -10.0);
  };
  frames(400, 19);
  frames(50, 1);
  frames(400, 19);
  EXPECT_TRUE(t.edge_alarm_active);
  frames(400, 1);
  EXPECT_FALSE(t.edge_alarm_active);
}

TEST(TrackStep, PublishesSmoothedBoxAndSnapshots) {
  RulesRig rig;
  VisionTracker& t = *rig.t;
  t.show_skeleton = true;
  t.sleep_pose.set("Nằm ngửa an toàn");
  t.baby_status.set("Đang ngủ ngoan • Thở đều");
  t.lost_frames = 4;
  FrameContext c = context();
  on_back(c);
  c.baby_face_info = BabyFaceInfo{};
  c.baby_face_info->bbox = {100, 50, 40, 60};
  t.step_track(c, FramePath::kYolo, {500, 300, 780, 500});
  EXPECT_EQ(t.last_baby_box.get(), (std::array<double, 4>{500, 300, 780, 500})) << "first box: as it is";
  EXPECT_EQ(t.last_face_box.get(), (std::array<int, 4>{100, 50, 140, 110}));
  EXPECT_EQ(t.tracking_persistence_count, 12);
  EXPECT_EQ(t.last_tracked_pose.get(), "Nằm ngửa an toàn");
  EXPECT_EQ(t.last_tracked_status.get(), "Đang ngủ ngoan • Thở đều");
  EXPECT_EQ(t.lost_frames, 0);
  EXPECT_GT(cv::norm(c.annotated, c.frame, cv::NORM_L1), 0) << "the skeleton is drawn on YOLO frames";

  // The next box glides; the count stays 12 however many tracked frames come.
  for (int i = 0; i < 11; ++i) {
    FrameContext n = context();
    t.step_track(n, FramePath::kYolo, {600, 300, 880, 500});
  }
  EXPECT_EQ(t.tracking_persistence_count, 12);
  const auto glided = t.last_baby_box.get();
  ASSERT_TRUE(glided);
  EXPECT_GT((*glided)[0], 500);
  EXPECT_LT((*glided)[0], 600);

  // Face-only and anchor frames: no skeleton; the anchor snapshots its own texts, keeps lost_frames.
  for (FramePath path : {FramePath::kFaceOnly, FramePath::kGeminiAnchor}) {
    t.lost_frames = 3;
    FrameContext n = context();
    n.anchor = GeminiAnchor{{500, 300, 780, 500}, kStart + 50, "Nằm nghiêng an toàn"};  // the frame's snapshot
    on_back(n);
    t.step_track(n, path, {500, 300, 780, 500});
    EXPECT_EQ(cv::norm(n.annotated, n.frame, cv::NORM_L1), 0);
    const bool anchor = path == FramePath::kGeminiAnchor;
    EXPECT_EQ(t.lost_frames, anchor ? 3 : 0);
    EXPECT_EQ(t.last_tracked_pose.get(), anchor ? "Nằm nghiêng an toàn" : "Nằm ngửa an toàn");
    EXPECT_EQ(t.last_tracked_status.get(), anchor ? "Đang ngủ ngoan" : "Đang ngủ ngoan • Thở đều");
  }
}

TEST(AlertTrigger, DispatchesAtOnceUnlessACheckIsPending) {
  RulesRig rig;
  VisionTracker& t = *rig.t;
  const cv::Mat f = grey();
  for (const char* type : {"prone", "covered_face", "danger_zone", "apnea"}) t._trigger_gemini_alert_verify(f, type, "x");
  EXPECT_EQ(rig.calls, (std::map<std::string, int>{{"apnea", 1}, {"covered_face", 1}, {"danger_zone", 1}, {"prone", 1}}));
  t._trigger_gemini_alert_verify(f, "cry", "x");  // no callback for other types
  t.set_alert_verification_pending("prone", true);
  t._trigger_gemini_alert_verify(f, "prone", "x");
  t._trigger_gemini_alert_verify(f, "apnea", "x");
  EXPECT_EQ(rig.calls["prone"], 1);
  EXPECT_EQ(rig.calls["apnea"], 2);
  t.set_alert_verification_pending("prone", false);
  t._trigger_high_risk_double_check(f, "prone", "x", rig.t->callbacks().on_prone_callback);
  EXPECT_EQ(rig.calls["prone"], 2);
}

// Face-only frames: presence and stability as on the pose-model path, the body from the face
// tracked (its box published, the texts before this frame snapshotted), the face box stored, the
// swaddle verdict as the pose text, and the crib edge tested at the face centre with 5 px.
TEST(FaceOnlyPath, TracksTheInfantFromItsFace) {
  RulesRig rig;
  VisionTracker& t = *rig.t;
  t.sleep_pose.set("Nằm ngửa an toàn");
  t.lost_frames = 2;
  cv::Mat f = grey();
  f(cv::Rect(100, 100, 40, 40)).setTo(kSkin);  // a bare face; the body below it is wrapped
  for (int frame = 1; frame <= 8; ++frame) {
    FrameContext c = context(f);
    c.baby_face_info = BabyFaceInfo{};
    c.baby_face_info->bbox = {100, 100, 40, 40};
    c.baby_face_info->landmarks = {{110, 110}, {130, 110}, {120, 120}, {112, 130}, {128, 130}};
    t.path_face_only(c);
    if (frame == 1) {
      EXPECT_EQ(t.last_tracked_pose.get(), "Nằm ngửa an toàn") << "the pose before this frame";
      EXPECT_EQ(t.last_baby_box.get(), (std::array<double, 4>{91, 98, 148, 214}));
      EXPECT_EQ(cv::norm(c.annotated, c.frame, cv::NORM_L1), 0) << "no skeleton";
    }
    EXPECT_EQ(t.baby_stable_detected.load(), frame >= 8) << frame;
  }
  EXPECT_TRUE(t.baby_detected);
  EXPECT_EQ(t.baby_last_seen_time.load(), kStart);
  EXPECT_EQ(t.lost_frames, 0);
  EXPECT_EQ(t.tracking_persistence_count, 12);
  EXPECT_EQ(t.last_face_box.get(), (std::array<int, 4>{100, 100, 140, 140}));
  EXPECT_EQ(t.covered_face_frame_count, 0);
  EXPECT_TRUE(t.is_swaddled);
  EXPECT_EQ(t.sleep_pose.get(), "Nằm ngủ ngoan (Quấn chăn)");
  // Face centre (120, 120): 18 px inside the default zone's left edge (102), 12 px below its top
  // (108): inside with the face path's 5 px.
  EXPECT_FALSE(t.is_near_edge);
  EXPECT_EQ(t.prone_frame_count, 0);
}
