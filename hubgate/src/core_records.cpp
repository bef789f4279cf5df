#include "common/ascii.hpp"
#include "hubgate/request_records.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace somnara {

Record FieldError::to_json() const {
  Record r = Record::object();
  r["type"] = type;
  r["loc"] = loc;
  r["msg"] = msg;
  if (has_input) r["input"] = input;
  return r;
}

const Record& ValidatedRecord::operator[](std::string_view field) const { return get_value(values_, field); }

bool ValidatedRecord::present(std::string_view field) const {
  return std::find(present_.begin(), present_.end(), field) != present_.end();
}

Record ValidatedRecord::present_fields() const {
  Record out = Record::object();
  for (const auto& [key, value] : values_.items())
    if (present(key)) out[key] = value;
  return out;
}

std::string ValidatedRecord::string_or(std::string_view field, std::string_view def) const {
  return get_string(values_, field, def);
}
int64_t ValidatedRecord::int_or(std::string_view field, int64_t def) const { return get_int(values_, field, def); }
double ValidatedRecord::number_or(std::string_view field, double def) const {
  return get_double(values_, field, def);
}
bool ValidatedRecord::bool_or(std::string_view field, bool def) const { return get_bool(values_, field, def); }

Record RecordValidation::error_body() const {
  Record detail = Record::array();
  for (const auto& e : errors) detail.push_back(e.to_json());
  return Record{{"detail", detail}};
}

namespace {

std::optional<int64_t> parse_integer_text(const std::string& raw) {
  std::string t = ascii_trim(raw);
  if (t.empty()) return std::nullopt;
  size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
  if (i == t.size()) return std::nullopt;
  for (size_t j = i; j < t.size(); ++j)
    if (!std::isdigit(static_cast<unsigned char>(t[j]))) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(t.c_str(), &end, 10);
  if (errno == ERANGE) return std::nullopt;
  return static_cast<int64_t>(v);
}

std::optional<double> parse_number_text(const std::string& raw) {
  std::string t = ascii_trim(raw);
  if (t.empty()) return std::nullopt;
  // Only plain decimal notation: no hex floats, no inf/nan words.
  for (char c : t)
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E'))
      return std::nullopt;
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size() || errno == ERANGE || !std::isfinite(v)) return std::nullopt;
  return v;
}

struct Converted {
  bool ok = false;
  Record value;
  std::string type;
  std::string msg;
};

Converted fail(std::string type, std::string msg) { return {false, nullptr, std::move(type), std::move(msg)}; }

Converted convert(const Record& v, FieldKind kind) {
  switch (kind) {
    case FieldKind::string:
      if (v.is_string()) return {true, v, {}, {}};
      return fail("string_type", "Input should be a valid string");
    case FieldKind::array:
      if (v.is_array()) return {true, v, {}, {}};
      return fail("list_type", "Input should be a valid list");
    case FieldKind::integer:
      if (v.is_number_integer()) return {true, v, {}, {}};
      if (v.is_number_float()) {
        double d = v.get<double>();
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.2e18)
          return {true, Record(static_cast<int64_t>(d)), {}, {}};
        return fail("int_from_float", "Input should be a valid integer, got a number with a fractional part");
      }
      if (v.is_string()) {
        if (auto i = parse_integer_text(v.get<std::string>())) return {true, Record(*i), {}, {}};
        return fail("int_parsing", "Input should be a valid integer, unable to parse string as an integer");
      }
      return fail("int_type", "Input should be a valid integer");
    case FieldKind::number:
      if (v.is_number()) return {true, v, {}, {}};
      if (v.is_string()) {
        if (auto d = parse_number_text(v.get<std::string>())) return {true, Record(*d), {}, {}};
        return fail("float_parsing", "Input should be a valid number, unable to parse string as a number");
      }
      return fail("float_type", "Input should be a valid number");
    case FieldKind::boolean:
      if (v.is_boolean()) return {true, v, {}, {}};
      if (v.is_number_integer()) {
        int64_t i = v.get<int64_t>();
        if (i == 0 || i == 1) return {true, Record(i == 1), {}, {}};
        return fail("bool_parsing", "Input should be a valid boolean, unable to interpret input");
      }
      if (v.is_string()) {
        static const char* const kTrue[] = {"1", "on", "t", "true", "y", "yes"};
        static const char* const kFalse[] = {"0", "off", "f", "false", "n", "no"};
        std::string t = ascii_lower(ascii_trim(v.get<std::string>()));
        for (const char* w : kTrue)
          if (t == w) return {true, Record(true), {}, {}};
        for (const char* w : kFalse)
          if (t == w) return {true, Record(false), {}, {}};
        return fail("bool_parsing", "Input should be a valid boolean, unable to interpret input");
      }
      return fail("bool_type", "Input should be a valid boolean");
  }
  return fail("type_error", "Unsupported field kind");
}

}  // namespace

