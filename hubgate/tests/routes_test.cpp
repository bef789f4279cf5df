// The route table: path templates, method sets, the 404/405/422/500 answers, guarded rows, files,
// streams, the worker pool and CORS, over real connections.
#include "hubgate/app.hpp"

#include "raw_http.hpp"
#include "testing/support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

using namespace somnara;
using namespace somnara::testing;

namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

TEST(PathTemplate, MatchesSegmentsAndKeepsParametersInsideTheirFolder) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
    Params params;
  };
  const Case cases[] = {
      {"/api/auth/status", "/api/auth/status", true, {}},
      {"/api/auth/status", "/api/auth/status/", false, {}},
      {"/api/auth/status", "/api/auth", false, {}},
      {"/api/auth/status", "/API/auth/status", false, {}},
      {"/", "/", true, {}},
      {"/", "/x", false, {}},
      {"/api/music/{filename}", "/api/music/ru ngu.mp3", true, {{"filename", "ru ngu.mp3"}}},
      {"/api/music/{filename}", "/api/music/a/b.mp3", false, {}},
      {"/api/music/{filename}", "/api/music/", false, {}},
      {"/api/music/{filename}", "/api/music/..", false, {}},
      {"/api/music/{filename}", "/api/music/.", false, {}},
      {"/api/music/{filename}", "/api/music/a\\b", false, {}},
      {"/a/{x}/b/{y}", "/a/1/b/2", true, {{"x", "1"}, {"y", "2"}}},
      {"/api/moments/{filename:path}", "/api/moments/2025-01-01/moment_20250101_080000.jpg", true,
       {{"filename", "2025-01-01/moment_20250101_080000.jpg"}}},
      {"/api/moments/{filename:path}", "/api/moments/batch-delete", true, {{"filename", "batch-delete"}}},
      {"/api/moments/{filename:path}", "/api/moments/", false, {}},
      {"/api/moments/{filename:path}", "/api/moments/../config.json", false, {}},
      {"/api/moments/{filename:path}", "/api/moments/a/../../config.json", false, {}},
      {"/api/moments/{filename:path}", "/api/moments/a/./b.jpg", false, {}},
      {"/api/moments/{filename:path}", "/api/moments/a//b.jpg", false, {}},
      {"/api/moments/{filename:path}", "/api/moments/a/b/", false, {}},
  };
  for (const Case& c : cases) {
    Params got;
    EXPECT_EQ(PathTemplate(c.pattern).match(c.path, &got), c.match) << c.pattern << " vs " << c.path;
    if (c.match) {
      EXPECT_EQ(got, c.params) << c.path;
    }
  }
  // A NUL inside the name (decoded from %00) never matches.
  EXPECT_FALSE(PathTemplate("/m/{f:path}").match(std::string("/m/a\0b", 6)));
}

TEST(PathTemplate, RefusesMalformedTemplates) {
  for (const char* bad : {"api/x", "", "/a/{x:path}/b", "/a/{}", "/a/{x:int}", "/a/b}", "/a/{x"})
    EXPECT_THROW(PathTemplate{bad}, std::invalid_argument) << bad;
}

TEST(ResolveInside, KeepsNamesInsideTheFolderEvenThroughLinks) {
  TempDir d;
  d.write("box/inside.txt", "ok");
  d.write("box/sub/deep.txt", "ok");
  d.write("outside.txt", "secret");
  fs::create_symlink(d / "outside.txt", d / "box" / "escape");
  fs::create_symlink(d / "box" / "inside.txt", d / "box" / "alias");
  const fs::path box = d / "box";
  for (const char* good : {"inside.txt", "sub/deep.txt", "alias", "not-yet.txt"})
    EXPECT_TRUE(resolve_inside(box, good)) << good;
  for (const char* bad : {"", "/etc/passwd", "../outside.txt", "sub/../../outside.txt", "./inside.txt", "a//b",
                          "escape", "sub\\..\\..\\outside.txt"})
    EXPECT_FALSE(resolve_inside(box, bad)) << bad;
  EXPECT_EQ(*resolve_inside(box, "alias"), fs::canonical(box / "inside.txt"));
}

