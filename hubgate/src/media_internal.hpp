#pragma once
// Pieces shared by the media rows' source files.
#include "hubgate/context.hpp"
#include "hubgate/routes.hpp"

#include <memory>

namespace somnara {

// How a media row's background job prints an error it did not handle itself.
inline constexpr const char* kJobError = "❌ Lỗi công việc nền: ";

// A request body that must be one JSON object; throws with the reason shown to the page otherwise
// (WebRequest::json_object_body is the lenient form that gives {} instead).
Record require_object_body(const std::string& body);

// The moments rows: list, open, delete one, delete many, download many as one ZIP.
void register_moment_routes(RouteTable& routes, const std::shared_ptr<AppContext>& ctx);
// The lullaby player's rows: list, play, settings, stop, upload, delete.
void register_music_routes(RouteTable& routes, const std::shared_ptr<AppContext>& ctx);
// The montage of chosen moments and the Telegram send of a recording.
void register_send_routes(RouteTable& routes, const std::shared_ptr<AppContext>& ctx);
// A parent's voice message played through this computer's speaker.
void register_talkback_routes(RouteTable& routes, const std::shared_ptr<AppContext>& ctx);
// The snapshot button: the crib's frame kept as a moment now, judged and announced afterwards.
void register_snapshot_routes(RouteTable& routes, const std::shared_ptr<AppContext>& ctx);

}  // namespace somnara
