#pragma once
// The monitor's one way to Google's Gemini models.
//
//   GeminiHybridVerifier gemini(config, home);            // probes a configured key 0.5 s later
//   if (gemini.is_ready()) {
//     std::string answer = gemini._call_gemini_resilient({
//         .contents = {GeminiPart::image(jpeg), GeminiPart::text(prompt)},  // or just a prompt text
//         .call_type = "alert_verify", .temperature = 0.05});
//   }                                                    // throws GeminiError when every model failed
//   gemini.stop();                                       // ends probe threads (also in the destructor)
//
// Every request is spread over a pool of five free-tier models with per-model cooldowns, counted in
// logs/gemini_usage.json and reflected in the key health shown on the dashboard. The API key travels
// only in the x-goog-api-key header: no text this class stores, returns, prints or throws holds it.
//
// Locking: `lock` guards the pool position, the cooldowns, the usage counters and the alert memory;
// it is never held during a request. The plain fields (key, key health, status texts, last results)
// live under a small mutex of their own that is never taken together with `lock`.
#include "common/clock.hpp"
#include "common/record.hpp"

#include <opencv2/core.hpp>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace somnara {

namespace fs = std::filesystem;

// The free-tier models, in rotation order.
inline constexpr std::array<std::string_view, 5> FREE_MODEL_POOL = {
    "gemini-2.5-flash", "gemini-2.5-flash-lite", "gemini-3.5-flash", "gemini-3.5-flash-lite",
    "gemini-3-flash-preview"};

inline constexpr const char* kDefaultGeminiBaseUrl = "https://generativelanguage.googleapis.com";

// Night enhancement for pictures sent to Gemini and for the tracker's cry mosaic: a dark picture is
// brightened (CLAHE on the lightness, then a gamma curve); one of grey mean 140 or more comes back
// as a copy. A burst is averaged first (single-precision mean, truncated). An empty picture (or an
// empty burst) gives an empty picture; a picture that is not 8-bit BGR throws cv::Exception.
cv::Mat enhance_low_light_image(const cv::Mat& frame, double clip_limit = 2.8);
cv::Mat enhance_low_light_image(const std::vector<cv::Mat>& burst, double clip_limit = 2.8);

// A failed Gemini request. what() is the text the error classification reads, e.g.
// "HTTP 429 RESOURCE_EXHAUSTED: Quota exceeded ... PerDay ..." or a fixed transport wording; it never
// holds the API key.
class GeminiError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One part of a request: a text, or JPEG bytes sent as an inline image.
struct GeminiPart {
  bool is_image = false;
  std::string data;  // the text, or the JPEG bytes
  static GeminiPart text(std::string t) { return {false, std::move(t)}; }
  static GeminiPart image(std::string jpeg) { return {true, std::move(jpeg)}; }
};

// The parts of a request in the caller's order; a single text converts to a one-part list.
struct GeminiContents {
  std::vector<GeminiPart> parts;
  GeminiContents() = default;
  GeminiContents(std::string t) { parts.push_back(GeminiPart::text(std::move(t))); }
  GeminiContents(const char* t) : GeminiContents(std::string(t)) {}
  GeminiContents(std::vector<GeminiPart> p) : parts(std::move(p)) {}
  GeminiContents(std::initializer_list<GeminiPart> p) : parts(p) {}
};

struct GeminiCall {
  GeminiContents contents;
  std::string call_type;  // counted in the usage statistics
  bool json_mode = true;  // answer as "application/json", else "text/plain"
  double temperature = 0.1;
  // A caller's stop flag: a request in flight is abandoned soon after it turns true.
  const std::atomic<bool>* cancel = nullptr;
};

struct GeminiOptions {
  std::shared_ptr<Clock> clock;    // usage times, cooldowns and stamps; the system clock when empty
  double request_timeout_s = 12;   // each request
  double probe_delay_s = 0.5;      // from a key change to its probe
  std::string base_url;            // replaces the gemini_api_base_url setting when not empty
  bool client_support = true;      // false builds a verifier that refuses every request (tests)
};

