// The settings page's checks: the cloud folder for moment photos, a Gemini key tried before it is
// saved (its row is with the other test button), and one record telling which parts of the
// installation work or are set up.
#include "hubgate/setup_api.hpp"
#include "replies.hpp"

#include "alarmdesk/alarm_desk.hpp"
#include "clipvault/clip_vault.hpp"
#include "cloudmirror/cloud_mirror.hpp"
#include "common/pynum.hpp"
#include "common/utf8.hpp"
#include "cribeye/vision_tracker.hpp"
#include "cryear/audio_classifier.hpp"
#include "cryear/audio_cry_detector.hpp"
#include "secondlook/gemini_hybrid_verifier.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace somnara {

namespace {

Record refusal(const std::string& text) {
  return Record{{"success", false}, {"status", "error"}, {"error", text}, {"message", text}};
}

std::string stored_text(const Record& cfg, const char* key) {
  const Record& v = get_value(cfg, key);
  return utf8_strip(v.is_string() ? v.get<std::string>() : v.is_null() ? std::string() : dump_compact(v));
}

Record entry(bool ok, const char* good, const char* bad) {
  return Record{{"status", ok ? good : bad}, {"healthy", ok}};
}

bool file_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// One network as the check names it: the file as it lies in the installation folder (or whole
// when it lies elsewhere), whether the running host has it loaded, and whether the file is there (a
// network that is there but not loaded is not "missing").
Record model_entry(const char* name, const fs::path& file, const fs::path& base, bool loaded) {
  const fs::path rel = file.lexically_relative(base);
  const bool inside = !rel.empty() && *rel.begin() != "..";
  return Record{{"name", name},
                {"file", (inside ? rel : file).generic_string()},
                {"loaded", loaded},
                {"present", file_exists(file)}};
}

// Whether the breath is watched, and with it the apnoea alarm: not when switched off, nor without a
// camera picture, nor on a machine that analyses too few pictures a second for the breath analysis,
// nor where the picture cannot tell the baby's breath from its noise (the tracker notices both).
Record breathing_entry(const VisionTracker* tracker) {
  if (!tracker || !tracker->is_running.load()) return entry(false, "", "offline");
  if (!tracker->breathing_monitor_enabled.load()) return entry(false, "", "off");
  if (!tracker->camera_connected.load()) return entry(false, "", "no_picture");
  if (tracker->too_few_frames_for_breath.load()) {
    Record r = entry(false, "", "too_few_frames");
    r["reason"] = VisionTracker::kTooFewFramesForBreath;
    r["frames_per_second"] = py_round(tracker->fps_actual.load(), 1);
    return r;
  }
  if (tracker->breath_unreadable.load()) {
    Record r = entry(false, "", "breath_unreadable");
    r["reason"] = VisionTracker::kBreathUnreadable;
    return r;
  }
  return entry(true, "watching", "");
}

// Why a folder the monitor keeps its pictures in cannot be used, or nothing. A missing one is made
// now (a drive mounted since the start is taken up).
std::optional<std::string> folder_problem(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return ec.message();
    if (!fs::is_directory(dir, ec)) return "không phải là thư mục";
  }
  if (::access(dir.c_str(), W_OK | X_OK) != 0) return std::strerror(errno);
  return std::nullopt;
}

// The folders of moment photos and event clips: usable, or which cannot be used and why. Neither
// stops an alarm, so neither counts against the whole.
Record folders_entry(const AppContext& ctx) {
  Record problems = Record::array();
  const std::pair<const char*, fs::path> folders[] = {
      {"moments", ctx.moments_dir},
      {"recordings", ctx.clipvault ? ctx.clipvault->recordings_dir() : ctx.recordings_dir}};
  for (const auto& [name, dir] : folders)
    if (std::optional<std::string> why = folder_problem(dir))
      problems.push_back(Record{{"folder", name}, {"path", dir.string()}, {"reason", *why}});
  Record r = entry(problems.empty(), "ready", "unavailable");
  if (!problems.empty()) r["problems"] = std::move(problems);
  return r;
}

}  // namespace

Record gemini_key_test(const AppContext& ctx, const std::string& form_key, bool try_it) {
  std::string key = utf8_strip(form_key);
  if (key.empty()) key = stored_text(ctx.load_config().config, "gemini_api_key");
  if (key.empty()) return refusal("Vui lòng nhập Gemini API Key.");
  if (!ctx.secondlook) return refusal("Module Gemini chưa được khởi tạo.");
  if (!try_it) return nullptr;
  Record r = ctx.secondlook->test_connection(key);
  if (!r.is_object()) r = Record::object();
  if (get_value(r, "success") == true) {
    r["status"] = "ok";
    if (!r.contains("message")) r["message"] = "Khóa API chính xác! Google Gemini đã sẵn sàng kết nối.";
  } else {
    r["status"] = "error";
    if (!r.contains("message")) r["message"] = r.contains("error") ? r["error"] : Record("Lỗi kiểm tra API Key.");
  }
  return r;
}

Record telegram_alerts_entry(const AppContext& ctx, const Record& cfg) {
  TelegramHealth h;
  if (ctx.alarmdesk) h = ctx.alarmdesk->telegram_health();
  else h.state = AlarmDesk::configured_state(cfg);
  switch (h.state) {
    case TelegramState::not_set_up: return entry(false, "", "unpaired");
    case TelegramState::off: return entry(false, "", "off");
    case TelegramState::ready: return entry(true, "configured", "");
    case TelegramState::unreachable: break;
  }
  Record r = entry(false, "", "unreachable");
  r["since"] = display_time(h.unreachable_since);
  r["reason"] = h.error;
  r["waiting"] = h.waiting;
  return r;
}

