#pragma once
// VisionTracker: the camera side of the monitor. It owns the pose model and the face detector,
// reads the camera on its own thread, runs every frame through the frame pipeline, publishes the
// latest raw and annotated frames and keeps the crib zone.
#include "common/clock.hpp"
#include "common/guard.hpp"
#include "common/log.hpp"
#include "common/record.hpp"
#include "common/sleep_feed.hpp"

#include "cribeye/face_detector.hpp"
#include "cribeye/face_halves.hpp"
#include "cribeye/moment_capture.hpp"
#include "cribeye/perception.hpp"
#include "cribeye/pose_model.hpp"
#include "cribeye/stage_runner.hpp"

#include <opencv2/core.hpp>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace cv::freetype {
class FreeType2;
}

namespace somnara {

// Collaborators that arrive later; the tracker only holds them (it neither owns nor frees them).
class GeminiHybridVerifier;

// The crib zone in pixels as a closed outline with two corner arms per side (0.35 of the side, at
// most 32 px) and its label above the first corner, in the calm green or the alert red.
void draw_crib_zone(cv::Mat& img, const std::vector<cv::Point>& pts, bool alert);

// A camera: a device index, or a stream address ("rtsp://", "http://", "https://").
using CameraSource = std::variant<int, std::string>;
// The source as text ("0", or the address itself).
std::string camera_source_text(const CameraSource& source);

// A value that other threads read while one thread replaces it whole.
template <class T>
class VisionShared {
 public:
  VisionShared() = default;
  explicit VisionShared(T v) : v_(std::move(v)) {}
  T get() const {
    std::lock_guard<std::mutex> g(m_);
    return v_;
  }
  void set(T v) {
    std::lock_guard<std::mutex> g(m_);
    v_ = std::move(v);
  }

 private:
  mutable std::mutex m_;
  T v_{};
};

// A status line as the family reads it. The frame paths take turns from frame to frame and each
// writes its own words; a new text takes the place of the shown one only once it has stood, frame
// after frame, for a hold time. Alarm texts, and the first reading after the start, show at once.
class HeldText {
 public:
  explicit HeldText(std::string initial) : initial_(initial), shown_(std::move(initial)) {}
  // The text of one analysed frame at `now` (seconds); `at_once` for an alarm. Any thread.
  void offer(const std::string& text, double now, double hold_seconds, bool at_once);
  std::string shown() const {
    std::lock_guard<std::mutex> g(m_);
    return shown_;
  }

 private:
  const std::string initial_;
  mutable std::mutex m_;
  std::string shown_;
  std::string candidate_;  // the text waiting to be shown, with the time it first stood
  double since_ = 0.0;
  double shown_read_ = 0.0;  // the last time the shown text was read
};

// Settings of the tracker, with their defaults. Crib coordinates stay as stored values (number,
// numeric text or null) until the constructor cleans them.
struct VisionTrackerSettings {
  std::string model_path;  // empty: models/yolov8n-pose.pt in the installation folder
  int camera_index = 0;    // a stream address is installed afterwards with switch_camera
  int width = 1280;        // every frame is brought to width x height
  int height = 720;
  int fps = 15;  // target capture rate
  double motion_threshold = 18.0;
  bool prone_alert_enabled = true;
  bool danger_zone_enabled = true;
  Record safe_zone_top = 0.15;
  Record safe_zone_bottom = 0.88;
  Record safe_zone_left = 0.08;
  Record safe_zone_right = 0.92;
  bool covered_face_alert = true;
  bool breathing_monitor_enabled = true;
  bool cute_moments_enabled = true;
  std::string moments_dir;       // empty: moments/ in the installation folder
  Record danger_zone_y_percent;  // null, or a bottom edge that replaces safe_zone_bottom
  Record danger_zone_x_percent;  // null, or a right edge that replaces safe_zone_right
  Record safe_zone_polygon;      // null, or four [x, y] corners (TL, TR, BR, BL)
  // The crib zone above is the family's own (set up in the dashboard or in config.json), not the
  // built-in one: the picture's scale is measured against it.
  bool crib_zone_given = false;
  bool show_baby_box = false;
  bool show_skeleton = false;
  std::string face_model_path;  // empty: models/face_detection_yunet.onnx in the installation folder

  // Builds the settings from the configuration record; missing and null keys keep the defaults.
  // Size and frame rate are not configuration keys. A key of the wrong kind (a hand edit) keeps its
  // default too, with one log line naming the key; numbers are clamped into their settings-table
  // ranges.
  static VisionTrackerSettings from_config(const Record& config);
};

// The host's callbacks; an empty function is not set.
struct VisionCallbacks {
  std::function<void(double)> on_motion_callback;  // smoothed motion score
  std::function<void()> on_prone_callback;
  std::function<void()> on_covered_face_callback;
  std::function<void()> on_danger_zone_callback;
  std::function<void()> on_apnea_callback;
  std::function<void(const cv::Mat&)> frame_callback;  // every annotated frame, as published: read only
};

// Collaborators plugged in by the host; all optional.
struct VisionCollaborators {
  SleepFeed* napbook = nullptr;                // sleep tracker fed once per analysed frame
  GeminiHybridVerifier* secondlook = nullptr;  // second opinion for alerts, audits and moments
  // The host's configuration loader: a fresh read on each call. The moment saving job takes the
  // cloud-folder settings from it on every save.
  std::function<Record()> load_config;
};

// Where a decoded picture sits in its video stream. A compressed stream codes the picture afresh at
// every key frame and refines it in the few pictures after one, so its fine detail changes a little
// there even when nothing in front of the camera moved.
struct FrameCoding {
  int64_t picture = -1;  // number of the picture in its connection (every decoded picture counts); -1: unknown
  int since_key = -1;    // pictures since the latest key frame (0: a key frame); -1: unknown
  int key_interval = 0;  // pictures between the two latest key frames; 0: not known yet
};

// A camera as the capture loop uses it.
class FrameSource {
 public:
  virtual ~FrameSource() = default;
  virtual bool is_opened() const = 0;
  // Reads the next frame; false (or an empty image) for a failed read.
  virtual bool read(cv::Mat& frame) = 0;
  virtual void release() = 0;
  // Why the source could not be opened or stopped giving pictures ("" when it does not say).
  virtual std::string failure() const { return {}; }
  // Asks a read under way on another thread to give up soon (the source is about to be released).
  virtual void cancel() {}
  // Where the picture of the last successful read() sits in its stream; unknown for sources that
  // do not say (cameras read through OpenCV, test doubles).
  virtual FrameCoding coding() const { return {}; }

