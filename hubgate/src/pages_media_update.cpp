// The installed version, the check for a newer published one, and the in-place update.
//
// The check only reports: it reads the published manifests as they are. The update installs only
// what the release key signed, through the same installer and install lock as the self-update
// worker, and nothing is restarted: the new files take effect at the next start.
#include "common/http_client.hpp"
#include "common/json_file.hpp"
#include "common/utf8.hpp"
#include "hubgate/system_routes.hpp"
#include "patchpilot/update_sources.hpp"
#include "patchpilot/version.hpp"

namespace somnara {

namespace {

Record installed_manifest(const AppContext& ctx) {
  JsonRead r = read_json_file(ctx.base_dir / "version.json");
  if (r.ok()) return r.value;
  return Record{{"version", "2.1.0"}, {"status", "latest"}, {"name", "Somnara AI Commercial Edition"}};
}

Record value_or(const Record& r, const char* key, Record def) {
  if (!r.is_object()) return def;
  auto it = r.find(key);
  return it != r.end() ? *it : def;
}

Record check_update(const AppContext& ctx, const UpdateRouteOptions& options) {
  const Record installed = installed_manifest(ctx);
  const Record current = value_or(installed, "version", "2.1.0");
  const UpdateSites sites = UpdateSites::from_config(ctx.load_config().config);
  bool has_update = false;
  Record remote = Record::object();
  const HttpOptions http{.timeout_s = options.check_timeout_s, .connect_timeout_s = options.check_timeout_s};
  for (const auto& url : sites.manifest_urls()) {
    if (!update_address_allowed(url)) continue;
    HttpResponse r = fetch_small(url, http);
    if (!r.transport_ok || r.status != 200) continue;
    Record published = r.json();
    if (!published.is_object()) continue;
    remote = std::move(published);
    has_update = to_tuple(value_or(remote, "version", current)) > to_tuple(current);
    break;  // the first 200 decides, even an empty record
  }
  const bool fetched = !remote.empty();
  return Record{{"has_update", fetched && has_update},
                {"current_version", current},
                {"latest_version", fetched ? value_or(remote, "version", current) : current},
                {"release_date", fetched ? value_or(remote, "release_date", "") : Record("")},
                {"features", fetched ? value_or(remote, "features", Record::array()) : Record::array()},
                {"download_url", fetched ? value_or(remote, "download_url", sites.site_root + "/#download")
                                         : Record(sites.site_root + "/#download")}};
}

Record update_failure(const std::string& message) { return Record{{"success", false}, {"message", message}}; }

Record perform_update(const AppContext& ctx, const UpdateRouteOptions& options) {
  auto lock = try_lock_install();
  if (!lock.owns_lock()) return update_failure("Đang có một bản cập nhật khác được cài đặt, vui lòng thử lại sau.");
  const UpdateSites sites = UpdateSites::from_config(ctx.load_config().config);
  auto signed_release = fetch_signed_manifest(
      sites.manifest_urls(),
      {.timeout_s = options.manifest_timeout_s, .public_key = options.public_key, .log_tag = ctx.log.tag()});
  if (!signed_release) return update_failure("Không tìm thấy bản cập nhật có chữ ký hợp lệ, không cài đặt.");
  PackageInstaller installer(ctx.base_dir, options.installer);
  std::error_code ec;
  if (fs::exists(ctx.base_dir / ".git", ec)) {
    GitOutcome git = installer.install_from_git(signed_release->manifest);
    switch (git.kind) {
      case GitOutcome::installed:
        return Record{
            {"success", true},
            {"method", "git"},
            {"message", "Đã cập nhật hệ thống thành công qua Git! Vui lòng khởi động lại Somnara để áp dụng bản mới."}};
      case GitOutcome::start_failed:
        return update_failure("Lỗi khi thực hiện git pull: " + git.detail);
      default:
        return update_failure("Lỗi Git: " + utf8_cut(git.detail, 100));
    }
  }
  const std::string host = sites.site_host();
  InstallOutcome out = installer.install_package(signed_release->manifest, sites.route_package_urls());
  switch (out.failure) {
    case InstallFailure::none:
      return Record{{"success", true},
                    {"method", "ota_zip"},
                    {"message", "Đã nâng cấp hệ thống thành công từ " + host +
                                    "! Toàn bộ dữ liệu cữ ngủ được bảo toàn 100%."}};
    case InstallFailure::no_source:
      return update_failure("Không thể kết nối máy chủ " + host + " để tải bản cập nhật.");
    case InstallFailure::hash_mismatch:
      return update_failure("Gói cập nhật không khớp mã SHA-256 đã công bố, không cài đặt.");
    case InstallFailure::unsafe_path:
      return update_failure("Gói cập nhật chứa đường dẫn không an toàn, không cài đặt.");
    case InstallFailure::error:
      break;
  }
  return update_failure("Lỗi cập nhật: " + out.detail);
}

}  // namespace

void register_update_routes(RouteTable& routes, const std::shared_ptr<AppContext>& ctx, UpdateRouteOptions options) {
  auto opts = std::make_shared<const UpdateRouteOptions>(std::move(options));
  routes.add(Route{
      .methods = Methods::get,
      .paths = {"/api/system/version"},
      .handler = [ctx](WebRequest&) { return WebResponse::json(installed_manifest(*ctx)); },
      .access = Access::open,  // public: the same record the site publishes
  });
  routes.add(Route{
      .methods = Methods::get,
      .paths = {"/api/system/check_update"},
      .handler = [ctx, opts](WebRequest&) { return WebResponse::json(check_update(*ctx, *opts)); },
  });
  routes.add(Route{
      .methods = Methods::post,
      .paths = {"/api/system/perform_update"},
      .handler = [ctx, opts](WebRequest&) { return WebResponse::json(perform_update(*ctx, *opts)); },
  });
}

}  // namespace somnara
