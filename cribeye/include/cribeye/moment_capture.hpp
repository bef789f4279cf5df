#pragma once
// The automatic album of cute moments: the pure rules that pick a portrait crop out of a frame, and
// the photo naming shared by every writer of the moments folder.
#include "common/record.hpp"
#include "cribeye/perception.hpp"

#include <opencv2/core.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace somnara {

class VisionTracker;

// What the capture hands to the saving job. The crop is a copy of its own (brightened when the
// scene was dark); the thumbnail is empty when the quality block could not run.
struct MomentCandidate {
  cv::Mat portrait_crop;
  cv::Mat thumb_gray;                               // 64 x 64 grey, or empty
  std::optional<std::pair<double, double>> curr_geom;  // (mouth ratio, open ratio)
  bool has_special_expression = false;
};

// What the saving job remembers of the moments it kept: the last one's expression geometry and the
// grey thumbnails of the last five, oldest first.
struct MomentMemory {
  std::optional<std::pair<double, double>> last_landmarks;  // (mouth ratio, open ratio)
  std::vector<cv::Mat> recent_crops;                        // 64 x 64 grey, at most 5
};

// The capture gates for one frame and its baby-face record, on the tracker's state: score at least
// 0.65, face centre in the crib zone or at most 10 px outside, face 40 px up to 18 % of the frame
// wide and 25 % high, no covered face, no job pending, the capture interval run out; then the
// portrait crop (brightened when dark), dropped when still too dark or blurred, and dropped as a
// near-duplicate of a kept moment (one printed line) unless the expression is new. The candidate for
// the saving job, or none. Changes nothing.
std::optional<MomentCandidate> select_moment_candidate(const VisionTracker& tracker, const cv::Mat& frame,
                                                       const std::optional<BabyFaceInfo>& face_info,
                                                       const MomentMemory& memory);

// The portrait region around a face box [x, y, width, height] in a w x h frame: 5.5 face widths (at
// least 70 % of the frame) wide, 0.85 of that high, the face centred across and 40 % down, sliding
// inward at the edges. Empty when the region holds under 50 pixels either way.
std::optional<cv::Rect> moment_portrait_rect(const std::array<int, 4>& face_box, int w, int h);

// (mouth width, mouth-to-nose distance), both in eye distances (at least 1 px), from the five face
// landmarks (right eye, left eye, nose, right and left mouth corner); none for any other count.
std::optional<std::pair<double, double>> moment_expression_geometry(const std::vector<cv::Point2f>& landmarks);

// True when the expression differs by more than 0.18 in either ratio from the last saved moment's.
bool moment_expression_is_new(const std::pair<double, double>& current,
                              const std::optional<std::pair<double, double>>& last);

// The best normalised correlation (at least 0) of a 64 x 64 grey thumbnail with earlier ones; a
// thumbnail of another size or kind, or
// one that cannot be compared, does not count.
double moment_max_similarity(const cv::Mat& thumb, const std::vector<cv::Mat>& recent);

// The whole-number score of a Gemini moment review: "aesthetic_score" cut toward zero (a text of
// digits is read), 0 when absent. Throws std::invalid_argument for a review that is not an object or a
// score that cannot be read as a number.
int64_t moment_review_score(const Record& review);

// Writes `bytes` as a new file "<stem><ext>" in `dir` without ever replacing a file: when the name
// is taken, "<stem>_2<ext>", "<stem>_3<ext>", ... are tried. The name is claimed by an exclusive
// create, so two writers in the same second get different files. Returns the path written; throws
// std::runtime_error (with the reason) when nothing could be written.
std::filesystem::path write_new_photo_file(const std::filesystem::path& dir, const std::string& stem,
                                           const std::string& ext, const std::vector<unsigned char>& bytes);

}  // namespace somnara
