// Streamed GETs: pieces reach the receiver as they arrive, error pages never do, a receiver can
// abandon the transfer, and a server that stops sending fails the transfer at the stall limit.
#include "common/http_client.hpp"
#include "testing/fake_http.hpp"

#include <gtest/gtest.h>

namespace somnara {
namespace {

using testing::FakeHttpService;
using testing::FakeResponse;

TEST(HttpStream, BodiesReachTheReceiverOnlyForSuccess) {
  FakeHttpService fake;
  const std::string big(300 * 1024, 'z');
  fake.on("GET", "/big", [&](const auto&) { return FakeResponse{200, big, "application/octet-stream"}; });
  fake.on("GET", "/gone", [](const auto&) { return FakeResponse{404, "not here", "text/plain"}; });

  std::string got;
  size_t pieces = 0;
  HttpResponse r = http_get_stream(fake.base_url() + "/big", [&](const char* d, size_t n) {
    got.append(d, n);
    ++pieces;
    return true;
  });
  EXPECT_TRUE(r.transport_ok);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(got, big);
  EXPECT_GT(pieces, 1u);

  got.clear();
  r = http_get_stream(fake.base_url() + "/gone", [&](const char* d, size_t n) {
    got.append(d, n);
    return true;
  });
  EXPECT_EQ(r.status, 404);
  EXPECT_TRUE(got.empty());

  r = http_get_stream(fake.base_url() + "/big", [](const char*, size_t) { return false; });
  EXPECT_FALSE(r.transport_ok);
  EXPECT_EQ(r.error, "aborted by receiver");
}

TEST(HttpStream, AServerThatFallsSilentFailsAtTheStallLimit) {
  FakeHttpService fake;
  fake.on("GET", "/slow", [](const auto&) {
    FakeResponse r{200, "late", "text/plain"};
    r.delay_s = 2.5;
    return r;
  });
  // Without a stall limit the whole-request limit is what ends it; with one, the silence does.
  HttpResponse r = http_get_stream(fake.base_url() + "/slow", [](const char*, size_t) { return true; },
                                   {.timeout_s = 0.3, .stall_timeout_s = 1});
  EXPECT_FALSE(r.transport_ok);
  r = http_get_stream(fake.base_url() + "/slow", [](const char*, size_t) { return true; },
                      {.timeout_s = 0.3, .stall_timeout_s = 10});
  EXPECT_TRUE(r.transport_ok);
  EXPECT_EQ(r.status, 200);
}

}  // namespace
}  // namespace somnara