// Arguments of the high-risk alarm double-check.
struct GrowthConsultArgs;  // secondlook/reports.hpp

struct HighRiskArgs {
  std::string alert_type = "covered_face";  // "covered_face", "prone", "apnea", "danger_zone"
  std::string local_reason;                 // the tracker's own explanation
  std::vector<cv::Mat> frame_history;       // earlier frames, oldest first; only two are used
  cv::Mat airway_crop;                      // close-up of nose and mouth, or empty
  const std::atomic<bool>* cancel = nullptr;
};

// Why the tracker wants a tracking audit now; the first reason that holds sets the shortest wait.
struct AuditReasons {
  bool local_uncertain = false;         // the tracker is unsure of the baby: 90 s
  bool need_initial_crib_calib = false;  // no crib polygon calibrated yet: 15 s
  bool pose_changed = false;            // a new sleep pose just became stable: 30 s
};

class GeminiHybridVerifier {
 public:
  // Reads the configuration (see update_config) and starts a probe thread when a key is set.
  GeminiHybridVerifier(const Record& config, fs::path base_dir, GeminiOptions opts = {});
  ~GeminiHybridVerifier();
  GeminiHybridVerifier(const GeminiHybridVerifier&) = delete;
  GeminiHybridVerifier& operator=(const GeminiHybridVerifier&) = delete;

  // Wakes the probe threads, abandons their requests and joins them. Idempotent.
  void stop();

  // ---- setup, key health and status ----------------------------------------------------------
  // Re-reads the key ("gemini_api_key", else $GEMINI_API_KEY), model, switches, baby profile and
  // service address; a new key of 10+ characters (or one still unchecked) is probed in the
  // background. A "baby_name" that is not text or is empty reads as "Bé Yêu"; a "baby_age_months"
  // that holds no whole number reads as 3, as when absent, and one outside 0..240 as the nearer end.
  void update_config(const Record& config);
  // One plain-text request with the given key (the live key when none is given). A key other than
  // the live one is tested on its own: the live key, its health, the cooldowns and the counters stay.
  Record test_connection(const std::optional<std::string>& api_key = std::nullopt);
  bool is_ready() const;
  Record get_status() const;

  // ---- model pool and resilient call ---------------------------------------------------------
  // The models of the next request in trying order (advances the rotation).
  std::vector<std::string> _get_candidate_models();
  // Tries up to four models; returns the answer text or throws GeminiError with the last error.
  std::string _call_gemini_resilient(const GeminiCall& call);

  // ---- usage -------------------------------------------------------------------------------
  Record get_usage_stats() const;

  // ---- images --------------------------------------------------------------------------------
  // JPEG (quality 84) of the frame, night-enhanced first, shrunk so its longer side is at most
  // max_dim. Empty for an empty frame or a failed encode.
  static std::string _encode_frame_jpeg(const cv::Mat& frame_bgr, int max_dim = 768, bool enhance_night = true);

  // ---- alarm double-checks -------------------------------------------------------------------
  // Second look at a prone, covered-face, crib-edge or apnoea alarm: the AlertVerdict record.
  // Every outcome without a readable Gemini answer says dangerous. A frame that is not 8-bit BGR
  // throws cv::Exception.
  Record verify_high_risk_alert(const cv::Mat& frame_bgr, const HighRiskArgs& args = {});
  // The 1024 x 1024 four-panel picture sent with a high-risk check (or frame_t0 when it cannot be built).
  cv::Mat _create_emergency_quad_matrix(const cv::Mat& frame_t_minus_2, const cv::Mat& frame_t_minus_1,
                                        const cv::Mat& frame_t_0, const cv::Mat& airway_crop = cv::Mat()) const;
  // Second look at a crying alert: the CryVerdict record; without a readable answer the local rule on
  // the sound measurements decides. Telemetry that is not a JSON object, or a value in it that is not
  // a number, throws std::invalid_argument.
  Record verify_crying_alert(const cv::Mat& mosaic_frame, const Record& cry_telemetry = Record::object(),
                             const std::string& baby_pose = "Nằm ngửa", const std::atomic<bool>* cancel = nullptr);

