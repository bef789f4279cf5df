#pragma once
// Pieces shared by the media rows' source files.
#include "hubgate/context.hpp"
#include "hubgate/routes.hpp"

#include <memory>

namespace somnara {

// The moments rows: list, open, delete one, delete many, download many as one ZIP.
void register_moment_routes(RouteTable& routes, const std::shared_ptr<AppContext>& ctx);

}  // namespace somnara
