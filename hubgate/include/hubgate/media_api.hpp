#pragma once
// The dashboard's media rows: the health-event list, alert snapshots, event clips and their
// thumbnails, talkback, the lullaby player, the moments gallery (list, open, delete one or many,
// download many as one ZIP, montage video), Telegram sends of a montage or a clip, and the
// installation package.
//
// Every name a request sends for a file goes through resolve_media_file (resolve_moment_file for
// moments), so a row can only ever reach a regular file inside its own folder:
//
//   auto clip = resolve_media_file(ctx->recordings_dir, req.path_param("filename"));
//   if (!clip) return media_not_found();
//   return WebResponse::file(*clip, "video/mp4");
#include "hubgate/context.hpp"
#include "hubgate/routes.hpp"

#include <memory>
#include <optional>
#include <string_view>

namespace somnara {

// Finds the file a request names inside `folder`:
// 1. the name itself, when it resolves inside the folder (no absolute names, no "." or "..", no
//    backslash or NUL, still inside after links) and is a regular file;
// 2. otherwise the name's last "/"-part, compared exactly (no wildcards), first in the folder, then
//    in its sub-folders depth first in listing order. Folders whose names begin with "." and linked
//    folders are not entered; a match must again resolve inside the folder and be a regular file.
// So a bare name, or one under the wrong day folder, still finds its file. The answer is the
// file's real path; nothing when no such file lies inside the folder (folders are never answered).
std::optional<fs::path> resolve_media_file(const fs::path& folder, std::string_view name);

// A moment name as the dashboard sends it: "\" separators are accepted and leading "/" dropped
// before resolve_media_file looks in the moments folder.
std::optional<fs::path> resolve_moment_file(const fs::path& moments_dir, std::string_view name);

// The 404 answer of every media row for a name that names no file: {"error": "File not found"}.
WebResponse media_not_found();

// The gallery: every ".jpg" then ".png" photo below the moments folder (dot names, dot folders,
// linked folders and "rejected_backup" folders left out), newest first, as MomentEntry records.
// A photo that vanishes while it is listed is left out.
Record list_moments(const AppContext& ctx);

// The moments metadata file of the verifier (caption, score, flags per photo); an empty object
// without a verifier or when the file is missing or unreadable.
Record load_moments_metadata(const AppContext& ctx);

// Registers the media rows (all guarded), after the pages and live media.
void register_media_routes(RouteTable& routes, const std::shared_ptr<AppContext>& ctx);

}  // namespace somnara