  // A picture read but not made into a BGR image yet.
  class Pending {
   public:
    virtual ~Pending() = default;
    // The picture as BGR, at `size` where the source can scale it on the way (else at its own
    // size); false when it cannot be made.
    virtual bool make(cv::Mat& frame, cv::Size size) = 0;
  };
  // Reads the next picture like read(), leaving its conversion to whoever takes it: a camera sends
  // more pictures than a busy machine analyses, and a decoder's picture is turned into BGR (and
  // brought to the tracker's size in the same pass) only when it is analysed. Null for a failed
  // read. By default the picture is read whole at once.
  virtual std::unique_ptr<Pending> read_pending();
};

// Seams for the machine around the tracker; each empty member takes the real thing.
struct VisionRuntime {
  std::shared_ptr<Clock> clock;  // wall time for caches and stamps, monotonic time for pacing
  PoseModelLoader pose_loader;   // LibTorch TorchScript loader
  std::function<std::string()> device_query;  // pose_compute_device
  // Opens a camera (already known to be an address or an index); null or unopened when it cannot.
  std::function<std::unique_ptr<FrameSource>(const CameraSource& source, int width, int height)> open_source;
  // Waits inside the capture loop; the real one wakes up at once on stop().
  std::function<void(double seconds)> pause;
  // Loads the face detector from an existing model file for an input size; throws when it cannot.
  std::function<std::unique_ptr<FaceDetector>(const std::filesystem::path& model, cv::Size input)> face_loader;
  // TrueType fonts to try in order (the last one is tried even when it does not exist).
  std::vector<std::filesystem::path> font_candidates;
  // Starts a Gemini job on a thread of its own; throws (std::system_error) when it cannot.
  std::function<std::thread(std::function<void()> job)> start_job;
};

// The crib zone: edge fractions of the frame and an optional corner polygon (fractions,
// top-left, top-right, bottom-right, bottom-left). Values are kept as stored.
struct SafeZone {
  Record top = 0.15;
  Record bottom = 0.88;
  Record left = 0.08;
  Record right = 0.92;
  Record polygon;  // null when only the rectangle is set
};

// A box that the tracking audit corrected, standing in for the detectors until it expires.
struct GeminiAnchor {
  std::array<double, 4> box{};  // x1, y1, x2, y2 in frame pixels
  double until = 0.0;           // wall-clock seconds
  std::string pose;
};

// What one call of the frame pipeline keeps while it runs.
struct FrameContext {
  cv::Mat frame;      // as handed in; never drawn on
  int h = 0, w = 0;
  double now_t = 0;   // wall clock at the start of the frame (some paths read it again)
  cv::Mat annotated;  // the copy every drawing goes to; what the pipeline returns
  bool is_occupied = false;
  std::optional<BabyFaceInfo> baby_face_info;
  bool has_adult_face = false;
  std::optional<std::array<int, 4>> adult_face_box;  // x, y, width, height
  PoseResult r;
  std::optional<size_t> best_baby_idx;
  bool has_adult = false;
  std::optional<std::array<double, 4>> adult_box;  // x1, y1, x2, y2
  // Pose-model path: the infant's 17 keypoints (confidences after the torso-reach filter, so every
  // later step sees the filtered values) and its body box [x1, y1, x2, y2].
  std::vector<cv::Point2d> kpts_xy;
  std::vector<double> kpts_conf;
  std::array<int, 4> box_xyxy{};
  // The pose text of the pose step, and its level ("danger" or "safe").
  std::string pose_text, pose_level;
  // The Gemini anchor as read once for this frame (a frame never mixes two audits' values).
  std::optional<GeminiAnchor> anchor;
  // Where the frame sits in the camera's stream (unknown when the source does not say).
  FrameCoding coding;
  // The picture shows no colour (an infrared night camera's): colour tests say nothing about it.
  bool colourless = false;
  // The chosen person is boxed where the baby was tracked moments ago: the baby's body is still
  // seen there, whatever its keypoints show.
  bool body_continues = false;
};

// One frame's look at the infant's chest: the grey level of this frame's chest region and, when the
// region moved since the previous reading, the grey level of that previous region in this frame
// (none when it could not be measured). Breathing is judged from how the chest changes from frame to
// frame inside one region, never from where the region happens to lie.
// With it goes how far the chest's picture moved since the previous reading (in the sample's pixels,
// x then y), measured in a region held in place against one reference picture of it; none when there
// was nothing to measure it against or the pictures did not align.
struct ChestReading {
  double value = 0.0;
  std::optional<double> in_previous_region;
  FrameCoding coding;
  std::optional<cv::Point2d> moved;
};

// Which localisation path a frame took.
enum class FramePath { kYolo, kFaceOnly, kAdultPresent, kGeminiAnchor, kLost };

class VisionTracker {
 public:
  // Loads the face detector, the pose model and the fonts. Throws on a size or frame rate that is not
  // positive, a moments folder that cannot be made, or a pose model that cannot be loaded
  // (PoseModelError). A crib polygon that cannot be read leaves the zone to the four edges, with one
  // line. Starts no thread.
  VisionTracker(const VisionTrackerSettings& settings, std::filesystem::path install_dir,
                VisionCallbacks callbacks = {}, VisionCollaborators collaborators = {}, VisionRuntime runtime = {});
  ~VisionTracker();
  VisionTracker(const VisionTracker&) = delete;
  VisionTracker& operator=(const VisionTracker&) = delete;

  // ---- capture -------------------------------------------------------------------------------
  void start();
  // Ends the capture thread and waits for it (from the capture thread itself it only asks).
  void stop();
  void switch_camera(const CameraSource& new_source);
  // One frame of any source for the camera-setup screen (the live frame for the live source);
  // empty when nothing usable could be read.
  cv::Mat capture_preview_frame(const CameraSource& source);
  // Opens a source (absent: the current one); null when it cannot be opened.
  std::unique_ptr<FrameSource> _open_camera_source(const std::optional<CameraSource>& source = std::nullopt);
  // The frame that stands in for the camera while it is lost.
  cv::Mat _make_disconnected_frame(const std::string& message = "Đang kết nối lại Camera...") const;

  // ---- frames and status ---------------------------------------------------------------------
  // The current camera picture (the annotated one when asked for and present, else the raw one),
  // copied. Empty when nothing was published yet and while the reconnecting placeholder stands in
  // for a lost camera: the placeholder is never taken for a camera picture.
  cv::Mat get_latest_frame(bool annotated = true) const;
  // The latest published picture itself, shared rather than copied: a published picture is never
  // written again. `sequence` numbers the publications (0 before the first); the raw and the
  // annotated picture of one publication carry the same number.
  struct SharedFrame {
    std::shared_ptr<const cv::Mat> image;  // null or empty when there is no picture
    uint64_t sequence = 0;
    bool placeholder = false;  // the image is the reconnecting placeholder, not a camera picture
  };
  // Same choice as get_latest_frame: the annotated picture when asked for and present, else the raw.
  // The live view shows the placeholder too, so it comes along, marked.
  SharedFrame get_shared_frame(bool annotated = true) const;
  // Waits until a publication numbered above `seen` or until timeout_s passes; returns the latest
  // publication's number.
  uint64_t wait_for_frame_after(uint64_t seen, double timeout_s) const;
  // (copy of the raw frame, else of the annotated one, empty while the placeholder stands in; the
  // last baby-face record or null).
  std::pair<cv::Mat, Record> get_snapshot_frame() const;
  Record get_status() const;
  // Brighter, less noisy night picture averaged from the given frames (none: the recent burst).
  // Empty when there is no frame at all. Throws for frames of different sizes.
  cv::Mat get_enhanced_low_light_frame(const std::vector<cv::Mat>& burst_frames = {}) const;
  // Replaces the published pair (the capture loop's publication step).
  void _publish_frames(cv::Mat raw, cv::Mat annotated);
  // Publishes the reconnecting placeholder for a lost camera and sets the lost-camera status. The
  // frame caches are emptied: their pictures belong to a connection that has ended.
  void _publish_placeholder();

