// Per-frame perception: the sleeping-pose rule, keypoint and box smoothing, adult measurements, the
// skin rule with the crib-occupancy test, and the choice of the baby among the detected persons.
#include "tracker_fixture.hpp"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <limits>

using namespace somnara;
using namespace somnara::cribeye_test;

namespace {

std::vector<double> confs(std::initializer_list<std::pair<int, double>> set) {
  std::vector<double> c(kKeypointCount, 0.0);
  for (const auto& [i, v] : set) c[static_cast<size_t>(i)] = v;
  return c;
}

// A BGR pixel whose 8-bit HSV lies in [lo, hi] (per component, bounds included) and whose grey level
// is at least `min_grey`. Red is the largest channel (the hues of skin), so only pixels with R = V
// are tried.
cv::Vec3b pixel_in_hsv(cv::Vec3i lo, cv::Vec3i hi, int min_grey = 0) {
  for (int v = lo[2]; v <= hi[2]; ++v) {
    cv::Mat bgr(v + 1, v + 1, CV_8UC3), hsv, grey;
    for (int g = 0; g <= v; ++g)
      for (int b = 0; b <= v; ++b) bgr.at<cv::Vec3b>(g, b) = cv::Vec3b(b, g, v);
    cv::cvtColor(bgr, hsv, cv::COLOR_BGR2HSV);
    cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
    for (int g = 0; g <= v; ++g)
      for (int b = 0; b <= v; ++b) {
        const cv::Vec3b p = hsv.at<cv::Vec3b>(g, b);
        if (p[0] >= lo[0] && p[0] <= hi[0] && p[1] >= lo[1] && p[1] <= hi[1] && p[2] >= lo[2] && p[2] <= hi[2] &&
            grey.at<uchar>(g, b) >= min_grey)
          return bgr.at<cv::Vec3b>(g, b);
      }
  }
  ADD_FAILURE() << "no BGR pixel with HSV in " << lo << ".." << hi;
  return {};
}
cv::Vec3b pixel_with_hsv(int h, int s, int v) { return pixel_in_hsv({h, s, v}, {h, s, v}); }
cv::Vec3b pixel_with_sv(int s, int v) { return pixel_in_hsv({5, s, v}, {20, s, v}); }

int grey_of(const cv::Vec3b& p) {
  cv::Mat m(1, 1, CV_8UC3, cv::Scalar(p[0], p[1], p[2])), g;
  cv::cvtColor(m, g, cv::COLOR_BGR2GRAY);
  return g.at<uchar>(0, 0);
}

// A person with the given detection score and keypoint confidences; the shoulders sit `shoulder_px`
// apart across the box centre.
PosePerson person(double conf, std::array<double, 4> box, std::initializer_list<std::pair<int, double>> set,
                  double shoulder_px = 40) {
  PosePerson p;
  p.confidence = conf;
  p.box = box;
  const double cx = (box[0] + box[2]) / 2, cy = (box[1] + box[3]) / 2;
  for (auto& k : p.keypoints) k = {cx, cy, 0.0};
  for (const auto& [i, v] : set) p.keypoints[static_cast<size_t>(i)].confidence = v;
  p.keypoints[kLeftShoulder].x = cx - shoulder_px / 2;
  p.keypoints[kRightShoulder].x = cx + shoulder_px / 2;
  return p;
}

// Face (nose and eyes) and shoulder confidences, with hips and knees seen so that the person always
// shows enough keypoints.
PosePerson scored(double conf, double face, double torso, std::array<double, 4> box, double shoulder_px = 40) {
  return person(conf, box,
                {{kNose, face}, {kLeftEye, face}, {kRightEye, face}, {kLeftShoulder, torso}, {kRightShoulder, torso},
                 {kLeftHip, 0.9}, {kRightHip, 0.9}, {kLeftKnee, 0.9}, {kRightKnee, 0.9}},
                shoulder_px);
}

// Boxes in a 1280 x 720 frame with the default crib zone (x 102..1177, y 108..633).
constexpr std::array<double, 4> kInCrib = {500, 300, 600, 420};
constexpr std::array<double, 4> kInCrib2 = {700, 300, 800, 420};
constexpr std::array<double, 4> kOutside = {30, 380, 70, 420};  // centre 52 px left of the zone
constexpr std::array<double, 4> kOutside2 = {30, 200, 70, 240};
constexpr std::array<double, 4> kTallA = {300, 100.7, 400, 650};  // taller than 58 % of the frame
constexpr std::array<double, 4> kTallB = {800, 100, 900.9, 650};

}  // namespace

