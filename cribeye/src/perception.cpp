// Per-frame perception: the crib zone (working polygon, point test, validation, commit, eased drawing
// polygon), the skin-colour rule with the crib-occupancy test, the sleeping pose, keypoint and box
// smoothing, adult or infant measurements and the choice of the baby among the detected persons.
#include "cribeye/vision_tracker.hpp"

#include "common/config_store.hpp"
#include "common/coords.hpp"
#include "common/pynum.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace somnara {

namespace fs = std::filesystem;

SafeZone VisionTracker::safe_zone() const {
  std::lock_guard<std::mutex> g(zone_mutex_);
  return zone_;
}

void VisionTracker::set_safe_zone(SafeZone zone) {
  std::lock_guard<std::mutex> g(zone_mutex_);
  zone_ = std::move(zone);
  crib_zone_known = true;
}

Record VisionTracker::last_verified_safe_zone() const {
  std::lock_guard<std::mutex> g(zone_mutex_);
  return last_verified_safe_zone_;
}

namespace {

double must_number(const Record& v) {
  std::optional<double> n = coord_number(v);
  if (!n) throw std::invalid_argument("crib corner value is not a number: " + v.dump());
  return *n;
}

// An edge fraction of the rectangle; any value that cannot be cleaned takes the fixed default.
double clamp_edge(const Record& v, double default_v, double max_d) {
  std::optional<double> n = coord_number(v);
  if (!n) return default_v;
  try {
    return normalize_coord(*n, max_d);
  } catch (const std::domain_error&) {
    return default_v;
  }
}

}  // namespace

std::vector<cv::Point> VisionTracker::_get_safe_zone_polygon(int w, int h) const {
  const SafeZone z = safe_zone();
  std::vector<cv::Point> pts;
  if (z.polygon.is_array() && z.polygon.size() >= 3) {
    for (const Record& p : z.polygon) {
      if (!p.is_array() || p.size() < 2) throw std::invalid_argument("crib corner is not an [x, y] pair: " + p.dump());
      const double fx = normalize_coord(must_number(p[0]), w);
      const double fy = normalize_coord(must_number(p[1]), h);
      pts.emplace_back(static_cast<int>(fx * w), static_cast<int>(fy * h));
    }
    return pts;
  }
  const int x1 = static_cast<int>(clamp_edge(z.left, 0.15, w) * w);
  const int x2 = static_cast<int>(clamp_edge(z.right, 0.92, w) * w);
  const int y1 = static_cast<int>(clamp_edge(z.top, 0.18, h) * h);
  const int y2 = static_cast<int>(clamp_edge(z.bottom, 0.95, h) * h);
  return {{x1, y1}, {x2, y1}, {x2, y2}, {x1, y2}};
}

bool VisionTracker::_is_point_in_safe_zone(double px, double py, int w, int h, double margin_px) const {
  const std::vector<cv::Point> poly = _get_safe_zone_polygon(w, h);
  const double dist =
      cv::pointPolygonTest(poly, cv::Point2f(static_cast<float>(px), static_cast<float>(py)), true);
  return dist >= -margin_px;
}

bool VisionTracker::_validate_crib_polygon(const Record& pts, int w, int h, bool check_baby) const {
  if (!pts.is_array()) throw std::invalid_argument("the crib polygon must be a list of points");
  if (pts.size() != 4) return false;
  try {
    std::vector<cv::Point2f> poly;
    for (const Record& p : pts) {
      if (!p.is_array() || p.size() != 2) return false;
      std::optional<double> x = coord_number(p[0]), y = coord_number(p[1]);
      if (!x || !y) return false;
      const float fx = static_cast<float>(*x), fy = static_cast<float>(*y);
      if (!(fx >= 0.01f && fx <= 0.99f && fy >= 0.01f && fy <= 0.99f)) return false;
      poly.emplace_back(fx, fy);
    }
    if (!cv::isContourConvex(poly)) return false;
    const double area = cv::contourArea(poly);
    if (!(area >= 0.10 && area <= 0.88)) return false;
    if (!check_baby || !baby_detected) return true;
    const std::optional<std::array<double, 4>> box = last_baby_box.get();
    if (!box) return true;
    if (w == 0 || h == 0) return false;
    const double bcx = ((*box)[0] + (*box)[2]) / 2.0 / w;
    const double bcy = ((*box)[1] + (*box)[3]) / 2.0 / h;
    return cv::pointPolygonTest(poly, cv::Point2f(static_cast<float>(bcx), static_cast<float>(bcy)), false) >= 0;
  } catch (const std::exception&) {
    return false;
  }
}

