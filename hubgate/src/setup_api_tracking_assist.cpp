// The settings page's Gemini assistants for the camera: crib calibration on the current picture and
// the tracking audit on demand. Both hold a request thread for the whole exchange with Gemini and
// keep no state between requests.
#include "hubgate/tracking_assist.hpp"
#include "replies.hpp"

#include "common/coords.hpp"
#include "common/pynum.hpp"
#include "cribeye/vision_tracker.hpp"
#include "cribeye/workers.hpp"
#include "secondlook/gemini_hybrid_verifier.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace somnara {

namespace {

constexpr const char* kNoVerifier = "Module Gemini chưa được khởi tạo.";
constexpr const char* kNoCalibrationFrame = "Chưa nhận được khung hình từ camera.";
constexpr const char* kProposalRejected =
    "Khung nôi AI đề xuất không đạt tiêu chuẩn diện tích/hình học. Giữ nguyên an toàn.";
constexpr const char* kAuditNotReady = "Vui lòng cấu hình Gemini API Key còn hạn trước.";
constexpr const char* kNoAuditFrame = "Chưa lấy được khung hình từ camera.";
constexpr const char* kAuditFailed = "Không thể kiểm tra Tracking lúc này.";

// A zone fraction as installed: kept within 0.01..0.99, three decimals.
std::optional<double> zone_fraction(const Record& v) {
  const std::optional<double> n = coord_number(v);
  if (!n || !std::isfinite(*n)) return std::nullopt;
  return py_round(std::max(0.01, std::min(0.99, *n)), 3);
}

// The text of an answer's value, or `def` when the answer left it out.
std::string answer_text_or(const Record& r, const char* key, const char* def) {
  return r.contains(key) ? py_text(r[key]) : std::string(def);
}

double box_entry(const Record& v) {
  const std::optional<double> n = coord_number(v);
  if (!n || !std::isfinite(*n)) throw std::invalid_argument("true_baby_box không phải số: " + v.dump());
  return *n;
}

// min(max(v, lo), hi): when lo exceeds hi the upper bound wins; then truncated to whole pixels.
int clamp_px(double v, double lo, double hi) { return static_cast<int>(std::min(std::max(v, lo), hi)); }

bool audited(const Record& audit) { return audit.is_object() && truthy(get_value(audit, "audited")); }

// A frame for Gemini: the night-enhanced mean of the recent frames, else the newest raw frame.
cv::Mat current_picture(VisionTracker& tracker) {
  cv::Mat frame = tracker.get_enhanced_low_light_frame();
  if (frame.empty()) frame = tracker.get_latest_frame(false);
  return frame;
}

Record calibrate_crib(const AppContext& ctx) {
  if (!ctx.secondlook) return error_reply(kNoVerifier);
  if (!ctx.vision_tracker) return error_reply(kNoCalibrationFrame);
  VisionTracker& tracker = *ctx.vision_tracker;
  const cv::Mat frame = current_picture(tracker);
  if (frame.empty()) return error_reply(kNoCalibrationFrame);

  Record res = ctx.secondlook->auto_calibrate_crib(frame);
  if (!res.is_object() || !truthy(get_value(res, "success")) || !res.contains("safe_zone")) return res;

  // Every proposal is checked before it replaces the zone the family relies on; the baby's place
  // plays no part (Gemini may have seen the baby where the tracker has not).
  const std::optional<Record> poly = calibration_polygon(res["safe_zone"]);
  if (!poly || !tracker._validate_crib_polygon(*poly, frame.cols, frame.rows, false)) {
    ctx.log("Khung nôi AI đề xuất bị từ chối: " + (poly ? polygon_text(*poly) : dump_compact(res["safe_zone"])));
    return error_reply(kProposalRejected);
  }
  tracker._commit_safe_zone(*poly);
  return res;
}

Record audit_tracking(const AppContext& ctx) {
  if (!ctx.secondlook || !ctx.secondlook->is_ready()) return error_reply(kAuditNotReady);
  if (!ctx.vision_tracker) return error_reply(kNoAuditFrame);
  VisionTracker& tracker = *ctx.vision_tracker;
  const cv::Mat raw = current_picture(tracker);
  const cv::Mat annotated = tracker.get_latest_frame(true);
  if (raw.empty() || annotated.empty()) return error_reply(kNoAuditFrame);

  const Record info = tracker._local_tracking_info(raw.rows, raw.cols);
  const Record res = ctx.secondlook->audit_local_tracking(raw, annotated, info);
  if (!audited(res)) return tracking_audit_answer(res, nullptr);
  if (const std::optional<TrackingCorrection> c =
          tracking_correction(res, tracker.baby_detected.load(), raw.cols, raw.rows))
    tracker.apply_tracking_correction(c->box, c->spine_u, c->pose);
  // The statistics count this audit and anything the correction changed.
  return tracking_audit_answer(res, ctx.secondlook->get_usage_stats());
}

}  // namespace

