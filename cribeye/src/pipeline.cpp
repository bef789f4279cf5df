// The frame pipeline: every captured frame runs the stages below in order, top to bottom, over one
// frame context. A stage that throws ends the frame; the capture loop reports it.
#include "cribeye/vision_tracker.hpp"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <functional>

namespace somnara {

namespace {
constexpr size_t kBurstFrames = 5;
constexpr size_t kTemporalEntries = 14;
constexpr double kTemporalStep = 0.5;
constexpr float kPoseFloor = 0.18f;

// A reduced sample as the temporal cache keeps it: JPEG at quality 90; empty when the encoder fails.
std::vector<uchar> encode_cached_sample(const cv::Mat& small) {
  std::vector<uchar> jpeg;
  if (!cv::imencode(".jpg", small, jpeg, {cv::IMWRITE_JPEG_QUALITY, 90})) jpeg.clear();
  return jpeg;
}
}  // namespace

cv::Mat VisionTracker::_process_frame(const cv::Mat& frame, const FrameCoding& coding) {
  FrameContext c;
  c.frame = frame;
  c.coding = coding;
  c.h = frame.rows;
  c.w = frame.cols;
  c.now_t = clock_->now();

  stage_caches(c);
  c.is_occupied = _check_crib_occupied(c.frame, c.h, c.w);
  if (!c.is_occupied) {
    stage_empty_crib_exit(c);
    stage_shown_lines();
    return c.annotated;
  }
  stage_detectors(c);
  stage_infant_selection(c);
  stage_tracked_body(c);
  stage_adult_face_rule(c);
  stage_face_pose_check(c);

  const FramePath path = stage_choose_path(c);
  if (path != FramePath::kLost) {
    unseen_place_.reset();
    lost_place_bare_ = false;
  }
  switch (path) {
    case FramePath::kYolo:
      path_yolo_entry(c);
      path_yolo(c);
      break;
    case FramePath::kFaceOnly:
      path_face_only(c);
      break;
    case FramePath::kGeminiAnchor:
      path_gemini_anchor(c);
      break;
    case FramePath::kAdultPresent:
      path_adult_present(c);
      break;
    case FramePath::kLost:
      if (!path_lost_baby(c)) stage_no_baby_reset(c);
      break;
  }

  stage_sleep_feed(c);
  stage_overlays(c);
  stage_shown_lines();
  _maybe_trigger_tracking_audit(c.frame, c.annotated, c.h, c.w);
  return c.annotated;
}

void HeldText::offer(const std::string& text, double now, double hold_seconds, bool at_once) {
  std::lock_guard<std::mutex> g(m_);
  const auto show = [&] {
    shown_ = text;
    shown_read_ = now;
    candidate_.clear();
  };
  if (text == shown_) {
    shown_read_ = now;
    candidate_.clear();
  } else if (at_once || shown_ == initial_) {
    show();
  } else if (now < shown_read_ || now < since_) {  // the clock set back: the waits start now
    shown_read_ = now;
    candidate_ = text;
    since_ = now;
  } else if (now - shown_read_ > hold_seconds) {
    // No frame has said the shown text for longer than the hold time: the readings may take turns
    // among others, none standing long enough on its own; the latest one is truer than the stale one.
    show();
  } else if (text != candidate_) {  // a new text: it starts now
    candidate_ = text;
    since_ = now;
  } else if (now - since_ >= hold_seconds) {
    show();
  }
}

// Alarm texts (those of an alarm that went out, and a face just covered) show at once.
void VisionTracker::stage_shown_lines() {
  const double now = clock_->now();
  const std::string pose = sleep_pose.get(), status = baby_status.get();
  shown_sleep_pose.offer(pose, now, kShownTextHoldSec, pose.find("Nguy cơ ngạt") != std::string::npos);
  shown_baby_status.offer(status, now, kShownTextHoldSec, status.rfind("CẢNH BÁO", 0) == 0);
}

// Reduced samples at most every half second, and the last few full frames. Both are kept
// compressed, as the clip ring keeps its pictures: they are read only when an alert or a dark scene
// needs them, and at 1280 x 720 they took 23 MB held raw against about 7 MB kept so.
void VisionTracker::stage_caches(FrameContext& c) {
  std::vector<uchar> sample_jpeg;
  bool sample = c.now_t - last_temporal_cache_time_ >= kTemporalStep;
  if (sample) {
    cv::Mat small;
    cv::resize(c.frame, small, cv::Size(640, 360));
    sample_jpeg = encode_cached_sample(small);
    sample = !sample_jpeg.empty();  // a picture the encoder refused is sampled again next frame
  }
  BurstFrame burst = BurstFrame::keep(c.frame);
  {
    std::lock_guard<std::mutex> g(cache_mutex_);
    if (sample) {
      last_temporal_cache_time_ = c.now_t;
      temporal_frame_cache_.emplace_back(c.now_t, std::move(sample_jpeg));
      if (temporal_frame_cache_.size() > kTemporalEntries) temporal_frame_cache_.pop_front();
    }
    raw_frame_burst_.push_back(std::move(burst));
    if (raw_frame_burst_.size() > kBurstFrames) raw_frame_burst_.pop_front();
  }
  c.annotated = c.frame.clone();
  c.colourless = !picture_has_colour(c.frame);
  colourless_picture_ = c.colourless;
}

// The infant's per-frame state when no baby is seen: not detected, no covered face, no motion or
// breathing figures and no track to continue from.
void VisionTracker::forget_infant(const std::string& pose_text) {
  baby_detected = false;
  baby_stable_detected = false;
  baby_stable_frames = 0;
  covered_face_active = false;
  covered_face_frame_count = 0;
  prone_alarm_active = false;
  edge_alarm_active = false;
  sleep_pose.set(pose_text);
  baby_status.set("Bé không có trong nôi");
  motion_score = 0.0;
  smoothed_motion = 0.0;
  breathing_bpm = 0.0;
  breathing_status.set("Ngoài giường");
  forget_keypoint_reading();
  last_baby_box.set(std::nullopt);
  tracked_body_box.reset();
  measured_baby_box_.reset();
  forget_chest();
}

// Nothing in the crib: the infant state returns to "out of bed" and neither detector runs.
void VisionTracker::stage_empty_crib_exit(FrameContext& c) {
  forget_infant("Ngoài giường");
  last_face_box.set(std::nullopt);
  last_nose_mouth_box.reset();
  face_look_ = cv::Mat();
  face_look_body_.reset();
  unseen_place_.reset();
  lost_place_bare_ = false;
  if (SleepFeed* feed = collaborators_.napbook) feed->update_state(false, false);
  if (danger_zone_enabled) {
    const std::vector<std::vector<cv::Point>> poly = {_get_interpolated_crib_polygon(c.w, c.h)};
    cv::polylines(c.annotated, poly, true, cv::Scalar(70, 215, 90), 2, cv::LINE_AA);
  }
}

// One helper thread beside the capture thread lets the face search's three passes run while the pose
// network does: the network takes one thread, the passes follow one another on the other (each pass
// already spreads its layers over OpenCV's own threads). Measured against two and three helpers, one
// analysed as many frames (4 cores: 14.9 a second either way; whole-frame time 38-44 ms against
// 40-42 on 4 cores, 33-38 against 36-40 on 6) and keeps at most two face-detector copies instead of
// three (13-17 MB less resident). A single core gets none.
// SOMNARA_FRAME_HELPERS=0..3 sets the number, for measuring side by side. Only a detector that may
// be called from several threads gets them (test doubles run one pass after the other, as before).
StageRunner* VisionTracker::stage_runner() {
  if (!stage_runner_checked_) {
    stage_runner_checked_ = true;
    const int cpus = usable_cpus();
    int helpers = cpus >= 2 ? 1 : 0;
    if (const char* v = std::getenv("SOMNARA_FRAME_HELPERS"); v && v[0] >= '0' && v[0] <= '3' && v[1] == '\0')
      helpers = v[0] - '0';
    if (helpers > 0 && face_detector_ && face_detector_->concurrent_detect())
      stage_runner_ = std::make_unique<StageRunner>(helpers);
  }
  return stage_runner_.get();
}

// The face search and the pose network read the same frame and nothing else of each other's. One
// after the other a frame takes both times; at once, about the longer one. A failure is reported as
// the one-after-the-other order would: the face search's first (the network's result is then
// dropped), else the network's after the face search's results are in.
void VisionTracker::stage_detectors(FrameContext& c) {
  const std::optional<double> least_person_score =
      c.colourless ? std::optional<double>(kGreyPictureLeastPersonScore) : std::nullopt;
  std::optional<FaceSearchPasses> passes;
  if (face_detector_) passes.emplace(*face_detector_, c.frame);
  // The turned passes look for a face lying on its side, which the upright pass misses. While the
  // upright pass alone finds the baby's face and is certain of it, they add nothing: from the frame
  // after one where it did, only the upright pass runs beside the network (two thirds of the face
  // search's work spared), and the turned ones follow on the frame where it no longer does.
  const int passes_now = passes && !turned_passes_needed_ ? 1 : FaceSearchPasses::kPasses;
  std::exception_ptr pose_error;
  bool pose_ran = false;
  if (StageRunner* runner = passes ? stage_runner() : nullptr) {
    // The network first: it is the longest task, and the passes fill the other threads meanwhile.
    std::vector<std::function<void()>> tasks = {[&] { c.r = _run_pose_model(c.frame, least_person_score); }};
    for (int pass = 0; pass < passes_now; ++pass) tasks.emplace_back([&, pass] { passes->run(pass); });
    const std::vector<std::exception_ptr> errors = runner->run(tasks);
    for (size_t i = 1; i < errors.size(); ++i)
      if (errors[i]) std::rethrow_exception(errors[i]);
    pose_error = errors[0];
    pose_ran = true;
  } else if (passes) {
    for (int pass = 0; pass < passes_now; ++pass) passes->run(pass);
  }

  // One after the other, the network runs before the candidates are judged (they are judged against
  // its persons); its failure is still reported after the face search's results are in.
  if (passes && !pose_ran) {
    try {
      c.r = _run_pose_model(c.frame, least_person_score);
    } catch (...) {
      pose_error = std::current_exception();
    }
    pose_ran = true;
  }
  FaceSearch s;
  if (passes) {
    // Whether the upright pass alone suffices. Judging its candidates apart is needed only where one
    // of them reaches the certain score (a judged face keeps its candidate's score): not on the frames
    // without a face in view, which run every pass anyway.
    const std::vector<FaceCandidate>& upright_found = passes->found(0);
    FaceSearch upright;
    if (std::any_of(upright_found.begin(), upright_found.end(),
                    [](const FaceCandidate& f) { return f.conf >= kCertainFaceScore; }))
      upright = judge_face_candidates(c.frame, without_body_outlines(upright_found, c.r));
    const bool upright_suffices =
        upright.best_baby_face && upright.best_baby_face->in_crib && upright.best_baby_face->conf >= kCertainFaceScore;
    if (passes_now == 1 && !upright_suffices) {
      // The upright pass no longer suffices: this frame is searched on all three turns after all.
      std::vector<std::function<void()>> turned;
      for (int pass = 1; pass < FaceSearchPasses::kPasses; ++pass) turned.emplace_back([&, pass] { passes->run(pass); });
      if (StageRunner* runner = stage_runner()) {
        for (const std::exception_ptr& e : runner->run(turned))
          if (e) std::rethrow_exception(e);
      } else {
        for (const auto& t : turned) t();
      }
    }
    const bool turned_ran = passes_now > 1 || !upright_suffices;
    s = turned_ran ? judge_face_candidates(c.frame, without_body_outlines(passes->candidates(), c.r)) : upright;
    turned_passes_needed_ = !upright_suffices;
  }
  c.baby_face_info = s.best_baby_face;
  c.has_adult_face = s.has_adult_face;
  c.adult_face_box = s.best_adult_face;
  last_baby_face_info.set(c.baby_face_info ? c.baby_face_info->to_json() : Record(nullptr));

  if (pose_error) std::rethrow_exception(pose_error);
  if (!pose_ran) c.r = _run_pose_model(c.frame, least_person_score);
  c.r = without_repeated_persons(std::move(c.r));
}

// The face detector also takes round, face-like outlines for faces: on the crib scenes a helmet
// held at the chest and the whole upper body, 120-210 px across, on a baby the pose network boxed
// at 155 px, in half the frames (and one such outline over 180 px tall then counted as a grown-up
// leaning over the crib). A face is a part of its person: an outline at least 0.6 of the width and
// of the height of a person the network found around it is that person's body, not a face.
// Those outlines were found at 0.38-0.70, most on turned copies, none at 0.9. A face the detector
// is certain of on the upright picture is a face, however little of its person the network boxed:
// on a night camera's grey picture it boxed a small baby's head alone (67 x 80 px round a 43 x 51 px
// face found at 0.93-1.0), and with the face dropped the baby lay "face down" on one frame in five.
std::vector<FaceCandidate> without_body_outlines(std::vector<FaceCandidate> raw, const PoseResult& r) {
  const auto body_sized = [&](const FaceCandidate& f) {
    if (f.conf >= kCertainFaceScore && f.orient == "0") return false;
    const double cx = f.box[0] + f.box[2] / 2.0, cy = f.box[1] + f.box[3] / 2.0;
    for (const PosePerson& p : r.persons) {
      const auto [x1, y1, x2, y2] = p.box;
      if (cx < x1 || cx > x2 || cy < y1 || cy > y2) continue;
      if (f.box[2] >= 0.6 * (x2 - x1) && f.box[3] >= 0.6 * (y2 - y1)) return true;
    }
    return false;
  };
  raw.erase(std::remove_if(raw.begin(), raw.end(), body_sized), raw.end());
  return raw;
}

PoseResult VisionTracker::_run_pose_model(const cv::Mat& frame, std::optional<double> least_person_score) {
  if (!model_) throw std::runtime_error("no pose model");
  // The input and output buffers are kept from frame to frame (one network run at a time).
  std::lock_guard<std::mutex> g(pose_mutex_);
  model_->set_least_person_score(least_person_score);
  Letterbox lb;
  const cv::Mat& blob = letterbox_blob(frame, pose_input_size.load(), lb, pose_input_);
  model_->set_picture_area({static_cast<double>(lb.pad_x), static_cast<double>(lb.pad_y), frame.cols * lb.scale,
                            frame.rows * lb.scale});
  model_->forward_into(blob, pose_output_);
  return decode_pose_output(pose_output_.shape, pose_output_.data, lb, frame.cols, frame.rows, kPoseFloor);
}

void VisionTracker::stage_infant_selection(FrameContext& c) {
  const BabySelection s = _select_real_baby(c.r, c.h, c.w);
  c.best_baby_idx = s.best_baby_idx;
  c.has_adult = s.has_adult;
  if (s.adult_box) c.adult_box = std::array<double, 4>{static_cast<double>((*s.adult_box)[0]),
                                                       static_cast<double>((*s.adult_box)[1]),
                                                       static_cast<double>((*s.adult_box)[2]),
                                                       static_cast<double>((*s.adult_box)[3])};
}

namespace {
// How long after the last sighting a box where the baby lay still stands for it: the lost-baby
// hold's time.
constexpr double kTrackedBodySeconds = 1.5;
// The network boxed face-down babies of the crib scenes at 0.31-0.65 with almost no keypoint seen,
// and nothing in an empty crib or on bedding above 0.2.
constexpr double kTrackedBodyScore = 0.25;

double box_area(const std::array<double, 4>& b) { return std::max(0.0, b[2] - b[0]) * std::max(0.0, b[3] - b[1]); }

// A box where the tracked body was: most of the smaller of the two lies inside the other, and
// neither is more than two and a half times the other's size.
bool same_place(const std::array<double, 4>& box, const std::array<double, 4>& tracked) {
  const double a = box_area(box), b = box_area(tracked);
  return overlap_of_smaller(box, tracked) >= 0.6 && a <= 2.5 * b && b <= 2.5 * a;
}
}  // namespace

// A baby face down, or with its head under a blanket, shows the network no face and at most its
// shoulders: too few keypoints to count as a person, though the network still boxes it where the
// baby lay. While the baby was tracked moments ago, such a box at the tracked body's place, no
// larger than a baby's, is still the baby (dropped, the frame went to the lost-baby path, the hold
// ran out and the face-down baby was reported gone from the crib). So is one the size rules make a
// grown-up by its shoulders alone: a baby whose shoulders lie about 120 px apart crosses that limit
// now and then as the network reads them, and each time the frame said "a parent beside the crib"
// and set the prone count back to 0.
// Against the family's crib, a person chosen outside it never stands in for such a body lying in the
// crib: a toy on the floor or a figure in a corner, a person to the network where the face-down baby
// no longer was, was followed as the baby (its crib-edge alarm, and no face-down alarm).
void VisionTracker::stage_tracked_body(FrameContext& c) {
  const std::optional<std::array<double, 4>>& tracked = tracked_body_box;
  if (!tracked || !(clock_->now() - tracked_body_time < kTrackedBodySeconds)) return;
  const auto in_crib = [&](const std::array<double, 4>& b) {
    return _is_point_in_safe_zone((b[0] + b[2]) / 2.0, (b[1] + b[3]) / 2.0, c.w, c.h, 35.0);
  };
  if (c.best_baby_idx) {
    const std::array<double, 4>& chosen = c.r.persons.at(*c.best_baby_idx).box;
    c.body_continues = same_place(chosen, *tracked);
    if (c.body_continues || !crib_zone_known.load() || in_crib(chosen)) return;
  }
  std::optional<size_t> best;
  double best_overlap = 0.0;
  for (size_t i = 0; i < c.r.persons.size(); ++i) {
    const PosePerson& p = c.r.persons[i];
    if (p.confidence < kTrackedBodyScore || !same_place(p.box, *tracked)) continue;
    // The body carries the baby on only while its face is out of view. A baby whose face is in view
    // is found as before: where the size rules take it for a grown-up, its face decides the frame
    // (carried on as a grown-up-sized body at the crib's edge, its chest was read where no breath
    // showed, and a breathing baby raised the apnoea alarm).
    const double face_mean = face_keypoint_mean(p.keypoints);
    const bool clear_face_found = c.baby_face_info && c.baby_face_info->conf >= kClearFaceScore;
    if (!face_keypoints_unseen(face_mean, clear_face_found)) continue;
    if (grown_up_by_box(_classify_person(p.box, p.keypoints, c.h, c.w))) continue;
    if (c.best_baby_idx && !in_crib(p.box)) continue;
    const double overlap = overlap_of_smaller(p.box, *tracked);
    if (overlap > best_overlap) best = i, best_overlap = overlap;
  }
  if (!best) return;
  c.best_baby_idx = best;
  c.body_continues = true;
}

// An adult's face counts as an adult in the room; without a person box its body is guessed around
// the face: one face width each side, one face height above, three below.
void VisionTracker::stage_adult_face_rule(FrameContext& c) {
  if (c.has_adult || !c.has_adult_face) return;
  c.has_adult = true;
  if (c.adult_box || !c.adult_face_box) return;
  const auto [afx, afy, afw, afh] = *c.adult_face_box;
  c.adult_box = std::array<double, 4>{static_cast<double>(std::max(0, afx - afw)),
                                      static_cast<double>(std::max(0, afy - afh)),
                                      static_cast<double>(std::min(c.w, afx + 2 * afw)),
                                      static_cast<double>(std::min(c.h, afy + 4 * afh))};
}

// The chosen person is trusted as the infant only when the infant's face lies on it (30 px margin)
// and was found upright; otherwise the face decides the frame. A face off the chosen baby that lies
// on a person the size rules make a grown-up is that grown-up's face, not the baby's: it neither
// takes the frame from the baby nor stands for the baby's face (a parent beside the crib would
// otherwise be followed as the baby, with the parent's movements taken for the baby's).
void VisionTracker::stage_face_pose_check(FrameContext& c) {
  if (c.baby_face_info)
    if (const std::optional<size_t> grown_up = face_of_a_grown_up(c)) {
      take_as_grown_ups_face(c, c.r.persons[*grown_up].box);
      return;
    }
  if (!c.baby_face_info || !c.best_baby_idx) return;
  const auto& f = c.baby_face_info->bbox;
  const double bcx = f[0] + f[2] / 2.0, bcy = f[1] + f[3] / 2.0;
  const PosePerson& chosen = c.r.persons.at(*c.best_baby_idx);
  const std::array<double, 4>& b = chosen.box;
  const bool head_in_box = b[0] - 30 <= bcx && bcx <= b[2] + 30 && b[1] - 30 <= bcy && bcy <= b[3] + 30;
  // Where the network sees no nose or eyes on the baby, a weak "face" on it is the back of the head
  // (hair, and a neck below it) or a cloth over the face: the network's reading stands. Followed as
  // the face, it took the frame from the network, which never counts a face-down frame.
  const double face_mean = face_keypoint_mean(chosen.keypoints);
  if (head_in_box && c.baby_face_info->conf < kClearFaceScore && face_keypoints_unseen(face_mean, false)) {
    c.baby_face_info.reset();
    last_baby_face_info.set(Record(nullptr));
    return;
  }
  if (!head_in_box) {
    for (const PosePerson& p : c.r.persons) {
      const bool on_person = p.box[0] <= bcx && bcx <= p.box[2] && p.box[1] <= bcy && bcy <= p.box[3];
      if (on_person && _classify_person(p.box, p.keypoints, c.h, c.w).is_adult) {
        take_as_grown_ups_face(c, p.box);
        return;
      }
    }
  }
  const std::string& orient = c.baby_face_info->orient;
  if (!head_in_box || orient == "90_ccw" || orient == "90_cw") c.best_baby_idx.reset();
}

// A face on a grown-up's own head: the network reads that person's nose inside the face box, and the
// size rules make the person a grown-up. Its face was taken for the baby's whenever the baby's own was
// too small for the face search or the network missed the baby: a parent standing beside the crib
// then raised the crib-edge alarm as a baby outside the crib. A baby held in arms lies below the
// grown-up's nose and keeps its face.
// With no baby chosen, the network may see too little of a grown-up to place its nose, or to count it
// as a person at all, and still box it (a night camera of another make, its skin glowing: a grown-up
// beside the empty crib boxed at 0.5 with nose, eyes and shoulders at 0.02-0.45, its face found at
// 0.9-1.0, was followed as the baby and raised the apnoea and crib-edge alarms). A face that is the
// head of such a box (its middle in the box's upper half, a quarter of the box's width or more) is
// that person's.
std::optional<size_t> VisionTracker::face_of_a_grown_up(const FrameContext& c) const {
  const auto [fx, fy, fw, fh] = c.baby_face_info->bbox;
  const double fcx = fx + fw / 2.0, fcy = fy + fh / 2.0;
  for (size_t i = 0; i < c.r.persons.size(); ++i) {
    if (c.best_baby_idx == i) continue;  // the baby, whatever its shoulders say
    const PosePerson& p = c.r.persons[i];
    const Keypoint& nose = p.keypoints[kNose];
    const auto [x1, y1, x2, y2] = p.box;
    const bool nose_in_face =
        nose.confidence >= 0.3 && fx <= nose.x && nose.x <= fx + fw && fy <= nose.y && nose.y <= fy + fh;
    const bool head_of_box = !c.best_baby_idx && x1 <= fcx && fcx <= x2 && y1 <= fcy && fcy <= (y1 + y2) / 2.0 &&
                             fw >= 0.25 * (x2 - x1);
    if (!nose_in_face && !head_of_box) continue;
    // With no baby chosen, a person a grown-up by its shoulders alone may be the baby itself (at the
    // crib's edge, close to the camera): its face stays the baby's, as the face-only path takes it.
    const PersonInfo info = _classify_person(p.box, p.keypoints, c.h, c.w);
    if (c.best_baby_idx ? info.is_adult : grown_up_by_box(info)) return i;
  }
  return std::nullopt;
}

// The adult-face rule has run before the face was judged: a grown-up's face found only now still
// makes a grown-up in the room (else a grown-up the network saw too faintly to count, its face
// dropped as a grown-up's, left the frame to the lost-baby path: "Bé không có trong nôi").
void VisionTracker::take_as_grown_ups_face(FrameContext& c, const std::array<double, 4>& box) {
  c.baby_face_info.reset();
  c.has_adult_face = true;
  last_baby_face_info.set(Record(nullptr));
  if (c.has_adult) return;
  c.has_adult = true;
  if (!c.adult_box) c.adult_box = box;
}

FramePath VisionTracker::stage_choose_path(FrameContext& c) {
  if (c.best_baby_idx) return FramePath::kYolo;
  if (c.baby_face_info) return FramePath::kFaceOnly;
  if (c.has_adult) return FramePath::kAdultPresent;
  c.anchor = gemini_anchor.get();
  if (c.anchor && clock_->now() < c.anchor->until) return FramePath::kGeminiAnchor;
  return FramePath::kLost;
}

void VisionTracker::path_yolo_entry(FrameContext& /*c*/) {
  baby_detected = true;
  adult_holding_baby = false;
  baby_last_seen_time = clock_->now();
  lost_frames = 0;
}

// Neither detector found the infant, but a tracking audit placed it moments ago: its box stands in.
// Breathing goes on from the middle of the box; motion, pose and the alert rules wait for the
// detectors, and the last sighting is not refreshed (the audit is no sighting).
void VisionTracker::path_gemini_anchor(FrameContext& c) {
  baby_detected = true;
  adult_holding_baby = false;
  step_track(c, FramePath::kGeminiAnchor, c.anchor->box);
  sleep_pose.set(c.anchor->pose.empty() ? "Đang ngủ ngoan" : c.anchor->pose);
  baby_status.set("Đang ngủ ngoan (AI Đồng bộ)");
  if (!breathing_monitor_enabled.load()) return;
  _update_breathing(c.frame, clock_->now(), chest_in_box_middle(c.anchor->box, c.w, c.h), c.coding);
}

// An adult and no infant: a parent beside the crib, the infant held, or the infant gone.
void VisionTracker::path_adult_present(FrameContext& c) {
  c.now_t = clock_->now();
  const bool recently_seen = c.now_t - baby_last_seen_time.load() < 4.0;
  const std::optional<std::array<double, 4>> box = recently_seen ? last_baby_box.get() : std::nullopt;
  bool in_zone = false, touching = false;
  if (box) {
    const auto [bx1, by1, bx2, by2] = *box;
    in_zone = _is_point_in_safe_zone((bx1 + bx2) / 2.0, (by1 + by2) / 2.0, c.w, c.h, 30.0);
    if (c.adult_box) {
      const auto [ax1, ay1, ax2, ay2] = *c.adult_box;
      const double ix1 = std::max(ax1, bx1), iy1 = std::max(ay1, by1);
      const double ix2 = std::min(ax2, bx2), iy2 = std::min(ay2, by2);
      if (ix2 > ix1 && iy2 > iy1) {
        const double baby_area = std::max(1.0, (bx2 - bx1) * (by2 - by1));
        touching = (ix2 - ix1) * (iy2 - iy1) / baby_area > 0.25;
      }
    }
  }

  if (in_zone) {
    // A parent beside the crib: the infant is still lying there.
    baby_detected = true;
    adult_holding_baby = false;
    baby_stable_detected = true;
    covered_face_active = false;
    covered_face_frame_count = 0;
    const std::string pose = sleep_pose.get();
    if (pose == "Ngoài giường" || pose == "Người lớn trong phòng" || pose == "Đang được bế trên tay" ||
        pose == "Không phát hiện bé")
      sleep_pose.set("Nằm ngủ ngoan");
    baby_status.set("Bé đang nằm nôi • Ba mẹ ở cạnh");
    const std::string breathing = breathing_status.get();
    if (breathing == "Ngoài giường" || breathing == "Ba mẹ đang bế") breathing_status.set("Đang theo dõi nhịp thở");
  } else if (touching) {
    baby_detected = true;
    adult_holding_baby = true;
    baby_stable_detected = false;
    baby_stable_frames = 0;
    covered_face_active = false;
    covered_face_frame_count = 0;
    sleep_pose.set("Đang được bế trên tay");
    baby_status.set("Ba mẹ đang bế / chăm sóc bé");
    breathing_status.set("Ba mẹ đang bế");
    // The chest of a baby in arms is not measured: no rate.
    breathing_bpm = 0.0;
  } else {
    baby_detected = false;
    adult_holding_baby = false;
    baby_stable_detected = false;
    baby_stable_frames = 0;
    sleep_pose.set("Người lớn trong phòng");
    baby_status.set("Bé đã rời nôi • Người lớn trong phòng");
    breathing_status.set("Ngoài giường");
    breathing_bpm = 0.0;
    last_baby_box.set(std::nullopt);
    gemini_anchor.set(std::nullopt);
    is_near_edge = false;
  }
  motion_score = 0.0;
  smoothed_motion = 0.0;
  lost_frames = 0;
  prone_frame_count = 0;
  prone_alarm_active = false;
  danger_zone_frame_count = 0;
  edge_alarm_active = false;
}

// Nothing found the infant: hold the last tracked texts for a few frames (at most 12, and less than
// 1.5 s after the last sighting), so single missed detections do not flip the published state. A
// baby lost where it lay in the crib, whose place has not become the bare crib, is still there.
bool VisionTracker::path_lost_baby(FrameContext& c) {
  c.now_t = clock_->now();
  ++lost_frames;
  if (!unseen_place_ && !lost_place_bare_) {
    // The network's own box of the baby, its whole body, where it boxed it moments ago; else the
    // published box (the face-only path's body).
    const std::optional<std::array<double, 4>> box =
        tracked_body_box && c.now_t - tracked_body_time < kTrackedBodySeconds ? tracked_body_box : last_baby_box.get();
    if (box && _is_point_in_safe_zone(((*box)[0] + (*box)[2]) / 2.0, ((*box)[1] + (*box)[3]) / 2.0, c.w, c.h, 0.0)) {
      unseen_place_ = box;
      unseen_head_.reset();
      if (const std::optional<std::array<int, 4>> face = last_face_box.get()) {
        const double gw = 0.25 * ((*face)[2] - (*face)[0]), gh = 0.25 * ((*face)[3] - (*face)[1]);
        unseen_head_ = std::array<double, 4>{(*face)[0] - gw, (*face)[1] - gh, (*face)[2] + gw, (*face)[3] + gh};
      }
      // Its face went out of view just before: it was seen clearly moments before the baby was lost,
      // or the baby was being counted face down.
      unseen_face_down_ = prone_frame_count.load() > 0 || baby_last_seen_time.load() - last_clear_face_time < 2.0;
    }
  }
  if (unseen_place_) {
    // Bare where the body lay and where its head lay, as far as each can be told (a body boxed as
    // large as the crib leaves no sheet round it to compare with; its head does).
    const std::vector<cv::Point> crib = _get_safe_zone_polygon(c.w, c.h);
    const std::optional<bool> body = looks_like_bare_crib(c.frame, *unseen_place_, crib);
    const std::optional<bool> head = unseen_head_ ? looks_like_bare_crib(c.frame, *unseen_head_, crib) : std::nullopt;
    if ((body || head) && body.value_or(true) && head.value_or(true)) {
      unseen_place_.reset();  // the place a baby was lifted from: it is not there, and nothing covers it
      lost_place_bare_ = true;
    }
  }
  if (!lost_place_bare_ && step_covered_face_lost(c)) return true;
  if (tracking_persistence_count.load() > 0 && c.now_t - baby_last_seen_time.load() < 1.5) {
    --tracking_persistence_count;
    baby_detected = true;
    adult_holding_baby = false;
    sleep_pose.set(last_tracked_pose.get());
    baby_status.set(last_tracked_status.get());
    if (unseen_face_down(c.frame)) count_face_down(c.frame);  // the texts wait; the count does not
    step_breathing_lost(c);
    return true;
  }
  return unseen_place_ && step_unseen_in_crib(c);
}

void VisionTracker::stage_no_baby_reset(FrameContext& /*c*/) {
  adult_holding_baby = false;
  forget_infant("Không phát hiện bé");
}

void VisionTracker::stage_sleep_feed(FrameContext& /*c*/) {
  SleepFeed* feed = collaborators_.napbook;
  if (!feed) return;
  const double motion = smoothed_motion.load();
  feed->update_state(baby_detected.load(), motion > motion_threshold.load(), motion);
}

// ---- failures -----------------------------------------------------------------------------------------

void VisionTracker::note_pipeline_failure(const std::string& message) {
  pipeline_error_.set(message);
  const int n = ++pipeline_failed_frames_;
  // The first failure of a run, then at most one line a minute while failures go on.
  const double now = clock_->monotonic();
  if (n == 1) {
    last_failure_log_ = now;
    log("⚠️ Lỗi trong _process_frame (đã bảo vệ an toàn): " + message);
  } else if (now - last_failure_log_ >= 60.0) {
    last_failure_log_ = now;
    log("⚠️ Lỗi trong _process_frame (đã bảo vệ an toàn): " + message + " (" + std::to_string(n) +
        " khung hình liên tiếp)");
  }
}

void VisionTracker::note_pipeline_success() { pipeline_failed_frames_ = 0; }

}  // namespace somnara
