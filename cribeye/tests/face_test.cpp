// The face side of perception: the baby-face search over three turns of the picture, the covered
// nose-and-mouth test and the body box derived from a face alone.
#include "tracker_fixture.hpp"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <functional>
#include <tuple>

using namespace somnara;
using namespace somnara::cribeye_test;

namespace {

const cv::Scalar kBlue(255, 0, 0);      // strongly saturated, not skin
const cv::Scalar kGrey(128, 128, 128);  // neither skin, nor dark, nor saturated
const cv::Scalar kDark(30, 30, 30);     // grey below 68

// Paints the first n pixels of a rectangle, row by row.
void paint(cv::Mat& img, cv::Rect r, const cv::Scalar& colour, int n) {
  const cv::Vec3b c(static_cast<uchar>(colour[0]), static_cast<uchar>(colour[1]), static_cast<uchar>(colour[2]));
  for (int i = 0; i < n; ++i) img.at<cv::Vec3b>(r.y + i / r.width, r.x + i % r.width) = c;
}

// A detector whose rows come from a function of the picture searched.
class ScriptedDetector final : public FaceDetector {
 public:
  explicit ScriptedDetector(std::function<cv::Mat(const cv::Mat&)> fn) : fn_(std::move(fn)) {}
  cv::Mat detect(const cv::Mat& bgr) override { return fn_(bgr); }

 private:
  std::function<cv::Mat(const cv::Mat&)> fn_;
};

cv::Mat row(float x, float y, float w, float h, float score, const std::vector<cv::Point2f>& lm = {}) {
  cv::Mat r(1, 15, CV_32F, cv::Scalar(0));
  r.at<float>(0, 0) = x;
  r.at<float>(0, 1) = y;
  r.at<float>(0, 2) = w;
  r.at<float>(0, 3) = h;
  for (size_t i = 0; i < lm.size() && i < 5; ++i) {
    r.at<float>(0, static_cast<int>(4 + 2 * i)) = lm[i].x;
    r.at<float>(0, static_cast<int>(5 + 2 * i)) = lm[i].y;
  }
  r.at<float>(0, 14) = score;
  return r;
}

// Landmarks of a face box, as shares of its width and height (right eye, left eye, nose, mouth corners).
const cv::Point2f kLandmarkShares[5] = {{0.3f, 0.35f}, {0.7f, 0.35f}, {0.5f, 0.55f}, {0.35f, 0.75f}, {0.65f, 0.75f}};

// Finds every marked pattern standing upright: a skin-coloured block with a blue bar along its top.
cv::Mat upright_patterns(const cv::Mat& img) {
  cv::Mat skin = skin_mask(img), blue;
  cv::inRange(img, cv::Scalar(200, 0, 0), cv::Scalar(255, 60, 60), blue);
  cv::Mat labels, stats, centroids;
  const int n = cv::connectedComponentsWithStats(skin, labels, stats, centroids);
  cv::Mat out;
  for (int i = 1; i < n; ++i) {
    const cv::Rect r(stats.at<int>(i, 0), stats.at<int>(i, 1), stats.at<int>(i, 2), stats.at<int>(i, 3));
    if (r.area() < 100) continue;
    const cv::Rect above = cv::Rect(r.x, r.y - 4, r.width, 3) & cv::Rect(0, 0, img.cols, img.rows);
    if (above.area() == 0 || cv::countNonZero(blue(above)) < above.area() / 2) continue;
    std::vector<cv::Point2f> lm;
    for (const cv::Point2f& s : kLandmarkShares) lm.emplace_back(r.x + s.x * r.width, r.y + s.y * r.height);
    out.push_back(row(static_cast<float>(r.x), static_cast<float>(r.y), static_cast<float>(r.width),
                      static_cast<float>(r.height), 0.9f, lm));
  }
  return out;
}

// The marked pattern: 100 x 120, a 10 px blue bar on top of a 100 x 110 skin block.
cv::Mat pattern() {
  cv::Mat p(120, 100, CV_8UC3, kSkin);
  p(cv::Rect(0, 0, 100, 10)).setTo(kBlue);
  return p;
}

// A tracker whose face detector is `fn` (through the loader seam), in a 1280 x 720 setting.
struct FaceTracker {
  explicit FaceTracker(std::function<cv::Mat(const cv::Mat&)> fn) {
    home.dir.write("models/face_detection_yunet.onnx", "stand-in");
    VisionRuntime rt;
    rt.face_loader = [fn](const fs::path&, cv::Size) { return std::make_unique<ScriptedDetector>(fn); };
    t = make_tracker(home.path(), {}, {}, std::move(rt));
  }
  TrackerHome home;
  std::unique_ptr<VisionTracker> t;
};

// Rows given in full-frame pixels, answered on the upright pass only (the half-size picture is wider
// than tall there).
std::function<cv::Mat(const cv::Mat&)> upright_rows(std::vector<std::array<float, 5>> rows) {
  return [rows](const cv::Mat& img) {
    cv::Mat out;
    if (img.cols < img.rows) return out;
    for (const auto& r : rows) out.push_back(row(r[0] / 2, r[1] / 2, r[2] / 2, r[3] / 2, r[4]));
    return out;
  };
}

}  // namespace