void VisionTracker::_commit_safe_zone(const Record& pts) {
  // Every point is read before anything changes: a malformed polygon leaves the zone as it was.
  if (!pts.is_array() || pts.empty()) throw std::invalid_argument("the crib polygon must be a non-empty list of points");
  double xmin = 0, xmax = 0, ymin = 0, ymax = 0;
  bool first = true;
  for (const Record& p : pts) {
    if (!p.is_array() || p.size() < 2 || !p[0].is_number() || !p[1].is_number())
      throw std::invalid_argument("crib corner is not a pair of numbers: " + p.dump());
    const double x = p[0].get<double>(), y = p[1].get<double>();
    if (first) {
      xmin = xmax = x;
      ymin = ymax = y;
      first = false;
    }
    xmin = std::min(xmin, x);
    xmax = std::max(xmax, x);
    ymin = std::min(ymin, y);
    ymax = std::max(ymax, y);
  }
  SafeZone z;
  z.polygon = pts;
  z.left = py_round(xmin, 3);
  z.right = py_round(xmax, 3);
  z.top = py_round(ymin, 3);
  z.bottom = py_round(ymax, 3);
  {
    std::lock_guard<std::mutex> g(zone_mutex_);
    zone_ = z;
    last_verified_safe_zone_ = pts;
    initial_crib_calibrated = true;
    crib_zone_known = true;
  }

  // Keep the zone across restarts. The configuration store's lock and atomic write keep the web
  // core's saves and ours from losing each other's keys; a missing file is not created.
  const fs::path config_path = install_dir_ / "config.json";
  std::lock_guard<std::recursive_mutex> file_lock(ConfigStore::lock_for(config_path));
  std::error_code ec;
  if (!fs::exists(config_path, ec) && !ec) return;
  ConfigUpdate r = ConfigStore::update(
      config_path,
      [&](Record& cfg) {
        cfg["safe_zone_left"] = z.left;
        cfg["safe_zone_right"] = z.right;
        cfg["safe_zone_top"] = z.top;
        cfg["safe_zone_bottom"] = z.bottom;
        cfg["safe_zone_polygon"] = z.polygon;
      },
      4);
  if (!r.ok) log("Lỗi lưu Safe Zone vào config.json: " + r.error);
}

std::vector<cv::Point> VisionTracker::_get_interpolated_crib_polygon(int w, int h) {
  const std::vector<cv::Point> working = _get_safe_zone_polygon(w, h);
  cv::Mat raw(static_cast<int>(working.size()), 2, CV_32F);
  for (size_t i = 0; i < working.size(); ++i) {
    raw.at<float>(static_cast<int>(i), 0) = static_cast<float>(working[i].x);
    raw.at<float>(static_cast<int>(i), 1) = static_cast<float>(working[i].y);
  }
  if (smoothed_crib_polygon_.empty() || smoothed_crib_polygon_.rows != raw.rows) {
    smoothed_crib_polygon_ = raw.clone();
  } else {
    cv::Mat diff;
    cv::absdiff(smoothed_crib_polygon_, raw, diff);
    double max_diff = 0;
    cv::minMaxLoc(diff, nullptr, &max_diff);
    if (max_diff > 0.8) {
      // Each frame closes 22 % of the gap, so a changed zone glides instead of jumping.
      for (int r = 0; r < raw.rows; ++r)
        for (int c = 0; c < 2; ++c) {
          float& old = smoothed_crib_polygon_.at<float>(r, c);
          old = old + (raw.at<float>(r, c) - old) * 0.22f;
        }
    } else {
      smoothed_crib_polygon_ = raw.clone();
    }
  }
  std::vector<cv::Point> out;
  for (int r = 0; r < smoothed_crib_polygon_.rows; ++r)
    out.emplace_back(static_cast<int>(smoothed_crib_polygon_.at<float>(r, 0)),
                     static_cast<int>(smoothed_crib_polygon_.at<float>(r, 1)));
  return out;
}

// ---- shared helpers -------------------------------------------------------------------------------

int trunc_pixel(double v) {
  if (!std::isfinite(v) || v <= static_cast<double>(std::numeric_limits<int>::min()) - 1.0 ||
      v >= static_cast<double>(std::numeric_limits<int>::max()) + 1.0)
    throw std::domain_error("pixel coordinate is not a usable number");
  return static_cast<int>(v);
}

std::vector<cv::Point2d> PosePerson::xy() const {
  std::vector<cv::Point2d> out;
  out.reserve(keypoints.size());
  for (const Keypoint& k : keypoints) out.emplace_back(k.x, k.y);
  return out;
}

std::vector<double> PosePerson::confidences() const {
  std::vector<double> out;
  out.reserve(keypoints.size());
  for (const Keypoint& k : keypoints) out.push_back(k.confidence);
  return out;
}

Record PersonInfo::to_json() const {
  Record r = Record::object();
  r["is_adult"] = is_adult;
  r["in_crib_zone"] = in_crib_zone;
  r["touches_border"] = touches_border;
  r["h_ratio"] = h_ratio;
  r["shoulder_w"] = shoulder_w;
  r["area_ratio"] = area_ratio;
  r["box_w"] = box_w;
  r["box_h"] = box_h;
  return r;
}

