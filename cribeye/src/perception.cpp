// The crib zone: working polygon, point test, validation, commit and the eased drawing polygon.
#include "cribeye/vision_tracker.hpp"

#include "common/config_store.hpp"
#include "common/coords.hpp"
#include "common/pynum.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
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

}  // namespace somnara
