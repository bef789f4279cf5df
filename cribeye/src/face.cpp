// The face side of perception: the baby-face search over three turns of the picture, the test for a
// covered nose and mouth, and a body box with a chest region derived from a face alone.
#include "cribeye/vision_tracker.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace somnara {

Record BabyFaceInfo::to_json() const {
  Record r = Record::object();
  r["bbox"] = Record::array({bbox[0], bbox[1], bbox[2], bbox[3]});
  r["conf"] = conf;
  r["rank_score"] = rank_score;
  Record pts = Record::array();
  for (const cv::Point2f& p : landmarks)
    pts.push_back(Record::array({static_cast<double>(p.x), static_cast<double>(p.y)}));
  r["landmarks"] = std::move(pts);
  r["skin_ratio"] = skin_ratio;
  r["orient"] = orient;
  r["in_crib"] = in_crib;
  return r;
}

// ---- face search ------------------------------------------------------------------------------------

namespace {

// The detector works on a half-size picture; every coordinate is scaled back by this factor.
constexpr double kHalf = 0.5;

enum class Turn { kUpright, kCounterClockwise, kClockwise };

// Maps one detector row of the searched picture back to the upright full frame. sw x sh is the size
// of the half-size picture before it was turned.
FaceCandidate map_row(const cv::Mat& faces, int row, Turn turn, int sw, int sh) {
  const float* f = faces.ptr<float>(row);
  const double x = f[0], y = f[1], bw = f[2], bh = f[3];
  // A point (u, v) of the counter-clockwise picture is (sw - 1 - v, u) of the upright half-size one;
  // one of the clockwise picture is (v, sh - 1 - u).
  const auto upright = [&](double u, double v) -> cv::Point2d {
    switch (turn) {
      case Turn::kCounterClockwise: return {sw - 1 - v, u};
      case Turn::kClockwise: return {v, sh - 1 - u};
      default: return {u, v};
    }
  };
  double bx = x, by = y, bwu = bw, bhu = bh;
  if (turn == Turn::kCounterClockwise) {
    bx = sw - 1 - (y + bh);
    by = x;
    std::swap(bwu, bhu);
  } else if (turn == Turn::kClockwise) {
    bx = y;
    by = sh - 1 - (x + bw);
    std::swap(bwu, bhu);
  }
  FaceCandidate c;
  c.box = {trunc_pixel(bx / kHalf), trunc_pixel(by / kHalf), trunc_pixel(bwu / kHalf), trunc_pixel(bhu / kHalf)};
  for (int i = 0; i < 5; ++i) {
    const cv::Point2d p = upright(f[4 + 2 * i], f[5 + 2 * i]);
    c.landmarks.emplace_back(static_cast<float>(p.x / kHalf), static_cast<float>(p.y / kHalf));
  }
  c.conf = f[14];
  c.orient = turn == Turn::kUpright ? "0" : turn == Turn::kCounterClockwise ? "90_ccw" : "90_cw";
  return c;
}

}  // namespace

FaceSearchPasses::FaceSearchPasses(FaceDetector& detector, const cv::Mat& frame) : detector_(detector) {
  const int sw = static_cast<int>(frame.cols * kHalf), sh = static_cast<int>(frame.rows * kHalf);
  cv::resize(frame, half_, cv::Size(sw, sh));
}

void FaceSearchPasses::run(int pass) {
  static constexpr Turn kTurns[kPasses] = {Turn::kUpright, Turn::kCounterClockwise, Turn::kClockwise};
  const Turn turn = kTurns[pass];
  cv::Mat searched = half_;
  if (turn == Turn::kCounterClockwise) cv::rotate(half_, searched, cv::ROTATE_90_COUNTERCLOCKWISE);
  if (turn == Turn::kClockwise) cv::rotate(half_, searched, cv::ROTATE_90_CLOCKWISE);
  const cv::Mat faces = detector_.detect(searched);
  std::vector<FaceCandidate>& out = found_[pass];
  out.clear();
  if (faces.empty()) return;
  if (faces.cols < 15 || faces.type() != CV_32F) throw std::runtime_error("face detector rows are not 15 floats");
  for (int r = 0; r < faces.rows; ++r) out.push_back(map_row(faces, r, turn, half_.cols, half_.rows));
}