TEST(FaceSearch, FindsTurnedFacesInUprightFramePixels) {
  FaceTracker ft(upright_patterns);
  ASSERT_TRUE(ft.t->has_face_detector());
  const cv::Point at(600, 300);
  struct Case {
    cv::RotateFlags turn;  // how the pattern lies in the frame
    const char* orient;    // the pass that sees it upright
    // A point (px, py) of the upright pattern in the frame (the pattern is 100 wide, 120 tall).
    std::function<cv::Point2f(float, float)> place;
  } cases[] = {
      {cv::ROTATE_90_COUNTERCLOCKWISE, "90_cw", [&](float px, float py) { return cv::Point2f(at.x + py, at.y + 99 - px); }},
      {cv::ROTATE_90_CLOCKWISE, "90_ccw", [&](float px, float py) { return cv::Point2f(at.x + 119 - py, at.y + px); }},
  };
  for (const auto& c : cases) {
    cv::Mat frame(720, 1280, CV_8UC3, kGrey), turned;
    cv::rotate(pattern(), turned, c.turn);
    turned.copyTo(frame(cv::Rect(at, turned.size())));
    const FaceSearch s = ft.t->_detect_baby_face(frame);
    ASSERT_TRUE(s.best_baby_face) << c.orient;
    const BabyFaceInfo& f = *s.best_baby_face;
    EXPECT_EQ(f.orient, c.orient);
    // The skin block (rows 10..119 of the pattern) in frame pixels.
    const cv::Point2f a = c.place(0, 10), b = c.place(99, 119);
    const cv::Rect2f block(cv::Point2f(std::min(a.x, b.x), std::min(a.y, b.y)),
                           cv::Point2f(std::max(a.x, b.x) + 1, std::max(a.y, b.y) + 1));
    EXPECT_NEAR(f.bbox[0], block.x, 4) << c.orient;
    EXPECT_NEAR(f.bbox[1], block.y, 4) << c.orient;
    EXPECT_NEAR(f.bbox[2], block.width, 4) << c.orient;
    EXPECT_NEAR(f.bbox[3], block.height, 4) << c.orient;
    ASSERT_EQ(f.landmarks.size(), 5u);
    for (int i = 0; i < 5; ++i) {
      const cv::Point2f want = c.place(kLandmarkShares[i].x * 100, 10 + kLandmarkShares[i].y * 110);
      EXPECT_NEAR(f.landmarks[i].x, want.x, 4) << c.orient << " landmark " << i;
      EXPECT_NEAR(f.landmarks[i].y, want.y, 4) << c.orient << " landmark " << i;
    }
    EXPECT_FALSE(s.has_adult_face);
  }

  // Equal scores: upright before counter-clockwise before clockwise.
  cv::Mat frame(720, 1280, CV_8UC3, kGrey), t1, t2;
  cv::rotate(pattern(), t1, cv::ROTATE_90_CLOCKWISE);
  cv::rotate(pattern(), t2, cv::ROTATE_90_COUNTERCLOCKWISE);
  t2.copyTo(frame(cv::Rect(cv::Point(800, 300), t2.size())));
  EXPECT_EQ(ft.t->_detect_baby_face(frame).best_baby_face->orient, "90_cw");
  t1.copyTo(frame(cv::Rect(cv::Point(600, 300), t1.size())));
  EXPECT_EQ(ft.t->_detect_baby_face(frame).best_baby_face->orient, "90_ccw");
  pattern().copyTo(frame(cv::Rect(cv::Point(400, 300), cv::Size(100, 120))));
  EXPECT_EQ(ft.t->_detect_baby_face(frame).best_baby_face->orient, "0");
}