// A running application with a set of test rows next to its own.
class RouteTableHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.write("config.json", "{}");
    dir.write("static/app.js", "console.log(1);");
    dir.write("secret.txt", "top secret");
    std::string blob;
    for (int i = 0; i < 100; ++i) blob += static_cast<char>('A' + i % 26);
    dir.write("data.bin", blob);
    app = create_app({.config_path = dir / "config.json", .config_pause = [](double) {}});
    add_test_rows(app->routes());
    port = app->start("127.0.0.1", 0);
    ASSERT_GT(port, 0);
  }

  std::atomic<int> handled{0};  // calls of the rows that read the body themselves

  void add_test_rows(RouteTable& r) {
    auto echo_param = [](WebRequest& req) {
      return WebResponse::json(Record{{"method", req.method()}, {"filename", req.path_param("filename")}});
    };
    r.add({.methods = Methods::get, .paths = {"/t/moments/{filename:path}"}, .handler = echo_param, .access = Access::open});
    r.add({.methods = Methods::del, .paths = {"/t/moments/{filename:path}"}, .handler = echo_param, .access = Access::open});
    r.add({.methods = Methods::get, .paths = {"/t/music/{filename}"}, .handler = echo_param, .access = Access::open});
    r.add({.methods = Methods::get, .paths = {"/t/a", "/t/b"}, .handler = echo_param, .access = Access::open});
    r.add({.methods = Methods::get_head,
           .paths = {"/t/file"},
           .handler = [this](WebRequest&) { return WebResponse::file(dir / "data.bin", "", "báo cáo.bin"); },
           .access = Access::open});
    r.add({.methods = Methods::get,
           .paths = {"/t/boom"},
           .handler = [](WebRequest&) -> WebResponse { throw std::runtime_error("kaput"); },
           .access = Access::open});
    r.add({.methods = Methods::post,
           .paths = {"/t/toggle"},
           .handler =
               [](WebRequest& req) {
                 return WebResponse::json(
                     Record{{"values", req.record().values()}, {"present", req.record().present_fields()}});
               },
           .access = Access::open,
           .record = &records::config_toggle()});
    r.add({.methods = Methods::post,
           .paths = {"/t/object"},
           .handler = [](WebRequest& req) { return WebResponse::json(req.object_body()); },
           .access = Access::open,
           .object_body = true});
    // Rows whose handlers read the body themselves, one saying so and one not.
    for (const bool declared : {true, false})
      r.add({.methods = Methods::post,
             .paths = {declared ? "/t/reads" : "/t/undeclared"},
             .handler =
                 [this](WebRequest& req) {
                   ++handled;
                   return WebResponse::json(Record{{"success", true}, {"body", req.json_object_body()}});
                 },
             .access = Access::open,
             .reads_json = declared});
    r.add({.methods = Methods::get,
           .paths = {"/t/query"},
           .handler =
               [](WebRequest& req) {
                 return WebResponse::json(Record{{"annotated", req.arg("annotated")},
                                                  {"limit", req.arg("limit")},
                                                  {"event_type", req.arg("event_type")}});
               },
           .access = Access::open,
           .query = {{"annotated", QueryKind::boolean, true},
                     {"limit", QueryKind::integer, 50},
                     {"event_type", QueryKind::text, nullptr}}});
    r.add({.methods = Methods::get,
           .paths = {"/t/guarded"},
           .handler = [](WebRequest&) { return WebResponse::json(Record{{"success", true}}); },
           .refusal_message = "Yêu cầu mã PIN bảo vệ gia đình để truy cập camera phòng ngủ."});
    r.add({.methods = Methods::post,
           .paths = {"/t/upload"},
           .handler =
               [](WebRequest& req) {
                 auto f = req.upload("audio_file");
                 return WebResponse::json(Record{{"filename", std::string(f->filename)}, {"size", f->content.size()}});
               },
           .access = Access::open,
           .uploads = {{"audio_file", true}}});
    r.add({.methods = Methods::get,
           .paths = {"/t/stream"},
           .handler =
               [this](WebRequest&) {
                 return WebResponse::stream(
                     "text/plain",
                     [](StreamSink& s) {
                       std::this_thread::sleep_for(std::chrono::milliseconds(10));
                       return s.write("tick\n");
                     },
                     [this] { ++streams_closed; });
               },
           .access = Access::open});
    r.add({.methods = Methods::get,
           .paths = {"/t/count/{mode}"},
           .handler =
               [this](WebRequest& req) {
                 auto n = std::make_shared<int>(0);
                 bool fail = req.path_param("mode") == "fail";
                 return WebResponse::stream(
                     "text/plain",
                     [n, fail](StreamSink& s) {
                       if (++*n > 3) {
                         if (fail) throw std::runtime_error("camera gone");
                         return false;
                       }
                       return s.write(std::to_string(*n) + "\n");
                     },
                     [this] { ++streams_closed; });
               },
           .access = Access::open});
  }

  RawResponse get(const std::string& target, const std::vector<std::string>& headers = {}) {
    return raw_http(port, "GET", target, headers);
  }

  // Opens a stream and waits for its first piece; returns the socket.
  int open_stream() {
    int fd = connect_local(port);
    if (fd < 0) return -1;
    send_all(fd, "GET /t/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    std::string got = read_until(fd, "tick", scaled(10));
    if (got.find("tick") == std::string::npos) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  TempDir dir;
  std::unique_ptr<App> app;
  int port = 0;
  std::atomic<int> streams_closed{0};
};

TEST_F(RouteTableHttp, MatchesPathsAndMethodSets) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body_part;
  };
  const Case cases[] = {
      {"GET", "/t/moments/2025-01-01/x.jpg", 200, R"("filename":"2025-01-01/x.jpg")"},
      {"DELETE", "/t/moments/a/b.jpg", 200, R"("method":"DELETE")"},
      {"POST", "/t/moments/x.jpg", 405, R"("detail":"Method Not Allowed")"},
      {"GET", "/t/music/a%20b.mp3", 200, R"("filename":"a b.mp3")"},
      {"GET", "/t/music/a/b.mp3", 404, R"("detail":"Not Found")"},
      {"GET", "/t/nothing", 404, "Not Found"},
      {"GET", "/t/a", 200, "GET"},
      {"GET", "/t/b", 200, "GET"},
      {"HEAD", "/t/query", 405, ""},
      {"PUT", "/t/query", 405, "Method Not Allowed"},
      {"PATCH", "/t/nothing", 404, "Not Found"},
      {"DELETE", "/api/auth/status", 405, "Method Not Allowed"},
  };
  for (const Case& c : cases) {
    RawResponse r = raw_http(port, c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_NE(r.body.find(c.body_part), std::string::npos) << c.target << ": " << r.body;
  }
  EXPECT_EQ(raw_http(port, "POST", "/t/moments/x.jpg").header("allow"), "DELETE, GET");

  // HEAD only where the row says GET+HEAD: the GET answer's headers without its body.
  RawResponse head = raw_http(port, "HEAD", "/t/file");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), "100");
  EXPECT_TRUE(head.body.empty());
}