std::vector<FaceCandidate> FaceSearchPasses::candidates() const {
  std::vector<FaceCandidate> out;
  for (const std::vector<FaceCandidate>& f : found_) out.insert(out.end(), f.begin(), f.end());
  return out;
}

std::vector<FaceCandidate> find_face_candidates(FaceDetector& detector, const cv::Mat& frame) {
  FaceSearchPasses passes(detector, frame);
  for (int pass = 0; pass < FaceSearchPasses::kPasses; ++pass) passes.run(pass);
  return passes.candidates();
}

FaceSearch VisionTracker::_detect_baby_face(const cv::Mat& frame) {
  if (!face_detector_) return {};
  return judge_face_candidates(frame, find_face_candidates(*face_detector_, frame));
}

FaceSearch VisionTracker::judge_face_candidates(const cv::Mat& frame, const std::vector<FaceCandidate>& raw) {
  FaceSearch out;
  const int h = frame.rows, w = frame.cols;

  std::vector<BabyFaceInfo> babies;
  // On a picture without colour no box shows skin: the skin test cannot tell a face from anything.
  const bool colour = raw.empty() || picture_has_colour(frame);
  // The family's crib, where known, measures a face lying in it.
  const std::optional<cv::Rect> crib =
      crib_zone_known.load() ? std::optional(cv::boundingRect(_get_safe_zone_polygon(w, h))) : std::nullopt;
  for (const FaceCandidate& c : raw) {
    // Moved inside the frame with the size kept; cut only at the right and bottom edges.
    const int fx = std::max(0, c.box[0]), fy = std::max(0, c.box[1]);
    const int fw = std::min(c.box[2], w - fx), fh = std::min(c.box[3], h - fy);
    if (fw < 36 || fh < 36) continue;
    // Half the picture's height: no face, whoever's (the detector answered a close camera's empty crib
    // with a "face" of 630 x 660 px).
    if (fh > 0.5 * h) continue;
    const bool in_crib = _is_point_in_safe_zone(fx + fw / 2.0, fy + fh / 2.0, w, h, 40.0);
    const double skin = _check_skin_in_roi(frame, fx, fy, fx + fw, fy + fh);
    if (colour && skin < 0.03) continue;

    // Some dark hair above a baby's face; an all-dark box is no face at all.
    double hair_bonus = 0.0;
    cv::Mat grey;
    cv::cvtColor(frame(cv::Rect(fx, fy, fw, fh)), grey, cv::COLOR_BGR2GRAY);
    cv::Mat dark;
    cv::compare(grey, 68, dark, cv::CMP_LT);
    const double dark_ratio = static_cast<double>(cv::countNonZero(dark)) / static_cast<double>(grey.total());
    if (dark_ratio >= 0.03 && dark_ratio <= 0.65) hair_bonus = 0.18;

    // A face this large is an adult's leaning over the crib; against the family's crib, a face lying in
    // it or across its rail (as a person is measured) up to 0.4 of its height is a baby's (a camera
    // close to the crib shows a baby's face 197 px tall in a 720p picture, past the 180 px a picture's
    // share allows, at 0.29 of the crib).
    const bool baby_sized = crib && fh <= 0.4 * crib->height && fw <= 0.4 * crib->width &&
                            in_or_across_crib(cv::Rect2d(fx, fy, fw, fh), *crib);
    if (!baby_sized && (fw > 0.18 * w || fh > 0.25 * h)) {
      if (!out.has_adult_face) out.best_adult_face = std::array<int, 4>{fx, fy, fw, fh};
      out.has_adult_face = true;
      continue;
    }
    // Without the skin test a weak "face" is as likely the back of a head, a neck or a cloth (the
    // detector answers those at 0.38-0.63): on a grey picture only a face it is sure of is a baby's.
    if (!colour && c.conf < kClearFaceScore) continue;
    BabyFaceInfo b;
    b.bbox = {fx, fy, fw, fh};
    b.conf = c.conf;
    b.rank_score = c.conf + hair_bonus + (in_crib ? 0.35 : 0.0);
    b.landmarks = c.landmarks;
    b.skin_ratio = skin;
    b.orient = c.orient;
    b.in_crib = in_crib;
    babies.push_back(std::move(b));
  }
  // A face the upright pass found is upright, though a turned pass scored the same face higher (a
  // large baby face up by day: upright 0.72-0.75, turned 0.74-0.89 at the same place). Taken as
  // turned, it made the network's reading of the baby untrusted on every frame, and the body, pose
  // and face rules ran on a body guessed from the face. The upright one stands for the face, with the
  // best score any pass gave it.
  const auto same_face = [](const BabyFaceInfo& a, const BabyFaceInfo& b) {
    const auto centre_in = [](const BabyFaceInfo& p, const BabyFaceInfo& q) {
      const double cx = p.bbox[0] + p.bbox[2] / 2.0, cy = p.bbox[1] + p.bbox[3] / 2.0;
      return q.bbox[0] <= cx && cx <= q.bbox[0] + q.bbox[2] && q.bbox[1] <= cy && cy <= q.bbox[1] + q.bbox[3];
    };
    return centre_in(a, b) && centre_in(b, a);
  };
  for (BabyFaceInfo& upright : babies) {
    if (upright.orient != "0") continue;
    for (const BabyFaceInfo& turned : babies)
      if (turned.orient != "0" && same_face(upright, turned) && turned.conf > upright.conf) {
        upright.rank_score += turned.conf - upright.conf;
        upright.conf = turned.conf;
      }
  }
  std::vector<BabyFaceInfo> faces;
  for (const BabyFaceInfo& f : babies) {
    const bool found_upright = f.orient != "0" && std::any_of(babies.begin(), babies.end(), [&](const BabyFaceInfo& u) {
                                 return u.orient == "0" && same_face(u, f);
                               });
    if (!found_upright) faces.push_back(f);
  }
  babies = std::move(faces);
  // Equal scores keep the order found: upright first, then counter-clockwise, then clockwise.
  std::stable_sort(babies.begin(), babies.end(),
                   [](const BabyFaceInfo& a, const BabyFaceInfo& b) { return a.rank_score > b.rank_score; });
  if (!babies.empty()) out.best_baby_face = std::move(babies.front());
  return out;
}

