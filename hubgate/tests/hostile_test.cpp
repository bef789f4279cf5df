// The server against clients that try to take it down or to pass as the home: slow heads and
// bodies, oversized bodies, heads the server cannot read cleanly, too many connections.
#include "hubgate/app.hpp"
#include "hubgate/routes.hpp"
#include "raw_http.hpp"
#include "testing/support.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <fstream>
#include <thread>

namespace somnara {
namespace {

using namespace somnara::testing;
using SteadyClock = std::chrono::steady_clock;

double seconds_since(SteadyClock::time_point t) {
  return std::chrono::duration<double>(SteadyClock::now() - t).count();
}

// The file an upload is held in ("" for one in memory).
std::string file_of(const UploadView& u) {
  if (!u.on_disk()) return "";
  std::error_code ec;
  return fs::read_symlink("/proc/self/fd/" + std::to_string(u.file), ec).string();
}

// Sends raw bytes as they are and reads the answer until the server closes (or scaled(timeout_s)
// runs out).
RawResponse send_and_read(int port, const std::string& bytes, double timeout_s = 5) {
  int fd = connect_local(port);
  if (fd < 0) return {};
  send_all(fd, bytes);
  std::string data = read_until(fd, "", scaled(timeout_s));
  ::close(fd);
  return parse_response(data);
}

// True once the server has closed the connection (read gives end of file or a reset) within
// scaled(timeout_s).
bool closed_by_server(int fd, double timeout_s) {
  (void)read_until(fd, "", scaled(timeout_s));
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, 0) <= 0;
}

class HostileClients : public ::testing::Test {
 protected:
  void start(ServerOptions options = {}) {
    app = create_app({.config_path = dir / "config.json", .server = options, .config_pause = [](double) {}});
    RouteTable& r = app->routes();
    r.add({.methods = Methods::post,
           .paths = {"/t/size"},
           .handler = [](WebRequest& req) { return WebResponse::json(Record{{"size", req.body().size()}}); },
           .access = Access::open});
    r.add({.methods = Methods::post,
           .paths = {"/t/upload"},
           .handler = [](WebRequest& req) { return WebResponse::json(Record{{"size", req.body().size()}}); },
           .access = Access::open,
           .max_body_bytes = 1 << 20});
    r.add({.methods = Methods::post,
           .paths = {"/t/form"},
           .handler =
               [](WebRequest& req) {
                 auto f = req.upload("file");
                 const std::string content = read_upload(*f, 8 << 20).value_or("unreadable");
                 bool pattern = content.size() == f->size();
                 for (size_t i = 0; i < content.size() && pattern; ++i)
                   pattern = content[i] == static_cast<char>('a' + i % 26);
                 return WebResponse::json(Record{{"size", f->size()},
                                                 {"filename", std::string(f->filename)},
                                                 {"pattern", pattern},
                                                 {"held_in", file_of(*f)}});
               },
           .access = Access::open,
           .uploads = {{"file", true}},
           .max_body_bytes = 8 << 20});
    r.add({.methods = Methods::post,
           .paths = {"/t/family-form"},  // the same, for the family only
           .handler = [](WebRequest& req) { return WebResponse::json(Record{{"size", req.upload("file")->size()}}); },
           .uploads = {{"file", true}},
           .max_body_bytes = 8 << 20,
           .refusal_answer = [](const std::string& reason) { return Record{{"success", false}, {"error", reason}}; }});
    r.add({.methods = Methods::get,
           .paths = {"/t/stream"},
           .handler =
               [](WebRequest&) {
                 return WebResponse::stream("text/plain", [](StreamSink& s) {
                   std::this_thread::sleep_for(std::chrono::milliseconds(20));
                   return s.write("tick\n");
                 });
               },
           .access = Access::open});
    port = app->start("127.0.0.1", 0);
    ASSERT_GT(port, 0);
  }
  void TearDown() override {
    for (int fd : held) ::close(fd);
  }
  std::string head(const std::string& method, const std::string& path, const std::string& extra = {}) {
    return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + extra;
  }
  int hold(const std::string& bytes) {
    int fd = connect_local(port);
    if (fd >= 0) {
      send_all(fd, bytes);
      held.push_back(fd);
    }
    return fd;
  }