// One face found by the upright pass and by the turned ones, the turned ones scoring it higher (a
// large baby lying face up by day): it is upright, with the best score a pass gave it. A face only a
// turned pass finds stays turned.
TEST(FaceSearch, AFaceTheUprightPassFoundIsUprightWhateverTheTurnedOnesScored) {
  // The face's box in full-frame pixels is centred on the picture: at half size [280 140 80 80],
  // which either turn of the half-size picture (360 x 640) places at [140 280 80 80].
  const auto passes = [](float upright, float turned) {
    return [=](const cv::Mat& img) {
      cv::Mat out;
      if (img.cols < img.rows) out.push_back(row(140, 280, 80, 80, turned));
      else if (upright > 0) out.push_back(row(280, 140, 80, 80, upright));
      return out;
    };
  };
  cv::Mat frame(720, 1280, CV_8UC3, kGrey);
  frame.rowRange(680, 720).setTo(kBlue);  // a picture in colour
  frame(cv::Rect(560, 280, 160, 160)).setTo(kSkin);

  FaceTracker both(passes(0.72f, 0.89f));
  const FaceSearch s = both.t->_detect_baby_face(frame);
  ASSERT_TRUE(s.best_baby_face);
  EXPECT_EQ(s.best_baby_face->orient, "0");
  EXPECT_EQ(s.best_baby_face->bbox, (std::array<int, 4>{560, 280, 160, 160}));
  EXPECT_FLOAT_EQ(static_cast<float>(s.best_baby_face->conf), 0.89f);

  FaceTracker turned_only(passes(0.0f, 0.89f));
  ASSERT_TRUE(turned_only.t->_detect_baby_face(frame).best_baby_face);
  EXPECT_NE(turned_only.t->_detect_baby_face(frame).best_baby_face->orient, "0");
}

TEST(FaceSearch, GeneratedYunetMapsTheSquareBackInAllThreePasses) {
  TrackerHome home;
  fs::copy_file(data_file("tiny_yunet.onnx"), home.path() / "models" / "face_detection_yunet.onnx");
  auto t = make_tracker(home.path());
  ASSERT_TRUE(t->has_face_detector());
  // A 48 x 48 light skin square on the 16 px grid: 24 x 24 on the 8 px grid of every half-size pass.
  // The background is dim enough for the model, not dark enough to count as hair.
  cv::Mat frame(720, 1280, CV_8UC3, cv::Scalar(100, 100, 100));
  const cv::Rect square(640, 320, 48, 48);
  frame(square).setTo(cv::Scalar(190, 210, 245));
  frame.rowRange(690, 720).setTo(kBlue);  // a picture in colour, where the skin test tells
  const std::vector<FaceCandidate> found = find_face_candidates(*t->face_detector(), frame);
  ASSERT_EQ(found.size(), 3u);
  const char* orients[3] = {"0", "90_ccw", "90_cw"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(found[i].orient, orients[i]);
    // Turned passes land within a half-size pixel and a rounding (3 px) of the upright box.
    EXPECT_NEAR(found[i].box[0], square.x, 3) << orients[i];
    EXPECT_NEAR(found[i].box[1], square.y, 3) << orients[i];
    EXPECT_EQ(found[i].box[2], 48) << orients[i];
    EXPECT_EQ(found[i].box[3], 48) << orients[i];
  }
  // The three are equally good: the upright one is chosen.
  const FaceSearch s = t->_detect_baby_face(frame);
  ASSERT_TRUE(s.best_baby_face);
  EXPECT_EQ(s.best_baby_face->orient, "0");
  EXPECT_EQ(s.best_baby_face->bbox, (std::array<int, 4>{640, 320, 48, 48}));
}

TEST(FaceSearch, RealDetectorFindsAFace) {
  const fs::path model = shared_file("models/face_detection_yunet_2022.onnx");
  if (!fs::exists(model)) GTEST_SKIP() << "no real face model here";
  // Photographs of people that Debian ships; each found one is pasted into a grey crib frame.
  struct Picture {
    const char* path;
    int face_x, face_y;  // top-left of the face in the picture
  } pictures[] = {
      {"/usr/lib/python3/dist-packages/skimage/data/astronaut.png", 178, 58},
      {"/usr/share/doc/opencv-doc/examples/data/messi5.jpg", 220, 91},
  };
  int tried = 0;
  for (const Picture& p : pictures) {
    if (!fs::exists(p.path)) continue;
    ++tried;
    TrackerHome home;
    fs::copy_file(model, home.path() / "models" / "face_detection_yunet.onnx");
    auto t = make_tracker(home.path());
    cv::Mat frame(720, 1280, CV_8UC3, kGrey);
    const cv::Mat picture = cv::imread(p.path);
    picture.copyTo(frame(cv::Rect(384, 104, picture.cols, picture.rows)));
    const FaceSearch s = t->_detect_baby_face(frame);
    ASSERT_TRUE(s.best_baby_face) << p.path;
    EXPECT_NEAR(s.best_baby_face->bbox[0], 384 + p.face_x, 20) << p.path;
    EXPECT_NEAR(s.best_baby_face->bbox[1], 104 + p.face_y, 20) << p.path;
  }
  if (tried == 0) GTEST_SKIP() << "no photograph of a person here";
}

