#pragma once
// The settings page's rows: reading the configuration with its secrets masked, changing settings
// and flipping switches with effect at once in the running components, the cloud folder, the
// Gemini key test and the system audit.
#include "hubgate/context.hpp"
#include "hubgate/routes.hpp"

#include <array>
#include <memory>
#include <string>
#include <string_view>

namespace somnara {

// The record as the page may see it: tokens and keys show only their last 4 characters, the access
// key and PIN nothing, the camera address no password. The stored file keeps the real values.
Record mask_config_secrets(const Record& config);

// The settings that say where messages, photos, clips, keys or the camera's credentials go: the
// bot token, chat ids and recipients, the service base addresses, the Gemini key, the remote and
// public addresses, the update site, the camera address and the cloud folder. Only a home request
// or the access key may change them; a family PIN session from outside may not, so that it can
// never send the access key, a picture or the camera's password somewhere of its choosing.
inline constexpr std::array<std::string_view, 14> kDestinationSettings{
    "telegram_bot_token", "telegram_chat_id",   "telegram_recipients", "telegram_api_base_url",
    "gemini_api_key",     "gemini_api_base_url", "remote_access_url",  "public_site_url",
    "public_camera_host", "quick_tunnel_domain", "update_repo_raw_url", "camera_rtsp_url",
    "google_drive_path",  "access_key"};
bool is_destination_setting(std::string_view key);
// The 403 message when a caller who may not changes `key`.
std::string destination_refusal(std::string_view key);

// Whether a key may be flipped by the switch row: the boolean settings, the two overlay switches and
// "language". Anything else (the access key, the PIN, tokens) must never become a boolean.
bool is_toggle_key(const std::string& key);

// The Gemini key test: the form's key (trimmed), else the stored one, tried on the verifier without
// changing the key it runs with; the verifier's record with "status" and "message". Without
// `try_it`, only the refusals that need no answer from Gemini (no key, no verifier), else null.
Record gemini_key_test(const AppContext& ctx, const std::string& form_key, bool try_it = true);

// Which parts of the installation work or are set up (read-only).
Record system_audit(const AppContext& ctx);
// Whether the alarms reach the family by Telegram, as the system check and the status name it:
// "unpaired" (no bot token or no chat), "off", "unreachable" (with "since", "reason" and "waiting":
// the alarms kept to be sent again) or "configured"; only "configured" is healthy.
Record telegram_alerts_entry(const AppContext& ctx, const Record& cfg);

// The chats that have written to the bot: the alert desk's contacts first, then the bot's pending
// updates; "members" and "users" carry the same list.
Record telegram_discover_family(const AppContext& ctx, const std::string& token);

// Every row of the settings page; each needs family authorisation.
void register_setup_routes(RouteTable& routes, const std::shared_ptr<AppContext>& ctx);
// The camera discovery rows: devices, the Wi-Fi camera sweep, the preview (registered by the call
// above).
void register_camera_setup_routes(RouteTable& routes, const std::shared_ptr<AppContext>& ctx);
// The cloud-folder rows and the system audit (registered by the call above).
void register_setup_status_routes(RouteTable& routes, const std::shared_ptr<AppContext>& ctx);
// The test buttons and the family's chat discovery (registered by the call above). The Telegram
// test greets the form's chat and its enabled recipients (each chat once, at most 5; from a caller
// who may not change where messages go, only chats the family stored) with the form's bot token,
// else the stored one, and counts the chats reached. The Gemini test tries the key. Each button
// has 2 presses under way at most (the next is answered 429 at once); a press waits for its answer
// up to AppParams::test_answer_wait_s, then answers "status": "queued".
void register_setup_assist_routes(RouteTable& routes, const std::shared_ptr<AppContext>& ctx);

}  // namespace somnara