TEST(Pose, RulesInOrder) {
  struct Case {
    const char* name;
    std::vector<double> c;
    const char* text;
    const char* level;
  } cases[] = {
      {"nothing seen", confs({}), "Nằm ngủ ngoan", "safe"},
      {"shoulders without a face", confs({{0, 0.1}, {1, 0.1}, {2, 0.1}, {5, 0.5}, {6, 0.5}}),
       "Nằm sấp (Cảnh báo nguy hiểm)", "danger"},
      {"shoulders exactly 0.45", confs({{5, 0.45}, {6, 0.45}}), "Nằm ngủ ngoan", "safe"},
      {"shoulders exactly 0.45, one eye", confs({{1, 0.9}, {5, 0.45}, {6, 0.45}}), "Nằm nghiêng an toàn", "safe"},
      {"face up", confs({{0, 0.9}, {1, 0.8}, {2, 0.8}}), "Nằm ngửa an toàn", "safe"},
      {"eyes 0.9 / 0.1", confs({{1, 0.9}, {2, 0.1}}), "Nằm nghiêng an toàn", "safe"},
      {"eyes 0.36 / 0.19", confs({{1, 0.36}, {2, 0.19}}), "Nằm nghiêng an toàn", "safe"},
      {"right eye only", confs({{0, 0.9}, {1, 0.1}, {2, 0.36}}), "Nằm nghiêng an toàn", "safe"},
      {"eyes apart by more than 0.4", confs({{0, 0.9}, {1, 0.9}, {2, 0.45}}), "Nằm nghiêng an toàn", "safe"},
      {"eyes 0.3 / 0.0, nose 0.2", confs({{0, 0.2}, {1, 0.3}}), "Nằm ngủ ngoan", "safe"},
      {"face down wins over one eye", confs({{1, 0.4}, {5, 0.9}, {6, 0.9}}), "Nằm sấp (Cảnh báo nguy hiểm)", "danger"},
      // The one-eye gate: absent means below 0.2, visible means above 0.35.
      {"left 0.5, right 0.19", confs({{1, 0.5}, {2, 0.19}}), "Nằm nghiêng an toàn", "safe"},
      {"left 0.5, right 0.2 (nose up)", confs({{0, 0.9}, {1, 0.5}, {2, 0.2}}), "Nằm ngửa an toàn", "safe"},
      {"left 0.35, right 0.1 (nose up)", confs({{0, 0.9}, {1, 0.35}, {2, 0.1}}), "Nằm ngửa an toàn", "safe"},
  };
  for (const auto& c : cases) {
    const auto [text, level] = VisionTracker::_determine_pose({}, c.c);
    EXPECT_EQ(text, c.text) << c.name;
    EXPECT_EQ(level, c.level) << c.name;
  }
  EXPECT_TRUE(eye_absent(confs({{2, 0.19}}), kRightEye));
  EXPECT_FALSE(eye_absent(confs({{2, 0.2}}), kRightEye));
}

TEST(Smoothing, KeypointsEaseByHowFarEachMoved) {
  TrackerHome home;
  auto t = make_tracker(home.path());

  // Fewer than 17 rows: handed back as they are; the state stays empty.
  std::vector<cv::Point2d> sixteen(16, cv::Point2d(1.25, 2.5));
  const auto [xy16, c16] = t->_smooth_keypoints(sixteen, {0.5});
  EXPECT_EQ(xy16, sixteen);
  EXPECT_EQ(c16, std::vector<double>{0.5});
  EXPECT_FALSE(t->smoothed_kpts);

  // The first call without confidences starts the state at ones.
  std::vector<cv::Point2d> start(kKeypointCount, cv::Point2d(100, 100));
  const auto [xy0, c0] = t->_smooth_keypoints(start, {});
  EXPECT_EQ(xy0, start);
  EXPECT_EQ(c0, std::vector<double>(kKeypointCount, 1.0));

  // Moves of 2, 10 and 20 px in one call keep 85 %, 65 % and 35 % of the old position.
  std::vector<cv::Point2d> moved = start;
  moved[0].x += 2;
  moved[1].y += 10;
  moved[2] = {112, 116};  // 20 px away
  const auto [xy1, c1] = t->_smooth_keypoints(moved, std::vector<double>(kKeypointCount, 0.0));
  EXPECT_NEAR(xy1[0].x, 100.3, 1e-4);
  EXPECT_NEAR(xy1[1].y, 103.5, 1e-4);
  EXPECT_NEAR(xy1[2].x, 107.8, 1e-4);
  EXPECT_NEAR(xy1[2].y, 110.4, 1e-4);
  EXPECT_EQ(xy1[3], cv::Point2d(100, 100));
  EXPECT_NEAR(c1[0], 0.75, 1e-6);  // confidences always keep 75 %

  // What comes back is a copy: changing it leaves the state alone.
  auto [copy, copy_conf] = t->_smooth_keypoints(moved, {});
  copy[0].x = -1;
  EXPECT_NE((*t->smoothed_kpts)[0].x, -1.0f);

  // A different number of rows starts afresh; mismatched confidences are refused.
  std::vector<cv::Point2d> eighteen(18, cv::Point2d(5, 5));
  EXPECT_EQ(t->_smooth_keypoints(eighteen, {}).first, eighteen);
  EXPECT_THROW(t->_smooth_keypoints(eighteen, {0.1, 0.2}), std::invalid_argument);
}

TEST(Smoothing, BoxEasesByItsLargestMove) {
  struct Case {
    double move;      // every coordinate moves by this much
    double expected;  // where the first coordinate ends (from 100)
  } cases[] = {{5, 100.75}, {5.99, 100.8985}, {6, 102.4}, {24.9, 109.96}, {25, 116.25}, {100, 165}};
  for (const auto& c : cases) {
    TrackerHome home;
    auto t = make_tracker(home.path());
    EXPECT_EQ(t->_smooth_box(std::nullopt), std::nullopt);
    EXPECT_FALSE(t->smoothed_baby_box);
    EXPECT_EQ(t->_smooth_box(std::array<double, 4>{100, 100, 200.7, 200}), (std::array<int, 4>{100, 100, 200, 200}));
    const auto got = t->_smooth_box(std::array<double, 4>{100 + c.move, 100, 200.7, 200});
    EXPECT_NEAR((*t->smoothed_baby_box)[0], c.expected, 1e-4) << c.move;
    EXPECT_EQ((*got)[0], static_cast<int>(std::trunc((*t->smoothed_baby_box)[0]))) << c.move;
    // None leaves the state as it is.
    const auto before = *t->smoothed_baby_box;
    EXPECT_EQ(t->_smooth_box(std::nullopt), std::nullopt);
    EXPECT_EQ(*t->smoothed_baby_box, before);
  }
}