namespace {
// The crib of the face cases: x 320..1152, y 72..648 of 1280 x 720.
SafeZone crib_of_the_face_cases() {
  SafeZone zone;
  zone.left = 0.25;
  zone.right = 0.9;
  zone.top = 0.1;
  zone.bottom = 0.9;
  return zone;
}
}  // namespace

TEST(FaceSearch, SizeSkinHairCribAndAdultRules) {
  // The face box's pixels: `skin` share skin-coloured, `dark` share dark, the rest neutral grey.
  struct Case {
    const char* name;
    std::array<float, 4> box;  // as the detector reports it, full-frame pixels
    double skin, dark;
    bool kept, adult;
    double bonus;  // rank_score - conf
    std::array<int, 4> bbox;
  } cases[] = {
      {"80 x 90, skin 0.2, dark 0.3, in the crib", {400, 300, 80, 90}, 0.2, 0.3, true, false, 0.53, {400, 300, 80, 90}},
      {"35 px wide", {400, 300, 35, 60}, 1.0, 0.0, false, false, 0, {}},
      {"36 x 36", {400, 300, 36, 36}, 1.0, 0.0, true, false, 0.35, {400, 300, 36, 36}},
      {"skin 0.029", {400, 300, 100, 100}, 0.029, 0.0, false, false, 0, {}},
      {"skin 0.03", {400, 300, 100, 100}, 0.03, 0.0, true, false, 0.35, {400, 300, 100, 100}},
      {"dark 0.03", {400, 300, 100, 100}, 0.5, 0.03, true, false, 0.53, {400, 300, 100, 100}},
      {"dark 0.65", {400, 300, 100, 100}, 0.3, 0.65, true, false, 0.53, {400, 300, 100, 100}},
      {"dark 0.66", {400, 300, 100, 100}, 0.3, 0.66, true, false, 0.35, {400, 300, 100, 100}},
      {"231 wide: adult", {400, 200, 231, 100}, 0.5, 0.0, false, true, 0, {400, 200, 231, 100}},
      {"230 wide: baby", {400, 200, 230, 100}, 0.5, 0.0, true, false, 0.35, {400, 200, 230, 100}},
      {"181 high: adult", {400, 200, 100, 181}, 0.5, 0.0, false, true, 0, {400, 200, 100, 181}},
      {"180 high: baby", {400, 200, 100, 180}, 0.5, 0.0, true, false, 0.35, {400, 200, 100, 180}},
      {"starts at x -10", {-10, 300, 60, 60}, 1.0, 0.0, true, false, 0.0, {0, 300, 60, 60}},
      // The crib zone's left edge is x 320: a centre at 290 is within the 40 px margin, 270 is not.
      {"centre 30 px outside the crib", {270, 300, 40, 40}, 1.0, 0.0, true, false, 0.35, {270, 300, 40, 40}},
      {"centre 50 px outside the crib", {250, 300, 40, 40}, 1.0, 0.0, true, false, 0.0, {250, 300, 40, 40}},
  };
  for (const auto& c : cases) {
    FaceTracker ft(upright_rows({{c.box[0], c.box[1], c.box[2], c.box[3], 0.8f}}));
    ft.t->set_safe_zone(crib_of_the_face_cases());
    ft.t->crib_zone_known = false;  // the picture's share sizes a face where no crib is known
    cv::Mat frame(720, 1280, CV_8UC3, kGrey);
    frame.rowRange(680, 720).setTo(kBlue);  // a coloured floor: a picture in colour, where skin tells
    const cv::Rect r = cv::Rect(static_cast<int>(c.box[0]), static_cast<int>(c.box[1]), static_cast<int>(c.box[2]),
                                static_cast<int>(c.box[3])) &
                       cv::Rect(0, 0, 1280, 720);
    const int n = static_cast<int>(r.area());
    const int n_skin = static_cast<int>(std::lround(c.skin * n)), n_dark = static_cast<int>(std::lround(c.dark * n));
    paint(frame, r, kDark, n_skin + n_dark);
    paint(frame, r, kSkin, n_skin);
    const FaceSearch s = ft.t->_detect_baby_face(frame);
    EXPECT_EQ(s.best_baby_face.has_value(), c.kept) << c.name;
    EXPECT_EQ(s.has_adult_face, c.adult) << c.name;
    const std::optional<std::array<int, 4>> adult_box = c.adult ? std::optional(c.bbox) : std::nullopt;
    EXPECT_EQ(s.best_adult_face, adult_box) << c.name;
    if (s.best_baby_face) {
      EXPECT_NEAR(s.best_baby_face->rank_score, s.best_baby_face->conf + c.bonus, 1e-6) << c.name;
      EXPECT_EQ(s.best_baby_face->bbox, c.bbox) << c.name;
      EXPECT_EQ(s.best_baby_face->orient, "0");
    }
  }

  // Against the family's crib (x 320..1152, y 72..648) a face lying in it or across its rail (86 px)
  // up to 0.4 of its size is a baby's, seen close; past that, or away from it, the picture's share
  // decides. Half the picture's height is no face at all.
  for (const auto& [box, kept, adult] : {std::tuple{cv::Rect(600, 250, 127, 197), true, false},
                                          std::tuple{cv::Rect(600, 150, 231, 230), true, false},
                                          std::tuple{cv::Rect(600, 150, 200, 240), false, true},
                                          std::tuple{cv::Rect(0, 300, 232, 120), false, true},
                                          std::tuple{cv::Rect(500, 0, 630, 662), false, false}}) {
    FaceTracker ft(upright_rows({{static_cast<float>(box.x), static_cast<float>(box.y), static_cast<float>(box.width),
                                  static_cast<float>(box.height), 0.8f}}));
    ft.t->set_safe_zone(crib_of_the_face_cases());
    cv::Mat frame(720, 1280, CV_8UC3, kGrey);
    frame(box).setTo(kSkin);
    const FaceSearch s = ft.t->_detect_baby_face(frame);
    EXPECT_EQ(s.best_baby_face.has_value(), kept) << box;
    EXPECT_EQ(s.has_adult_face, adult) << box;
  }

  // A picture without colour (an infrared camera's at night) shows no skin anywhere: a face the
  // detector is sure of is kept without it, a weak one (hair, a neck, a cloth as often) is not, and the
  // size rules still apply.
  for (const auto& [box, score, kept, adult] : {std::tuple{cv::Rect(400, 300, 100, 100), 0.8f, true, false},
                                                 std::tuple{cv::Rect(400, 300, 100, 100), 0.6f, false, false},
                                                 std::tuple{cv::Rect(400, 200, 231, 100), 0.8f, false, true}}) {
    FaceTracker ft(upright_rows({{static_cast<float>(box.x), static_cast<float>(box.y), static_cast<float>(box.width),
                                  static_cast<float>(box.height), score}}));
    cv::Mat frame(720, 1280, CV_8UC3, kGrey);
    frame(box).setTo(cv::Scalar(150, 150, 150));
    const FaceSearch s = ft.t->_detect_baby_face(frame);
    EXPECT_EQ(s.best_baby_face.has_value(), kept) << box;
    EXPECT_EQ(s.has_adult_face, adult) << box;
  }

  // The record keeps its keys in order; two adult faces: the first found is reported.
  FaceTracker ft(upright_rows({{100, 100, 250, 250, 0.5f}, {600, 100, 250, 250, 0.99f}, {400, 400, 60, 60, 0.5f}}));
  cv::Mat frame(720, 1280, CV_8UC3, kSkin);
  const FaceSearch s = ft.t->_detect_baby_face(frame);
  EXPECT_TRUE(s.has_adult_face);
  EXPECT_EQ(s.best_adult_face, (std::array<int, 4>{100, 100, 250, 250}));
  ASSERT_TRUE(s.best_baby_face);
  EXPECT_EQ(s.best_baby_face->to_json().dump(),
            R"({"bbox":[400,400,60,60],"conf":0.5,"rank_score":0.85,)"
            R"("landmarks":[[0.0,0.0],[0.0,0.0],[0.0,0.0],[0.0,0.0],[0.0,0.0]],"skin_ratio":1.0,)"
            R"("orient":"0","in_crib":true})");

  // No detector: nothing, without looking at the frame.
  TrackerHome home;
  EXPECT_FALSE(make_tracker(home.path())->_detect_baby_face(cv::Mat()).best_baby_face);
}