  // ---- frame pipeline ------------------------------------------------------------------------
  // Runs the pipeline on one frame already at width x height; returns the annotated copy. Stages, in
  // order: caches, crib occupancy (empty crib ends the frame), face search, pose model, infant
  // selection, adult-face rule, face/pose check, one localisation path, no-baby reset, sleep feed,
  // overlays, tracking-audit trigger. `coding` says where the frame lies in the camera's stream.
  cv::Mat _process_frame(const cv::Mat& frame, const FrameCoding& coding = {});
  // The pose network's persons of a frame, in frame pixels. `least_person_score`: the least person
  // score the network passes on (none: its own).
  PoseResult _run_pose_model(const cv::Mat& frame, std::optional<double> least_person_score = std::nullopt);
  // Offers the frame to the tracking audit (nothing without a Gemini verifier).
  void _maybe_trigger_tracking_audit(const cv::Mat& frame, const cv::Mat& annotated, int h, int w);
  // The stages of _process_frame, one frame context each, in their order.
  void stage_caches(FrameContext& c);
  void stage_empty_crib_exit(FrameContext& c);
  void forget_infant(const std::string& pose_text);
  // The face search and the pose network (at once when the cores allow).
  void stage_detectors(FrameContext& c);
  // The runner of the frame's independent stages; null when they run one after the other.
  StageRunner* stage_runner();
  void stage_infant_selection(FrameContext& c);
  // The baby whose body the network still boxes where it was tracked, though it shows too few
  // keypoints to count as a person (lying face down, its head under a blanket).
  void stage_tracked_body(FrameContext& c);
  void stage_adult_face_rule(FrameContext& c);
  void stage_face_pose_check(FrameContext& c);
  // The grown-up (its index among the persons) on whose own head the frame's baby face lies, if any.
  std::optional<size_t> face_of_a_grown_up(const FrameContext& c) const;
  // The frame's baby face is the grown-up's whose box is `box`: no baby's face, and a grown-up in the
  // room.
  void take_as_grown_ups_face(FrameContext& c, const std::array<double, 4>& box);
  FramePath stage_choose_path(FrameContext& c);
  void path_yolo_entry(FrameContext& c);
  void path_adult_present(FrameContext& c);
  // Lost branch: the covered-face check on the last face box, then the hold; true when either
  // took the frame (the no-baby reset then does not run).
  bool path_lost_baby(FrameContext& c);
  // Face-only path: presence, stability, body from the face, track, covered face, swaddle, crib edge.
  void path_face_only(FrameContext& c);
  // Pose-model path after its entry writes: localisation, then the rule steps in their order.
  void path_yolo(FrameContext& c);
  // Keypoints and box of the chosen person, torso-reach filter, tight box, publication, stability.
  void yolo_localise(FrameContext& c);
  // Whether the baby's face is out of view on this frame: the network's nose and eyes (`face_mean`)
  // say so, and no face the face search is sure of lies on the baby. A weak face the search found
  // counts as in view only on a colour picture (where it passed the skin test): on a grey one it may
  // be hair, a neck or a cloth.
  bool face_out_of_view(const FrameContext& c, double face_mean) const;
  // The face's look was kept within the last kFaceGoneSeconds.
  bool face_look_recent() const;
  // A face the face search is sure of lies on the baby where its face was last seen (anywhere, when
  // no look is recent), and unless it is certain of it, the face's look is still there: the face in
  // view.
  bool sure_face_in_place(const FrameContext& c) const;
  // Pose, limb count, torso skin, swaddle verdict, published text, debounce, prone counter.
  void step_pose_yolo(FrameContext& c);
  // Swaddle test from a face and the body box derived from it [bx1, by1, bx2, by2]; the face box
  // is [x, y, width, height]. Does nothing while a covered face is confirmed.
  void step_pose_face_only(const cv::Mat& frame, int h, const std::array<int, 4>& body_box,
                           const std::array<int, 4>& face_bbox);
  // Covered face: one counter moved by evidence (raise, with its reason) or its absence (decay).
  void covered_face_raise(const cv::Mat& frame, const std::string& reason);
  void covered_face_decay();
  void step_covered_face_yolo(FrameContext& c);
  void step_covered_face_face_only(FrameContext& c, const std::array<int, 4>& body_box);
  // True when the infant's last face box shows no skin moments after it vanished (frame reported
  // as a covered face). On a grey picture, where no face shows skin, when the face's place no longer
  // looks as the face did.
  bool step_covered_face_lost(FrameContext& c);
  // Keeps how the face looked (a small grey picture of the middle of its box [x1, y1, x2, y2]) while
  // it is seen clearly; whether its place still looks like it. A colour-free test: where a face is
  // seen, not a cloth over it.
  void remember_face_look(const cv::Mat& frame, const std::array<int, 4>& face,
                          const std::optional<std::array<double, 4>>& body = std::nullopt);
  bool face_look_gone(const cv::Mat& frame) const;
  // The same, where the face would lie now: a body the network boxes at the size it had when the look
  // was kept carries the face's place along with it (a baby who moved in the crib or past its rail).
  bool face_look_gone(const FrameContext& c) const;
  std::array<int, 4> face_look_place(const FrameContext& c) const;
  // The body the network boxes now is not where, or not the size, it was when the look was kept.
  bool body_moved_from_face_look(const FrameContext& c) const;
  // Both detectors lost a baby that lay in the crib moments ago, and the place where it lay has not
  // become the bare crib: it is there, unseen. Said plainly, counted face down when its face had
  // gone out of view just before, and its chest read where it lay. False when that is not the case.
  bool step_unseen_in_crib(FrameContext& c);
  // Whether a baby lost where it lay lies face down: its face went out of view just before, and its
  // place no longer looks as the face did (counted also while the last texts are held).
  bool unseen_face_down(const cv::Mat& frame) const;
  // One more frame face down; the prone alarm's double check from the count's 35th frame.
  void count_face_down(const cv::Mat& frame);
  // One frame that shows the baby not face down: the count falls by one, and the alarm's state clears
  // once the count is back at 0 or the baby has not been face down for the prone frame count.
  void face_down_decay();
  // Whether the nose and mouth, where they were last seen bare (last_nose_mouth_box, which must be
  // set), show no skin now.
  bool remembered_nose_and_mouth_show_no_skin(const cv::Mat& frame);
  // Whether the face at a box [x1, y1, x2, y2] shows no skin where a face in view does.
  bool face_place_shows_no_skin(const cv::Mat& frame, const std::array<int, 4>& face);
  // Whether the baby's nose and mouth are under a cloth on this frame: by the skin of the face the
  // face search found on a colour picture, by the face's own structure on a grey one (below). Called
  // once a frame: on a grey picture it also keeps the face's halves.
  bool nose_and_mouth_covered(const FrameContext& c);
  // On a grey picture, which shows no skin anywhere: keeps the halves of a face the face search is
  // certain of while its nose and mouth match them (afresh at first, after 15 s without the face, and
  // once another view of the face has held for ten certain faces in a row), and says whether the
  // nose and mouth are covered now: the eyes and brows still where and as the kept face's, the nose
  // and mouth not, on a face whose nose and mouth stand clear of the picture's noise.
  bool night_nose_and_mouth_covered(const FrameContext& c);
  // How far the network's box of the body has moved since `then` (a box of the same size: the same
  // body moved); none when either is unknown or the sizes differ.
  std::optional<cv::Point2d> body_moved_since(const FrameContext& c, const std::optional<std::array<double, 4>>& then) const;
  // Keeps where the nose and mouth of a face the face search is sure of are, while they show bare.
  void note_bare_nose_and_mouth(const cv::Mat& frame, const BabyFaceInfo& face);
  // Crib edge for a reference point; the point must lie at least -margin_px inside the zone.
  void step_crib_edge(FrameContext& c, double bcx, double bcy, double margin_px);
  // The track step of the three tracking paths, with the path's raw body box.
  void step_track(FrameContext& c, FramePath path, const std::array<double, 4>& box);
  // Gemini anchor path: the audited box stands in for the detectors until it expires.
  void path_gemini_anchor(FrameContext& c);
  void stage_no_baby_reset(FrameContext& c);