TEST_F(RouteTableHttp, EncodedDotsNeverLeaveAFolder) {
  for (const char* target : {"/t/moments/%2e%2e/secret.txt", "/t/moments/..%2fsecret.txt",
                             "/t/moments/a/%2E%2E/%2E%2E/secret.txt", "/t/moments/%2e/x", "/t/music/%2e%2e",
                             "/t/music/..%2Fsecret.txt", "/static/%2e%2e/secret.txt", "/static/..%2fsecret.txt",
                             "/static/%2e%2e%2fsecret.txt", "/static/..%5csecret.txt", "/static/app.js%00.txt",
                             "/static/", "/static"}) {
    RawResponse r = get(target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body.find("top secret"), std::string::npos) << target;
  }
  fs::create_symlink(dir / "secret.txt", dir / "static" / "link.txt");
  EXPECT_EQ(get("/static/link.txt").status, 404);

  RawResponse js = get("/static/%61pp.js");
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.body, "console.log(1);");
  EXPECT_EQ(js.header("content-type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(raw_http(port, "POST", "/static/app.js").status, 405);
}

TEST_F(RouteTableHttp, RefusesBodiesAndQueriesThatDoNotFitWith422) {
  struct Case {
    const char* target;
    const char* body;
    int status;
    const char* part;
  };
  const Case cases[] = {
      {"/t/toggle", "not json", 422, R"("loc":["body"],"msg":"JSON decode error")"},
      {"/t/toggle", "", 422, R"("type":"missing","loc":["body"])"},
      {"/t/toggle", "[1,2]", 422, R"("loc":["body"])"},
      {"/t/toggle", R"({"key":"x"})", 422, R"("type":"missing","loc":["body","value"])"},
      {"/t/toggle", R"({"value":"maybe"})", 422, R"("loc":["body","key"])"},
      {"/t/toggle", R"({"key":"language","value":false,"extra":1})", 200,
       R"({"values":{"key":"language","value":false},"present":{"key":"language","value":false}})"},
      {"/t/object", "[1]", 422, R"("loc":["body"])"},
      {"/t/object", "nope", 422, "json_invalid"},
      {"/t/object", R"({"a":[1,2]})", 200, R"({"a":[1,2]})"},
      {"/t/upload", "{}", 422, R"("loc":["body","audio_file"])"},
  };
  for (const Case& c : cases) {
    RawResponse r = raw_http(port, "POST", c.target, {"Content-Type: application/json"}, c.body);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body;
    EXPECT_NE(r.body.find(c.part), std::string::npos) << c.body << " -> " << r.body;
  }
  // Both errors of one body are listed, in declaration order.
  RawResponse both = raw_http(port, "POST", "/t/toggle", {}, R"({"key": 5})");
  EXPECT_EQ(both.body,
            R"({"detail":[{"type":"string_type","loc":["body","key"],"msg":"Input should be a valid string","input":5},)"
            R"({"type":"missing","loc":["body","value"],"msg":"Field required"}]})");

  EXPECT_EQ(get("/t/query").body, R"({"annotated":true,"limit":50,"event_type":null})");
  EXPECT_EQ(get("/t/query?annotated=false&limit=7&event_type=cry").body,
            R"({"annotated":false,"limit":7,"event_type":"cry"})");
  RawResponse bad_bool = get("/t/query?annotated=maybe");
  EXPECT_EQ(bad_bool.status, 422);
  EXPECT_NE(bad_bool.body.find(R"("loc":["query","annotated"])"), std::string::npos);
  EXPECT_EQ(get("/t/query?limit=ten").status, 422);

  const std::string form = "--XyZ\r\nContent-Disposition: form-data; name=\"audio_file\"; filename=\"a.webm\"\r\n"
                           "Content-Type: audio/webm\r\n\r\nhello\r\n--XyZ--\r\n";
  RawResponse up = raw_http(port, "POST", "/t/upload", {"Content-Type: multipart/form-data; boundary=XyZ"}, form);
  EXPECT_EQ(up.status, 200);
  EXPECT_EQ(up.body, R"({"filename":"a.webm","size":5})");
}

// A handler that reads the body itself never sees a list, a number, a text or broken JSON in place
// of an object (which it would read as {} and act on its defaults): 400 before it runs. An empty
// body is still the empty object.
TEST_F(RouteTableHttp, RowsReadingTheirOwnBodyRefuseOtherShapesWith400) {
  struct Case {
    const char* target;
    const char* content_type;
    const char* body;
    int status;
  };
  const Case cases[] = {
      {"/t/reads", "application/json", "[1,2]", 400},     {"/t/reads", "application/json", "3", 400},
      {"/t/reads", "application/json", "\"cough\"", 400}, {"/t/reads", "application/json", "null", 400},
      {"/t/reads", "application/json", "{\"a\":", 400},    {"/t/undeclared", "application/json", "[1,2]", 400},
      {"/t/undeclared", "application/problem+json", "true", 400},
      {"/t/reads", "text/plain", "[1,2]", 415},
      {"/t/reads", "application/json", R"({"a":1})", 200}, {"/t/reads", "application/json", "", 200},
      {"/t/reads", "application/json", " \n", 200},        {"/t/undeclared", "text/plain", "hello", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + c.content_type + " " + c.body);
    const int before = handled;
    RawResponse r = raw_http(port, "POST", c.target, {std::string("Content-Type: ") + c.content_type}, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(handled - before, c.status == 200 ? 1 : 0) << "the handler runs only for a body it can read";
    if (c.status == 400) {
      EXPECT_EQ(r.body, R"({"success":false,"error":"Dữ liệu gửi lên phải là một đối tượng JSON"})");
    }
  }
}

TEST_F(RouteTableHttp, AnEscapingErrorAnswers500AndTheServerCarriesOn) {
  LogCapture logs;
  RawResponse r = get("/t/boom");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"detail":"Internal Server Error"})");
  EXPECT_TRUE(logs.contains("[HubGate] ❌ Lỗi xử lý GET /t/boom: kaput"));
  EXPECT_EQ(get("/t/a").status, 200);
}

