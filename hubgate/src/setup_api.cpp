#include "hubgate/setup_api.hpp"
#include "replies.hpp"
#include "hubgate/tracking_assist.hpp"

#include "alarmdesk/alarm_desk.hpp"
#include "clipvault/clip_vault.hpp"
#include "cribeye/vision_tracker.hpp"
#include "cryear/audio_cry_detector.hpp"
#include "common/coords.hpp"
#include "common/pynum.hpp"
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

// The page shows secrets masked and sends the whole form back: a masked or blank secret means
// "unchanged", never "replace the stored value with this text".
void keep_masked_secrets(Record& sent, const Record& stored) {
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
  if (url == sent.end() || !url->is_string()) return;
  std::string text = url->get<std::string>();
  const auto span = url_password_span(text);
  if (!span || text.substr(span->first, span->second - span->first) != "***") return;
  const std::string old = get_string(stored, "camera_rtsp_url");
  const auto old_span = url_password_span(old);
  if (!old_span) return;
  *url = text.substr(0, span->first) + old.substr(old_span->first, old_span->second - old_span->first) +
         text.substr(span->second);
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
  return it != sent.end() && it->is_array() && it->size() == 4;
}

bool points_are_pairs(const Record& polygon) {
  return std::all_of(polygon.begin(), polygon.end(), [](const Record& p) { return p.is_array() && p.size() >= 2; });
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
    const Record& type = get_value(saved, "camera_source_type");
    const std::string url = utf8_strip(value_text(get_value(saved, "camera_rtsp_url")));
    // An unchanged source is not reopened by the tracker, so this never interrupts the picture.
    if (type.is_string() && type.get<std::string>() == "rtsp" && !url.empty())
      ctx.vision_tracker->switch_camera(url);
    else if (was_sent("camera_index") || was_sent("camera_source_type"))
      ctx.vision_tracker->switch_camera(static_cast<int>(get_int(saved, "camera_index", 0)));
  }
  if (ctx.cryear && was_sent("audio_device_index"))
    ctx.cryear->switch_device(static_cast<int>(get_int(saved, "audio_device_index", 0)));
  if (ctx.cryear && was_sent("cry_threshold")) ctx.cryear->set_cry_threshold(get_double(saved, "cry_threshold", 0.3));
  if (ctx.cryear && was_sent("cough_threshold"))
    ctx.cryear->set_cough_threshold(get_double(saved, "cough_threshold", 0.25));
  if (ctx.vision_tracker && was_sent("motion_threshold"))
    ctx.vision_tracker->motion_threshold.store(get_double(saved, "motion_threshold", 18.0));
  if (ctx.vision_tracker)
    for (const char* k : {"prone_alert_enabled", "covered_face_alert", "danger_zone_enabled",
                          "breathing_monitor_enabled", "cute_moments_enabled"})
      if (was_sent(k)) ctx.vision_tracker->set_switch(k, sent[k].get<bool>());
  if (ctx.cryear && was_sent("cry_alert_enabled")) ctx.cryear->set_cry_alert_enabled(sent["cry_alert_enabled"].get<bool>());
  if (ctx.cryear && was_sent("cough_alert_enabled"))
    ctx.cryear->set_cough_alert_enabled(sent["cough_alert_enabled"].get<bool>());
  if (ctx.vision_tracker) install_crib_change(*ctx.vision_tracker, crib);
}

WebResponse update_config_row(const AppContext& ctx, const ValidatedRecord& body) {
  // "Sent" means present and not null: a null field keeps the stored value.
  Record sent = Record::object();
  const Record present = body.present_fields();
  for (const auto& [k, v] : present.items())
    if (!v.is_null()) sent[k] = v;
  if (is_four_point_polygon(sent) && !points_are_pairs(sent["safe_zone_polygon"]))
    return WebResponse::json(error_reply("Khung nôi phải gồm 4 điểm [x, y]."), 400);
  const CribChange crib = clean_crib_change(sent);
  ConfigUpdate u = ctx.update_config([&](Record& r) {
    keep_masked_secrets(sent, r);
    for (const auto& [k, v] : sent.items()) r[k] = v;
    write_crib_change(r, crib);
  });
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
      .handler = [ctx](WebRequest& req) { return update_config_row(*ctx, req.record()); },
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