  // Opens an upload of a form of `size` bytes that goes to disk (the body not sent; "Expect:
  // 100-continue" makes the server say whether it takes it) and returns the status of the server's
  // first answer, which is kept in last_answer; the connection is held.
  int open_upload(const std::string& path, const std::string& extra, size_t size = 2 << 20, int* fd_out = nullptr) {
    const int fd = hold(head("POST", path,
                             extra + "Content-Type: multipart/form-data; boundary=b0\r\nExpect: 100-continue\r\n"
                                     "Content-Length: " + std::to_string(size) + "\r\n\r\n"));
    if (fd_out) *fd_out = fd;
    last_answer = read_until(fd, "\r\n\r\n", scaled(10));
    return last_answer.empty() ? 0 : parse_response(last_answer).status;
  }

  TempDir dir;
  std::unique_ptr<App> app;
  int port = 0;
  std::vector<int> held;
  std::string last_answer;
};

// A whole form of one part "file" of `size` bytes.
std::string form_of(size_t size) {
  return "--b0\r\nContent-Disposition: form-data; name=\"file\"; filename=\"ru.wav\"\r\n\r\n" + std::string(size, 'x') +
         "\r\n--b0--\r\n";
}

TEST_F(HostileClients, SlowHeadsAndBodiesHoldNoWorkerAndRunOutOfTime) {
  // 150 heads that never finish, and bodies that trickle, beside two workers.
  auto hold_slow_clients = [&] {
    for (int i = 0; i < 150; ++i) ASSERT_GE(hold(head("GET", "/api/auth/status")), 0) << i;
    for (int i = 0; i < 4; ++i)
      hold(head("POST", "/t/size", "Content-Type: application/json\r\nContent-Length: 1000\r\n\r\n{"));
    for (int i = 0; i < 4; ++i)
      hold(head("POST", "/t/size", "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n{\r\n"));
  };
  // Their time limits far away: an answer to an ordinary request shows that none of them holds a
  // worker, however long the answer takes on a busy machine.
  start({.max_workers = 2, .head_timeout_s = 600, .body_grace_s = 600, .min_body_rate = 1024});
  hold_slow_clients();
  EXPECT_EQ(raw_http(port, "GET", "/api/auth/status").status, 200);
  for (int fd : held) ::close(fd);
  held.clear();

  // Short limits: however a head is paced, it must be whole within the deadline. A line every
  // 300 ms, well inside the 1.5 s limit, is cut all the same.
  start({.max_workers = 2, .head_timeout_s = 1.5, .body_grace_s = 1, .min_body_rate = 1024});
  hold_slow_clients();
  int fd = hold(head("GET", "/api/auth/status"));
  const auto t0 = SteadyClock::now();
  std::string got;
  while (seconds_since(t0) < scaled(10) && got.empty()) {
    send_all(fd, "X-Slow: 1\r\n");
    got = read_until(fd, "\r\n\r\n", 0.3);
  }
  EXPECT_EQ(parse_response(got).status, 408);
  // The trickling bodies run out of time too: every held connection is closed.
  for (size_t i = 150; i < 158; ++i) EXPECT_TRUE(closed_by_server(held[i], 5)) << i;
  EXPECT_EQ(raw_http(port, "GET", "/api/auth/status").status, 200);
}

TEST_F(HostileClients, BodiesOverTheirRowsLimitAreRefusedWithoutBeingRead) {
  start();
  const std::string json = "Content-Type: application/json\r\n";
  struct Case {
    std::string path, headers, body;
    int status;
  };
  const std::string big(kDefaultBodyLimit + 1, ' ');
  const Case cases[] = {
      {"/t/size", json + "Content-Length: 125829120\r\n", "", 413},         // declared, never sent
      {"/t/size", json + "Content-Length: " + std::to_string(big.size()) + "\r\n", big, 413},
      {"/t/size", json + "Content-Length: 99999999999999999999\r\n", "", 400},
      {"/t/size", json + "Content-Length: 5\r\nContent-Length: 6\r\n", "{}   ", 400},
      {"/t/size", json + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n", "2\r\n{}\r\n0\r\n\r\n", 400},
      {"/t/size", json + "Transfer-Encoding: gzip\r\n", "", 501},
      {"/t/size", json + "Transfer-Encoding: chunked\r\n", "10000\r\n" + big.substr(0, 0x10000) + "\r\n1\r\n \r\n0\r\n\r\n", 413},
      {"/t/size", json + "Transfer-Encoding: chunked\r\n", "fffffffffffffff\r\n", 413},
      {"/t/size", json + "Transfer-Encoding: chunked\r\n", "zz\r\n", 400},
      {"/t/size", json + "Transfer-Encoding: chunked\r\n", "2\r\n{}\r\n0\r\n\r\n", 200},
      {"/t/size", json + "Content-Length: 2\r\n", "{}", 200},
      {"/t/upload", "Content-Length: " + std::to_string(big.size()) + "\r\n", big, 200},  // its own limit
      {"/t/upload", "Content-Length: 1048577\r\n", "", 413},
      {"/nowhere", "Content-Length: 125829120\r\n", "", 413},  // no row: the default limit
  };
  for (const Case& c : cases) {
    RawResponse r = send_and_read(port, head("POST", c.path, c.headers + "Connection: close\r\n\r\n") + c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.headers;
    if (c.status == 200) {
      EXPECT_EQ(Record::parse(r.body)["size"], static_cast<int64_t>(c.body.size() > 100 ? big.size() : 2));
    }
  }

  // Sixteen visitors at once each pushing 120 MB at an open route: the process stays small.
  const size_t before = resident_mb();
  std::vector<std::thread> pushers;
  std::atomic<size_t> peak{before};
  std::atomic<bool> pushing{true};
  std::thread watch([&] {
    while (pushing) {
      peak = std::max(peak.load(), resident_mb());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  for (int i = 0; i < 16; ++i)
    pushers.emplace_back([&, chunked = i % 2 == 1] {
      int fd = connect_local(port);
      std::string h = chunked ? head("POST", "/api/auth/verify-pin", "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n")
                              : head("POST", "/api/auth/verify-pin", "Content-Type: application/json\r\nContent-Length: 125829120\r\n\r\n");
      send_all(fd, h);
      const std::string piece = chunked ? "100000\r\n" + std::string(0x100000, ' ') + "\r\n" : std::string(1 << 20, ' ');
      for (int k = 0; k < 120 && send_all(fd, piece); ++k) {
      }
      ::close(fd);
    });
  for (auto& t : pushers) t.join();
  pushing = false;
  watch.join();
  EXPECT_LT(peak.load(), before + 100) << "MB";
  EXPECT_EQ(raw_http(port, "GET", "/api/auth/status").status, 200);
}

// Heads the server cannot read cleanly never pass as the home: an empty relay header still
// counts as relayed, and anything that is not clean HTTP/1.x is refused outright.
TEST_F(HostileClients, MalformedHeadsNeverPassAsTheHome) {
  start();
  struct Case {
    const char* what;
    std::string head;
    int status;
  };
  const std::string line = "GET /api/pairing-info HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  const Case cases[] = {
      {"clean, at home", line + "\r\n", 200},
      {"clean relay", line + "X-Forwarded-For: 203.0.113.9\r\n\r\n", 401},
      {"empty relay value", line + "X-Forwarded-For:\r\n\r\n", 401},
      {"empty relay value with spaces", line + "CF-Connecting-IP:   \r\n\r\n", 401},
      {"space before the colon", line + "X-Forwarded-For : 203.0.113.9\r\n\r\n", 400},
      {"bare LF line end", line + "X-Forwarded-For: 203.0.113.9\n\r\n", 400},
      {"bare LF head", "GET /api/pairing-info HTTP/1.1\nHost: 127.0.0.1\nX-Forwarded-For: 203.0.113.9\n\n", 400},
      {"folded line", line + "X-Other: a\r\n X-Forwarded-For: 203.0.113.9\r\n\r\n", 400},
      {"folded with a tab", line + "X-Other: a\r\n\tX-Forwarded-For: 203.0.113.9\r\n\r\n", 400},
      {"no colon", line + "X-Forwarded-For 203.0.113.9\r\n\r\n", 400},
      {"control byte in a value", line + "X-Other: a\x01" "b\r\n\r\n", 400},
      {"lone CR in a value", line + "X-Other: a\rX-Forwarded-For: 1.2.3.4\r\n\r\n", 400},
      {"absolute target", "GET http://127.0.0.1/api/pairing-info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400},
      {"unknown version", "GET /api/pairing-info HTTP/2.0\r\nHost: 127.0.0.1\r\n\r\n", 400},
      {"head too large", line + "X-Pad: " + std::string(20000, 'a') + "\r\n\r\n", 431},
  };
  for (const Case& c : cases) EXPECT_EQ(send_and_read(port, c.head).status, c.status) << c.what;
}

TEST_F(HostileClients, ConnectionsAndStreamsAreCountedPerPeerAndInTotal) {
  start({.max_workers = 2, .max_streams = 2, .max_connections_per_peer = 20});
  for (int i = 0; i < 2; ++i) {
    int fd = hold(head("GET", "/t/stream", "\r\n"));
    EXPECT_NE(read_until(fd, "tick", scaled(2)).find("tick"), std::string::npos);
  }
  // A third viewer is turned away; ordinary requests still have their workers.
  EXPECT_EQ(raw_http(port, "GET", "/t/stream").status, 503);
  EXPECT_EQ(raw_http(port, "GET", "/api/auth/status").status, 200);

  // Idle connections up to the per-peer limit; the next one is closed at once.
  while (held.size() < 20) ASSERT_GE(hold(""), 0);
  int extra = connect_local(port);
  ASSERT_GE(extra, 0);
  EXPECT_TRUE(closed_by_server(extra, 5));
  ::close(extra);
  ::close(held.back());
  held.pop_back();
  // Room again once the server has seen one leave.
  EXPECT_TRUE(wait_until([&] { return raw_http(port, "GET", "/api/auth/status").status == 200; }));
}

// Every visitor through the tunnel connects from this computer. Once a relayed head is read, its
// connection counts against the visitor the relay names, so one outsider holding its share leaves
// room for every other visitor; the home's own requests are untouched.
TEST_F(HostileClients, OneRelayedVisitorHoldingConnectionsLeavesRoomForOthers) {
  start({.max_connections_per_peer = 256, .body_grace_s = 120});
  // "Expect: 100-continue" makes the server say when it has read a head (and counted it).
  const std::string slow_body = head("POST", "/t/size",
                                     "X-Forwarded-For: 203.0.113.5\r\nContent-Type: application/json\r\n"
                                     "Expect: 100-continue\r\nContent-Length: 1000\r\n\r\n{");
  for (int i = 0; i < 300; ++i) ASSERT_GE(hold(slow_body), 0) << i;
  // The outsider keeps its own share; what goes past it is closed (told 429 when its head was read
  // after the share was full).
  size_t holding = 0;
  std::vector<int> outsider;
  for (int fd : held) {
    const std::string got = read_until(fd, "\r\n\r\n", 60);
    if (got.rfind("HTTP/1.1 100 Continue", 0) == 0) {
      ++holding;
      outsider.push_back(fd);
    } else if (!got.empty()) {
      EXPECT_EQ(parse_response(got).status, 429);
    }
  }
  EXPECT_EQ(holding, 256u);

  // Another visitor through the same relay, one named by the edge's own header, and the home.
  for (const std::vector<std::string>& headers :
       {std::vector<std::string>{"X-Forwarded-For: 198.51.100.7"},
        std::vector<std::string>{"X-Forwarded-For: 203.0.113.5", "CF-Connecting-IP: 198.51.100.8"},
        std::vector<std::string>{}}) {
    RawResponse r = raw_http(port, "GET", "/api/auth/status", headers, {}, 60);
    EXPECT_EQ(r.status, 200) << (headers.empty() ? "home" : headers.back());
  }
  // The outsider's connections are still held: the others were not let in by dropping them.
  for (size_t i = 0; i < outsider.size(); i += 51) EXPECT_FALSE(closed_by_server(outsider[i], 0.2)) << i;
}

// Visitors through the tunnel together hold at most half of the server's connections, however many
// addresses they come from: the home keeps the rest. (Before, four relayed addresses holding their
// shares of slow-body connections filled the whole server and a family device at home was refused
// every time.) Addresses of one IPv6 /64 are one visitor.
TEST_F(HostileClients, RelayedVisitorsTogetherLeaveTheHomeItsReserve) {
  start({.max_connections = 40, .max_connections_per_peer = 12, .body_grace_s = 120});
  // "Expect: 100-continue" makes the server say when it has read a head (and counted it).
  auto slow_body = [&](const std::string& relay) {
    return head("POST", "/t/size",
                relay + "\r\nContent-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: 1000\r\n\r\n{");
  };
  // Whether a held connection was counted (its head was read and let through).
  auto counted = [&](int fd) { return read_until(fd, "\r\n\r\n", 60).rfind("HTTP/1.1 100 Continue", 0) == 0; };
  auto hold_all = [&](const std::string& relay, int n) {
    size_t in = 0;
    for (int i = 0; i < n; ++i) {
      const int fd = hold(slow_body(relay));
      if (fd >= 0 && counted(fd)) {
        ++in;
      } else if (fd >= 0) {  // refused: the visitor goes (as the tunnel does once told)
        ::close(fd);
        held.pop_back();
      }
    }
    return in;
  };
  const std::vector<std::string> outsiders = {"X-Forwarded-For: 203.0.113.5", "CF-Connecting-IP: 198.51.100.7",
                                              "X-Real-IP: 192.0.2.44", "Forwarded: for=\"[2001:db8:7:1::9]:4711\""};
  size_t holding = 0;
  for (const std::string& relay : outsiders) holding += hold_all(relay, 12);
  EXPECT_EQ(holding, 20u) << "half of the 40 connections, not all of them";

  // The home is answered, again and again, while the outsiders hold all they may.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(raw_http(port, "GET", "/api/auth/status", {}, {}, 60).status, 200) << i;
  // A home device may hold connections of its own beside them.
  for (int i = 0; i < 10; ++i) ASSERT_GE(hold(""), 0);
  EXPECT_EQ(raw_http(port, "GET", "/api/auth/status", {}, {}, 60).status, 200);
}

TEST_F(HostileClients, OneIpv6HouseholdIsOneVisitor) {
  start({.max_connections_per_peer = 4, .body_grace_s = 120});
  auto slow_body = [&](const std::string& relay) {
    return head("POST", "/t/size",
                relay + "\r\nContent-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: 1000\r\n\r\n{");
  };
  auto status_of = [&](int fd) {
    const std::string got = read_until(fd, "\r\n\r\n", 60);
    return got.empty() ? 0 : parse_response(got).status;
  };
  // Four addresses of one /64, each connection from a new one.
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(status_of(hold(slow_body("CF-Connecting-IP: 2001:db8:1:2::" + std::to_string(i)))), 100) << i;
  EXPECT_EQ(status_of(hold(slow_body("CF-Connecting-IP: 2001:db8:1:2:ffff::1"))), 429) << "the same household";
  EXPECT_EQ(status_of(hold(slow_body("X-Forwarded-For: 10.9.8.7, 2001:db8:1:2::77"))), 429) << "named by the last relay";
  EXPECT_EQ(status_of(hold(slow_body("CF-Connecting-IP: 2001:db8:1:3::1"))), 100) << "the next /64 is another visitor";
  EXPECT_EQ(status_of(hold(slow_body("CF-Connecting-IP: ::ffff:198.51.100.9"))), 100) << "an IPv4 visitor";
}

// Every connection costs a descriptor: the cap follows the process's limit, keeping a reserve.
TEST_F(HostileClients, ConnectionsStayWellInsideTheDescriptorLimit) {
  rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  rlimit low = was;
  low.rlim_cur = 400;  // a small limit: half of it for connections
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  start({.max_connections_per_peer = 1000});
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &was), 0);  // the test's own sockets need room
  for (int i = 0; i < 200; ++i) ASSERT_GE(hold(""), 0);
  int extra = connect_local(port);
  EXPECT_TRUE(closed_by_server(extra, 5));
  ::close(extra);
  ::close(held.back());
  held.pop_back();
  EXPECT_TRUE(wait_until([&] { return raw_http(port, "GET", "/api/auth/status").status == 200; }));
}

// Large forms on a row that takes files go to a temporary file as they arrive (unlinked at once),
// not into memory; small ones stay in memory. Either way the handler sees the same upload.
TEST_F(HostileClients, LargeUploadsGoToDiskAsTheyArrive) {
  const fs::path spool = dir / "spool";
  fs::create_directories(spool);
  start({.spool_dir = spool.string()});
  auto form_of = [](size_t size) {
    std::string content(size, ' ');
    for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + i % 26);
    return "--b0\r\nContent-Disposition: form-data; name=\"file\"; filename=\"ru.mp3\"\r\n"
           "Content-Type: audio/mpeg\r\n\r\n" + content + "\r\n--b0--\r\n";
  };
  struct Case {
    size_t size;
    bool chunked;
    bool on_disk;
  };
  for (const Case& c : {Case{1000, false, false}, Case{5 << 20, false, true}, Case{3 << 20, true, true}}) {
    const std::string form = form_of(c.size);
    std::string body = form;
    std::string framing = "Content-Length: " + std::to_string(form.size()) + "\r\n";
    if (c.chunked) {
      body.clear();
      for (size_t at = 0; at < form.size(); at += 100000) {
        std::string piece = form.substr(at, 100000);
        char line[32];
        std::snprintf(line, sizeof line, "%zx\r\n", piece.size());
        body += line + piece + "\r\n";
      }
      body += "0\r\n\r\n";
      framing = "Transfer-Encoding: chunked\r\n";
    }
    RawResponse r = send_and_read(port, head("POST", "/t/form", "Content-Type: multipart/form-data; boundary=b0\r\n" + framing +
                                                            "Connection: close\r\n\r\n") + body, 10);
    ASSERT_EQ(r.status, 200) << c.size;
    Record got = Record::parse(r.body);
    EXPECT_EQ(got["size"], static_cast<int64_t>(c.size));
    EXPECT_EQ(got["filename"], "ru.mp3");
    EXPECT_EQ(got["pattern"], true);
    EXPECT_EQ(get_string(got, "held_in").rfind(spool.string(), 0) == 0, c.on_disk) << get_string(got, "held_in");
  }
  EXPECT_TRUE(fs::is_empty(spool)) << "nothing left behind";
  // Past the row's own limit the form is refused before it is read; a body that is no form is held
  // in memory, so it never goes past 1 MiB, whatever the row takes in files.
  EXPECT_EQ(send_and_read(port, head("POST", "/t/form", "Content-Type: multipart/form-data; boundary=b0\r\n"
                                                        "Content-Length: 8388609\r\n\r\n")).status,
            413);
  EXPECT_EQ(send_and_read(port, head("POST", "/t/form", "Content-Type: application/octet-stream\r\n"
                                                        "Content-Length: 1048577\r\n\r\n")).status,
            413);
}

TEST_F(HostileClients, KeepAliveAndPipelinedRequestsStillWork) {
  start();
  int fd = hold(head("POST", "/t/size", "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}") +
                head("GET", "/api/auth/status", "\r\n"));
  std::string both = read_until(fd, "has_pin_set", scaled(3));
  EXPECT_NE(both.find(R"({"size":2})"), std::string::npos);
  EXPECT_NE(both.find("has_pin_set"), std::string::npos);
  // A client that closes its side right after its request still gets the answer.
  int half = connect_local(port);
  send_all(half, head("GET", "/api/auth/status", "\r\n"));
  ::shutdown(half, SHUT_WR);
  EXPECT_EQ(parse_response(read_until(half, "has_pin_set", scaled(3))).status, 200);
  ::close(half);
}

// An upload that keeps just enough pace for the average-rate rule still has to be whole within
// what its size takes at the least upload rate (a chunked one: the row's limit), plus a grace:
// then it is told so in its row's words and its place is free for the next. (A sender at a little
// above 1 KB/s held a place for as long as it went on: 18 hours for 100 MB.)
TEST_F(HostileClients, AnUploadHasATotalTimeHoweverItIsPaced) {
  // The average rate asks a byte a second, so only the upload's own time can end these: 2 s, and
  // what the size takes at 64 MiB/s (which a sender on this computer keeps, however busy).
  start({.body_grace_s = 600, .min_body_rate = 1, .max_uploads = 1, .home_upload_places = 0,
         .upload_min_rate = 64 << 20, .upload_grace_s = 2});
  for (const bool chunked : {false, true}) {
    int fd = -1;
    if (chunked) {
      fd = hold(head("POST", "/t/family-form",
                     "Content-Type: multipart/form-data; boundary=b0\r\nTransfer-Encoding: chunked\r\n"
                     "Expect: 100-continue\r\n\r\n"));
      ASSERT_EQ(parse_response(read_until(fd, "\r\n\r\n", scaled(10))).status, 100);
    } else {
      ASSERT_EQ(open_upload("/t/family-form", "", 2 << 20, &fd), 100);
    }
    // A byte every 50 ms, until the server answers.
    std::atomic<bool> sending{true};
    std::thread trickle([&] {
      while (sending && send_all(fd, chunked ? "1\r\nx\r\n" : "x"))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    });
    EXPECT_EQ(open_upload("/t/family-form", ""), 503) << "the one place is held meanwhile";
    const std::string answer = read_until(fd, "}", scaled(30));
    sending = false;
    trickle.join();
    const RawResponse r = parse_response(answer);
    EXPECT_EQ(r.status, 408) << chunked << answer;
    const Record body = Record::parse(r.body, nullptr, false);
    EXPECT_EQ(body["success"], false) << r.body;
    EXPECT_NE(get_string(body, "error").find("quá chậm"), std::string::npos) << r.body;
    // The place is free again: a whole upload goes through.
    const std::string form = form_of(1200000);
    RawResponse next = send_and_read(port,
                                     head("POST", "/t/family-form",
                                          "Content-Type: multipart/form-data; boundary=b0\r\nContent-Length: " +
                                              std::to_string(form.size()) + "\r\nConnection: close\r\n\r\n") +
                                         form,
                                     30);
    EXPECT_EQ(next.status, 200) << chunked << next.body;
    EXPECT_EQ(Record::parse(next.body, nullptr, false)["size"], 1200000) << next.body;
  }
}

// Visitors from outside the home, however many addresses they use, hold at most the upload places
// not kept for the home: the family's own upload from home still goes through. Only a request by
// the home-network rule is home: a relayed one, or one naming the hub by a public name, is not.
TEST_F(HostileClients, OutsideUploadsLeaveTheHomeItsPlaces) {
  start({.body_grace_s = 120});
  const ServerOptions defaults;
  const size_t outside_places = defaults.max_uploads - defaults.home_upload_places;
  for (size_t i = 0; i < outside_places; ++i)
    EXPECT_EQ(open_upload("/t/form", "X-Forwarded-For: 203.0.113." + std::to_string(i + 1) + "\r\n"), 100) << i;
  int refused = -1;
  EXPECT_EQ(open_upload("/t/form", "X-Forwarded-For: 198.51.100.9\r\n", 2 << 20, &refused), 503);
  std::string reason = last_answer;
  if (reason.find('}') == std::string::npos) reason += read_until(refused, "}", scaled(5));
  EXPECT_NE(reason.find("ngoài mạng nhà"), std::string::npos) << reason;
  EXPECT_EQ(open_upload("/t/form", "CF-Connecting-IP: 198.51.100.10\r\n"), 503);
  // This computer, but named as the tunnel names it: outside.
  const std::string public_name =
      "POST /t/form HTTP/1.1\r\nHost: cam.example.net\r\nContent-Type: multipart/form-data; boundary=b0\r\n"
      "Expect: 100-continue\r\nContent-Length: 2097152\r\n\r\n";
  EXPECT_EQ(parse_response(read_until(hold(public_name), "\r\n\r\n", scaled(10))).status, 503);

  // The home: a whole lullaby, while the outsiders hold their places.
  const std::string form = form_of(3 << 20);
  RawResponse home = send_and_read(port,
                                   head("POST", "/t/form",
                                        "Content-Type: multipart/form-data; boundary=b0\r\nContent-Length: " +
                                            std::to_string(form.size()) + "\r\nConnection: close\r\n\r\n") +
                                       form,
                                   30);
  EXPECT_EQ(home.status, 200) << home.body;
  EXPECT_EQ(Record::parse(home.body, nullptr, false)["size"], 3 << 20);
  // Both home places may be in flight at once; past them the whole server is full.
  EXPECT_EQ(open_upload("/t/form", ""), 100);
  EXPECT_EQ(open_upload("/t/form", ""), 100);
  EXPECT_EQ(open_upload("/t/form", ""), 503);
}

// Uploads in flight are counted per credential that let them in: a value sent beside it that was
// not checked (a made-up session cookie) never makes a session of its own. (Before, a made-up
// cookie beside a valid token made every request its own session, and one PIN session held all
// the places.)
TEST_F(HostileClients, AnUploadCountsAgainstTheCredentialThatLetItIn) {
  dir.write("config.json", R"({"family_pin": "2468", "access_key": "sx_0123456789abcdef0123456789abcdef"})");
  start({.body_grace_s = 120, .max_uploads = 8, .home_upload_places = 0});
  const std::string token = app->context().access->generate_session_token("2468");
  const std::string with_token = "X-Family-Token: " + token + "\r\n";
  // Each from an address of its own, so that only the session count can refuse it.
  struct Case {
    const char* what;
    std::string headers;
    std::string query;
    int status;
  };
  const Case cases[] = {
      {"token, made-up cookie 1", with_token + "Cookie: somnara_family_session=made-up-1\r\n", "", 100},
      {"token, made-up cookie 2", with_token + "Cookie: somnara_family_session=made-up-2\r\n", "", 100},
      {"token, made-up cookie 3", with_token + "Cookie: somnara_family_session=made-up-3\r\n", "", 429},
      {"the same token as a cookie", "Cookie: somnara_family_session=" + token + "\r\n", "", 429},
      {"the same token in the query", "", "?pin_token=" + token, 429},
      {"a made-up cookie alone", "Cookie: somnara_family_session=made-up-4\r\n", "", 401},
      {"the access key, made-up cookie", "Cookie: somnara_family_session=made-up-5\r\n",
       "?k=sx_0123456789abcdef0123456789abcdef", 100},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string relay = "X-Forwarded-For: 203.0.113." + std::to_string(++n) + "\r\n";
    EXPECT_EQ(open_upload("/t/family-form" + c.query, relay + c.headers), c.status) << c.what;
  }
}

}  // namespace
}  // namespace somnara