  // ---- tracking audit and crib calibration ---------------------------------------------------
  // Whether an automatic audit may start now (readiness, the wait for the reason, the request load
  // of the last minute, a healthy model). Records nothing.
  bool should_run_tracking_audit(const AuditReasons& reasons = {}) const;
  // Gemini checks the tracker's drawings on `annotated` (the only image sent; `raw` is not used):
  // the TrackingAudit record, {"audited": false} when the picture cannot be encoded, or
  // {"audited": false, "error": ...} when the request or its answer failed. A `local_info` that is
  // not an object, or a "safe_zone" that is not a list, throws std::invalid_argument.
  Record audit_local_tracking(const cv::Mat& raw, const cv::Mat& annotated, const Record& local_info,
                              const std::atomic<bool>* cancel = nullptr);
  // Finds the crib in one frame: the CribCalibration record ({"success": false, "error": ...} on
  // failure). Stores nothing; the caller validates and installs the zone.
  Record auto_calibrate_crib(const cv::Mat& frame);
  double last_tracking_audit_time() const { return last_tracking_audit_time_.load(); }
  Record last_tracking_audit() const;

  // ---- moments album (moments.cpp) -----------------------------------------------------------
  // Judges one photo for the album: the MomentReview record. Photos the tracker takes by itself are
  // judged strictly and at most every 45 s; a photo the parents take (is_manual) is approved and gets
  // a warm caption. Fails closed: no readable answer means "approved" false in both modes. A frame
  // that is not 8-bit BGR throws cv::Exception.
  Record evaluate_cute_moment(const cv::Mat& frame, bool is_manual = false,
                              const std::atomic<bool>* cancel = nullptr);
  // The frame cut to a review's "clean_crop_box" when its "auto_cropped" is true and the box keeps at
  // least 22 % of each side (a copy); otherwise the frame itself. A review that is not an object
  // throws std::invalid_argument.
  static cv::Mat apply_smart_crop(const cv::Mat& frame, const Record& review);
  // One entry of moments/moments_meta.json (caption, score, other person, judged by Gemini, save
  // time) under `filename`. Never throws: a damaged file is set aside as moments_meta.json.corrupt
  // and a new one started; any other problem is printed. True when the entry is on disk.
  bool save_moment_metadata(const std::string& filename, const Record& meta);
  // The whole metadata map, or {} when the file is missing or damaged (which stays as it is).
  Record load_moments_metadata() const;
  // Ranks up to twelve candidate photos best-first in one request on a labelled contact sheet:
  // {"ranked_indices": [...0-based...], "captions": {"1": ...}}. An empty or not three-channel
  // candidate throws std::invalid_argument before any request.
  Record rank_moments_mosaic(const std::vector<cv::Mat>& candidates);
  // The labelled contact sheet of the first twelve candidates: 480 x 480 tiles, 2 columns below five
  // tiles, else 3, black filler cells. Throws like rank_moments_mosaic; an empty list gives an empty Mat.
  static cv::Mat build_moment_contact_sheet(const std::vector<cv::Mat>& candidates);
  double last_moment_eval_time() const { return last_moment_eval_time_.load(); }

  // ---- care reports (reports.cpp, secondlook/reports.hpp) ------------------------------------
  // The WHO growth consultation of a new measurement: {"success", "analysis"} or {"success", "error"}.
  // Measurements whose weight or length is not a number throw std::invalid_argument.
  Record consult_growth_progress(const GrowthConsultArgs& a);
  // The morning paediatric report of one sleep day from the enriched sleep summary:
  // {"success", "report"} or {"success", "error"}. A summary that is not an object, or whose values
  // cannot be read as numbers or maps, throws std::invalid_argument before any request.
  Record generate_daily_sleep_report(const Record& sleep_summary);