  // ---- motion, breathing, moments and activity (capture thread; motion.cpp, breathing.cpp) -----
  // Movement of the pose-model path since its previous frame, from keypoint displacements and the
  // body-box centre (pixels, not smoothed); refreshes the keypoint memory.
  double measure_keypoint_motion(const FrameContext& c);
  // The same, as the pose-model path folds it: a frame whose reading alone would make the baby
  // "moving" counts nothing until the next frame shows the body away from where it lay before that
  // frame (then the larger of the two readings counts); a body back where it was was misread.
  double measure_confirmed_keypoint_motion(const FrameContext& c);
  // Movement of the face-only path: mean grey difference of 80 x 80 thumbnails of the body box
  // [x1, y1, x2, y2] on successive face-only frames, both taken where the previous frame's box lay.
  double measure_body_crop_motion(const cv::Mat& frame, int h, int w, const std::array<int, 4>& body_box);
  // Folds one frame's raw motion into smoothed_motion (0.75 old, 0.25 new) and its copy motion_score.
  void fold_motion(double raw_motion);
  // A new camera connection: the keypoints, box centre and body thumbnail of the frames before it
  // are forgotten and the score starts from 0, so the first comparison is between two frames of
  // this connection.
  void forget_motion();
  // The last keypoint reading the next pose-model frame is measured from (and one held back as a
  // possible misread): forgotten with the baby, a camera connection and the motion score.
  void forget_keypoint_reading();
  void step_breathing_yolo(FrameContext& c);
  void step_breathing_face_only(FrameContext& c, const std::array<int, 4>& chest_roi);
  // A baby the detectors miss for a moment, where it lay: its chest is read where it was read last,
  // for 3 s after the last sighting (false: not read, for any reason).
  bool step_breathing_lost(FrameContext& c);
  // The chest rectangle [x1, y1, x2, y2) read for a body known only by its box [x1, y1, x2, y2] (a
  // tracking audit's, or where an unseen baby lay): the middle, 0.22 of the box each way from its
  // centre (at least 25 px), cut to a w x h picture.
  static std::array<int, 4> chest_in_box_middle(const std::array<double, 4>& box, int w, int h);
  void step_moment_yolo(FrameContext& c);
  void step_moment_face_only(FrameContext& c);
  // The activity line and the motion callback (nothing while a covered face is confirmed).
  void step_activity_status(FrameContext& c);
  // The chest rectangle [x1, y1, x2, y2) of the infant from its keypoints (empty: none), else around
  // the last body box for 3 s after the last sighting; none otherwise. Replaces last_chest_poly.
  // Given the frame, a chest on plain cloth is read at the neckline instead (see breathing.cpp).
  std::optional<std::array<int, 4>> _extract_breathing_roi(const std::vector<cv::Point2d>& kpts_xy,
                                                           const std::vector<double>& kpts_conf, int h, int w,
                                                           const cv::Mat& frame = cv::Mat());
  // One chest reading from the rectangle (none: no region), then rate, status texts and the apnoea
  // test. `coding` places the frame in the camera's stream.
  void _update_breathing(const cv::Mat& frame, double now_t, const std::optional<std::array<int, 4>>& rect,
                         const FrameCoding& coding = {});
  // The same from a reading already taken (none: the region held no pixel): the reading joins the
  // chest history, then rate, status texts and the apnoea test. `frame` goes with an apnoea alert.
  void update_breathing_with(const cv::Mat& frame, double now_t, const std::optional<ChestReading>& reading);
  // The rate the breathing measurement produced in the last kBreathFreshSeconds (and the monitor is
  // on); none otherwise: a rate is never shown, sent or judged when nobody measured it. Safe from
  // any thread.
  std::optional<double> measured_breathing_bpm() const;
  // The rate for the care reports: the median of the rates accepted in the last
  // kReportWindowSeconds (at least three, median 25-65), else the measured current one (25-65);
  // none when neither exists. Safe from any thread.
  std::optional<double> get_sleep_breathing_bpm() const;
  static constexpr double kBreathFreshSeconds = 5.0;
  static constexpr double kReportWindowSeconds = 1800.0;
  // Proposes the frame for a moment photo: the capture gates pick a portrait crop, and the saving
  // job (one at a time, on the job registry) judges and keeps it. Never waits.
  void _trigger_cute_moment_capture(const cv::Mat& frame, const std::optional<BabyFaceInfo>& face_info);
  // Sees every proposal (tests count them).
  std::function<void(const cv::Mat&, const std::optional<BabyFaceInfo>&)> moment_proposal_hook;
  // The saving job's body: judge, write the photo, cloud copy, pacing, memory, metadata. Clears
  // pending_moment_eval on every way out, as its last act.
  void _moment_save_worker(MomentCandidate cand);
  // The last kept moment's expression and the thumbnails of the last five. Written only by the
  // saving job; the capture thread reads it only after seeing pending_moment_eval false (acquire),
  // which the job clears with a release store.
  MomentMemory moment_memory;
  void stage_sleep_feed(FrameContext& c);
  // The infant box (show_baby_box) and the crib zone (danger_zone_enabled) on the annotated frame.
  void stage_overlays(FrameContext& c);
  // The capture loop's record of failed frames in a row and the latest error (status
  // "pipeline_error"); the log gets the first failure of a run, then at most a line a minute.
  void note_pipeline_failure(const std::string& message);
  void note_pipeline_success();
  // Asks for a second look at a high-risk alert; never waits. Without a verifier to ask, the
  // callback is dispatched at once on this thread. A type with a check already pending is ignored.
  void _trigger_high_risk_double_check(const cv::Mat& frame, const std::string& alert_type,
                                       const std::string& local_reason,
                                       const std::function<void()>& dispatch_callback = {});
  // The same with the host's callback of the alert type (none for an unknown type).
  void _trigger_gemini_alert_verify(const cv::Mat& frame, const std::string& alert_type,
                                    const std::string& local_reason);
  // The status fields of an alarm that goes out (covered_face, baby_status, sleep_pose,
  // breathing_status, the crib-edge flag, the prone alarm): set alike whether Gemini confirmed it
  // (`confirmed`, reason = its diagnosis) or it went out without a check (reason = the tracker's).
  void show_alarm_in_status(const std::string& alert_type, const std::string& reason, bool confirmed);
  bool alert_verification_pending(const std::string& alert_type) const;
  void set_alert_verification_pending(const std::string& alert_type, bool pending);

  // ---- Gemini jobs (workers.cpp) ----------------------------------------------------------------
  // What the tracking audit is told of the tracking: "baby_detected", "norm_box", "safe_zone",
  // "sleep_pose", for a w x h frame.
  Record _local_tracking_info(int h, int w) const;
  // The audit job's body: asks the verifier, then applies the crib step, the infant-absent reset,
  // the wake hint and the box correction; always clears pending_tracking_audit.
  void _audit_worker(const cv::Mat& raw_copy, const cv::Mat& ann_copy, const Record& local_info, bool need_init_crib,
                     int h, int w);
  // Applies one TrackingAudit answer; an error is printed and ends it where it happened.
  void _apply_tracking_audit(const Record& res, bool need_init_crib, int h, int w);
  // The crib-zone step of an audit answer (confirm, two agreeing proposals, rectangles, rollback).
  void _audit_crib_step(const Record& res, bool need_init_crib, int w, int h);
  // Puts an audited body box [x1, y1, x2, y2] (pixels) in place of the tracker's own: the box, the
  // head-to-feet axis and the anchor the pipeline follows until kGeminiAnchorHoldSec of this
  // tracker's wall time have passed. Each is a shared value replaced whole, in that order, so the
  // capture thread never reads half of a correction. The background audit and the audit the family
  // asks for both correct through here.
  void apply_tracking_correction(const std::array<int, 4>& box, cv::Point2f spine_u, std::string pose);
  static constexpr double kGeminiAnchorHoldSec = 55.0;
  void set_last_verified_safe_zone(Record polygon);
  // Ends the Gemini jobs: raises their stop flag (a request in flight is abandoned) and waits for
  // them. A job that returns after this began changes nothing and calls no callback.
  void _stop_ai_jobs();
  size_t ai_jobs_running() const;
  std::atomic<bool> pending_tracking_audit{false};
  Record pending_crib_candidate;  // the audit job's waiting crib proposal; that job only
  // Calls cb(args...) when it is set; an exception is printed as one line and goes no further.
  template <class F, class... Args>
  void _safe_dispatch_callback(std::string_view name, const F& cb, Args&&... args) const;