namespace {

// Mean confidence of the nose and both eyes, and of both shoulders.
double face_conf(const std::array<Keypoint, kKeypointCount>& k) {
  return (k[kNose].confidence + k[kLeftEye].confidence + k[kRightEye].confidence) / 3.0;
}
double torso_conf(const std::array<Keypoint, kKeypointCount>& k) {
  return (k[kLeftShoulder].confidence + k[kRightShoulder].confidence) / 2.0;
}

}  // namespace

double human_score(const PosePerson& p) {
  return p.confidence + 1.5 * face_conf(p.keypoints) + 1.2 * torso_conf(p.keypoints);
}

bool eye_absent(const std::vector<double>& confs, int eye) { return confs.at(static_cast<size_t>(eye)) < 0.2; }

double face_keypoint_mean(const std::vector<double>& confs) {
  return (confs.at(kNose) + confs.at(kLeftEye) + confs.at(kRightEye)) / 3.0;
}

double face_keypoint_mean(const std::array<Keypoint, kKeypointCount>& kpts) {
  return (kpts.at(kNose).confidence + kpts.at(kLeftEye).confidence + kpts.at(kRightEye).confidence) / 3.0;
}

bool grown_up_by_box(const PersonInfo& info) {
  if (info.standing_at_crib) return true;
  if (info.baby_sized_at_crib) return false;
  return info.h_ratio > 0.58 || info.area_ratio > 0.14 || (info.touches_border && (info.box_w > 180 || info.box_h > 220));
}

bool in_or_across_crib(const cv::Rect2d& box, const cv::Rect& crib) {
  const double margin = 0.15 * std::min(crib.width, crib.height);
  const cv::Rect2d grown(crib.x - margin, crib.y - margin, crib.width + 2 * margin, crib.height + 2 * margin);
  return (grown & box).area() > 0;
}

namespace {

// Whether the network's keypoints show a body upright in the picture: the head (nose, eyes and ears
// seen, confidence above 0.3) above the shoulders, the shoulders above the hips. None when fewer than
// two of the three are seen. A camera above the crib also sees a baby lying with its head towards the
// top of the picture upright, so this alone makes nobody a grown-up; a body seen otherwise (its head
// below its shoulders, or its hips above them) is not standing.
std::optional<bool> upright_by_keypoints(const std::array<Keypoint, kKeypointCount>& kpts) {
  constexpr double kSeen = 0.3;
  // The mean height of the seen keypoints among `parts`; none when none is seen.
  const auto height_of = [&](std::initializer_list<int> parts) -> std::optional<double> {
    double sum = 0;
    int n = 0;
    for (int k : parts)
      if (kpts[static_cast<size_t>(k)].confidence > kSeen) sum += kpts[static_cast<size_t>(k)].y, ++n;
    if (n == 0) return std::nullopt;
    return sum / n;
  };
  // Top to bottom of a standing body; each pair seen must keep that order.
  const std::optional<double> levels[] = {height_of({kNose, kLeftEye, kRightEye, kLeftEar, kRightEar}),
                                          height_of({kLeftShoulder, kRightShoulder}), height_of({kLeftHip, kRightHip})};
  int seen = 0;
  for (size_t i = 0; i < 3; ++i) {
    if (!levels[i]) continue;
    ++seen;
    for (size_t j = i + 1; j < 3; ++j)
      if (levels[j] && *levels[i] > *levels[j]) return false;
  }
  if (seen < 2) return std::nullopt;
  return true;
}

}  // namespace

