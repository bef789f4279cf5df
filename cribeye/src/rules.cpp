// The pose-model localisation path and the rules that protect a sleeping infant: sleeping pose
// and prone alert, swaddling, a covered face, the crib edge, and the smoothed, persistent track.
// Counters rise by one per frame of evidence and fall by one per frame without it, so a single
// odd frame neither raises nor clears an alarm.
#include "cribeye/vision_tracker.hpp"
#include "cribeye/face_halves.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>

namespace somnara {

namespace {
constexpr double kVisible = 0.3;        // a keypoint counts as seen above this confidence
constexpr double kLimbSeen = 0.25;      // limb keypoints for the swaddle test
constexpr double kSwaddleSkin = 0.065;  // less torso skin than this looks wrapped
constexpr int kStableFrames = 8;
constexpr int kStableCap = 60;
constexpr int kProneFrames = 35;
constexpr int kCoveredFrames = 15;
constexpr int kEdgeFrames = 20;
constexpr int kFaceHalf = 65;     // half side of the box around the nose
constexpr int kFaceHalfMin = 12;  // the smallest face box: 24 px
constexpr int kPersistenceFrames = 12;
// A baby whose face went out of view counts as face down for this long after its face was last seen
// clearly, and for as long as it is counted face down from then on.
constexpr double kFaceGoneSeconds = 15.0;
constexpr const char* kProneText = "Nằm sấp (Cảnh báo nguy hiểm)";
// The face's look: a small grey picture of the middle of the face (eyes, nose and mouth), and how
// closely (normalised correlation) its place must still match it to hold the same face. Through an
// infrared camera (noise 5 grey levels) on the night crib scenes, a face in view breathing matched
// its look at 0.76-1.0; a cloth over eyes, nose and mouth at 0.3 and less (0.58-0.97 only on the
// frame of the change), a blanket over the head and the back of a head at 0.25 and less.
constexpr int kFaceLookSide = 24;
constexpr double kFaceLookSame = 0.45;
// The network's nose and eyes read a face in view at this or more (crib scenes through the camera's
// video), a bald or blond head from behind up to 0.39, a dark-haired one now and then 0.46; against a
// face's look that is gone, only kFaceSurelySeenKeypoints keeps the face in view.
constexpr double kFaceSeenKeypoints = 0.45;
constexpr double kFaceSurelySeenKeypoints = 0.55;
constexpr const char* kSwaddledText = "Nằm ngủ ngoan (Quấn chăn)";
// A baby in the crib that neither detector finds: said as it is, not "not in the crib".
constexpr const char* kUnseenStatus = "Không nhìn rõ bé • Bé vẫn nằm trong nôi";
constexpr const char* kUnseenPose = "Không nhìn rõ bé";

// One frame without an alarm's condition: its count goes down by one (never below 0) and one more
// clear frame in a row is counted. True when the raised alarm ends here: its count has run out, or
// there have been as many clear frames in a row as it takes to raise it (the count has no ceiling,
// and run down alone it kept a long-raised alarm standing as long again). An alarm ended so starts
// again from nothing: left standing, the count of a baby 15 s face down at night took a single stray
// read 15 s after it had turned back (its face in view, breathing) to the limit, and the face-down
// alarm went out again.
bool alarm_count_decay(std::atomic<int>& count, int& clear_frames, int frames_to_raise) {
  int n = count.load();
  while (!count.compare_exchange_weak(n, std::max(0, n - 1))) {
  }
  clear_frames = std::min(clear_frames + 1, frames_to_raise);
  if (clear_frames < frames_to_raise) return std::max(0, n - 1) == 0;
  count = 0;
  return true;
}

// The middle of a face box [x1, y1, x2, y2] (half its width and height): where eyes, nose and mouth
// lie. A blanket over the face leaves the rim (hair, ears, neck, bedding) in view, and hair and
// skin-coloured cloth there would read as a face still showing.
std::array<int, 4> face_middle(const std::array<int, 4>& b) {
  const int qw = (b[2] - b[0]) / 4, qh = (b[3] - b[1]) / 4;
  return {b[0] + qw, b[1] + qh, b[2] - qw, b[3] - qh};
}

// Whether a box [x1, y1, x2, y2] has its centre inside another, grown by half its size each way.
bool centre_within(const std::array<int, 4>& inner, const std::array<int, 4>& outer) {
  const double cx = (inner[0] + inner[2]) / 2.0, cy = (inner[1] + inner[3]) / 2.0;
  const double mx = (outer[2] - outer[0]) / 2.0, my = (outer[3] - outer[1]) / 2.0;
  return outer[0] - mx <= cx && cx <= outer[2] + mx && outer[1] - my <= cy && cy <= outer[3] + my;
}

// Whether two boxes [x1, y1, x2, y2] are of one size: the larger width and height at most a quarter more.
bool same_size(const std::array<double, 4>& a, const std::array<double, 4>& b) {
  const auto near = [](double p, double q) { return p > 0 && q > 0 && std::max(p, q) <= 1.25 * std::min(p, q); };
  return near(a[2] - a[0], b[2] - b[0]) && near(a[3] - a[1], b[3] - b[1]);
}

// The network's box of the chosen person on this frame, if one was chosen.
std::optional<std::array<double, 4>> chosen_network_box(const FrameContext& c) {
  if (!c.best_baby_idx || *c.best_baby_idx >= c.r.persons.size()) return std::nullopt;
  return c.r.persons[*c.best_baby_idx].box;
}

}  // namespace

void VisionTracker::path_yolo(FrameContext& c) {
  yolo_localise(c);
  step_pose_yolo(c);
  step_covered_face_yolo(c);
  const auto& b = c.box_xyxy;
  step_crib_edge(c, (b[0] + b[2]) / 2.0, (b[1] + b[3]) / 2.0, -10.0);
  fold_motion(measure_confirmed_keypoint_motion(c));
  step_breathing_yolo(c);
  step_moment_yolo(c);
  step_activity_status(c);
  step_track(c, FramePath::kYolo,
             {static_cast<double>(b[0]), static_cast<double>(b[1]), static_cast<double>(b[2]),
              static_cast<double>(b[3])});
}

// A face but no body the pose model accepts (a swaddled baby, one under a blanket): the body is
// derived from the face and the rules that need no keypoints run on it. It never touches the prone
// counter, the pose debounce or the keypoint memory, and draws no skeleton.
void VisionTracker::path_face_only(FrameContext& c) {
  baby_detected = true;
  adult_holding_baby = false;
  baby_last_seen_time = clock_->now();
  lost_frames = 0;
  const int stable = std::min(baby_stable_frames.load() + 1, kStableCap);
  baby_stable_frames = stable;
  if (stable >= kStableFrames) baby_stable_detected = true;

  if (c.baby_face_info->conf >= kClearFaceScore) last_clear_face_time = clock_->now();
  const auto [body_box, chest_roi] = _derive_infant_from_face(*c.baby_face_info, c.h, c.w);
  step_track(c, FramePath::kFaceOnly,
             {static_cast<double>(body_box[0]), static_cast<double>(body_box[1]), static_cast<double>(body_box[2]),
              static_cast<double>(body_box[3])});
  step_covered_face_face_only(c, body_box);
  step_pose_face_only(c.frame, c.h, body_box, c.baby_face_info->bbox);
  const auto [fx, fy, fw, fh] = c.baby_face_info->bbox;
  step_crib_edge(c, fx + fw / 2.0, fy + fh / 2.0, -5.0);
  fold_motion(measure_body_crop_motion(c.frame, c.h, c.w, body_box));
  step_breathing_face_only(c, chest_roi);
  step_moment_face_only(c);
  step_activity_status(c);
}

void VisionTracker::yolo_localise(FrameContext& c) {
  const PosePerson& p = c.r.persons.at(*c.best_baby_idx);
  tracked_body_box = p.box;
  tracked_body_time = clock_->now();
  if (crib_zone_known.load() && measure_at_crib(p.box, p.keypoints, _get_safe_zone_polygon(c.w, c.h), c.w, c.h) ==
                                    CribMeasure::kBabySized)
    measured_baby_box_ = p.box;
  c.kpts_xy = p.xy();
  c.kpts_conf = p.confidences();
  for (int i = 0; i < 4; ++i) c.box_xyxy[static_cast<size_t>(i)] = trunc_pixel(p.box[static_cast<size_t>(i)]);

  // Legs and hips farther from the shoulders than a torso can reach belong to someone else (or to
  // the bedding): they count as not seen from here on.
  auto& conf = c.kpts_conf;
  if (conf[kLeftShoulder] > kVisible && conf[kRightShoulder] > kVisible) {
    const cv::Point2d ls = c.kpts_xy[kLeftShoulder], rs = c.kpts_xy[kRightShoulder];
    const cv::Point2d centre = (ls + rs) * 0.5;
    const double shoulder_w = std::hypot(ls.x - rs.x, ls.y - rs.y);
    const double reach = std::max(2.2 * shoulder_w, 150.0);
    for (int k = kLeftHip; k < kKeypointCount; ++k) {
      const cv::Point2d d = c.kpts_xy[static_cast<size_t>(k)] - centre;
      if (std::hypot(d.x, d.y) > reach) conf[static_cast<size_t>(k)] = 0.0;
    }
  }

  // A model box much wider than the seen keypoints is narrowed to them (25 px around).
  double minx = 0, miny = 0, maxx = 0, maxy = 0;
  int seen = 0;
  for (size_t k = 0; k < c.kpts_conf.size(); ++k) {
    if (!(c.kpts_conf[k] > kVisible)) continue;
    const cv::Point2d& q = c.kpts_xy[k];
    if (seen == 0) {
      minx = maxx = q.x;
      miny = maxy = q.y;
    } else {
      minx = std::min(minx, q.x), maxx = std::max(maxx, q.x);
      miny = std::min(miny, q.y), maxy = std::max(maxy, q.y);
    }
    ++seen;
  }
  if (seen >= 3) {
    const std::array<int, 4> tight = {std::max(0, trunc_pixel(minx - 25)), std::max(0, trunc_pixel(miny - 25)),
                                      std::min(c.w, trunc_pixel(maxx + 25)), std::min(c.h, trunc_pixel(maxy + 25))};
    if (tight[2] - tight[0] < 0.85 * (c.box_xyxy[2] - c.box_xyxy[0])) c.box_xyxy = tight;
  }

  const auto& b = c.box_xyxy;
  last_baby_box.set(std::array<double, 4>{static_cast<double>(b[0]), static_cast<double>(b[1]),
                                          static_cast<double>(b[2]), static_cast<double>(b[3])});
  const int stable = std::min(baby_stable_frames.load() + 1, kStableCap);
  baby_stable_frames = stable;
  if (stable >= kStableFrames) baby_stable_detected = true;
}

bool VisionTracker::face_look_recent() const {
  return !face_look_.empty() && clock_->now() - face_look_time_ <= kFaceGoneSeconds;
}

bool VisionTracker::sure_face_in_place(const FrameContext& c) const {
  if (!c.baby_face_info || c.baby_face_info->conf < kClearFaceScore) return false;
  if (!face_look_recent()) return true;
  // Where the face was seen moments ago: its centre within the middle's box grown by half its size
  // each way (a quarter of the face's), as a breath or a turn of the head moves it.
  const auto [fx, fy, fw, fh] = c.baby_face_info->bbox;
  if (!centre_within({fx, fy, fx + fw, fy + fh}, face_look_place(c))) return false;
  // The detector also answered a grey cloth over a large baby's eyes, nose and mouth at up to 0.79:
  // short of kCertainFaceScore, the face's own look must still be there.
  return c.baby_face_info->conf >= kCertainFaceScore || !face_look_gone(c);
}

bool VisionTracker::face_out_of_view(const FrameContext& c, double face_mean) const {
  if (sure_face_in_place(c)) return false;
  // Where the face's look is known from moments ago, its place decides unless the network is sure of
  // a face. The network's nose and eyes alone read a face in view and one gone much alike: on an
  // infrared camera's grey picture 0.0-0.4 on a face in view, and by day 0.26-0.39 on the back of a
  // bald head, which then counted face down on one frame and not on the next and never raised the
  // prone alarm.
  // A "face" the face search is sure of away from where the face was is the chin and neck below a
  // cloth laid over eyes, nose and mouth (0.75-0.85 on such a cloth on a large baby): the look decides.
  if (face_look_recent()) return face_mean < kFaceSurelySeenKeypoints && face_look_gone(c);
  return face_keypoints_unseen(face_mean, c.baby_face_info.has_value() && !c.colourless);
}

void VisionTracker::step_pose_yolo(FrameContext& c) {
  std::tie(c.pose_text, c.pose_level) = _determine_pose(c.kpts_xy, c.kpts_conf);
  const double face_mean = face_keypoint_mean(c.kpts_conf);
  const bool face_search_sure = sure_face_in_place(c);
  const bool clear_face = face_mean >= 0.35 || face_search_sure;
  // A face the face search is sure of lies on the baby: it is in view, whatever the network's nose
  // and eyes read (on an infrared camera's grey picture they read 0.0-0.4 on a face in view, and
  // their shoulders rule called a baby on its back face down).
  if (face_search_sure && c.pose_level == "danger") {
    c.pose_text = "Nằm ngủ ngoan";
    c.pose_level = "safe";
  }
  const double now = clock_->now();
  if (clear_face) last_clear_face_time = now;
  // Face down also when the network sees the baby's body only as a box, or its shoulders too faintly
  // for the rule above (a white shirt on a pale sheet): its body lies where the baby was tracked,
  // neither detector sees a face on it, and the face was in view moments ago (or the baby is being
  // counted face down already). The head in view from behind shows hair of any colour, or a bare
  // scalp, so what is there instead of the face does not decide it.
  if (c.pose_level != "danger" && c.body_continues && face_out_of_view(c, face_mean) &&
      (prone_frame_count.load() > 0 || now - last_clear_face_time < kFaceGoneSeconds)) {
    c.pose_text = kProneText;
    c.pose_level = "danger";
  }

  int limbs = 0;
  for (int k : {kLeftElbow, kRightElbow, kLeftWrist, kRightWrist, kLeftKnee, kRightKnee, kLeftAnkle, kRightAnkle})
    if (c.kpts_conf[static_cast<size_t>(k)] > kLimbSeen) ++limbs;
  const auto [x1, y1, x2, y2] = c.box_xyxy;
  const int torso_y1 = trunc_pixel(y1 + (y2 - y1) * 0.32);
  const double torso_skin = _check_skin_in_roi(c.frame, x1, torso_y1, x2, y2);
  // A grey picture shows no skin on any torso: it says nothing of a wrap.
  is_swaddled = !c.colourless && limbs < 2 && torso_skin < kSwaddleSkin;
  // Only the neutral text says "wrapped": a wrapped infant on its front keeps the warning text.
  if (is_swaddled && c.pose_text == "Nằm ngủ ngoan") c.pose_text = kSwaddledText;
  sleep_pose.set(c.pose_text);

  // A pose change counts (for the tracking audit) once the same text has been seen for the debounce
  // time; a text that flickers never does.
  c.now_t = clock_->now();
  if (c.pose_text != last_confirmed_pose.get()) {
    if (pose_candidate != c.pose_text) {
      pose_candidate = c.pose_text;
      pose_candidate_start_time = c.now_t;
    } else if (c.now_t - pose_candidate_start_time >= pose_debounce_sec.load()) {
      last_confirmed_pose.set(c.pose_text);
      pose_changed_and_stabilized = true;
    }
  } else {
    pose_candidate.reset();
    pose_candidate_start_time = c.now_t;
  }

  if (prone_alert_enabled.load() && c.pose_level == "danger") {
    count_face_down(c.frame);
  } else {
    face_down_decay();
  }
}

void VisionTracker::step_pose_face_only(const cv::Mat& frame, int h, const std::array<int, 4>& body_box,
                                        const std::array<int, 4>& face_bbox) {
  if (covered_face_active.load()) return;
  const auto [bx1, by1, bx2, by2] = body_box;
  const int fy = face_bbox[1], fh = face_bbox[3];
  // An empty region (face low in the frame) has no skin and counts as wrapped.
  const double torso_skin = _check_skin_in_roi(frame, bx1, std::min(h, fy + trunc_pixel(fh * 0.85)), bx2, by2);
  is_swaddled = !colourless_picture_ && torso_skin < kSwaddleSkin;
  sleep_pose.set(is_swaddled ? kSwaddledText : "Nằm ngủ tự do");
}

// ---- covered face -------------------------------------------------------------------------------

void VisionTracker::covered_face_raise(const cv::Mat& frame, const std::string& reason) {
  covered_clear_frames = 0;
  if (++covered_face_frame_count >= kCoveredFrames) _trigger_gemini_alert_verify(frame, "covered_face", reason);
}

void VisionTracker::covered_face_decay() {
  if (alarm_count_decay(covered_face_frame_count, covered_clear_frames, kCoveredFrames)) covered_face_active = false;
}

namespace {

// Half the side of the square taken for the baby's face around its nose: 65 px for a baby seen as
// close as the rule was made for, and, for a baby seen smaller, its face's size from its shoulders
// (a baby's face is about half as wide as its shoulders). At 65 px a baby with 70 px shoulders
// got a square that held its shoulders and the bedding round its head, whose skin-like colours
// then hid a blanket over its face.
int covered_face_half_side(const std::vector<cv::Point2d>& xy, const std::vector<double>& conf) {
  if (!(conf[kLeftShoulder] > 0.2 && conf[kRightShoulder] > 0.2)) return kFaceHalf;
  const cv::Point2d d = xy[kLeftShoulder] - xy[kRightShoulder];
  return std::clamp(static_cast<int>(0.28 * std::hypot(d.x, d.y)), kFaceHalfMin, kFaceHalf);
}

// The network's own box of the chosen baby (the body box may have been narrowed to the keypoints
// seen, which leave out a covered head).
std::array<double, 4> chosen_baby_outline(const FrameContext& c) {
  if (c.best_baby_idx && *c.best_baby_idx < c.r.persons.size()) return c.r.persons[*c.best_baby_idx].box;
  const auto& b = c.box_xyxy;
  return {static_cast<double>(b[0]), static_cast<double>(b[1]), static_cast<double>(b[2]), static_cast<double>(b[3])};
}

// A point within 30 px of a person's box [x1, y1, x2, y2].
bool near_outline(const std::array<double, 4>& box, double x, double y) {
  return box[0] - 30 <= x && x <= box[2] + 30 && box[1] - 30 <= y && y <= box[3] + 30;
}

}  // namespace

// Whether the face at `face` (box [x1, y1, x2, y2]) shows no skin where a face in view shows it: the
// nose and the mouth where they were last seen bare, when they lie there, else the middle of the box.
// The box may be a weak "face" the detector found on a cloth, whose middle holds the bare forehead
// above a cloth laid from the eyes down.
bool VisionTracker::remembered_nose_and_mouth_show_no_skin(const cv::Mat& frame) {
  const auto [x1, y1, x2, y2] = *last_nose_mouth_box;
  return _check_skin_in_roi(frame, x1, y1, x2, y2) < kCoveredNoseMouthSkin;
}

bool VisionTracker::face_place_shows_no_skin(const cv::Mat& frame, const std::array<int, 4>& face) {
  if (last_nose_mouth_box && centre_within(*last_nose_mouth_box, face)) return remembered_nose_and_mouth_show_no_skin(frame);
  const auto [x1, y1, x2, y2] = face_middle(face);
  return _check_skin_in_roi(frame, x1, y1, x2, y2) < 0.035;
}

// A face the face search found on the baby with its nose and mouth under a cloth: they show no
// skin in the detector's own landmarks, or where they were last seen bare. A grey picture shows no
// skin anywhere, so there this says nothing (nose and mouth learnt bare by day, before the camera
// turned to its night picture, read as covered on every frame).
bool VisionTracker::nose_and_mouth_covered(const FrameContext& c) {
  if (c.colourless) return night_nose_and_mouth_covered(c);
  if (!c.baby_face_info) return false;
  const BabyFaceInfo& face = *c.baby_face_info;
  const auto [x, y, fw, fh] = face.bbox;
  if (last_nose_mouth_box && centre_within(*last_nose_mouth_box, {x, y, x + fw, y + fh}) &&
      remembered_nose_and_mouth_show_no_skin(c.frame))
    return true;
  return _check_body_obstruction(c.frame, std::nullopt, face.bbox, face.landmarks).first;
}

namespace {
// The eyes and brows of the kept face are where they were and as they were: its upper half matches at
// this or more. Under a cloth over nose and mouth it matched at 0.6-1.0 (at night, 0.3 to 0.6 scale,
// both night looks; 0.75 and more in nine pictures of ten), a cloth over the eyes too 0.3-0.65.
constexpr double kNightEyesInPlace = 0.5;
// A certain face adds to the kept halves only where its eyes match them this well and its nose and
// mouth at kNightNoseMouthBare: the same face, bare (a bare face's nose and mouth matched at 0.65-1.0,
// 0.8 and more in nine pictures of ten; one under a cloth at 0.6 at most).
constexpr double kNightEyesToLearn = 0.7;
constexpr double kNightNoseMouthBare = 0.75;
// Nose and mouth under a cloth: their match below this share of what the bare face reaches against
// the picture's noise (bare_lower_match).
constexpr double kNightNoseMouthCovered = 0.7;
// A face whose bare nose and mouth would match at less than this is too small or faint against the
// noise to tell a cloth on it.
constexpr double kNightNoseMouthTold = 0.6;
// A face found at more than this times or less than its inverse the kept face's size (eyes to mouth)
// is another face, not this one turned or moved: a grown-up's face beside the crib under a close
// camera, 2.4 times the baby's, matched the kept eyes and brows at 0.5-0.62 and its nose and mouth,
// read as the baby's, at 0.2, which called the baby's bare face covered.
constexpr double kNightSameFaceSize = 1.5;
// Certain faces in a row that show another view of the face (its eyes not where, or not as, the kept
// ones): the baby turned its head, and the face is kept afresh.
constexpr int kNightOtherViews = 10;
}  // namespace

std::optional<cv::Point2d> VisionTracker::body_moved_since(const FrameContext& c,
                                                          const std::optional<std::array<double, 4>>& then) const {
  const std::optional<std::array<double, 4>> body = chosen_network_box(c);
  if (!then || !body || !same_size(*then, *body)) return std::nullopt;
  return cv::Point2d(((*body)[0] + (*body)[2] - (*then)[0] - (*then)[2]) / 2.0,
                     ((*body)[1] + (*body)[3] - (*then)[1] - (*then)[3]) / 2.0);
}

bool VisionTracker::night_nose_and_mouth_covered(const FrameContext& c) {
  const double now = clock_->now();
  night_eyes_match_ = 0.0;
  if (night_face_ && now - night_face_time_ > kFaceGoneSeconds) night_face_.reset();
  std::optional<FaceAxes> found = c.baby_face_info ? face_axes(c.baby_face_info->landmarks) : std::nullopt;
  if (found && night_face_ &&
      !(found->length <= kNightSameFaceSize * night_face_->axes.length &&
        night_face_->axes.length <= kNightSameFaceSize * found->length))
    found.reset();
  const bool certain = found && c.baby_face_info->conf >= kCertainFaceScore;
  const auto keep_afresh = [&] {
    night_face_ = face_halves_of(c.frame, *found);
    night_face_time_ = now;
    night_face_body_ = chosen_network_box(c);
    night_face_other_views_ = 0;
  };
  if (!night_face_) {
    if (certain) keep_afresh();
    return false;
  }
  // Where the face is: where it was kept, moved with the body, or where the face search found it
  // now, whichever shows the kept eyes and brows better. Over a cloth the search's landmarks for nose
  // and mouth lie wherever the cloth's folds put them, and the face sampled along them lost its eyes.
  FaceAxes kept_place = night_face_->axes;
  if (const std::optional<cv::Point2d> moved = body_moved_since(c, night_face_body_)) kept_place.eyes += cv::Point2f(*moved);
  std::optional<FaceHalvesMatch> m = match_face_halves(*night_face_, c.frame, kept_place);
  if (found) {
    const std::optional<FaceHalvesMatch> there = match_face_halves(*night_face_, c.frame, *found);
    if (there && (!m || there->upper > m->upper)) m = there;
  }
  if (!m) return false;
  night_eyes_match_ = m->upper;
  const bool eyes_in_place = m->upper >= kNightEyesInPlace;
  if (eyes_in_place) {
    // The face is followed where its eyes are; its axes' direction and size stay those of the bare
    // faces it was kept from.
    night_face_->axes.eyes = m->at.eyes;
    night_face_time_ = now;
    night_face_body_ = chosen_network_box(c);
    night_face_other_views_ = 0;
  }
  if (certain && m->upper >= kNightEyesToLearn && m->lower >= kNightNoseMouthBare) {
    add_face_halves(*night_face_, c.frame, *m);
  } else if (certain && !eyes_in_place && ++night_face_other_views_ >= kNightOtherViews) {
    keep_afresh();
    return false;
  }
  const std::optional<double> bare = bare_lower_match(*night_face_);
  return eyes_in_place && bare && *bare >= kNightNoseMouthTold && m->lower < kNightNoseMouthCovered * *bare;
}

// Where the nose and the mouth are while they are seen bare: a face the face search is sure of whose
// nose-and-mouth box shows skin.
void VisionTracker::note_bare_nose_and_mouth(const cv::Mat& frame, const BabyFaceInfo& face) {
  if (face.conf < kClearFaceScore) return;
  const cv::Rect nm = nose_and_mouth_box(face.bbox, face.landmarks, frame.size());
  if (nm.area() <= 0 || _check_skin_in_roi(frame, nm.x, nm.y, nm.br().x, nm.br().y) < kBareNoseMouthSkin) return;
  last_nose_mouth_box = std::array<int, 4>{nm.x, nm.y, nm.br().x, nm.br().y};
}

void VisionTracker::step_covered_face_yolo(FrameContext& c) {
  const auto& conf = c.kpts_conf;
  const double face_mean = face_keypoint_mean(conf);
  // Where the nose and mouth lie bare is learnt only from a face the network sees too, where the face
  // was: with a cloth over eyes, nose and mouth the face search found a sure "face" on the chin and
  // neck below it (the network still reading 0.2-0.3 on a large baby's covered face), and learning
  // that place moved the remembered nose and mouth from under the cloth onto bare skin.
  if (c.baby_face_info && !face_keypoints_unseen(face_mean, true) && sure_face_in_place(c))
    note_bare_nose_and_mouth(c.frame, *c.baby_face_info);
  const double torso_mean = (conf[kLeftShoulder] + conf[kRightShoulder]) / 2.0;
  const int half = covered_face_half_side(c.kpts_xy, conf);
  std::array<int, 4> face{};
  bool at_last_face = false;
  const std::optional<std::array<int, 4>> last = last_face_box.get();
  if (conf[kNose] > 0.15) {
    const int nx = trunc_pixel(c.kpts_xy[kNose].x), ny = trunc_pixel(c.kpts_xy[kNose].y);
    face = {std::max(0, nx - half), std::max(0, ny - half), std::min(c.w, nx + half), std::min(c.h, ny + half)};
  } else if (last && near_outline(chosen_baby_outline(c), (*last)[0] + ((*last)[2] - (*last)[0]) / 2.0,
                               (*last)[1] + ((*last)[3] - (*last)[1]) / 2.0)) {
    // No nose: the face is looked for where it was last seen, while that place lies on this body
    // (the network's box of it, 30 px around, as for the face search's faces).
    face = *last;
    at_last_face = true;
  } else {
    // No nose and no face seen on this body: the head is looked for at the body box's top-left corner.
    const auto& b = c.box_xyxy;
    face = {b[0], b[1], std::min(c.w, b[0] + 2 * half), std::min(c.h, b[1] + 2 * half)};
  }
  const double skin_ratio = _check_skin_in_roi(c.frame, face[0], face[1], face[2], face[3]);
  if ((face_mean > 0.25 || skin_ratio > 0.05) && !at_last_face) last_face_box.set(face);
  // The face search may still find a face under a cloth laid over eyes, nose and mouth (the hair,
  // the ears and the outline show): its nose and mouth then show no skin.
  const bool nose_mouth_hidden = nose_and_mouth_covered(c);
  if (sure_face_in_place(c)) {
    // Such a face is no look to keep: learnt from the cloth, the cloth would count as the face in
    // view whenever the face search missed it (it found a grey cloth over a large face at 0.91 on
    // some frames and nothing on the others, and the covered-face count fell back on those).
    if (!nose_mouth_hidden) {
      const auto [fx, fy, fw, fh] = c.baby_face_info->bbox;
      remember_face_look(c.frame, {fx, fy, fx + fw, fy + fh}, chosen_network_box(c));
    }
  } else if (face_mean >= kFaceSeenKeypoints && !at_last_face &&
             !(face_look_recent() && face_look_gone(c) && !body_moved_from_face_look(c))) {
    // The network's reading alone follows a face whose look is still there (or not yet known), or
    // a body that moved or changed (the look's place says nothing then): it read the back of a
    // dark-haired head at up to 0.46, and a look learnt there kept the face "in view" for as long as
    // the baby lay face down.
    remember_face_look(c.frame, face, chosen_network_box(c));
  }
  // With the face unseen, a nose the network still places (at 0.15-0.3, on a cloth or a neck) says
  // nothing of where the face is: the nose and mouth as last seen bare on this body say more.
  const bool unseen = face_out_of_view(c, face_mean);
  const std::optional<std::array<int, 4>>& nm = last_nose_mouth_box;
  const bool nose_mouth_on_body =
      nm && near_outline(chosen_baby_outline(c), ((*nm)[0] + (*nm)[2]) / 2.0, ((*nm)[1] + (*nm)[3]) / 2.0);
  // On a grey picture the skin test says nothing: the face out of view on a body in view decides.
  const bool no_skin = c.colourless || (unseen && nose_mouth_on_body ? remembered_nose_and_mouth_show_no_skin(c.frame)
                                                                      : face_place_shows_no_skin(c.frame, face));
  // The body seen (shoulders clearly, or the box where the baby lay) while nose, eyes and skin are
  // not: something lies over the face.
  const bool body_seen = torso_mean >= 0.25 || c.body_continues;
  const bool not_suppressed = clock_->now() > gemini_suppressed_until.load();
  const bool face_hidden = unseen && body_seen && no_skin && not_suppressed;
  const bool nose_mouth_covered = nose_mouth_hidden && not_suppressed;
  if (covered_face_alert.load() && face_hidden)
    covered_face_raise(c.frame, "Vùng mặt bé bị khuất hoặc có chăn/gối che");
  else if (covered_face_alert.load() && nose_mouth_covered)
    covered_face_raise(c.frame, "Phát hiện vật cản che vùng mũi/miệng của bé");
  else
    covered_face_decay();
}

void VisionTracker::step_covered_face_face_only(FrameContext& c, const std::array<int, 4>& /*body_box*/) {
  if (sure_face_in_place(c)) note_bare_nose_and_mouth(c.frame, *c.baby_face_info);
  const auto [x, y, fw, fh] = c.baby_face_info->bbox;
  last_face_box.set(std::array<int, 4>{x, y, x + fw, y + fh});
  const bool obstructed = nose_and_mouth_covered(c);
  if (sure_face_in_place(c) && !obstructed) remember_face_look(c.frame, {x, y, x + fw, y + fh});
  if (obstructed && clock_->now() > gemini_suppressed_until.load())
    covered_face_raise(c.frame, "Phát hiện vật cản che vùng mũi/miệng của bé");
  else
    covered_face_decay();
}

namespace {
// A grey picture of a box [x1, y1, x2, y2] of the frame at kFaceLookSide x kFaceLookSide, mean 0 and
// spread 1; empty when the box holds no pixel or no texture at all.
cv::Mat face_look_of(const cv::Mat& frame, const std::array<int, 4>& box) {
  const cv::Rect r = cv::Rect(cv::Point(box[0], box[1]), cv::Point(box[2], box[3])) & cv::Rect(0, 0, frame.cols, frame.rows);
  if (r.width < 8 || r.height < 8) return {};
  cv::Mat grey, small, out;
  cv::cvtColor(frame(r), grey, cv::COLOR_BGR2GRAY);
  cv::resize(grey, small, cv::Size(kFaceLookSide, kFaceLookSide), 0, 0, cv::INTER_AREA);
  small.convertTo(out, CV_32F);
  cv::Scalar mean, spread;
  cv::meanStdDev(out, mean, spread);
  if (!(spread[0] > 0.5)) return {};
  out = (out - mean[0]) / spread[0];
  return out;
}
}  // namespace

void VisionTracker::remember_face_look(const cv::Mat& frame, const std::array<int, 4>& face_box,
                                      const std::optional<std::array<double, 4>>& body) {
  const std::array<int, 4> face = face_middle(face_box);
  cv::Mat look = face_look_of(frame, face);
  if (look.empty()) return;
  face_look_ = std::move(look);
  face_look_box_ = face;
  face_look_time_ = clock_->now();
  face_look_body_ = body;
}


std::array<int, 4> VisionTracker::face_look_place(const FrameContext& c) const {
  const std::optional<cv::Point2d> moved = body_moved_since(c, face_look_body_);
  if (!moved) return face_look_box_;
  const int dx = trunc_pixel(moved->x), dy = trunc_pixel(moved->y);
  const auto& f = face_look_box_;
  return {f[0] + dx, f[1] + dy, f[2] + dx, f[3] + dy};
}

bool VisionTracker::body_moved_from_face_look(const FrameContext& c) const {
  const std::optional<std::array<double, 4>> body = chosen_network_box(c);
  if (!face_look_body_ || !body) return false;
  if (!same_size(*face_look_body_, *body)) return true;
  const std::array<int, 4> now = face_look_place(c);
  // Moved by more than half the face's middle either way.
  return std::abs(now[0] - face_look_box_[0]) * 2 > face_look_box_[2] - face_look_box_[0] ||
         std::abs(now[1] - face_look_box_[1]) * 2 > face_look_box_[3] - face_look_box_[1];
}

namespace {
bool look_gone_at(const cv::Mat& look, const cv::Mat& frame, const std::array<int, 4>& place) {
  if (look.empty()) return false;
  const cv::Mat now = face_look_of(frame, place);
  if (now.empty()) return true;  // one flat grey where the face was
  return cv::mean(now.mul(look))[0] < kFaceLookSame;
}
}  // namespace

bool VisionTracker::face_look_gone(const cv::Mat& frame) const { return look_gone_at(face_look_, frame, face_look_box_); }

bool VisionTracker::face_look_gone(const FrameContext& c) const {
  return look_gone_at(face_look_, c.frame, face_look_place(c));
}

bool VisionTracker::step_covered_face_lost(FrameContext& c) {
  if (!covered_face_alert.load()) return false;
  if (!(c.now_t - baby_last_seen_time.load() < 15.0)) return false;
  // On a grey picture a cloth over nose and mouth can lose the baby to both detectors on most frames
  // (at 0.6 scale the face search found the face above a grey cloth at 0.96-1.0 and the frame still
  // went without it four times in five): where the kept face's eyes still lie where it was, the
  // nose-and-mouth check goes on counting, and the count held on those frames instead.
  if (c.colourless && c.now_t > gemini_suppressed_until.load() && night_nose_and_mouth_covered(c)) {
    // Its eyes and brows matched as closely as a bare face is learnt from: the baby lies face up,
    // whatever covers its mouth. A fainter match says neither: the back of a dark head matched the
    // kept eyes and brows at 0.43-0.54 on a night camera, and there the face's look decides, as below.
    if (night_eyes_match_ >= kNightEyesToLearn)
      face_down_decay();
    else if (unseen_face_down(c.frame))
      count_face_down(c.frame);
    baby_detected = true;
    adult_holding_baby = false;
    sleep_pose.set("Mặt bị che khuất (Nguy cơ ngạt)");
    baby_status.set("CẢNH BÁO: MẶT BÉ BỊ CHE KHUẤT!");
    covered_face_raise(c.frame, "Phát hiện vật cản che vùng mũi/miệng của bé");
    return true;
  }
  const std::optional<std::array<int, 4>> face = last_face_box.get();
  if (!face || !(c.now_t > gemini_suppressed_until.load())) return false;
  // On a grey picture no face shows skin: there its place no longer looking as the face did says so.
  if (c.colourless ? !face_look_gone(c.frame) : !face_place_shows_no_skin(c.frame, *face)) return false;
  // The face was there moments ago and its place shows no skin now: a blanket pulled over it.
  baby_detected = true;
  adult_holding_baby = false;
  sleep_pose.set("Mặt bị che khuất (Nguy cơ ngạt)");
  baby_status.set("CẢNH BÁO: MẶT BÉ BỊ CHE KHUẤT!");
  covered_face_raise(c.frame, "Mặt bé vừa bị khăn/chăn trùm kín đột ngột");
  // A face gone from where the baby lies unseen is as much a baby turned face down as a cloth over
  // it: the face-down count goes on as it does while the baby is unseen (this rule took every frame
  // for its 15 s, and a larger baby face down at night, which neither detector finds, raised the
  // prone alarm only 18-20 s after the turn).
  if (unseen_face_down(c.frame)) count_face_down(c.frame);
  return true;
}

// A baby who turned face down can leave both detectors with nothing: a light-haired head from behind
// is no face, and its body no person the network passes on (a blond head at 0.3 scale was not found
// in 78 % of the frames, and the crib was reported empty). Its place in the crib still holds it.
bool VisionTracker::unseen_face_down(const cv::Mat& frame) const {
  // Face down while its face, seen just before, is not where it was (a baby both detectors merely
  // miss, its face still there, is not counted).
  return unseen_place_ && unseen_face_down_ && (face_look_.empty() || face_look_gone(frame));
}

void VisionTracker::face_down_decay() {
  if (alarm_count_decay(prone_frame_count, prone_clear_frames, kProneFrames)) prone_alarm_active = false;
}

void VisionTracker::count_face_down(const cv::Mat& frame) {
  if (!prone_alert_enabled.load()) return;
  prone_clear_frames = 0;
  if (++prone_frame_count >= kProneFrames)
    _trigger_high_risk_double_check(frame, "prone", "Bé nằm sấp úp mặt xuống đệm", callbacks_.on_prone_callback);
}

bool VisionTracker::step_unseen_in_crib(FrameContext& c) {
  baby_detected = true;
  adult_holding_baby = false;
  baby_status.set(kUnseenStatus);
  const bool face_down = unseen_face_down(c.frame);
  sleep_pose.set(face_down ? kProneText : kUnseenPose);
  if (face_down) count_face_down(c.frame);
  fold_motion(0.0);  // nothing measures its movement: the score runs down
  if (!step_breathing_lost(c) && breathing_monitor_enabled.load()) {
    // Its chest where it lay, as a tracking audit's box is read: the middle of the place.
    _update_breathing(c.frame, c.now_t, chest_in_box_middle(*unseen_place_, c.w, c.h), c.coding);
  }
  return true;
}

// ---- crib edge ----------------------------------------------------------------------------------

void VisionTracker::step_crib_edge(FrameContext& c, double bcx, double bcy, double margin_px) {
  const bool near = !_is_point_in_safe_zone(bcx, bcy, c.w, c.h, margin_px);
  is_near_edge = near;
  edge_inside_frames = near ? 0 : std::min(edge_inside_frames + 1, kEdgeFrames);
  if (edge_inside_frames >= kEdgeFrames) edge_alarm_active = false;
  if (danger_zone_enabled.load() && near) {
    if (++danger_zone_frame_count >= kEdgeFrames)
      _trigger_high_risk_double_check(c.frame, "danger_zone", "Bé cựa quậy vượt mép nôi an toàn",
                                      callbacks_.on_danger_zone_callback);
  } else {
    int n = danger_zone_frame_count.load();
    while (!danger_zone_frame_count.compare_exchange_weak(n, std::max(0, n - 1))) {
    }
  }
}

// ---- track --------------------------------------------------------------------------------------

// One smoothing state for all paths: the published box glides from one path's geometry to the
// next. The texts snapshotted here are what the lost-baby hold puts back.
void VisionTracker::step_track(FrameContext& c, FramePath path, const std::array<double, 4>& box) {
  const bool yolo = path == FramePath::kYolo;
  if (yolo && c.baby_face_info) {
    const auto [fx, fy, fw, fh] = c.baby_face_info->bbox;
    last_face_box.set(std::array<int, 4>{fx, fy, fx + fw, fy + fh});
  }
  const std::optional<std::array<int, 4>> s_box = _smooth_box(box);
  std::vector<cv::Point2d> s_kpts;
  std::vector<double> s_conf;
  if (yolo) std::tie(s_kpts, s_conf) = _smooth_keypoints(c.kpts_xy, c.kpts_conf);
  std::optional<std::array<double, 4>> published;
  if (s_box)
    published = std::array<double, 4>{static_cast<double>((*s_box)[0]), static_cast<double>((*s_box)[1]),
                                      static_cast<double>((*s_box)[2]), static_cast<double>((*s_box)[3])};
  last_baby_box.set(published);
  tracking_persistence_count = kPersistenceFrames;
  if (path == FramePath::kGeminiAnchor) {
    const std::optional<GeminiAnchor>& anchor = c.anchor;
    last_tracked_pose.set(anchor && !anchor->pose.empty() ? anchor->pose : "Đang ngủ ngoan");
    last_tracked_status.set("Đang ngủ ngoan");
  } else {
    last_tracked_pose.set(sleep_pose.get());
    last_tracked_status.set(baby_status.get());
  }
  if (path != FramePath::kGeminiAnchor) lost_frames = 0;
  if (yolo && show_skeleton.load()) _draw_baby_skeleton(c.annotated, published, s_kpts, s_conf);
}

// ---- alert double-check -------------------------------------------------------------------------

bool VisionTracker::alert_verification_pending(const std::string& alert_type) const {
  std::lock_guard<std::mutex> g(pending_alert_mutex_);
  auto it = pending_alert_verifications_.find(alert_type);
  return it != pending_alert_verifications_.end() && it->second;
}

void VisionTracker::set_alert_verification_pending(const std::string& alert_type, bool pending) {
  std::lock_guard<std::mutex> g(pending_alert_mutex_);
  pending_alert_verifications_[alert_type] = pending;
}

void VisionTracker::_trigger_gemini_alert_verify(const cv::Mat& frame, const std::string& alert_type,
                                                 const std::string& local_reason) {
  std::function<void()> cb;
  if (alert_type == "covered_face") cb = callbacks_.on_covered_face_callback;
  else if (alert_type == "danger_zone") cb = callbacks_.on_danger_zone_callback;
  else if (alert_type == "prone") cb = callbacks_.on_prone_callback;
  else if (alert_type == "apnea") cb = callbacks_.on_apnea_callback;
  _trigger_high_risk_double_check(frame, alert_type, local_reason, cb);
}

}  // namespace somnara
