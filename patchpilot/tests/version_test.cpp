#include "common/log.hpp"
#include "patchpilot/release_key.hpp"
#include "patchpilot/update_sources.hpp"
#include "patchpilot/version.hpp"
#include "testing/fake_http.hpp"
#include "testing/support.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace somnara {
namespace {

using testing::FakeHttpService;
using testing::FakeResponse;
using testing::LogCapture;

TEST(VersionNumbers, BothReadingsFollowTheirOwnRule) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    Record value;
    VersionNumber worker, check;
  };
  const std::vector<Case> cases{
      {"2.1.0", {2, 1, 0}, {2, 1, 0}},
      {"v2.1.0", {2, 1, 0}, {2, 1, 0}},
      {"V2.1.0", {2, 1, 0}, {1, 0}},  // the check keeps an upper-case V: "V2" is no number
      {"V3.0", {3, 0}, {0}},
      {" v2.1 ", {2, 1}, {}},  // only the worker trims
      {"2.10", {2, 10}, {2, 10}},
      {"2.1.0-beta", {2, 1}, {2, 1}},
      {"2..1", {2, 1}, {2, 1}},
      {"2.x.3", {2, 3}, {2, 3}},
      {"07.1", {7, 1}, {7, 1}},
      {"2.v1", {2, 1}, {2, 1}},  // a "v" anywhere goes
      {"abc", {}, {}},
      {"", {}, {}},
      {3, {3}, {3}},
      {2.5, {2, 5}, {2, 5}},
      {"99999999999999999999999.1", {kMax, 1}, {kMax, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_version(c.value), c.worker) << c.value.dump();
    EXPECT_EQ(to_tuple(c.value), c.check) << c.value.dump();
  }
}

TEST(VersionNumbers, ALeadingPartIsSmallerAndDigitsCompareAsNumbers) {
  EXPECT_LT(parse_version("2.1"), parse_version("2.1.0"));
  EXPECT_LT(parse_version("2.9.9"), parse_version("2.10.0"));
  EXPECT_LT(parse_version("2.9.9"), parse_version("3"));
  EXPECT_LT(parse_version("2.1.0-beta"), parse_version("2.1.0"));
  EXPECT_LT(parse_version("abc"), parse_version("0"));
  EXPECT_FALSE(parse_version("v2.1.0") < parse_version("2.1.0"));
}

TEST(UpdateSites, AddressesComeFromTheSettingsInOrder) {
  UpdateSites defaults = UpdateSites::from_config(Record::object());
  EXPECT_EQ(defaults.manifest_urls(),
            (std::vector<std::string>{"https://somnara-ai.com/version.json", "https://cam.somnara-ai.com/version.json"}));
  EXPECT_EQ(defaults.site_host(), "somnara-ai.com");

  UpdateSites set = UpdateSites::from_config(Record{{"public_site_url", "https://site.example.org/"},
                                                    {"public_camera_host", "view.example.org"},
                                                    {"update_repo_raw_url", "https://raw.example.org/me/somnara/"}});
  EXPECT_EQ(set.manifest_urls(),
            (std::vector<std::string>{"https://site.example.org/version.json", "https://view.example.org/version.json",
                                      "https://raw.example.org/me/somnara/main/version.json"}));
  EXPECT_EQ(set.worker_package_urls(),
            (std::vector<std::string>{"https://site.example.org/download/Somnara_AI.zip",
                                      "https://view.example.org/download/Somnara_AI.zip",
                                      "https://raw.example.org/me/somnara/main/dist/Somnara_AI_v2.0_Commercial.zip"}));
  EXPECT_EQ(set.route_package_urls(),
            (std::vector<std::string>{"https://site.example.org/download/Somnara_AI.zip",
                                      "https://view.example.org/download/Somnara_AI.zip",
                                      "https://site.example.org/download/desktop-app",
                                      "https://raw.example.org/me/somnara/main/dist/Somnara_AI_v2.0_Commercial.zip"}));
}