RecordValidation validate_record(std::string_view body, const RecordType& type) {
  RecordValidation out;
  auto whole_body_error = [&](std::string t, std::string msg) {
    out.errors.push_back(FieldError{{"body"}, std::move(t), std::move(msg)});
    return out;
  };
  if (ascii_trim(body).empty()) return whole_body_error("missing", "Field required");
  Record parsed;
  try {
    parsed = Record::parse(body);
  } catch (const std::exception&) {
    return whole_body_error("json_invalid", "JSON decode error");
  }
  if (!parsed.is_object())
    return whole_body_error("model_attributes_type",
                            "Input should be a valid dictionary or object to extract fields from");

  ValidatedRecord rec;
  for (const RecordField& f : type.fields) {
    auto it = parsed.find(f.name);
    if (it == parsed.end()) {
      if (f.required) {
        out.errors.push_back(FieldError{{"body", f.name}, "missing", "Field required"});
      } else {
        rec.values_[f.name] = f.default_value;
      }
      continue;
    }
    const Record& v = *it;
    if (v.is_null()) {
      if (f.nullable || (!f.required && f.default_value.is_null())) {
        rec.values_[f.name] = nullptr;
        rec.present_.push_back(f.name);
      } else {
        Converted c = convert(v, f.kind);
        out.errors.push_back(FieldError{{"body", f.name}, c.type, c.msg, v, true});
      }
      continue;
    }
    Converted c = convert(v, f.kind);
    if (!c.ok) {
      out.errors.push_back(FieldError{{"body", f.name}, c.type, c.msg, v, true});
      continue;
    }
    rec.values_[f.name] = std::move(c.value);
    rec.present_.push_back(f.name);
  }
  if (out.errors.empty()) out.record = std::move(rec);
  return out;
}