TEST(Persons, AdultRulesIn1280x720) {
  TrackerHome home;
  auto t = make_tracker(home.path());
  const auto shoulders = [](double dx, double c5 = 0.9, double c6 = 0.9) {
    std::array<Keypoint, kKeypointCount> k{};
    k[kLeftShoulder] = {600, 350, c5};
    k[kRightShoulder] = {600 + dx, 350, c6};
    return k;
  };
  const std::array<Keypoint, kKeypointCount> none{};
  struct Case {
    const char* name;
    std::array<double, 4> box;
    std::array<Keypoint, kKeypointCount> kpts;
    bool adult, border;
    double shoulder_w;
  } cases[] = {
      {"417 px tall", {600, 150, 610, 567}, none, false, false, 0},
      {"418 px tall (rule 1)", {600, 150, 610, 568}, none, true, false, 0},
      {"336 x 384: area share exactly 0.14", {400, 150, 736, 534}, none, false, false, 0},
      {"337 x 384 (rule 2)", {400, 150, 737, 534}, none, true, false, 0},
      {"one shoulder at 0.2 is not measured", {550, 300, 850, 400}, shoulders(200, 0.2, 0.9), false, false, 0},
      {"shoulders 120.0 apart", {550, 300, 750, 400}, shoulders(120), false, false, 120},
      {"shoulders 120.5 apart (rule 3)", {550, 300, 750, 400}, shoulders(120.5), true, false, 120.5},
      {"360 x 150, shoulders 101 (rule 4)", {500, 200, 650, 560}, shoulders(101), true, false, 101},
      {"360 x 150, shoulders 100", {500, 200, 650, 560}, shoulders(100), false, false, 100},
      {"181 x 150 at x1 = 5 (rule 5)", {5, 300, 186, 450}, none, true, true, 0},
      {"181 x 150 at x1 = 20", {20, 300, 201, 450}, none, false, false, 0},
      {"x2 = 1260", {1100, 300, 1260, 400}, none, false, false, 0},
      {"x2 = 1260.5", {1100, 300, 1260.5, 400}, none, false, true, 0},
      {"bottom band", {600, 500, 650, 700.5}, none, false, true, 0},
  };
  for (const auto& c : cases) {
    const PersonInfo p = t->_classify_person(c.box, c.kpts, 720, 1280);
    EXPECT_EQ(p.is_adult, c.adult) << c.name;
    EXPECT_EQ(p.touches_border, c.border) << c.name;
    EXPECT_DOUBLE_EQ(p.shoulder_w, c.shoulder_w) << c.name;
  }

  // The crib test uses a 35 px margin around the zone (x from 102); the record keeps its key order.
  const PersonInfo near = t->_classify_person({30, 300, 144, 400}, none, 720, 1280);  // centre x 87
  EXPECT_TRUE(near.in_crib_zone);
  EXPECT_FALSE(t->_classify_person({30, 300, 70, 400}, none, 720, 1280).in_crib_zone);  // centre x 50
  EXPECT_EQ(near.to_json().dump(),
            R"({"is_adult":false,"in_crib_zone":true,"touches_border":false,"h_ratio":0.1388888888888889,)"
            R"("shoulder_w":0.0,"area_ratio":0.012369791666666666,"box_w":114.0,"box_h":100.0})");

  EXPECT_THROW(t->_classify_person({1, 1, 2, 2}, none, 0, 1280), std::domain_error);
  EXPECT_THROW(t->_classify_person({NAN, 1, 2, 2}, none, 720, 1280), std::domain_error);
}

TEST(Skin, InclusiveHsvRangesAndShares) {
  struct Case {
    const char* name;
    cv::Vec3b pixel;
    bool skin;
  } cases[] = {
      {"hue 0", pixel_with_hsv(0, 100, 160), true},        {"hue 25", pixel_with_hsv(25, 100, 160), true},
      {"hue 26", pixel_with_hsv(26, 100, 160), false},     {"hue 167", pixel_with_hsv(167, 100, 160), false},
      {"hue 168", pixel_with_hsv(168, 100, 160), true},    {"hue 179", pixel_with_hsv(179, 100, 160), true},
      {"saturation 24", pixel_with_sv(24, 204), false},    {"saturation 25", pixel_with_sv(25, 204), true},
      {"saturation 210", pixel_with_sv(210, 204), true},   {"saturation 211", pixel_with_sv(211, 204), false},
      {"value 39", pixel_in_hsv({5, 60, 39}, {20, 200, 39}), false},
      {"value 40", pixel_in_hsv({5, 60, 40}, {20, 200, 40}), true},
      {"value 245", pixel_in_hsv({5, 60, 245}, {20, 200, 245}), true},
      {"value 246", pixel_in_hsv({5, 60, 246}, {20, 200, 246}), false},
  };
  for (const auto& c : cases) {
    const cv::Mat img(20, 20, CV_8UC3, cv::Scalar(c.pixel));
    EXPECT_DOUBLE_EQ(VisionTracker::_check_skin_in_roi(img, 0, 0, 20, 20), c.skin ? 1.0 : 0.0) << c.name;
  }

  const cv::Vec3b skin = pixel_with_sv(100, 160);
  cv::Mat img(100, 100, CV_8UC3, cv::Scalar(0, 0, 0));
  img.at<cv::Vec3b>(5, 5) = skin;
  EXPECT_DOUBLE_EQ(VisionTracker::_check_skin_in_roi(img, 0, 0, 20, 20), 0.0025);  // one pixel in 400

  // Boxes past the edges are clipped: from x1 = -30 the box starts at column 0; x2 is exclusive.
  img(cv::Rect(0, 0, 40, 100)).setTo(cv::Scalar(skin));
  EXPECT_DOUBLE_EQ(VisionTracker::_check_skin_in_roi(img, -30, 0, 40, 10), 1.0);
  EXPECT_DOUBLE_EQ(VisionTracker::_check_skin_in_roi(img, -30, 0, 50, 10), 0.8);
  EXPECT_DOUBLE_EQ(VisionTracker::_check_skin_in_roi(img, 0, 90, 40, 500), 1.0);
  EXPECT_DOUBLE_EQ(VisionTracker::_check_skin_in_roi(img, 200, 0, 300, 10), 0.0);  // wholly outside
  // An empty box never looks at the frame (here there is none to look at).
  EXPECT_DOUBLE_EQ(VisionTracker::_check_skin_in_roi(cv::Mat(), 10, 0, 10, 5), 0.0);
  EXPECT_DOUBLE_EQ(VisionTracker::_check_skin_in_roi(cv::Mat(), 0, 5, 10, 4), 0.0);
}