// ---- covered nose and mouth -------------------------------------------------------------------------

namespace {

// A face shows at least this share of skin in its box when it is seen in colour: a face the face
// search keeps shows 0.03 or more, one in view 0.5 or more, one with a cloth from the eyes to the
// chin 0.18-0.3 (its forehead, ears and neck) on the crib scenes.
constexpr double kFaceSkinForCover = 0.05;
// Of the nose-and-mouth box, the share that must be lit (HSV value 40 or more) colour other than
// skin's for a cloth; a shadow is dark or still skin-coloured.
constexpr double kNoseMouthClothShare = 0.5;

}  // namespace

cv::Rect nose_and_mouth_box(const std::array<int, 4>& face, const std::vector<cv::Point2f>& landmarks, cv::Size frame) {
  const double fx = face[0], fy = face[1], fw = face[2], fh = face[3];
  double x1 = fx + 0.25 * fw, x2 = fx + 0.75 * fw, y1 = fy + 0.5 * fh, y2 = fy + 0.92 * fh;
  if (landmarks.size() >= 5) {
    const double margin = 0.1 * std::max(fw, fh);
    x1 = x2 = landmarks[2].x;
    y1 = y2 = landmarks[2].y;
    for (int i = 3; i < 5; ++i) {
      x1 = std::min<double>(x1, landmarks[i].x), x2 = std::max<double>(x2, landmarks[i].x);
      y1 = std::min<double>(y1, landmarks[i].y), y2 = std::max<double>(y2, landmarks[i].y);
    }
    x1 -= margin, y1 -= margin, x2 += margin, y2 += margin;
  }
  if (!(std::isfinite(x1) && std::isfinite(y1) && std::isfinite(x2) && std::isfinite(y2))) return {};
  const cv::Rect box(cv::Point(trunc_pixel(std::clamp(x1, -1.0, frame.width + 1.0)),
                               trunc_pixel(std::clamp(y1, -1.0, frame.height + 1.0))),
                     cv::Point(trunc_pixel(std::clamp(x2, -1.0, frame.width + 1.0)),
                               trunc_pixel(std::clamp(y2, -1.0, frame.height + 1.0))));
  return box & cv::Rect(0, 0, frame.width, frame.height);
}