CribMeasure measure_at_crib(const std::array<double, 4>& box, const std::array<Keypoint, kKeypointCount>& kpts,
                            const std::vector<cv::Point>& crib, int frame_w, int frame_h) {
  if (crib.size() < 3) return CribMeasure::kAway;
  const double bw = box[2] - box[0], bh = box[3] - box[1];
  if (!(bw > 0 && bh > 0)) return CribMeasure::kAway;
  const cv::Rect cr = cv::boundingRect(crib);
  if (!in_or_across_crib(cv::Rect2d(box[0], box[1], bw, bh), cr)) return CribMeasure::kAway;
  if (bw > 1.2 * cr.width || bh > 1.2 * cr.height) return CribMeasure::kUnmeasured;
  if (bh > cr.height && bh >= 2.0 * bw && upright_by_keypoints(kpts).value_or(true)) return CribMeasure::kStanding;
  // Cut by a border of the picture that the crib itself stays clear of. The network boxes a body that
  // goes on past the border up to the border itself (people cut by the picture's bottom, day and night:
  // 0-5 px short of it); a box that ends a little further in is the whole body, and is measured. (With
  // the 20 px of the picture-border rule, a baby past the rail at night, boxed 694-707 px down a 720 px
  // picture, was a grown-up on every other frame, and the frame said "held by a parent".)
  constexpr double kCut = 8.0, kCribAtBorder = 40.0;
  if ((box[0] < kCut && cr.x > kCribAtBorder) || (box[1] < kCut && cr.y > kCribAtBorder) ||
      (box[2] > frame_w - kCut && cr.br().x < frame_w - kCribAtBorder) ||
      (box[3] > frame_h - kCut && cr.br().y < frame_h - kCribAtBorder))
    return CribMeasure::kUnmeasured;
  // Shoulders within half the crib's extent along the line between them.
  const Keypoint& ls = kpts[kLeftShoulder];
  const Keypoint& rs = kpts[kRightShoulder];
  if (ls.confidence > 0.2 && rs.confidence > 0.2) {
    const double dx = std::abs(ls.x - rs.x), dy = std::abs(ls.y - rs.y), len = std::hypot(dx, dy);
    if (len > 0 && len > 0.5 * (dx / len * cr.width + dy / len * cr.height)) return CribMeasure::kUnmeasured;
  }
  return CribMeasure::kBabySized;
}

std::optional<bool> looks_like_bare_crib(const cv::Mat& frame, const std::array<double, 4>& box,
                                         const std::vector<cv::Point>& crib) {
  if (frame.empty() || crib.size() < 3) return std::nullopt;
  const cv::Rect bounds = cv::boundingRect(crib) & cv::Rect(0, 0, frame.cols, frame.rows);
  const cv::Rect place = cv::Rect(cv::Point(static_cast<int>(box[0]), static_cast<int>(box[1])),
                                  cv::Point(static_cast<int>(box[2]), static_cast<int>(box[3]))) &
                         bounds;
  if (place.area() < 64) return std::nullopt;
  const cv::Rect around =
      cv::Rect(place.x - place.width / 2, place.y - place.height / 2, 2 * place.width, 2 * place.height) & bounds;
  if (around.area() - place.area() < place.area() / 2) return std::nullopt;
  cv::Mat grey, blurred;
  cv::cvtColor(frame(around), grey, cv::COLOR_BGR2GRAY);
  cv::GaussianBlur(grey, blurred, cv::Size(5, 5), 0);
  // The sheet's light as it falls off across the crib (a lamp's fall-off, an infrared camera's darker
  // corners): a bend in x and y fitted to the sheet round the place, every fourth pixel.
  const cv::Rect inner = place - around.tl();
  const double sx = 2.0 / around.width, sy = 2.0 / around.height;
  const auto terms = [&](int x, int y, double* t) {
    const double u = x * sx - 1.0, v = y * sy - 1.0;
    t[0] = 1.0, t[1] = u, t[2] = v, t[3] = u * u, t[4] = v * v, t[5] = u * v;
  };
  cv::Mat ata = cv::Mat::zeros(6, 6, CV_64F), atb = cv::Mat::zeros(6, 1, CV_64F);
  for (int y = 0; y < blurred.rows; y += 4)
    for (int x = 0; x < blurred.cols; x += 4) {
      if (inner.contains({x, y})) continue;
      double t[6];
      terms(x, y, t);
      const double g = blurred.at<uchar>(y, x);
      for (int i = 0; i < 6; ++i) {
        atb.at<double>(i) += t[i] * g;
        for (int j = 0; j < 6; ++j) ata.at<double>(i, j) += t[i] * t[j];
      }
    }
  cv::Mat coef;
  if (!cv::solve(ata, atb, coef, cv::DECOMP_SVD)) return std::nullopt;
  // How the place and the sheet depart from that light: their mean and spread.
  double sums[2][3] = {};  // [place or sheet][count, sum, sum of squares]
  for (int y = 0; y < blurred.rows; y += 2)
    for (int x = 0; x < blurred.cols; x += 2) {
      double t[6];
      terms(x, y, t);
      double lit = 0.0;
      for (int i = 0; i < 6; ++i) lit += coef.at<double>(i) * t[i];
      const double d = blurred.at<uchar>(y, x) - lit;
      double* s = sums[inner.contains({x, y}) ? 0 : 1];
      s[0] += 1, s[1] += d, s[2] += d * d;
    }
  const auto spread = [](const double* s) {
    const double mean = s[1] / s[0];
    return std::sqrt(std::max(0.0, s[2] / s[0] - mean * mean));
  };
  const double place_off = sums[0][1] / sums[0][0];
  const double place_spread = spread(sums[0]), sheet_spread = spread(sums[1]);
  return std::abs(place_off) <= std::max(kBareCribGrey, 0.6 * sheet_spread) &&
         place_spread <= 1.3 * sheet_spread + kBareCribSpread;
}

