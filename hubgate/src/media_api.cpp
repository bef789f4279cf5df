// The media rows: events, alert snapshots, event clips, the installation package, and the one name
// resolver every media row uses. The moments rows live in media_moments.cpp.
#include "hubgate/media_api.hpp"

#include "alarmdesk/alarm_desk.hpp"
#include "clipvault/clip_vault.hpp"
#include "media_internal.hpp"

#include <sys/stat.h>

#include <string>

namespace somnara {

namespace {

// Folders nest far less deeply than this; the bound only keeps a pathological tree from exhausting
// the stack.
constexpr int kMaxSearchDepth = 64;

bool plain_component(std::string_view s) {
  return !s.empty() && s != "." && s != ".." && s.find('\0') == std::string_view::npos &&
         s.find('\\') == std::string_view::npos && s.find('/') == std::string_view::npos;
}

// The accepted answer for a found entry: inside the folder after links, and a regular file.
std::optional<fs::path> accept(const fs::path& folder, const fs::path& found) {
  auto real = resolve_inside(folder, found.lexically_relative(folder).generic_string());
  std::error_code ec;
  if (real && fs::is_regular_file(*real, ec)) return real;
  return std::nullopt;
}

std::optional<fs::path> search(const fs::path& folder, const fs::path& dir, const std::string& base, int depth) {
  struct stat st {};
  fs::path here = dir / base;
  if (::lstat(here.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
    if (auto hit = accept(folder, here)) return hit;
  if (depth >= kMaxSearchDepth) return std::nullopt;
  std::error_code ec;
  fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    std::error_code sec;
    // symlink_status: a linked folder is never entered, wherever it points.
    if (!fs::is_directory(it->symlink_status(sec))) continue;
    if (auto hit = search(folder, it->path(), base, depth + 1)) return hit;
  }
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> resolve_media_file(const fs::path& folder, std::string_view name) {
  if (name.empty()) return std::nullopt;
  std::error_code ec;
  if (auto direct = resolve_inside(folder, name); direct && fs::is_regular_file(*direct, ec)) return direct;
  auto slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  if (!plain_component(base)) return std::nullopt;
  const fs::path root = fs::absolute(folder, ec).lexically_normal();
  if (ec || !fs::is_directory(root, ec)) return std::nullopt;
  return search(root, root, std::string(base), 0);
}

std::optional<fs::path> resolve_moment_file(const fs::path& moments_dir, std::string_view name) {
  std::string clean(name);
  for (char& c : clean)
    if (c == '\\') c = '/';
  size_t start = clean.find_first_not_of('/');
  if (start == std::string::npos) return std::nullopt;
  return resolve_media_file(moments_dir, std::string_view(clean).substr(start));
}

WebResponse media_not_found() { return WebResponse::json(Record{{"error", "File not found"}}, 404); }

namespace {

const char kPackageName[] = "Somnara_AI_v1.0_Commercial.zip";

// The package placed beside the installation: in the installation folder, else in its parent.
std::optional<fs::path> find_package(const fs::path& base_dir) {
  fs::path base = base_dir.lexically_normal();
  if (base.has_filename() == false) base = base.parent_path();
  for (const fs::path& dir : {base, base.parent_path()}) {
    std::error_code ec;
    fs::path p = dir / kPackageName;
    if (fs::is_regular_file(p, ec)) return p;
  }
  return std::nullopt;
}

}  // namespace

void register_media_routes(RouteTable& routes, const std::shared_ptr<AppContext>& ctx) {
  // The health-event log, newest 50 first. Without an alert desk the request fails like any handler
  // error (500): the dashboard is always built with one.
  routes.add(Route{
      .methods = Methods::get,
      .paths = {"/api/events"},
      .handler =
          [ctx](WebRequest&) {
            if (!ctx->alarmdesk) throw std::runtime_error("no alert desk");
            Record list = Record::array();
            for (Record& e : ctx->alarmdesk->get_events()) list.push_back(std::move(e));
            return WebResponse::json(list);
          },
  });

  // An alert's photo; its day folder may be left out or wrong.
  routes.add(Route{
      .methods = Methods::get,
      .paths = {"/api/snapshots/{filename:path}"},
      .handler =
          [ctx](WebRequest& req) {
            auto file = resolve_media_file(ctx->snapshots_dir, req.path_param("filename"));
            return file ? WebResponse::file(*file) : media_not_found();
          },
  });

  routes.add(Route{
      .methods = Methods::get,
      .paths = {"/api/recordings"},
      .handler =
          [ctx](WebRequest&) {
            if (!ctx->clipvault) throw std::runtime_error("no recorder");
            Record list = Record::array();
            for (const RecordingEntry& e : ctx->clipvault->get_recordings()) list.push_back(e.to_json());
            return WebResponse::json(list);
          },
  });

  // A clip or its thumbnail. The type follows the name asked for, so the player gets "video/mp4"
  // for clips and the gallery "image/jpeg" for everything else.
  routes.add(Route{
      .methods = Methods::get,
      .paths = {"/api/recordings/{filename:path}"},
      .handler =
          [ctx](WebRequest& req) {
            const std::string name = req.path_param("filename");
            auto file = resolve_media_file(ctx->recordings_dir, name);
            if (!file) return media_not_found();
            return WebResponse::file(*file, name.ends_with(".mp4") ? "video/mp4" : "image/jpeg");
          },
  });

  register_talkback_routes(routes, ctx);
  register_music_routes(routes, ctx);
  register_moment_routes(routes, ctx);
  register_send_routes(routes, ctx);
  register_snapshot_routes(routes, ctx);

  routes.add(Route{
      .methods = Methods::get,
      .paths = {"/api/download/full-package"},
      .handler =
          [ctx](WebRequest&) {
            if (auto p = find_package(ctx->base_dir)) return WebResponse::file(*p, "application/zip", kPackageName);
            return WebResponse::json(Record{{"error", "Chưa tìm thấy tệp nén cài đặt"}}, 404);
          },
  });
}

}  // namespace somnara