namespace {

// Nose and mouth under a cloth: hardly any skin in their box, and mostly lit colour.
bool cloth_over_nose_and_mouth(const cv::Mat& frame, const std::array<int, 4>& face,
                               const std::vector<cv::Point2f>& landmarks) {
  const cv::Rect box = nose_and_mouth_box(face, landmarks, frame.size());
  if (box.area() < 16) return false;
  const cv::Mat crop = frame(box);
  const cv::Mat skin = skin_mask(crop);
  cv::Mat hsv, lit;
  cv::cvtColor(crop, hsv, cv::COLOR_BGR2HSV);
  cv::inRange(hsv, cv::Scalar(0, 0, 40), cv::Scalar(180, 255, 255), lit);
  const double area = static_cast<double>(box.area());
  const double skin_share = cv::countNonZero(skin) / area;
  const double cloth_share = cv::countNonZero(lit & ~skin) / area;
  return skin_share < kCoveredNoseMouthSkin && cloth_share >= kNoseMouthClothShare;
}

}  // namespace

std::pair<bool, double> VisionTracker::_check_body_obstruction(const cv::Mat& frame,
                                                               const std::optional<std::array<int, 4>>& /*body_box*/,
                                                               const std::array<int, 4>& face_bbox,
                                                               const std::vector<cv::Point2f>& landmarks) {
  const int h = frame.rows, w = frame.cols;
  const int fx = face_bbox[0], fy = face_bbox[1], fw = face_bbox[2], fh = face_bbox[3];
  int airway_cx = 0, airway_cy = 0;
  if (landmarks.size() >= 5) {
    // A little past the mouth along the face's own eyes-to-mouth direction, so a turned head is followed.
    const cv::Point2d eye_mid = (cv::Point2d(landmarks[0]) + cv::Point2d(landmarks[1])) * 0.5;
    const cv::Point2d mouth_mid = (cv::Point2d(landmarks[3]) + cv::Point2d(landmarks[4])) * 0.5;
    const cv::Point2d v = mouth_mid - eye_mid;
    const cv::Point2d u = v / std::max(std::hypot(v.x, v.y), 0.00001);
    airway_cx = trunc_pixel(mouth_mid.x + 0.15 * fw * u.x);
    airway_cy = trunc_pixel(mouth_mid.y + 0.15 * fh * u.y);
  } else {
    airway_cx = trunc_pixel(fx + 0.5 * fw);
    airway_cy = trunc_pixel(fy + 0.78 * fh);
  }
  const int rx = std::max(12, static_cast<int>(fw * 0.38)), ry = std::max(12, static_cast<int>(fh * 0.35));
  const int ax1 = std::max(0, airway_cx - rx), ay1 = std::max(0, airway_cy - ry);
  const int ax2 = std::min(w, airway_cx + rx), ay2 = std::min(h, airway_cy + ry);
  if (ax2 <= ax1 || ay2 <= ay1) return {false, 0.0};

  const double face_skin = _check_skin_in_roi(frame, fx, fy, fx + fw, fy + fh);
  // A cloth over nose and mouth of any colour but skin's. The airway box above reaches well below
  // the mouth, onto the chin and the neck: with the neck in view (a cloth laid from the eyes to the
  // chin) it showed skin and counted as clear, and only vivid colours counted as a cover, so a
  // white, cream, grey or light-blue cloth (the commonest near a baby) never did. The nose and the
  // mouth themselves are looked at: no skin there, and mostly lit colour (a cloth, not a shadow),
  // while the rest of the face shows skin (a colour picture of a face, not a grey night one).
  if (face_skin >= kFaceSkinForCover && cloth_over_nose_and_mouth(frame, face_bbox, landmarks))
    return {true, 0.0};
  const double airway_skin = _check_skin_in_roi(frame, ax1, ay1, ax2, ay2);
  // Skin at the airway of a face that shows skin: nothing covers it.
  if (face_skin >= 0.08 && airway_skin >= 0.04) return {false, 0.0};

  // Vivid, not dark colour of any hue: a blanket or a toy rather than a shadow.
  cv::Mat hsv, high_sat;
  cv::cvtColor(frame(cv::Rect(ax1, ay1, ax2 - ax1, ay2 - ay1)), hsv, cv::COLOR_BGR2HSV);
  cv::inRange(hsv, cv::Scalar(0, 85, 40), cv::Scalar(180, 255, 255), high_sat);
  const double sat_ratio =
      static_cast<double>(cv::countNonZero(high_sat)) / static_cast<double>((ax2 - ax1) * (ay2 - ay1));
  return {airway_skin < 0.025 && sat_ratio > 0.45, sat_ratio};
}