PoseResult without_repeated_persons(PoseResult r) {
  const auto repeats = [&](const PosePerson& larger, const PosePerson& better) {
    const Keypoint& nose = larger.keypoints[kNose];
    return larger.confidence < better.confidence && holds_most_of(larger.box, better.box) &&
           nose_inside(better.box, nose.x, nose.y, nose.confidence);
  };
  std::vector<PosePerson> kept;
  for (size_t i = 0; i < r.persons.size(); ++i) {
    bool repeat = false;
    for (size_t j = 0; j < r.persons.size() && !repeat; ++j) repeat = j != i && repeats(r.persons[i], r.persons[j]);
    if (!repeat) kept.push_back(r.persons[i]);
  }
  r.persons = std::move(kept);
  return r;
}

bool face_keypoints_unseen(double face_mean, bool face_search_found_one) {
  return face_mean < 0.18 || (face_mean < 0.35 && !face_search_found_one);
}

double overlap_of_smaller(const std::array<double, 4>& a, const std::array<double, 4>& b) {
  const double iw = std::min(a[2], b[2]) - std::max(a[0], b[0]), ih = std::min(a[3], b[3]) - std::max(a[1], b[1]);
  if (!(iw > 0 && ih > 0)) return 0.0;
  const double smaller = std::min((a[2] - a[0]) * (a[3] - a[1]), (b[2] - b[0]) * (b[3] - b[1]));
  return smaller > 0 ? iw * ih / smaller : 0.0;
}

// ---- colour, skin and crib occupancy -----------------------------------------------------------------

bool picture_has_colour(const cv::Mat& bgr) {
  if (bgr.empty() || bgr.type() != CV_8UC3) return false;
  cv::Mat small;
  cv::resize(bgr, small, cv::Size(80, 45), 0, 0, cv::INTER_AREA);
  int coloured = 0;
  for (int y = 0; y < small.rows; ++y) {
    const cv::Vec3b* row = small.ptr<cv::Vec3b>(y);
    for (int x = 0; x < small.cols; ++x) {
      const auto [lo, hi] = std::minmax({row[x][0], row[x][1], row[x][2]});
      coloured += hi - lo > 10 ? 1 : 0;
    }
  }
  return coloured * 100 >= static_cast<int>(small.total());
}

cv::Mat skin_mask(const cv::Mat& bgr) {
  cv::Mat hsv, low, high;
  cv::cvtColor(bgr, hsv, cv::COLOR_BGR2HSV);
  cv::inRange(hsv, cv::Scalar(0, 25, 40), cv::Scalar(25, 210, 245), low);
  cv::inRange(hsv, cv::Scalar(168, 25, 40), cv::Scalar(180, 210, 245), high);
  return low | high;
}

double VisionTracker::_check_skin_in_roi(const cv::Mat& frame, int x1, int y1, int x2, int y2) {
  if (x2 <= x1 || y2 <= y1) return 0.0;
  const cv::Rect box = cv::Rect(cv::Point(x1, y1), cv::Point(x2, y2)) & cv::Rect(0, 0, frame.cols, frame.rows);
  if (box.area() <= 0) return 0.0;
  return static_cast<double>(cv::countNonZero(skin_mask(frame(box)))) / static_cast<double>(box.area());
}

bool VisionTracker::_check_crib_occupied(const cv::Mat& frame, int h, int w) const {
  // One snapshot, so the four edges belong to the same zone even while another thread replaces it.
  const SafeZone z = safe_zone();
  const auto fraction = [](const Record& v) {
    const std::optional<double> n = coord_number(v);
    if (!n) throw std::invalid_argument("crib edge is not a number: " + v.dump());
    return *n;
  };
  // Truncated products, clamped to the frame before they become ints (a wild edge stays harmless).
  const auto edge = [](double v, int lo, int hi) {
    if (std::isnan(v)) throw std::domain_error("crib edge is not a number");
    return static_cast<int>(std::clamp(std::trunc(v), static_cast<double>(lo), static_cast<double>(hi)));
  };
  const int fw = std::min(w, frame.cols), fh = std::min(h, frame.rows);
  // Edges sent the wrong way round still name the same crib; read as an empty crib they would
  // switch both detectors off.
  const auto [x1, x2] = std::minmax({edge(w * fraction(z.left), 0, std::max(fw, 0)),
                                     edge(w * fraction(z.right), 0, std::max(fw, 0))});
  const auto [y1, y2] = std::minmax({edge(h * fraction(z.top), 0, std::max(fh, 0)),
                                     edge(h * fraction(z.bottom), 0, std::max(fh, 0))});
  if (x2 <= x1 || y2 <= y1) return false;

  const cv::Mat region = frame(cv::Rect(x1, y1, x2 - x1, y2 - y1));
  cv::Mat grey;
  cv::cvtColor(region, grey, cv::COLOR_BGR2GRAY);
  const double mean_b = cv::mean(grey)[0];
  double max_b = 0;
  cv::minMaxLoc(grey, nullptr, &max_b);
  // Only an almost black crib needs the skin count; any other is occupied.
  if (!(mean_b < 10.0 && max_b < 35.0)) return true;
  // Skin needs a channel of at least 40; when fewer than 100 pixels have one, the costly HSV pass
  // cannot find 100 skin pixels (the usual dark night frame ends here).
  cv::Mat all_dim;
  cv::inRange(region, cv::Scalar(0, 0, 0), cv::Scalar(39, 39, 39), all_dim);
  if (static_cast<int>(region.total()) - cv::countNonZero(all_dim) < 100) return false;
  return cv::countNonZero(skin_mask(region)) >= 100;
}

