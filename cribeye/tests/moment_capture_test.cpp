// The automatic album's capture gates on hand-made face records: score, crib zone, size, covered face,
// pending job and pacing, the portrait crop, the quality and near-duplicate tests; the photo naming.
#include "moment_images.hpp"
#include "tracker_fixture.hpp"

#include "cribeye/moment_capture.hpp"
#include "common/clock.hpp"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <fstream>
#include <iterator>

using namespace somnara;
using namespace somnara::cribeye_test;

namespace {


BabyFaceInfo face(std::array<int, 4> bbox, double conf = 0.9) {
  BabyFaceInfo f;
  f.bbox = bbox;
  f.conf = conf;
  f.landmarks = landmarks_for(bbox);
  return f;
}

// A 1280 x 720 tracker on a manual clock whose crib zone covers nearly the whole frame, 30 s after
// construction (the first moment is allowed).
struct MomentRig {
  explicit MomentRig(VisionCollaborators co = {}) {
    VisionRuntime rt;
    rt.clock = clock;
    rt.pose_loader = fake_pose_loader();
    t = std::make_unique<VisionTracker>(VisionTrackerSettings{}, home.path(), VisionCallbacks{}, std::move(co), rt);
    SafeZone z;
    z.polygon = Record::array({Record::array({0.01, 0.01}), Record::array({0.99, 0.01}), Record::array({0.99, 0.99}),
                               Record::array({0.01, 0.99})});
    t->set_safe_zone(z);
    clock->advance(30.0);
  }
  TrackerHome home;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kStart);
  std::optional<MomentCandidate> select(const cv::Mat& frame, const std::optional<BabyFaceInfo>& f) const {
    return select_moment_candidate(*t, frame, f, memory);
  }
  std::unique_ptr<VisionTracker> t;
  MomentMemory memory;
};