TEST(CribOccupied, AlmostBlackCribNeedsSkin) {
  TrackerHome home;
  auto t = make_tracker(home.path());
  SafeZone zone;
  zone.left = 0.1;
  zone.right = 0.5;
  zone.top = 0.1;
  zone.bottom = 0.5;
  t->set_safe_zone(zone);  // rows and columns 10..49 of a 100 x 100 frame: 1600 pixels

  // A dim skin tone that stays darker than 35 in grey (but not much: the rest of the crib must make
  // up the mean).
  const cv::Vec3b dim_skin = pixel_in_hsv({5, 25, 40}, {20, 210, 40}, 30);
  const int g = grey_of(dim_skin);
  ASSERT_LT(g, 35);
  // Mean grey exactly 9.9 and brightest 34: one pixel of 34, `skin` dim skin pixels, `blue` deep blue
  // pixels (bright enough to be looked at, too saturated for skin), the rest 8 and 9.
  const cv::Vec3b deep_blue(60, 0, 0);
  const int gb = grey_of(deep_blue);
  const auto dark_crib = [&](int skin, int blue) {
    cv::Mat f(100, 100, CV_8UC3, cv::Scalar(200, 200, 200));  // bright outside the crib
    cv::Mat crib = f(cv::Rect(10, 10, 40, 40));
    const int rest = 1600 - 1 - skin - blue, rest_sum = 15840 - 34 - g * skin - gb * blue;
    const int nines = rest_sum - 8 * rest;
    int i = 0;
    crib.setTo(cv::Scalar(8, 8, 8));
    for (int r = 0; r < 40; ++r)
      for (int c = 0; c < 40; ++c, ++i) {
        if (i == 0) crib.at<cv::Vec3b>(r, c) = cv::Vec3b(34, 34, 34);
        else if (i <= skin) crib.at<cv::Vec3b>(r, c) = dim_skin;
        else if (i <= skin + blue) crib.at<cv::Vec3b>(r, c) = deep_blue;
        else if (i <= skin + blue + nines) crib.at<cv::Vec3b>(r, c) = cv::Vec3b(9, 9, 9);
      }
    return f;
  };
  for (int blue : {0, 50}) {
    const cv::Mat empty_crib = dark_crib(99, blue);
    cv::Mat grey;
    cv::cvtColor(empty_crib(cv::Rect(10, 10, 40, 40)), grey, cv::COLOR_BGR2GRAY);
    ASSERT_NEAR(cv::mean(grey)[0], 9.9, 1e-9);
    double max_grey = 0;
    cv::minMaxLoc(grey, nullptr, &max_grey);
    ASSERT_EQ(max_grey, 34);
    EXPECT_FALSE(t->_check_crib_occupied(empty_crib, 100, 100)) << blue;
    EXPECT_TRUE(t->_check_crib_occupied(dark_crib(100, blue), 100, 100)) << blue;
  }

  // Mean 10.0, or one pixel of 35, is occupied whatever it shows.
  cv::Mat ten(100, 100, CV_8UC3, cv::Scalar(10, 10, 10));
  EXPECT_TRUE(t->_check_crib_occupied(ten, 100, 100));
  cv::Mat black(100, 100, CV_8UC3, cv::Scalar(0, 0, 0));
  EXPECT_FALSE(t->_check_crib_occupied(black, 100, 100));
  black.at<cv::Vec3b>(30, 30) = cv::Vec3b(35, 35, 35);
  EXPECT_TRUE(t->_check_crib_occupied(black, 100, 100));

  // A crib rectangle without a pixel is empty, even on a lit frame.
  zone.right = 0.105;  // trunc(10.5) = 10 = left edge
  t->set_safe_zone(zone);
  EXPECT_FALSE(t->_check_crib_occupied(ten, 100, 100));
}