  // ---- perception (capture thread; see cribeye/perception.hpp) ------------------------------------
  // (pose text, level) from the keypoint confidences (at least seven, COCO order): face down
  // ("danger"), on the side, on the back or the neutral sleeping text ("safe"). Positions are not used.
  static std::pair<std::string, std::string> _determine_pose(const std::vector<cv::Point2d>& kpts_xy,
                                                             const std::vector<double>& confs);
  // Eases keypoints (17 or more rows) and their confidences (empty: all ones) into the smoothed
  // state and returns copies of it; fewer than 17 rows come back unchanged and leave the state alone.
  // Throws std::invalid_argument for confidences that do not match the rows.
  std::pair<std::vector<cv::Point2d>, std::vector<double>> _smooth_keypoints(const std::vector<cv::Point2d>& kpts_xy,
                                                                             const std::vector<double>& kpts_conf);
  // Eases the baby box into the smoothed state and returns it in whole pixels; none leaves it alone.
  std::optional<std::array<int, 4>> _smooth_box(const std::optional<std::array<double, 4>>& box_xyxy);
  // Measures one person against a frame_w x frame_h frame and the crib zone. Throws
  // std::domain_error for a zero frame size or a box that is not finite.
  PersonInfo _classify_person(const std::array<double, 4>& xyxy, const std::array<Keypoint, kKeypointCount>& kpts,
                              int frame_h, int frame_w) const;
  // Share (0..1) of skin-coloured pixels of the box [x1, x2) x [y1, y2), clipped to the frame.
  static double _check_skin_in_roi(const cv::Mat& frame, int x1, int y1, int x2, int y2);
  // False when the crib rectangle holds no pixel, or is almost black with fewer than 100 skin pixels.
  bool _check_crib_occupied(const cv::Mat& frame, int h, int w) const;
  // The baby among the persons of a frame (best score, crib zone first), and an adult's presence.
  BabySelection _select_real_baby(const PoseResult& r, int frame_h, int frame_w) const;

  // The baby's face in the frame, searched upright and turned a quarter turn each way (the detector
  // runs on a half-size copy), with adult faces set aside.
  FaceSearch _detect_baby_face(const cv::Mat& frame);
  // The tests of the face search on its raw candidates (skin, size, crib, ranking).
  FaceSearch judge_face_candidates(const cv::Mat& frame, const std::vector<FaceCandidate>& raw);
  // (nose and mouth covered, saturated share of the airway box) for a face box [x, y, width, height]
  // and its five landmarks (fewer: a fixed point low in the face). body_box is not used.
  static std::pair<bool, double> _check_body_obstruction(const cv::Mat& frame,
                                                         const std::optional<std::array<int, 4>>& body_box,
                                                         const std::array<int, 4>& face_bbox,
                                                         const std::vector<cv::Point2f>& landmarks = {});
  // (body box [x1, y1, x2, y2], chest box [x1, y1, x2, y2]) derived from a face alone; updates the
  // head direction in smoothed_spine_u and stores the chest rectangle in last_chest_poly. Throws
  // std::invalid_argument when the face has fewer than five landmarks.
  std::pair<std::array<int, 4>, std::array<int, 4>> _derive_infant_from_face(const BabyFaceInfo& face_info,
                                                                             int frame_h, int frame_w);

  // ---- overlays (draw only on the image given) ------------------------------------------------------
  // Corner brackets, outline and name tag around a box [x1, y1, x2, y2]; nothing for none or a side
  // under 35 px.
  static void _draw_smart_baby_box(cv::Mat& img, const std::optional<std::array<double, 4>>& box,
                                   const BabyBoxOptions& options = {});
  // Limbs, joints (confidence above 0.2) and the chest region of last_chest_poly. Nothing at all with
  // fewer than 17 keypoints or confidences.
  void _draw_baby_skeleton(cv::Mat& img, const std::optional<std::array<double, 4>>& box,
                           const std::vector<cv::Point2d>& kpts_xy, const std::vector<double>& kpts_conf) const;
  // The 1024 x 1024 picture that goes with a crying alarm: the crib 2.8-5.5 s and 1.0-2.8 s ago, now,
  // and a close-up (airway_crop, else around the last face, else the middle). Empty arguments take
  // the latest raw frame (or a black 1280 x 720 one) and the face region.
  cv::Mat create_cry_audit_mosaic(const cv::Mat& current_frame = {}, const cv::Mat& airway_crop = {}) const;

  // Head-to-feet direction of the baby (unit vector), eased from frame to frame; also replaced whole
  // by the tracking audits on other threads.
  VisionShared<std::optional<cv::Point2f>> smoothed_spine_u;
  // The chest region drawn by the skeleton overlay; capture thread only.
  std::optional<std::vector<cv::Point>> last_chest_poly;

  // Smoothing state, 32-bit as the filters keep it; read and written on the capture thread only.
  std::optional<std::vector<cv::Point2f>> smoothed_kpts;
  std::optional<std::vector<float>> smoothed_kpts_conf;
  std::optional<std::array<float, 4>> smoothed_baby_box;

  // ---- crib zone -----------------------------------------------------------------------------
  // The constructor's cleaning of one coordinate (three decimals).
  static double _clean_coord(const Record& val, double default_val, double max_d);
  // The zone in pixels of a w x h frame, one point per corner. Throws for a stored polygon whose
  // points cannot be read.
  std::vector<cv::Point> _get_safe_zone_polygon(int w, int h) const;
  bool _is_point_in_safe_zone(double px, double py, int w, int h, double margin_px = 0.0) const;
  // Whether a proposed polygon (four [x, y] fractions) is a plausible crib. Throws
  // std::invalid_argument when pts is not a list.
  bool _validate_crib_polygon(const Record& pts, int w = 1280, int h = 720, bool check_baby = true) const;
  // Installs an accepted polygon and writes its five keys into config.json. Throws
  // std::invalid_argument (and changes nothing) when pts is not a list of numeric pairs.
  void _commit_safe_zone(const Record& pts);
  // The polygon to draw, easing from frame to frame towards the zone.
  std::vector<cv::Point> _get_interpolated_crib_polygon(int w, int h);
  SafeZone safe_zone() const;
  // Replaces the zone whole (settings form, audit rollback).
  void set_safe_zone(SafeZone zone);
  Record last_verified_safe_zone() const;