TEST(MomentGates, FaceRecordScoreZoneAndSize) {
  MomentRig rig;
  const cv::Mat frame = textured();
  struct Case {
    const char* what;
    std::optional<BabyFaceInfo> info;
    bool kept;
  } cases[] = {
      {"no record", std::nullopt, false},
      {"score 0.64", face({600, 300, 60, 60}, 0.64), false},
      {"score 0.65", face({600, 300, 60, 60}, 0.65), true},
      {"width 39", face({600, 300, 39, 60}), false},
      {"width 40", face({600, 300, 40, 60}), true},
      {"width 230", face({600, 300, 230, 60}), true},
      {"width 231", face({600, 300, 231, 60}), false},
      {"height 39", face({600, 300, 60, 39}), false},
      {"height 180", face({600, 300, 60, 180}), true},
      {"height 181", face({600, 300, 60, 181}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(rig.select(frame, c.info).has_value(), c.kept) << c.what;

  // The crib zone from 320 to 960 across: a face centre 10 px outside is accepted, 11 px dropped.
  SafeZone z;
  z.polygon = Record::array({Record::array({0.25, 0.25}), Record::array({0.75, 0.25}), Record::array({0.75, 0.75}),
                             Record::array({0.25, 0.75})});
  rig.t->set_safe_zone(z);
  EXPECT_TRUE(rig.select(frame, face({280, 330, 60, 60})));
  EXPECT_FALSE(rig.select(frame, face({279, 330, 60, 60})));
}

TEST(MomentGates, CoveredFacePendingJobAndPacing) {
  MomentRig rig;
  const cv::Mat frame = textured();
  const auto f = face({600, 300, 60, 60});
  ASSERT_TRUE(rig.select(frame, f));

  rig.t->covered_face_active = true;
  EXPECT_FALSE(rig.select(frame, f)) << "covered face";
  rig.t->covered_face_active = false;
  rig.t->pending_moment_eval = true;
  EXPECT_FALSE(rig.select(frame, f)) << "a job is pending";
  rig.t->pending_moment_eval = false;

  // The first moment 30 s after construction, not before; none until 300 s after a save.
  MomentRig fresh;
  fresh.clock->advance(-0.1);
  EXPECT_FALSE(fresh.select(frame, f)) << "29.9 s after construction";
  fresh.clock->advance(0.1);
  EXPECT_TRUE(fresh.select(frame, f)) << "30 s after construction";
  fresh.t->last_moment_time = fresh.clock->now();
  fresh.clock->advance(299.9);
  EXPECT_FALSE(fresh.select(frame, f)) << "299.9 s after a save";
  fresh.clock->advance(0.1);
  EXPECT_TRUE(fresh.select(frame, f));
}

TEST(MomentGates, PortraitCropPlacement) {
  struct Case {
    std::array<int, 4> box;
    cv::Rect want;
  } cases[] = {
      {{600, 300, 60, 60}, {182, 0, 896, 720}},     // centred on the face; full height
      {{600, 300, 163, 60}, {233, 0, 896, 720}},    // 70 % of the frame up to 163 px faces
      {{500, 300, 230, 60}, {0, 0, 1265, 720}},     // 5.5 face widths, slid inward at the left
      {{0, 300, 60, 60}, {0, 0, 896, 720}},         // left edge: from column 0
      {{1220, 300, 60, 60}, {384, 0, 896, 720}},    // right edge: ends at column 1279, full width
  };
  for (const auto& c : cases) {
    const auto r = moment_portrait_rect(c.box, 1280, 720);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.want) << c.box[0] << "," << c.box[2];
  }
  EXPECT_FALSE(moment_portrait_rect({10, 10, 40, 40}, 60, 40)) << "under 50 rows";

  // The crop handed on is a copy of exactly that region.
  MomentRig rig;
  cv::Mat frame = textured();
  cv::rectangle(frame, cv::Rect(1270, 0, 10, 720), cv::Scalar(0, 0, 255), cv::FILLED);
  const auto cand = rig.select(frame, face({1220, 300, 60, 60}));
  ASSERT_TRUE(cand);
  EXPECT_EQ(cand->portrait_crop.size(), cv::Size(896, 720));
  EXPECT_EQ(cand->portrait_crop.at<cv::Vec3b>(0, 895), cv::Vec3b(0, 0, 255)) << "last column is 1279";
  EXPECT_NE(cand->portrait_crop.data, frame.data);
}

TEST(MomentGates, BrightnessAndSharpness) {
  MomentRig rig;
  const auto f = face({600, 300, 60, 60});
  struct Case {
    const char* what;
    cv::Mat frame;
    bool kept;
    bool brightened;
  } cases[] = {
      {"mean 94 is brightened", textured(1280, 720, 94, 20), true, true},
      {"mean 95 is used as it is", textured(1280, 720, 95, 20), true, false},
      {"black stays too dark", cv::Mat(720, 1280, CV_8UC3, cv::Scalar::all(0)), false, false},
      {"flat grey is blurred", cv::Mat(720, 1280, CV_8UC3, cv::Scalar::all(128)), false, false},
  };
  for (const auto& c : cases) {
    const auto cand = rig.select(c.frame, f);
    ASSERT_EQ(cand.has_value(), c.kept) << c.what;
    if (!cand) continue;
    cv::Mat gray;
    cv::cvtColor(cand->portrait_crop, gray, cv::COLOR_BGR2GRAY);
    const double mean = cv::mean(gray)[0];
    if (c.brightened)
      EXPECT_GT(mean, 94.5) << c.what;
    else
      EXPECT_NEAR(mean, 95.0, 0.01) << c.what;
    EXPECT_EQ(cand->thumb_gray.size(), cv::Size(64, 64)) << c.what;
    EXPECT_EQ(cand->thumb_gray.type(), CV_8UC1) << c.what;
  }
}

TEST(MomentGates, ExpressionGeometry) {
  EXPECT_FALSE(moment_expression_geometry({{0, 0}, {1, 1}, {2, 2}, {3, 3}})) << "four points";
  auto g = moment_expression_geometry({{10, 10}, {34, 10}, {22, 20}, {14, 32}, {30, 32}});
  ASSERT_TRUE(g);
  EXPECT_NEAR(g->first, 16.0 / 24.0, 1e-6);
  EXPECT_NEAR(g->second, 12.0 / 24.0, 1e-6);
  g = moment_expression_geometry({{10, 10}, {10, 10}, {10, 13}, {6, 10}, {14, 10}});
  ASSERT_TRUE(g);
  EXPECT_NEAR(g->first, 8.0, 1e-6) << "equal eye points divide by 1";
  EXPECT_NEAR(g->second, 3.0, 1e-6);

  const std::pair<double, double> last{0.5, 0.5};
  EXPECT_FALSE(moment_expression_is_new({0.69, 0.5}, std::nullopt)) << "no earlier moment";
  EXPECT_TRUE(moment_expression_is_new({0.69, 0.5}, last)) << "0.19 wider";
  EXPECT_FALSE(moment_expression_is_new({0.67, 0.5}, last)) << "0.17 wider";
  EXPECT_TRUE(moment_expression_is_new({0.5, 0.31}, last)) << "0.19 less open";
}

TEST(MomentGates, NearDuplicatesNeedANewExpression) {
  MomentRig rig;
  cv::Mat frame = textured();
  cv::circle(frame, {630, 330}, 150, cv::Scalar::all(230), cv::FILLED);  // a picture a thumbnail can tell apart
  cv::rectangle(frame, cv::Rect(250, 500, 200, 150), cv::Scalar::all(20), cv::FILLED);
  const auto f = face({600, 300, 60, 60});
  const auto first = rig.select(frame, f);
  ASSERT_TRUE(first);
  cv::Mat other = textured(64, 64);
  cv::randu(other, 0, 255);
  cv::Mat other_gray;
  cv::cvtColor(other, other_gray, cv::COLOR_BGR2GRAY);
  rig.memory.recent_crops = {other_gray, first->thumb_gray};
  rig.memory.last_landmarks = first->curr_geom;

  somnara::testing::LogCapture log;
  EXPECT_FALSE(rig.select(frame, f));
  EXPECT_TRUE(log.contains("[VisionTracker] ⏭️ Bỏ qua ảnh tự động: Tương đồng 100.0% >= 78% với ảnh cũ & bé "
                           "không có biểu cảm mới."));

  // A clearly wider mouth lets the same picture through.
  BabyFaceInfo smiling = f;
  smiling.landmarks = landmarks_for(f.bbox, 13.f);
  const auto cand = rig.select(frame, smiling);
  ASSERT_TRUE(cand);
  EXPECT_TRUE(cand->has_special_expression);

  // Unrelated pictures are no duplicates.
  rig.memory.recent_crops = {other_gray};
  EXPECT_TRUE(rig.select(frame, f));
  EXPECT_LT(moment_max_similarity(first->thumb_gray, {other_gray}), 0.78);
  EXPECT_EQ(moment_max_similarity(first->thumb_gray, {cv::Mat(3, 3, CV_8UC1, cv::Scalar(0))}), 0.0) << "another size does not count";
}

}  // namespace

TEST(MomentPhotoFile, ExclusiveNamesAndFailures) {
  somnara::testing::TempDir dir;
  const std::vector<unsigned char> a{1, 2, 3}, b{4, 5};
  EXPECT_EQ(write_new_photo_file(dir.path(), "moment_x", ".jpg", a), dir / "moment_x.jpg");
  EXPECT_EQ(write_new_photo_file(dir.path(), "moment_x", ".jpg", b), dir / "moment_x_2.jpg");
  EXPECT_EQ(write_new_photo_file(dir.path(), "moment_x", ".jpg", b), dir / "moment_x_3.jpg");
  EXPECT_EQ(dir.read("moment_x.jpg"), std::string("\x01\x02\x03"));
  EXPECT_THROW(write_new_photo_file(dir / "missing", "m", ".jpg", a), std::runtime_error);
}
