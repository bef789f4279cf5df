// Drawings on the annotated frame (baby box with its tag, skeleton with the chest region) and the
// cry-audit mosaic, sampled from rendered canvases.
#include "tracker_fixture.hpp"

#include "common/imaging.hpp"
#include "common/utf8.hpp"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

using namespace somnara;
using namespace somnara::cribeye_test;

namespace {

// A canvas of grey 3: the tag tint 0.25 x 3 + 0.75 x background is never an exact half.
const cv::Scalar kCanvas(3, 3, 3);
cv::Mat canvas(int w = 1280, int h = 720) { return cv::Mat(h, w, CV_8UC3, kCanvas); }

bool same(const cv::Mat& a, const cv::Mat& b) { return a.size() == b.size() && cv::norm(a, b, cv::NORM_INF) == 0; }

// Columns [first, last] of row y that differ from the canvas.
std::pair<int, int> drawn_span(const cv::Mat& img, int y) {
  int first = -1, last = -1;
  for (int x = 0; x < img.cols; ++x)
    if (img.at<cv::Vec3b>(y, x) != cv::Vec3b(3, 3, 3)) {
      if (first < 0) first = x;
      last = x;
    }
  return {first, last};
}

// Rows from y1 down that column x shows in a strong green (the calm bracket colour; the thin outline
// only bleeds faintly beside itself).
int bright_run(const cv::Mat& img, int x, int y1) {
  int n = 0;
  while (y1 + n < img.rows && img.at<cv::Vec3b>(y1 + n, x)[1] > 200) ++n;
  return n;
}

}  // namespace

TEST(BabyBox, LabelsAndTagWidths) {
  struct Case {
    std::string pose;
    double bpm;
    std::string label;
  } cases[] = {
      {"Đang ngủ ngoan", 42.0, "Be A Moxi | Ngu ngoan | 42 bpm"},
      {"", 0.0, "Be A Moxi"},
      {"Nằm ngửa an toàn", 0.0, "Be A Moxi | Nằm ngửa an to"},
      {"ĐANG THỨC CHƠI / Vận động", -1.0, "Be A Moxi | Thuc choi"},
      {"Bé", 42.5, "Be A Moxi | Bé | 42 bpm"},
      {"Bé", 43.5, "Be A Moxi | Bé | 44 bpm"},
      {"", 0.4, "Be A Moxi | 0 bpm"},
  };
  for (const auto& c : cases) EXPECT_EQ(baby_box_label(c.pose, c.bpm), c.label) << c.pose << " " << c.bpm;
  EXPECT_EQ(utf8_length(baby_box_label("Đang ngủ ngoan", 42.0)), 30u);

  // The tag spans its width plus the anti-aliased border on each side.
  struct Width {
    std::string pose;
    double bpm;
    int tag;
  } widths[] = {{"Đang ngủ ngoan", 42.0, 260}, {"", 0.0, 115}};
  for (const auto& w : widths) {
    cv::Mat img = canvas();
    VisionTracker::_draw_smart_baby_box(img, std::array<double, 4>{100, 100, 300, 400}, {w.pose, w.bpm});
    const auto [first, last] = drawn_span(img, 76);  // tag rows 74..96
    EXPECT_NEAR(first, 100, 1) << w.pose;
    EXPECT_NEAR(last - first, w.tag, 2) << w.pose;
    // Inside the tag: 0.25 x 3 + 0.75 x the calm background (15, 50, 30).
    EXPECT_EQ(img.at<cv::Vec3b>(76, 100 + w.tag - 5), cv::Vec3b(12, 38, 23)) << w.pose;
  }

  // The marks are removed for the font, not counted away: the same picture as the plain letters.
  cv::Mat marked = canvas(), plain = canvas();
  VisionTracker::_draw_smart_baby_box(marked, std::array<double, 4>{100, 100, 300, 400}, {"Nằm ngửa an toàn"});
  VisionTracker::_draw_smart_baby_box(plain, std::array<double, 4>{100, 100, 300, 400}, {"Nam ngua an toan"});
  EXPECT_TRUE(same(marked, plain));
}