TEST_F(RouteTableHttp, GuardedRowsLetTheHomeInAndRefuseRelayedCallers) {
  EXPECT_EQ(get("/t/guarded").status, 200);
  for (const char* relay : {"X-Forwarded-For: 203.0.113.9", "x-real-ip: 203.0.113.9", "FORWARDED: for=1.2.3.4",
                            "cf-connecting-ip: 203.0.113.9", "Cf-Ray: 8a1b2c3d4e5f-SIN"}) {
    RawResponse r = get("/t/guarded", {relay});
    EXPECT_EQ(r.status, 401) << relay;
    EXPECT_EQ(r.body, R"({"status":"forbidden","message":"Yêu cầu mã PIN bảo vệ gia đình để truy cập camera phòng ngủ."})");
  }
  // Refusing made the access key; with it the relayed caller gets in.
  std::string key = get_string(ConfigStore::load(dir / "config.json").config, "access_key");
  ASSERT_EQ(key.size(), 35u);
  EXPECT_EQ(get("/t/guarded?k=" + key, {"X-Forwarded-For: 203.0.113.9"}).status, 200);
  EXPECT_EQ(get("/t/guarded", {"X-Forwarded-For: 203.0.113.9", "Cookie: a=b; somnara_auth=" + key}).status, 200);
}

