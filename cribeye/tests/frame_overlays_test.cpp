// The end-of-frame overlays: the crib zone with its arms and label, the infant box's alert colour,
// and the plain outline of an empty crib. Pixels are probed on frames drawn over a black canvas.
#include "tracker_fixture.hpp"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

using namespace somnara;
using namespace somnara::cribeye_test;

namespace {

const cv::Vec3b kCalm(70, 215, 90), kCalmCorner(120, 255, 150);
const cv::Vec3b kAlert(40, 50, 245), kAlertCorner(60, 80, 255);

cv::Mat black() { return cv::Mat(720, 1280, CV_8UC3, cv::Scalar(0, 0, 0)); }
cv::Vec3b at(const cv::Mat& img, int x, int y) { return img.at<cv::Vec3b>(y, x); }

bool near(cv::Vec3b got, cv::Vec3b want, int tol) {
  for (int ch = 0; ch < 3; ++ch)
    if (std::abs(got[ch] - want[ch]) > tol) return false;
  return true;
}

// Pixels of about one colour in a rectangle (thin anti-aliased strokes rarely reach the full colour).
int count_colour(const cv::Mat& img, cv::Rect r, cv::Vec3b colour, int tol = 40) {
  int n = 0;
  for (int y = r.y; y < r.y + r.height; ++y)
    for (int x = r.x; x < r.x + r.width; ++x) n += near(img.at<cv::Vec3b>(y, x), colour, tol);
  return n;
}

}  // namespace

TEST(CribZoneOverlay, OutlineArmsAndLabel) {
  for (bool alert : {false, true}) {
    const cv::Vec3b line = alert ? kAlert : kCalm, corner = alert ? kAlertCorner : kCalmCorner;
    cv::Mat img = black();
    // A 200 px square and a 20 px square.
    draw_crib_zone(img, {{100, 100}, {300, 100}, {300, 300}, {100, 300}}, alert);
    draw_crib_zone(img, {{500, 100}, {520, 100}, {520, 120}, {500, 120}}, alert);
    EXPECT_EQ(at(img, 200, 100), line) << "middle of a side: the outline only";
    EXPECT_EQ(at(img, 100, 200), line);
    EXPECT_EQ(at(img, 115, 100), corner) << "arm from the top-left corner";
    EXPECT_EQ(at(img, 300, 285), corner) << "arm from the bottom-right corner, upwards";
    EXPECT_EQ(at(img, 130, 100), corner) << "a 200 px side: 32 px arms";
    EXPECT_EQ(at(img, 140, 100), line);
    EXPECT_EQ(at(img, 504, 100), corner) << "a 20 px side: 7 px arms";
    EXPECT_EQ(at(img, 510, 100), line);
    EXPECT_GT(count_colour(img, cv::Rect(104, 80, 140, 13), corner), 20) << "label above the first corner";
    EXPECT_EQ(count_colour(img, cv::Rect(104, 80, 140, 13), alert ? kCalmCorner : kAlertCorner), 0);
  }

  // A first corner at y 10 puts the label's baseline at 18: nothing of it lower down.
  cv::Mat img = black();
  draw_crib_zone(img, {{100, 10}, {600, 10}, {600, 300}, {100, 300}}, false);
  EXPECT_GT(count_colour(img, cv::Rect(106, 13, 140, 6), kCalmCorner), 20);
  EXPECT_EQ(count_colour(img, cv::Rect(106, 21, 140, 30), kCalmCorner), 0);

  // Two coincident corners: that side has no arms, the others keep theirs and the outline stays.
  img = black();
  draw_crib_zone(img, {{100, 100}, {100, 100}, {300, 300}, {100, 300}}, false);
  EXPECT_EQ(at(img, 100, 200), kCalm);
  EXPECT_EQ(at(img, 100, 115), kCalmCorner) << "arm down the left side";
  EXPECT_EQ(at(img, 110, 110), kCalmCorner) << "arm along the diagonal";
}

