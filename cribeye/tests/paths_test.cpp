// The Gemini anchor path (choice, texts, track, breathing on the middle of the box) and the closing
// steps of the face-only path (body-crop motion, breathing feed, activity line).
#include "tracker_fixture.hpp"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

using namespace somnara;
using namespace somnara::cribeye_test;

namespace {


struct PathsRig {
  PathsRig() {
    VisionRuntime rt;
    rt.clock = clock;
    t = make_tracker(home.path(), {}, {}, rt);
  }
  TrackerHome home;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kStart);
  std::unique_ptr<VisionTracker> t;
};

FrameContext context_of(const cv::Mat& frame) {
  FrameContext c;
  c.frame = frame;
  c.annotated = frame.clone();
  c.h = frame.rows;
  c.w = frame.cols;
  return c;
}

// A picture in which every rectangle gives its own chest sample: grey levels vary across it.
cv::Mat gradient() {
  cv::Mat f(720, 1280, CV_8UC3);
  for (int y = 0; y < 720; ++y)
    for (int x = 0; x < 1280; ++x) f.at<cv::Vec3b>(y, x) = cv::Vec3b(x % 199, (x + 3 * y) % 211, y % 113);
  return f;
}

}  // namespace

TEST(AnchorPath, BreathingOnTheMiddleOfTheBox) {
  struct Case {
    std::array<double, 4> box;
    std::array<int, 4> region;
  } cases[] = {
      {{100, 200, 300, 400}, {156, 256, 244, 344}},
      {{100, 100, 150, 150}, {100, 100, 150, 150}},
      {{1200, 600, 1280, 720}, {1215, 634, 1265, 686}},
      {{0, 0, 60, 60}, {5, 5, 55, 55}},
  };
  const cv::Mat f = gradient();
  for (const Case& k : cases) {
    PathsRig rig, oracle;
    VisionTracker& t = *rig.t;
    FrameContext c = context_of(f);
    c.anchor = GeminiAnchor{k.box, kStart + 10, "Nằm nghiêng an toàn"};
    t.path_gemini_anchor(c);
    // The same picture sampled on the expected region directly.
    oracle.t->_update_breathing(f, kStart, k.region);
    ASSERT_EQ(t.chest_history.size(), 1u);
    EXPECT_DOUBLE_EQ(t.chest_history.back().second, oracle.t->chest_history.back().second) << k.box[0];
    EXPECT_EQ(t.chest_history.back().first, kStart);
  }
}

TEST(AnchorPath, ChoiceTextsAndTrack) {
  PathsRig rig;
  VisionTracker& t = *rig.t;
  const cv::Mat f = gradient();

  // No audit yet: a frame with nobody in it is lost.
  FrameContext c = context_of(f);
  EXPECT_EQ(t.stage_choose_path(c), FramePath::kLost);

  // A valid anchor without a pose: the default texts; presence written, sighting time not.
  t.gemini_anchor.set(GeminiAnchor{{100, 200, 300, 400}, kStart + 55, ""});
  t.lost_frames = 2;
  t.baby_stable_frames = 3;
  t.smoothed_motion = 7.0;
  t.is_near_edge = true;
  c = context_of(f);
  ASSERT_EQ(t.stage_choose_path(c), FramePath::kGeminiAnchor);
  t.path_gemini_anchor(c);
  EXPECT_TRUE(t.baby_detected);
  EXPECT_FALSE(t.adult_holding_baby);
  EXPECT_EQ(t.sleep_pose.get(), "Đang ngủ ngoan");
  EXPECT_EQ(t.baby_status.get(), "Đang ngủ ngoan (AI Đồng bộ)");
  EXPECT_EQ(t.last_tracked_pose.get(), "Đang ngủ ngoan");
  EXPECT_EQ(t.last_tracked_status.get(), "Đang ngủ ngoan");
  EXPECT_EQ(t.last_baby_box.get(), (std::array<double, 4>{100, 200, 300, 400}));
  EXPECT_EQ(t.tracking_persistence_count, 12);
  EXPECT_EQ(t.baby_last_seen_time, 0.0);
  EXPECT_EQ(t.lost_frames, 2);
  EXPECT_EQ(t.baby_stable_frames, 3);
  EXPECT_EQ(t.smoothed_motion, 7.0);
  EXPECT_TRUE(t.is_near_edge);

  // Breathing off: texts and track only.
  t.breathing_monitor_enabled = false;
  t.chest_history.clear();
  t.breathing_status.set("Thở đều (Bình thường)");
  c = context_of(f);
  c.anchor = GeminiAnchor{{100, 200, 300, 400}, kStart + 55, "Nằm nghiêng an toàn"};
  t.path_gemini_anchor(c);
  EXPECT_EQ(t.sleep_pose.get(), "Nằm nghiêng an toàn");
  EXPECT_TRUE(t.chest_history.empty());
  EXPECT_EQ(t.breathing_status.get(), "Thở đều (Bình thường)");

  // At its expiry the anchor is gone.
  rig.clock->set_wall(kStart + 55);
  c = context_of(f);
  EXPECT_EQ(t.stage_choose_path(c), FramePath::kLost);

  // An adult takes the frame while the anchor is valid; "infant gone" clears the anchor for good.
  rig.clock->set_wall(kStart + 10);
  t.baby_last_seen_time = 0.0;
  c = context_of(f);
  c.has_adult = true;
  ASSERT_EQ(t.stage_choose_path(c), FramePath::kAdultPresent);
  t.path_adult_present(c);
  EXPECT_EQ(t.sleep_pose.get(), "Người lớn trong phòng");
  c = context_of(f);
  EXPECT_EQ(t.stage_choose_path(c), FramePath::kLost);
}

