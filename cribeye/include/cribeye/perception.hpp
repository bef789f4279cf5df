#pragma once
// What the tracker's per-frame perception works on and hands back: the pose network's persons, the
// measurements of one person, the choice of the baby among them, and the skin-colour rule.
//
//   PoseResult r = ...;                                  // filled from the network's output
//   BabySelection s = tracker._select_real_baby(r, h, w);
//   if (s.best_baby_idx) {
//     const PosePerson& baby = r.persons[*s.best_baby_idx];
//     auto [pose_text, pose_level] = VisionTracker::_determine_pose(baby.xy(), baby.confidences());
//   }
//
// Boxes are corners [x1, y1, x2, y2] in frame pixels; keypoints follow the COCO person order.
#include "common/record.hpp"

#include <opencv2/core.hpp>

#include <array>
#include <cstdint>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace somnara {

// COCO person keypoints.
enum KeypointIndex : int {
  kNose = 0,
  kLeftEye = 1,
  kRightEye = 2,
  kLeftEar = 3,
  kRightEar = 4,
  kLeftShoulder = 5,
  kRightShoulder = 6,
  kLeftElbow = 7,
  kRightElbow = 8,
  kLeftWrist = 9,
  kRightWrist = 10,
  kLeftHip = 11,
  kRightHip = 12,
  kLeftKnee = 13,
  kRightKnee = 14,
  kLeftAnkle = 15,
  kRightAnkle = 16,
};
inline constexpr int kKeypointCount = 17;

struct Keypoint {
  double x = 0, y = 0;     // frame pixels
  double confidence = 0;   // 0..1
};

// One person found by the pose network.
struct PosePerson {
  std::array<double, 4> box{};  // x1, y1, x2, y2
  double confidence = 0;        // detection score
  std::array<Keypoint, kKeypointCount> keypoints{};

  std::vector<cv::Point2d> xy() const;       // the keypoint positions, in order
  std::vector<double> confidences() const;   // the keypoint confidences, in order
};

// The pose network's persons of one frame, in its output order (the index is the person's id).
struct PoseResult {
  std::vector<PosePerson> persons;
};

// Size and shoulder measurements of one person, and whether they make it an adult.
struct PersonInfo {
  bool is_adult = false;
  bool in_crib_zone = false;    // box centre inside the crib zone or at most 35 px outside it
  bool touches_border = false;  // box within 20 px of a frame edge
  double h_ratio = 0;           // box height / frame height
  double shoulder_w = 0;        // px between the shoulders; 0.0 when not both are seen
  double area_ratio = 0;        // box area / frame area
  double box_w = 0, box_h = 0;
  // Measured against the family's crib zone (`measure_at_crib`; both false where no crib zone is
  // known): a person lying in or at the crib at a baby's size and build, never a grown-up whatever its
  // pixel sizes; or one standing at the crib, a grown-up whatever its pixel sizes.
  bool baby_sized_at_crib = false;
  bool standing_at_crib = false;

  Record to_json() const;  // "is_adult", "in_crib_zone", "touches_border", "h_ratio", "shoulder_w", ...
};

// Which person is the baby, and whether an adult is in view.
struct BabySelection {
  std::optional<size_t> best_baby_idx;          // index into PoseResult::persons
  bool has_adult = false;
  std::optional<std::array<int, 4>> adult_box;  // one adult's box, truncated to whole pixels
  bool is_occluded = false;                     // not judged here: always false
};

// The baby's face as the face search found it. Boxes are [x, y, width, height] in full-frame pixels.
struct BabyFaceInfo {
  std::array<int, 4> bbox{};            // clipped to the frame
  double conf = 0;                      // the detector's score
  double rank_score = 0;                // conf + dark-hair bonus + crib bonus
  std::vector<cv::Point2f> landmarks;   // right eye, left eye, nose, right and left mouth corner; may be empty
  double skin_ratio = 0;                // skin share of the box
  std::string orient = "0";             // the pass that found it: "0", "90_ccw" or "90_cw"
  bool in_crib = false;                 // box centre inside the crib zone or at most 40 px outside

  // "bbox", "conf", "rank_score", "landmarks", "skin_ratio", "orient", "in_crib", in that order.
  Record to_json() const;
};

// One detector row mapped back to the upright full frame, before any test.
struct FaceCandidate {
  std::array<int, 4> box{};  // x, y, width, height; not clipped
  double conf = 0;
  std::vector<cv::Point2f> landmarks;
  std::string orient;
};

