// The dashboard's pages and the files around them: entry pages and host routing, installable-app
// files, downloads and installer scripts, app and pairing information, live picture and sound.
#include "hubgate/pages_media.hpp"

#include "common/ascii.hpp"
#include "common/pynum.hpp"
#include "common/setting_ranges.hpp"
#include "pages_media_live.hpp"

#include <kainjow/mustache.hpp>
#include <openssl/evp.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace somnara {

namespace {

namespace mustache = kainjow::mustache;

// ---------------------------------------------------------------------------------------------
// Template pages

// The dashboard loads only its own scripts, styles, pictures, sound and data, and is never framed:
// a note or a name stored from outside that ever reached the page as markup could not load or run
// anything, nor send anything anywhere. Pictures and sound also come as data: and blob: addresses
// made by the page itself; style attributes stay allowed (the page sets positions through them).
constexpr const char* kDashboardPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; style-src-attr 'unsafe-inline'; "
    "img-src 'self' data: blob:; media-src 'self' blob:; connect-src 'self'; font-src 'self'; "
    "manifest-src 'self'; worker-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'; "
    "frame-src 'none'; frame-ancestors 'none'";

// The page template is read on every render, so a new front end takes effect without a restart. A
// missing or malformed template is an error of the installation (the request answers 500).
WebResponse render_index(const AppContext& ctx, const mustache::data& data) {
  const fs::path path = ctx.templates_dir / "index.html";
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("template not found: " + path.string());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  mustache::mustache tmpl(text);
  if (!tmpl.is_valid()) throw std::runtime_error("template " + path.string() + ": " + tmpl.error_message());
  std::string html = tmpl.render(data);
  if (!tmpl.is_valid()) throw std::runtime_error("template " + path.string() + ": " + tmpl.error_message());
  WebResponse r = WebResponse::html(std::move(html));
  r.set_header("Content-Security-Policy", kDashboardPolicy);
  return r;
}

mustache::data page_context(bool hub) {
  mustache::data d;
  d.set("is_hub", hub);
  d.set("requires_pairing", !hub);
  return d;
}

// The first non-empty value among the query parameters, in order.
std::string presented_key(const WebRequest& req, std::initializer_list<const char*> names) {
  for (const char* n : names) {
    std::string v = req.query(n);
    if (!v.empty()) return v;
  }
  return {};
}

bool key_matches(const std::string& presented, const std::string& key) {
  return !presented.empty() && !key.empty() && secure_equals(presented, key);
}

// The dashboard itself; it hands the browser the key as a long-lived cookie so that the streams
// pass later without a key in the address.
WebResponse hub_page(const AppContext& ctx, const std::string& key, bool no_cache) {
  WebResponse r = render_index(ctx, page_context(true));
  if (no_cache) {
    r.set_header("Cache-Control", "no-cache, no-store, must-revalidate");
    r.set_header("Pragma", "no-cache");
  }
  // Without a key (config.json unreadable for the moment) a cookie would wipe the browser's good one.
  if (!key.empty())
    r.set_cookie(Cookie{.name = kAccessCookie,
                        .value = key,
                        .max_age = kAccessCookieAge,
                        .path = "/",
                        .http_only = true,
                        .same_site = "lax"});
  return r;
}

WebResponse pairing_page(const AppContext& ctx) { return render_index(ctx, page_context(false)); }

// The host part of a URL ("https://Example.com:8443/x" gives "example.com").
std::string url_host(std::string url) {
  if (auto p = url.find("://"); p != std::string::npos) url = url.substr(p + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (auto at = url.rfind('@'); at != std::string::npos) url = url.substr(at + 1);
  if (!url.empty() && url.front() == '[') return ascii_lower(url.substr(0, url.find(']') + 1));
  return ascii_lower(url.substr(0, url.find(':')));
}

struct PublicHosts {
  std::string site;    // the bare public web domain
  std::string camera;  // the camera-view host behind the fixed tunnel
};

PublicHosts public_hosts(const Record& cfg) {
  PublicHosts h;
  std::string site = get_string(cfg, "public_site_url");
  h.site = url_host(site.empty() ? std::string(kPublicSiteRoot) : site);
  if (h.site.starts_with("www.")) h.site = h.site.substr(4);
  std::string camera = get_string(cfg, "public_camera_host");
  h.camera = camera.empty() ? std::string(kPublicCameraHost) : url_host(camera);
  return h;
}

void register_entry_pages(RouteTable& routes, const std::shared_ptr<AppContext>& ctx) {
  // Links from alerts and pairing lead here with the key in the address; without it a visitor from
  // outside is sent to the pairing page.
  routes.add(Route{
      .methods = Methods::get,
      .paths = {"/cam", "/watch", "/live"},
      .handler =
          [ctx](WebRequest& req) {
            const std::string key = ctx->access->get_access_key(ctx->load_config());
            if (ctx->is_local_request(req) || key_matches(presented_key(req, {"k", "key", "token"}), key) ||
                key_matches(req.cookie(kAccessCookie), key))
              return hub_page(*ctx, key, true);
            return WebResponse::redirect("/app");
          },
      .access = Access::open,
      .html = true,
  });

  routes.add(Route{
      .methods = Methods::get,
      .paths = {"/app", "/setup", "/dashboard", "/control"},
      .handler =
          [ctx](WebRequest& req) {
            const std::string key = ctx->access->get_access_key(ctx->load_config());
            const bool local = ctx->is_local_request(req);
            const bool valid = key_matches(presented_key(req, {"k", "key", "auth", "token"}), key) ||
                               key_matches(req.cookie(kAccessCookie), key);
            if (local || valid) return hub_page(*ctx, key, true);
            return pairing_page(*ctx);
          },
      .access = Access::open,
      .html = true,
  });

  // One application serves the public website, the camera host behind the fixed tunnel and the
  // dashboard at home: the Host header picks the face. It never grants access by itself; only the
  // connection (home network, no relay) or a key does.
  routes.add(Route{
      .methods = Methods::get,
      .paths = {"/"},
      .handler =
          [ctx](WebRequest& req) {
            const ConfigLoad cfg = ctx->load_config();
            const PublicHosts hosts = public_hosts(cfg.config);
            const std::string host = request_host(req);
            const auto landing = ctx->installed_file({{ctx->base_dir / "docs", "index.html"}});
            if (host == hosts.site || host == "www." + hosts.site) {
              if (landing) return WebResponse::file(*landing, "text/html; charset=utf-8");
              return WebResponse::html("<h1>Somnara AI Official Website</h1>");
            }
            if (host == hosts.camera) {
              const std::string key = ctx->access->get_access_key(cfg);
              if (key_matches(req.cookie(kAccessCookie), key) ||
                  key_matches(presented_key(req, {"k", "key", "auth", "token"}), key))
                return hub_page(*ctx, key, true);
              return pairing_page(*ctx);
            }
            if (ctx->is_local_request(req)) return hub_page(*ctx, ctx->access->get_access_key(cfg), false);
            if (landing) return WebResponse::file(*landing, "text/html; charset=utf-8");
            return pairing_page(*ctx);
          },
      .access = Access::open,
      .html = true,
  });
}

// ---------------------------------------------------------------------------------------------
// Installable-app files

WebResponse app_file_missing(const std::string& message) {
  return WebResponse::json(Record{{"status", "error"}, {"message", message}}, 404);
}

void register_app_files(RouteTable& routes, const std::shared_ptr<AppContext>& ctx) {
  struct AppFile {
    const char* path;
    const char* rel;
    const char* media_type;
    const char* missing;
  };
  static const AppFile kFiles[] = {
      {"/manifest.json", "manifest.json", "application/manifest+json", "manifest.json not found"},
      {"/.well-known/assetlinks.json", ".well-known/assetlinks.json", "application/json", "assetlinks.json not found"},
      {"/sw.js", "sw.js", "application/javascript", "sw.js not found"},
  };
  for (const AppFile& f : kFiles) {
    routes.add(Route{
        .methods = Methods::get,
        .paths = {f.path},
        .handler =
            [ctx, f](WebRequest&) {
              auto p = ctx->installed_file({{ctx->static_dir, f.rel}});
              if (!p) return app_file_missing(f.missing);
              return WebResponse::file(*p, f.media_type);
            },
        .access = Access::open,
    });
  }
}

// ---------------------------------------------------------------------------------------------
// Downloads and installer scripts

WebResponse not_ready(const char* message) {
  return WebResponse::json(Record{{"status", "not_ready"}, {"message", message}}, 404);
}

WebResponse send_package(const fs::path& file, const std::string& media_type, const std::string& download_name,
                         bool nosniff) {
  WebResponse r = WebResponse::file(file, media_type);
  if (r.status() != 200) return r;
  r.set_header("Content-Disposition", "attachment; filename=" + download_name);
  r.set_header("Cache-Control", "no-cache");
  if (nosniff) r.set_header("X-Content-Type-Options", "nosniff");
  return r;
}


const char kApkNotReady[] = "File APK đang được chuẩn bị. Vui lòng thử lại sau giây lát!";
const char kAabNotReady[] = "File AAB đang được chuẩn bị. Vui lòng thử lại sau giây lát!";
const char kDesktopNotReady[] = "Gói cài đặt máy tính đang được chuẩn bị. Vui lòng tải lại sau giây lát!";
const char kWindowsNotReady[] = "Gói cài đặt Windows đang được chuẩn bị. Vui lòng thử lại sau giây lát!";
const char kMacPkgNotReady[] = "Bản cài đặt macOS PKG đang được chuẩn bị. Vui lòng thử lại sau giây lát!";
const char kMacAppNotReady[] = "Gói cài đặt MacBook đang được chuẩn bị. Vui lòng thử lại sau giây lát!";

// The file each download path sends (the checksum routes hash exactly that file).
std::optional<fs::path> windows_package(const AppContext& ctx) {
  const fs::path& s = ctx.static_dir;
  const fs::path dist = ctx.base_dir / "dist";
  return ctx.installed_file({{s, "Somnara_Windows.zip"}, {dist, "Somnara_Windows.zip"},
                             {s, "Somnara_AI_v2.0_Commercial.zip"}, {dist, "Somnara_AI_v2.0_Commercial.zip"}});
}

std::optional<fs::path> mac_package(const AppContext& ctx, bool zip_path) {
  const fs::path& s = ctx.static_dir;
  const fs::path dist = ctx.base_dir / "dist";
  if (zip_path)
    if (auto zip = ctx.installed_file({{s, "Somnara_Mac.zip"}, {dist, "Somnara_Mac.zip"}})) return zip;
  return ctx.installed_file(
      {{s, "Somnara_Mac.dmg"}, {dist, "Somnara_Mac.dmg"}, {s, "Somnara_Mac.zip"}, {dist, "Somnara_Mac.zip"}});
}

std::string sha256_file_hex(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + file.string());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 unavailable");
  std::array<char, 65536> buf;
  while (in) {
    in.read(buf.data(), buf.size());
    if (in.gcount() > 0) EVP_DigestUpdate(md.get(), buf.data(), static_cast<size_t>(in.gcount()));
  }
  if (in.bad()) throw std::runtime_error("cannot read " + file.string());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

// SHA-256 of package files, recomputed only when a file's size or time changes: an installer
// request must not make the hub read a large package again and again.
class PackageDigests {
 public:
  std::string hex(const fs::path& file) {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    if (ec) throw std::runtime_error("cannot read " + file.string() + ": " + ec.message());
    const auto mtime = fs::last_write_time(file, ec);
    if (ec) throw std::runtime_error("cannot read " + file.string() + ": " + ec.message());
    {
      std::lock_guard<std::mutex> l(m_);
      auto it = known_.find(file.string());
      if (it != known_.end() && it->second.size == size && it->second.mtime == mtime) return it->second.hex;
    }
    std::string digest = sha256_file_hex(file);
    std::lock_guard<std::mutex> l(m_);
    if (known_.size() > 16) known_.clear();
    known_[file.string()] = Entry{size, mtime, digest};
    return digest;
  }

 private:
  struct Entry {
    uintmax_t size;
    fs::file_time_type mtime;
    std::string hex;
  };
  std::mutex m_;
  std::map<std::string, Entry> known_;
};

WebResponse checksum_answer(PackageDigests& digests, const std::optional<fs::path>& file, const std::string& name,
                            const char* not_ready_message) {
  if (!file) return not_ready(not_ready_message);
  WebResponse r = WebResponse::text(digests.hex(*file) + "  " + name + "\n");
  r.set_header("Cache-Control", "no-cache");
  return r;
}

Record builtin_version_manifest() {
  return Record{{"version", "2.1.0"},
                {"name", "Somnara AI Commercial Edition"},
                {"official_domain", kPublicSiteRoot},
                {"download_url", std::string(kPublicSiteRoot) + "/#download"}};
}

void register_downloads(RouteTable& routes, const std::shared_ptr<AppContext>& ctx) {
  routes.add(Route{
      .methods = Methods::get_head,
      .paths = {"/version.json"},
      .handler =
          [ctx](WebRequest&) {
            if (auto p = ctx->installed_file({{ctx->base_dir, "version.json"}})) {
              WebResponse r = WebResponse::file(*p, "application/json");
              if (r.status() != 200) return r;
              r.set_header("Cache-Control", "no-cache, no-store, must-revalidate");
              r.set_header("Access-Control-Allow-Origin", "*");
              return r;
            }
            WebResponse r = WebResponse::json(builtin_version_manifest());
            r.set_header("Access-Control-Allow-Origin", "*");
            return r;
          },
      .access = Access::open,
  });

  routes.add(Route{.methods = Methods::get_head,
                   .paths = {"/download/app.apk"},
                   .handler =
                       [ctx](WebRequest&) {
                         auto p = ctx->installed_file({{ctx->static_dir, "Somnara_AI.apk"}});
                         if (!p) return not_ready(kApkNotReady);
                         return send_package(*p, "application/vnd.android.package-archive", "Somnara_AI.apk", false);
                       },
                   .access = Access::open});

  routes.add(Route{.methods = Methods::get_head,
                   .paths = {"/download/app.aab"},
                   .handler =
                       [ctx](WebRequest&) {
                         auto p = ctx->installed_file({{ctx->static_dir, "Somnara_AI.aab"}});
                         if (!p) return not_ready(kAabNotReady);
                         return send_package(*p, "application/octet-stream", "Somnara_AI.aab", false);
                       },
                   .access = Access::open});

  routes.add(Route{.methods = Methods::get_head,
                   .paths = {"/download/desktop-app", "/download/app.zip", "/download/Somnara_AI.zip",
                             "/download/update.zip"},
                   .handler =
                       [ctx](WebRequest&) {
                         const fs::path& s = ctx->static_dir;
                         const fs::path dist = ctx->base_dir / "dist";
                         // Only inside the installation: the folder above it belongs to someone else.
                         auto p = ctx->installed_file({{s, "Somnara_AI_v2.0_Commercial.zip"},
                                                       {dist, "Somnara_AI_v2.0_Commercial.zip"},
                                                       {s, "Somnara_Windows.zip"},
                                                       {dist, "Somnara_Windows.zip"},
                                                       {ctx->base_dir, "Somnara_AI_v1.0_Commercial.zip"}});
                         if (!p) return not_ready(kDesktopNotReady);
                         return send_package(*p, "application/zip", "Somnara_AI_v2.0_Commercial.zip", true);
                       },
                   .access = Access::open});

  routes.add(Route{.methods = Methods::get_head,
                   .paths = {"/download/windows-app", "/download/Somnara_Windows.zip"},
                   .handler =
                       [ctx](WebRequest&) {
                         auto p = windows_package(*ctx);
                         if (!p) return not_ready(kWindowsNotReady);
                         return send_package(*p, "application/zip", "Somnara_Windows.zip", true);
                       },
                   .access = Access::open});

  routes.add(Route{.methods = Methods::get_head,
                   .paths = {"/download/mac-pkg", "/download/Somnara_Mac.pkg"},
                   .handler =
                       [ctx](WebRequest&) {
                         const fs::path& s = ctx->static_dir;
                         auto p = ctx->installed_file({{s, "Somnara_Mac.pkg"},
                                                       {ctx->base_dir / "dist", "Somnara_Mac.pkg"},
                                                       {s, "download/Somnara_Mac.pkg"}});
                         if (!p) return not_ready(kMacPkgNotReady);
                         return send_package(*p, "application/octet-stream", "Somnara_Mac.pkg", true);
                       },
                   .access = Access::open});

  routes.add(Route{.methods = Methods::get_head,
                   .paths = {"/download/mac-app", "/download/Somnara_Mac.dmg", "/download/Somnara_Mac.zip"},
                   .handler =
                       [ctx](WebRequest& req) {
                         auto p = mac_package(*ctx, req.path().ends_with(".zip"));
                         if (!p) return not_ready(kMacAppNotReady);
                         const std::string name = p->filename().string();
                         return send_package(*p, name.ends_with(".dmg") ? "application/x-apple-diskimage" : "application/zip",
                                             name, true);
                       },
                   .access = Access::open});

  // The checksums the installer scripts verify their download against, of exactly the file the
  // package path sends, in the format of sha256sum.
  auto digests = std::make_shared<PackageDigests>();
  routes.add(Route{.methods = Methods::get_head,
                   .paths = {"/download/Somnara_Mac.zip.sha256"},
                   .handler =
                       [ctx, digests](WebRequest&) {
                         auto p = mac_package(*ctx, true);
                         return checksum_answer(*digests, p, p ? p->filename().string() : "", kMacAppNotReady);
                       },
                   .access = Access::open});
  routes.add(Route{.methods = Methods::get_head,
                   .paths = {"/download/Somnara_Windows.zip.sha256"},
                   .handler =
                       [ctx, digests](WebRequest&) {
                         return checksum_answer(*digests, windows_package(*ctx), "Somnara_Windows.zip", kWindowsNotReady);
                       },
                   .access = Access::open});

  routes.add(Route{.methods = Methods::get,
                   .paths = {"/install-mac", "/install.sh"},
                   .handler = [](WebRequest&) { return WebResponse::text(mac_installer_script()); },
                   .access = Access::open});
  routes.add(Route{.methods = Methods::get,
                   .paths = {"/install-win.ps1"},
                   .handler = [](WebRequest&) { return WebResponse::text(windows_installer_script()); },
                   .access = Access::open});

  routes.add(Route{.methods = Methods::get,
                   .paths = {"/landing", "/huong-dan", "/guide"},
                   .handler =
                       [ctx](WebRequest&) {
                         if (auto landing = ctx->installed_file({{ctx->base_dir / "docs", "index.html"}}))
                           return WebResponse::file(*landing, "text/html; charset=utf-8");
                         return render_index(*ctx, mustache::data{});
                       },
                   .access = Access::open,
                   .html = true});
  routes.add(Route{.methods = Methods::get_head,
                   .paths = {"/policy", "/privacy", "/terms", "/disclaimer", "/chinh-sach"},
                   .handler =
                       [ctx](WebRequest&) {
                         const fs::path docs = ctx->base_dir / "docs";
                         if (auto p = ctx->installed_file({{docs, "policy.html"}, {docs, "index.html"}}))
                           return WebResponse::file(*p, "text/html; charset=utf-8");
                         return render_index(*ctx, mustache::data{});
                       },
                   .access = Access::open,
                   .html = true});
}

// ---------------------------------------------------------------------------------------------
// App information and pairing

Record package_size_mb(const std::optional<fs::path>& file) {
  if (!file) return 0;
  return py_round(static_cast<double>(fs::file_size(*file)) / 1048576.0, 2);  // throws: answered 500
}

// A stored value as the link shows it: text as is, numbers in their plain form.
std::string link_text(const Record& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer() || v.is_number_unsigned()) return v.dump();
  if (v.is_number_float()) return py_str(v.get<double>());
  return dump_compact(v);
}

void register_pairing(RouteTable& routes, const std::shared_ptr<AppContext>& ctx) {
  routes.add(Route{
      .methods = Methods::get,
      .paths = {"/api/app-info"},
      .handler =
          [ctx](WebRequest&) {
            const auto apk = ctx->installed_file({{ctx->static_dir, "Somnara_AI.apk"}});
            const auto aab = ctx->installed_file({{ctx->static_dir, "Somnara_AI.aab"}});
            // The tunnel offers no separate app address; the pairing information carries the
            // remote link.
            return WebResponse::json(Record{{"app_name", kCompanionAppName},
                                            {"version", kCompanionAppVersion},
                                            {"package_id", kCompanionPackageId},
                                            {"has_apk", apk.has_value()},
                                            {"apk_size_mb", package_size_mb(apk)},
                                            {"download_url", "/download/app.apk"},
                                            {"has_aab", aab.has_value()},
                                            {"aab_size_mb", package_size_mb(aab)},
                                            {"aab_download_url", "/download/app.aab"},
                                            {"tunnel_url", ""}});
          },
      .access = Access::open,
  });

  // Everything a phone needs to pair, the access key included. The key outlives every PIN change,
  // so a PIN session may not read it: only the home network or a caller who already holds the key.
  routes.add(Route{
      .methods = Methods::get,
      .paths = {"/api/pairing-info"},
      .handler =
          [ctx](WebRequest& req) {
            const ConfigLoad cfg = ctx->load_config();
            const std::string key = ctx->access->get_access_key(cfg);
            const bool holds_key = key_matches(req.cookie(kAccessCookie), key) ||
                                   key_matches(presented_key(req, {"k", "key", "token"}), key);
            if (!ctx->is_local_request(req) && !holds_key)
              return WebResponse::json(forbidden_record(Route{}.refusal_message), 401);
            if (key.empty()) throw std::runtime_error("no access key (config.json cannot be read or written)");
            const Record& stored_port = get_value(cfg.config, "web_port");
            // A stored number is the one the server listens on, brought into its range as at start.
            const Record port = stored_port.is_number() || !cfg.config.contains("web_port")
                                    ? Record(static_cast<int64_t>(setting_number(cfg.config, "web_port")))
                                    : stored_port;
            // A name a hand edit left as something other than text is no name: the default.
            const Record& stored_name = get_value(cfg.config, "baby_name");
            const Record name = stored_name.is_string() ? stored_name : Record("Bé Yêu");

            const std::string local_ip = probe_local_ipv4();
            std::string remote = get_string(cfg.config, "remote_access_url");
            if (ctx->tunnel_url) {
              std::string current = ctx->tunnel_url();
              if (!current.empty()) remote = current;
            }
            const std::string local_link = "http://" + local_ip + ":" + link_text(port) + "/cam?key=" + key;
            const std::string remote_link = remote.empty() ? "" : remote + "/cam?key=" + key;
            return WebResponse::json(Record{{"success", true},
                                            {"baby_name", name},
                                            {"access_key", key},
                                            {"local_ip", local_ip},
                                            {"local_port", port},
                                            {"local_pair_url", local_link},
                                            {"remote_pair_url", remote_link},
                                            {"has_remote", !remote_link.empty()},
                                            {"active_pair_url", remote_link.empty() ? local_link : remote_link}});
          },
  });
}

// ---------------------------------------------------------------------------------------------
// Live picture and sound

const char kCameraRefusal[] = "Yêu cầu mã PIN bảo vệ gia đình để truy cập camera phòng ngủ.";
const char kSoundRefusal[] = "Yêu cầu mã PIN bảo vệ gia đình để nghe âm thanh phòng ngủ.";

void register_live_media(RouteTable& routes, const std::shared_ptr<AppContext>& ctx) {
  using live_media::FrameOutcome;
  using live_media::JpegPartPtr;
  auto frames = std::make_shared<live_media::SharedJpegFrames>(ctx->vision_tracker, ctx->live);

  // Each viewer holds one server worker for as long as it watches.
  routes.add(Route{
      .methods = Methods::get,
      .paths = {"/video_feed"},
      .handler =
          [ctx, frames](WebRequest& req) {
            auto viewer = std::make_shared<live_media::MjpegViewer>(frames, req.arg("annotated").get<bool>(), ctx->live);
            WebResponse r = WebResponse::stream(kMjpegContentType, [viewer](StreamSink& out) { return viewer->cycle(out); });
            r.set_header("Cache-Control", "no-cache, no-store, must-revalidate, max-age=0");
            r.set_header("Pragma", "no-cache");
            r.set_header("Expires", "0");
            r.set_header("X-Accel-Buffering", "no");  // proxies pass every picture on at once
            return r;
          },
      .query = {{"annotated", QueryKind::boolean, true}},
      .refusal_message = kCameraRefusal,
  });

  // Errors of the tracker or the encoder are not caught here: they answer 500.
  routes.add(Route{
      .methods = Methods::get,
      .paths = {"/api/current_frame.jpg"},
      .handler =
          [frames](WebRequest&) {
            live_media::FrameJpeg f = frames->latest(true, live_media::MjpegViewer::kPlaceholderQuality);
            JpegPartPtr part = f.outcome == FrameOutcome::encoded ? f.part : nullptr;
            if (f.outcome == FrameOutcome::none)
              part = frames->placeholder(std::nullopt, live_media::MjpegViewer::kPlaceholderQuality);
            if (!part) return WebResponse::bytes("", "image/jpeg");
            WebResponse r = WebResponse::bytes(std::string(part->jpeg()), "image/jpeg");
            r.set_header("Cache-Control", "no-cache, no-store, must-revalidate");
            r.set_header("Pragma", "no-cache");
            r.set_header("Expires", "0");
            return r;
          },
      .refusal_message = kCameraRefusal,
  });

  // Each listener gets its own queue at the detector and holds one server worker while it listens.
  routes.add(Route{
      .methods = Methods::get,
      .paths = {"/audio_feed", "/api/audio_feed"},
      .handler =
          [ctx](WebRequest&) {
            auto listener = std::make_shared<live_media::WavListener>(ctx->cryear, ctx->live);
            WebResponse r = WebResponse::stream(
                "audio/wav", [listener](StreamSink& out) { return listener->step(out); }, [listener] { listener->close(); });
            r.set_header("Cache-Control", "no-cache, no-store, must-revalidate");
            r.set_header("Pragma", "no-cache");
            r.set_header("Expires", "0");
            return r;
          },
      .refusal_message = kSoundRefusal,
  });
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Public helpers

std::string request_host(const WebRequest& req) {
  std::string host = ascii_lower(req.header("host"));
  return host.substr(0, host.find(':'));
}

std::string probe_local_ipv4() {
  std::string ip = "127.0.0.1";
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return ip;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(80);
  ::inet_pton(AF_INET, "8.8.8.8", &to.sin_addr);  // any routable address; a datagram connect sends nothing
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    sockaddr_in me{};
    socklen_t len = sizeof me;
    char text[INET_ADDRSTRLEN] = {};
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len) == 0 &&
        ::inet_ntop(AF_INET, &me.sin_addr, text, sizeof text) && me.sin_addr.s_addr != htonl(INADDR_ANY))
      ip = text;
  }
  ::close(fd);
  return ip;
}

void register_pages_media_routes(RouteTable& routes, const std::shared_ptr<AppContext>& ctx) {
  register_entry_pages(routes, ctx);
  register_app_files(routes, ctx);
  register_downloads(routes, ctx);
  register_pairing(routes, ctx);
  register_live_media(routes, ctx);
}

}  // namespace somnara