TEST(UpdateSites, OnlyHttpsOrLoopbackHttpIsFetched) {
  const std::vector<std::pair<std::string, bool>> cases{
      {"https://somnara-ai.com/version.json", true}, {"HTTPS://x.org/a", true},
      {"http://127.0.0.1:8080/version.json", true},  {"http://localhost/v", true},
      {"http://[::1]:9/v", true},                    {"http://somnara-ai.com/version.json", false},
      {"http://127.0.0.1.evil.org/v", false},        {"http://127.0.0.1@evil.org/v", false},
      {"http://[::1].evil.org/v", false},            {"file:///etc/passwd", false},
      {"ftp://127.0.0.1/v", false},                  {"https://", false},
  };
  for (const auto& [url, ok] : cases) EXPECT_EQ(update_address_allowed(url), ok) << url;
}

TEST(ReleaseKey, OnlyTheExactBytesUnderTheRightKeyVerify) {
  const ReleaseKeyPair key = make_release_key_pair();
  const ReleaseKeyPair other = make_release_key_pair();
  ASSERT_FALSE(key.public_key.empty());
  const std::string data = R"({"version": "2.2.0"})";
  const std::string sig = sign_release(key.private_key, data);
  EXPECT_TRUE(verify_release(key.public_key, data, sig));
  EXPECT_TRUE(verify_release(key.public_key, data, sig + "\n"));
  EXPECT_FALSE(verify_release(key.public_key, R"({"version": "2.2.1"})", sig));
  EXPECT_FALSE(verify_release(other.public_key, data, sig));
  EXPECT_FALSE(verify_release(kReleasePublicKey, data, sig));
  EXPECT_FALSE(verify_release(key.public_key, data, ""));
  EXPECT_FALSE(verify_release(key.public_key, data, "not base64!"));
  EXPECT_FALSE(verify_release(key.public_key, data, base64_encode(std::string(64, '\0'))));
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(SignedManifest, TheFirstVerifiedObjectWinsAndABadSignatureIsNamed) {
  const ReleaseKeyPair key = make_release_key_pair();
  const ReleaseKeyPair stranger = make_release_key_pair();
  FakeHttpService site;
  auto publish = [&](const std::string& path, const std::string& body, const std::string& signer) {
    site.on("GET", path, [body](const auto&) { return FakeResponse{200, body}; });
    site.on("GET", path + "\\.sig",
            [sig = sign_release(signer, body)](const auto&) { return FakeResponse{200, sig, "text/plain"}; });
  };
  publish("/a/version\\.json", R"({"version": "9.0"})", stranger.private_key);  // wrong key
  publish("/b/version\\.json", R"(["version"])", key.private_key);               // not an object
  publish("/c/version\\.json", R"({"name": "x"})", key.private_key);             // no version
  site.on("GET", "/d/version\\.json", [](const auto&) { return FakeResponse{200, R"({"version": "3"})"}; });  // no .sig
  publish("/e/version\\.json", R"({"version": "2.2.0", "extra": 1})", key.private_key);
  publish("/f/version\\.json", R"({"version": "2.3.0"})", key.private_key);
  const std::string b = site.base_url();
  LogCapture logs;
  auto found = fetch_signed_manifest({"http://127.0.0.1:1/version.json", b + "/a/version.json", b + "/b/version.json",
                                      b + "/c/version.json", b + "/d/version.json", b + "/e/version.json",
                                      b + "/f/version.json"},
                                     {.timeout_s = somnara::testing::scaled(2), .public_key = key.public_key});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->url, b + "/e/version.json");
  EXPECT_EQ(found->manifest, Record::parse(R"({"version": "2.2.0", "extra": 1})"));
  EXPECT_EQ(found->raw, R"({"version": "2.2.0", "extra": 1})");
  EXPECT_EQ(logs.count("không có chữ ký hợp lệ"), 2u);
  EXPECT_TRUE(logs.contains("[AutoUpdate] ⚠️ Bản công bố không có chữ ký hợp lệ, bỏ qua: " + b + "/a/version.json"));
  EXPECT_TRUE(site.requests_matching("/f/.*").empty());
  EXPECT_FALSE(fetch_signed_manifest({b + "/a/version.json"}, {.timeout_s = somnara::testing::scaled(2), .public_key = key.public_key}));
}

}  // namespace
}  // namespace somnara
