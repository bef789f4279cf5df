// Drawings on the annotated frame (the baby box with its name tag, the skeleton with the chest
// region) and the four-tile picture that goes with a crying alarm.
#include "cribeye/vision_tracker.hpp"

#include "common/imaging.hpp"
#include "common/pynum.hpp"
#include "common/utf8.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace somnara {

// ---- baby box -----------------------------------------------------------------------------------------

std::string baby_box_label(const std::string& pose_text, double bpm_val) {
  std::string label = "Be A Moxi";
  if (!pose_text.empty()) {
    const std::string lower = utf8_lower(pose_text);
    std::string short_pose;
    if (lower.find("ngủ") != std::string::npos) short_pose = "Ngu ngoan";
    else if (lower.find("thức") != std::string::npos) short_pose = "Thuc choi";
    else short_pose = utf8_cut(pose_text, 14);
    label += " | " + short_pose;
  }
  if (bpm_val > 0) label += " | " + std::to_string(py_round_int(bpm_val)) + " bpm";
  return label;
}

void VisionTracker::_draw_smart_baby_box(cv::Mat& img, const std::optional<std::array<double, 4>>& box,
                                         const BabyBoxOptions& options) {
  if (!box) return;
  const int x1 = trunc_pixel((*box)[0]), y1 = trunc_pixel((*box)[1]);
  const int x2 = trunc_pixel((*box)[2]), y2 = trunc_pixel((*box)[3]);
  const int w = x2 - x1, h = y2 - y1;
  if (w < 35 || h < 35) return;

  // Alert wins over moving; calm otherwise.
  cv::Scalar outline, accent, tag_bg;
  if (options.is_alert) {
    outline = {40, 50, 245};
    accent = {60, 80, 255};
    tag_bg = {30, 20, 180};
  } else if (options.is_moving) {
    outline = {50, 190, 255};
    accent = {80, 220, 255};
    tag_bg = {20, 75, 140};
  } else {
    outline = {70, 215, 90};
    accent = {110, 250, 130};
    tag_bg = {15, 50, 30};
  }

  const int arm = std::max(18, std::min(42, static_cast<int>(std::min(w, h) * 0.22)));
  const cv::Point corners[4][3] = {{{x1, y1}, {x1 + arm, y1}, {x1, y1 + arm}},
                                   {{x2, y1}, {x2 - arm, y1}, {x2, y1 + arm}},
                                   {{x2, y2}, {x2 - arm, y2}, {x2, y2 - arm}},
                                   {{x1, y2}, {x1 + arm, y2}, {x1, y2 - arm}}};
  for (const auto& c : corners) {
    cv::line(img, c[0], c[1], accent, 2, cv::LINE_AA);
    cv::line(img, c[0], c[2], accent, 2, cv::LINE_AA);
  }
  cv::rectangle(img, cv::Point(x1, y1), cv::Point(x2, y2), outline, 1, cv::LINE_AA);

  // The tag is measured on the label as written; the font has no Vietnamese letters, so it draws the
  // same letters without their marks (as many characters, so the tag fits the same).
  const std::string label = baby_box_label(options.pose_text, options.bpm_val);
  const int tw = std::max(115, 8 * static_cast<int>(utf8_length(label)) + 20), th = 22;
  const int top = std::max(8, y1 - th - 4), bottom = top + th;
  const int left = std::max(8, std::min(x1, img.cols - tw - 8)), right = left + tw;
  const cv::Rect tag = cv::Rect(left, top, tw, th) & cv::Rect(0, 0, img.cols, img.rows);
  if (tag.area() > 0) {
    cv::Mat roi = img(tag);
    const cv::Mat bg(roi.size(), roi.type(), tag_bg);
    cv::addWeighted(roi, 0.25, bg, 0.75, 0.0, roi);
  }
  cv::rectangle(img, cv::Point(left, top), cv::Point(right, bottom), accent, 1, cv::LINE_AA);
  cv::circle(img, cv::Point(left + 10, top + 11), 3, accent, cv::FILLED, cv::LINE_AA);
  cv::putText(img, utf8_remove_diacritics(label), cv::Point(left + 18, top + 15), cv::FONT_HERSHEY_SIMPLEX, 0.38,
              cv::Scalar(255, 255, 255), 1, cv::LINE_AA);
}

// ---- skeleton -------------------------------------------------------------------------------------------