// The detector also reads round outlines as faces (a helmet held at the chest, a hooded blanket).
// An outline at least 0.6 of the width and of the height of a person of the pose network, with its
// centre on that person, is the person's body and goes; faces, and outlines off every person, stay.
// A face the detector is certain of on the upright picture stays on a person boxed round the head
// alone (a night picture's small baby).
TEST(FaceSearch, OutlinesAsLargeAsTheirPersonAreNoFaces) {
  PoseResult r;
  r.persons.push_back(PosePerson{.box = {500, 300, 660, 460}});  // 160 x 160
  struct Case {
    const char* name;
    std::array<int, 4> box;  // x, y, width, height
    double conf;
    const char* orient;
    bool kept;
  } cases[] = {
      {"a baby's face on the body", {560, 310, 40, 44}, 0.6, "90_ccw", true},
      {"the body read as a face", {490, 290, 180, 190}, 0.6, "90_ccw", false},
      {"0.6 of the width and height", {520, 320, 96, 96}, 0.6, "90_ccw", false},
      {"just under 0.6 in height", {520, 320, 96, 95}, 0.6, "90_ccw", true},
      {"wide but flat (a face seen sideways)", {500, 360, 150, 60}, 0.6, "90_ccw", true},
      {"as large, but its centre off the body", {700, 300, 160, 160}, 0.6, "90_ccw", true},
      {"a certain upright face on a person boxed round the head", {520, 330, 110, 120}, 0.93, "0", true},
      {"an uncertain upright one", {520, 330, 110, 120}, 0.85, "0", false},
      {"a certain one found turned", {520, 330, 110, 120}, 0.95, "90_cw", false},
  };
  for (const Case& c : cases) {
    const std::vector<FaceCandidate> out =
        without_body_outlines({FaceCandidate{.box = c.box, .conf = c.conf, .orient = c.orient}}, r);
    EXPECT_EQ(out.size(), c.kept ? 1u : 0u) << c.name;
  }
  EXPECT_EQ(without_body_outlines({FaceCandidate{.box = {490, 290, 180, 190}}}, PoseResult{}).size(), 1u)
      << "without a person to compare with, every candidate stays";
}