// ---- body from a face -------------------------------------------------------------------------------

std::pair<std::array<int, 4>, std::array<int, 4>> VisionTracker::_derive_infant_from_face(
    const BabyFaceInfo& face_info, int frame_h, int frame_w) {
  const std::vector<cv::Point2f>& lm = face_info.landmarks;
  if (lm.size() < 5) throw std::invalid_argument("the face has fewer than five landmarks");
  const std::array<int, 4>& b = face_info.bbox;

  // Head-to-feet direction: from the eyes towards the mouth.
  const cv::Point2f eye_mid = (lm[0] + lm[1]) * 0.5f, mouth_mid = (lm[3] + lm[4]) * 0.5f;
  const cv::Point2f v = mouth_mid - eye_mid;
  const double v_len = std::hypot(static_cast<double>(v.x), static_cast<double>(v.y));
  cv::Point2f u = v_len < 0.001 ? cv::Point2f(0.0f, 1.0f)
                                : cv::Point2f(static_cast<float>(v.x / v_len), static_cast<float>(v.y / v_len));
  // Eased towards the stored direction only when the two agree within 60 degrees; a flip is taken at once.
  if (const std::optional<cv::Point2f> s = smoothed_spine_u.get()) {
    const double d = static_cast<double>(s->x) * u.x + static_cast<double>(s->y) * u.y;
    if (d > 0.5) {
      const cv::Point2f m = *s * 0.75f + u * 0.25f;
      const float len = std::max(std::hypot(m.x, m.y), 0.0001f);
      u = m / len;
    }
  }
  if (!std::isfinite(u.x) || !std::isfinite(u.y)) throw std::domain_error("face landmarks are not finite");
  smoothed_spine_u.set(u);

  const cv::Point2f n(-u.y, u.x);
  const cv::Point2f c(static_cast<float>(b[0] + b[2] / 2.0), static_cast<float>(b[1] + b[3] / 2.0));
  const float len = static_cast<float>(std::max(b[2], b[3]));

  // Chest rectangle just below the face, its centre kept 20 px inside the frame.
  cv::Point2f k = c + u * (1.05f * len);
  k.x = std::clamp(k.x, 20.0f, static_cast<float>(frame_w - 20));
  k.y = std::clamp(k.y, 20.0f, static_cast<float>(frame_h - 20));
  const float a = std::max(0.38f * len, 16.0f), bl = std::max(0.35f * len, 16.0f);
  std::vector<cv::Point> chest;
  for (const cv::Point2f& p : {k - n * a - u * bl, k + n * a - u * bl, k + n * a + u * bl, k - n * a + u * bl})
    chest.emplace_back(trunc_pixel(p.x), trunc_pixel(p.y));
  int cx1 = chest[0].x, cy1 = chest[0].y, cx2 = chest[0].x, cy2 = chest[0].y;
  for (const cv::Point& p : chest) {
    cx1 = std::min(cx1, p.x);
    cy1 = std::min(cy1, p.y);
    cx2 = std::max(cx2, p.x);
    cy2 = std::max(cy2, p.y);
  }
  const std::array<int, 4> chest_roi = {std::max(0, cx1), std::max(0, cy1), std::min(frame_w, cx2),
                                        std::min(frame_h, cy2)};
  last_chest_poly = std::move(chest);

  // Body from a little above the face centre (the crown) to 2.35 head lengths towards the feet.
  const float across = std::max(0.72f * len, 28.0f);
  const cv::Point2f body[4] = {c - n * across - u * (0.55f * len), c + n * across - u * (0.55f * len),
                               c + n * across + u * (2.35f * len), c - n * across + u * (2.35f * len)};
  float bx1 = body[0].x, by1 = body[0].y, bx2 = body[0].x, by2 = body[0].y;
  for (const cv::Point2f& p : body) {
    bx1 = std::min(bx1, p.x);
    by1 = std::min(by1, p.y);
    bx2 = std::max(bx2, p.x);
    by2 = std::max(by2, p.y);
  }
  const std::array<int, 4> body_box = {std::max(0, trunc_pixel(bx1)), std::max(0, trunc_pixel(by1)),
                                       std::min(frame_w, trunc_pixel(bx2)), std::min(frame_h, trunc_pixel(by2))};
  return {body_box, chest_roi};
}

}  // namespace somnara
