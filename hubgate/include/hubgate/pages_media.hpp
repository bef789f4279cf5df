#pragma once
// The dashboard's pages and what a browser or phone fetches around them: the entry pages with their
// host routing, the installable-app files, the downloads and installer scripts, the app and pairing
// information, and the live picture and sound.
#include "hubgate/context.hpp"
#include "hubgate/routes.hpp"

#include <memory>
#include <string>

namespace somnara {

// The maker's public site. The installer scripts and the built-in version manifest carry this root;
// the entry pages recognise the site's host (bare and under www) and the camera-view host behind
// the fixed tunnel, both also adjustable through the settings "public_site_url" and
// "public_camera_host" (the same settings the alert desk builds its live-view links from).
inline constexpr const char* kPublicSiteRoot = "https://somnara-ai.com";
inline constexpr const char* kPublicCameraHost = "cam.somnara-ai.com";

// The companion Android app, as the app information reports it.
inline constexpr const char* kCompanionAppName = "Somnara AI";
inline constexpr const char* kCompanionAppVersion = "1.0.0";
inline constexpr const char* kCompanionPackageId = "com.somnaraai.app";

// The key cookie a paired browser keeps, and how long.
inline constexpr const char* kAccessCookie = "somnara_auth";
inline constexpr long kAccessCookieAge = 31536000;  // 365 days

// The one-command installers. Each downloads its package from the public site, checks it against
// the SHA-256 the site publishes beside it ("<package>.sha256") and refuses to install on any
// mismatch; downloads go to a fresh private temporary folder.
const std::string& mac_installer_script();
const std::string& windows_installer_script();

// The Host header as the entry pages compare it: lower-cased, without a port.
std::string request_host(const WebRequest& req);

// The hub's IPv4 address on the home network: the address the system would send from towards the
// internet (nothing is sent), or "127.0.0.1" when there is no route.
std::string probe_local_ipv4();

// Registers the rows of the pages and live media, in table order.
void register_pages_media_routes(RouteTable& routes, const std::shared_ptr<AppContext>& ctx);

// The remote-access rows: tunnel status, tunnel restart, the shareable tunnel address.
void register_tunnel_routes(RouteTable& routes, const std::shared_ptr<AppContext>& ctx);
// The newest address under the quick-tunnel domain in the tunnel's log of the installation folder
// ("" when none).
std::string tunnel_address_from_log(const fs::path& base_dir, const std::string& domain);

}  // namespace somnara