std::optional<Record> calibration_polygon(const Record& safe_zone) {
  if (!safe_zone.is_object()) return std::nullopt;
  const Record& polygon = get_value(safe_zone, "polygon");
  if (polygon.is_array() && polygon.size() == 4) {
    Record out = Record::array();
    for (const Record& corner : polygon) {
      if (!corner.is_array() || corner.size() < 2) return std::nullopt;
      const std::optional<double> x = zone_fraction(corner[0]), y = zone_fraction(corner[1]);
      if (!x || !y) return std::nullopt;
      out.push_back(Record::array({*x, *y}));
    }
    return out;
  }
  const std::optional<double> top = zone_fraction(get_value(safe_zone, "top"));
  const std::optional<double> bottom = zone_fraction(get_value(safe_zone, "bottom"));
  const std::optional<double> left = zone_fraction(get_value(safe_zone, "left"));
  const std::optional<double> right = zone_fraction(get_value(safe_zone, "right"));
  if (!top || !bottom || !left || !right) return std::nullopt;
  const auto [t, b] = std::minmax(*top, *bottom);
  const auto [l, r] = std::minmax(*left, *right);
  return Record::array(
      {Record::array({l, t}), Record::array({r, t}), Record::array({r, b}), Record::array({l, b})});
}

std::optional<TrackingCorrection> tracking_correction(const Record& audit, bool tracker_sees_baby, int w, int h) {
  if (audit.contains("baby_present") && !truthy(audit["baby_present"])) return std::nullopt;
  bool wrong = audit.contains("tracking_accurate") && !truthy(audit["tracking_accurate"]);
  if (!wrong) {
    const Record score = audit.contains("accuracy_score") ? audit["accuracy_score"] : Record(95);
    if (!score.is_number()) throw std::invalid_argument("accuracy_score không phải số: " + score.dump());
    wrong = score.get<double>() < 80 || !tracker_sees_baby;
  }
  const Record& box = get_value(audit, "true_baby_box");
  if (!wrong || !box.is_array() || box.size() != 4) return std::nullopt;

  const double xmin = box_entry(box[0]), ymin = box_entry(box[1]), xmax = box_entry(box[2]), ymax = box_entry(box[3]);
  TrackingCorrection c;
  const int gx1 = clamp_px(std::min(xmin, xmax) * w, 0, w - 20);
  const int gy1 = clamp_px(std::min(ymin, ymax) * h, 0, h - 20);
  c.box = {gx1, gy1, clamp_px(std::max(xmin, xmax) * w, gx1 + 40, w), clamp_px(std::max(ymin, ymax) * h, gy1 + 40, h)};
  c.spine_u = head_direction_axis(answer_text_or(audit, "head_direction", "up"));
  c.pose = answer_text_or(audit, "sleep_pose_vi", "Đang ngủ ngoan");
  return c;
}

Record tracking_audit_answer(const Record& audit, const Record& usage) {
  if (!audited(audit)) {
    const Record& error = get_value(audit, "error");
    return error.is_null() ? error_reply(kAuditFailed) : Record{{"success", false}, {"error", error}};
  }
  auto value_or = [&](const char* key, Record def) { return audit.contains(key) ? audit[key] : def; };
  return Record{{"success", true},
                {"tracking_accurate", value_or("tracking_accurate", true)},
                {"accuracy_score", value_or("accuracy_score", 95)},
                {"feedback_vi", value_or("feedback_vi", "")},
                {"usage", usage}};
}

void register_tracking_assist_routes(RouteTable& routes, const std::shared_ptr<AppContext>& ctx) {
  routes.add(Route{
      .methods = Methods::post,
      .paths = {"/api/gemini/auto-calibrate"},
      .handler = [ctx](WebRequest&) { return WebResponse::json(calibrate_crib(*ctx)); },
  });
  routes.add(Route{
      .methods = Methods::post,
      .paths = {"/api/gemini/audit-tracking"},
      .handler = [ctx](WebRequest&) { return WebResponse::json(audit_tracking(*ctx)); },
  });
}

}  // namespace somnara
