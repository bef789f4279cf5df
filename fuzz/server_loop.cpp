// The whole server: arbitrary byte streams sent over a loopback connection, cut into pieces at
// arbitrary points (heads, bodies, chunked encoding, pipelined requests, early close), to a server
// with a small table of routes behind it: an echo, a JSON record row, a form row that takes large
// files (spooled to disk), a stream, a guarded row and files with byte ranges.
//
// The first input byte says how to cut the rest: 0 sends it in one piece, n sends pieces of n
// bytes with a short pause between the first ones so the server reads them apart.
//
// Invariants: nothing crashes (the sanitizers watch the server's threads too); every connection
// ends once the client has sent everything (no hang: see talk()); what comes back is
// HTTP/1.1; no answer is a 500 (an error escaping the parsing); a 206 carries exactly the bytes its
// Content-Range names; and a clean request still gets its answer afterwards (nothing leaked, no
// worker lost).
#include "core_server.hpp"
#include "fuzz_check.hpp"
#include "hubgate/access.hpp"
#include "hubgate/request_records.hpp"

#include "common/ascii.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <strings.h>
#include <filesystem>
#include <fstream>
#include <memory>

using namespace somnara;
namespace fs = std::filesystem;

namespace {

constexpr size_t kPattern = 251;
constexpr size_t kFileSize = 3000;

struct Fixture {
  fs::path dir;
  RouteTable routes;
  std::unique_ptr<HttpServer> server;
  int port = 0;