// What the face search hands back.
struct FaceSearch {
  std::optional<BabyFaceInfo> best_baby_face;
  bool has_adult_face = false;
  std::optional<std::array<int, 4>> best_adult_face;  // the first adult face found, [x, y, width, height]
};

// Options of the baby box overlay.
struct BabyBoxOptions {
  std::string pose_text = "Đang ngủ ngoan";
  double bpm_val = 0.0;  // 0 or below: no rate in the tag
  bool is_alert = false;
  bool is_moving = false;
  bool is_swaddled = false;  // accepted; the drawing does not depend on it
};

// Detection score plus face (nose and eyes) and shoulder evidence: conf + 1.5 face + 1.2 shoulders.
double human_score(const PosePerson& p);

// True when the eye (kLeftEye or kRightEye) is as good as unseen (confidence below 0.2).
bool eye_absent(const std::vector<double>& confs, int eye);

// A face the face search is sure of. The detector also answers hair seen from behind, a neck below a
// cloth and often a cloth laid over a face with a "face", but weakly: 0.38-0.63 for hair and necks on
// the crib scenes through the camera's video, against 0.82-1.0 for every face in view (about 6000).
inline constexpr double kClearFaceScore = 0.75;
// A face the face search is certain of: every face in view on the crib scenes through the camera's
// video scored 0.82-1.0 by day, 0.94-1.0 at night; a cloth laid over a face up to 0.79.
inline constexpr double kCertainFaceScore = 0.9;

// The mean confidence of the network's nose and both eyes: how surely it sees the face.
double face_keypoint_mean(const std::vector<double>& confs);
double face_keypoint_mean(const std::array<Keypoint, kKeypointCount>& kpts);

// Whether the network's nose and eyes (their mean confidence, `face_mean`) say the face is not in
// view. The network reads a patch or hair where the face was at up to 0.3 (crib scenes through the
// camera's video), a face in view at 0.45 and more: when the face search finds no face on the baby
// either, a reading below 0.35 counts as unseen.
bool face_keypoints_unseen(double face_mean, bool face_search_found_one);

// The skin share of the nose-and-mouth box (below) of a face in view, and of one under a cloth. On the
// crib scenes through the camera's video, bare noses and mouths showed 0.82-0.97 (a moustache and a
// beard included), covered ones 0.0-0.18 (a cloth with pink dots, which read as skin, the most).
inline constexpr double kBareNoseMouthSkin = 0.5;
inline constexpr double kCoveredNoseMouthSkin = 0.3;

// The box round a face's nose tip and both mouth corners (a tenth of the face's size beyond them;
// without landmarks, the middle of the face box's lower half), cut to a frame of `frame` size.
cv::Rect nose_and_mouth_box(const std::array<int, 4>& face_bbox, const std::vector<cv::Point2f>& landmarks,
                            cv::Size frame);

// Whether a box lies in the crib (its bounding rectangle) or across its rail: it meets the crib grown
// by 15 % of its smaller side each way.
bool in_or_across_crib(const cv::Rect2d& box, const cv::Rect& crib);

// How a person (box [x1, y1, x2, y2] and keypoints, frame pixels) measures against the crib zone
// `crib` (its corners in frame pixels). Fixed pixel sizes tell a baby from a grown-up only for a camera
// at one distance from one crib: a newborn's shoulders (about 14 cm) across a crib whose 70 cm side
// fills 530 px of a 720p picture lie about 105 px apart, the same framing at 1920 x 1080 gives 160
// px, and an older baby or a camera mounted closer gives more. Against the crib every one of them is
// small. Yet being no larger than the crib does not make a person a baby: a grown-up standing beside
// the crib, or reaching in from out of view, is about as large as the crib too.
enum class CribMeasure {
  kAway,        // its box does not meet the crib grown by 15 % of its smaller side each way
  kBabySized,   // lying in the crib or across its rail at a baby's size and build
  kStanding,    // standing at the crib: a grown-up whatever its pixel sizes
  kUnmeasured,  // at the crib, but not as a baby lies there: pixel sizes judge it, as away from it
};
// At the crib (its box meets the zone grown by 15 % of the crib's smaller side each way), a person is
// - kStanding when its box is taller than the zone is deep and at least twice as tall as wide, its
//   keypoints upright where the network sees them (head above shoulders above hips). A baby lying in
//   the crib or across its rail is no longer than the crib allows: one boxed loosely round a sleep
//   sack at the rail was 1.03 of the crib's height, but only 1.56 times as tall as wide;
// - kUnmeasured when it is larger than the crib (its box more than a fifth wider or taller than the
//   zone's: the network's box round a baby as long as the crib, or lying across it, is loose by up to
//   that), when its shoulders lie more than half the crib's extent along them apart (a grown-up's
//   40-46 cm against a crib's 60-70 cm width, more when leaning nearer the camera; a child's up to
//   25 cm), or when a border of the picture that the crib itself stays clear of cuts it (someone
//   reaching in from out of view, whose size the crib cannot measure);
// - else kBabySized: a baby of any size lying in it or across its rail.
CribMeasure measure_at_crib(const std::array<double, 4>& box, const std::array<Keypoint, kKeypointCount>& kpts,
                            const std::vector<cv::Point>& crib, int frame_w, int frame_h);