// ---- sleeping pose ----------------------------------------------------------------------------------

std::pair<std::string, std::string> VisionTracker::_determine_pose(const std::vector<cv::Point2d>& /*kpts_xy*/,
                                                                   const std::vector<double>& confs) {
  const double nose = confs.at(kNose), left_eye = confs.at(kLeftEye), right_eye = confs.at(kRightEye);
  const double face = face_keypoint_mean(confs);
  const double torso = (confs.at(kLeftShoulder) + confs.at(kRightShoulder)) / 2.0;
  // Shoulders seen while the face is not: lying face down. Tested first, so a faint eye does not
  // turn a face-down baby into a side sleeper.
  if (torso > 0.45 && face < 0.15) return {"Nằm sấp (Cảnh báo nguy hiểm)", "danger"};
  const bool one_eye = (left_eye > 0.35 && eye_absent(confs, kRightEye)) ||
                       (right_eye > 0.35 && eye_absent(confs, kLeftEye));
  if (one_eye || std::abs(left_eye - right_eye) > 0.4) return {"Nằm nghiêng an toàn", "safe"};
  if (nose > 0.3 && std::max(left_eye, right_eye) > 0.3) return {"Nằm ngửa an toàn", "safe"};
  return {"Nằm ngủ ngoan", "safe"};
}

// ---- smoothing --------------------------------------------------------------------------------------

std::pair<std::vector<cv::Point2d>, std::vector<double>> VisionTracker::_smooth_keypoints(
    const std::vector<cv::Point2d>& kpts_xy, const std::vector<double>& kpts_conf) {
  if (kpts_xy.size() < static_cast<size_t>(kKeypointCount)) return {kpts_xy, kpts_conf};
  if (!kpts_conf.empty() && kpts_conf.size() != kpts_xy.size())
    throw std::invalid_argument("keypoint confidences do not match the keypoints");

  std::vector<cv::Point2f> curr_xy;
  std::vector<float> curr_conf;
  for (const cv::Point2d& p : kpts_xy) curr_xy.emplace_back(static_cast<float>(p.x), static_cast<float>(p.y));
  if (kpts_conf.empty()) curr_conf.assign(kpts_xy.size(), 1.0f);
  for (double c : kpts_conf) curr_conf.push_back(static_cast<float>(c));

  if (!smoothed_kpts || smoothed_kpts->size() != curr_xy.size()) {
    smoothed_kpts = curr_xy;
    smoothed_kpts_conf = curr_conf;
  } else {
    std::vector<cv::Point2f>& s = *smoothed_kpts;
    for (size_t i = 0; i < s.size(); ++i) {
      // Small moves are mostly jitter and are damped hard; large ones are real and followed fast.
      const double d = std::hypot(static_cast<double>(curr_xy[i].x - s[i].x), static_cast<double>(curr_xy[i].y - s[i].y));
      const double alpha = d < 3.0 ? 0.85 : d < 12.0 ? 0.65 : 0.35;
      s[i].x = static_cast<float>(alpha * s[i].x + (1.0 - alpha) * curr_xy[i].x);
      s[i].y = static_cast<float>(alpha * s[i].y + (1.0 - alpha) * curr_xy[i].y);
    }
    if (smoothed_kpts_conf) {
      if (smoothed_kpts_conf->size() != curr_conf.size())
        throw std::invalid_argument("keypoint confidences do not match the smoothed ones");
      for (size_t i = 0; i < curr_conf.size(); ++i)
        (*smoothed_kpts_conf)[i] = static_cast<float>(0.75 * (*smoothed_kpts_conf)[i] + 0.25 * curr_conf[i]);
    }
  }

  std::pair<std::vector<cv::Point2d>, std::vector<double>> out;
  for (const cv::Point2f& p : *smoothed_kpts) out.first.emplace_back(p.x, p.y);
  if (smoothed_kpts_conf) out.second.assign(smoothed_kpts_conf->begin(), smoothed_kpts_conf->end());
  return out;
}