  Fixture() {
    char tmpl[] = "/tmp/somnara-fuzz-server-XXXXXX";
    dir = ::mkdtemp(tmpl);
    fs::create_directories(dir / "files" / "sub");
    fs::create_directories(dir / "spool");
    {
      std::ofstream f(dir / "files" / "a.bin", std::ios::binary);
      for (size_t i = 0; i < kFileSize; ++i) f.put(static_cast<char>(i % kPattern));
    }
    std::ofstream(dir / "files" / "sub" / "b.txt") << "b";
    std::ofstream(dir / "files" / "empty");

    routes.add({.methods = Methods::get_head,
                .paths = {"/t/echo", "/t/echo/{id}"},
                .handler =
                    [](WebRequest& req) {
                      return WebResponse::json(Record{{"path", req.path().size()},
                                                      {"n", req.arg("n")},
                                                      {"flag", req.arg("flag")},
                                                      {"cookie", req.cookie("sid").size()},
                                                      {"id", req.path_param("id").size()},
                                                      {"local", is_local_request(req)}});
                    },
                .access = Access::open,
                .query = {{"n", QueryKind::integer, 0}, {"flag", QueryKind::boolean, false}, {"q", QueryKind::text, ""}}});
    routes.add({.methods = Methods::post,
                .paths = {"/t/record"},
                .handler = [](WebRequest& req) { return WebResponse::json(req.record().present_fields()); },
                .access = Access::open,
                .record = &records::config_update()});
    routes.add({.methods = Methods::post,
                .paths = {"/t/object"},
                .handler = [](WebRequest& req) { return WebResponse::json(Record{{"keys", req.object_body().size()}}); },
                .access = Access::open,
                .object_body = true});
    routes.add({.methods = Methods::post,
                .paths = {"/t/form"},
                .handler =
                    [](WebRequest& req) {
                      size_t total = 0;
                      for (const UploadView& u : req.uploads("file")) total += u.size();
                      return WebResponse::json(Record{{"size", total}, {"body", req.body().size()}});
                    },
                .access = Access::open,
                .uploads = {{"file", false}},
                .max_body_bytes = 4 << 20});
    routes.add({.methods = Methods::get,
                .paths = {"/t/stream"},
                .handler =
                    [](WebRequest&) {
                      auto left = std::make_shared<int>(3);
                      return WebResponse::stream("text/plain", [left](StreamSink& out) {
                        return (*left)-- > 0 && out.write("tick\n");
                      });
                    },
                .access = Access::open});
    routes.add({.methods = Methods::post,
                .paths = {"/t/guarded"},
                .handler = [](WebRequest&) { return WebResponse::json(Record{{"ok", true}}); }});
    routes.add({.methods = Methods::get,
                .paths = {"/files/{name:path}"},
                .handler =
                    [this](WebRequest& req) {
                      auto file = resolve_inside(dir / "files", req.path_param("name"));
                      if (file) FUZZ_CHECK(file->string().rfind((dir / "files").string() + "/", 0) == 0);
                      WebResponse r = file ? WebResponse::file(*file) : WebResponse::not_found();
                      r.set_header("X-Fuzz-Pattern", file && file->filename() == "a.bin" ? "1" : "0");
                      return r;
                    },
                .access = Access::open});
    routes.mount("/static", dir / "files");
    routes.set_access_check(
        [](const WebRequest& req) { return is_local_request(req) ? std::string("home") : std::string(); });
    routes.set_origin_check([](const WebRequest&, const std::string& origin) { return origin == "http://127.0.0.1"; });
    routes.freeze();
    server = std::make_unique<HttpServer>(routes,
                                          ServerOptions{.max_workers = 4,
                                                        .max_streams = 4,
                                                        .head_timeout_s = 5,
                                                        .body_grace_s = 5,
                                                        .keep_alive_s = 2,
                                                        .spool_dir = (dir / "spool").string()});
    std::string error;
    port = server->start("127.0.0.1", 0, &error);
    if (port <= 0) {
      std::fprintf(stderr, "server_loop: cannot start the server: %s\n", error.c_str());
      std::abort();
    }
  }
};

Fixture& fixture() {
  static Fixture* f = new Fixture();  // left running until the process ends
  return *f;
}

int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(fd >= 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  FUZZ_CHECK(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// Reads what is there; false once the server has closed (or reset) the connection.
bool read_some(int fd, std::string& got) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      got.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

// Sends the pieces (reading beside them so a chatty server never stalls), closes the sending side
// and reads until the server closes. A connection on which nothing moves for two minutes of the
// client's own waiting is a hang. The waiting is counted in rounds of at most 100 ms rather than by
// the clock: on a machine short of memory or processors the whole program may be held still for
// a minute, and the clock alone would then blame the server, which got no processor either.
std::string talk(const std::vector<std::string_view>& pieces, size_t pauses) {
  constexpr size_t kHangRounds = 1200;
  const int fd = connect_to(fixture().port);
  std::string got;
  bool open = true;
  size_t idle = 0;
  auto hang = [&] {
    std::fprintf(stderr, "server_loop: nothing moved on the connection for %zu rounds; answer so far:\n%s\n",
                 kHangRounds, got.c_str());
    // Whether the server still answers anyone, to tell a stuck connection from a stuck server.
    const int probe = connect_to(fixture().port);
    const std::string clean = "GET /t/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    (void)::send(probe, clean.data(), clean.size(), MSG_NOSIGNAL);
    std::string answer;
    for (int round = 0; round < 100 && answer.find("\r\n") == std::string::npos; ++round) {
      pollfd p{probe, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0 && !read_some(probe, answer)) break;
    }
    std::fprintf(stderr, "server_loop: a fresh request then got: %s\n", answer.substr(0, answer.find("\r\n")).c_str());
    std::abort();
  };
  for (size_t i = 0; i < pieces.size() && open; ++i) {
    std::string_view rest = pieces[i];
    while (!rest.empty() && open) {
      if (++idle > kHangRounds) hang();
      pollfd p{fd, POLLIN | POLLOUT, 0};
      ::poll(&p, 1, 100);
      const size_t before = got.size() + rest.size();
      if (p.revents & POLLIN) open = read_some(fd, got);
      if (p.revents & (POLLERR | POLLHUP)) open = false;
      if (open && (p.revents & POLLOUT)) {
        ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n > 0) rest.remove_prefix(static_cast<size_t>(n));
        else if (n < 0 && errno != EAGAIN && errno != EINTR) open = false;
      }
      if (got.size() + rest.size() != before) idle = 0;
    }
    if (i < pauses) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 1) > 0) open = read_some(fd, got) && open;
    }
  }
  ::shutdown(fd, SHUT_WR);
  idle = 0;
  while (open) {
    if (++idle > kHangRounds) hang();
    pollfd p{fd, POLLIN, 0};
    const size_t before = got.size();
    if (::poll(&p, 1, 100) > 0) open = read_some(fd, got);
    if (got.size() != before) idle = 0;
  }
  ::close(fd);
  return got;
}

