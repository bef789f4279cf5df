#pragma once
// The dashboard's system rows: the status overview of every component, the installed version,
// the check for a newer published version and the in-place update.
//
// The overview and both update rows are for the family only; the installed version is public.
// The in-place update installs only a release whose manifest the release key signed and whose
// package matches the signed SHA-256, and it shares the process-wide install lock with the
// self-update worker.
#include "hubgate/context.hpp"
#include "hubgate/routes.hpp"
#include "patchpilot/package_installer.hpp"
#include "patchpilot/release_key.hpp"

#include <memory>
#include <string>

namespace somnara {

struct UpdateRouteOptions {
  // The key releases must be signed with; only tests pass their own.
  std::string public_key = kReleasePublicKey;
  double check_timeout_s = 4;     // per address, for the update check
  double manifest_timeout_s = 5;  // per address, for the signed manifest of an update
  PackageInstallerOptions installer{.temp_prefix = "somnara_update_temp"};
};

// GET /api/status.
void register_status_route(RouteTable& routes, const std::shared_ptr<AppContext>& ctx);
// GET /api/system/version, GET /api/system/check_update, POST /api/system/perform_update.
void register_update_routes(RouteTable& routes, const std::shared_ptr<AppContext>& ctx, UpdateRouteOptions options);

}  // namespace somnara
