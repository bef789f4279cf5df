#pragma once
// The small pure rules of the tracker's Gemini jobs (the high-risk double-check and the tracking
// audit), kept apart from the tracker so each can be checked on its own.
#include "common/record.hpp"

#include <opencv2/core.hpp>

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace somnara {

// The two earlier pictures sent with a high-risk check, picked from the frame history (entries of
// (wall-clock time, picture), oldest first): `older` the newest entry at least 1.6 s old (the scene
// of about 2 s ago), `newer` the oldest entry 0.6 to 1.5 s old (about 1 s ago). Either may be empty.
// The pictures are the history's own, shared, never written.
struct AlertHistory {
  cv::Mat older;
  cv::Mat newer;
  bool complete() const { return !older.empty() && !newer.empty(); }
};
AlertHistory pick_alert_history(const std::vector<std::pair<double, cv::Mat>>& entries, double now_t);
// The same choice made on the entries' times alone: {older, newer} as indices, each none when no
// entry qualifies, so that only those two need decoding.
std::vector<std::optional<size_t>> alert_history_indices(const std::vector<double>& times, double now_t);

// The nose-and-mouth region around a face box [x1, y1, x2, y2] (pixels), padded by 45 % of the box
// on each side and clipped to a fw x fh frame; none when it is under 40 px either way.
std::optional<cv::Rect> airway_crop_region(const std::array<int, 4>& face_box, int fw, int fh);

// A proposed crib coordinate as a fraction: a number or numeric text, values above 1 read on the
// 0..1000 scale (up to 1000) or as pixels of `frame_size`, kept within 0.01..0.99, three decimals.
// Throws std::invalid_argument for a value that is not a number.
double audit_crib_coord(const Record& value, double frame_size);

// The audit's body box [xmin, ymin, xmax, ymax] in whole pixels of a w x h frame: fractions as they
// are, larger values by the 0..1000 / pixel rule; corners put in order; x1, y1 at most w - 20,
// h - 20; at least 40 x 40 within the frame. None for a thin strip along the top or bottom edge
// (a blanket hem, not a baby). Throws std::invalid_argument for an item that is not a number.
std::optional<std::array<int, 4>> audit_box_pixels(const Record& box, int w, int h);

// Head-to-feet axis from the audit's head direction ("right", "left", "up", "down", any case);
// any other text gives (-1, 0).
cv::Point2f head_direction_axis(const std::string& head_direction);

// A polygon in messages: "[[0.1, 0.2], [0.9, 0.2], ...]" (shortest decimals), "None" when missing.
std::string polygon_text(const Record& pts);

}  // namespace somnara