std::optional<std::array<int, 4>> VisionTracker::_smooth_box(const std::optional<std::array<double, 4>>& box_xyxy) {
  if (!box_xyxy) return std::nullopt;
  std::array<float, 4> curr{};
  for (size_t i = 0; i < 4; ++i) {
    curr[i] = static_cast<float>((*box_xyxy)[i]);
    // Checked before it enters the state: one broken box must not poison every later frame.
    if (!std::isfinite(curr[i])) throw std::domain_error("baby box is not finite");
  }
  if (!smoothed_baby_box) {
    smoothed_baby_box = curr;
  } else {
    std::array<float, 4>& s = *smoothed_baby_box;
    float diff = 0;
    for (size_t i = 0; i < 4; ++i) diff = std::max(diff, std::abs(s[i] - curr[i]));
    // The box blends in 32-bit like its state; the middle weight is 0.6 (keypoints use 0.65).
    const double alpha = diff < 6.0f ? 0.85 : diff < 25.0f ? 0.6 : 0.35;
    const float keep = static_cast<float>(alpha), take = static_cast<float>(1.0 - alpha);
    for (size_t i = 0; i < 4; ++i) s[i] = keep * s[i] + take * curr[i];
  }
  std::array<int, 4> out{};
  for (size_t i = 0; i < 4; ++i) out[i] = trunc_pixel((*smoothed_baby_box)[i]);
  return out;
}

// ---- persons ----------------------------------------------------------------------------------------

namespace {
// Two boxes of one body lying still, as the network boxes it from frame to frame (0.93-0.99 at night).
constexpr double kSameBodyIou = 0.7;
}  // namespace

PersonInfo VisionTracker::_classify_person(const std::array<double, 4>& xyxy,
                                           const std::array<Keypoint, kKeypointCount>& kpts, int frame_h,
                                           int frame_w) const {
  for (double v : xyxy)
    if (!std::isfinite(v)) throw std::domain_error("person box is not finite");
  const double x1 = xyxy[0], y1 = xyxy[1], x2 = xyxy[2], y2 = xyxy[3];
  const double frame_area = static_cast<double>(frame_h) * frame_w;
  if (frame_h == 0 || frame_area == 0) throw std::domain_error("division by zero: empty frame size");

  PersonInfo p;
  p.box_w = x2 - x1;
  p.box_h = y2 - y1;
  p.h_ratio = p.box_h / frame_h;
  p.area_ratio = p.box_w * p.box_h / frame_area;
  const Keypoint& ls = kpts[kLeftShoulder];
  const Keypoint& rs = kpts[kRightShoulder];
  if (ls.confidence > 0.2 && rs.confidence > 0.2) p.shoulder_w = std::hypot(ls.x - rs.x, ls.y - rs.y);
  p.in_crib_zone = _is_point_in_safe_zone((x1 + x2) / 2.0, (y1 + y2) / 2.0, frame_w, frame_h, 35.0);
  p.touches_border = x1 < 20 || y1 < 20 || x2 > frame_w - 20 || y2 > frame_h - 20;
  // Against the family's crib a person lying in or at it at a baby's size is no grown-up, whatever
  // its pixels, and one standing at it is one; elsewhere tall, large or broad-shouldered boxes are
  // adults, and a box cut by the frame edge needs less.
  if (crib_zone_known.load()) {
    CribMeasure m = measure_at_crib(xyxy, kpts, _get_safe_zone_polygon(frame_w, frame_h), frame_w, frame_h);
    // A box ending near the picture's border cannot be measured; where it boxes the body the crib
    // measured at a baby's size at that very place, the body has not grown. (A baby lying past the
    // rail with its box a few pixels either side of the border's band was a grown-up on every other
    // frame: each time the frame said "held by a parent" and the crib-edge count began again.)
    if (m == CribMeasure::kUnmeasured && measured_baby_box_ && iou_of(xyxy, *measured_baby_box_) >= kSameBodyIou)
      m = CribMeasure::kBabySized;
    p.baby_sized_at_crib = m == CribMeasure::kBabySized;
    p.standing_at_crib = m == CribMeasure::kStanding;
  }
  p.is_adult = !p.baby_sized_at_crib &&
               (grown_up_by_box(p) || p.shoulder_w > 120 || (p.h_ratio > 0.48 && p.shoulder_w > 100) ||
                (p.touches_border && p.shoulder_w > 90));
  return p;
}

