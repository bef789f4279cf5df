#include "common/http_client.hpp"

#include "common/ascii.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>
#include <mutex>

namespace somnara {

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Easy {
  CURL* h = nullptr;
  curl_slist* headers = nullptr;
  curl_mime* mime = nullptr;
  Easy() {
    global_init();
    h = curl_easy_init();
  }
  ~Easy() {
    if (mime) curl_mime_free(mime);
    if (headers) curl_slist_free_all(headers);
    if (h) curl_easy_cleanup(h);
  }
};

size_t write_string(char* ptr, size_t size, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(ptr, size * n);
  return size * n;
}

size_t write_file(char* ptr, size_t size, size_t n, void* ud) {
  return std::fwrite(ptr, size, n, static_cast<FILE*>(ud)) * size;
}

size_t header_cb(char* ptr, size_t size, size_t n, void* ud) {
  auto* map = static_cast<std::map<std::string, std::string>*>(ud);
  std::string line(ptr, size * n);
  size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = ascii_lower(line.substr(0, colon));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.pop_back();
    (*map)[name] = value;
  } else if (line.rfind("HTTP/", 0) == 0) {
    map->clear();  // a new response (after 100-continue or a redirect)
  }
  return size * n;
}

int cancel_cb(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(ud)->load() ? 1 : 0;
}

void apply_common(Easy& e, const std::string& url, const HttpOptions& o, HttpResponse& resp) {
  curl_easy_setopt(e.h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e.h, CURLOPT_NOSIGNAL, 1L);
  if (o.stall_timeout_s > 0) {
    curl_easy_setopt(e.h, CURLOPT_TIMEOUT_MS, 0L);
    curl_easy_setopt(e.h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e.h, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(o.stall_timeout_s + 0.5)));
  } else {
    curl_easy_setopt(e.h, CURLOPT_TIMEOUT_MS, static_cast<long>(o.timeout_s * 1000));
  }
  curl_easy_setopt(e.h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout_s * 1000));
  curl_easy_setopt(e.h, CURLOPT_FOLLOWLOCATION, o.follow_redirects ? 1L : 0L);
  curl_easy_setopt(e.h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(e.h, CURLOPT_SSL_VERIFYPEER, o.verify_tls ? 1L : 0L);
  curl_easy_setopt(e.h, CURLOPT_SSL_VERIFYHOST, o.verify_tls ? 2L : 0L);
  curl_easy_setopt(e.h, CURLOPT_HEADERFUNCTION, header_cb);
  curl_easy_setopt(e.h, CURLOPT_HEADERDATA, &resp.headers);
  curl_easy_setopt(e.h, CURLOPT_USERAGENT, "Somnara/1.0");
  if (o.cancel) {
    curl_easy_setopt(e.h, CURLOPT_XFERINFOFUNCTION, cancel_cb);
    curl_easy_setopt(e.h, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(o.cancel));
    curl_easy_setopt(e.h, CURLOPT_NOPROGRESS, 0L);
  }
  for (const auto& [k, v] : o.headers) e.headers = curl_slist_append(e.headers, (k + ": " + v).c_str());
}

void perform(Easy& e, HttpResponse& resp) {
  if (e.headers) curl_easy_setopt(e.h, CURLOPT_HTTPHEADER, e.headers);
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(e.h, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(e.h);
  if (rc != CURLE_OK) {
    resp.transport_ok = false;
    resp.error = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return;
  }
  resp.transport_ok = true;
  curl_easy_getinfo(e.h, CURLINFO_RESPONSE_CODE, &resp.status);
}

HttpResponse request(const std::string& url, const HttpOptions& o,
                     const std::function<void(Easy&)>& prepare) {
  HttpResponse resp;
  Easy e;
  if (!e.h) {
    resp.error = "curl init failed";
    return resp;
  }
  apply_common(e, url, o, resp);
  curl_easy_setopt(e.h, CURLOPT_WRITEFUNCTION, write_string);
  curl_easy_setopt(e.h, CURLOPT_WRITEDATA, &resp.body);
  prepare(e);
  perform(e, resp);
  return resp;
}

}  // namespace

Record HttpResponse::json() const {
  try {
    return Record::parse(body);
  } catch (...) {
    return nullptr;
  }
}

std::string url_encode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

namespace {
std::string encode_fields(const FormFields& f) {
  std::string out;
  for (const auto& [k, v] : f) {
    if (!out.empty()) out += '&';
    out += url_encode(k) + "=" + url_encode(v);
  }
  return out;
}
}  // namespace

std::string with_query(const std::string& url, const FormFields& params) {
  if (params.empty()) return url;
  return url + (url.find('?') == std::string::npos ? "?" : "&") + encode_fields(params);
}

HttpResponse http_get(const std::string& url, const HttpOptions& opts) {
  return request(url, opts, [](Easy& e) { curl_easy_setopt(e.h, CURLOPT_HTTPGET, 1L); });
}