namespace {

struct Limb {
  int a, b;
  cv::Scalar colour;
};

const Limb kLimbs[16] = {
    {kNose, kLeftEye, {0, 215, 255}},           {kNose, kRightEye, {0, 215, 255}},
    {kLeftEye, kLeftEar, {0, 215, 255}},        {kRightEye, kRightEar, {0, 215, 255}},
    {kLeftShoulder, kRightShoulder, {80, 240, 120}}, {kLeftShoulder, kLeftHip, {80, 240, 120}},
    {kRightShoulder, kRightHip, {80, 240, 120}},     {kLeftHip, kRightHip, {80, 240, 120}},
    {kLeftShoulder, kLeftElbow, {220, 120, 200}},    {kLeftElbow, kLeftWrist, {220, 120, 200}},
    {kRightShoulder, kRightElbow, {255, 190, 80}},   {kRightElbow, kRightWrist, {255, 190, 80}},
    {kLeftHip, kLeftKnee, {120, 80, 255}},           {kLeftKnee, kLeftAnkle, {120, 80, 255}},
    {kRightHip, kRightKnee, {50, 140, 255}},         {kRightKnee, kRightAnkle, {50, 140, 255}},
};

}  // namespace

void VisionTracker::_draw_baby_skeleton(cv::Mat& img, const std::optional<std::array<double, 4>>& /*box*/,
                                        const std::vector<cv::Point2d>& kpts_xy,
                                        const std::vector<double>& kpts_conf) const {
  const size_t n = static_cast<size_t>(kKeypointCount);
  if (kpts_xy.size() < n || kpts_conf.size() < n) return;
  const auto at = [&](int i) { return cv::Point(trunc_pixel(kpts_xy[i].x), trunc_pixel(kpts_xy[i].y)); };
  const auto seen = [&](int i) { return kpts_conf[i] > 0.2; };
  for (const Limb& l : kLimbs)
    if (seen(l.a) && seen(l.b)) cv::line(img, at(l.a), at(l.b), l.colour, 2, cv::LINE_AA);
  for (int i = 0; i < kKeypointCount; ++i) {
    if (!seen(i)) continue;
    cv::circle(img, at(i), 4, cv::Scalar(255, 255, 255), cv::FILLED, cv::LINE_AA);
    cv::circle(img, at(i), 2, cv::Scalar(0, 0, 0), cv::FILLED, cv::LINE_AA);
  }
  if (last_chest_poly && !last_chest_poly->empty()) {
    const std::vector<std::vector<cv::Point>> polys = {*last_chest_poly};
    cv::polylines(img, polys, true, cv::Scalar(255, 255, 0), 2, cv::LINE_AA);
    const cv::Point first = last_chest_poly->front();
    cv::putText(img, "ROI Tho", cv::Point(first.x, std::max(15, first.y - 4)), cv::FONT_HERSHEY_SIMPLEX, 0.4,
                cv::Scalar(255, 255, 0), 1, cv::LINE_AA);
  }
}

// ---- cry-audit mosaic -------------------------------------------------------------------------------------

const CryAuditBadge kCryAuditBadges[4] = {{"[1] T - 3.5s (Truoc su kien)", {148, 163, 184}},
                                          {"[2] T - 1.5s (Khoi phat am thanh)", {250, 204, 21}},
                                          {"[3] T - 0.0s (Toan canh hien tai)", {239, 68, 68}},
                                          {"[4] Can canh Mat & Than (100%)", {56, 189, 248}}};

void draw_cry_audit_badge(cv::Mat& tile, const std::string& label, const cv::Scalar& border) {
  cv::rectangle(tile, cv::Point(8, 8), cv::Point(300, 42), cv::Scalar(15, 23, 42), cv::FILLED);
  cv::rectangle(tile, cv::Point(8, 8), cv::Point(300, 42), border, 1);
  cv::putText(tile, label, cv::Point(16, 30), cv::FONT_HERSHEY_SIMPLEX, 0.52, cv::Scalar(255, 255, 255), 1,
              cv::LINE_AA);
}

std::vector<double> entry_times(const std::vector<std::pair<double, cv::Mat>>& entries) {
  std::vector<double> times;
  times.reserve(entries.size());
  for (const auto& e : entries) times.push_back(e.first);
  return times;
}