  // ---- read-only views -----------------------------------------------------------------------
  bool enabled() const { return enabled_.load(); }
  bool verify_alerts_enabled() const { return verify_alerts_enabled_.load(); }
  bool filter_moments_enabled() const { return filter_moments_enabled_.load(); }
  int64_t baby_age_months() const { return baby_age_months_.load(); }
  std::string baby_name() const;
  std::string model_name() const;
  std::string key_health() const;
  std::string key_health_label() const;
  std::string status_text() const;
  std::string error_detail() const;
  Record last_checked_at() const;  // "%H:%M:%S" text or null
  Record last_consultation() const;
  bool has_api_key() const;        // 11 characters or more
  int rr_index() const;
  double model_cooldown_until(const std::string& model) const;  // 0 when none
  fs::path usage_log_path() const { return base_dir_ / "logs" / "gemini_usage.json"; }
  fs::path moments_meta_path() const;
  Clock& clock() const { return *clock_; }

 private:
  struct KeyHealth {
    std::string state = "missing";
    std::string label;
    Record last_checked_at;  // null until the first outcome
    std::string error_detail;
  };
  struct UsageEntry {
    double time;
    std::string call_type;
    std::string model;
  };
  struct Probe {
    std::thread thread;
    std::atomic<bool> done{false};
  };

  std::string call_models(const GeminiCall& call, const std::string& key, bool live, KeyHealth* own);
  std::string send_request(const std::string& model, const GeminiCall& call, const std::string& key,
                           const std::string& base_url);
  void record_success(KeyHealth& kh, const std::string& model);
  void record_error(KeyHealth& kh, const std::string& text, bool touch_status);
  std::vector<std::string> candidate_models(bool advance);
  void _record_api_call_attempt(const std::string& call_type, const std::string& model);
  void _save_usage_stats();  // with `lock` held
  void _load_usage_stats();
  void start_probe();
  void _probe_key_health_async();
  Record test_key(const std::string& key, bool live, const std::atomic<bool>* cancel);
  std::string api_key() const;
  void set_status_text(std::string text);
  // Counts the answered requests of the last minute (now - t < 60), from a snapshot under `lock`.
  int recent_calls(double now) const;
  std::string now_hms() const;
  void set_consultation(Record r);

  std::shared_ptr<Clock> clock_;
  fs::path base_dir_;
  GeminiOptions opts_;

  // The verifier's one lock for the shared containers below; never held during a request.
  mutable std::mutex lock;
  std::map<std::string, double> model_cooldown_until_;
  int rr_index_ = 0;
  std::string active_model_ = "gemini-2.5-flash";
  std::vector<UsageEntry> call_timestamps_;
  std::string daily_date_;
  int64_t calls_today_ = 0;
  std::vector<std::pair<std::string, int64_t>> calls_by_type_;
  std::map<std::string, double> last_alert_verify_time_;
  std::map<std::string, Record> last_alert_result_;

  // Plain fields replaced whole by several threads.
  mutable std::mutex fields_m_;
  std::string api_key_;
  std::string model_name_ = "gemini-2.5-flash";
  std::string baby_name_ = "Bé Yêu";
  std::string base_url_ = kDefaultGeminiBaseUrl;
  fs::path moments_dir_;
  KeyHealth key_health_;
  std::string status_text_ = "Đang kiểm tra hạn API...";
  Record last_consultation_;
  Record last_tracking_audit_;

  std::atomic<bool> enabled_{true};
  std::atomic<bool> verify_alerts_enabled_{true};
  std::atomic<bool> filter_moments_enabled_{true};
  std::atomic<int64_t> baby_age_months_{3};
  std::atomic<double> last_moment_eval_time_{0.0};
  std::atomic<double> last_tracking_audit_time_{0.0};

  // Probe threads; stop() wakes their wait and abandons their request.
  std::mutex probe_m_;
  std::condition_variable probe_cv_;
  std::list<Probe> probes_;
  std::atomic<bool> stopping_{false};
};

}  // namespace somnara
