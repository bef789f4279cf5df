// Request and response types, path templates, the route table and the HTTP server under it.
#include "core_server.hpp"
#include "hubgate/http.hpp"
#include "hubgate/routes.hpp"

#include "common/ascii.hpp"
#include "common/guard.hpp"
#include "common/http_client.hpp"
#include "common/log.hpp"
#include "common/process.hpp"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace somnara {

namespace {

const Logger& hub_log() {
  static const Logger log{"HubGate"};
  return log;
}

std::string trim_spaces(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return std::string(s.substr(b, e - b));
}

std::vector<std::string_view> split_path(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t slash = s.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, slash - start));
    start = slash + 1;
  }
}

// One path segment taken from a request for a parameter or a file name.
bool safe_segment(std::string_view seg) {
  if (seg.empty() || seg == "." || seg == "..") return false;
  for (char c : seg)
    if (c == '\\' || c == '\0') return false;
  return true;
}

bool safe_relative(std::string_view rest) {
  if (rest.empty()) return false;
  for (std::string_view seg : split_path(rest))
    if (!safe_segment(seg)) return false;
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// WebRequest

WebRequest::WebRequest(const httplib::Request& raw) : raw_(raw) {}

const std::string& WebRequest::method() const { return raw_.method; }
const std::string& WebRequest::path() const { return raw_.path; }
bool WebRequest::is_head() const { return raw_.method == "HEAD"; }
const std::string& WebRequest::peer_address() const { return raw_.remote_addr; }

bool WebRequest::has_header(std::string_view name) const { return raw_.has_header(std::string(name)); }

std::string WebRequest::header(std::string_view name, std::string_view def) const {
  std::string key(name);
  if (!raw_.has_header(key)) return std::string(def);
  return raw_.get_header_value(key);
}

bool WebRequest::has_query(std::string_view name) const { return raw_.has_param(std::string(name)); }

std::string WebRequest::query(std::string_view name, std::string_view def) const {
  std::string key(name);
  if (!raw_.has_param(key)) return std::string(def);
  return raw_.get_param_value(key);
}

std::string WebRequest::cookie(std::string_view name) const {
  auto range = raw_.headers.equal_range("Cookie");
  for (auto it = range.first; it != range.second; ++it) {
    std::string_view all = it->second;
    size_t start = 0;
    while (start <= all.size()) {
      size_t semi = all.find(';', start);
      std::string_view part = all.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start);
      size_t eq = part.find('=');
      if (eq != std::string_view::npos && trim_spaces(part.substr(0, eq)) == name) {
        std::string value = trim_spaces(part.substr(eq + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        return value;
      }
      if (semi == std::string_view::npos) break;
      start = semi + 1;
    }
  }
  return {};
}

const std::string& WebRequest::body() const { return raw_.body; }

Record WebRequest::json_object_body() const {
  try {
    Record r = Record::parse(raw_.body);
    if (r.is_object()) return r;
  } catch (const std::exception&) {
  }
  return Record::object();
}

std::string WebRequest::path_param(std::string_view name) const {
  for (const auto& [k, v] : path_params_)
    if (k == name) return v;
  return {};
}

const Record& WebRequest::arg(std::string_view name) const { return get_value(args_, name); }

const ValidatedRecord& WebRequest::record() const {
  if (!record_) throw std::logic_error("this route takes no request record");
  return *record_;
}

std::optional<UploadView> WebRequest::upload(std::string_view field) const {
  for (const UploadView& u : spooled_)
    if (u.field == field) return u;
  auto it = raw_.files.find(std::string(field));
  if (it == raw_.files.end()) return std::nullopt;
  return UploadView{it->second.name, it->second.filename, it->second.content_type, it->second.content};
}

std::vector<UploadView> WebRequest::uploads(std::string_view field) const {
  std::vector<UploadView> out;
  for (const UploadView& u : spooled_)
    if (u.field == field) out.push_back(u);
  auto range = raw_.files.equal_range(std::string(field));
  for (auto it = range.first; it != range.second; ++it)
    out.push_back({it->second.name, it->second.filename, it->second.content_type, it->second.content});
  return out;
}

std::optional<std::string> copy_upload(const UploadView& upload, int out) {
  auto write_all = [out](const char* data, size_t n) -> std::optional<std::string> {
    while (n > 0) {
      const ssize_t w = ::write(out, data, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return std::string("write failed: ") + std::strerror(w < 0 ? errno : EIO);
      data += w;
      n -= static_cast<size_t>(w);
    }
    return std::nullopt;
  };
  if (!upload.on_disk()) return write_all(upload.content.data(), upload.content.size());
  // The kernel copies between the files where it can; otherwise one block at a time.
  uint64_t done = 0;
  while (done < upload.length) {
    loff_t from = static_cast<loff_t>(upload.offset + done);
    const size_t want = static_cast<size_t>(std::min<uint64_t>(upload.length - done, uint64_t(1) << 30));
    const ssize_t n = ::copy_file_range(upload.file, &from, out, nullptr, want, 0);
    if (n > 0) {
      done += static_cast<uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return std::string("the upload ends early");
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
      return std::string("copy failed: ") + std::strerror(errno);
    std::vector<char> block(size_t(1) << 20);
    while (done < upload.length) {
      const size_t take = static_cast<size_t>(std::min<uint64_t>(upload.length - done, block.size()));
      const ssize_t r = ::pread(upload.file, block.data(), take, static_cast<off_t>(upload.offset + done));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return std::string("the upload cannot be read back");
      if (auto err = write_all(block.data(), static_cast<size_t>(r))) return err;
      done += static_cast<uint64_t>(r);
    }
  }
  return std::nullopt;
}

std::optional<std::string> read_upload(const UploadView& upload, size_t max_bytes) {
  if (upload.size() > max_bytes) return std::nullopt;
  if (!upload.on_disk()) return std::string(upload.content);
  std::string out(static_cast<size_t>(upload.length), '\0');
  if (pread_all(upload.file, out.data(), out.size(), upload.offset) != out.size()) return std::nullopt;
  return out;
}

// ---------------------------------------------------------------------------------------------
// Cookies, content types, names inside folders

std::string Cookie::to_header() const {
  std::string s = name + "=" + value;
  if (max_age) s += "; Max-Age=" + std::to_string(*max_age);
  if (!path.empty()) s += "; Path=" + path;
  if (http_only) s += "; HttpOnly";
  if (secure) s += "; Secure";
  if (!same_site.empty()) {
    std::string ss = same_site;
    ss[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(ss[0])));
    s += "; SameSite=" + ss;
  }
  return s;
}

std::string content_type_for(const fs::path& path) {
  static const std::map<std::string, std::string> kTypes = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".txt", "text/plain; charset=utf-8"},
      {".sh", "text/x-shellscript; charset=utf-8"},
      {".ps1", "text/plain; charset=utf-8"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
      {".wav", "audio/wav"},
      {".mp3", "audio/mpeg"},
      {".m4a", "audio/mp4"},
      {".ogg", "audio/ogg"},
      {".zip", "application/zip"},
      {".apk", "application/vnd.android.package-archive"},
      {".aab", "application/octet-stream"},
      {".pdf", "application/pdf"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
  };
  std::string ext = ascii_lower(path.extension().string());
  auto it = kTypes.find(ext);
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

std::optional<fs::path> resolve_inside(const fs::path& folder, std::string_view name) {
  if (name.empty() || name.front() == '/' || !safe_relative(name)) return std::nullopt;
  std::error_code ec;
  fs::path base = fs::weakly_canonical(fs::absolute(folder, ec), ec);
  if (ec) return std::nullopt;
  fs::path target = fs::weakly_canonical(base / fs::path(std::string(name)), ec);
  if (ec) return std::nullopt;
  // Links inside the folder may point anywhere; the resolved target must stay below the folder.
  auto b = base.begin(), t = target.begin();
  for (; b != base.end(); ++b, ++t)
    if (t == target.end() || *b != *t) return std::nullopt;
  if (t == target.end()) return std::nullopt;  // the folder itself
  return target;
}

// ---------------------------------------------------------------------------------------------
// WebResponse

struct WebResponse::OpenFile {
  int fd = -1;
  size_t size = 0;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

struct WebResponse::StreamState {
  StreamProducer producer;
  std::function<void()> on_close;
  ~StreamState() {
    if (on_close) guarded("HubGate", "❌ Lỗi khi đóng luồng: ", on_close);
  }
};

WebResponse WebResponse::json(const Record& body, int status) {
  WebResponse r;
  r.status_ = status;
  r.content_type_ = "application/json";
  r.body_ = dump_compact(body);
  return r;
}

WebResponse WebResponse::text(std::string body, std::string content_type, int status) {
  WebResponse r;
  r.status_ = status;
  r.content_type_ = std::move(content_type);
  r.body_ = std::move(body);
  return r;
}

WebResponse WebResponse::html(std::string body, int status) {
  return text(std::move(body), "text/html; charset=utf-8", status);
}

WebResponse WebResponse::bytes(std::string body, std::string content_type, int status) {
  return text(std::move(body), std::move(content_type), status);
}

WebResponse WebResponse::redirect(const std::string& location, int status) {
  WebResponse r = text("", "text/plain; charset=utf-8", status);
  r.set_header("Location", location);
  return r;
}

WebResponse WebResponse::file(const fs::path& path, std::string content_type, std::string download_name) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return not_found();
  auto f = std::make_shared<OpenFile>();
  f->fd = fd;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return not_found();
  f->size = static_cast<size_t>(st.st_size);
  WebResponse r;
  r.status_ = 200;
  r.content_type_ = content_type.empty() ? content_type_for(path) : std::move(content_type);
  r.file_ = std::move(f);
  r.set_header("Accept-Ranges", "bytes");
  if (!download_name.empty()) {
    // A plain ASCII fallback plus the exact UTF-8 name.
    std::string ascii;
    for (unsigned char c : download_name)
      ascii += (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') ? static_cast<char>(c) : '_';
    r.set_header("Content-Disposition",
                 "attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" + url_encode(download_name));
  }
  return r;
}

WebResponse WebResponse::stream(std::string content_type, StreamProducer producer, std::function<void()> on_close) {
  WebResponse r;
  r.status_ = 200;
  r.content_type_ = std::move(content_type);
  r.producer_ = std::make_shared<StreamState>();
  r.producer_->producer = std::move(producer);
  r.producer_->on_close = std::move(on_close);
  return r;
}

WebResponse WebResponse::not_found() { return json(Record{{"detail", "Not Found"}}, 404); }

WebResponse WebResponse::method_not_allowed(const std::string& allow) {
  WebResponse r = json(Record{{"detail", "Method Not Allowed"}}, 405);
  r.set_header("Allow", allow);
  return r;
}

WebResponse WebResponse::internal_error() { return json(Record{{"detail", "Internal Server Error"}}, 500); }

WebResponse& WebResponse::set_header(std::string name, std::string value) {
  headers_.emplace_back(std::move(name), std::move(value));
  return *this;
}

WebResponse& WebResponse::set_cookie(const Cookie& cookie) { return set_header("Set-Cookie", cookie.to_header()); }

std::string WebResponse::header(std::string_view name) const {
  if (ascii_iequals(name, "Content-Type")) return content_type_;
  for (const auto& [k, v] : headers_)
    if (ascii_iequals(k, name)) return v;
  return {};
}

namespace {

class ChunkSink final : public StreamSink {
 public:
  ChunkSink(httplib::DataSink& sink, const std::function<bool()>& server_open) : sink_(sink), open_(server_open) {}
  bool write(std::string_view data) override {
    if (failed_ || !open_()) return false;
    if (data.empty()) return true;  // an empty chunk would end the stream
    if (!sink_.write(data.data(), data.size())) failed_ = true;
    return !failed_;
  }
  bool open() const override { return !failed_ && open_(); }
  bool failed() const { return failed_; }

 private:
  httplib::DataSink& sink_;
  const std::function<bool()>& open_;
  bool failed_ = false;
};

// True when every requested byte range lies (at least partly) inside the file.
bool ranges_satisfiable(const httplib::Ranges& ranges, size_t size) {
  for (const auto& [first, last] : ranges) {
    if (first < 0 && last < 0) return false;
    if (first < 0) {
      if (last == 0 || size == 0) return false;
      continue;
    }
    if (static_cast<size_t>(first) >= size) return false;
    if (last >= 0 && last < first) return false;
  }
  return true;
}

}  // namespace

void WebResponse::apply(const httplib::Request& req, httplib::Response& res, std::function<bool()> server_open) const {
  // Only files answer byte ranges; the server would otherwise cut any other body to the range.
  auto& ranges = const_cast<httplib::Request&>(req).ranges;
  if (!file_) ranges.clear();

  res.status = status_;
  for (const auto& [k, v] : headers_) res.headers.emplace(k, v);
  // No page of this hub may be shown inside another site's frame: a page of any origin, opened on
  // a device at home (which needs no credentials), could otherwise lay the dashboard invisibly
  // under its own buttons and have a parent's click change a setting. The dashboard frames
  // nothing of its own. A page that states its own policy keeps it (it says the same).
  if (ascii_lower(content_type_).rfind("text/html", 0) == 0) {
    if (header("X-Frame-Options").empty()) res.headers.emplace("X-Frame-Options", "DENY");
    if (header("Content-Security-Policy").empty())
      res.headers.emplace("Content-Security-Policy", "frame-ancestors 'none'");
  }

  if (file_) {
    if (!ranges.empty() && !ranges_satisfiable(ranges, file_->size)) {
      ranges.clear();
      res.status = 416;
      res.set_header("Content-Range", "bytes */" + std::to_string(file_->size));
      res.set_content("", "text/plain");
      return;
    }
    if (status_ == 200 && !ranges.empty()) res.status = 206;
    auto f = file_;
    if (f->size == 0) {
      res.set_content("", content_type_);
      return;
    }
    res.set_content_provider(f->size, content_type_, [f](size_t offset, size_t length, httplib::DataSink& sink) {
      char buf[65536];
      size_t want = std::min(length, sizeof buf);
      ssize_t n = ::pread(f->fd, buf, want, static_cast<off_t>(offset));
      if (n <= 0) return false;  // the file shrank or failed: abort the answer
      return sink.write(buf, static_cast<size_t>(n));
    });
    return;
  }

  if (producer_) {
    auto state = producer_;
    auto open = std::move(server_open);
    res.set_chunked_content_provider(content_type_, [state, open](size_t, httplib::DataSink& sink) {
      if (!open()) return false;
      ChunkSink out(sink, open);
      bool more = false;
      try {
        more = state->producer(out);
      } catch (const std::exception& e) {
        hub_log()(std::string("❌ Lỗi luồng dữ liệu: ") + e.what());
        return false;
      } catch (...) {
        hub_log()("❌ Lỗi luồng dữ liệu không xác định");
        return false;
      }
      if (out.failed()) return false;
      if (!more) sink.done();
      return true;
    });
    return;
  }

  res.set_content(body_, content_type_);
}

// ---------------------------------------------------------------------------------------------
// Path templates

PathTemplate::PathTemplate(std::string_view pattern) : pattern_(pattern) {
  if (pattern.empty() || pattern.front() != '/') throw std::invalid_argument("path template must start with /: " + pattern_);
  if (pattern == "/") return;
  auto parts = split_path(pattern.substr(1));
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string_view p = parts[i];
    Segment seg;
    if (!p.empty() && p.front() == '{') {
      if (p.back() != '}' || p.size() < 3) throw std::invalid_argument("bad parameter in " + pattern_);
      std::string_view inner = p.substr(1, p.size() - 2);
      size_t colon = inner.find(':');
      seg.param = true;
      seg.text = std::string(inner.substr(0, colon));
      if (colon != std::string_view::npos) {
        if (inner.substr(colon + 1) != "path") throw std::invalid_argument("unknown converter in " + pattern_);
        if (i + 1 != parts.size()) throw std::invalid_argument("{name:path} must come last in " + pattern_);
        seg.rest = true;
      }
      if (seg.text.empty()) throw std::invalid_argument("unnamed parameter in " + pattern_);
    } else {
      if (p.find_first_of("{}") != std::string_view::npos) throw std::invalid_argument("stray brace in " + pattern_);
      seg.text = std::string(p);
    }
    segments_.push_back(std::move(seg));
  }
}

bool PathTemplate::match(std::string_view path, std::vector<std::pair<std::string, std::string>>* params) const {
  if (path.empty() || path.front() != '/') return false;
  if (segments_.empty()) return path == "/";
  std::string_view rest = path.substr(1);
  std::vector<std::pair<std::string, std::string>> found;
  for (size_t i = 0; i < segments_.size(); ++i) {
    const Segment& seg = segments_[i];
    if (seg.rest) {
      if (!safe_relative(rest)) return false;
      found.emplace_back(seg.text, std::string(rest));
      rest = {};
      break;
    }
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    bool last = i + 1 == segments_.size();
    if (last != (slash == std::string_view::npos)) return false;
    if (seg.param) {
      if (!safe_segment(part)) return false;
      found.emplace_back(seg.text, std::string(part));
    } else if (part != seg.text) {
      return false;
    }
    rest = last ? std::string_view{} : rest.substr(slash + 1);
  }
  if (params) *params = std::move(found);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Route table

struct RouteTable::Entry {
  PathTemplate path;
  std::shared_ptr<const Route> route;
};

struct RouteTable::Mount {
  std::string prefix;
  fs::path folder;
};

RouteTable::RouteTable() = default;
RouteTable::~RouteTable() = default;

Record forbidden_record(const std::string& message) {
  return Record{{"status", "forbidden"}, {"message", message}};
}

RouteTable& RouteTable::add(Route route) {
  if (frozen_) throw std::logic_error("routes cannot be added once the server runs");
  if (!route.handler) throw std::invalid_argument("route without handler");
  if (route.paths.empty()) throw std::invalid_argument("route without path");
  auto shared = std::make_shared<const Route>(std::move(route));
  for (const auto& p : shared->paths) entries_.push_back(Entry{PathTemplate(p), shared});
  return *this;
}

RouteTable& RouteTable::mount(const std::string& prefix, const fs::path& folder) {
  if (frozen_) throw std::logic_error("mounts cannot be added once the server runs");
  if (prefix.size() < 2 || prefix.front() != '/' || prefix.back() == '/')
    throw std::invalid_argument("bad mount prefix: " + prefix);
  mounts_.push_back(Mount{prefix, folder});
  return *this;
}

bool RouteTable::has_mount(const std::string& prefix) const {
  return std::any_of(mounts_.begin(), mounts_.end(), [&](const Mount& m) { return m.prefix == prefix; });
}

void RouteTable::set_access_check(AccessCheck check) { access_check_ = std::move(check); }
void RouteTable::set_origin_check(OriginCheck check) { origin_check_ = std::move(check); }
void RouteTable::freeze() { frozen_ = true; }
size_t RouteTable::size() const { return entries_.size(); }

namespace {

bool method_allowed(Methods m, const std::string& method) {
  switch (m) {
    case Methods::get: return method == "GET";
    case Methods::post: return method == "POST";
    case Methods::del: return method == "DELETE";
    case Methods::get_head: return method == "GET" || method == "HEAD";
  }
  return false;
}

void add_allowed(Methods m, std::set<std::string>& allow) {
  switch (m) {
    case Methods::get: allow.insert("GET"); break;
    case Methods::post: allow.insert("POST"); break;
    case Methods::del: allow.insert("DELETE"); break;
    case Methods::get_head:
      allow.insert("GET");
      allow.insert("HEAD");
      break;
  }
}

std::string join(const std::set<std::string>& s) {
  std::string out;
  for (const auto& x : s) out += (out.empty() ? "" : ", ") + x;
  return out;
}

std::optional<Record> convert_query(const std::string& text, QueryKind kind, FieldError& err) {
  switch (kind) {
    case QueryKind::text: return Record(text);
    case QueryKind::integer: {
      std::string t = trim_spaces(text);
      size_t i = (!t.empty() && (t[0] == '-' || t[0] == '+')) ? 1 : 0;
      bool digits = i < t.size() && std::all_of(t.begin() + static_cast<long>(i), t.end(), [](char c) {
                      return std::isdigit(static_cast<unsigned char>(c));
                    });
      if (digits && t.size() <= 18) return Record(static_cast<int64_t>(std::stoll(t)));
      err.type = "int_parsing";
      err.msg = "Input should be a valid integer, unable to parse string as an integer";
      return std::nullopt;
    }
    case QueryKind::boolean: {
      std::string t = ascii_lower(trim_spaces(text));
      for (const char* w : {"1", "on", "t", "true", "y", "yes"})
        if (t == w) return Record(true);
      for (const char* w : {"0", "off", "f", "false", "n", "no"})
        if (t == w) return Record(false);
      err.type = "bool_parsing";
      err.msg = "Input should be a valid boolean, unable to interpret input";
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// "scheme://host[:port]" of a Referer; empty when it names none.
std::string referer_origin(const std::string& url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos || scheme_end == 0) return {};
  auto host_end = url.find_first_of("/?#", scheme_end + 3);
  std::string origin = url.substr(0, host_end);
  return origin.size() > scheme_end + 3 ? origin : std::string();
}

// application/json or any application/...+json, parameters allowed.
bool is_json_content_type(const std::string& value) {
  std::string t = ascii_lower(trim_spaces(std::string_view(value).substr(0, value.find(';'))));
  if (t == "application/json") return true;
  return t.rfind("application/", 0) == 0 && t.size() > 17 && t.compare(t.size() - 5, 5, "+json") == 0;
}

// An empty (or blank) body, or one JSON object.
bool is_json_object_text(const std::string& body) {
  if (ascii_trim(body).empty()) return true;
  const Record parsed = Record::parse(body, nullptr, /*allow_exceptions=*/false);
  return !parsed.is_discarded() && parsed.is_object();
}

bool changes_state(const std::string& method) { return method != "GET" && method != "HEAD" && method != "OPTIONS"; }

}  // namespace

const Route* RouteTable::row_for(const std::string& method, const std::string& path) const {
  for (const Entry& e : entries_)
    if (method_allowed(e.route->methods, method) && e.path.match(path)) return e.route.get();
  return nullptr;
}

bool RouteTable::allows(const Route& row, const WebRequest& req) const {
  return row.access == Access::open || !credential(req).empty();
}

WebResponse RouteTable::dispatch(WebRequest& req) const {
  WebResponse res;
  try {
    res = dispatch_inner(req);
  } catch (const std::exception& e) {
    hub_log()("❌ Lỗi xử lý " + req.method() + " " + req.path() + ": " + e.what());
    res = WebResponse::internal_error();
  } catch (...) {
    hub_log()("❌ Lỗi xử lý " + req.method() + " " + req.path() + ": lỗi không xác định");
    res = WebResponse::internal_error();
  }
  try {
    add_cors(req, res);
  } catch (...) {
  }
  return res;
}

void RouteTable::add_cors(const WebRequest& req, WebResponse& res) const {
  if (!req.has_header("Origin")) return;
  // A public answer that already allows every origin (without credentials) keeps its own header.
  if (!res.header("Access-Control-Allow-Origin").empty()) return;
  std::string origin = req.header("Origin");
  res.set_header("Vary", "Origin");
  if (origin_check_ && origin_check_(req, origin)) {
    res.set_header("Access-Control-Allow-Origin", origin);
    res.set_header("Access-Control-Allow-Credentials", "true");
  }
}

WebResponse RouteTable::dispatch_inner(WebRequest& req) const {
  const std::string& method = req.method();
  const std::string& path = req.path();

  // A browser's preflight before a cross-origin call.
  if (method == "OPTIONS" && req.has_header("Origin") && req.has_header("Access-Control-Request-Method")) {
    std::string origin = req.header("Origin");
    if (!origin_check_ || !origin_check_(req, origin))
      return WebResponse::text("Disallowed CORS origin", "text/plain; charset=utf-8", 400);
    WebResponse r = WebResponse::text("OK", "text/plain; charset=utf-8", 200);
    r.set_header("Access-Control-Allow-Methods", "DELETE, GET, HEAD, OPTIONS, POST");
    if (req.has_header("Access-Control-Request-Headers"))
      r.set_header("Access-Control-Allow-Headers", req.header("Access-Control-Request-Headers"));
    r.set_header("Access-Control-Max-Age", "600");
    return r;
  }

  // A page of another site may make the browser send a simple request with the family's cookies
  // or from inside the home network; whatever such a request would change, it is refused. The
  // Origin decides, else the Referer; a request with neither did not come from a foreign page.
  if (changes_state(method) && (req.has_header("Origin") || req.has_header("Referer"))) {
    std::string source = req.has_header("Origin") ? req.header("Origin") : referer_origin(req.header("Referer"));
    if (!origin_check_ || !origin_check_(req, source))
      return WebResponse::json(Record{{"detail", "Cross-site request refused"}}, 403);
  }

  for (const Mount& m : mounts_) {
    if (path != m.prefix && path.compare(0, m.prefix.size() + 1, m.prefix + "/") != 0) continue;
    if (method != "GET" && method != "HEAD") return WebResponse::method_not_allowed("GET, HEAD");
    if (path.size() <= m.prefix.size() + 1) return WebResponse::not_found();
    auto target = resolve_inside(m.folder, std::string_view(path).substr(m.prefix.size() + 1));
    std::error_code ec;
    if (!target || !fs::is_regular_file(*target, ec)) return WebResponse::not_found();
    return WebResponse::file(*target);
  }

  const Entry* chosen = nullptr;
  std::vector<std::pair<std::string, std::string>> params;
  std::set<std::string> allow;
  for (const Entry& e : entries_) {
    std::vector<std::pair<std::string, std::string>> p;
    if (!e.path.match(path, &p)) continue;
    if (method_allowed(e.route->methods, method)) {
      chosen = &e;
      params = std::move(p);
      break;
    }
    add_allowed(e.route->methods, allow);
  }
  if (!chosen) return allow.empty() ? WebResponse::not_found() : WebResponse::method_not_allowed(join(allow));
  const Route& route = *chosen->route;
  req.set_path_params(std::move(params));

  if (!allows(route, req)) return WebResponse::json(forbidden_record(route.refusal_message), 401);

  std::vector<FieldError> errors;
  Record args = Record::object();
  for (const QueryParam& q : route.query) {
    if (!req.has_query(q.name)) {
      args[q.name] = q.default_value;
      continue;
    }
    std::string text = req.query(q.name);
    FieldError err{{"query", q.name}, "", "", Record(text), true};
    if (auto v = convert_query(text, q.kind, err)) args[q.name] = *v;
    else errors.push_back(std::move(err));
  }
  req.set_args(std::move(args));

  // A JSON row reads only a JSON body: a form or plain text is what a foreign page can send
  // without asking the browser first.
  const bool json_sent = is_json_content_type(req.header("Content-Type"));
  if ((route.record || route.object_body || route.reads_json) && !req.body().empty() && !json_sent)
    return WebResponse::json(Record{{"detail", "Unsupported Media Type"}}, 415);

  // A row that reads the body itself must never take a list, a number or broken text for an empty
  // object and act on its defaults (a note nobody wrote, a list of nothing): refused before the
  // handler, whether or not the row says it reads JSON.
  if (!route.record && !route.object_body && (route.reads_json || json_sent) && !is_json_object_text(req.body()))
    return WebResponse::json(Record{{"success", false}, {"error", "Dữ liệu gửi lên phải là một đối tượng JSON"}}, 400);

  if (route.record) {
    RecordValidation v = validate_record(req.body(), *route.record);
    if (v.ok()) req.set_record(std::move(*v.record));
    else errors.insert(errors.end(), v.errors.begin(), v.errors.end());
  } else if (route.object_body) {
    std::optional<Record> parsed;
    try {
      parsed = Record::parse(req.body());
    } catch (const std::exception&) {
    }
    if (!parsed) errors.push_back(FieldError{{"body"}, "json_invalid", "JSON decode error"});
    else if (!parsed->is_object())
      errors.push_back(FieldError{{"body"}, "dict_type", "Input should be a valid dictionary"});
    else req.set_object_body(std::move(*parsed));
  }

  for (const UploadField& u : route.uploads)
    if (u.required && !req.upload(u.name)) errors.push_back(FieldError{{"body", u.name}, "missing", "Field required"});

  if (!errors.empty()) {
    Record detail = Record::array();
    for (const auto& e : errors) detail.push_back(e.to_json());
    return WebResponse::json(Record{{"detail", detail}}, 422);
  }
  return route.handler(req);
}

}  // namespace somnara
