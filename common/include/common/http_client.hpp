#pragma once
// Outbound HTTP through libcurl. Errors are values; URLs (which may hold tokens) never appear in
// the error texts this returns.
#include "common/record.hpp"

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace somnara {

struct HttpOptions {
  double timeout_s = 30;          // whole request
  double connect_timeout_s = 10;  // connection set-up
  // When > 0: the transfer fails after this many seconds without data, and timeout_s no longer
  // bounds the whole request (large downloads on a slow line still finish).
  double stall_timeout_s = 0;
  bool follow_redirects = false;
  bool verify_tls = true;
  std::vector<std::pair<std::string, std::string>> headers;
  // When set, the transfer is abandoned soon after the flag turns true (libcurl checks it at least
  // about once a second, also while waiting for a held answer such as a long poll).
  const std::atomic<bool>* cancel = nullptr;
};

struct HttpResponse {
  bool transport_ok = false;  // a response arrived (any status)
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string error;                          // transport error, without the URL
  bool ok() const { return transport_ok && status >= 200 && status < 300; }
  // The body parsed as JSON, or null when it is not JSON.
  Record json() const;
};

struct MultipartPart {
  std::string name;
  std::string value;         // contents (used when file_path is empty)
  std::filesystem::path file_path;  // send this file's contents
  std::string filename;      // filename attribute; defaults to file_path's name
  std::string content_type;  // optional
};

using FormFields = std::vector<std::pair<std::string, std::string>>;

// Appends URL-encoded query parameters to a URL.
std::string with_query(const std::string& url, const FormFields& params);
std::string url_encode(const std::string& s);

HttpResponse http_get(const std::string& url, const HttpOptions& opts = {});
HttpResponse http_post_json(const std::string& url, const Record& body, const HttpOptions& opts = {});
HttpResponse http_post_form(const std::string& url, const FormFields& fields, const HttpOptions& opts = {});
HttpResponse http_post_multipart(const std::string& url, const std::vector<MultipartPart>& parts,
                                 const HttpOptions& opts = {});
HttpResponse http_post_raw(const std::string& url, const std::string& body, const std::string& content_type,
                           const HttpOptions& opts = {});
// Streams the body into a file (written to a temporary name, renamed on success). The file is
// kept only for a 2xx answer; the response body stays empty.
HttpResponse http_download(const std::string& url, const std::filesystem::path& dest, const HttpOptions& opts = {});
// Streams the body of a GET to `sink` piece by piece as it arrives (never held whole); a sink that
// returns false abandons the transfer (transport_ok false, error "aborted by receiver"). The
// response body stays empty. `sink` sees only the body of a final 2xx answer; other bodies are
// dropped.
using BodySink = std::function<bool(const char* data, size_t n)>;
HttpResponse http_get_stream(const std::string& url, const BodySink& sink, const HttpOptions& opts = {});

}  // namespace somnara