  // ---- settings and state read by other components --------------------------------------------
  int width() const { return width_; }
  int height() const { return height_; }
  int target_fps() const { return target_fps_; }
  CameraSource camera_index() const { return camera_index_.get(); }
  const std::filesystem::path& install_dir() const { return install_dir_; }
  const std::filesystem::path& moments_dir() const { return moments_dir_; }
  const std::string& device() const { return device_; }
  PoseModel* model() const { return model_.get(); }
  FaceDetector* face_detector() const { return face_detector_.get(); }
  bool has_face_detector() const { return face_detector_ != nullptr; }
  bool has_truetype_fonts() const { return static_cast<bool>(font_); }
  const VisionCallbacks& callbacks() const { return callbacks_; }
  const VisionCollaborators& collaborators() const { return collaborators_; }
  Clock& clock() const { return *clock_; }
  // Sets a feature switch by its name; false for a name that is not one.
  bool set_switch(std::string_view name, bool value);
  // Snapshots of the frame caches: the last full-size frames, and (time, 640 x 360 frame) samples
  // at most every 0.5 s, oldest first. The frames in them are never changed.
  std::vector<cv::Mat> raw_frame_burst() const;
  std::vector<std::pair<double, cv::Mat>> temporal_frame_cache() const;
  // The samples `choose` names by index into the samples' times (oldest first), decoded, one picture
  // per index it returns (empty for none or one past the end): an alert uses two of the fourteen.
  std::vector<cv::Mat> temporal_frames(
      const std::function<std::vector<std::optional<size_t>>(const std::vector<double>&)>& choose) const;

  // Feature switches and thresholds (the settings routes write them on the live object).
  std::atomic<double> motion_threshold;
  std::atomic<bool> prone_alert_enabled, danger_zone_enabled, covered_face_alert, breathing_monitor_enabled,
      cute_moments_enabled, show_baby_box, show_skeleton;
  std::atomic<double> moment_capture_interval{300.0};
  // The side of the square picture the pose network reads (each frame letterboxed into it). 480 is
  // what YOLOv8n-pose is made for; a network that crops each person from this picture for a second
  // stage needs a larger one to keep a small baby's detail (the host sets it for the shipped network).
  std::atomic<int> pose_input_size{480};
  std::atomic<double> pose_debounce_sec{10.0};

  // Pose debounce: a new pose text is confirmed once it has been seen for pose_debounce_sec. The
  // candidate and its start time belong to the capture thread; the flag is also cleared by the
  // tracking-audit trigger.
  VisionShared<std::string> last_confirmed_pose{"Đang quét..."};
  std::optional<std::string> pose_candidate;
  double pose_candidate_start_time = 0.0;
  std::atomic<bool> pose_changed_and_stabilized{false};

  // Capture state.
  std::atomic<bool> is_running{false};
  std::atomic<bool> force_reconnect{false};
  std::atomic<double> fps_actual{0.0};
  // The latest publication is a camera picture (not the placeholder, not nothing yet).
  std::atomic<bool> camera_connected{false};

  // Infant state, written by the frame pipeline and the AI workers, read by the status record.
  std::atomic<bool> baby_detected{false};
  std::atomic<bool> adult_holding_baby{false};
  std::atomic<bool> covered_face_active{false};
  // A prone alarm went out and the baby has not turned back since: the activity line keeps the
  // alarm text instead of "sleeping". It stands until the baby has been read not prone for as many
  // frames in a row as it took to raise it (or the count has run out, or the alarm is called
  // false). The prone count itself has no ceiling: after a minute face down it runs down for a
  // minute, and the text would have said "face down" all that time about a baby seen on its back.
  std::atomic<bool> prone_alarm_active{false};
  // Likewise a crib-edge alarm: it stands until the baby has been seen back inside for as many
  // frames in a row as it took to raise it, or the alarm is called false. (The crib-edge count
  // itself has no ceiling: after a long stay beyond the edge it runs down for as long.)
  std::atomic<bool> edge_alarm_active{false};
  std::atomic<bool> is_swaddled{false};
  std::atomic<bool> is_near_edge{false};
  std::atomic<double> motion_score{0.0};
  // The last rate the breathing measurement produced (0: none) and the wall time it did so.
  std::atomic<double> breathing_bpm{0.0};
  std::atomic<double> breathing_bpm_time{0.0};
  VisionShared<std::string> baby_status{"Đang quét..."};
  // The activity line of a quiet baby whom the sleep record has not judged asleep or awake yet.
  static constexpr const char* kQuietNotJudgedText = "Nằm yên (Đang theo dõi giấc ngủ)";
  VisionShared<std::string> sleep_pose{"Đang quét..."};
  // What the status record shows of the two lines above (HeldText): a change shows once it has
  // stood for kShownTextHoldSec, or once the shown text has not been read for that long (a line
  // whose readings take turns must not keep a text no frame says any more); an alarm at once.
  static constexpr double kShownTextHoldSec = 3.0;
  HeldText shown_baby_status{"Đang quét..."};
  HeldText shown_sleep_pose{"Đang quét..."};
  // Offers the frame's pose and activity texts to the shown lines (end of every analysed frame).
  void stage_shown_lines();
  VisionShared<std::string> breathing_status{"Đang đo..."};
  // The tracker analyses fewer pictures a second than the breath analysis needs: its 8 s window has
  // run for most of its length with too few readings, on a machine whose analysed-frame rate is as
  // low. No breath is judged then and no apnoea alarm can come, so the breathing line says so
  // (instead of "still converging"), and the system check names it. Set and cleared by the breathing
  // analysis (note_breath_frame_rate), with one log line each time; cleared once the window has held
  // enough readings for a whole window's time.
  std::atomic<bool> too_few_frames_for_breath{false};
  static constexpr const char* kTooFewFramesForBreath =
      "Không theo dõi được nhịp thở: máy phân tích quá ít khung hình/giây";
  void note_breath_frame_rate(double now_t);
  std::optional<double> breath_readings_enough_since_;  // capture thread only
  // The picture has not shown this baby's breath for a minute (a breath found on fewer than 6 s of
  // the analysed pictures) while the chest does not lie clearly still: the breath cannot be told from
  // the picture's noise here, so the breathing line says so and no apnoea alarm is guessed from it
  // (only a chest clearly still raises it). Set and cleared by the breathing analysis
  // (note_breath_unreadable), with one log line each time; cleared once the breath is read again.
  std::atomic<bool> breath_unreadable{false};
  static constexpr const char* kBreathUnreadable =
      "Không theo dõi được nhịp thở: hình ảnh không phân biệt được nhịp thở với nhiễu";
  void note_breath_unreadable(bool unreadable);
  VisionShared<std::optional<std::array<double, 4>>> last_baby_box;  // [x1, y1, x2, y2] pixels
  VisionShared<std::optional<std::array<int, 4>>> last_face_box;     // [x1, y1, x2, y2] pixels
  VisionShared<Record> last_baby_face_info;                          // null when none
  std::atomic<bool> initial_crib_calibrated{false};
  // The crib zone is one the family (or a crib calibration) set, so its size measures the picture:
  // a person is told from a baby against it rather than by fixed pixel sizes.
  std::atomic<bool> crib_zone_known{false};

