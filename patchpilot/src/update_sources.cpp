#include "patchpilot/update_sources.hpp"

#include "alarmdesk/alarm_desk.hpp"
#include "common/ascii.hpp"
#include "common/http_client.hpp"
#include "common/log.hpp"

namespace somnara {

namespace {

std::string text_setting(const Record& config, const char* key, const char* fallback) {
  std::string v = ascii_trim(get_string(config, key));
  return v.empty() ? std::string(fallback) : v;
}

std::string without_trailing_slash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

UpdateSites UpdateSites::from_config(const Record& config) {
  UpdateSites s;
  s.site_root = without_trailing_slash(text_setting(config, "public_site_url", AlarmDesk::kDefaultSiteRoot));
  std::string camera = text_setting(config, "public_camera_host", AlarmDesk::kDefaultCameraHost);
  s.camera_root = without_trailing_slash(camera.find("://") == std::string::npos ? "https://" + camera : camera);
  s.repo_raw = without_trailing_slash(text_setting(config, "update_repo_raw_url", ""));
  return s;
}

std::vector<std::string> UpdateSites::manifest_urls() const {
  std::vector<std::string> out{site_root + "/version.json", camera_root + "/version.json"};
  if (!repo_raw.empty()) out.push_back(repo_raw + "/main/version.json");
  return out;
}

std::vector<std::string> UpdateSites::worker_package_urls() const {
  std::vector<std::string> out{site_root + "/download/Somnara_AI.zip", camera_root + "/download/Somnara_AI.zip"};
  if (!repo_raw.empty()) out.push_back(repo_raw + "/main/dist/Somnara_AI_v2.0_Commercial.zip");
  return out;
}

std::vector<std::string> UpdateSites::route_package_urls() const {
  std::vector<std::string> out{site_root + "/download/Somnara_AI.zip", camera_root + "/download/Somnara_AI.zip",
                               site_root + "/download/desktop-app"};
  if (!repo_raw.empty()) out.push_back(repo_raw + "/main/dist/Somnara_AI_v2.0_Commercial.zip");
  return out;
}

std::string UpdateSites::site_host() const {
  std::string h = site_root;
  if (size_t p = h.find("://"); p != std::string::npos) h = h.substr(p + 3);
  return h.substr(0, h.find('/'));
}

bool update_address_allowed(const std::string& url) {
  const std::string u = ascii_lower(url);
  if (u.rfind("https://", 0) == 0) return u.size() > 8;
  if (u.rfind("http://", 0) != 0) return false;
  std::string host = u.substr(7);
  host = host.substr(0, host.find_first_of("/?#"));
  if (host.find('@') != std::string::npos) return false;
  if (host.rfind("[::1]", 0) == 0) return host.size() == 5 || host[5] == ':';
  host = host.substr(0, host.find(':'));
  return host == "127.0.0.1" || host == "localhost";
}

HttpResponse fetch_small(const std::string& url, const HttpOptions& http, size_t max_bytes) {
  std::string body;
  bool too_large = false;
  HttpResponse r = http_get_stream(
      url,
      [&](const char* data, size_t n) {
        if (n > max_bytes - body.size()) {
          too_large = true;
          return false;
        }
        body.append(data, n);
        return true;
      },
      http);
  if (too_large) {
    r.transport_ok = false;
    r.error = "answer larger than " + std::to_string(max_bytes) + " bytes";
    return r;
  }
  r.body = std::move(body);
  return r;
}

std::optional<SignedManifest> fetch_signed_manifest(const std::vector<std::string>& urls,
                                                    const ManifestFetchOptions& options) {
  HttpOptions http{.timeout_s = options.timeout_s, .connect_timeout_s = options.timeout_s};
  for (const auto& url : urls) {
    if (!update_address_allowed(url)) continue;
    HttpResponse r = fetch_small(url, http);
    if (r.error.rfind("answer larger", 0) == 0) log_line(options.log_tag, "⚠️ Bản công bố quá lớn, bỏ qua: " + url);
    if (!r.transport_ok || r.status != 200) continue;
    Record manifest = r.json();
    if (!manifest.is_object() || !manifest.contains("version")) continue;
    HttpResponse sig = fetch_small(url + ".sig", http);
    if (!sig.transport_ok || sig.status != 200 || !verify_release(options.public_key, r.body, sig.body)) {
      log_line(options.log_tag, "⚠️ Bản công bố không có chữ ký hợp lệ, bỏ qua: " + url);
      continue;
    }
    return SignedManifest{std::move(manifest), std::move(r.body), url};
  }
  return std::nullopt;
}

}  // namespace somnara
