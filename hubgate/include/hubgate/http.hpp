#pragma once
// The request and response types every route handler works with. They hide the HTTP server
// library: a handler reads headers, cookies, query values, path parameters, a validated record or
// uploads from an WebRequest and returns an WebResponse (JSON, text, a file, a redirect or a
// stream that runs until the client leaves).
#include "common/record.hpp"
#include "hubgate/request_records.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace somnara {

namespace fs = std::filesystem;

// One uploaded file of a multipart body; views into the request, valid while the handler runs.
// A small form's files are in memory (`content`); a large form was written to a temporary file as
// it arrived, and its files are ranges of that open file (`file`, `offset`, `length`; `content` is
// then empty). copy_upload and read_upload take either.
struct UploadView {
  std::string_view field;
  std::string_view filename;
  std::string_view content_type;
  std::string_view content;
  int file = -1;
  uint64_t offset = 0;
  uint64_t length = 0;
  bool on_disk() const { return file >= 0; }
  uint64_t size() const { return on_disk() ? length : content.size(); }
};

// Writes an upload's bytes to the open file `out` at its current position, in blocks (a file on
// disk never passes through memory whole). Returns the reason on failure.
std::optional<std::string> copy_upload(const UploadView& upload, int out);
// An upload's bytes in memory, for a file a handler needs whole; nothing when it is larger than
// max_bytes or cannot be read.
std::optional<std::string> read_upload(const UploadView& upload, size_t max_bytes);

class WebRequest {
 public:
  explicit WebRequest(const httplib::Request& raw);

  const std::string& method() const;
  const std::string& path() const;  // percent-decoded, without the query
  bool is_head() const;
  // The TCP peer's address as the socket reports it ("" when unknown).
  const std::string& peer_address() const;

  // Header names compare without regard to case.
  bool has_header(std::string_view name) const;
  std::string header(std::string_view name, std::string_view def = {}) const;

  bool has_query(std::string_view name) const;
  std::string query(std::string_view name, std::string_view def = {}) const;  // first value

  // The cookie's value from the Cookie header(s); empty when absent.
  std::string cookie(std::string_view name) const;

  const std::string& body() const;
  // The body as a JSON object; anything else (no body, not JSON, not an object) gives {}.
  // For handlers that read their body themselves.
  Record json_object_body() const;

  // Filled by the route table before the handler runs.
  std::string path_param(std::string_view name) const;           // "" when the route has none
  const Record& arg(std::string_view name) const;                // declared query value, converted
  bool has_record() const { return record_.has_value(); }
  const ValidatedRecord& record() const;                          // the route's validated body
  const Record& object_body() const { return object_body_; }      // the route's free-form object body
  std::optional<UploadView> upload(std::string_view field) const;  // first file of that field
  std::vector<UploadView> uploads(std::string_view field) const;

  const httplib::Request& raw() const { return raw_; }

  // Route-table internals.
  void set_path_params(std::vector<std::pair<std::string, std::string>> p) { path_params_ = std::move(p); }
  void set_args(Record args) { args_ = std::move(args); }
  void set_record(ValidatedRecord r) { record_ = std::move(r); }
  void set_object_body(Record r) { object_body_ = std::move(r); }
  // The files of a form the server kept on disk; `keep` holds them readable while the request lives.
  void set_spooled_uploads(std::shared_ptr<const void> keep, std::vector<UploadView> parts) {
    spool_keep_ = std::move(keep);
    spooled_ = std::move(parts);
  }

 private:
  const httplib::Request& raw_;
  std::vector<std::pair<std::string, std::string>> path_params_;
  Record args_ = Record::object();
  std::optional<ValidatedRecord> record_;
  Record object_body_ = Record::object();
  std::shared_ptr<const void> spool_keep_;
  std::vector<UploadView> spooled_;
};

struct Cookie {
  std::string name;
  std::string value;
  std::optional<long> max_age;  // seconds; none: a session cookie
  std::string path = "/";
  bool http_only = false;
  bool secure = false;
  std::string same_site = "lax";  // "lax", "strict", "none" or empty to leave out
  std::string to_header() const;
};

// Where a stream writes. write() is false once the client has gone or the server is stopping.
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  virtual bool write(std::string_view data) = 0;
  // False once the server is shutting down; long waits inside a producer should check it.
  virtual bool open() const = 0;
};

// Called again and again on the connection's worker thread. Each call should write the next piece
// (waiting for it as needed) and return true, or return false to end the stream cleanly.
using StreamProducer = std::function<bool(StreamSink&)>;

class WebResponse {
 public:
  WebResponse() = default;

  static WebResponse json(const Record& body, int status = 200);
  static WebResponse text(std::string body, std::string content_type = "text/plain; charset=utf-8",
                           int status = 200);
  static WebResponse html(std::string body, int status = 200);
  static WebResponse bytes(std::string body, std::string content_type, int status = 200);
  static WebResponse redirect(const std::string& location, int status = 302);
  // Sends a file (byte ranges honoured). A file that cannot be opened gives the 404 answer.
  // Without a content type one is chosen from the extension; a download name adds an attachment
  // Content-Disposition.
  static WebResponse file(const fs::path& path, std::string content_type = {}, std::string download_name = {});
  // A chunked stream. on_close runs once when the stream ends for any reason (client gone, producer
  // done, server stopping, or the answer never sent).
  static WebResponse stream(std::string content_type, StreamProducer producer, std::function<void()> on_close = {});

  // The answers the route table gives itself.
  static WebResponse not_found();
  static WebResponse method_not_allowed(const std::string& allow);
  static WebResponse internal_error();

  WebResponse& set_header(std::string name, std::string value);
  WebResponse& set_cookie(const Cookie& cookie);

  int status() const { return status_; }
  const std::string& body() const { return body_; }
  const std::string& content_type() const { return content_type_; }
  std::string header(std::string_view name) const;  // first value, case-insensitive; "" when absent
  bool is_stream() const { return producer_ != nullptr; }
  bool is_file() const { return file_ != nullptr; }

  // Writes this answer into the server's response (route-table internal).
  void apply(const httplib::Request& req, httplib::Response& res, std::function<bool()> server_open) const;

 private:
  struct OpenFile;
  struct StreamState;
  int status_ = 200;
  std::string content_type_ = "application/json";
  std::string body_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::shared_ptr<OpenFile> file_;
  std::shared_ptr<StreamState> producer_;
};

// The media type for a file name's extension ("application/octet-stream" when unknown).
std::string content_type_for(const fs::path& path);

// Resolves a name from a request inside a folder: no absolute names, no "." or ".." parts, no
// backslashes or NULs, and after following links the result must still lie inside the folder.
// Returns nothing otherwise (the caller answers 404). The file need not exist.
std::optional<fs::path> resolve_inside(const fs::path& folder, std::string_view name);

}  // namespace somnara