// Whether the picture where a body lay (box [x1, y1, x2, y2], frame pixels) now looks like the bare
// crib around it, the zone `crib` (corners in frame pixels) bounding both: the box's grey level and
// texture as those of the sheet round it (out to half the box's size each way, within the crib),
// after a blur against the camera's noise. A baby, face down or under a blanket, differs from its
// sheet; the place a baby was lifted from does not. None where too little of the crib lies round
// the box to tell. The means may differ by kBareCribGrey (or 0.6 of the sheet's own spread, for a
// patterned sheet): a light that falls off across the crib, and an infrared camera's darker corners,
// move a sheet's grey by a few levels over a baby's length. The place may spread 30 % more than the
// sheet, and kBareCribSpread: through an infrared camera (noise 5) the bare place spread 1.2-1.7
// grey levels where its sheet spread 1.3-2.3, a blond head face down on a sheet of nearly its grey
// 5.5-6.3 where its sheet spread 1.2-2.5.
inline constexpr double kBareCribGrey = 6.0;
inline constexpr double kBareCribSpread = 1.0;
std::optional<bool> looks_like_bare_crib(const cv::Mat& frame, const std::array<double, 4>& box,
                                         const std::vector<cv::Point>& crib);

// A grown-up by its box (tall, large, or large against the picture's border; against a known crib, by
// its build there), not by the width of its shoulders alone, which a baby near the camera reaches too.
// Every such person is also `is_adult`.
bool grown_up_by_box(const PersonInfo& info);

// The share of the overlap of two boxes [x1, y1, x2, y2] in the smaller one (0 when they do not meet).
double overlap_of_smaller(const std::array<double, 4>& a, const std::array<double, 4>& b);
// Intersection over union of two boxes [x1, y1, x2, y2] (0 when they do not meet).
double iou_of(const std::array<double, 4>& a, const std::array<double, 4>& b);

// Whether an 8-bit BGR picture shows colour at all. A camera in infrared night mode sends grey (each
// pixel's channels equal, give or take its coding), and on such a picture a colour test (skin, a
// cloth's colour) finds nothing whatever lies there: its silence is no evidence. Measured on a small
// copy of the picture: colourless when fewer than 1 % of its pixels have channels more than 10 grey
// levels apart (a day nursery's skin, bedding and floor give many times that).
bool picture_has_colour(const cv::Mat& bgr);

// The least person score the pose network passes on for a colourless picture. The shipped network's
// person detector scores a person in grey lower than in colour (a baby at 0.3 scale in the crib
// scenes: 0.48-0.53 by day, 0.27-0.33 as a grey copy of the same picture, 0.21-0.31 through an
// infrared camera's low contrast and noise), below its own cut of 0.3; the tracker's own rules then
// judge the person as they judge any other.
inline constexpr double kGreyPictureLeastPersonScore = 0.18;

// Skin-coloured pixels of an 8-bit BGR image: HSV within H 0..25 or 168..180, S 25..210, V 40..245
// (OpenCV's 8-bit HSV, bounds included). A CV_8U mask of the image's size, 255 for skin.
cv::Mat skin_mask(const cv::Mat& bgr);

// Runs the detector on a half-size copy of the frame upright, turned counter-clockwise and turned
// clockwise, and maps every row back to upright full-frame pixels, in that order.
class FaceDetector;
std::vector<FaceCandidate> find_face_candidates(FaceDetector& detector, const cv::Mat& frame);

// The persons of `r` without those that repeat a better-scored one at a larger size: a box holding
// most (0.8) of a better-scored person's box, whose nose (seen, 0.3 and more) lies inside that box. On
// an infrared camera's picture, whose weaker persons the network is asked for, it also boxed the
// whole crib around the baby (0.19-0.23), read the baby's keypoints inside it, and that crib-sized
// "person" was taken for a grown-up with the baby's face on its head.
PoseResult without_repeated_persons(PoseResult r);