TEST(BabyBox, SizesColoursAndPlacement) {
  // Nothing for none or a side under 35 px.
  for (const auto& box : {std::optional<std::array<double, 4>>(), std::optional(std::array<double, 4>{100, 100, 134, 300}),
                          std::optional(std::array<double, 4>{100, 100, 300, 134.9})}) {
    cv::Mat img = canvas();
    VisionTracker::_draw_smart_baby_box(img, box);
    EXPECT_TRUE(same(img, canvas()));
  }

  // Arm lengths: 22 % of the shorter side, held to 18..42. A 35 px side is covered by its two
  // 18 px arms; 7 px arms would leave a gap.
  struct Arm {
    std::array<double, 4> box;
    int arm;  // 0: the whole side
  } arms[] = {{{300, 300, 335, 335}, 0}, {{300, 300, 400, 450}, 22}, {{300, 300, 500, 600}, 42}};
  for (const auto& a : arms) {
    cv::Mat img = canvas();
    VisionTracker::_draw_smart_baby_box(img, a.box, {""});
    const int run = bright_run(img, 299, 300);
    if (a.arm == 0) EXPECT_GE(run, 35) << a.box[2] - a.box[0];
    else EXPECT_NEAR(run, a.arm + 1, 1) << a.box[2] - a.box[0];
  }

  // Alert wins over moving; moving over calm. Sampled inside the tag.
  struct Colour {
    bool alert, moving;
    cv::Vec3b tint;
  } colours[] = {{true, true, {23, 16, 136}}, {false, true, {16, 57, 106}}, {false, false, {12, 38, 23}}};
  for (const auto& c : colours) {
    cv::Mat img = canvas();
    VisionTracker::_draw_smart_baby_box(img, std::array<double, 4>{100, 100, 300, 400},
                                        {"", 0.0, c.alert, c.moving});
    EXPECT_EQ(img.at<cv::Vec3b>(76, 200), c.tint) << c.alert << c.moving;
  }

  // A box 20 px below the top puts the tag at 8; near the right edge the tag ends 8 px before it.
  cv::Mat img = canvas();
  VisionTracker::_draw_smart_baby_box(img, std::array<double, 4>{600, 20, 700, 200}, {""});
  EXPECT_EQ(img.at<cv::Vec3b>(10, 650), cv::Vec3b(12, 38, 23));
  EXPECT_EQ(img.at<cv::Vec3b>(6, 650), cv::Vec3b(3, 3, 3));
  img = canvas();
  VisionTracker::_draw_smart_baby_box(img, std::array<double, 4>{1230, 300, 1275, 400}, {"Đang ngủ ngoan", 42.0});
  const auto [first, last] = drawn_span(img, 280);  // tag rows 274..296
  EXPECT_NEAR(first, 1280 - 268, 1);
  EXPECT_NEAR(last, 1280 - 8, 1);
}

