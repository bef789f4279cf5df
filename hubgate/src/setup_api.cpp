#include "hubgate/setup_api.hpp"
#include "replies.hpp"
#include "hubgate/tracking_assist.hpp"

#include "alarmdesk/alarm_desk.hpp"
#include "clipvault/clip_vault.hpp"
#include "cribeye/vision_tracker.hpp"
#include "cryear/audio_cry_detector.hpp"
#include "common/ascii.hpp"
#include "common/coords.hpp"
#include "common/pynum.hpp"
#include "common/setting_ranges.hpp"
#include "common/utf8.hpp"
#include "secondlook/gemini_hybrid_verifier.hpp"

#include <algorithm>
#include <array>

namespace somnara {

namespace {

// "********" plus the last 4 characters; a value of 8 characters or fewer shows none of them, so a
// short secret is never shown whole.
std::string mask_tail(const std::string& v) {
  if (v.empty()) return v;
  if (v.size() <= 8) return kSecretMask;
  return kSecretMask + v.substr(v.size() - 4);
}

// rtsp://user:password@host/path -> rtsp://user:***@host/path; an address without a password is
// returned unchanged.
std::optional<std::pair<size_t, size_t>> url_password_span(const std::string& url);

std::string mask_url_password(const std::string& url) {
  const auto span = url_password_span(url);
  return span ? url.substr(0, span->first) + "***" + url.substr(span->second) : url;
}

void mask_string(Record& cfg, const char* key, std::string (*fn)(const std::string&)) {
  auto it = cfg.find(key);
  if (it != cfg.end() && it->is_string()) *it = fn(it->get<std::string>());
}

// Sends the saved record to every component that keeps its own copy of the settings.
void push_config(const AppContext& ctx, const Record& saved) {
  if (ctx.alarmdesk) ctx.alarmdesk->update_config(saved);
  if (ctx.clipvault) ctx.clipvault->update_config(saved);
  if (ctx.secondlook) ctx.secondlook->update_config(saved);
}

// Where the password of "scheme://user:password@host/..." lies: [begin, end) inside the text, or
// nothing when the address carries none.
std::optional<std::pair<size_t, size_t>> url_password_span(const std::string& url) {
  const size_t scheme = url.find("://");
  const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t slash = url.find('/', start);
  const size_t end_auth = slash == std::string::npos ? url.size() : slash;
  if (end_auth == 0) return std::nullopt;
  const size_t at = url.rfind('@', end_auth - 1);
  if (at == std::string::npos || at < start) return std::nullopt;
  const size_t colon = url.find(':', start);
  if (colon == std::string::npos || colon > at) return std::nullopt;
  return std::pair{colon + 1, at};
}

// Where a camera address sends its credentials: scheme, host, port and user. Scheme and host in
// lower case; an address without a port goes to the scheme's own.
struct CameraPlace {
  std::string scheme, user, host, port;
  bool operator==(const CameraPlace&) const = default;
};

std::optional<CameraPlace> camera_place(const std::string& url) {
  const size_t sep = url.find("://");
  if (sep == std::string::npos) return std::nullopt;
  CameraPlace p;
  p.scheme = ascii_lower(url.substr(0, sep));
  std::string auth = url.substr(sep + 3);
  auth = auth.substr(0, auth.find_first_of("/?#"));
  if (const size_t at = auth.rfind('@'); at != std::string::npos) {
    const std::string info = auth.substr(0, at);
    p.user = info.substr(0, info.find(':'));
    auth = auth.substr(at + 1);
  }
  size_t colon = std::string::npos;
  if (!auth.empty() && auth[0] == '[') {
    const size_t close = auth.find(']');
    if (close == std::string::npos) return std::nullopt;
    if (close + 1 < auth.size() && auth[close + 1] == ':') colon = close + 1;
  } else {
    colon = auth.rfind(':');
  }
  p.host = ascii_lower(auth.substr(0, colon));
  p.port = colon == std::string::npos ? std::string() : auth.substr(colon + 1);
  if (p.port.empty()) p.port = p.scheme == "rtsps" ? "322" : p.scheme == "rtsp" ? "554" : "";
  if (p.host.empty()) return std::nullopt;
  return p;
}

struct Refusal {
  int status;
  std::string message;
};

// The page shows secrets masked and sends the whole form back: a masked or blank secret means
// "unchanged", never "replace the stored value with this text". A masked camera password is taken
// back only into an address that still goes to the same camera (scheme, host, port and user): the
// stored password never follows an address to another host.
std::optional<Refusal> keep_masked_secrets(Record& sent, const Record& stored) {
  for (const char* key : {"telegram_bot_token", "gemini_api_key"}) {
    auto it = sent.find(key);
    if (it == sent.end() || !it->is_string()) continue;
    const std::string v = it->get<std::string>();
    if (utf8_strip(v).empty() || starts_with_mask(v)) sent.erase(key);
  }
  if (auto it = sent.find("telegram_chat_id"); it != sent.end() && it->is_string() &&
                                                 utf8_strip(it->get<std::string>()).empty())
    sent.erase("telegram_chat_id");
  auto url = sent.find("camera_rtsp_url");
  if (url == sent.end() || !url->is_string()) return std::nullopt;
  std::string text = url->get<std::string>();
  const auto span = url_password_span(text);
  if (!span || text.substr(span->first, span->second - span->first) != "***") return std::nullopt;
  const std::string old = get_string(stored, "camera_rtsp_url");
  const auto old_span = url_password_span(old);
  const auto place = camera_place(utf8_strip(text));
  const auto old_place = camera_place(utf8_strip(old));
  if (!old_span || !place || !old_place || !(*place == *old_place))
    return Refusal{400, "Mật khẩu camera đã lưu chỉ dùng lại được cho đúng camera cũ (cùng giao thức, máy, cổng "
                        "và tên đăng nhập). Với địa chỉ camera mới, hãy nhập lại mật khẩu."};
  *url = text.substr(0, span->first) + old.substr(old_span->first, old_span->second - old_span->first) +
         text.substr(span->second);
  return std::nullopt;
}

// Whether two setting values say the same: equal records, the same text for a number and its
// digits, and every kind of "nothing" (absent, null, blank text, empty list) alike.
bool same_setting(const Record& a, const Record& b) {
  auto blank = [](const Record& v) {
    return v.is_null() || (v.is_string() && utf8_strip(v.get<std::string>()).empty()) ||
           ((v.is_array() || v.is_object()) && v.empty());
  };
  if (blank(a) || blank(b)) return blank(a) && blank(b);
  if (a == b) return true;
  return a.is_primitive() && b.is_primitive() && value_text(a) == value_text(b);
}

// The checks of a settings change against the stored record, before anything is stored: every number
// within its row, the camera address within the scheme rule, and destinations changed only by a
// caller who may (403 otherwise).
std::optional<Refusal> check_settings_change(const Record& sent, const Record& stored, bool may_change_destinations) {
  for (const auto& [k, v] : sent.items())
    if (std::string err = setting_value_error(k, v); !err.empty()) return Refusal{400, err};
  if (auto it = sent.find("camera_rtsp_url"); it != sent.end() && !camera_setting_allowed(value_text(*it)))
    return Refusal{400, kCameraSchemeRule};
  if (!may_change_destinations)
    for (const auto& [k, v] : sent.items())
      if (is_destination_setting(k) && !same_setting(v, get_value(stored, k))) return Refusal{403, destination_refusal(k)};
  return std::nullopt;
}

struct Side {
  const char* key;
  double default_fraction;
  double frame_size;
  Record SafeZone::*member;
};
// In the order the sides are cleaned.
constexpr std::array<Side, 4> kSides{{{"safe_zone_top", 0.18, 720.0, &SafeZone::top},
                                      {"safe_zone_bottom", 0.95, 720.0, &SafeZone::bottom},
                                      {"safe_zone_left", 0.15, 1280.0, &SafeZone::left},
                                      {"safe_zone_right", 0.92, 1280.0, &SafeZone::right}}};

bool is_four_point_polygon(const Record& sent) {
  auto it = sent.find("safe_zone_polygon");
  return it != sent.end() && is_four_corner_polygon(*it);
}

// The crib zone of an update, cleaned: a four-point polygon with the edges it spans, or the sides
// that were sent, each on its own.
struct CribChange {
  bool polygon_form = false;
  Record polygon;
  double left = 0, right = 0, top = 0, bottom = 0;
  std::vector<std::pair<const Side*, double>> sides;
};

CribChange clean_crib_change(const Record& sent) {
  CribChange c;
  if (is_four_point_polygon(sent)) {
    c.polygon_form = true;
    c.polygon = Record::array();
    for (const Record& p : sent["safe_zone_polygon"])
      c.polygon.push_back(Record::array({clean_coord(p[0], 0.15, 1280.0), clean_coord(p[1], 0.18, 720.0)}));
    std::vector<double> xs, ys;
    for (const Record& p : c.polygon) {
      xs.push_back(p[0].get<double>());
      ys.push_back(p[1].get<double>());
    }
    c.left = py_round(*std::min_element(xs.begin(), xs.end()), 3);
    c.right = py_round(*std::max_element(xs.begin(), xs.end()), 3);
    c.top = py_round(*std::min_element(ys.begin(), ys.end()), 3);
    c.bottom = py_round(*std::max_element(ys.begin(), ys.end()), 3);
    return c;
  }
  for (const Side& s : kSides)
    if (sent.contains(s.key)) c.sides.emplace_back(&s, clean_coord(sent[s.key], s.default_fraction, s.frame_size));
  return c;
}

void write_crib_change(Record& r, const CribChange& c) {
  if (c.polygon_form) {
    r["safe_zone_left"] = c.left;
    r["safe_zone_right"] = c.right;
    r["safe_zone_top"] = c.top;
    r["safe_zone_bottom"] = c.bottom;
    r["safe_zone_polygon"] = c.polygon;
  }
  for (const auto& [side, v] : c.sides) r[side->key] = v;
}

void install_crib_change(VisionTracker& tracker, const CribChange& c) {
  if (!c.polygon_form && c.sides.empty()) return;
  SafeZone zone = tracker.safe_zone();
  if (c.polygon_form) {
    zone.polygon = c.polygon;
    zone.left = c.left;
    zone.right = c.right;
    zone.top = c.top;
    zone.bottom = c.bottom;
  }
  for (const auto& [side, v] : c.sides) zone.*(side->member) = v;
  tracker.set_safe_zone(std::move(zone));
}

// The settings the running components take at once; everything else reaches them through the
// whole-record pushes or at the next start.
void apply_live_effects(const AppContext& ctx, const Record& saved, const Record& sent, const CribChange& crib) {
  auto was_sent = [&](const char* k) { return sent.contains(k); };
  if (ctx.vision_tracker) {
    const std::string url = configured_camera_stream(saved);
    // An unchanged source is not reopened by the tracker, so this never interrupts the picture.
    if (!url.empty())
      ctx.vision_tracker->switch_camera(url);
    else if (was_sent("camera_index") || was_sent("camera_source_type"))
      ctx.vision_tracker->switch_camera(static_cast<int>(setting_number(saved, "camera_index")));
  }
  if (ctx.cryear && was_sent("audio_device_index"))
    ctx.cryear->switch_device(static_cast<int>(setting_number(saved, "audio_device_index")));
  if (ctx.cryear && was_sent("cry_threshold")) ctx.cryear->set_cry_threshold(setting_number(saved, "cry_threshold"));
  if (ctx.cryear && was_sent("cough_threshold")) ctx.cryear->set_cough_threshold(setting_number(saved, "cough_threshold"));
  if (ctx.vision_tracker && was_sent("motion_threshold"))
    ctx.vision_tracker->motion_threshold.store(setting_number(saved, "motion_threshold"));
  if (ctx.vision_tracker)
    for (const char* k : {"prone_alert_enabled", "covered_face_alert", "danger_zone_enabled",
                          "breathing_monitor_enabled", "cute_moments_enabled"})
      if (was_sent(k)) ctx.vision_tracker->set_switch(k, sent[k].get<bool>());
  if (ctx.cryear && was_sent("cry_alert_enabled")) ctx.cryear->set_cry_alert_enabled(sent["cry_alert_enabled"].get<bool>());
  if (ctx.cryear && was_sent("cough_alert_enabled"))
    ctx.cryear->set_cough_alert_enabled(sent["cough_alert_enabled"].get<bool>());
  if (ctx.vision_tracker) install_crib_change(*ctx.vision_tracker, crib);
}

WebResponse update_config_row(const AppContext& ctx, const WebRequest& req) {
  // "Sent" means present and not null: a null field keeps the stored value.
  Record asked = Record::object();
  const Record present = req.record().present_fields();
  for (const auto& [k, v] : present.items())
    if (!v.is_null()) asked[k] = v;
  // A crib polygon is four corners of numbers, as the tracker reads the file: anything else would be
  // stored as sent or bent to a made-up corner, and the crib-edge alarm with it.
  if (asked.contains("safe_zone_polygon") && !is_four_corner_polygon(asked["safe_zone_polygon"])) {
    const FieldError bad{{"body", "safe_zone_polygon"}, "value_error", "Khung nôi phải gồm 4 điểm [x, y].",
                         asked["safe_zone_polygon"], true};
    return WebResponse::json(Record{{"detail", Record::array({bad.to_json()})}}, 422);
  }
  const CribChange crib = clean_crib_change(asked);
  const bool may_change_destinations = ctx.may_change_destinations(req);
  // Checked on the record as read for the answer, and again under the store's lock (where a refusal
  // leaves the file as it is) in case another writer changed it in between.
  Record sent;
  auto prepare = [&](const Record& stored) {
    sent = asked;
    if (auto refusal = keep_masked_secrets(sent, stored)) return refusal;
    return check_settings_change(sent, stored, may_change_destinations);
  };
  if (const ConfigLoad cur = ctx.load_config(); cur.writable())
    if (auto refusal = prepare(cur.config)) return WebResponse::json(error_reply(refusal->message), refusal->status);
  std::optional<Refusal> late;
  ConfigUpdate u = ctx.update_config([&](Record& r) {
    if ((late = prepare(r))) throw std::runtime_error(late->message);
    for (const auto& [k, v] : sent.items()) r[k] = v;
    write_crib_change(r, crib);
  });
  if (late) return WebResponse::json(error_reply(late->message), late->status);
  if (!u.ok) return WebResponse::json(error_reply("Không lưu được cấu hình: " + u.error), 500);
  push_config(ctx, u.config);
  apply_live_effects(ctx, u.config, sent, crib);
  return WebResponse::json(Record{{"success", true}, {"config", mask_config_secrets(u.config)}});
}

}  // namespace

Record mask_config_secrets(const Record& config) {
  Record cfg = config.is_object() ? config : Record::object();
  mask_string(cfg, "telegram_bot_token", mask_tail);
  mask_string(cfg, "gemini_api_key", mask_tail);
  mask_string(cfg, "access_key", [](const std::string& v) { return v.empty() ? v : std::string(kSecretMask); });
  mask_string(cfg, "family_pin", [](const std::string& v) { return v.empty() ? v : std::string(kSecretMask); });
  mask_string(cfg, "camera_rtsp_url", mask_url_password);
  return cfg;
}

bool is_destination_setting(std::string_view key) {
  return std::find(kDestinationSettings.begin(), kDestinationSettings.end(), key) != kDestinationSettings.end();
}

std::string destination_refusal(std::string_view key) {
  return "Chỉ thay đổi được " + std::string(key) +
         " từ mạng trong nhà hoặc bằng khóa truy cập: mã PIN gia đình từ bên ngoài không được đổi nơi nhận tin "
         "nhắn, ảnh, video, khóa truy cập hay mật khẩu camera.";
}

bool is_toggle_key(const std::string& key) {
  if (key == "show_baby_box" || key == "show_skeleton" || key == "language") return true;
  for (const auto& f : records::config_update().fields)
    if (f.name == key) return f.kind == FieldKind::boolean;
  return false;
}

void register_setup_routes(RouteTable& routes, const std::shared_ptr<AppContext>& ctx) {
  routes.add(Route{
      .methods = Methods::get,
      .paths = {"/api/config"},
      .handler = [ctx](WebRequest&) { return WebResponse::json(mask_config_secrets(ctx->load_config().config)); },
  });

  routes.add(Route{
      .methods = Methods::post,
      .paths = {"/api/config"},
      .handler = [ctx](WebRequest& req) { return update_config_row(*ctx, req); },
      .record = &records::config_update(),
  });

  routes.add(Route{
      .methods = Methods::post,
      .paths = {"/api/config/toggle"},
      .handler =
          [ctx](WebRequest& req) {
            const std::string key = req.record().string_or("key");
            const bool value = req.record().bool_or("value", false);
            if (!is_toggle_key(key)) return WebResponse::json(error_reply("Không thể bật/tắt khóa cấu hình này: " + key), 400);
            ConfigUpdate u = ctx->update_config([&](Record& r) {
              if (key == "language")
                r[key] = value ? "en" : "vi";
              else
                r[key] = value;
            });
            if (!u.ok) return WebResponse::json(error_reply("Không lưu được cấu hình: " + u.error), 500);
            push_config(*ctx, u.config);
            if (key == "cry_alert_enabled" && ctx->cryear) ctx->cryear->set_cry_alert_enabled(value);
            if (key == "cough_alert_enabled" && ctx->cryear) ctx->cryear->set_cough_alert_enabled(value);
            if (ctx->vision_tracker) ctx->vision_tracker->set_switch(key, value);  // false for keys it has no switch for
            log_line("Somnara AI", "Toggle updated: " + key + " = " + (value ? "True" : "False"));
            return WebResponse::json(Record{
                {"success", true}, {"key", key}, {"value", value}, {"config", mask_config_secrets(u.config)}});
          },
      .record = &records::config_toggle(),
  });

  register_setup_status_routes(routes, ctx);
  register_setup_assist_routes(routes, ctx);
  register_camera_setup_routes(routes, ctx);
  register_tracking_assist_routes(routes, ctx);
}

}  // namespace somnara
