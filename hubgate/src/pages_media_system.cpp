// Remote access: the tunnel's status, a fresh tunnel on request, and the address the dashboard can
// share.
//
// Tunnel traffic arrives from this computer with relay headers, so none of these rows is open to
// strangers. The tunnel manager's own probe proves an address still leads here with the process's
// probe token; the status row answers that probe alone without any other authorisation.
#include "alarmdesk/alarm_desk.hpp"
#include "common/utf8.hpp"
#include "farlink/far_link.hpp"
#include "hubgate/context.hpp"
#include "hubgate/pages_media.hpp"
#include "hubgate/routes.hpp"

#include <fstream>
#include <sstream>

namespace somnara {

namespace {

const char* const kRefusal = "Yêu cầu mã PIN bảo vệ gia đình để truy cập.";

std::string stored_address(const ConfigLoad& cfg) {
  auto it = cfg.config.find("remote_access_url");
  return it != cfg.config.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// The newest address under the quick-tunnel domain in the tunnel's log (logs/tunnel.log, else
// tunnel.log of the installation folder); "" when none. A log that is not valid UTF-8 yields none.
std::string tunnel_address_from_log(const fs::path& base_dir, const std::string& domain) {
  fs::path log = base_dir / "logs" / "tunnel.log";
  std::error_code ec;
  if (!fs::exists(log, ec)) log = base_dir / "tunnel.log";
  std::ifstream in(log, std::ios::binary);
  if (!in || domain.empty()) return {};
  std::stringstream all;
  all << in.rdbuf();
  const std::string text = all.str();
  if (utf8_sanitize(text) != text) return {};
  std::string found;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find("." + domain) == std::string::npos) continue;
    std::istringstream pieces(line);
    std::string piece;
    while (pieces >> piece) {
      if (piece.rfind("http", 0) == 0 && piece.find(domain) != std::string::npos) {
        found = piece;  // the last one wins: the newest run's address
        break;
      }
    }
  }
  return found;
}

void register_tunnel_routes(RouteTable& routes, const std::shared_ptr<AppContext>& ctx) {
  routes.add(Route{
      .methods = Methods::get,
      .paths = {"/api/tunnel-status"},
      .handler =
          [ctx](WebRequest& req) {
            if (req.has_header(FarLink::kProbeHeader) && req.header(FarLink::kProbeHeader) == FarLink::probe_token())
              return WebResponse::json(Record{{"probe", "ok"}});
            if (!ctx->is_authorised(req)) return WebResponse::json(forbidden_record(kRefusal), 401);
            const std::string stored = stored_address(ctx->load_config());
            if (!ctx->farlink)
              return WebResponse::json(Record{{"active", !stored.empty()}, {"url", stored}, {"type", "config"}});
            Record st = ctx->farlink->get_status();
            const bool no_url = st["url"].is_null() || (st["url"].is_string() && st["url"].get<std::string>().empty());
            if (no_url && !stored.empty()) {
              st["url"] = stored;
              st["active"] = true;
            }
            return WebResponse::json(st);
          },
      .access = Access::open,  // checked above, after the probe
  });
  routes.add(Route{
      .methods = Methods::post,
      .paths = {"/api/tunnel/restart"},
      .handler =
          [ctx](WebRequest&) {
            if (!ctx->farlink) return WebResponse::json(Record{{"success", false}, {"error", "Chưa kích hoạt FarLink"}});
            const std::string url = ctx->farlink->restart();
            if (url.empty())
              return WebResponse::json(Record{{"success", false}, {"error", "Không thể lấy link mới lúc này"}});
            if (ctx->alarmdesk) ctx->alarmdesk->update_config(Record{{"remote_access_url", url}});
            return WebResponse::json(Record{{"success", true}, {"url", url}});
          },
  });
  routes.add(Route{
      .methods = Methods::get,
      .paths = {"/api/tunnel_url"},
      .handler =
          [ctx](WebRequest&) {
            const ConfigLoad cfg = ctx->load_config();
            auto it = cfg.config.find("quick_tunnel_domain");
            const std::string domain =
                it != cfg.config.end() && it->is_string() && !it->get<std::string>().empty() ? it->get<std::string>()
                                                                                            : "trycloudflare.com";
            std::string url = tunnel_address_from_log(ctx->base_dir, domain);
            // Never a made-up address: only what the tunnel itself announced.
            if (url.empty() && ctx->farlink) url = ctx->farlink->current_url();
            return WebResponse::json(Record{{"url", url}});
          },
  });
}

}  // namespace somnara