namespace {

struct Candidate {
  size_t index;
  double score;
  std::array<int, 4> box;
  bool sized_by_crib = false;  // a baby only by its size against the crib
  bool in_crib = false;        // its box centre in the crib zone (35 px margin)
  bool at_border = false;      // its box within 20 px of the picture's border
};

double area_of(const std::array<int, 4>& b) { return static_cast<double>(b[2] - b[0]) * (b[3] - b[1]); }

bool holds_centre_of(const std::array<int, 4>& outer, const std::array<int, 4>& inner) {
  const double cx = (inner[0] + inner[2]) / 2.0, cy = (inner[1] + inner[3]) / 2.0;
  return outer[0] <= cx && cx <= outer[2] && outer[1] <= cy && cy <= outer[3];
}

// A camera close to the crib makes the crib nearly the whole picture, and reaches the picture's
// border itself: a grown-up standing beside it, reaching in from the border, is crib-sized and not cut
// where the crib is not. Such a person, a baby only by its size against the crib, is the grown-up
// beside a much smaller one lying in the crib. Only there: a doll, a soft toy or a far sibling on the
// floor or in a corner, or one in the crib beside a baby lying in it (away from the border), makes
// nobody a grown-up. One holding the other's middle is the same baby seen twice, or a parent bent over
// it: left as it was.
void grown_ups_beside_smaller_babies(std::vector<Candidate>& babies, std::vector<Candidate>& adults) {
  constexpr double kGrownUpArea = 3.0;  // a grown-up's box against a baby's, at one distance: 4-6
  std::vector<Candidate> kept;
  for (const Candidate& b : babies) {
    const bool beside_smaller =
        b.sized_by_crib && b.at_border && std::any_of(babies.begin(), babies.end(), [&](const Candidate& o) {
          return o.index != b.index && o.in_crib && area_of(b.box) >= kGrownUpArea * area_of(o.box) &&
                 !holds_centre_of(b.box, o.box);
        });
    (beside_smaller ? adults : kept).push_back(b);
  }
  babies = std::move(kept);
}

// Best score first; equal scores keep detection order. Against the family's crib, a person lying in
// it comes before anyone outside it whatever their scores (the crib's 2.0 in the score alone let a
// figure on the floor seen clearly win over a baby in the crib seen faintly).
void rank(std::vector<Candidate>& c, bool crib_first) {
  std::stable_sort(c.begin(), c.end(), [crib_first](const Candidate& a, const Candidate& b) {
    if (crib_first && a.in_crib != b.in_crib) return a.in_crib;
    return a.score > b.score;
  });
}

}  // namespace

BabySelection VisionTracker::_select_real_baby(const PoseResult& r, int frame_h, int frame_w) const {
  std::vector<Candidate> babies, adults;
  for (size_t i = 0; i < r.persons.size(); ++i) {
    const PosePerson& person = r.persons[i];
    const PersonInfo info = _classify_person(person.box, person.keypoints, frame_h, frame_w);
    const double face = face_conf(person.keypoints), torso = torso_conf(person.keypoints);
    int visible = 0;
    for (const Keypoint& k : person.keypoints) visible += k.confidence > 0.25 ? 1 : 0;
    // Too little evidence to be a person at all: neither baby nor adult.
    if (!((face >= 0.15 || torso >= 0.18) && visible >= 3)) continue;
    const double score = human_score(person);
    if (!std::isfinite(score)) throw std::domain_error("person score is not finite");
    // Without a face, shoulders must be seen and wide enough to look like a baby's body.
    const bool baby_anatomy = face >= 0.15 || (torso >= 0.2 && info.shoulder_w >= 28);
    // A faceless person pressed against the frame edge is someone leaning in.
    const bool border_touch = info.touches_border && face < 0.2 && !info.baby_sized_at_crib;
    // Only outside the crib does a person without a baby's face or shoulders count as a grown-up:
    // one of a baby's size lying inside it is the baby face down or under a blanket (taken for a
    // grown-up, the frame said "a parent beside the crib" and stopped counting the prone frames).
    // Against a known crib, a baby-sized person across its rail is the baby too: a face the network
    // does not see (at night, or turned away) makes nobody a grown-up.
    const bool faceless_outside_crib = !baby_anatomy && !info.in_crib_zone && !info.baby_sized_at_crib;
    const std::array<int, 4> box = {trunc_pixel(person.box[0]), trunc_pixel(person.box[1]),
                                    trunc_pixel(person.box[2]), trunc_pixel(person.box[3])};
    if (info.is_adult || border_touch || faceless_outside_crib)
      adults.push_back({i, score, box});
    else
      babies.push_back({i, score + (info.in_crib_zone ? 2.0 : 0.0), box, info.baby_sized_at_crib, info.in_crib_zone,
                        info.touches_border});
  }
  grown_ups_beside_smaller_babies(babies, adults);

  BabySelection out;
  if (!babies.empty()) {
    rank(babies, crib_zone_known.load());
    out.best_baby_idx = babies.front().index;
    out.has_adult = !adults.empty();
    if (!adults.empty()) out.adult_box = adults.front().box;  // first adult in detection order
  } else if (!adults.empty()) {
    rank(adults, false);
    out.has_adult = true;
    out.adult_box = adults.front().box;
  }
  return out;
}

}  // namespace somnara
