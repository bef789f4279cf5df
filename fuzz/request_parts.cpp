// The pieces a route reads from a request: byte ranges, query strings, cookies, path parameters
// and the file a name resolves to inside a folder.
//
// The input is four lines: a Range header value, a query string, a Cookie header value and a
// request path (missing lines are empty).
//
// Invariants: no crash and no error escaping the route table (a 500); a satisfiable range yields
// a 206 whose every span lies inside the file, an unsatisfiable one a 416 naming the size; a query
// value reads back as the route's declared kind or the row answers 422; a cookie value never holds
// the separator and a cookie written from clean parts reads back; a path parameter is never empty,
// "." or "..", and holds no backslash or NUL; a name that resolves stays strictly inside its
// folder, links included.
#include "core_wire.hpp"
#include "fuzz_check.hpp"
#include "hubgate/routes.hpp"

#include <httplib.h>

#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>

using namespace somnara;
namespace fs = std::filesystem;

namespace {

struct Fixture {
  fs::path dir;
  std::array<fs::path, 3> files;  // 0, 1 and 3000 bytes
  RouteTable routes;
  std::array<PathTemplate, 4> templates{PathTemplate("/files/{name:path}"), PathTemplate("/t/{id}/x"),
                                        PathTemplate("/a/{x}/{y}"), PathTemplate("/")};

  Fixture() {
    char tmpl[] = "/tmp/somnara-fuzz-parts-XXXXXX";
    dir = ::mkdtemp(tmpl);
    fs::create_directories(dir / "root" / "sub");
    const size_t sizes[] = {0, 1, 3000};
    for (size_t i = 0; i < 3; ++i) {
      files[i] = dir / "root" / ("f" + std::to_string(i));
      std::ofstream(files[i], std::ios::binary) << std::string(sizes[i], 'x');
    }
    fs::create_directories(dir / "outside");
    std::ofstream(dir / "outside" / "secret") << "s";
    fs::create_directory_symlink(dir / "outside", dir / "root" / "out");
    fs::create_symlink(dir / "outside" / "secret", dir / "root" / "sub" / "link");
    fs::create_symlink("../f1", dir / "root" / "sub" / "inner");

    routes.add({.methods = Methods::get,
                .paths = {"/q"},
                .handler = [](WebRequest&) { return WebResponse::json(Record{{"ok", true}}); },
                .access = Access::open,
                .query = {{"n", QueryKind::integer, 0}, {"b", QueryKind::boolean, false}, {"t", QueryKind::text, ""}}});
    routes.freeze();
  }
};

Fixture& fixture() {
  static Fixture* f = new Fixture();
  return *f;
}

std::vector<std::string_view> lines_of(std::string_view in, size_t n) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < n) {
    size_t nl = in.find('\n');
    if (nl == std::string_view::npos) break;
    out.push_back(in.substr(0, nl));
    in.remove_prefix(nl + 1);
  }
  out.push_back(in);
  out.resize(n);
  return out;
}

void check_ranges(const std::string& value) {
  httplib::Ranges ranges;
  if (!httplib::detail::parse_range_header(value, ranges)) return;
  for (const fs::path& file : fixture().files) {
    const size_t size = fs::file_size(file);
    httplib::Request req;
    req.method = "GET";
    req.ranges = ranges;
    httplib::Response res;
    WebResponse::file(file).apply(req, res, [] { return true; });
    if (res.status == 206) {
      FUZZ_CHECK(!req.ranges.empty() && size > 0);
      for (const auto& [first, last] : req.ranges) {
        auto [from, to] = range_span(first, last, size);
        FUZZ_CHECK(from <= to && to < size);
      }
    } else if (res.status == 416) {
      FUZZ_CHECK(res.get_header_value("Content-Range") == "bytes */" + std::to_string(size));
    } else {
      FUZZ_CHECK(res.status == 200 && req.ranges.empty());
    }
  }
}

void check_query(const std::string& text) {
  httplib::Request req;
  req.method = "GET";
  req.path = "/q";
  httplib::detail::parse_query_text(text, req.params);
  WebRequest web(req);
  for (const auto& [k, v] : req.params) FUZZ_CHECK(web.has_query(k));
  const WebResponse res = fixture().routes.dispatch(web);
  FUZZ_CHECK(res.status() == 200 || res.status() == 422);
  if (res.status() == 200) {
    FUZZ_CHECK(web.arg("n").is_number_integer());
    FUZZ_CHECK(web.arg("b").is_boolean());
    FUZZ_CHECK(web.arg("t").is_string());
  }
}

void check_cookies(const std::string& header) {
  httplib::Request req;
  req.headers.emplace("Cookie", header);
  WebRequest web(req);
  // Every name the header carries reads back a value without the separator.
  for (size_t at = 0; at <= header.size();) {
    size_t semi = header.find(';', at);
    std::string part = header.substr(at, semi == std::string::npos ? std::string::npos : semi - at);
    if (size_t eq = part.find('='); eq != std::string::npos)
      FUZZ_CHECK(web.cookie(part.substr(0, eq)).find(';') == std::string::npos);
    if (semi == std::string::npos) break;
    at = semi + 1;
  }
  // A cookie written from clean parts reads back exactly.
  std::string value;
  for (char c : header)
    if (c != ';' && c != ' ' && c != '\t' && c != '"' && c != '=') value += c;
  httplib::Request built;
  built.headers.emplace("Cookie", "other=1; sid=" + value + "; last=2");
  FUZZ_CHECK(WebRequest(built).cookie("sid") == value);
}

void check_param(std::string_view v, bool rest) {
  if (rest) {
    FUZZ_CHECK(!v.empty());
    for (size_t at = 0; at <= v.size();) {
      size_t slash = v.find('/', at);
      std::string_view seg = v.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
      FUZZ_CHECK(!seg.empty() && seg != "." && seg != "..");
      if (slash == std::string_view::npos) break;
      at = slash + 1;
    }
  } else {
    FUZZ_CHECK(!v.empty() && v != "." && v != ".." && v.find('/') == std::string_view::npos);
  }
  FUZZ_CHECK(v.find('\\') == std::string_view::npos && v.find('\0') == std::string_view::npos);
}

void check_resolved(std::string_view name) {
  const fs::path root = fixture().dir / "root";
  auto target = resolve_inside(root, name);
  if (!target) return;
  const std::string base = fs::weakly_canonical(root).string() + "/";
  FUZZ_CHECK(target->string().size() > base.size() && target->string().compare(0, base.size(), base) == 0);
  std::error_code ec;
  if (fs::exists(*target, ec)) FUZZ_CHECK(fs::canonical(*target).string().compare(0, base.size(), base) == 0);
}

void check_path(const std::string& raw) {
  const std::string path = httplib::detail::decode_url(raw, false);
  for (const PathTemplate& t : fixture().templates) {
    std::vector<std::pair<std::string, std::string>> params;
    if (!t.match(path, &params)) continue;
    for (const auto& [name, value] : params) {
      check_param(value, name == "name");
      if (name == "name") check_resolved(value);
    }
  }
  check_resolved(path);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fixture();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto parts = lines_of(somnara::fuzz::bytes_of(data, size), 4);
  check_ranges(std::string(parts[0]));
  check_query(std::string(parts[1]));
  check_cookies(std::string(parts[2]));
  check_path(std::string(parts[3]));
  return 0;
}
