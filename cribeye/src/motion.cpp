// How much the infant moves, and what follows from it on the two paths that see the infant: the
// breathing feed, the moment proposals and the activity line with the motion callback.
//
// One smoothed score serves everything that asks "is the baby moving?". The pose-model path measures
// keypoint displacements in pixels, the face-only path grey-level change of a body thumbnail; both
// feed the same 0.75/0.25 smoothing, so a baby that switches between paths keeps one score.
#include "cribeye/vision_tracker.hpp"

#include "secondlook/gemini_hybrid_verifier.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace somnara {

namespace {
constexpr double kMotionConf = 0.25;    // a keypoint takes part above this in both frames
constexpr size_t kMotionMinPoints = 3;  // fewer valid keypoints: nothing measured
constexpr double kCoreFloor = 5.5;      // smaller displacements are detector jitter
constexpr double kLimbFloor = 7.5;
constexpr double kCentreDeadBand = 3.5;
constexpr double kCentreCap = 30.0;
constexpr int kThumb = 80;
constexpr double kThumbFloor = 2.5;
constexpr int kCoreIndices[] = {kNose, kLeftEye, kRightEye, kLeftShoulder, kRightShoulder, kLeftHip, kRightHip};
constexpr int kLimbIndices[] = {kLeftEar,  kRightEar, kLeftElbow, kRightElbow, kLeftWrist,
                                kRightWrist, kLeftKnee, kRightKnee, kLeftAnkle,  kRightAnkle};
constexpr int kMomentStableFrames = 20;
// One frame's movement that alone takes the smoothed score from nothing to "moving" (18, with the new
// frame's quarter share): such a reading waits for the next frame to confirm it.
constexpr double kJumpMotion = 18.0 / 0.25;

// Median as a real (mean of the two middle values for an even count); 0.0 for none.
double median_or_zero(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

// Keypoints found in a box that shares no pixel with the last one belong to another person: the
// network took someone else for the baby (on a still photograph of a crowd it switched between
// people several times a minute, and each switch read as a movement of almost 900: "Đang cử động").
// No baby leaves the whole of its own box between two pictures.
bool another_person(const std::optional<std::array<int, 4>>& before, const std::array<int, 4>& now) {
  if (!before) return false;
  const auto& b = *before;
  return now[2] <= b[0] || b[2] <= now[0] || now[3] <= b[1] || b[3] <= now[1];
}

// The movement between two readings of the body: the displacements of the keypoints seen in both
// and the shift of the box centre. None when fewer than kMotionMinPoints keypoints are seen in both.
std::optional<double> keypoint_displacement(const std::vector<cv::Point2d>& xy_before,
                                            const std::vector<double>& conf_before,
                                            const std::optional<cv::Point2d>& bc_before,
                                            const std::vector<cv::Point2d>& xy, const std::vector<double>& conf,
                                            const cv::Point2d& centre) {
  std::vector<bool> valid(kKeypointCount, false);
  size_t n_valid = 0;
  for (size_t k = 0; k < static_cast<size_t>(kKeypointCount); ++k) {
    valid[k] = conf.at(k) > kMotionConf && conf_before.at(k) > kMotionConf;
    n_valid += valid[k];
  }
  if (n_valid < kMotionMinPoints) return std::nullopt;
  const auto dist = [&](int k) {
    const cv::Point2d d = xy.at(static_cast<size_t>(k)) - xy_before.at(static_cast<size_t>(k));
    return std::hypot(d.x, d.y);
  };
  // A displacement under its floor is left out rather than counted as zero, so a few still
  // points do not pull the median of the moving ones down.
  std::vector<double> core, limb;
  for (int k : kCoreIndices)
    if (valid[static_cast<size_t>(k)] && dist(k) >= kCoreFloor) core.push_back(dist(k));
  for (int k : kLimbIndices)
    if (valid[static_cast<size_t>(k)] && dist(k) >= kLimbFloor) limb.push_back(dist(k));
  double shift = bc_before ? std::hypot(centre.x - bc_before->x, centre.y - bc_before->y) : 0.0;
  if (shift < kCentreDeadBand) shift = 0.0;
  return 0.6 * median_or_zero(core) + 0.25 * median_or_zero(limb) + 0.15 * std::min(shift, kCentreCap);
}

// How far the body as a whole lies from where it lay: the median displacement of all the keypoints
// seen in both readings, still ones included (a single keypoint read elsewhere moves no body). None
// when fewer than kMotionMinPoints are seen in both.
std::optional<double> body_shift(const std::vector<cv::Point2d>& xy_before, const std::vector<double>& conf_before,
                                 const std::vector<cv::Point2d>& xy, const std::vector<double>& conf) {
  std::vector<double> d;
  for (size_t k = 0; k < static_cast<size_t>(kKeypointCount); ++k)
    if (conf.at(k) > kMotionConf && conf_before.at(k) > kMotionConf) {
      const cv::Point2d v = xy.at(k) - xy_before.at(k);
      d.push_back(std::hypot(v.x, v.y));
    }
  if (d.size() < kMotionMinPoints) return std::nullopt;
  return median_or_zero(std::move(d));
}

cv::Point2d box_centre(const std::array<int, 4>& b) { return {(b[0] + b[2]) / 2.0, (b[1] + b[3]) / 2.0}; }
}  // namespace

// Across a switch to another person nothing is measured, and the next picture measures from the new
// person's keypoints and box.
double VisionTracker::measure_keypoint_motion(const FrameContext& c) {
  double raw_motion = 0.0;
  const auto& b = c.box_xyxy;
  const cv::Point2d centre = box_centre(b);
  if (another_person(prev_keypoints_box, b)) {
    prev_bc = centre;
  } else if (prev_keypoints && prev_keypoints_conf) {
    if (const std::optional<double> moved =
            keypoint_displacement(*prev_keypoints, *prev_keypoints_conf, prev_bc, c.kpts_xy, c.kpts_conf, centre)) {
      prev_bc = centre;
      raw_motion = *moved;
    }
  }
  prev_keypoints = c.kpts_xy;
  prev_keypoints_conf = c.kpts_conf;
  prev_keypoints_box = b;
  return raw_motion;
}

// The network now and then reads a whole small body inside the baby's head (nose at the brow,
// shoulders at the eyes, hips at the chin) for a single picture, and the baby's own body again on the
// next: on a night camera's still baby the two switches read 116 and 88, the score went to 45, the
// line said "Đang cử động" and the apnoea clock started again from there, so a stop raised its alarm
// 38-39 s after it instead of 25 s. A body that moves stays moved on the next picture; one read
// elsewhere for a single picture is back where it lay on the next (its keypoints, the network's
// own jitter aside; a single one of them may still be read elsewhere, as the shoulder of that small
// body at the chin was).
double VisionTracker::measure_confirmed_keypoint_motion(const FrameContext& c) {
  std::optional<KeypointJump> before;
  if (prev_keypoints && prev_keypoints_conf)
    before = KeypointJump{*prev_keypoints, *prev_keypoints_conf, prev_bc, prev_keypoints_box, 0.0};
  const double raw = measure_keypoint_motion(c);
  if (keypoint_jump_) {
    const KeypointJump jump = std::move(*keypoint_jump_);
    keypoint_jump_.reset();
    const std::optional<double> shift = another_person(jump.box_before, c.box_xyxy)
                                            ? std::nullopt
                                            : body_shift(jump.xy_before, jump.conf_before, c.kpts_xy, c.kpts_conf);
    // Back where it lay (within the jitter every keypoint has): neither picture moved the baby, and
    // the next one is measured from the reading before them.
    if (shift && *shift < kCoreFloor) {
      prev_keypoints = jump.xy_before;
      prev_keypoints_conf = jump.conf_before;
      prev_bc = jump.bc_before;
      prev_keypoints_box = jump.box_before;
      return 0.0;
    }
    return std::max(raw, jump.raw);
  }
  if (raw >= kJumpMotion && before) {
    before->raw = raw;
    keypoint_jump_ = std::move(before);
    return 0.0;
  }
  return raw;
}

// The body box comes from the face detector, whose box wanders by several pixels from frame to frame
// while nothing moves (more so on a camera's noisy picture). Two thumbnails of two different boxes
// differ by that wander: on the scene camera's still baby (noise 2, 1920 x 1080) they differed by 7.4
// grey levels on average, up to 18, against 3.2 inside one box, and a baby lying quietly read as moving
// ("Đang cử động", no breathing rate). So the change is measured inside the previous frame's box:
// that box's thumbnail then and now. A baby who moves changes what that box holds as much as before.
double VisionTracker::measure_body_crop_motion(const cv::Mat& frame, int h, int w, const std::array<int, 4>& body_box) {
  const cv::Rect bounds(0, 0, w, h);
  const int x1 = std::max(0, body_box[0]), y1 = std::max(0, body_box[1]);
  const int x2 = std::min(w, body_box[2]), y2 = std::min(h, body_box[3]);
  if (x2 <= x1 || y2 <= y1) return 0.0;  // no body in the frame: nothing to compare, memory kept
  const cv::Rect region(x1, y1, x2 - x1, y2 - y1);
  const auto thumbnail = [&](const cv::Rect& r) {
    cv::Mat grey, thumb;
    cv::cvtColor(frame(r), grey, cv::COLOR_BGR2GRAY);
    cv::resize(grey, thumb, cv::Size(kThumb, kThumb));
    return thumb;
  };
  const cv::Mat thumb = thumbnail(region);
  double raw_motion = 0.0;
  if (!prev_body_crop.empty() && prev_body_crop.size() == thumb.size() && prev_body_crop.type() == thumb.type()) {
    // A previous box that this frame does not hold whole (another picture size) is compared as before.
    const bool same_place = prev_body_region.area() > 0 && (prev_body_region & bounds) == prev_body_region;
    const cv::Mat now_there = !same_place || prev_body_region == region ? thumb : thumbnail(prev_body_region);
    cv::Mat diff;
    cv::absdiff(now_there, prev_body_crop, diff);
    raw_motion = cv::mean(diff)[0];
    if (raw_motion < kThumbFloor) raw_motion = 0.0;
  }
  prev_body_crop = thumb;
  prev_body_region = region;
  return raw_motion;
}

void VisionTracker::fold_motion(double raw_motion) {
  const double s = 0.75 * smoothed_motion.load() + 0.25 * raw_motion;
  smoothed_motion = s;
  motion_score = s;
}

void VisionTracker::forget_keypoint_reading() {
  prev_keypoints.reset();
  keypoint_jump_.reset();
  prev_keypoints_conf.reset();
  prev_keypoints_box.reset();
}

void VisionTracker::forget_motion() {
  forget_keypoint_reading();
  prev_bc.reset();
  prev_body_crop = cv::Mat();
  prev_body_region = cv::Rect();
  smoothed_motion = 0.0;
  motion_score = 0.0;
}

// ---- breathing feed -----------------------------------------------------------------------------

void VisionTracker::step_breathing_yolo(FrameContext& c) {
  if (!breathing_monitor_enabled.load()) return;
  c.now_t = clock_->now();
  const std::optional<std::array<int, 4>> roi = _extract_breathing_roi(c.kpts_xy, c.kpts_conf, c.h, c.w, c.frame);
  if (!roi) return;
  _update_breathing(c.frame, c.now_t, roi, c.coding);
}

// A confirmed covered face stops the face-only feed: the chest below a covered face is not where the
// face says it is.
void VisionTracker::step_breathing_face_only(FrameContext& c, const std::array<int, 4>& chest_roi) {
  if (!breathing_monitor_enabled.load() || covered_face_active.load()) return;
  c.now_t = clock_->now();
  _update_breathing(c.frame, c.now_t, chest_roi, c.coding);
}

// ---- moment proposals ---------------------------------------------------------------------------

// A calm, steadily seen infant whose face looks at the camera at an infant's size. With an adult
// in view only when Gemini can filter the photo afterwards.
void VisionTracker::step_moment_yolo(FrameContext& c) {
  c.now_t = clock_->now();
  const GeminiHybridVerifier* gemini = collaborators_.secondlook;
  const bool allow_co_presence = gemini && gemini->is_ready() && gemini->filter_moments_enabled();
  if (!cute_moments_enabled.load() || !baby_stable_detected.load() ||
      baby_stable_frames.load() < kMomentStableFrames || (c.has_adult && !allow_co_presence) ||
      covered_face_active.load() || c.pose_level != "safe" || !(smoothed_motion.load() < 5.0) ||
      !(c.now_t - last_moment_time.load() >= moment_capture_interval.load()))
    return;
  const auto& conf = c.kpts_conf;
  const auto dist = [&](int a, int b) {
    const cv::Point2d d = c.kpts_xy.at(static_cast<size_t>(a)) - c.kpts_xy.at(static_cast<size_t>(b));
    return std::hypot(d.x, d.y);
  };
  const double eye_dist = dist(kLeftEye, kRightEye);
  const double shoulder_w =
      conf.at(kLeftShoulder) > 0.25 && conf.at(kRightShoulder) > 0.25 ? dist(kLeftShoulder, kRightShoulder) : 0.0;
  const bool valid_face = conf.at(kNose) >= 0.5 && conf.at(kLeftEye) >= 0.4 && conf.at(kRightEye) >= 0.4 &&
                          eye_dist >= 12.0 && eye_dist <= 65.0;
  const bool infant_size = shoulder_w == 0.0 || (shoulder_w >= 30.0 && shoulder_w <= 130.0);
  if (c.baby_face_info && valid_face && infant_size) _trigger_cute_moment_capture(c.frame, c.baby_face_info);
}

void VisionTracker::step_moment_face_only(FrameContext& c) {
  c.now_t = clock_->now();
  const double face_conf = c.baby_face_info ? c.baby_face_info->conf : 0.0;
  if (!cute_moments_enabled.load() || !baby_stable_detected.load() ||
      baby_stable_frames.load() < kMomentStableFrames || covered_face_active.load() ||
      !(smoothed_motion.load() < 12.0) || !(face_conf >= 0.65) ||
      !(c.now_t - last_moment_time.load() >= moment_capture_interval.load()))
    return;
  _trigger_cute_moment_capture(c.frame, c.baby_face_info);
}

// ---- activity line and motion callback --------------------------------------------------------------

void VisionTracker::step_activity_status(FrameContext& /*c*/) {
  // A covered-face alarm keeps its alarm text; motion then says nothing new.
  if (covered_face_active.load()) return;
  SleepFeed* napbook = collaborators_.napbook;
  const std::string state = napbook ? napbook->current_state() : std::string();
  const bool awake = state == "AWAKE";
  const double motion = smoothed_motion.load();
  // A prone or crib-edge alarm in force keeps its text; movement is still reported.
  const bool hold_text = prone_alarm_active.load() || edge_alarm_active.load();
  if (motion > motion_threshold.load()) {
    if (!hold_text) baby_status.set(awake ? "Đang thức chơi / Vận động" : "Cựa quậy / Thức giấc");
    _safe_dispatch_callback("on_motion_callback", callbacks_.on_motion_callback, motion);
    return;
  }
  if (hold_text) return;
  if (awake) {
    if (napbook->pending_state() == std::optional<std::string>("ASLEEP"))
      baby_status.set("Nằm yên tĩnh (Vào giấc ngủ)");
    else if (motion < 2.5)
      baby_status.set("Nằm yên tĩnh / Thư giãn");
    else
      baby_status.set("Đang thức tỉnh táo (Quan sát)");
  } else if (state == "ASLEEP") {
    baby_status.set("Đang ngủ ngoan");
  } else {
    // The sleep record has not judged this stretch yet (no state on a new book, or the baby only
    // now back in view): a quiet baby is not yet a sleeping one.
    baby_status.set(kQuietNotJudgedText);
  }
}

}  // namespace somnara