TEST_F(RouteTableHttp, FilesAnswerByteRangesAndOtherBodiesStayWhole) {
  RawResponse whole = get("/t/file");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body.size(), 100u);
  EXPECT_EQ(whole.header("content-disposition"),
            "attachment; filename=\"b__o c__o.bin\"; filename*=UTF-8''b%C3%A1o%20c%C3%A1o.bin");

  RawResponse part = get("/t/file", {"Range: bytes=2-5"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "CDEF");
  EXPECT_EQ(part.header("content-range"), "bytes 2-5/100");

  RawResponse beyond = get("/t/file", {"Range: bytes=500-"});
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.header("content-range"), "bytes */100");

  RawResponse json = get("/t/query", {"Range: bytes=0-3"});
  EXPECT_EQ(json.status, 200);
  EXPECT_EQ(json.body, R"({"annotated":true,"limit":50,"event_type":null})");
}

TEST_F(RouteTableHttp, ManyLiveStreamsLeaveRoomForOrdinaryRequests) {
  constexpr int kStreams = 40;
  std::vector<int> fds;
  for (int i = 0; i < kStreams; ++i) {
    int fd = open_stream();
    ASSERT_GE(fd, 0) << "stream " << i;
    fds.push_back(fd);
  }
  // The streams never end by themselves: had they taken the workers, this would go unanswered.
  RawResponse status = get("/api/auth/status");
  EXPECT_EQ(status.status, 200);
  for (int fd : fds) ::close(fd);
  EXPECT_TRUE(wait_until([&] { return streams_closed == kStreams; }, 10)) << streams_closed;
}