// The candidates without those that are a person's body read as a face: an outline whose centre
// lies on a person of `r` and that is at least 0.6 of that person's width and of its height.
std::vector<FaceCandidate> without_body_outlines(std::vector<FaceCandidate> raw, const PoseResult& r);

// The same search as three passes that may run at once (when the detector allows it): made for one
// frame (the half-size copy), each pass run once, then the candidates in the order above.
class FaceSearchPasses {
 public:
  static constexpr int kPasses = 3;  // upright, counter-clockwise, clockwise
  FaceSearchPasses(FaceDetector& detector, const cv::Mat& frame);
  void run(int pass);
  std::vector<FaceCandidate> candidates() const;
  // What one pass found (none before it has run).
  const std::vector<FaceCandidate>& found(int pass) const { return found_[static_cast<size_t>(pass)]; }

 private:
  FaceDetector& detector_;
  cv::Mat half_;
  std::array<std::vector<FaceCandidate>, kPasses> found_;
};

// The label of the baby box tag ("Be A Moxi | Ngu ngoan | 42 bpm") as it is measured, before its
// diacritics are removed for the ASCII-only font.
std::string baby_box_label(const std::string& pose_text, double bpm_val);

// The numbered badges of the cry-audit tiles: top-left before the sound, top-right at its onset,
// bottom-left now, bottom-right the close-up. The crying check's prompt refers to them by number.
struct CryAuditBadge {
  const char* label;
  cv::Scalar border;  // BGR
};
extern const CryAuditBadge kCryAuditBadges[4];
// Draws one badge on a 512 x 512 tile: a dark filled box (8, 8)-(300, 42), its border, the label.
void draw_cry_audit_badge(cv::Mat& tile, const std::string& label, const cv::Scalar& border);

// The cry-audit mosaic from its inputs: history (capture time, frame) oldest first, the last face box
// [x1, y1, x2, y2] in pixels of `current`, and the time now. A new 1024 x 1024 picture.
cv::Mat build_cry_audit_mosaic(const cv::Mat& current, const cv::Mat& airway_crop,
                               const std::vector<std::pair<double, cv::Mat>>& history,
                               const std::optional<std::array<int, 4>>& face_box, double now_t);
// The same mosaic from the two history pictures it shows (either may be empty: the current frame
// stands in), so that a caller holding the history compressed decodes only those two.
cv::Mat compose_cry_audit_mosaic(const cv::Mat& current, const cv::Mat& airway_crop, const cv::Mat& before,
                                 const cv::Mat& onset, const std::optional<std::array<int, 4>>& face_box);
// The entries the mosaic shows, chosen on the entries' times (oldest first) alone: {before the
// sound, its onset}, each none when no entry falls in its window.
std::vector<std::optional<size_t>> cry_audit_history_indices(const std::vector<double>& times, double now_t);
// The times of (time, picture) entries, in their order.
std::vector<double> entry_times(const std::vector<std::pair<double, cv::Mat>>& entries);

// The pose network's input: the frame scaled to fit `size` x `size` (aspect kept; averaged over the
// pixels it covers when it is shrunk), centred on grey 114 padding, as an RGB float blob
// [1, 3, size, size] in 0..1.
struct Letterbox {
  double scale = 1.0;
  int pad_x = 0, pad_y = 0;  // padding before the picture (left, top) in input pixels
};
cv::Mat letterbox_blob(const cv::Mat& frame, int size, Letterbox& lb);
// The same into buffers kept from frame to frame: frames of one size reuse them without a new
// allocation. The blob returned lives in `buffers` until the next call.
struct LetterboxBuffers {
  cv::Mat scaled, boxed, blob;
};
const cv::Mat& letterbox_blob(const cv::Mat& frame, int size, Letterbox& lb, LetterboxBuffers& buffers);

// Persons of a [1, 56, N] network output (rows 0-3 box centre and size, row 4 score, rows 5-55 the
// 17 keypoints as x, y, confidence, all in input pixels): candidates below `conf_floor` or with a
// value that is not finite dropped, overlapping ones (IoU above `iou`) suppressed whatever their
// class, at most `max_det` kept, best first, mapped back to frame pixels (boxes clipped to the
// frame). Throws std::invalid_argument for an output of another shape.
PoseResult decode_pose_output(const std::vector<int64_t>& shape, const std::vector<float>& data, const Letterbox& lb,
                              int frame_w, int frame_h, float conf_floor = 0.18f, double iou = 0.7,
                              size_t max_det = 300);

// A pixel coordinate truncated toward zero. Throws std::domain_error for a value that is not finite
// or does not fit an int (a broken model output), so such a frame fails cleanly.
int trunc_pixel(double v);

}  // namespace somnara