TEST(Obstruction, AirwayBoxAndVerdicts) {
  // Face (100, 100, 40, 45) without landmarks: airway centre (120, 135), half sizes 15 x 15, so the
  // airway box is x 105..134, y 120..149 (900 pixels); the face holds 1800.
  const std::array<int, 4> face = {100, 100, 40, 45};
  const cv::Rect face_r(100, 100, 40, 45), airway(105, 120, 30, 30);
  struct Case {
    const char* name;
    int face_skin_above_airway;  // skin pixels in the face's top rows
    int airway_skin;             // skin pixels at the top of the airway (also inside the face)
    int airway_blue;             // saturated pixels after them
    bool obstructed;
    double sat;
  } cases[] = {
      // face 144/1800 = 0.08 and airway 36/900 = 0.04, but the nose and mouth (x 110..129, y 122..140)
      // lie under the blue while the face shows skin: a cloth over them, whatever the airway's shares.
      {"skin at 0.08 and 0.04, nose and mouth under blue", 108, 36, 864, true, 0.0},
      {"face one pixel under 0.08", 107, 36, 864, true, 0.0},
      // With too little skin in the face to tell a cloth (0.04), the airway's shares decide.
      {"face skin 0.04, airway 0.04", 36, 36, 864, false, 0.96},
      {"airway skin 0.02, 46 % saturated", 0, 18, 414, true, 0.46},
      {"airway skin 0.02, 45 % saturated", 0, 18, 405, false, 0.45},
      {"vivid blue cloth", 0, 0, 900, true, 1.0},
      {"grey cloth", 0, 0, 0, false, 0.0},
  };
  for (const auto& c : cases) {
    cv::Mat frame(400, 400, CV_8UC3, kGrey);
    paint(frame, face_r, kSkin, c.face_skin_above_airway);
    paint(frame, airway, kSkin, c.airway_skin);
    for (int i = c.airway_skin; i < c.airway_skin + c.airway_blue; ++i)
      frame.at<cv::Vec3b>(airway.y + i / 30, airway.x + i % 30) = cv::Vec3b(255, 0, 0);
    const auto [obstructed, sat] = VisionTracker::_check_body_obstruction(frame, std::nullopt, face);
    EXPECT_EQ(obstructed, c.obstructed) << c.name;
    EXPECT_DOUBLE_EQ(sat, c.sat) << c.name;
  }

  // Where the airway box goes: measured by a blue square that fills exactly the expected box.
  struct Box {
    const char* name;
    std::array<int, 4> face;
    std::vector<cv::Point2f> landmarks;
    cv::Rect airway;
  } boxes[] = {
      {"face (10, 20, 100, 120)", {10, 20, 100, 120}, {}, cv::Rect(cv::Point(22, 71), cv::Point(98, 155))},
      {"20 px face: rx 12", {100, 100, 20, 40}, {}, cv::Rect(cv::Point(98, 117), cv::Point(122, 145))},
      {"four landmarks are none", {10, 20, 100, 120}, {{0, 0}, {0, 0}, {0, 0}, {0, 0}},
       cv::Rect(cv::Point(22, 71), cv::Point(98, 155))},
      // Eyes and mouth at one point: the airway is centred on the mouth.
      {"no direction", {10, 20, 100, 120}, {{50, 50}, {50, 50}, {0, 0}, {50, 50}, {50, 50}},
       cv::Rect(cv::Point(12, 8), cv::Point(88, 92))},
      // Mouth 40 px right of the eyes: the centre moves 15 px further right (0.15 x 100).
      {"head on its side", {10, 20, 100, 120}, {{40, 40}, {40, 60}, {0, 0}, {80, 40}, {80, 60}},
       cv::Rect(cv::Point(57, 8), cv::Point(133, 92))},
  };
  for (const auto& b : boxes) {
    // All blue inside the expected box: the airway lies within it; with any edge row or column
    // turned grey the share drops, so the airway reaches every edge.
    cv::Mat frame(300, 300, CV_8UC3, kGrey);
    frame(b.airway).setTo(kBlue);
    EXPECT_EQ(VisionTracker::_check_body_obstruction(frame, std::nullopt, b.face, b.landmarks),
              std::make_pair(true, 1.0))
        << b.name;
    const cv::Rect edges[4] = {{b.airway.x, b.airway.y, 1, b.airway.height},
                               {b.airway.br().x - 1, b.airway.y, 1, b.airway.height},
                               {b.airway.x, b.airway.y, b.airway.width, 1},
                               {b.airway.x, b.airway.br().y - 1, b.airway.width, 1}};
    for (const cv::Rect& e : edges) {
      cv::Mat f = frame.clone();
      f(e).setTo(kGrey);
      EXPECT_LT(VisionTracker::_check_body_obstruction(f, std::nullopt, b.face, b.landmarks).second, 1.0)
          << b.name << " " << e;
    }
  }
  // An airway box wholly outside the frame.
  EXPECT_EQ(VisionTracker::_check_body_obstruction(cv::Mat(50, 50, CV_8UC3, kBlue), std::nullopt, {200, 200, 40, 40}),
            std::make_pair(false, 0.0));
}

