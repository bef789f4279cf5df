#include "common/http_client.hpp"

#include "testing/fake_http.hpp"
#include "testing/support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace somnara;
using namespace somnara::testing;

TEST(HttpClient, MultipartPostIsRecordedWithFieldsAndFile) {
  FakeHttpService svc;
  svc.on_json("POST", "/bot[^/]+/sendPhoto", {{"ok", true}});
  TempDir d;
  fs::path photo = d.write("snap.jpg", std::string("\xFF\xD8\xFF\xE0 jpeg", 9));
  HttpResponse r = http_post_multipart(svc.base_url() + "/bot123:ABC/sendPhoto",
                                       {{.name = "chat_id", .value = "-100200"},
                                        {.name = "caption", .value = "<b>Bé nằm sấp</b>"},
                                        {.name = "photo", .file_path = photo, .content_type = "image/jpeg"}},
                                       {.timeout_s = 5});
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.json()["ok"], true);
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/bot123:ABC/sendPhoto");
  EXPECT_EQ(reqs[0].field("chat_id"), "-100200");
  EXPECT_EQ(reqs[0].field("caption"), "<b>Bé nằm sấp</b>");
  ASSERT_EQ(reqs[0].parts.count("photo"), 1u);
  EXPECT_EQ(reqs[0].parts.at("photo").filename, "snap.jpg");
  EXPECT_EQ(reqs[0].parts.at("photo").content_type, "image/jpeg");
  EXPECT_EQ(reqs[0].parts.at("photo").content, std::string("\xFF\xD8\xFF\xE0 jpeg", 9));

  HttpResponse missing = http_post_multipart(svc.base_url() + "/x", {{.name = "f", .file_path = d / "none.jpg"}});
  EXPECT_FALSE(missing.transport_ok);
  EXPECT_EQ(svc.request_count(), 1u);
}

TEST(HttpClient, JsonFormAndQueryBodies) {
  FakeHttpService svc;
  svc.on("POST", "/echo", [](const RecordedRequest& r) {
    return FakeResponse::json({{"type", r.header("Content-Type")}, {"text", r.field("text")}});
  });
  svc.on_json("GET", "/get", {{"got", true}});
  HttpResponse j = http_post_json(svc.base_url() + "/echo", {{"text", "xin chào"}});
  EXPECT_EQ(j.json()["text"], "xin chào");
  EXPECT_EQ(j.json()["type"], "application/json");
  HttpResponse f = http_post_form(svc.base_url() + "/echo", {{"text", "a&b=c ổ"}});
  EXPECT_EQ(f.json()["text"], "a&b=c ổ");
  HttpResponse g = http_get(with_query(svc.base_url() + "/get", {{"offset", "-1"}, {"q", "a b"}}));
  EXPECT_TRUE(g.ok());
  auto got = svc.requests_matching("/get");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].param("offset"), "-1");
  EXPECT_EQ(got[0].param("q"), "a b");
}

TEST(HttpClient, ErrorsAreValues) {
  FakeHttpService svc;
  AnswerGate late;  // the slow answer comes only when the test ends
  svc.on("GET", "/slow", [hold = late.waiter()](const RecordedRequest&) {
    FakeResponse r = FakeResponse::json({{"late", true}});
    r.hold = hold;
    return r;
  });
  svc.on("GET", "/moved", [&](const RecordedRequest&) {
    FakeResponse r;
    r.status = 302;
    return r;
  });
  HttpResponse slow = http_get(svc.base_url() + "/slow", {.timeout_s = 0.3});
  EXPECT_FALSE(slow.transport_ok);
  EXPECT_FALSE(slow.error.empty());
  HttpResponse nf = http_get(svc.base_url() + "/unknown");
  EXPECT_TRUE(nf.transport_ok);
  EXPECT_EQ(nf.status, 404);
  EXPECT_FALSE(nf.ok());
  HttpResponse moved = http_get(svc.base_url() + "/moved");
  EXPECT_EQ(moved.status, 302) << "redirects are not followed unless asked";
  HttpResponse refused = http_get("http://127.0.0.1:" + std::to_string(free_port()) + "/bot123:SECRET/x");
  EXPECT_FALSE(refused.transport_ok);
  EXPECT_EQ(refused.error.find("SECRET"), std::string::npos);
}

TEST(HttpClient, DownloadKeepsOnlyCompleteSuccessfulBodies) {
  FakeHttpService svc;
  svc.on("GET", "/pkg.zip", [](const RecordedRequest&) {
    FakeResponse r;
    r.body = std::string(100000, 'z');
    r.content_type = "application/zip";
    return r;
  });
  TempDir d;
  HttpResponse ok = http_download(svc.base_url() + "/pkg.zip", d / "pkg.zip");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(fs::file_size(d / "pkg.zip"), 100000u);
  HttpResponse nf = http_download(svc.base_url() + "/none.zip", d / "none.zip");
  EXPECT_EQ(nf.status, 404);
  EXPECT_FALSE(fs::exists(d / "none.zip"));
  EXPECT_FALSE(fs::exists(d / "none.zip.part"));
}

TEST(HttpClient, CancelFlagAbandonsAHeldRequest) {
  FakeHttpService svc;
  AnswerGate held;
  svc.on("GET", "/held", [hold = held.waiter()](const RecordedRequest&) {
    FakeResponse r = FakeResponse::json({{"late", true}});
    r.hold = hold;
    return r;
  });
  std::atomic<bool> cancel{false}, returned{false};
  std::thread flip([&] {
    svc.wait_for_requests(1);
    cancel = true;
    // The answer comes only to a request that is still waiting long after the cancel.
    wait_until([&] { return returned.load(); }, 10);
    held.release();
  });
  HttpResponse r = http_get(svc.base_url() + "/held", {.timeout_s = 600, .cancel = &cancel});
  returned = true;
  flip.join();
  EXPECT_FALSE(r.transport_ok) << "the held answer must not be waited for once cancelled";
  EXPECT_FALSE(r.error.empty());
}