TEST(Skeleton, JointsLimbsAndChest) {
  TrackerHome home;
  auto t = make_tracker(home.path());
  // Keypoints spread over the canvas, all confident.
  std::vector<cv::Point2d> xy;
  for (int i = 0; i < kKeypointCount; ++i) xy.emplace_back(100 + 60 * (i % 6), 100 + 80 * (i / 6));
  std::vector<double> conf(kKeypointCount, 0.9);

  // A nose at 0.15: no marker, no limb to the eyes; the eyes keep theirs.
  conf[kNose] = 0.15;
  cv::Mat img = canvas();
  t->_draw_baby_skeleton(img, std::nullopt, xy, conf);
  const auto at = [&](cv::Point2d p) { return img.at<cv::Vec3b>(static_cast<int>(p.y), static_cast<int>(p.x)); };
  EXPECT_EQ(at(xy[kNose]), cv::Vec3b(3, 3, 3));
  EXPECT_EQ(at((xy[kNose] + xy[kLeftEye]) * 0.5), cv::Vec3b(3, 3, 3));
  EXPECT_EQ(at(xy[kLeftEye]), cv::Vec3b(0, 0, 0));  // black centre of the marker
  EXPECT_GT(at(xy[kLeftEye] + cv::Point2d(3, 0))[1], 150);  // white ring
  // Shoulders to left hip (limb 6) is drawn in the spine colour.
  EXPECT_EQ(at((xy[kLeftShoulder] + xy[kLeftHip]) * 0.5), cv::Vec3b(80, 240, 120));

  // Positions are truncated: (10.9, -0.5) is drawn at (10, 0).
  const auto single = [&](cv::Point2d p) {
    std::vector<cv::Point2d> pts(kKeypointCount, cv::Point2d(600, 600));
    std::vector<double> c(kKeypointCount, 0.0);
    pts[kNose] = p;
    c[kNose] = 0.9;
    cv::Mat m = canvas();
    t->_draw_baby_skeleton(m, std::nullopt, pts, c);
    return m;
  };
  EXPECT_TRUE(same(single({10.9, -0.5}), single({10, 0})));
  EXPECT_FALSE(same(single({10.9, -0.5}), single({11, 0})));

  // Chest region with its caption, at least 15 px down.
  const auto chest_at = [&](cv::Point first, int caption_y) {
    cv::Mat m = canvas();
    const std::vector<std::vector<cv::Point>> poly = {{first, first + cv::Point(40, 0), first + cv::Point(40, 40)}};
    cv::polylines(m, poly, true, cv::Scalar(255, 255, 0), 2, cv::LINE_AA);
    cv::putText(m, "ROI Tho", cv::Point(first.x, caption_y), cv::FONT_HERSHEY_SIMPLEX, 0.4, cv::Scalar(255, 255, 0), 1,
                cv::LINE_AA);
    return m;
  };
  const std::vector<double> none_seen(kKeypointCount, 0.0);
  for (const auto& [first, caption_y] : {std::pair{cv::Point(120, 12), 15}, std::pair{cv::Point(120, 200), 196}}) {
    t->last_chest_poly = std::vector<cv::Point>{first, first + cv::Point(40, 0), first + cv::Point(40, 40)};
    cv::Mat m = canvas();
    t->_draw_baby_skeleton(m, std::nullopt, xy, none_seen);
    EXPECT_TRUE(same(m, chest_at(first, caption_y))) << first;
    EXPECT_FALSE(same(m, chest_at(first, caption_y + 1))) << first;
  }

  // Fewer than 17 points or confidences: nothing at all, not even the chest.
  for (const auto& [pts, c] : {std::pair{std::vector<cv::Point2d>(16, {50, 50}), conf},
                               std::pair{xy, std::vector<double>{}}}) {
    cv::Mat m = canvas();
    t->_draw_baby_skeleton(m, std::nullopt, pts, c);
    EXPECT_TRUE(same(m, canvas()));
  }
}

namespace {

// A bright picture (left alone by the night enhancement) of one colour.
cv::Mat plain(int w, int h, cv::Vec3b c) { return cv::Mat(h, w, CV_8UC3, cv::Scalar(c[0], c[1], c[2])); }

// A pixel of each tile away from its badge.
cv::Vec3b tile_pixel(const cv::Mat& mosaic, int tile) {
  return mosaic.at<cv::Vec3b>(512 * (tile / 2) + 400, 512 * (tile % 2) + 400);
}

// Pixels on each edge of a tile (the badge covers its top-left corner).
std::vector<cv::Vec3b> tile_corners(const cv::Mat& mosaic, int tile) {
  const int x = 512 * (tile % 2), y = 512 * (tile / 2);
  return {mosaic.at<cv::Vec3b>(y + 511, x), mosaic.at<cv::Vec3b>(y + 511, x + 511),
          mosaic.at<cv::Vec3b>(y, x + 511), mosaic.at<cv::Vec3b>(y + 100, x)};
}

}  // namespace