// A face of 80 x 100 px with its forehead, its ears' rows and a neck below it bare, and a cloth laid
// from just above the eyes to the chin: whatever the cloth's colour except skin's, its nose and
// mouth are covered. The airway box reaches down onto the bare neck, whose skin made such a cloth
// read as clear, and only vivid cloth counted as a cover.
TEST(Obstruction, ClothOfAnyColourOverNoseAndMouth) {
  const std::array<int, 4> face = {100, 100, 80, 100};
  std::vector<cv::Point2f> landmarks;
  for (const cv::Point2f& s : kLandmarkShares) landmarks.emplace_back(100 + s.x * 80, 100 + s.y * 100);
  const cv::Rect cloth(100, 125, 80, 80);  // from above the eyes (y 135) past the mouth (y 175) to the chin
  struct Case {
    const char* name;
    cv::Scalar skin;  // the face's and neck's colour
    std::function<void(cv::Mat&)> lay;
    bool covered;
  } cases[] = {
      {"bare face", kSkin, [](cv::Mat&) {}, false},
      {"white muslin with a grey check", kSkin,
       [&](cv::Mat& f) {
         f(cloth).setTo(cv::Scalar(234, 238, 238));
         for (int x = cloth.x; x < cloth.br().x; x += 8) f(cv::Rect(x, cloth.y, 1, cloth.height)).setTo(kGrey);
       },
       true},
      {"light blue", kSkin, [&](cv::Mat& f) { f(cloth).setTo(cv::Scalar(230, 198, 168)); }, true},
      {"grey", kSkin, [&](cv::Mat& f) { f(cloth).setTo(kGrey); }, true},
      {"dark navy, still lit", kSkin, [&](cv::Mat& f) { f(cloth).setTo(cv::Scalar(90, 50, 40)); }, true},
      {"vivid blue", kSkin, [&](cv::Mat& f) { f(cloth).setTo(kBlue); }, true},
      // What is no cover: a shadow (dark), a dummy over the lips alone, and a grey night picture,
      // in which no face shows skin.
      {"a dark shadow", kSkin, [&](cv::Mat& f) { f(cloth).setTo(kDark); }, false},
      {"a dummy over the lips", kSkin, [&](cv::Mat& f) { f(cv::Rect(124, 168, 32, 16)).setTo(kBlue); }, false},
      {"grey night picture, light cloth", cv::Scalar(120, 120, 120),
       [&](cv::Mat& f) { f(cloth).setTo(cv::Scalar(230, 230, 230)); }, false},
  };
  for (const auto& c : cases) {
    cv::Mat frame(400, 300, CV_8UC3, cv::Scalar(60, 70, 90));  // a dark mattress
    frame(cv::Rect(100, 100, 80, 100)).setTo(c.skin);          // the face
    frame(cv::Rect(115, 200, 50, 60)).setTo(c.skin);           // the neck
    c.lay(frame);
    EXPECT_EQ(VisionTracker::_check_body_obstruction(frame, std::nullopt, face, landmarks).first, c.covered)
        << c.name;
  }
}