namespace records {

namespace {
RecordField req(std::string name, FieldKind kind) { return {std::move(name), kind, true, nullptr, false}; }
RecordField opt(std::string name, FieldKind kind, Record def, bool nullable = false) {
  return {std::move(name), kind, false, std::move(def), nullable};
}
using K = FieldKind;
}  // namespace

const RecordType& play_music_request() {
  static const RecordType t{"PlayMusicRequest",
                            {opt("filename", K::string, "Tieng_on_trang_White_Noise.wav"),
                             opt("loop", K::boolean, true), opt("volume", K::number, nullptr),
                             opt("adaptive_mic", K::boolean, nullptr)}};
  return t;
}

const RecordType& music_config_request() {
  static const RecordType t{"MusicConfigRequest",
                            {opt("max_volume_pct", K::integer, nullptr), opt("target_mic_pct", K::integer, nullptr),
                             opt("adaptive_mic_mode", K::boolean, nullptr),
                             opt("selected_lullaby", K::string, nullptr)}};
  return t;
}

const RecordType& config_toggle() {
  static const RecordType t{"ConfigToggle", {req("key", K::string), req("value", K::boolean)}};
  return t;
}

const RecordType& growth_record_payload() {
  static const RecordType t{"GrowthRecordPayload",
                            {req("weight_kg", K::number), req("height_cm", K::number),
                             opt("head_circ_cm", K::number, nullptr), opt("date", K::string, nullptr),
                             opt("note", K::string, "", true)}};
  return t;
}

const RecordType& vaccine_update_request() {
  static const RecordType t{"VaccineUpdateRequest",
                            {req("vaccine_id", K::string), req("completed", K::boolean),
                             opt("injected_date", K::string, ""), opt("note", K::string, "")}};
  return t;
}

const RecordType& vaccine_add_request() {
  static const RecordType t{"VaccineAddRequest",
                            {opt("milestone_id", K::string, "milestone_2m"), req("name", K::string),
                             opt("disease", K::string, ""), opt("injected_date", K::string, ""),
                             opt("note", K::string, ""), opt("completed", K::boolean, false)}};
  return t;
}

const RecordType& config_update() {
  static const RecordType t = [] {
    // Every settings field is optional with a null default: a field left out and a field sent as
    // null both keep the stored value.
    const std::pair<const char*, K> fields[] = {
        {"baby_name", K::string},
        {"baby_age_months", K::integer},
        {"baby_birth_date", K::string},
        {"baby_gender", K::string},
        {"remote_access_url", K::string},
        {"safe_zone_polygon", K::array},
        {"gemini_api_key", K::string},
        {"gemini_enabled", K::boolean},
        {"gemini_verify_alerts", K::boolean},
        {"gemini_filter_moments", K::boolean},
        {"gemini_model", K::string},
        {"setup_completed", K::boolean},
        {"camera_source_type", K::string},
        {"camera_rtsp_url", K::string},
        {"camera_index", K::integer},
        {"audio_device_index", K::integer},
        {"google_drive_enabled", K::boolean},
        {"google_drive_path", K::string},
        {"telegram_enabled", K::boolean},
        {"telegram_bot_token", K::string},
        {"telegram_chat_id", K::string},
        {"telegram_recipients", K::array},
        {"telegram_send_video", K::boolean},
        {"telegram_notify_motion", K::boolean},
        {"sound_alert_on_mac", K::boolean},
        {"cry_threshold", K::number},
        {"cough_threshold", K::number},
        {"motion_threshold", K::number},
        {"alert_cooldown_seconds", K::integer},
        {"record_on_event", K::boolean},
        {"pre_roll_seconds", K::integer},
        {"post_roll_seconds", K::integer},
        {"max_storage_gb", K::number},
        {"music_max_storage_gb", K::number},
        {"max_retention_days", K::integer},
        {"prone_alert_enabled", K::boolean},
        {"covered_face_alert", K::boolean},
        {"danger_zone_enabled", K::boolean},
        {"cry_alert_enabled", K::boolean},
        {"cough_alert_enabled", K::boolean},
        {"breathing_monitor_enabled", K::boolean},
        {"sleep_analytics_enabled", K::boolean},
        {"wake_window_predictor", K::boolean},
        {"cute_moments_enabled", K::boolean},
        {"auto_soothing_enabled", K::boolean},
        {"safe_zone_top", K::number},
        {"safe_zone_bottom", K::number},
        {"safe_zone_left", K::number},
        {"safe_zone_right", K::number},
        {"danger_zone_y_percent", K::number},
        {"danger_zone_x_percent", K::number},
        {"auto_lullaby_on_cry", K::boolean},
        {"selected_lullaby", K::string},
    };
    RecordType r{"ConfigUpdate", {}};
    for (const auto& [name, kind] : fields) r.fields.push_back(opt(name, kind, nullptr));
    return r;
  }();
  return t;
}

const RecordType& camera_preview_request() {
  static const RecordType t{"CameraPreviewRequest",
                            {opt("source_type", K::string, "usb"), opt("camera_index", K::integer, 0),
                             opt("brand", K::string, "auto"), opt("ip", K::string, ""),
                             opt("username", K::string, "admin"), opt("password", K::string, ""),
                             opt("rtsp_url", K::string, ""), opt("scanned_cameras", K::array, nullptr)}};
  return t;
}

const RecordType& telegram_test() {
  static const RecordType t{"TelegramTest",
                            {opt("token", K::string, ""), opt("chat_id", K::string, ""),
                             opt("name", K::string, "Người nhà"), opt("recipients", K::array, nullptr)}};
  return t;
}

const RecordType& telegram_discover_request() {
  static const RecordType t{"TelegramDiscoverRequest", {req("token", K::string)}};
  return t;
}

const RecordType& gemini_test_request() {
  static const RecordType t{"GeminiTestRequest", {opt("api_key", K::string, "")}};
  return t;
}

}  // namespace records

}  // namespace somnara
