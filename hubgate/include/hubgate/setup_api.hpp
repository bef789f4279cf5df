#pragma once
// The settings page's rows: reading the configuration with its secrets masked and flipping one
// switch, which takes effect at once in the running components.
#include "hubgate/context.hpp"
#include "hubgate/routes.hpp"

#include <memory>
#include <string>

namespace somnara {

// The record as the page may see it: tokens and keys show only their last 4 characters, the access
// key and PIN nothing, the camera address no password. The stored file keeps the real values.
Record mask_config_secrets(const Record& config);

// Whether a key may be flipped by the switch row: the boolean settings, the two overlay switches and
// "language". Anything else (the access key, the PIN, tokens) must never become a boolean.
bool is_toggle_key(const std::string& key);

void register_setup_routes(RouteTable& routes, const std::shared_ptr<AppContext>& ctx);

}  // namespace somnara