TEST(CryMosaic, TilesBadgesAndHistoryWindows) {
  const cv::Mat current = plain(1280, 720, {200, 200, 200});
  // Ages 6.0 ... 0.5 s; each history frame its own bright colour.
  const double ages[] = {6.0, 5.5, 5.0, 3.0, 2.8, 2.5, 2.0, 1.0, 0.5};
  std::vector<std::pair<double, cv::Mat>> history;
  // Now is 0.0, so every age is exact.
  for (int i = 0; i < 9; ++i) history.emplace_back(-ages[i], plain(640, 360, cv::Vec3b(150, 150, 160 + 10 * i)));
  const cv::Mat mosaic = build_cry_audit_mosaic(current, cv::Mat(), history, std::nullopt, 0.0);
  ASSERT_EQ(mosaic.size(), cv::Size(1024, 1024));
  ASSERT_EQ(mosaic.type(), CV_8UC3);
  EXPECT_EQ(tile_pixel(mosaic, 0), cv::Vec3b(150, 150, 170));  // the 5.5 s entry
  EXPECT_EQ(tile_pixel(mosaic, 1), cv::Vec3b(150, 150, 210));  // the 2.5 s entry
  EXPECT_EQ(tile_pixel(mosaic, 2), cv::Vec3b(200, 200, 200));
  EXPECT_EQ(tile_pixel(mosaic, 3), cv::Vec3b(200, 200, 200));  // the middle of the frame
  // The host picks on the times alone (the 5.5 s and 2.5 s entries) and composes from those two.
  const auto picked = cry_audit_history_indices(entry_times(history), 0.0);
  ASSERT_EQ(picked.size(), 2u);
  EXPECT_EQ(picked[0], std::optional<size_t>(1));
  EXPECT_EQ(picked[1], std::optional<size_t>(5));
  EXPECT_TRUE(same(compose_cry_audit_mosaic(current, cv::Mat(), history[1].second, history[5].second, std::nullopt),
                   mosaic));

  // Each badge as drawn on its own: label and border colour at their place.
  const char* labels[4] = {"[1] T - 3.5s (Truoc su kien)", "[2] T - 1.5s (Khoi phat am thanh)",
                           "[3] T - 0.0s (Toan canh hien tai)", "[4] Can canh Mat & Than (100%)"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_STREQ(kCryAuditBadges[i].label, labels[i]);
    cv::Mat tile(512, 512, CV_8UC3, cv::Scalar(0, 0, 0));
    draw_cry_audit_badge(tile, labels[i], kCryAuditBadges[i].border);
    const cv::Rect badge(8, 8, 293, 35);
    EXPECT_TRUE(same(mosaic(badge + cv::Point(512 * (i % 2), 512 * (i / 2))), tile(badge))) << labels[i];
  }
  EXPECT_EQ(kCryAuditBadges[0].border, cv::Scalar(148, 163, 184));
  EXPECT_EQ(kCryAuditBadges[3].border, cv::Scalar(56, 189, 248));

  // Window edges: exactly 2.8 s and 5.5 s belong to tile 1, exactly 1.0 s to tile 2; younger
  // entries fall back to the current frame.
  struct Window {
    std::vector<double> ages;
    cv::Vec3b t1, t2;
  } windows[] = {
      {{2.8, 1.0}, {150, 150, 160}, {150, 150, 170}},
      {{5.5}, {150, 150, 160}, {200, 200, 200}},
      {{0.9, 0.2}, {200, 200, 200}, {200, 200, 200}},
      {{}, {200, 200, 200}, {200, 200, 200}},
  };
  for (const auto& w : windows) {
    std::vector<std::pair<double, cv::Mat>> hist;
    for (size_t i = 0; i < w.ages.size(); ++i)
      hist.emplace_back(-w.ages[i], plain(640, 360, cv::Vec3b(150, 150, static_cast<uchar>(160 + 10 * i))));
    const cv::Mat m = build_cry_audit_mosaic(current, cv::Mat(), hist, std::nullopt, 0.0);
    EXPECT_EQ(tile_pixel(m, 0), w.t1) << w.ages.size();
    EXPECT_EQ(tile_pixel(m, 1), w.t2) << w.ages.size();
  }
}

