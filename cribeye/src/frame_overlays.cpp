// The last drawing of a frame: the infant box (when the family switched it on) and the crib zone
// with its corner arms and label (when crib-edge monitoring is on). Only draws; writes no state.
#include "cribeye/vision_tracker.hpp"

#include "common/utf8.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace somnara {

namespace {
const cv::Scalar kZoneCalm(70, 215, 90), kZoneCalmCorner(120, 255, 150);
const cv::Scalar kZoneAlert(40, 50, 245), kZoneAlertCorner(60, 80, 255);
constexpr float kArmShare = 0.35f;
constexpr float kArmMax = 32.0f;
constexpr float kArmMinSide = 0.0001f;
}  // namespace

void draw_crib_zone(cv::Mat& img, const std::vector<cv::Point>& pts, bool alert) {
  if (pts.empty()) return;
  const cv::Scalar& outline = alert ? kZoneAlert : kZoneCalm;
  const cv::Scalar& corner = alert ? kZoneAlertCorner : kZoneCalmCorner;
  cv::polylines(img, std::vector<std::vector<cv::Point>>{pts}, true, outline, 2, cv::LINE_AA);
  // Two short arms at every corner, along its two sides: the middle of each side stays thin, so the
  // corners read as brackets.
  const size_t n = pts.size();
  for (size_t i = 0; i < n; ++i) {
    const cv::Point2f cur(pts[i]);
    for (const cv::Point2f other : {cv::Point2f(pts[(i + n - 1) % n]), cv::Point2f(pts[(i + 1) % n])}) {
      const cv::Point2f v = other - cur;
      const float len = std::hypot(v.x, v.y);
      if (!(len > kArmMinSide)) continue;
      const cv::Point2f end = cur + v / len * std::min(kArmShare * len, kArmMax);
      cv::line(img, pts[i], cv::Point(static_cast<int>(end.x), static_cast<int>(end.y)), corner, 3, cv::LINE_AA);
    }
  }
  cv::putText(img, "KHUNG AN TOAN NOI", cv::Point(pts[0].x + 4, std::max(pts[0].y - 8, 18)), cv::FONT_HERSHEY_SIMPLEX,
              0.4, corner, 1, cv::LINE_AA);
}

void VisionTracker::stage_overlays(FrameContext& c) {
  const std::optional<std::array<float, 4>> sbox = smoothed_baby_box;
  if (show_baby_box.load() && baby_detected.load() && sbox) {
    const std::string pose = sleep_pose.get();
    // Gemini may have written the pose text: its case is folded with Unicode rules before the test.
    const bool prone = prone_alert_enabled.load() && utf8_lower(pose).find("sấp") != std::string::npos;
    BabyBoxOptions o;
    o.pose_text = pose;
    o.bpm_val = measured_breathing_bpm().value_or(0.0);
    o.is_alert = is_near_edge.load() || covered_face_active.load() || prone;
    o.is_moving = smoothed_motion.load() > motion_threshold.load();
    o.is_swaddled = is_swaddled.load();
    _draw_smart_baby_box(c.annotated, std::array<double, 4>{(*sbox)[0], (*sbox)[1], (*sbox)[2], (*sbox)[3]}, o);
  }
  if (!danger_zone_enabled.load()) return;
  // A prone pose reddens only the box; the zone turns red for the edge (while the baby is seen) or
  // a covered face.
  const bool alert = (is_near_edge.load() && baby_detected.load()) || covered_face_active.load();
  draw_crib_zone(c.annotated, _get_interpolated_crib_polygon(c.w, c.h), alert);
}

}  // namespace somnara
