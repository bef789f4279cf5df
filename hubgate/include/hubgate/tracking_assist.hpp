#pragma once
// The settings page's two Gemini assistants for the camera: find the crib mattress on the current
// picture and install it as the crib zone, and ask at any moment whether the tracker follows the
// baby, putting Gemini's box in place of the tracker's for a while when it does not.
#include "common/record.hpp"
#include "hubgate/context.hpp"
#include "hubgate/routes.hpp"

#include <opencv2/core.hpp>

#include <array>
#include <memory>
#include <optional>
#include <string>

namespace somnara {

// The four corners (top-left, top-right, bottom-right, bottom-left; fractions within 0.01..0.99,
// three decimals) a calibration's "safe_zone" asks to install: its "polygon" when that holds four
// [x, y] corners, else the rectangle of its "top", "bottom", "left" and "right" with each pair put
// in order, else none (also for a corner or edge that is not a number). No scale is converted: the
// verifier answers in fractions. The result still has to pass the tracker's crib validation.
std::optional<Record> calibration_polygon(const Record& safe_zone);

// What an audit on demand changes in the tracker.
struct TrackingCorrection {
  std::array<int, 4> box{};  // the baby's body [x1, y1, x2, y2] in pixels of the audited picture
  cv::Point2f spine_u;       // head-to-feet axis
  std::string pose;          // shown while the anchor holds
};

// The correction a TrackingAudit answer asks for on a w x h picture, or none. Only an audit that
// found the baby ("baby_present", default true) corrects, and only when the tracking is wrong
// ("tracking_accurate" false), weak ("accuracy_score" below 80, default 95) or the tracker has lost
// the baby, and a four-entry "true_baby_box" is given. The box's corners may come in either order;
// its left and top edges stay 20 px inside the picture and it is at least 40 px wide and tall unless
// the border cuts it. Throws std::invalid_argument for a score or box entry that is not a number.
std::optional<TrackingCorrection> tracking_correction(const Record& audit, bool tracker_sees_baby, int w, int h);

// The family's answer to a TrackingAudit: for a failed audit (no true "audited") a refusal with the
// audit's own "error", else "Không thể kiểm tra Tracking lúc này."; otherwise "success",
// "tracking_accurate" (default true), "accuracy_score" (default 95), "feedback_vi" (default "") and
// the verifier's `usage`, in that order.
Record tracking_audit_answer(const Record& audit, const Record& usage);

// POST /api/gemini/auto-calibrate and POST /api/gemini/audit-tracking (family authorisation).
void register_tracking_assist_routes(RouteTable& routes, const std::shared_ptr<AppContext>& ctx);

}  // namespace somnara