Record system_audit(const AppContext& ctx) {
  const Record cfg = ctx.load_config().config;
  const bool camera = ctx.vision_tracker && ctx.vision_tracker->is_running.load();
  const bool microphone = ctx.cryear && ctx.cryear->is_running();
  // The networks the running host loaded, not files of one fixed name: the pose network the
  // camera side cannot run without, the face detector, and the sound classifier (the file this
  // build's runtime reads for the configured model).
  const bool pose = ctx.vision_tracker && ctx.vision_tracker->model() != nullptr;
  const bool face = ctx.vision_tracker && ctx.vision_tracker->has_face_detector();
  const bool sound = ctx.cryear && ctx.cryear->has_classifier();
  const fs::path sound_file = audio_classifier_model_file(
      ctx.cryear ? ctx.cryear->model_path() : (ctx.base_dir / "models" / "yamnet.tflite").string());
  Record models = entry(pose, "loaded", file_exists(ctx.pose_model_file) ? "not_loaded" : "missing");
  // A camera side that could not start says why, here and under the camera.
  Record camera_stream = entry(camera, "online", "offline");
  if (!ctx.vision_tracker && !ctx.vision_error.empty()) {
    camera_stream["reason"] = ctx.vision_error;
    models["reason"] = ctx.vision_error;
  }
  models["models"] = Record::array({model_entry("pose_network", ctx.pose_model_file, ctx.base_dir, pose),
                                    model_entry("face_detector", ctx.face_model_file, ctx.base_dir, face),
                                    model_entry("sound_classifier", sound_file, ctx.base_dir, sound)});
  Record breathing = breathing_entry(ctx.vision_tracker.get());
  const std::string breath_watched = get_string(breathing, "status");
  const bool breath_starved = breath_watched == "too_few_frames" || breath_watched == "breath_unreadable";
  const bool gemini = stored_text(cfg, "gemini_api_key").size() > 10;
  Record telegram = telegram_alerts_entry(ctx, cfg);
  // Alarms that cannot reach the family are a fault; Telegram left off or not set up is a choice.
  const bool telegram_failing = get_string(telegram, "status") == "unreachable";
  const bool protocols = file_exists(ctx.base_dir / "medical_knowledge" / "infant_first_aid_protocols.json");
  return Record{{"timestamp", iso_local(ctx.clock->now())},
                {"overall_healthy", camera && microphone && pose && !breath_starved && !telegram_failing},
                {"subsystems",
                 Record{{"camera_stream", std::move(camera_stream)},
                        {"cryear", entry(microphone, "online", "offline")},
                        {"ai_models", std::move(models)},
                        {"breathing_monitor", std::move(breathing)},
                        {"gemini_hybrid_cloud", entry(gemini, "configured", "not_configured")},
                        {"telegram_alerts", std::move(telegram)},
                        {"medical_rag_protocols", entry(protocols, "ready", "missing")},
                        {"cloudmirror", get_google_drive_status(cfg)},
                        {"folders", folders_entry(ctx)}}}};
}

void register_setup_status_routes(RouteTable& routes, const std::shared_ptr<AppContext>& ctx) {
  routes.add(Route{
      .methods = Methods::get,
      .paths = {"/api/settings/google-drive"},
      .handler = [ctx](WebRequest&) { return WebResponse::json(get_google_drive_status(ctx->load_config().config)); },
  });

  routes.add(Route{
      .methods = Methods::post,
      .paths = {"/api/settings/google-drive"},
      .handler =
          [ctx](WebRequest& req) {
            const Record& body = req.object_body();
            std::optional<std::string> path;
            if (body.contains("path")) {
              const Record& p = body["path"];
              path = utf8_strip(p.is_string() ? p.get<std::string>() : dump_compact(p));
            }
            // The cloud folder is where clips and photos are copied: a new one only from home or
            // with the access key.
            const bool may_move = ctx->may_change_destinations(req);
            bool refused = false;
            auto moves = [&](const Record& stored) {
              return path && get_string(stored, "google_drive_path") != *path && !may_move;
            };
            if (moves(ctx->load_config().config))
              return WebResponse::json(error_reply(destination_refusal("google_drive_path")), 403);
            ConfigUpdate u = ctx->update_config([&](Record& r) {
              if ((refused = moves(r))) throw std::runtime_error(destination_refusal("google_drive_path"));
              if (body.contains("enabled")) r["google_drive_enabled"] = truthy(body["enabled"]);
              if (path) r["google_drive_path"] = *path;
            });
            if (refused) return WebResponse::json(error_reply(destination_refusal("google_drive_path")), 403);
            if (!u.ok)
              return WebResponse::json(Record{{"success", false}, {"error", "Không lưu được cấu hình: " + u.error}}, 500);
            return WebResponse::json(Record{{"success", true}, {"status", get_google_drive_status(u.config)}});
          },
      .object_body = true,
  });

  routes.add(Route{
      .methods = Methods::post,
      .paths = {"/api/settings/google-drive/scan"},
      .handler =
          [](WebRequest&) {
            const std::string found = detect_macos_google_drive_path();
            return WebResponse::json(
                Record{{"success", !found.empty()},
                       {"detected_path", found},
                       {"message", found.empty() ? std::string("Chưa phát hiện ứng dụng Google Drive trên máy.")
                                                 : "Đã tìm thấy Google Drive: " + found}});
          },
  });

  routes.add(Route{
      .methods = Methods::get,
      .paths = {"/api/system/audit"},
      .handler = [ctx](WebRequest&) { return WebResponse::json(system_audit(*ctx)); },
  });
}

}  // namespace somnara
