// The application factory, the App that serves it, and the family authentication routes.
#include "hubgate/app.hpp"
#include "hubgate/care_api.hpp"
#include "hubgate/care_scheduler.hpp"
#include "hubgate/media_api.hpp"
#include "hubgate/pages_media.hpp"
#include "hubgate/setup_api.hpp"
#include "shotcard/shot_card.hpp"
#include "talebook/talebook.hpp"
#include "sizechart/size_chart.hpp"

#include "core_server.hpp"
#include "hubgate/access.hpp"

#include "common/ascii.hpp"
#include "common/json_file.hpp"
#include "common/utf8.hpp"

#include <sys/stat.h>

#include <cmath>
#include <stdexcept>

namespace somnara {

// ---------------------------------------------------------------------------------------------
// App

App::~App() { stop(); }

int App::start(const std::string& host, int port, std::string* error) {
  if (server_) {
    if (error) *error = "already serving";
    return -1;
  }
  routes_->freeze();
  auto server = std::make_unique<HttpServer>(*routes_, server_options_);
  int bound = server->start(host, port, error);
  if (bound < 0) return -1;
  server_ = std::move(server);
  return bound;
}

void App::stop() {
  if (server_) server_->stop();
  // After the server: no request can start another job once these are stopped.
  if (context_ && context_->care_scheduler) context_->care_scheduler->stop();
  if (context_ && context_->jobs) context_->jobs->stop();
}

int App::port() const { return server_ ? server_->port() : -1; }
bool App::running() const { return server_ && server_->running(); }

// ---------------------------------------------------------------------------------------------
// Files of the installation

std::optional<fs::path> AppContext::installed_file(
    std::initializer_list<std::pair<fs::path, std::string_view>> candidates) const {
  std::error_code ec;
  const fs::path config_real = fs::weakly_canonical(config_path, ec);
  const fs::path secret_real = fs::weakly_canonical(base_dir / ".token_secret", ec);
  for (const auto& [folder, name] : candidates) {
    auto real = resolve_inside(folder, name);
    if (!real || !fs::is_regular_file(*real, ec)) continue;
    if (*real == config_real || *real == secret_real) continue;
    return real;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Origins

namespace {

// "scheme://host[:port]" of a URL, lower-cased; empty when it has none.
std::string origin_of(const std::string& url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos || scheme_end == 0) return {};
  auto host_end = url.find_first_of("/?#", scheme_end + 3);
  std::string origin = ascii_lower(url.substr(0, host_end));
  if (origin.size() <= scheme_end + 3) return {};
  return origin;
}

}  // namespace

bool is_own_origin(const WebRequest& req, const std::string& origin, const Record& cfg, const std::string& tunnel_url) {
  std::string o = ascii_lower(origin);
  if (o.empty() || o == "null") return false;
  // The hub's own address counts only when it is a home-style name: a public or rebinding domain
  // in the Host says nothing about who made the page.
  std::string host = ascii_lower(req.header("Host"));
  if (is_home_host(host) && (o == "http://" + host || o == "https://" + host)) return true;
  for (const std::string& url : {get_string(cfg, "remote_access_url"), tunnel_url}) {
    std::string own = origin_of(url);
    if (!own.empty() && o == own) return true;
  }
  // The camera host behind the fixed tunnel (stored bare or as an address).
  std::string camera = ascii_lower(get_string(cfg, "public_camera_host"));
  if (camera.empty()) camera = kPublicCameraHost;
  if (auto p = camera.find("://"); p != std::string::npos) camera = camera.substr(p + 3);
  camera = camera.substr(0, camera.find_first_of("/?#"));
  return !camera.empty() && o == "https://" + camera;
}

// ---------------------------------------------------------------------------------------------
// Family authentication

namespace {

const char kPinVerified[] = "Xác thực mã PIN bảo vệ gia đình thành công!";
const char kPinWrong[] = "Mã PIN bảo vệ không chính xác. Vui lòng thử lại!";
const char kPinNotSet[] = "Chưa đặt Mã PIN bảo vệ gia đình. Hãy đặt Mã PIN trên máy tính ở nhà trước.";
const char kFirstPinLocalOnly[] = "Mã PIN bảo vệ gia đình đầu tiên chỉ đặt được từ máy tính hoặc mạng trong nhà.";
const char kOldPinWrong[] = "Mã PIN cũ không chính xác!";
const char kNewPinInvalid[] = "Mã PIN mới phải gồm 4 đến 8 chữ số!";
const char kPinChanged[] = "Đã đổi Mã PIN bảo vệ gia đình thành công!";
const char kPinNotSaved[] = "Không lưu được Mã PIN mới, Mã PIN cũ vẫn giữ nguyên. Vui lòng thử lại!";
const char kConfigUnreadable[] = "Không đọc được tệp cấu hình config.json. Vui lòng kiểm tra lại tệp.";

constexpr long kSessionCookieAge = 2592000;  // 30 days

// A body field as text, the way the form sends it: a string as is, a number as its digits.
std::string body_text(const Record& body, const char* key) {
  const Record& v = get_value(body, key);
  if (v.is_null()) return {};
  std::string s = v.is_string() ? v.get<std::string>() : dump_compact(v);
  return utf8_strip(s);
}

WebResponse pin_answer(bool success, const std::string& message, int status) {
  return WebResponse::json(Record{{"success", success}, {"message", message}}, status);
}

WebResponse wait_answer(double wait_s) {
  long secs = static_cast<long>(std::ceil(wait_s));
  WebResponse r = pin_answer(false,
                              "Nhập sai Mã PIN quá nhiều lần. Vui lòng thử lại sau " + std::to_string(secs) + " giây.",
                              429);
  r.set_header("Retry-After", std::to_string(secs));
  return r;
}

}  // namespace

void register_auth_routes(RouteTable& routes, const std::shared_ptr<AppContext>& ctx) {
  // Tells the page whether it may show the nursery and whether a PIN exists.
  routes.add(Route{
      .methods = Methods::get,
      .paths = {"/api/auth/status"},
      .handler =
          [ctx](WebRequest& req) {
            ConfigLoad cfg = ctx->load_config();
            bool authenticated = ctx->access->is_request_authenticated(req, cfg);
            return WebResponse::json(Record{{"authenticated", authenticated},
                                             {"is_local", is_same_computer(req)},
                                             {"has_pin_set", !get_family_pin(cfg.config).empty()}});
          },
      .access = Access::open,
  });

  // Exchanges the family PIN for a session token (also set as a cookie).
  routes.add(Route{
      .methods = Methods::post,
      .paths = {"/api/auth/verify-pin"},
      .handler =
          [ctx](WebRequest& req) {
            AccessControl& access = *ctx->access;
            const std::string peer = access.peer_key(req);
            if (double wait = access.pin_wait(peer); wait > 0) return wait_answer(wait);
            const std::string pin = body_text(req.object_body(), "pin");
            ConfigLoad cfg = ctx->load_config();
            if (!cfg.writable()) return pin_answer(false, kConfigUnreadable, 500);
            const std::string current = get_family_pin(cfg.config);
            if (current.empty()) return pin_answer(false, kPinNotSet, 403);
            if (pin.empty() || !access.try_pin(peer, pin, current)) {
              if (double wait = access.pin_wait(peer); wait > 0) return wait_answer(wait);
              return pin_answer(false, kPinWrong, 401);
            }
            std::string token = access.generate_session_token(current);
            WebResponse r = WebResponse::json(Record{{"success", true}, {"message", kPinVerified}, {"token", token}});
            r.set_cookie(Cookie{.name = "somnara_family_session",
                                .value = token,
                                .max_age = kSessionCookieAge,
                                .http_only = true,
                                .same_site = "lax"});
            return r;
          },
      .access = Access::open,
      .object_body = true,  // a body that is not a JSON object is refused before it counts as a guess
  });

  // Changes the PIN: the caller must be authorised and know the current PIN. The first PIN can only
  // be set from the home network.
  routes.add(Route{
      .methods = Methods::post,
      .paths = {"/api/auth/change-pin"},
      .handler =
          [ctx](WebRequest& req) {
            AccessControl& access = *ctx->access;
            const std::string peer = access.peer_key(req);
            if (double wait = access.pin_wait(peer); wait > 0) return wait_answer(wait);
            const Record& body = req.object_body();
            const std::string old_pin = body_text(body, "old_pin");
            const std::string new_pin = body_text(body, "new_pin");
            ConfigLoad cfg = ctx->load_config();
            if (!cfg.writable()) return pin_answer(false, kConfigUnreadable, 500);
            const std::string current = get_family_pin(cfg.config);
            if (current.empty()) {
              if (!is_local_request(req)) return pin_answer(false, kFirstPinLocalOnly, 403);
              if (!old_pin.empty()) return pin_answer(false, kOldPinWrong, 400);
            } else if (!access.try_pin(peer, old_pin, current)) {
              if (double wait = access.pin_wait(peer); wait > 0) return wait_answer(wait);
              return pin_answer(false, kOldPinWrong, 400);
            }
            if (!valid_new_pin(new_pin)) return pin_answer(false, kNewPinInvalid, 400);
            bool changed_meanwhile = false;
            ConfigUpdate u = ctx->update_config([&](Record& r) {
              if (get_family_pin(r) != current) {
                changed_meanwhile = true;  // another change won the race; the old PIN no longer holds
                return;
              }
              r["family_pin"] = new_pin;
            });
            if (!u.ok) return pin_answer(false, kPinNotSaved, 500);
            if (changed_meanwhile) return pin_answer(false, kOldPinWrong, 400);
            ctx->log("🔐 Đã đổi Mã PIN bảo vệ gia đình");
            return pin_answer(true, kPinChanged, 200);
          },
      .object_body = true,
  });
}

// ---------------------------------------------------------------------------------------------
// The factory

std::unique_ptr<App> create_app(AppParams params) {
  if (params.config_path.empty()) throw std::invalid_argument("create_app: config_path is required");

  auto ctx = std::make_shared<AppContext>();
  ctx->vision_tracker = std::move(params.vision_tracker);
  ctx->cryear = std::move(params.cryear);
  ctx->alarmdesk = std::move(params.alarmdesk);
  ctx->clipvault = std::move(params.clipvault);
  ctx->lullbox = std::move(params.lullbox);
  ctx->napbook = std::move(params.napbook);
  ctx->config_path = fs::absolute(params.config_path);
  ctx->secondlook = std::move(params.secondlook);
  ctx->farlink = std::move(params.farlink);
  ctx->tunnel_url = std::move(params.tunnel_url);

  ctx->base_dir = fs::absolute(params.base_dir.empty() ? ctx->config_path.parent_path() : params.base_dir);
  ctx->pose_model_file = params.pose_model_file.empty() ? ctx->base_dir / "models" / "yolov8n-pose.pt"
                                                        : fs::absolute(params.pose_model_file);
  ctx->face_model_file = params.face_model_file.empty() ? ctx->base_dir / "models" / "face_detection_yunet.onnx"
                                                        : fs::absolute(params.face_model_file);
  if (!ctx->vision_tracker) ctx->vision_error = std::move(params.vision_error);
  ctx->templates_dir = ctx->base_dir / "templates";
  ctx->snapshots_dir = ctx->base_dir / "snapshots";
  ctx->recordings_dir = ctx->base_dir / "recordings";
  ctx->music_dir = ctx->base_dir / "music";
  ctx->static_dir = ctx->base_dir / "static";
  fs::create_directories(ctx->static_dir);  // throws: no application without its static folder

  std::unique_ptr<App> app(new App());
  app->server_options_ = params.server;
  app->routes_ = std::make_unique<RouteTable>();
  RouteTable& routes = *app->routes_;
  routes.mount("/static", ctx->static_dir);
  // Only when present at start; a folder made later is not served until the next start.
  if (std::error_code ec; fs::is_directory(ctx->base_dir / "docs" / "assets", ec))
    routes.mount("/assets", ctx->base_dir / "docs" / "assets");

  ctx->clock = params.access.clock ? params.access.clock : system_clock();
  // Reads (and on a new installation seeds) baby_growth.json at once.
  ctx->sizechart = std::make_shared<SizeChart>(ctx->base_dir, SizeChartOptions{.clock = ctx->clock});
  // Reads baby_vaccines.json once; nothing is written until the first change.
  ctx->shotcard = std::make_shared<ShotCard>(ctx->base_dir, ShotCardOptions{.clock = ctx->clock});
  // Reads baby_daily_stories.json once and starts logs/daily_stories_history.log with its header.
  ctx->talebook = std::make_shared<TaleBook>(ctx->base_dir, TaleBookOptions{.clock = ctx->clock});
  ctx->story_pin_delay_s = params.care.story_pin_delay_s;
  ctx->telegram_answer_wait_s = params.care.telegram_answer_wait_s;
  ctx->test_answer_wait_s = params.test_answer_wait_s;
  ctx->disk_free = params.disk_free ? std::move(params.disk_free) : [](const fs::path& p) { return free_disk_bytes(p); };
  ctx->live = std::move(params.live);
  ctx->camera_setup = std::move(params.setup);
  ctx->talkback = std::move(params.talkback);
  ctx->jobs = std::make_shared<BackgroundJobs>();
  ctx->config = std::make_unique<WebConfig>(ctx->config_path, std::move(params.config_pause));
  // The tracker, the montage builder and the metadata file follow the same rule, so the gallery
  // shows the tracker's photos.
  const std::string moments_setting = utf8_strip(get_string(ctx->load_config().config, "moments_dir"));
  ctx->moments_dir = moments_setting.empty() ? ctx->base_dir / "moments" : fs::path(moments_setting);
  // The moment routes list and save there from the start. A folder that cannot be made (a drive not
  // mounted, no permission) costs the album, never the dashboard: the system check names it.
  std::error_code moments_ec;
  fs::create_directories(ctx->moments_dir, moments_ec);
  if (moments_ec)
    ctx->log("⚠️ Không tạo được thư mục khoảnh khắc " + ctx->moments_dir.string() + ": " + moments_ec.message());
  // config.json holds the access key and the PIN: nobody else on the computer may read it.
  if (struct stat st {}; ::stat(ctx->config_path.c_str(), &st) == 0 && (st.st_mode & 077) != 0)
    ::chmod(ctx->config_path.c_str(), st.st_mode & 0700);
  AccessOptions access = std::move(params.access);
  access.clock = ctx->clock;
  if (access.secret_path.empty()) access.secret_path = ctx->base_dir / ".token_secret";
  ctx->access = std::make_unique<AccessControl>(*ctx->config, std::move(access));
  if (!ctx->access->secret_persisted())
    ctx->log("⚠️ Phiên đăng nhập bằng Mã PIN sẽ hết hiệu lực khi khởi động lại (không lưu được khóa phiên)");

  routes.set_access_check([ctx](const WebRequest& req) { return ctx->access->credential_of(req); });
  routes.set_origin_check([ctx](const WebRequest& req, const std::string& origin) {
    return is_own_origin(req, origin, ctx->load_config().config, ctx->tunnel_url ? ctx->tunnel_url() : std::string());
  });

  // Route rows, in table order. Each subsystem registers its own rows here, after the rows before
  // it in the table.
  register_auth_routes(routes, ctx);         // rows 1-3
  register_pages_media_routes(routes, ctx);  // entry pages, app files, downloads, pairing, live media
  register_status_route(routes, ctx);        // the status overview
  register_update_routes(routes, ctx, std::move(params.update));  // version, update check, in-place update
  register_tunnel_routes(routes, ctx);       // tunnel status, restart and address
  register_setup_routes(routes, ctx);        // settings page: configuration and switches
  register_media_routes(routes, ctx);        // events, snapshots, recordings, moments, package
  register_care_routes(routes, ctx);         // sleep reports, health events, growth, vaccines, stories

  // The care pages' own rhythm (sleep-day rollover, morning report, cluster alerts) runs from
  // before the server takes requests until App::stop().
  ctx->care_scheduler =
      std::make_shared<PaediatricScheduler>(*ctx, params.care.scheduler_interval_s, params.care.story_pin_delay_s);
  if (params.care.start_scheduler) ctx->care_scheduler->start();

  app->context_ = std::move(ctx);
  return app;
}

}  // namespace somnara