TEST(CribOccupied, ReversedEdgesMeanTheSameCrib) {
  // A settings change can send the edges the wrong way round (top below bottom, left right of
  // right). That is still the same crib: it must not read as an empty crib, which would switch the
  // detectors off for the night.
  TrackerHome home;
  auto t = make_tracker(home.path());
  cv::Mat baby_inside(100, 100, CV_8UC3, cv::Scalar(0, 0, 0));
  baby_inside(cv::Rect(20, 20, 20, 20)).setTo(cv::Scalar(120, 140, 180));
  cv::Mat lit_outside(100, 100, CV_8UC3, cv::Scalar(200, 200, 200));
  lit_outside(cv::Rect(10, 10, 40, 40)).setTo(cv::Scalar(0, 0, 0));
  struct Case {
    const char* name;
    double left, right, top, bottom;
  } cases[] = {
      {"in order", 0.1, 0.5, 0.1, 0.5},
      {"top below bottom", 0.1, 0.5, 0.5, 0.1},
      {"left right of right", 0.5, 0.1, 0.1, 0.5},
      {"both reversed", 0.5, 0.1, 0.5, 0.1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SafeZone zone;
    zone.left = c.left;
    zone.right = c.right;
    zone.top = c.top;
    zone.bottom = c.bottom;
    t->set_safe_zone(zone);
    EXPECT_TRUE(t->_check_crib_occupied(baby_inside, 100, 100));
    // Only the crib's own pixels count: a black crib in a lit room stays empty.
    EXPECT_FALSE(t->_check_crib_occupied(lit_outside, 100, 100));
  }
}

// Against the family's crib a baby of any size lying in it, or across its rail, is the baby; the fixed
// pixel sizes still judge a person where no crib zone is known, and anyone the crib does not hold at a
// baby's size. The crib of the composed scenes: x 280..1000, y 110..640 of 1280 x 720.
TEST(Persons, TheCribIsTheMeasureWhereItIsKnown) {
  VisionTrackerSettings s;
  s.safe_zone_left = 0.21875;
  s.safe_zone_right = 0.78125;
  s.safe_zone_top = 0.15278;
  s.safe_zone_bottom = 0.88889;
  TrackerHome unknown_home, known_home;
  auto unknown = make_tracker(unknown_home.path(), s);
  s.crib_zone_given = true;
  auto known = make_tracker(known_home.path(), s);
  const auto shoulders = [](const std::array<double, 4>& box, double width) {
    std::array<Keypoint, kKeypointCount> k{};
    const double cx = (box[0] + box[2]) / 2, y = box[1] + 0.35 * (box[3] - box[1]);
    k[kLeftShoulder] = {cx - width / 2, y, 0.9};
    k[kRightShoulder] = {cx + width / 2, y, 0.9};
    return k;
  };
  struct Case {
    const char* name;
    std::array<double, 4> box;
    double shoulder_w;
    bool adult_where_known, adult_where_unknown;
    int frame_w = 1280, frame_h = 720;
  } cases[] = {
      {"a baby at 0.3 in the middle", {563, 296, 717, 454}, 67, false, false},
      {"a sleep-sacked baby 307 x 491, shoulders 240", {487, 150, 794, 641}, 240, false, true},
      {"the same across the right rail", {917, 150, 1223, 641}, 240, false, true},
      {"shoulders past half the crib's width", {420, 200, 860, 500}, 370, true, true},
      {"boxed loosely a little taller than the crib", {868, 128, 1219, 675}, 200, false, true},
      {"a fifth taller than the crib and more", {500, 20, 700, 690}, 100, true, true},
      {"a grown-up cut by the picture's right border", {900, 200, 1275, 650}, 200, true, true},
      // Taller than the crib is deep and more than twice as tall as wide: standing at its side.
      {"a grown-up standing at the crib's side", {1000, 50, 1220, 670}, 110, true, true},
      {"a baby lying along the crib's depth", {560, 120, 760, 620}, 90, false, true},
      {"far from the crib, at the left border", {0, 100, 190, 560}, 150, true, true},
      // A newborn's shoulders framed as at 720p (105 px) lie 160 px apart at 1920 x 1080.
      {"a newborn at 1920 x 1080", {815, 420, 1105, 740}, 160, false, true, 1920, 1080},
  };
  for (const auto& c : cases) {
    const auto k = shoulders(c.box, c.shoulder_w);
    const PersonInfo where_known = known->_classify_person(c.box, k, c.frame_h, c.frame_w);
    EXPECT_EQ(where_known.is_adult, c.adult_where_known) << c.name;
    EXPECT_EQ(where_known.baby_sized_at_crib, !c.adult_where_known) << c.name;
    EXPECT_FALSE(grown_up_by_box(where_known) && !c.adult_where_known) << c.name;
    EXPECT_EQ(unknown->_classify_person(c.box, k, c.frame_h, c.frame_w).is_adult, c.adult_where_unknown) << c.name;
  }

  // Standing is read from the keypoints where the network sees them: the same tall box with its head
  // below its hips is a body lying across the crib, not a grown-up standing.
  const std::vector<cv::Point> crib = {{280, 110}, {1000, 110}, {1000, 640}, {280, 640}};
  std::array<Keypoint, kKeypointCount> body{};
  const auto at = [&body](int k, double y) { body[static_cast<size_t>(k)] = {1110, y, 0.9}; };
  for (const auto& [head, shoulders, hips] : {std::array<double, 3>{80, 170, 370}, {640, 550, 350}}) {
    for (int k : {kNose, kLeftEye, kRightEye}) at(k, head);
    for (int k : {kLeftShoulder, kRightShoulder}) at(k, shoulders);
    for (int k : {kLeftHip, kRightHip}) at(k, hips);
    EXPECT_EQ(measure_at_crib({1000, 50, 1220, 670}, body, crib, 1280, 720),
              head < hips ? CribMeasure::kStanding : CribMeasure::kBabySized)
        << head;
  }

  // A person lying in the crib comes before anyone outside it, however much better the network sees
  // that one (1.4 in the crib against 3.5 on the floor); where no crib is known, the crib's 2.0 in the
  // score decides.
  const PoseResult floor_and_crib{
      {scored(0.8, 1.0, 1.0, {100, 500, 180, 580}), scored(0.2, 0.4, 0.5, {563, 296, 717, 454})}};
  EXPECT_EQ(known->_select_real_baby(floor_and_crib, 720, 1280).best_baby_idx, std::optional<size_t>(1));
  EXPECT_EQ(unknown->_select_real_baby(floor_and_crib, 720, 1280).best_baby_idx, std::optional<size_t>(0));

  // Seen without its face (at night, or turned away) across the rail, it is still the baby and nobody
  // is a grown-up; where no crib is known it is taken for one.
  PosePerson faceless = scored(0.5, 0.05, 0.19, {917, 150, 1223, 641}, 240);
  EXPECT_EQ(known->_select_real_baby({{faceless}}, 720, 1280).best_baby_idx, std::optional<size_t>(0));
  EXPECT_FALSE(known->_select_real_baby({{faceless}}, 720, 1280).has_adult);
  EXPECT_TRUE(unknown->_select_real_baby({{faceless}}, 720, 1280).has_adult);

  // A zone the family sets from the dashboard makes the crib known.
  TrackerHome later_home;
  s.crib_zone_given = false;
  auto later = make_tracker(later_home.path(), s);
  EXPECT_FALSE(later->crib_zone_known);
  later->set_safe_zone(later->safe_zone());
  EXPECT_TRUE(later->crib_zone_known);
}

// A crib zone in config.json that cannot be read (corners that are not four [x, y] pairs, an edge that
// holds no number) leaves the edges or their defaults, most of the picture: the picture is then
// measured as with no zone, and a sleep-sacked baby 307 x 491 px is judged by its pixels (before,
// the default zone counted as the family's and nearly anyone was baby-sized in it).
TEST(Persons, ACribZoneThatCannotBeReadMeasuresNothing) {
  const Record edges{{"safe_zone_left", 0.21875}, {"safe_zone_right", 0.78125}, {"safe_zone_top", 0.15278},
                     {"safe_zone_bottom", 0.88889}};
  struct Case {
    const char* key;
    Record value;
    bool known;
  } cases[] = {
      {"safe_zone_polygon", Record::parse("[[0.21875,0.15278],[0.78125,0.15278],[0.78125,0.88889],[0.21875,0.88889]]"),
       true},
      {"safe_zone_polygon", nullptr, true},  // the edges alone
      {"safe_zone_polygon", "abc", false},
      {"safe_zone_polygon", Record::parse("[[0.2,0.15],[0.8,0.15],[0.8,\"x\"],[0.2,0.9]]"), false},
      {"safe_zone_left", "left", false},
      {"danger_zone_x_percent", Record::array({0.8}), false},
  };
  std::array<Keypoint, kKeypointCount> k{};
  k[kLeftShoulder] = {520, 320, 0.9};
  k[kRightShoulder] = {760, 320, 0.9};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.value.dump());
    Record config = edges;
    config[c.key] = c.value;
    TrackerHome home;
    auto t = make_tracker(home.path(), VisionTrackerSettings::from_config(config));
    EXPECT_EQ(t->crib_zone_known, c.known);
    EXPECT_EQ(t->_classify_person({487, 150, 794, 641}, k, 720, 1280).is_adult, !c.known);
  }
}