TEST(CryMosaic, CloseUpSources) {
  const cv::Vec3b mark(90, 220, 250), bg(200, 200, 200);
  struct Case {
    const char* name;
    std::optional<std::array<int, 4>> face;
    cv::Rect crop;  // the part of the frame tile 4 must show
  } cases[] = {
      {"face [600, 300, 680, 380]", std::array<int, 4>{600, 300, 680, 380}, cv::Rect(560, 260, 160, 160)},
      {"face [0, 0, 30, 30]", std::array<int, 4>{0, 0, 30, 30}, cv::Rect(0, 0, 45, 45)},
      {"face [0, 0, 20, 20]: the middle", std::array<int, 4>{0, 0, 20, 20}, cv::Rect(320, 180, 640, 360)},
      {"no face: the middle", std::nullopt, cv::Rect(320, 180, 640, 360)},
  };
  for (const auto& c : cases) {
    cv::Mat frame = plain(1280, 720, bg);
    frame(c.crop).setTo(cv::Scalar(mark[0], mark[1], mark[2]));
    const cv::Mat m = build_cry_audit_mosaic(frame, cv::Mat(), {}, c.face, 0.0);
    for (const cv::Vec3b& p : tile_corners(m, 3)) EXPECT_EQ(p, mark) << c.name;
    // Marked one pixel short on any side, a corner shows the background: the crop is exactly that.
    const cv::Rect shrunk[4] = {{c.crop.x + 1, c.crop.y, c.crop.width - 1, c.crop.height},
                                {c.crop.x, c.crop.y, c.crop.width - 1, c.crop.height},
                                {c.crop.x, c.crop.y + 1, c.crop.width, c.crop.height - 1},
                                {c.crop.x, c.crop.y, c.crop.width, c.crop.height - 1}};
    for (const cv::Rect& s : shrunk) {
      cv::Mat f = plain(1280, 720, bg);
      f(s).setTo(cv::Scalar(mark[0], mark[1], mark[2]));
      const auto corners = tile_corners(build_cry_audit_mosaic(f, cv::Mat(), {}, c.face, 0.0), 3);
      EXPECT_NE(std::count(corners.begin(), corners.end(), mark), 4) << c.name << " " << s;
    }
  }

  // A caller's crop wins; an empty one is ignored.
  const cv::Mat frame = plain(1280, 720, bg);
  EXPECT_EQ(tile_pixel(build_cry_audit_mosaic(frame, plain(30, 50, mark), {}, std::nullopt, 0.0), 3), mark);
  EXPECT_EQ(tile_pixel(build_cry_audit_mosaic(frame, cv::Mat(), {}, std::nullopt, 0.0), 3), bg);
}

TEST(CryMosaic, NewPictureFromTheTrackersFrames) {
  TrackerHome home;
  auto t = make_tracker(home.path());
  // Nothing published: built from a black 1280 x 720 frame, each tile brightened for the night.
  cv::Mat m = t->create_cry_audit_mosaic();
  ASSERT_EQ(m.size(), cv::Size(1024, 1024));
  const cv::Vec3b night = enhance_low_light(cv::Mat::zeros(512, 512, CV_8UC3), 2.5).at<cv::Vec3b>(400, 400);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(tile_pixel(m, i), night);

  // The latest raw frame, and the last face box; the inputs stay as they were and share no pixels.
  const cv::Mat raw = plain(1280, 720, {200, 200, 200});
  raw(cv::Rect(560, 260, 160, 160)).setTo(cv::Scalar(90, 220, 250));
  t->_publish_frames(raw.clone(), plain(1280, 720, {0, 0, 255}));
  t->last_face_box.set(std::array<int, 4>{600, 300, 680, 380});
  m = t->create_cry_audit_mosaic();
  EXPECT_EQ(tile_pixel(m, 2), cv::Vec3b(200, 200, 200));
  EXPECT_EQ(tile_pixel(m, 3), cv::Vec3b(90, 220, 250));

  const cv::Mat given = raw.clone(), crop = plain(64, 64, {10, 20, 30});
  const cv::Mat given_before = given.clone(), crop_before = crop.clone();
  m = t->create_cry_audit_mosaic(given, crop);
  EXPECT_TRUE(same(given, given_before));
  EXPECT_TRUE(same(crop, crop_before));
  for (const cv::Mat& in : {given, crop}) EXPECT_TRUE(m.dataend <= in.datastart || m.datastart >= in.dataend);
}