  // Tracking state shared by the pipeline, the AI workers and the settings routes.
  std::atomic<bool> baby_stable_detected{false};
  std::atomic<int> baby_stable_frames{0};
  std::atomic<int> lost_frames{0};  // frames in a row on the lost-baby path
  std::atomic<int> tracking_persistence_count{0};
  std::atomic<int> prone_frame_count{0};
  std::atomic<int> covered_face_frame_count{0};
  std::atomic<int> danger_zone_frame_count{0};
  // Localised frames in a row with the baby inside the crib zone (capture thread only).
  int edge_inside_frames = 0;
  // Pose-network frames in a row that did not read the baby prone (capture thread only).
  int prone_clear_frames = 0;
  // Frames in a row that did not read the baby's face covered (capture thread only). A raised
  // covered-face alarm stands until there are as many as raised it: its count has no ceiling, and
  // run down one frame at a time after a cloth lay there a while it kept the alarm text (and held
  // back the movement reports and the face-only and lost-baby breath feeds) for as long again about
  // a face in view.
  int covered_clear_frames = 0;
  // The last analysed picture showed no colour (capture thread only): the skin tests say nothing.
  bool colourless_picture_ = false;
  // How the face looked when last seen clearly: a grey picture of kFaceLookSide x kFaceLookSide
  // (mean 0, spread 1) and its box [x1, y1, x2, y2] (capture thread only; empty: none).
  cv::Mat face_look_;
  std::array<int, 4> face_look_box_{};
  double face_look_time_ = 0.0;
  std::optional<std::array<double, 4>> face_look_body_;  // the network's box of the body then
  // The face's halves on the grey night picture, kept while its nose and mouth were seen bare (capture
  // thread only; none: not seen yet), when its eyes were last seen in their place, the network's box
  // of the body then, and how many certain faces in a row showed another view of the face.
  std::optional<FaceHalves> night_face_;
  double night_face_time_ = 0.0;
  std::optional<std::array<double, 4>> night_face_body_;
  int night_face_other_views_ = 0;
  // How closely the kept eyes and brows matched on the frame last checked (0 when not matched).
  double night_eyes_match_ = 0.0;
  // Where the baby lay when both detectors lost it in the crib (capture thread only), and whether its
  // face had gone out of view just before.
  std::optional<std::array<double, 4>> unseen_place_;
  std::optional<std::array<double, 4>> unseen_head_;  // where its head lay (its last face box, grown)
  bool unseen_face_down_ = false;
  // Since the baby was lost, the place where it lay was found to be the bare crib: lifted out.
  bool lost_place_bare_ = false;
  // When the baby's face was last seen clearly: its nose and eyes read by the network, or a face the
  // face search is sure of (capture thread only).
  double last_clear_face_time = 0.0;
  // Where the nose and the mouth were when the face search last found the baby's face surely: what a
  // cloth or a blanket over the face hides, and what the covered-face checks look at once no face is
  // found (the face's box also holds its forehead, which a cloth from the eyes down leaves bare).
  // Kept and cleared with last_face_box; capture thread only.
  std::optional<std::array<int, 4>> last_nose_mouth_box;  // [x1, y1, x2, y2] pixels
  // The network's own box of the baby on the last pose-model frame and when that was (capture thread
  // only): where its body lay, for the frames on which the network boxes it without keypoints.
  std::optional<std::array<double, 4>> tracked_body_box;
  double tracked_body_time = 0.0;
  // The network's box of the baby the last time the crib measured it at a baby's size (capture thread
  // only; cleared with tracked_body_box). A body boxed at that place again, whose box this frame ends
  // too close to the picture's border to be measured, keeps that measure (_classify_person).
  std::optional<std::array<double, 4>> measured_baby_box_;
  std::atomic<double> baby_last_seen_time{0.0};
  std::atomic<double> smoothed_motion{0.0};
  VisionShared<std::string> last_tracked_pose{"Đang ngủ ngoan"};
  VisionShared<std::string> last_tracked_status{"Đang ngủ ngoan"};
  VisionShared<std::optional<GeminiAnchor>> gemini_anchor;  // none until an audit corrects the box

  // Keypoint history of the pipeline; capture thread only.
  std::optional<std::vector<cv::Point2d>> prev_keypoints;
  std::optional<std::vector<double>> prev_keypoints_conf;
  std::optional<std::array<int, 4>> prev_keypoints_box;  // the body box prev_keypoints were found in
  std::optional<cv::Point2d> prev_bc;  // body-box centre of the last measured pose-model frame
  // A pose-model frame whose reading alone would make the baby "moving", held back until the next
  // one says whether the body moved (measure_confirmed_keypoint_motion): the reading before it and the
  // movement it read. Capture thread only; forgotten with prev_keypoints.
  struct KeypointJump {
    std::vector<cv::Point2d> xy_before;
    std::vector<double> conf_before;
    std::optional<cv::Point2d> bc_before;
    std::optional<std::array<int, 4>> box_before;
    double raw = 0.0;
  };
  std::optional<KeypointJump> keypoint_jump_;
  cv::Mat prev_body_crop;              // grey 80 x 80 thumbnail of the last face-only body; empty: none
  cv::Rect prev_body_region;           // where prev_body_crop was taken (in pixels of its frame)
  std::deque<std::pair<double, double>> chest_history;  // (time, chest sample), the last 8 s
  // (time, x, y, measured, x and y without the key frames' steps): where the chest's picture lay
  // against its held reference, the last 8 s, and 1 where this reading measured its movement (0:
  // carried on); it goes with chest_history and is emptied with it.
  std::deque<std::array<double, 6>> chest_motion;
  // Accepted breathing rates kept for the sleep report (at most 300, oldest dropped), oldest first,
  // each with the wall time it was measured (absent: now).
  std::vector<double> sleep_breathing_samples() const;
  void add_sleep_breathing_sample(double bpm, std::optional<double> at = std::nullopt);

  // Timing state of the breathing analysis and the AI workers (wall-clock seconds).
  std::atomic<double> gemini_suppressed_until{0.0};
  std::atomic<bool> pending_moment_eval{false};
  std::atomic<double> last_moment_time{0.0};
  std::atomic<double> last_motion_time{0.0};
  std::atomic<double> last_breath_peak_time{0.0};

  static constexpr const char* kTag = "VisionTracker";
  static constexpr const char* kCameraLost = "Mất tín hiệu camera";
  // What the pose and breathing lines say while there is no camera picture to judge them from.
  static constexpr const char* kNoPicture = "Không có hình ảnh";
  // A connection that gives no decoded picture for this long is a lost camera (a camera that
  // keeps its session but sends nothing that decodes is no camera).
  static constexpr double kNoPictureLostS = 5.0;
  // The status's "fps" counts the frames analysed over the last kFpsWindowS seconds of the current
  // connection (its first second says 0.0: nothing measured yet).
  static constexpr double kFpsWindowS = 2.0;
  // A line the capture loop repeats while nothing changes (looking for the camera, the same
  // error) is printed once, then at most once per this many seconds.
  static constexpr double kRepeatLineS = 60.0;

 private:
  void load_models_and_fonts(const VisionTrackerSettings& settings);
  // Sets the zone from the settings; true when every crib value it was built from could be read (a
  // value that cannot be read leaves its default, or the edges in place of the corners).
  bool init_safe_zone(const VisionTrackerSettings& settings);
  void _capture_loop();
  // The camera is lost: the reconnecting placeholder goes up and everything the status says about
  // the baby is taken back (no picture, no verdict); capture thread only.
  void camera_lost();
  void publish_placeholder(cv::Mat placeholder);
  // A line that may repeat: printed when it differs from the last one printed through the same
  // memory or a kRepeatLineS passed since (monotonic clock). A null memory prints every time.
  struct RepeatedLine {
    std::mutex m;
    std::string last;
    double at = 0;
  };
  void log_repeating(RepeatedLine* memory, const std::string& line);
  std::unique_ptr<FrameSource> open_source_logged(const std::optional<CameraSource>& source, RepeatedLine* errors);
  void pause(double seconds);
  void log(std::string_view message) const { log_line(kTag, message); }
  void draw_text(cv::Mat& img, const std::string& text, cv::Point org, int size, const cv::Scalar& bgr) const;


  const std::filesystem::path install_dir_;
  const int width_, height_, target_fps_;
  std::filesystem::path moments_dir_;
  const VisionCallbacks callbacks_;
  const VisionCollaborators collaborators_;
  VisionRuntime runtime_;
  std::shared_ptr<Clock> clock_;