// A camera close to the crib makes the crib nearly the whole picture (x 80..1200, y 20..700), and a
// grown-up standing beside it crib-sized: beside a baby a quarter of its size or less lying elsewhere,
// it is the grown-up, whatever the network scored (it scored the grown-up higher at night, and the
// baby's face alarms rang on the grown-up's face). One holding the baby's middle stays as it was.
TEST(Persons, AGrownUpBesideAMuchSmallerBabyIsTheGrownUp) {
  TrackerHome home;
  auto t = make_tracker(home.path(), with_family_crib(80, 20, 1200, 700));
  const PosePerson grown_up = scored(0.47, 0.6, 0.8, {802, 348, 1256, 720}, 150);
  const PosePerson baby = scored(0.38, 0.4, 0.5, {225, 264, 375, 470}, 60);
  for (const PoseResult& r : {PoseResult{{grown_up, baby}}, PoseResult{{baby, grown_up}}}) {
    const BabySelection sel = t->_select_real_baby(r, 720, 1280);
    ASSERT_TRUE(sel.best_baby_idx);
    EXPECT_EQ(r.persons[*sel.best_baby_idx].box, baby.box);
    EXPECT_TRUE(sel.has_adult);
  }
  // Alone, or round the baby (a parent bent over it, the baby boxed twice), nobody is made a grown-up.
  EXPECT_FALSE(t->_select_real_baby({{grown_up}}, 720, 1280).has_adult);
  const PosePerson round_it = scored(0.47, 0.6, 0.8, {150, 150, 610, 600}, 150);
  const BabySelection both = t->_select_real_baby({{round_it, baby}}, 720, 1280);
  EXPECT_FALSE(both.has_adult);
  // Of one size, two persons are both babies to the crib (twins): the better scored is followed.
  const PosePerson twin = scored(0.45, 0.6, 0.8, {700, 264, 860, 480}, 60);
  EXPECT_FALSE(t->_select_real_baby({{twin, baby}}, 720, 1280).has_adult);
}

// A picture without colour (an infrared camera's) is told from one with it, whatever its brightness,
// noise or coding; a few coloured pixels (a lit LED) do not make a colour picture.
TEST(Colour, AnInfraredPictureHasNone) {
  cv::RNG rng(7);
  const auto noisy_grey = [&](int level) {
    cv::Mat grey(720, 1280, CV_8UC1, cv::Scalar(level)), noise(720, 1280, CV_8UC1);
    rng.fill(noise, cv::RNG::NORMAL, 0, 5);
    cv::Mat out, bgr;
    cv::add(grey, noise, out, cv::noArray(), CV_8U);
    cv::cvtColor(out, bgr, cv::COLOR_GRAY2BGR);
    std::vector<uchar> jpeg;
    cv::imencode(".jpg", bgr, jpeg, {cv::IMWRITE_JPEG_QUALITY, 80});
    return cv::imdecode(jpeg, cv::IMREAD_COLOR);
  };
  EXPECT_FALSE(picture_has_colour(noisy_grey(40)));
  EXPECT_FALSE(picture_has_colour(noisy_grey(180)));
  cv::Mat led = noisy_grey(100);
  led(cv::Rect(10, 10, 60, 20)).setTo(cv::Scalar(0, 0, 255));  // 0.1 % of the picture
  EXPECT_FALSE(picture_has_colour(led));
  cv::Mat skin_and_sheet = noisy_grey(110);
  skin_and_sheet(cv::Rect(560, 300, 160, 160)).setTo(kSkin);  // a baby's head and arms: 2.8 %
  EXPECT_TRUE(picture_has_colour(skin_and_sheet));
  const cv::Mat pale(720, 1280, CV_8UC3, cv::Scalar(214, 226, 236));  // a pale cream nursery
  EXPECT_TRUE(picture_has_colour(pale));
  EXPECT_FALSE(picture_has_colour(cv::Mat()));
}