std::vector<std::optional<size_t>> cry_audit_history_indices(const std::vector<double>& times, double now_t) {
  // The oldest entry of each window: 2.8-5.5 s before now (before the sound), 1.0-2.8 s (its onset).
  std::optional<size_t> t3, t1;
  for (size_t i = 0; i < times.size(); ++i) {
    const double dt = now_t - times[i];
    if (dt >= 2.8 && dt <= 5.5) {
      if (!t3) t3 = i;
    } else if (dt >= 1.0 && dt < 2.8) {
      if (!t1) t1 = i;
    }
  }
  return {t3, t1};
}

cv::Mat build_cry_audit_mosaic(const cv::Mat& current, const cv::Mat& airway_crop,
                               const std::vector<std::pair<double, cv::Mat>>& history,
                               const std::optional<std::array<int, 4>>& face_box, double now_t) {
  const std::vector<std::optional<size_t>> picked = cry_audit_history_indices(entry_times(history), now_t);
  const auto picture = [&](const std::optional<size_t>& i) { return i ? history[*i].second : cv::Mat(); };
  return compose_cry_audit_mosaic(current, airway_crop, picture(picked[0]), picture(picked[1]), face_box);
}

cv::Mat compose_cry_audit_mosaic(const cv::Mat& current, const cv::Mat& airway_crop, const cv::Mat& before,
                                 const cv::Mat& onset, const std::optional<std::array<int, 4>>& face_box) {
  const int h = current.rows, w = current.cols;
  const cv::Mat f_t3 = before.empty() ? current : before;
  const cv::Mat f_t1 = onset.empty() ? current : onset;

  // Close-up: the caller's crop, else the face grown by half its size each way, else the middle.
  cv::Mat close_up;
  if (!airway_crop.empty()) {
    close_up = airway_crop;
  } else if (face_box) {
    const auto [fx1, fy1, fx2, fy2] = *face_box;
    const int pad_w = static_cast<int>((fx2 - fx1) * 0.5), pad_h = static_cast<int>((fy2 - fy1) * 0.5);
    const int cx1 = std::max(0, fx1 - pad_w), cy1 = std::max(0, fy1 - pad_h);
    const int cx2 = std::min(w, fx2 + pad_w), cy2 = std::min(h, fy2 + pad_h);
    if (cx2 - cx1 >= 40 && cy2 - cy1 >= 40) close_up = current(cv::Rect(cx1, cy1, cx2 - cx1, cy2 - cy1));
  }
  if (close_up.empty()) {
    const int x1 = static_cast<int>(w * 0.25), x2 = static_cast<int>(w * 0.75);
    const int y1 = static_cast<int>(h * 0.25), y2 = static_cast<int>(h * 0.75);
    close_up = current(cv::Rect(x1, y1, x2 - x1, y2 - y1));
  }

  // Every tile is a new picture made by the resize: the badges never mark the inputs.
  cv::Mat tiles[4];
  const cv::Mat* sources[4] = {&f_t3, &f_t1, &current, &close_up};
  for (int i = 0; i < 4; ++i) cv::resize(*sources[i], tiles[i], cv::Size(512, 512));
  // Dark tiles are brightened for a night view; a failure leaves the remaining tiles as they are.
  try {
    for (cv::Mat& t : tiles) t = enhance_low_light(t, 2.5);
  } catch (const std::exception&) {
  }
  for (int i = 0; i < 4; ++i) draw_cry_audit_badge(tiles[i], kCryAuditBadges[i].label, kCryAuditBadges[i].border);

  cv::Mat top, bottom, mosaic;
  cv::hconcat(tiles[0], tiles[1], top);
  cv::hconcat(tiles[2], tiles[3], bottom);
  cv::vconcat(top, bottom, mosaic);
  return mosaic;
}

cv::Mat VisionTracker::create_cry_audit_mosaic(const cv::Mat& current_frame, const cv::Mat& airway_crop) const {
  const double now_t = clock_->now();
  cv::Mat current = current_frame;
  if (current.empty()) current = get_latest_frame(false);
  if (current.empty()) current = cv::Mat::zeros(720, 1280, CV_8UC3);
  // One snapshot of the history and one reading of the face box, however the pipeline moves on.
  const std::vector<cv::Mat> shown =
      temporal_frames([now_t](const std::vector<double>& t) { return cry_audit_history_indices(t, now_t); });
  return compose_cry_audit_mosaic(current, airway_crop, shown[0], shown[1], last_face_box.get());
}

}  // namespace somnara