TEST(FaceOnlyPath, MotionBreathingAndActivity) {
  for (bool covered : {false, true}) {
    PathsRig rig;
    VisionTracker& t = *rig.t;
    t.covered_face_active = covered;
    t.sleep_pose.set("Nằm ngửa an toàn");
    t.baby_status.set("CẢNH BÁO AI: mặt bị che");
    cv::Mat f = gradient();
    for (int frame = 0; frame < 2; ++frame) {
      if (frame == 1) f(cv::Rect(60, 140, 120, 120)) = cv::Scalar(255, 255, 255);  // the body changes
      FrameContext c = context_of(f);
      c.baby_face_info = BabyFaceInfo{};
      c.baby_face_info->bbox = {100, 100, 40, 40};
      c.baby_face_info->conf = 0.9;
      c.baby_face_info->landmarks = {{110, 110}, {130, 110}, {120, 120}, {112, 130}, {128, 130}};
      t.path_face_only(c);
    }
    EXPECT_FALSE(t.prev_body_crop.empty());
    EXPECT_GT(t.smoothed_motion, 18.0) << "the second body thumbnail differs much from the first";
    EXPECT_EQ(t.motion_score.load(), t.smoothed_motion.load());
    EXPECT_FALSE(t.prev_keypoints) << "the keypoint memory is the pose-model path's";
    EXPECT_EQ(t.chest_history.size(), covered ? 0u : 2u) << "a covered face stops the face-only feed";
    EXPECT_EQ(t.baby_status.get(), covered ? "CẢNH BÁO AI: mặt bị che" : "Cựa quậy / Thức giấc");
    if (covered) {
      EXPECT_EQ(t.sleep_pose.get(), "Nằm ngửa an toàn");
    }
  }
}

TEST(FaceOnlyPath, FreshTrackerAndStabilityAcrossPaths) {
  const auto face_frame = [](const cv::Mat& f) {
    FrameContext c = context_of(f);
    c.baby_face_info = BabyFaceInfo{};
    c.baby_face_info->bbox = {100, 100, 40, 40};
    c.baby_face_info->landmarks = {{110, 110}, {130, 110}, {120, 120}, {112, 130}, {128, 130}};
    return c;
  };
  const cv::Mat f = gradient();

  // The first frame of a fresh tracker: the body box as it is, and the texts from before the frame.
  PathsRig fresh;
  FrameContext c = face_frame(f);
  fresh.t->path_face_only(c);
  EXPECT_EQ(fresh.t->last_baby_box.get(), (std::array<double, 4>{91, 98, 148, 214}));
  EXPECT_EQ(fresh.t->last_tracked_pose.get(), "Đang quét...");
  EXPECT_EQ(fresh.t->last_tracked_status.get(), "Đang quét...");

  // Four pose-model frames, then four face-only frames: eight localised frames make the infant stable.
  PathsRig rig;
  VisionTracker& t = *rig.t;
  for (int i = 0; i < 4; ++i) {
    FrameContext y = context_of(f);
    PosePerson p;
    p.box = {500, 300, 700, 500};
    for (auto& k : p.keypoints) k = {600, 400, 0.9};
    y.r.persons = {p};
    y.best_baby_idx = 0;
    t.yolo_localise(y);
  }
  for (int i = 0; i < 4; ++i) {
    EXPECT_FALSE(t.baby_stable_detected) << i;
    FrameContext fc = face_frame(f);
    t.path_face_only(fc);
  }
  EXPECT_EQ(t.baby_stable_frames, 8);
  EXPECT_TRUE(t.baby_stable_detected);
}