// A weaker box round a better-scored person, with that person's nose inside, is the same person
// boxed again (on an infrared picture the network boxed the whole crib round the baby); a grown-up
// holding the baby, whose nose is its own, stays.
TEST(Persons, ABoxRepeatingABetterPersonIsDropped) {
  const auto with_nose = [](PosePerson p, double x, double y, double c = 0.6) {
    p.keypoints[kNose] = {x, y, c};
    return p;
  };
  const PosePerson baby = with_nose(scored(0.33, 0.3, 0.1, {556, 152, 757, 358}), 650, 240);
  struct Case {
    const char* name;
    PosePerson other;
    bool kept;
  } cases[] = {
      {"the crib round the baby, the baby's nose", with_nose(scored(0.23, 0.6, 0.6, {275, 127, 1013, 648}), 652, 238),
       false},
      {"the same, its nose unseen", with_nose(scored(0.23, 0.6, 0.6, {275, 127, 1013, 648}), 652, 238, 0.2), true},
      {"a grown-up holding the baby, its own nose", with_nose(scored(0.23, 0.6, 0.6, {450, 20, 900, 700}), 700, 80),
       true},
      {"better scored than the baby", with_nose(scored(0.5, 0.6, 0.6, {275, 127, 1013, 648}), 652, 238), true},
      {"holding under 0.8 of the baby's box", with_nose(scored(0.23, 0.6, 0.6, {600, 100, 1013, 648}), 652, 238), true},
  };
  for (const auto& c : cases) {
    const PoseResult r = without_repeated_persons({{baby, c.other}});
    ASSERT_EQ(r.persons.size(), c.kept ? 2u : 1u) << c.name;
    EXPECT_EQ(r.persons[0].box, baby.box) << c.name;
  }
}

// Where a baby lay, the bare sheet reads as the sheet round it; a baby face down on a sheet of nearly
// its grey does not, nor does a blanket; a patterned sheet is the sheet; a place the crib hardly
// surrounds cannot be told.
TEST(Persons, ThePlaceABabyLayIsToldFromTheBareCrib) {
  const std::vector<cv::Point> crib = {{280, 110}, {1000, 110}, {1000, 640}, {280, 640}};
  const std::array<double, 4> place = {560, 300, 720, 460};
  cv::RNG rng(3);
  const auto camera = [&](cv::Mat grey) {  // sensor noise of 5 grey levels, then a grey picture
    cv::Mat noise(grey.size(), CV_8UC1), noisy, bgr;
    rng.fill(noise, cv::RNG::NORMAL, 0, 5);
    cv::add(grey, noise, noisy, cv::noArray(), CV_8U);
    cv::cvtColor(noisy, bgr, cv::COLOR_GRAY2BGR);
    return bgr;
  };
  const auto sheet = [] {
    cv::Mat g(720, 1280, CV_8UC1, cv::Scalar(96));
    g(cv::Rect(280, 110, 720, 530)).setTo(118);
    return g;
  };
  cv::Mat bare = sheet();
  cv::Mat blond_head = sheet();  // a head of grey 110 with strands, a bright neck below it
  blond_head(cv::Rect(600, 300, 80, 90)).setTo(110);
  for (int x = 604; x < 676; x += 6) blond_head(cv::Rect(x, 305, 2, 70)).setTo(96);
  blond_head(cv::Rect(620, 390, 40, 40)).setTo(145);
  cv::Mat blanket = sheet();
  for (int y = 300; y < 460; ++y) blanket(cv::Rect(560, y, 160, 1)).setTo(y / 8 % 2 ? 160 : 140);
  cv::Mat dots = sheet();
  for (int y = 118; y < 640; y += 22)
    for (int x = 288; x < 1000; x += 22) cv::circle(dots, {x, y}, 2, cv::Scalar(90), cv::FILLED);
  EXPECT_EQ(looks_like_bare_crib(camera(bare), place, crib), true);
  EXPECT_EQ(looks_like_bare_crib(camera(dots), place, crib), true);
  EXPECT_EQ(looks_like_bare_crib(camera(blond_head), place, crib), false);
  EXPECT_EQ(looks_like_bare_crib(camera(blanket), place, crib), false);
  // Nearly the whole crib: too little sheet round it to tell.
  EXPECT_EQ(looks_like_bare_crib(camera(bare), {290, 120, 990, 630}, crib), std::nullopt);
}