  std::unique_ptr<FaceDetector> face_detector_;
  std::string device_ = "cpu";
  std::unique_ptr<PoseModel> model_;
  std::unique_ptr<StageRunner> stage_runner_;  // made with the first frame that can use it
  bool stage_runner_checked_ = false;
  // Whether the next frame's face search runs its turned passes beside the network: not while the
  // upright pass alone found the baby's face with certainty (capture thread only).
  bool turned_passes_needed_ = true;
  // The pose network's input and output buffers, reused by every frame.
  std::mutex pose_mutex_;
  LetterboxBuffers pose_input_;
  PoseOutput pose_output_;
  cv::Ptr<cv::freetype::FreeType2> font_;  // null: the built-in ASCII font
  mutable std::mutex font_mutex_;          // the renderer is not safe for concurrent calls

  VisionShared<CameraSource> camera_index_;

  // Guards the published frame pair and its number; held only to swap or copy them.
  mutable std::mutex lock_;
  std::shared_ptr<const cv::Mat> raw_frame_, annotated_frame_;
  bool placeholder_published_ = false;  // the pair is the reconnecting placeholder
  uint64_t frame_sequence_ = 0;
  mutable std::condition_variable frame_published_;
  // Replaces the pair and numbers the publication; lock_ is held by the caller, who then wakes
  // frame_published_ once it let go.
  void store_frames_locked(cv::Mat raw, cv::Mat annotated, bool placeholder = false);

  // Guards the crib zone so every reader sees one consistent zone.
  mutable std::mutex zone_mutex_;
  SafeZone zone_;
  Record last_verified_safe_zone_;
  cv::Mat smoothed_crib_polygon_;  // CV_32F, one row per corner; capture thread only

  // Frame caches, appended on the capture thread and snapshotted by other threads.
  // A full frame of the burst, as 4:2:0 planes when its size allows (half the bytes of BGR).
  struct BurstFrame {
    cv::Mat pixels;
    bool planar = false;
    static BurstFrame keep(const cv::Mat& bgr);
    cv::Mat bgr() const;
  };
  mutable std::mutex cache_mutex_;
  std::deque<BurstFrame> raw_frame_burst_;
  std::deque<std::pair<double, std::vector<uchar>>> temporal_frame_cache_;
  double last_temporal_cache_time_ = 0.0;

  // Alert types with a second look under way.
  mutable std::mutex pending_alert_mutex_;
  std::map<std::string, bool> pending_alert_verifications_;

  // Gemini jobs the tracker owns (at most one per alert type and one audit).
  struct AiJob {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void start_ai_job(std::function<void()> body);
  void double_check_job(const cv::Mat& frame_copy, const std::string& alert_type, const std::string& local_reason,
                        const std::function<void()>& dispatch_callback, const cv::Mat& f_t2, const cv::Mat& f_t1,
                        const cv::Mat& airway_crop);
  void apply_alert_verdict(const Record& verdict, const std::string& alert_type, const std::string& local_reason,
                           const std::function<void()>& dispatch_callback, int w, int h);
  mutable std::mutex ai_jobs_mutex_;
  std::vector<AiJob> ai_jobs_;
  std::atomic<bool> ai_stop_{false};
  // The latest chest reading's region (cut to the frame; empty: none yet), its own grey level and
  // its place in the stream: the next reading joins the chest history through them. Capture thread.
  cv::Rect chest_region_;
  std::optional<double> chest_raw_;
  FrameCoding chest_coding_;
  // Where the chest's movement is measured: a region held in place while the keypoints' region stays
  // near it, the grey picture it showed when it was taken (the reference) and the latest reading's
  // shift against that picture. Capture thread.
  cv::Rect chest_motion_region_;
  cv::Mat chest_reference_;
  std::optional<cv::Point2d> chest_shift_;
  // Whether the chest below the shoulders lies on plain cloth, so that it is read at the neckline
  // (kept between frames so that a chest about the limit does not move its region back and forth).
  // Capture thread.
  bool chest_on_plain_cloth_ = false;
  // The in-band movement and the noise floor (both squared) of each analysed window of the last few
  // seconds, for the apnoea test's stillness (breathing.cpp): the grey level's, then the movement's
  // across and along the picture. Capture thread.
  std::deque<std::array<double, 7>> chest_stillness_;  // (time, then in-band^2 and noise^2 of each)
  // When the chest's movement last showed a breath of its own (none: not since the baby last moved or
  // was forgotten). Capture thread.
  std::optional<double> movement_breath_time_;
  // The last breath's time when the apnoea alarm was raised (none: not raised since the baby last
  // breathed, moved or was forgotten): until then the alarm holds. Capture thread.
  std::optional<double> apnoea_raised_at_breath_;
  // When a breath was found in the last seconds while that alarm holds. Capture thread.
  std::deque<double> breath_under_alarm_;
  // Each picture the breath analysis judged in the last minute: whether it found a breath there that
  // repeats well, whether the chest moved clearly beyond its noise, and the rate (a minute) its
  // windows repeat at. Capture thread.
  struct BreathRead {
    double t;
    bool found, moving;
    double rate;
  };
  std::deque<BreathRead> breath_reads_;
  // Whether the chest's stillness lies near the stillness bar with no alarm raised, and when it last
  // went back from there (see breathing.cpp, kNoiseDipOverNoise). Capture thread.
  bool noise_dip_ = false;
  std::optional<double> noise_dip_back_;
  // Whether those pictures tell this baby's breath from the picture's noise (none: too few of them
  // to say; see breathing.cpp).
  std::optional<bool> breath_told_from_noise(double now_t) const;
  // The chest value that a reading adds to the history (see ChestReading); remembers the reading.
  double next_chest_value(double now_t, const ChestReading& reading);
  // How far the chest's picture moved since the previous reading, measured in the held region (none:
  // nothing to measure it against, or the pictures do not align). The reference is taken afresh where
  // the keypoints' region now lies when that region wandered off the held one or nothing aligned.
  std::optional<cv::Point2d> chest_movement(const cv::Mat& frame, const cv::Rect& region);
  // How still the chest lies for the apnoea test, as its in-band movement over the windows of the last
  // few seconds against their noise (the larger of the series that count; 0 for a flat window,
  // infinity while too few windows were analysed and it is not flat). Still up to kStillOverNoise.
  double chest_stillness(double spread, double now_t) const;
  // Whether the chest's movement was measured over most of the window (see chest_motion).
  bool movement_measured() const;
  // Whether the movement showed a breath of its own lately (see movement_breath_time_): where it is
  // measured, a breath the grey level alone shows then does not count while the movement lies still.
  bool movement_showed_breath(double now_t) const;
  // Empties the chest's histories (the grey level's and the movement's), for an infant forgotten or a
  // camera connection started afresh.
  void forget_chest();
  mutable std::mutex breathing_samples_mutex_;
  std::deque<std::pair<double, double>> sleep_breathing_samples_;  // (time, rate)

  std::atomic<int> pipeline_failed_frames_{0};
  VisionShared<std::string> pipeline_error_;
  double last_failure_log_ = -1e18;  // monotonic; capture thread only

  std::mutex start_stop_mutex_;
  std::mutex stop_mutex_;
  std::condition_variable stop_cv_;
  std::thread worker_thread_;
  std::atomic<std::thread::id> loop_thread_id_{};
};

template <class F, class... Args>
void VisionTracker::_safe_dispatch_callback(std::string_view name, const F& cb, Args&&... args) const {
  if (!cb) return;
  guarded(kTag, "⚠️ Ngoại lệ an toàn từ callback " + std::string(name) + ": ", cb, std::forward<Args>(args)...);
}

}  // namespace somnara