TEST(BodyFromFace, DirectionChestAndBody) {
  TrackerHome home;
  auto t = make_tracker(home.path());
  BabyFaceInfo face;
  face.bbox = {100, 100, 40, 40};
  face.landmarks = {{110, 110}, {130, 110}, {120, 120}, {112, 130}, {128, 130}};

  auto [body, chest] = t->_derive_infant_from_face(face, 720, 1280);
  EXPECT_EQ(*t->smoothed_spine_u.get(), cv::Point2f(0, 1));
  EXPECT_EQ(*t->last_chest_poly, (std::vector<cv::Point>{{136, 146}, {104, 146}, {104, 178}, {136, 178}}));
  EXPECT_EQ(chest, (std::array<int, 4>{104, 146, 136, 178}));
  EXPECT_EQ(body, (std::array<int, 4>{91, 98, 148, 214}));

  // A stored direction within 60 degrees is blended 3:1; at exactly 60 degrees or reversed it is not.
  struct Case {
    cv::Point2f stored, expected;
  } cases[] = {
      {{0.6f, 0.8f}, {0.468f, 0.884f}},
      {{0.0f, -1.0f}, {0.0f, 1.0f}},
      {{std::sqrt(3.0f) / 2, 0.5f}, {0.0f, 1.0f}},
  };
  for (const auto& c : cases) {
    t->smoothed_spine_u.set(c.stored);
    t->_derive_infant_from_face(face, 720, 1280);
    const cv::Point2f u = *t->smoothed_spine_u.get();
    EXPECT_NEAR(u.x, c.expected.x, 1e-3) << c.stored;
    EXPECT_NEAR(u.y, c.expected.y, 1e-3) << c.stored;
  }

  // Lying sideways (mouth to the right of the eyes): a horizontal body.
  t->smoothed_spine_u.set(std::nullopt);
  face.landmarks = {{110, 110}, {110, 130}, {120, 120}, {130, 112}, {130, 128}};
  std::tie(body, chest) = t->_derive_infant_from_face(face, 720, 1280);
  EXPECT_EQ(chest, (std::array<int, 4>{146, 104, 178, 136}));
  EXPECT_EQ(body, (std::array<int, 4>{98, 91, 214, 148}));

  // Against the left edge: the chest centre stays 20 px in, the boxes start at 0 at the lowest.
  t->smoothed_spine_u.set(std::nullopt);
  face.bbox = {0, 300, 20, 20};
  face.landmarks = {{5, 305}, {15, 305}, {10, 310}, {5, 315}, {15, 315}};
  std::tie(body, chest) = t->_derive_infant_from_face(face, 720, 1280);
  EXPECT_EQ(chest[0], 4);  // centre x 20, half-width 16
  EXPECT_EQ(body[0], 0);

  // Too few landmarks: an error, nothing changed.
  const auto before = t->smoothed_spine_u.get();
  face.landmarks.pop_back();
  EXPECT_THROW(t->_derive_infant_from_face(face, 720, 1280), std::invalid_argument);
  EXPECT_EQ(t->smoothed_spine_u.get(), before);
}