TEST(RealBaby, ScoresAndEvidence) {
  // conf + 1.5 face + 1.2 shoulders
  EXPECT_NEAR(human_score(scored(0.6, 0.8, 0.5, kInCrib)), 2.4, 1e-12);

  TrackerHome home;
  auto t = make_tracker(home.path());
  const auto pick = [&](std::vector<PosePerson> persons) { return t->_select_real_baby({persons}, 720, 1280); };
  struct Case {
    const char* name;
    std::vector<PosePerson> persons;
    std::optional<size_t> baby;
    bool adult;
  } cases[] = {
      {"nobody", {}, std::nullopt, false},
      {"2.4 in the crib (4.4) beats 3.7 outside",
       {scored(1.0, 1.0, 1.0, kOutside), scored(0.6, 0.8, 0.5, kInCrib)}, 1, false},
      {"2.9 outside loses to 2.1 inside (4.1)", {scored(0.8, 1.0, 0.5, kOutside), scored(0.6, 0.6, 0.5, kInCrib)}, 1,
       false},
      {"3.5 outside beats 1.4 inside (3.4)", {scored(0.8, 1.0, 1.0, kOutside), scored(0.2, 0.4, 0.5, kInCrib)}, 0,
       false},
      {"1.0 inside (3.0) beats 2.5 outside", {scored(0.7, 0.8, 0.5, kOutside), scored(0.1, 0.4, 0.25, kInCrib)}, 1,
       false},
      {"equal scores keep detection order", {scored(0.5, 0.5, 0.5, kInCrib), scored(0.5, 0.5, 0.5, kInCrib2)}, 0,
       false},
      {"equal scores outside too", {scored(0.5, 0.5, 0.5, kOutside2), scored(0.5, 0.5, 0.5, kOutside)}, 0, false},
      {"two visible keypoints are ignored", {person(0.9, kInCrib, {{kNose, 0.9}, {kLeftShoulder, 0.9}})},
       std::nullopt, false},
      {"face 0.10, shoulders 0.17: ignored", {scored(0.9, 0.10, 0.17, kInCrib)}, std::nullopt, false},
      {"face 0.10, shoulders 0.18, outside the crib: an adult candidate", {scored(0.9, 0.10, 0.18, kOutside)},
       std::nullopt, true},
      {"border, face 0.19: adult", {scored(0.9, 0.19, 0.5, {5, 300, 60, 360})}, std::nullopt, true},
      {"border, face 0.2: baby", {scored(0.9, 0.2, 0.5, {5, 300, 60, 360})}, 0, false},
      {"no face, shoulders 27 px, outside the crib: adult", {scored(0.9, 0.1, 0.5, kOutside, 27)}, std::nullopt, true},
      {"no face, shoulders 28 px: baby", {scored(0.9, 0.1, 0.5, kOutside, 28)}, 0, false},
      {"no face, shoulders 0.19 and 40 px, outside the crib: adult", {scored(0.9, 0.1, 0.19, kOutside, 40)},
       std::nullopt, true},
      // Inside the crib, a person of a baby's size without a face or wide shoulders is the baby face
      // down or under a blanket, never a grown-up beside the crib.
      {"face 0.10, shoulders 0.18, in the crib: the baby", {scored(0.9, 0.10, 0.18, kInCrib)}, 0, false},
      {"no face, shoulders 27 px, in the crib: the baby", {scored(0.9, 0.1, 0.5, kInCrib, 27)}, 0, false},
      {"no face, shoulders 0.19, in the crib: the baby", {scored(0.9, 0.1, 0.19, kInCrib, 40)}, 0, false},
      {"faceless in the crib but a grown-up's size: adult", {scored(0.9, 0.1, 0.19, kTallA, 40)}, std::nullopt,
       true},
      {"faceless in the crib against the frame edge: adult", {scored(0.9, 0.1, 0.19, {5, 300, 160, 420}, 40)},
       std::nullopt, true},
  };
  for (const auto& c : cases) {
    const BabySelection s = pick(c.persons);
    EXPECT_EQ(s.best_baby_idx, c.baby) << c.name;
    EXPECT_EQ(s.has_adult, c.adult) << c.name;
    EXPECT_EQ(s.adult_box.has_value(), c.adult) << c.name;
    EXPECT_FALSE(s.is_occluded) << c.name;
  }
}

TEST(RealBaby, WhichAdultBoxComesBack) {
  TrackerHome home;
  auto t = make_tracker(home.path());
  const PosePerson adult_a = scored(0.4, 0.0, 0.5, kTallA);  // score 1.0
  const PosePerson adult_b = scored(0.8, 0.0, 1.0, kTallB);  // score 2.0
  const PosePerson baby = scored(0.6, 0.8, 0.5, kInCrib);
  ASSERT_NEAR(human_score(adult_a), 1.0, 1e-12);
  ASSERT_NEAR(human_score(adult_b), 2.0, 1e-12);

  // With a baby: the first adult in detection order (A), not the best one.
  BabySelection s = t->_select_real_baby({{adult_a, baby, adult_b}}, 720, 1280);
  EXPECT_EQ(s.best_baby_idx, 1u);
  EXPECT_TRUE(s.has_adult);
  EXPECT_EQ(s.adult_box, (std::array<int, 4>{300, 100, 400, 650}));

  // Adults only: the best-scoring one (B), its box truncated.
  s = t->_select_real_baby({{adult_a, adult_b}}, 720, 1280);
  EXPECT_EQ(s.best_baby_idx, std::nullopt);
  EXPECT_TRUE(s.has_adult);
  EXPECT_EQ(s.adult_box, (std::array<int, 4>{800, 100, 900, 650}));

  // A broken model output fails the frame with an ordinary error.
  PosePerson broken = baby;
  broken.box[2] = std::numeric_limits<double>::infinity();
  EXPECT_THROW(t->_select_real_baby({{broken}}, 720, 1280), std::domain_error);
  broken = baby;
  broken.confidence = NAN;
  EXPECT_THROW(t->_select_real_baby({{broken}}, 720, 1280), std::domain_error);
  EXPECT_THROW(t->_smooth_box(std::array<double, 4>{NAN, 0, 1, 1}), std::domain_error);
  EXPECT_FALSE(t->smoothed_baby_box);  // the broken box never became the state
  EXPECT_EQ(t->_smooth_box(std::array<double, 4>{10, 20, 30, 40}), (std::array<int, 4>{10, 20, 30, 40}));
  EXPECT_THROW(t->_smooth_box(std::array<double, 4>{10, 20, INFINITY, 40}), std::domain_error);
  EXPECT_EQ((*t->smoothed_baby_box)[2], 30.0f);
  EXPECT_THROW(trunc_pixel(3e9), std::domain_error);
  EXPECT_EQ(trunc_pixel(-2.9), -2);
}
