// Reading published manifests: only small answers are taken, so an update site (or whatever answers
// in its place) cannot make the hub hold an answer of any size.
#include "patchpilot/update_sources.hpp"

#include "package_fixture.hpp"
#include "testing/fake_http.hpp"
#include "testing/support.hpp"

#include <gtest/gtest.h>

using namespace somnara;
using namespace somnara::testing;

namespace {

TEST(FetchSmall, TakesAnswersUpToTheLimitAndRefusesLongerOnes) {
  FakeHttpService site;
  struct Case {
    size_t size;
    bool taken;
  } cases[] = {{0, true}, {100, true}, {kManifestMaxBytes, true}, {kManifestMaxBytes + 1, false}, {4u << 20, false}};
  for (const auto& c : cases) {
    const std::string body(c.size, 'x');
    site.on("GET", "/version\\.json", [body](const RecordedRequest&) { return FakeResponse{200, body, "text/plain"}; });
    HttpResponse r = fetch_small(site.base_url() + "/version.json", HttpOptions{.timeout_s = 30});
    EXPECT_EQ(r.transport_ok, c.taken) << c.size << " " << r.error;
    if (c.taken) {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, body);
    } else {
      EXPECT_TRUE(r.body.empty()) << c.size;
      EXPECT_NE(r.error.find(std::to_string(kManifestMaxBytes)), std::string::npos) << r.error;
    }
  }
  site.on("GET", "/gone", [](const RecordedRequest&) { return FakeResponse{404, "no"}; });
  HttpResponse missing = fetch_small(site.base_url() + "/gone", HttpOptions{.timeout_s = 30});
  EXPECT_TRUE(missing.transport_ok);
  EXPECT_EQ(missing.status, 404);
}

TEST(FetchSignedManifest, AnOversizedManifestIsRefusedEvenWhenItsSignatureHolds) {
  UpdateSite site;
  LogCapture log;
  // Valid JSON, properly signed, but padded past the limit with white space.
  const std::string bytes = R"({"version": "9.9.9"})" + std::string(kManifestMaxBytes, ' ');
  const std::string sig = sign_release(site.key.private_key, bytes);
  site.http.on("GET", "/version\\.json", [bytes](const RecordedRequest&) { return FakeResponse{200, bytes}; });
  site.http.on("GET", "/version\\.json\\.sig", [sig](const RecordedRequest&) { return FakeResponse{200, sig, "text/plain"}; });
  const std::vector<std::string> urls{site.base() + "/version.json"};
  EXPECT_FALSE(fetch_signed_manifest(urls, {.timeout_s = 30, .public_key = site.key.public_key}));
  EXPECT_TRUE(log.contains("quá lớn")) << "one line names the refused address";

  // The same release at its natural size is taken.
  const std::string small = R"({"version": "9.9.9"})";
  const std::string small_sig = sign_release(site.key.private_key, small);
  site.http.on("GET", "/version\\.json", [small](const RecordedRequest&) { return FakeResponse{200, small}; });
  site.http.on("GET", "/version\\.json\\.sig",
               [small_sig](const RecordedRequest&) { return FakeResponse{200, small_sig, "text/plain"}; });
  auto found = fetch_signed_manifest(urls, {.timeout_s = 30, .public_key = site.key.public_key});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->manifest["version"], "9.9.9");
}

}  // namespace