TEST(FrameOverlays, BoxAndZoneColours) {
  struct Case {
    const char* what;
    bool prone_alert;
    std::string pose;
    bool near_edge, detected, covered, zone_on;
    bool box_alert;  // box drawn in the alert colours (only when detected)
    int zone;        // 0 none, 1 calm, 2 alert
  };
  const Case cases[] = {
      {"calm", true, "Nằm ngửa an toàn", false, true, false, true, false, 1},
      {"prone, alert off", false, "Nằm sấp (Cảnh báo nguy hiểm)", false, true, false, true, false, 1},
      {"prone, alert on: box only", true, "Nằm sấp (Cảnh báo nguy hiểm)", false, true, false, true, true, 1},
      {"prone in capitals", true, "NẰM SẤP", false, true, false, true, true, 1},
      {"edge", true, "Nằm ngửa an toàn", true, true, false, true, true, 2},
      {"edge without a baby", true, "Nằm ngửa an toàn", true, false, false, true, false, 1},
      {"covered face", true, "Nằm ngửa an toàn", false, true, true, true, true, 2},
      {"zone off", true, "Nằm ngửa an toàn", false, true, false, false, false, 0},
  };
  for (const Case& k : cases) {
    TrackerHome home;
    auto t = make_tracker(home.path());
    t->show_baby_box = true;
    t->prone_alert_enabled = k.prone_alert;
    t->sleep_pose.set(k.pose);
    t->is_near_edge = k.near_edge;
    t->baby_detected = k.detected;
    t->covered_face_active = k.covered;
    t->danger_zone_enabled = k.zone_on;
    t->smoothed_baby_box = std::array<float, 4>{400, 300, 600, 500};
    FrameContext c;
    c.frame = black();
    c.annotated = black();
    c.h = 720;
    c.w = 1280;
    t->stage_overlays(c);
    // Default zone: (102, 108) to (1177, 633); its top side's middle is away from the box.
    const cv::Vec3b zone_mid = at(c.annotated, 640, 108);
    EXPECT_EQ(zone_mid, k.zone == 0 ? cv::Vec3b(0, 0, 0) : k.zone == 1 ? kCalm : kAlert) << k.what;
    // The box's outline, halfway along its top edge (its alert outline is the zone's alert colour).
    const cv::Vec3b box_edge = at(c.annotated, 500, 300);
    EXPECT_TRUE(near(box_edge, !k.detected ? cv::Vec3b(0, 0, 0) : k.box_alert ? kAlert : kCalm, 25))
        << k.what << " " << box_edge;
  }

  // No box without the switch or without a smoothed box.
  TrackerHome home;
  auto t = make_tracker(home.path());
  t->danger_zone_enabled = false;
  t->baby_detected = true;
  FrameContext c;
  c.frame = black();
  c.annotated = black();
  c.h = 720;
  c.w = 1280;
  t->smoothed_baby_box = std::array<float, 4>{400, 300, 600, 500};
  t->stage_overlays(c);
  t->show_baby_box = true;
  t->smoothed_baby_box.reset();
  t->stage_overlays(c);
  EXPECT_EQ(cv::countNonZero(c.annotated.reshape(1)), 0);
}

TEST(FrameOverlays, EmptyCribDrawsThePlainOutline) {
  for (bool zone_on : {true, false}) {
    TrackerHome home;
    auto t = make_tracker(home.path());
    t->danger_zone_enabled = zone_on;
    t->is_near_edge = true;  // left from an earlier frame
    t->covered_face_active = true;
    const cv::Mat out = t->_process_frame(black());
    EXPECT_EQ(at(out, 640, 108), zone_on ? kCalm : cv::Vec3b(0, 0, 0)) << zone_on;
    EXPECT_EQ(count_colour(out, cv::Rect(106, 80, 140, 20), kCalmCorner), 0) << "no label";
    EXPECT_NE(at(out, 115, 108), kCalmCorner) << "no arms";
  }
}