HttpResponse http_post_raw(const std::string& url, const std::string& body, const std::string& content_type,
                           const HttpOptions& opts) {
  return request(url, opts, [&](Easy& e) {
    curl_easy_setopt(e.h, CURLOPT_POST, 1L);
    curl_easy_setopt(e.h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(e.h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    e.headers = curl_slist_append(e.headers, ("Content-Type: " + content_type).c_str());
    e.headers = curl_slist_append(e.headers, "Expect:");
  });
}

HttpResponse http_post_json(const std::string& url, const Record& body, const HttpOptions& opts) {
  return http_post_raw(url, dump_compact(body), "application/json", opts);
}

HttpResponse http_post_form(const std::string& url, const FormFields& fields, const HttpOptions& opts) {
  return http_post_raw(url, encode_fields(fields), "application/x-www-form-urlencoded", opts);
}

HttpResponse http_post_multipart(const std::string& url, const std::vector<MultipartPart>& parts,
                                 const HttpOptions& opts) {
  HttpResponse bad;
  for (const auto& p : parts) {
    if (!p.file_path.empty()) {
      std::FILE* f = std::fopen(p.file_path.c_str(), "rb");
      if (!f) {
        bad.error = "cannot open file for upload: " + p.file_path.filename().string();
        return bad;
      }
      std::fclose(f);
    }
  }
  return request(url, opts, [&](Easy& e) {
    e.mime = curl_mime_init(e.h);
    for (const auto& p : parts) {
      curl_mimepart* part = curl_mime_addpart(e.mime);
      curl_mime_name(part, p.name.c_str());
      if (!p.file_path.empty()) {
        curl_mime_filedata(part, p.file_path.c_str());
        std::string fn = p.filename.empty() ? p.file_path.filename().string() : p.filename;
        curl_mime_filename(part, fn.c_str());
      } else {
        curl_mime_data(part, p.value.data(), p.value.size());
        if (!p.filename.empty()) curl_mime_filename(part, p.filename.c_str());
      }
      if (!p.content_type.empty()) curl_mime_type(part, p.content_type.c_str());
    }
    curl_easy_setopt(e.h, CURLOPT_MIMEPOST, e.mime);
    e.headers = curl_slist_append(e.headers, "Expect:");
  });
}

HttpResponse http_download(const std::string& url, const std::filesystem::path& dest, const HttpOptions& opts) {
  HttpResponse resp;
  std::filesystem::path tmp = dest;
  tmp += ".part";
  std::FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) {
    resp.error = "cannot create download file";
    return resp;
  }
  Easy e;
  if (!e.h) {
    std::fclose(f);
    std::remove(tmp.c_str());
    resp.error = "curl init failed";
    return resp;
  }
  apply_common(e, url, opts, resp);
  curl_easy_setopt(e.h, CURLOPT_WRITEFUNCTION, write_file);
  curl_easy_setopt(e.h, CURLOPT_WRITEDATA, f);
  perform(e, resp);
  bool closed = std::fclose(f) == 0;
  std::error_code ec;
  if (resp.ok() && closed) {
    std::filesystem::rename(tmp, dest, ec);
    if (ec) {
      resp.error = "cannot move download into place: " + ec.message();
      resp.transport_ok = false;
      std::filesystem::remove(tmp, ec);
    }
  } else {
    if (resp.transport_ok && !closed) {
      resp.transport_ok = false;
      resp.error = "write failed";
    }
    std::filesystem::remove(tmp, ec);
  }
  return resp;
}

namespace {
struct StreamTarget {
  const BodySink* sink;
  CURL* h;
  bool refused = false;
};

size_t write_sink(char* ptr, size_t size, size_t n, void* ud) {
  auto* t = static_cast<StreamTarget*>(ud);
  if (size * n == 0) return 0;
  long status = 0;
  curl_easy_getinfo(t->h, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status >= 300) return size * n;  // an error page is not the body asked for
  if (!(*t->sink)(ptr, size * n)) {
    t->refused = true;
    return 0;  // libcurl ends the transfer with a write error
  }
  return size * n;
}
}  // namespace

HttpResponse http_get_stream(const std::string& url, const BodySink& sink, const HttpOptions& opts) {
  HttpResponse resp;
  Easy e;
  if (!e.h) {
    resp.error = "curl init failed";
    return resp;
  }
  apply_common(e, url, opts, resp);
  StreamTarget target{&sink, e.h};
  // A transfer that began over HTTPS never follows a redirect off it.
  if (url.rfind("https://", 0) == 0) curl_easy_setopt(e.h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(e.h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e.h, CURLOPT_WRITEFUNCTION, write_sink);
  curl_easy_setopt(e.h, CURLOPT_WRITEDATA, &target);
  perform(e, resp);
  if (target.refused) {
    resp.transport_ok = false;
    resp.error = "aborted by receiver";
  }
  return resp;
}

}  // namespace somnara
