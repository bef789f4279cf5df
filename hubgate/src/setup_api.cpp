#include "hubgate/setup_api.hpp"

#include "alarmdesk/alarm_desk.hpp"
#include "clipvault/clip_vault.hpp"
#include "cribeye/vision_tracker.hpp"
#include "cryear/audio_cry_detector.hpp"
#include "secondlook/gemini_hybrid_verifier.hpp"

namespace somnara {

namespace {

constexpr const char* kMask = "********";

// "********" plus the last 4 characters; a value of 8 characters or fewer shows none of them, so a
// short secret is never shown whole.
std::string mask_tail(const std::string& v) {
  if (v.empty()) return v;
  if (v.size() <= 8) return kMask;
  return kMask + v.substr(v.size() - 4);
}

// rtsp://user:password@host/path -> rtsp://user:***@host/path; an address without a password is
// returned unchanged.
std::string mask_url_password(const std::string& url) {
  const size_t scheme = url.find("://");
  const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t slash = url.find('/', start);
  const size_t end_auth = slash == std::string::npos ? url.size() : slash;
  const size_t at = url.rfind('@', end_auth == 0 ? 0 : end_auth - 1);
  if (at == std::string::npos || at < start) return url;
  const size_t colon = url.find(':', start);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "***" + url.substr(at);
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

Record failure(const std::string& error) { return Record{{"success", false}, {"error", error}}; }

}  // namespace

Record mask_config_secrets(const Record& config) {
  Record cfg = config.is_object() ? config : Record::object();
  mask_string(cfg, "telegram_bot_token", mask_tail);
  mask_string(cfg, "gemini_api_key", mask_tail);
  mask_string(cfg, "access_key", [](const std::string& v) { return v.empty() ? v : std::string(kMask); });
  mask_string(cfg, "family_pin", [](const std::string& v) { return v.empty() ? v : std::string(kMask); });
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
      .paths = {"/api/config/toggle"},
      .handler =
          [ctx](WebRequest& req) {
            const std::string key = req.record().string_or("key");
            const bool value = req.record().bool_or("value", false);
            if (!is_toggle_key(key)) return WebResponse::json(failure("Không thể bật/tắt khóa cấu hình này: " + key), 400);
            ConfigUpdate u = ctx->update_config([&](Record& r) {
              if (key == "language")
                r[key] = value ? "en" : "vi";
              else
                r[key] = value;
            });
            if (!u.ok) return WebResponse::json(failure("Không lưu được cấu hình: " + u.error), 500);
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
}

}  // namespace somnara
