#pragma once
// The dashboard's route table: path templates with "{name}" (one segment) and "{name:path}" (the
// rest of the path, slashes included), a method set per row, typed query values, request records,
// uploads, and an access rule. Rows are matched in registration order; a path that matches no row
// answers 404, a path matched only under other methods 405, a body or query that does not fit 422
// (a JSON body that is not an object, on a row without a request record, 400),
// an unauthorised call to a guarded row 401, and an error escaping a handler 500.
//
// A row, a file and a stream, as a subsystem registers them (inside create_app, in table order):
//
//   routes.add({.methods = Methods::get,
//               .paths = {"/api/recordings/{filename:path}"},
//               .handler = [ctx](WebRequest& req) {
//                 auto file = resolve_inside(ctx->recordings_dir, req.path_param("filename"));
//                 return file ? WebResponse::file(*file) : WebResponse::not_found();
//               }});  // guarded by default
//   routes.add({.methods = Methods::get,
//               .paths = {"/video_feed"},
//               .handler = [ctx](WebRequest& req) {
//                 return WebResponse::stream("multipart/x-mixed-replace; boundary=frame",
//                                             [](StreamSink& out) { /* wait, then */ return out.write(part); });
//               },
//               .query = {{"annotated", QueryKind::boolean, true}},
//               .refusal_message = "..."});
//   routes.add({.methods = Methods::post, .paths = {"/api/config/toggle"}, .handler = ...,
//               .record = &records::config_toggle()});  // req.record() in the handler
#include "hubgate/http.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace somnara {

// A path template. Parameters never match an empty segment, "." or "..", a backslash or a NUL, so a
// percent-encoded "../" cannot take a parameter outside its folder.
class PathTemplate {
 public:
  explicit PathTemplate(std::string_view pattern);  // throws std::invalid_argument when malformed
  const std::string& pattern() const { return pattern_; }
  bool match(std::string_view path, std::vector<std::pair<std::string, std::string>>* params = nullptr) const;

 private:
  struct Segment {
    std::string text;  // literal text, or the parameter's name
    bool param = false;
    bool rest = false;  // {name:path}
  };
  std::string pattern_;
  std::vector<Segment> segments_;
};

// Exactly the method sets the dashboard uses. HEAD is answered only where a row says GET+HEAD.
enum class Methods { get, post, del, get_head };

// open: the handler decides (or checks nothing). guarded: only a local request, the access key, a
// family session token or the family PIN reaches the handler; anyone else gets 401 with the row's
// refusal record. Rows are guarded unless they say otherwise.
enum class Access { open, guarded };

enum class QueryKind { text, integer, boolean };

struct QueryParam {
  std::string name;
  QueryKind kind = QueryKind::text;
  Record default_value = nullptr;  // given to the handler when the query lacks the parameter
};

struct UploadField {
  std::string name;
  bool required = false;
};

using Handler = std::function<WebResponse(WebRequest&)>;

// The body a row takes unless it declares more: enough for any settings record. A body declared
// larger is refused with 413 before it is read; one that grows past the limit is cut off.
inline constexpr size_t kDefaultBodyLimit = 64 * 1024;
// The most of a body the server keeps in memory. A multipart form larger than this, on a row that
// takes files, goes to a temporary file as it arrives; any other body is never larger.
inline constexpr size_t kMemoryBodyLimit = size_t(1) << 20;

struct Route {
  Methods methods = Methods::get;
  std::vector<std::string> paths;  // one registration per path
  Handler handler;
  Access access = Access::guarded;
  const RecordType* record = nullptr;  // body validated into this record before the handler
  bool object_body = false;            // body must be one JSON object (handed over as is)
  // The handler reads the body itself (req.json_object_body()): an empty body reads as {}, any
  // other body must be one JSON object sent as JSON. Every row, declared or not, that receives a
  // JSON body of another shape answers 400 before its handler runs.
  bool reads_json = false;
  std::vector<QueryParam> query;
  std::vector<UploadField> uploads;
  bool html = false;  // answers an HTML page (documentation only)
  // Only a row that takes an uploaded file declares a larger limit, of its own size.
  size_t max_body_bytes = kDefaultBodyLimit;
  // The record of the 413 answer to a body over that limit; null: {"detail": "Payload Too Large"}.
  Record too_large_answer = nullptr;
  // For a row that takes files (a limit above kMemoryBodyLimit). Such a form is written to a
  // temporary file as it arrives, never gathered in memory: in spool_folder when it names one (the
  // folder the files end up in, so that storing them needs no second file system), else in the
  // server's spool folder. Before the body is read the server checks the caller's access (no
  // stranger writes a byte to disk), the uploads already in flight (ServerOptions) and then
  // admit_upload with the declared size (0 when sent in chunks), which returns the reason when the
  // destination has no room for it (507). Those refusals carry a Vietnamese reason, in the record
  // refusal_answer makes of it (null: {"detail": reason}).
  std::function<fs::path()> spool_folder;
  std::function<std::optional<std::string>(uint64_t declared_bytes)> admit_upload;
  std::function<Record(const std::string& reason)> refusal_answer;
  // The refusal's message for a guarded row; the record is {"status": "forbidden", "message": ...}.
  std::string refusal_message = "Yêu cầu mã PIN bảo vệ gia đình để truy cập.";
};

// Decides whether a request may reach a guarded row: the name of the credential that let it in
// ("" when none did). Uploads in flight are counted per credential as well as per visitor, so the
// name comes from what was checked, never from a value the client sent beside it.
using AccessCheck = std::function<std::string(const WebRequest&)>;
// Decides whether a browser origin may read answers with credentials (CORS).
using OriginCheck = std::function<bool(const WebRequest&, const std::string& origin)>;

class RouteTable {
 public:
  RouteTable();
  ~RouteTable();
  RouteTable(const RouteTable&) = delete;
  RouteTable& operator=(const RouteTable&) = delete;

  // Adds a row (fixed once the server has started: later additions throw std::logic_error).
  RouteTable& add(Route route);
  // Serves files of a folder below a path prefix for GET and HEAD, open to everyone. Mounts are
  // tried before the rows.
  RouteTable& mount(const std::string& prefix, const fs::path& folder);
  bool has_mount(const std::string& prefix) const;

  void set_access_check(AccessCheck check);
  // The credential that lets this request reach a guarded row ("" when none does).
  std::string credential(const WebRequest& req) const { return access_check_ ? access_check_(req) : std::string(); }
  void set_origin_check(OriginCheck check);
  void freeze();
  size_t size() const;

  // The row a request would reach (null when none takes it; the server then reads a body of up to
  // kDefaultBodyLimit for the 404 or 405 answer).
  const Route* row_for(const std::string& method, const std::string& path) const;
  // Whether a guarded row would let this request through (asked before its body is read).
  bool allows(const Route& row, const WebRequest& req) const;

  // Answers one request: matching, parameter filling, access, handler, CORS headers.
  WebResponse dispatch(WebRequest& req) const;

 private:
  struct Entry;
  struct Mount;
  WebResponse dispatch_inner(WebRequest& req) const;
  void add_cors(const WebRequest& req, WebResponse& res) const;
  std::vector<Entry> entries_;
  std::vector<Mount> mounts_;
  AccessCheck access_check_;
  OriginCheck origin_check_;
  bool frozen_ = false;
};

// The refusal record of guarded rows.
Record forbidden_record(const std::string& message);

}  // namespace somnara