TEST_F(RouteTableHttp, StreamsEndWhenTheProducerSaysSoOrFails) {
  RawResponse done = get("/t/count/done");
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.header("transfer-encoding"), "chunked");
  EXPECT_EQ(done.body, "1\n2\n3\n");
  LogCapture logs;
  RawResponse failed = get("/t/count/fail");
  EXPECT_EQ(failed.body, "1\n2\n3\n");
  EXPECT_TRUE(logs.contains("[HubGate] ❌ Lỗi luồng dữ liệu: camera gone"));
  EXPECT_TRUE(wait_until([&] { return streams_closed == 2; }));
  EXPECT_EQ(get("/t/a").status, 200);
}

TEST_F(RouteTableHttp, StoppingEndsOpenStreams) {
  std::vector<int> fds;
  for (int i = 0; i < 3; ++i) fds.push_back(open_stream());
  for (int fd : fds) ASSERT_GE(fd, 0);
  // The streams never end by themselves: a stop that waited for them would not return (the bound
  // only keeps such a fault from hanging the test; closing the sockets then ends the streams).
  auto stopped = std::async(std::launch::async, [&] { app->stop(); });
  const bool returned = stopped.wait_for(std::chrono::duration<double>(scaled(10))) == std::future_status::ready;
  for (int fd : fds) ::close(fd);
  stopped.wait();
  EXPECT_TRUE(returned) << "stop() waited for the open streams";
  EXPECT_EQ(streams_closed, 3);
  EXPECT_FALSE(app->running());
  app->stop();  // a second stop is harmless
}

TEST_F(RouteTableHttp, CorsAnswersOnlyTheHubsOwnOrigins) {
  const std::string own = "http://127.0.0.1:" + std::to_string(port);
  RawResponse mine = get("/t/a", {"Origin: " + own});
  EXPECT_EQ(mine.header("access-control-allow-origin"), own);
  EXPECT_EQ(mine.header("access-control-allow-credentials"), "true");

  RawResponse foreign = get("/t/a", {"Origin: http://evil.example"});
  EXPECT_EQ(foreign.status, 200);
  EXPECT_EQ(foreign.header("access-control-allow-origin"), "");
  EXPECT_EQ(foreign.header("access-control-allow-credentials"), "");

  dir.write("config.json", R"({"remote_access_url": "https://Cam.Example.org/live?k=1"})");
  EXPECT_EQ(get("/t/a", {"Origin: https://cam.example.org"}).header("access-control-allow-origin"),
            "https://cam.example.org");

  RawResponse pre = raw_http(port, "OPTIONS", "/t/toggle",
                             {"Origin: " + own, "Access-Control-Request-Method: POST",
                              "Access-Control-Request-Headers: content-type"});
  EXPECT_EQ(pre.status, 200);
  EXPECT_EQ(pre.header("access-control-allow-origin"), own);
  EXPECT_EQ(pre.header("access-control-allow-headers"), "content-type");
  RawResponse pre_bad = raw_http(port, "OPTIONS", "/t/toggle",
                                 {"Origin: http://evil.example", "Access-Control-Request-Method: POST"});
  EXPECT_EQ(pre_bad.status, 400);
  EXPECT_EQ(pre_bad.header("access-control-allow-origin"), "");
}

TEST_F(RouteTableHttp, TheTableIsFixedOnceServing) {
  EXPECT_THROW(app->routes().add({.paths = {"/late"}, .handler = [](WebRequest&) { return WebResponse(); }}),
               std::logic_error);
}

}  // namespace
