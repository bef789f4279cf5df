// Setup, key health, the model pool with its resilient call, and the usage counters.
#include "secondlook/gemini_hybrid_verifier.hpp"
#include "answers.hpp"

#include "common/base64.hpp"
#include "common/http_client.hpp"
#include "common/json_file.hpp"
#include "common/log.hpp"
#include "common/pynum.hpp"
#include "common/redact.hpp"
#include "common/setting_ranges.hpp"
#include "common/utf8.hpp"
#include "verifier_log.hpp"

#include <algorithm>
#include <cstdlib>
#include <system_error>

namespace somnara {

namespace {

constexpr const char* kLabelMissing = "Chưa gắn API Key";
constexpr const char* kLabelChecking = "Đang kiểm tra hạn API...";
constexpr const char* kLabelValid = "✅ API Còn Hạn • Hoạt động tốt";
constexpr const char* kLabelBusy = "⚠️ Máy chủ AI đang bận tạm thời";
constexpr const char* kLabelQuota = "⚠️ Tạm hết Quota Free (Đang chờ hồi)";
constexpr const char* kLabelInvalid = "❌ API Key Hết Hạn / Không hợp lệ";
constexpr const char* kNoClient = "Chưa khởi tạo được Gemini Client.";
constexpr const char* kNoLibrary = "Chưa cài đặt thư viện kết nối Gemini.";
constexpr const char* kProbeText =
    "Trả lời ngắn gọn 1 câu tiếng Việt: API Google Gemini đang còn hạn và sẵn sàng bảo vệ bé!";
constexpr std::array<const char*, 5> kCountedTypes = {"tracking_audit", "alert_verify", "moment_judge",
                                                      "calibration", "health_probe"};

bool contains_any(const std::string& upper, std::initializer_list<const char*> needles) {
  for (const char* n : needles)
    if (upper.find(n) != std::string::npos) return true;
  return false;
}

std::string upper_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// The key chosen from the configuration: a present, non-empty "gemini_api_key" (even one of blanks,
// which strips to nothing), else $GEMINI_API_KEY, else nothing.
std::string configured_key(const Record& config) {
  const Record& v = get_value(config, "gemini_api_key");
  std::string chosen;
  if (truthy(v)) {
    chosen = py_text(v);
  } else if (const char* env = std::getenv("GEMINI_API_KEY"); env && *env) {
    chosen = env;
  }
  return utf8_strip(chosen);
}

bool switch_value(const Record& config, const char* key) {
  if (!config.is_object() || !config.contains(key)) return true;
  return truthy(config[key]);
}

Record audit_placeholder() {
  return Record{{"timestamp", nullptr},
                {"tracking_accurate", true},
                {"accuracy_score", 95},
                {"corrected", false},
                {"feedback_vi", "Đang chờ lượt kiểm tra chéo vị trí bé..."},
                {"model_used", ""}};
}

Record consultation_placeholder() {
  return Record{{"timestamp", nullptr},
                {"type", nullptr},
                {"is_dangerous", false},
                {"summary_vi", "Chưa có yêu cầu đánh giá mới."},
                {"confidence", 0}};
}

}  // namespace

// ---- construction ----------------------------------------------------------------------------

GeminiHybridVerifier::GeminiHybridVerifier(const Record& config, fs::path base_dir, GeminiOptions opts)
    : clock_(opts.clock ? opts.clock : system_clock()), base_dir_(std::move(base_dir)), opts_(std::move(opts)) {
  daily_date_ = local_date(clock_->now());
  for (const char* t : kCountedTypes) calls_by_type_.emplace_back(t, 0);
  moments_dir_ = base_dir_ / "moments";
  _load_usage_stats();
  last_tracking_audit_ = audit_placeholder();
  last_consultation_ = consultation_placeholder();
  update_config(config);
}

GeminiHybridVerifier::~GeminiHybridVerifier() { stop(); }

void GeminiHybridVerifier::stop() {
  {
    std::lock_guard<std::mutex> g(probe_m_);
    stopping_ = true;
  }
  probe_cv_.notify_all();
  std::list<Probe> probes;
  {
    std::lock_guard<std::mutex> g(probe_m_);
    probes.swap(probes_);
  }
  for (Probe& p : probes)
    if (p.thread.joinable()) p.thread.join();
}

void GeminiHybridVerifier::update_config(const Record& config) {
  const std::string old_key = api_key();
  const std::string key = configured_key(config);
  const Record& model = get_value(config, "gemini_model");
  std::string base_url = utf8_strip(get_string(config, "gemini_api_base_url"));
  if (!opts_.base_url.empty()) base_url = opts_.base_url;
  if (base_url.empty()) base_url = kDefaultGeminiBaseUrl;
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  const std::string moments = utf8_strip(get_string(config, "moments_dir"));
  {
    std::lock_guard<std::mutex> g(fields_m_);
    api_key_ = key;
    model_name_ = config.is_object() && config.contains("gemini_model") ? py_text(model) : "gemini-2.5-flash";
    base_url_ = base_url;
    moments_dir_ = moments.empty() ? base_dir_ / "moments" : fs::path(moments);
  }
  enabled_ = switch_value(config, "gemini_enabled");
  verify_alerts_enabled_ = switch_value(config, "gemini_verify_alerts");
  filter_moments_enabled_ = switch_value(config, "gemini_filter_moments");
  // The profile as a hand edit may leave it: a name that is no text (or empty) and an age that is no
  // whole number are not known, and the prompts use the defaults, as for an absent one.
  {
    std::lock_guard<std::mutex> g(fields_m_);
    baby_name_ = get_string(config, "baby_name");
    if (baby_name_.empty()) baby_name_ = "Bé Yêu";
  }
  baby_age_months_ = setting_whole_number(config, "baby_age_months").value_or(3);

  bool probe = false;
  {
    std::lock_guard<std::mutex> g(fields_m_);
    if (utf8_length(key) < 10) {
      key_health_.state = "missing";
      key_health_.label = kLabelMissing;
      status_text_ = "Chưa cấu hình API Key";
    } else if (key != old_key || key_health_.state == "missing" || key_health_.state == "checking") {
      key_health_.state = "checking";
      key_health_.label = kLabelChecking;
      probe = true;
    }
  }
  if (probe) start_probe();
}

void GeminiHybridVerifier::start_probe() {
  std::lock_guard<std::mutex> g(probe_m_);
  if (stopping_) return;
  // Finished probes are joined here so the list stays short.
  for (auto it = probes_.begin(); it != probes_.end();) {
    if (it->done) {
      if (it->thread.joinable()) it->thread.join();
      it = probes_.erase(it);
    } else {
      ++it;
    }
  }
  Probe& p = probes_.emplace_back();
  p.thread = std::thread([this, &p] {
    _probe_key_health_async();
    p.done = true;
  });
}

void GeminiHybridVerifier::_probe_key_health_async() {
  try {
    {
      std::unique_lock<std::mutex> g(probe_m_);
      probe_cv_.wait_for(g, std::chrono::duration<double>(opts_.probe_delay_s), [this] { return stopping_.load(); });
      if (stopping_) return;
    }
    const std::string key = api_key();
    test_key(key, true, &stopping_);
  } catch (const std::exception& e) {
    slog(std::string("Lỗi kiểm tra khóa Gemini: ") + scrub_key(e.what(), api_key()));
  } catch (...) {
  }
}

// ---- key test ----------------------------------------------------------------------------------

Record GeminiHybridVerifier::test_connection(const std::optional<std::string>& api_key_arg) {
  const std::string live = api_key();
  const std::string given = api_key_arg.value_or("");
  const std::string key = utf8_strip(!given.empty() ? given : live);
  if (!opts_.client_support) return Record{{"success", false}, {"error", kNoLibrary}};
  // A typed key other than the live one is tried on its own; only the live key's outcome is kept.
  return test_key(key, given.empty() || key == live, nullptr);
}

Record GeminiHybridVerifier::test_key(const std::string& key, bool live, const std::atomic<bool>* cancel) {
  if (!opts_.client_support) return Record{{"success", false}, {"error", kNoLibrary}};
  if (utf8_length(key) < 10) {
    if (live) {
      std::lock_guard<std::mutex> g(fields_m_);
      key_health_.state = "missing";
      key_health_.label = kLabelMissing;
    }
    return Record{{"success", false}, {"error", "API Key không hợp lệ hoặc để trống."}};
  }
  KeyHealth own{.state = "checking", .label = kLabelChecking};
  const GeminiCall call{.contents = kProbeText,
                        .call_type = "health_probe",
                        .json_mode = false,
                        .temperature = 0.1,
                        .cancel = cancel};
  auto current = [&] {
    if (live) {
      std::lock_guard<std::mutex> g(fields_m_);
      return key_health_;
    }
    return own;
  };
  try {
    call_models(call, key, live, live ? nullptr : &own);
    const Record stats = get_usage_stats();
    const std::string healthy = std::to_string(get_int(stats, "healthy_models_count", 0));
    if (live)
      set_status_text("Sẵn sàng (" + healthy + "/" + std::to_string(get_int(stats, "total_models_pool", 0)) +
                      " Model Free sẵn sàng)");
    const KeyHealth kh = current();
    return Record{{"success", true},
                  {"key_health", kh.state},
                  {"key_health_label", kh.label},
                  {"last_checked_at", kh.last_checked_at},
                  {"usage", stats},
                  {"message", "✅ API Google Còn Hạn! Đang kích hoạt Pool " + healthy +
                                  " Model Flash miễn phí (Đã gọi " +
                                  std::to_string(get_int(stats, "calls_today", 0)) + " lần hôm nay)."}};
  } catch (const std::exception& e) {
    const KeyHealth kh = current();
    return Record{{"success", false},
                  {"key_health", kh.state},
                  {"key_health_label", kh.label},
                  {"error", kh.label + ": " + utf8_cut(scrub_key(e.what(), key), 120)}};
  }
}

// ---- readiness and status ----------------------------------------------------------------------

bool GeminiHybridVerifier::is_ready() const {
  if (!opts_.client_support || !enabled_) return false;
  std::lock_guard<std::mutex> g(fields_m_);
  return utf8_length(api_key_) >= 11 && key_health_.state != "expired_or_invalid";
}

bool GeminiHybridVerifier::has_api_key() const {
  std::lock_guard<std::mutex> g(fields_m_);
  return utf8_length(api_key_) >= 11;
}

Record GeminiHybridVerifier::get_status() const {
  const Record usage = get_usage_stats();
  const bool ready = is_ready();
  std::lock_guard<std::mutex> g(fields_m_);
  const std::string active = get_string(usage, "active_model");
  return Record{{"ready", ready},
                {"enabled", enabled_.load()},
                {"has_api_key", utf8_length(api_key_) >= 11},
                {"verify_alerts", verify_alerts_enabled_.load()},
                {"filter_moments", filter_moments_enabled_.load()},
                {"model", active.empty() ? model_name_ : active},
                {"key_health", key_health_.state},
                {"key_health_label", key_health_.label},
                {"last_checked_at", key_health_.last_checked_at},
                {"error_detail", key_health_.error_detail},
                {"usage", usage},
                {"tracking_audit", last_tracking_audit_},
                {"status_text", ready ? status_text_ : std::string("Chưa nhập Gemini API Key")},
                {"last_consultation", last_consultation_}};
}

std::string GeminiHybridVerifier::api_key() const {
  std::lock_guard<std::mutex> g(fields_m_);
  return api_key_;
}
std::string GeminiHybridVerifier::baby_name() const {
  std::lock_guard<std::mutex> g(fields_m_);
  return baby_name_;
}
std::string GeminiHybridVerifier::model_name() const {
  std::lock_guard<std::mutex> g(fields_m_);
  return model_name_;
}
std::string GeminiHybridVerifier::key_health() const {
  std::lock_guard<std::mutex> g(fields_m_);
  return key_health_.state;
}
std::string GeminiHybridVerifier::key_health_label() const {
  std::lock_guard<std::mutex> g(fields_m_);
  return key_health_.label;
}
std::string GeminiHybridVerifier::status_text() const {
  std::lock_guard<std::mutex> g(fields_m_);
  return status_text_;
}
std::string GeminiHybridVerifier::error_detail() const {
  std::lock_guard<std::mutex> g(fields_m_);
  return key_health_.error_detail;
}
Record GeminiHybridVerifier::last_checked_at() const {
  std::lock_guard<std::mutex> g(fields_m_);
  return key_health_.last_checked_at;
}
Record GeminiHybridVerifier::last_consultation() const {
  std::lock_guard<std::mutex> g(fields_m_);
  return last_consultation_;
}
fs::path GeminiHybridVerifier::moments_meta_path() const {
  std::lock_guard<std::mutex> g(fields_m_);
  return moments_dir_ / "moments_meta.json";
}
void GeminiHybridVerifier::set_status_text(std::string text) {
  std::lock_guard<std::mutex> g(fields_m_);
  status_text_ = std::move(text);
}
int GeminiHybridVerifier::rr_index() const {
  std::lock_guard<std::mutex> g(lock);
  return rr_index_;
}
double GeminiHybridVerifier::model_cooldown_until(const std::string& model) const {
  std::lock_guard<std::mutex> g(lock);
  auto it = model_cooldown_until_.find(model);
  return it == model_cooldown_until_.end() ? 0.0 : it->second;
}
std::string GeminiHybridVerifier::now_hms() const { return format_local(clock_->now(), "%H:%M:%S"); }

// ---- model pool --------------------------------------------------------------------------------

std::vector<std::string> GeminiHybridVerifier::_get_candidate_models() { return candidate_models(true); }

std::vector<std::string> GeminiHybridVerifier::candidate_models(bool advance) {
  const double now = clock_->now();
  const std::string configured = model_name();
  std::lock_guard<std::mutex> g(lock);
  std::vector<std::string> rotated;
  const bool in_pool = std::find(FREE_MODEL_POOL.begin(), FREE_MODEL_POOL.end(), configured) != FREE_MODEL_POOL.end();
  if (in_pool) {
    const size_t idx = static_cast<size_t>(rr_index_) % FREE_MODEL_POOL.size();
    if (advance) rr_index_ = (rr_index_ + 1) % static_cast<int>(FREE_MODEL_POOL.size());
    for (size_t i = 0; i < FREE_MODEL_POOL.size(); ++i)
      rotated.emplace_back(FREE_MODEL_POOL[(idx + i) % FREE_MODEL_POOL.size()]);
  } else {
    rotated.push_back(configured);
    for (auto m : FREE_MODEL_POOL) rotated.emplace_back(m);
  }
  std::vector<std::string> healthy, cooling;
  for (auto& m : rotated) {
    auto it = model_cooldown_until_.find(m);
    ((it == model_cooldown_until_.end() || it->second <= now) ? healthy : cooling).push_back(std::move(m));
  }
  healthy.insert(healthy.end(), cooling.begin(), cooling.end());
  return healthy;
}

// ---- resilient call ----------------------------------------------------------------------------

std::string GeminiHybridVerifier::_call_gemini_resilient(const GeminiCall& call) {
  const std::string key = utf8_strip(api_key());
  if (!opts_.client_support || key.empty()) throw GeminiError(kNoClient);
  return call_models(call, key, true, nullptr);
}

// `live`: the outcome is the verifier's own (rotation, cooldowns, usage, key health). Otherwise the
// models are tried in the current rotation without moving it, and the outcome goes to `own` only.
std::string GeminiHybridVerifier::call_models(const GeminiCall& call, const std::string& key, bool live,
                                              KeyHealth* own) {
  const std::vector<std::string> candidates = candidate_models(live);
  std::string base_url;
  {
    std::lock_guard<std::mutex> g(fields_m_);
    base_url = base_url_;
  }
  std::string last_error;
  for (size_t i = 0; i < candidates.size() && i < 4; ++i) {
    const std::string& m = candidates[i];
    try {
      std::string answer = send_request(m, call, key, base_url);
      if (live) {
        _record_api_call_attempt(call.call_type, m);
        std::lock_guard<std::mutex> g(fields_m_);
        record_success(key_health_, m);
      } else {
        record_success(*own, m);
      }
      return answer;
    } catch (const std::exception& e) {
      last_error = scrub_key(e.what(), key);
    }
    if (call.cancel && call.cancel->load()) throw GeminiError(last_error);  // abandoned: nothing to record
    const std::string upper = upper_ascii(last_error);
    const double now = clock_->now();
    double cooldown = 0;
    if (contains_any(upper, {"429", "RESOURCE_EXHAUSTED", "QUOTA"})) {
      cooldown = contains_any(upper, {"PERDAY", "17H", "24H"}) ? 1800 : 65;
      slog("🔄 Model " + m + " chạm hạn mức Free, tự động chuyển sang model tiếp theo trong Pool...");
    } else if (contains_any(upper, {"503", "UNAVAILABLE", "500", "INTERNAL"})) {
      cooldown = 45;
      slog("🔄 Model " + m + " đang bận (503/500), chuyển sang model dự phòng...");
    } else if (contains_any(upper, {"404", "NOT_FOUND"})) {
      cooldown = 86400;
    } else {
      break;
    }
    if (live) {
      std::lock_guard<std::mutex> g(lock);
      model_cooldown_until_[m] = now + cooldown;
    }
  }
  if (live) {
    std::lock_guard<std::mutex> g(fields_m_);
    record_error(key_health_, last_error, true);
  } else {
    record_error(*own, last_error, false);
  }
  throw GeminiError(last_error);
}

// One content-generation request. Returns the answer text or throws GeminiError with
// "HTTP <code> <status>: <message>[ [<reason>]]" or a fixed transport wording.
std::string GeminiHybridVerifier::send_request(const std::string& model, const GeminiCall& call,
                                               const std::string& key, const std::string& base_url) {
  Record parts = Record::array();
  for (const GeminiPart& p : call.contents.parts) {
    if (p.is_image)
      parts.push_back(Record{{"inline_data", Record{{"mime_type", "image/jpeg"}, {"data", base64_encode(p.data)}}}});
    else
      parts.push_back(Record{{"text", p.data}});
  }
  const Record body{
      {"contents", Record::array({Record{{"role", "user"}, {"parts", std::move(parts)}}})},
      {"generationConfig",
       Record{{"temperature", call.temperature},
              {"responseMimeType", call.json_mode ? "application/json" : "text/plain"}}}};
  HttpOptions o{.timeout_s = opts_.request_timeout_s,
                .connect_timeout_s = std::min(opts_.request_timeout_s, 10.0),
                .headers = {{"x-goog-api-key", key}},
                .cancel = call.cancel};
  const HttpResponse r = http_post_json(base_url + "/v1beta/models/" + url_encode(model) + ":generateContent", body, o);
  if (!r.transport_ok) {
    // libcurl's own texts carry millisecond counts that the error classes would misread.
    if (call.cancel && call.cancel->load()) throw GeminiError("Gemini: yêu cầu đã bị hủy");
    if (r.error.find("timed out") != std::string::npos || r.error.find("Timeout") != std::string::npos)
      throw GeminiError("Gemini: hết thời gian chờ phản hồi");
    throw GeminiError("Gemini: không kết nối được máy chủ");
  }
  return gemini_answer_text(r, key);
}

void GeminiHybridVerifier::record_success(KeyHealth& kh, const std::string& model) {
  kh.state = "valid";
  kh.label = std::string(kLabelValid) + (model.empty() ? "" : " (" + model + ")");
  kh.last_checked_at = now_hms();
  kh.error_detail.clear();
}

// Key health from the error that ended a call. Only texts naming a refused or invalid key mark the
// key as dead: a plain bad request (400) says nothing about the key, and since an unchanged key is
// not probed again, treating it as dead would switch every Gemini feature off until the key is retyped.
void GeminiHybridVerifier::record_error(KeyHealth& kh, const std::string& text, bool touch_status) {
  const std::string upper = upper_ascii(text);
  kh.last_checked_at = now_hms();
  kh.error_detail = utf8_cut(text, 160);
  std::string status;
  if (contains_any(upper, {"429", "RESOURCE_EXHAUSTED", "QUOTA"})) {
    kh.state = "quota_exceeded";
    kh.label = kLabelQuota;
    status = "Các model trong Pool đang chờ hồi Quota";
  } else if (contains_any(upper, {"API_KEY_INVALID", "EXPIRED", "403", "PERMISSION_DENIED"})) {
    kh.state = "expired_or_invalid";
    kh.label = kLabelInvalid;
    status = "API Key hết hạn hoặc sai mã";
  } else {
    if (kh.state != "expired_or_invalid" && kh.state != "missing") kh.state = "valid";
    kh.label = kLabelBusy;
    status = "Đang tự động thử lại với model dự phòng";
  }
  if (touch_status) status_text_ = status;  // fields_m_ is held by the caller for the live record
}

// ---- usage -------------------------------------------------------------------------------------

void GeminiHybridVerifier::_record_api_call_attempt(const std::string& call_type, const std::string& model) {
  const double now = clock_->now();
  const std::string today = local_date(now);
  std::lock_guard<std::mutex> g(lock);
  if (today != daily_date_) {
    daily_date_ = today;
    calls_today_ = 0;
    for (auto& [k, v] : calls_by_type_) v = 0;
  }
  call_timestamps_.push_back({now, call_type, model});
  const double cutoff = now - 3600;
  std::erase_if(call_timestamps_, [cutoff](const UsageEntry& e) { return e.time < cutoff; });
  ++calls_today_;
  for (auto& [k, v] : calls_by_type_)
    if (k == call_type) ++v;
  active_model_ = model;
  _save_usage_stats();
}

void GeminiHybridVerifier::_save_usage_stats() {
  try {
    const fs::path path = usage_log_path();
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    Record by_type = Record::object();
    for (const auto& [k, v] : calls_by_type_) by_type[k] = v;
    write_json_atomic(path, Record{{"date", daily_date_},
                                   {"calls_today", calls_today_},
                                   {"calls_by_type", by_type},
                                   {"updated_at", display_time(clock_->now())}});
  } catch (...) {
    // A failed write is retried with the next answered request; counting goes on in memory.
  }
}

void GeminiHybridVerifier::_load_usage_stats() {
  const fs::path path = usage_log_path();
  const JsonRead r = read_json_file(path);
  if (r.status == ReadStatus::missing) return;
  try {
    if (!r.ok()) throw std::runtime_error(r.error);
    if (!r.value.is_object()) throw std::runtime_error("không phải một đối tượng JSON");
    const std::string today = local_date(clock_->now());
    if (get_value(r.value, "date") == Record(today)) {
      daily_date_ = today;
      const Record& calls = get_value(r.value, "calls_today");
      calls_today_ = calls.is_null() && !r.value.contains("calls_today") ? 0 : py_int_value(calls);
      const Record& saved = get_value(r.value, "calls_by_type");
      for (auto& [k, v] : calls_by_type_)
        if (saved.is_object() && saved.contains(k)) v = py_int_value(saved[k]);
    }
  } catch (const std::exception& e) {
    slog(std::string("Lỗi đọc gemini_usage.json: ") + e.what());
    set_aside_corrupt(path);
  }
}

Record GeminiHybridVerifier::get_usage_stats() const {
  const double now = clock_->now();
  std::vector<std::string> pool_healthy;
  std::lock_guard<std::mutex> g(lock);
  int64_t c1 = 0, c10 = 0;
  for (const UsageEntry& e : call_timestamps_) {
    if (e.time >= now - 60) ++c1;
    if (e.time >= now - 600) ++c10;
  }
  const double last = call_timestamps_.empty() ? 0.0 : call_timestamps_.back().time;
  int64_t healthy = 0;
  for (auto m : FREE_MODEL_POOL) {
    auto it = model_cooldown_until_.find(std::string(m));
    if (it == model_cooldown_until_.end() || it->second <= now) ++healthy;
  }
  Record by_type = Record::object();
  for (const auto& [k, v] : calls_by_type_) by_type[k] = v;
  const int64_t pool = static_cast<int64_t>(FREE_MODEL_POOL.size());
  return Record{{"calls_last_1m", c1},
                {"calls_last_10m", c10},
                {"calls_last_1h", static_cast<int64_t>(call_timestamps_.size())},
                {"calls_today", calls_today_},
                {"calls_by_type", by_type},
                {"seconds_since_last_call", last > 0 ? py_round(now - last, 1) : 999.0},
                {"active_model", active_model_},
                {"healthy_models_count", healthy},
                {"total_models_pool", pool},
                {"free_rpm_pool_limit", pool * 10},
                {"free_rpd_pool_limit", pool * 20}};
}

int GeminiHybridVerifier::recent_calls(double now) const {
  std::vector<double> times;
  {
    std::lock_guard<std::mutex> g(lock);
    for (const UsageEntry& e : call_timestamps_) times.push_back(e.time);
  }
  return static_cast<int>(std::count_if(times.begin(), times.end(), [now](double t) { return now - t < 60; }));
}

}  // namespace somnara