std::string header_of(std::string_view head, std::string_view name) {
  for (size_t at = 0; at < head.size();) {
    size_t eol = head.find("\r\n", at);
    if (eol == std::string_view::npos) eol = head.size();
    std::string_view line = head.substr(at, eol - at);
    if (line.size() > name.size() && line[name.size()] == ':' && strncasecmp(line.data(), name.data(), name.size()) == 0) {
      std::string_view v = line.substr(name.size() + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      return std::string(v);
    }
    at = eol + 2;
  }
  return {};
}

// Walks the answers in order as far as they can be framed (an answer to HEAD has no body, so the
// walk may lose its place after one; it then stops without judging).
void check_answers(std::string_view out) {
  FUZZ_CHECK(out.empty() || out.substr(0, std::min<size_t>(out.size(), 9)) == std::string_view("HTTP/1.1 ").substr(0, std::min<size_t>(out.size(), 9)));
  while (out.size() >= 12 && out.substr(0, 9) == "HTTP/1.1 ") {
    const size_t end = out.find("\r\n\r\n");
    if (end == std::string_view::npos) return;
    const std::string_view head = out.substr(0, end + 2);
    const int status = std::atoi(std::string(out.substr(9, 3)).c_str());
    if (status == 500) {
      std::fprintf(stderr, "server_loop: an answer 500:\n%.*s\n", static_cast<int>(out.size()), out.data());
      std::abort();
    }
    out.remove_prefix(end + 4);
    if (status == 100) continue;
    std::string body;
    if (ascii_iequals(header_of(head, "Transfer-Encoding"), "chunked")) {
      for (;;) {
        size_t eol = out.find("\r\n");
        if (eol == std::string_view::npos) return;
        size_t n = std::strtoul(std::string(out.substr(0, eol)).c_str(), nullptr, 16);
        out.remove_prefix(eol + 2);
        if (out.size() < n + 2) return;
        body.append(out.substr(0, n));
        out.remove_prefix(n + 2);
        if (n == 0) break;
      }
    } else {
      const std::string cl = header_of(head, "Content-Length");
      if (cl.empty()) return;
      const size_t n = std::strtoull(cl.c_str(), nullptr, 10);
      if (out.size() < n) return;
      body = out.substr(0, n);
      out.remove_prefix(n);
    }
    if (status == 206 && header_of(head, "X-Fuzz-Pattern") == "1") {
      const std::string range = header_of(head, "Content-Range");
      unsigned long long from = 0, to = 0, size = 0;
      FUZZ_CHECK(std::sscanf(range.c_str(), "bytes %llu-%llu/%llu", &from, &to, &size) == 3);
      FUZZ_CHECK(size == kFileSize && from <= to && to < size && body.size() == to - from + 1);
      for (size_t k = 0; k < body.size(); ++k) FUZZ_CHECK(static_cast<unsigned char>(body[k]) == (from + k) % kPattern);
    }
  }
}

void check_still_serving() {
  const std::string clean = "GET /t/echo?n=5 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  const std::string got = talk({clean}, 0);
  FUZZ_CHECK(got.rfind("HTTP/1.1 200 ", 0) == 0);
  FUZZ_CHECK(got.find("\"n\":5") != std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fixture();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t cut = data[0];
  const std::string_view stream = somnara::fuzz::bytes_of(data + 1, size - 1);
  std::vector<std::string_view> pieces;
  if (cut == 0) {
    pieces.push_back(stream);
  } else {
    for (size_t at = 0; at < stream.size(); at += cut) pieces.push_back(stream.substr(at, cut));
  }
  check_answers(talk(pieces, 8));
  static unsigned runs = 0;
  if (++runs % 256 == 0) check_still_serving();
  return 0;
}
