// Entry pages and host routing, installable-app files, downloads and installer scripts, app and
// pairing information, over real connections with the real page template.
#include "hubgate/app.hpp"
#include "hubgate/pages_media.hpp"

#include "common/config_store.hpp"
#include "common/process.hpp"
#include "raw_http.hpp"
#include "web_fixture.hpp"
#include "testing/support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <optional>

using namespace somnara;
using namespace somnara::testing;

namespace {

class PagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.write("templates/index.html", read_file(source_dir() / "templates" / "index.html"));
    dir.write("config.json", dump_pretty(Record{{"access_key", kKey}}));
  }
  void start(std::function<std::string()> tunnel = {}) {
    app = create_app({.config_path = dir / "config.json",
                      .tunnel_url = std::move(tunnel),
                      .access = {.machine_id = "test-machine"},
                      .config_pause = [](double) {}});
    port = app->start("127.0.0.1", 0);
    ASSERT_GT(port, 0);
  }
  RawResponse get(const std::string& target, const std::vector<std::string>& headers = {}) {
    if (!app) start();
    return raw_http(port, "GET", target, headers);
  }
  RawResponse head(const std::string& target) {
    if (!app) start();
    return raw_http(port, "HEAD", target);
  }
  void set_config(const Record& r) { dir.write("config.json", dump_pretty(r)); }
  Record stored() { return ConfigStore::load(dir / "config.json").config; }

  TempDir dir;
  std::unique_ptr<App> app;
  int port = 0;
};

// Which face of the page template an answer shows.
std::string face(const RawResponse& r) {
  if (r.status == 302) return "redirect " + r.header("location");
  if (r.status != 200) return "status " + std::to_string(r.status);
  bool hub = r.body.find("id=\"live-video\"") != std::string::npos;
  bool pairing = r.body.find("id=\"pair-form\"") != std::string::npos;
  if (hub && !pairing) return "hub";
  if (pairing && !hub) return "pairing";
  if (r.body.find("<h1>Somnara AI Official Website</h1>") == 0) return "heading";
  if (r.body.find("LANDING") != std::string::npos) return "landing";
  return "other: " + r.body.substr(0, 80);
}

std::string cookie_of(const RawResponse& r) { return r.header("set-cookie"); }
const std::string kKeyCookie = "somnara_auth=" + kKey + "; Max-Age=31536000; Path=/; HttpOnly; SameSite=Lax";

// ---------------------------------------------------------------------------------------------
// Entry pages

TEST_F(PagesTest, TemplateShowsLiveVideoAndSoundOnTheHubFaceOnly) {
  RawResponse hub = get("/app");
  ASSERT_EQ(face(hub), "hub");
  EXPECT_EQ(hub.header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(hub.body.find("src=\"/video_feed\""), std::string::npos);
  EXPECT_NE(hub.body.find("/audio_feed"), std::string::npos);
  EXPECT_NE(hub.body.find("Nghe âm thanh phòng ngủ"), std::string::npos);
  EXPECT_EQ(hub.body.find("{{"), std::string::npos) << "every tag rendered";
  EXPECT_EQ(face(get("/app", {kRelay})), "pairing");
}

TEST_F(PagesTest, CameraAndAppRoutesGiveTheHubOnlyToTheHomeOrTheKey) {
  struct Case {
    std::string target;
    std::vector<std::string> headers;
    std::string want;  // face
    bool cookie;       // the key cookie is set (always with the no-cache headers)
  };
  const std::string with_cookie = "Cookie: somnara_auth=" + kKey;
  const Case cases[] = {
      {"/cam", {}, "hub", true},
      {"/watch?k=" + std::string(kKey), {kRelay}, "hub", true},
      {"/watch", {kRelay, with_cookie}, "hub", true},
      {"/live?token=" + std::string(kKey), {kRelay}, "hub", true},
      {"/live?k=sx_wrong&x=1", {kRelay}, "redirect /app", false},
      {"/cam?auth=" + std::string(kKey), {kRelay}, "redirect /app", false},  // auth is not read here
      {"/cam", {kRelay, "Cookie: somnara_auth=sx_wrong"}, "redirect /app", false},
      {"/app?auth=" + std::string(kKey), {kRelay}, "hub", true},
      {"/setup?k=sx_wrong&key=" + std::string(kKey), {kRelay}, "pairing", false},  // a non-empty k wins
      {"/control?k=&key=" + std::string(kKey), {kRelay}, "hub", true},
      {"/dashboard", {kRelay}, "pairing", false},
      {"/dashboard", {kRelay, "Host: localhost"}, "pairing", false},
      {"/app", {}, "hub", true},
  };
  for (const Case& c : cases) {
    RawResponse r = get(c.target, c.headers);
    EXPECT_EQ(face(r), c.want) << c.target;
    EXPECT_EQ(cookie_of(r), c.cookie ? kKeyCookie : "") << c.target;
    EXPECT_EQ(r.header("cache-control"), c.cookie ? "no-cache, no-store, must-revalidate" : "") << c.target;
    EXPECT_EQ(r.header("pragma"), c.cookie ? "no-cache" : "") << c.target;
  }
  // Any relay header makes a loopback connection an outside one.
  EXPECT_EQ(face(get("/app", {"CF-Connecting-IP: 10.0.0.2"})), "pairing");
  EXPECT_EQ(face(get("/cam", {"forwarded: for=192.168.1.2"})), "redirect /app");
}

TEST_F(PagesTest, FirstPageOfAFreshInstallationMakesTheKeyAndHandsItOver) {
  set_config(Record::object());
  RawResponse r = get("/cam");
  const std::string key = get_string(stored(), "access_key");
  ASSERT_EQ(key.size(), 35u);
  EXPECT_EQ(cookie_of(r).rfind("somnara_auth=" + key + ";", 0), 0u) << cookie_of(r);
  EXPECT_EQ(face(get("/watch?key=" + key, {kRelay})), "hub");
  EXPECT_EQ(get_string(stored(), "access_key"), key) << "made once";
}

TEST_F(PagesTest, AnUnreadableConfigurationGivesNoKeyAndSetsNoCookie) {
  dir.write("config.json", "{ broken");
  RawResponse home = get("/app");
  EXPECT_EQ(face(home), "hub");
  EXPECT_EQ(cookie_of(home), "") << "an empty cookie would sign the browser out";
  EXPECT_EQ(face(get("/cam?k=", {kRelay})), "redirect /app");
  EXPECT_EQ(face(get("/app", {kRelay, "Cookie: somnara_auth="})), "pairing");
  EXPECT_EQ(read_file(dir / "config.json"), "{ broken");
}

TEST_F(PagesTest, RootPicksItsFaceByHost) {
  const std::string cookie = "Cookie: somnara_auth=" + kKey;
  struct Case {
    std::vector<std::string> headers;
    std::string no_landing;    // face without docs/index.html
    std::string with_landing;  // face with it
    bool cookie;
    bool no_cache;
  };
  const Case cases[] = {
      // The public website, in any case, with a port: the landing file or the heading, nothing else.
      {{"Host: WWW.Somnara-AI.com:443", cookie}, "heading", "landing", false, false},
      {{"Host: somnara-ai.com", kRelay}, "heading", "landing", false, false},
      // The camera host behind the fixed tunnel: a key or the cookie, else pairing.
      {{"Host: cam.somnara-ai.com", kRelay, cookie}, "hub", "hub", true, true},
      {{"Host: cam.somnara-ai.com", kRelay}, "pairing", "pairing", false, false},
      {{"Host: cam.somnara-ai.com"}, "pairing", "pairing", false, false},  // the home rule is not asked there
      // At home: the dashboard with the cookie, cacheable.
      {{"Host: localhost:8080"}, "hub", "hub", true, false},
      {{"Host: 172.20.0.3"}, "hub", "hub", true, false},
      // Any other name is outside, even from the home network (a rebinding domain looks like this).
      {{"Host: anything.example"}, "pairing", "landing", false, false},
      // A home-style host name never makes a relayed request local: the tunnel may carry any Host.
      {{"Host: localhost", kRelay}, "pairing", "landing", false, false},
      {{"Host: 127.0.0.1:8080", kRelay}, "pairing", "landing", false, false},
      {{"Host: 192.168.1.10", kRelay}, "pairing", "landing", false, false},
      {{"Host: 10.0.0.1", kRelay}, "pairing", "landing", false, false},
      // A quick-tunnel address reads no key at the root.
      {{"Host: calm-owl.trycloudflare.com", kRelay, cookie}, "pairing", "landing", false, false},
  };
  for (bool landing : {false, true}) {
    if (landing) dir.write("docs/index.html", "<p>LANDING</p>");
    for (const Case& c : cases) {
      RawResponse r = get("/", c.headers);
      EXPECT_EQ(face(r), landing ? c.with_landing : c.no_landing) << c.headers[0] << " landing=" << landing;
      bool hub = face(r) == "hub";
      EXPECT_EQ(cookie_of(r), hub && c.cookie ? kKeyCookie : "") << c.headers[0];
      EXPECT_EQ(r.header("cache-control"), c.no_cache ? "no-cache, no-store, must-revalidate" : "") << c.headers[0];
      EXPECT_EQ(r.header("pragma"), c.no_cache ? "no-cache" : "") << c.headers[0];
    }
  }
  // The heading is exactly that text.
  fs::remove(dir / "docs" / "index.html");
  EXPECT_EQ(get("/", {"Host: www.somnara-ai.com"}).body, "<h1>Somnara AI Official Website</h1>");

  // The settings name other public hosts.
  set_config(Record{{"access_key", kKey},
                    {"public_site_url", "https://www.Example.org/"},
                    {"public_camera_host", "view.example.org"}});
  EXPECT_EQ(face(get("/", {"Host: example.org", kRelay})), "heading");
  EXPECT_EQ(face(get("/", {"Host: www.example.org", kRelay})), "heading");
  EXPECT_EQ(face(get("/", {"Host: view.example.org", kRelay, "Cookie: somnara_auth=" + kKey})), "hub");
  EXPECT_EQ(face(get("/", {"Host: cam.somnara-ai.com", kRelay, "Cookie: somnara_auth=" + kKey})), "pairing");
}

// No page may be framed by another site: a page of any origin opened on a device at home could lay
// the dashboard (which needs no credentials there) invisibly under its own buttons and have one
// real click change a setting. Every HTML answer says so, whatever its face or source; the
// dashboard's own answer also limits what the page itself may load, run and send.
TEST_F(PagesTest, NoHtmlAnswerMayBeFramed) {
  dir.write("docs/policy.html", "<p>POLICY</p>");
  dir.write("static/help.html", "<p>HELP</p>");
  struct Case {
    std::string target;
    std::vector<std::string> headers;
  };
  const Case cases[] = {
      {"/app", {}},
      {"/setup", {"Host: 192.168.1.10"}},
      {"/cam?k=" + kKey, {"Host: cam.somnara-ai.com", kRelay}},
      {"/app", {"Host: cam.somnara-ai.com", kRelay}},  // the pairing face
      {"/", {"Host: localhost"}},
      {"/", {"Host: www.somnara-ai.com"}},  // the website heading
      {"/privacy", {}},                     // a page file of the installation
      {"/guide", {}},                       // the template's neutral face
      {"/static/help.html", {}},            // any HTML file among the static ones
  };
  for (const Case& c : cases) {
    RawResponse r = get(c.target, c.headers);
    ASSERT_EQ(r.status, 200) << c.target;
    ASSERT_EQ(r.header("content-type").rfind("text/html", 0), 0u) << c.target;
    EXPECT_EQ(r.header("x-frame-options"), "DENY") << c.target;
    EXPECT_NE(r.header("content-security-policy").find("frame-ancestors 'none'"), std::string::npos) << c.target;
  }
  for (const std::string& face_of : {std::string("/app"), std::string("/guide")}) {
    const std::string policy = get(face_of).header("content-security-policy");
    for (const char* rule : {"default-src 'self'", "script-src 'self'", "object-src 'none'", "base-uri 'none'"})
      EXPECT_NE(policy.find(rule), std::string::npos) << face_of << ": " << rule;
    EXPECT_EQ(policy.find("unsafe-eval"), std::string::npos);
    EXPECT_EQ(policy.find("script-src 'self' 'unsafe-inline'"), std::string::npos);
  }
  // Answers that are not pages keep their own headers only.
  EXPECT_EQ(get("/manifest.json").header("x-frame-options"), "");
}

TEST_F(PagesTest, PagesAnswerGetOnlyAndAMissingTemplateIsAnError) {
  EXPECT_EQ(raw_http((start(), port), "POST", "/app").status, 405);
  EXPECT_EQ(head("/cam").status, 405);
  fs::remove(dir / "templates" / "index.html");
  EXPECT_EQ(get("/app").status, 500);
  dir.write("templates/index.html", "{{#is_hub}}unclosed");
  EXPECT_EQ(get("/app").status, 500);
  dir.write("templates/index.html", "new {{#is_hub}}hub{{/is_hub}}<{{nothing}}>");
  EXPECT_EQ(get("/app").body, "new hub<>") << "read again on every request";
}

// ---------------------------------------------------------------------------------------------
// Installable-app files

TEST_F(PagesTest, AppFilesComeFromTheStaticFolderWithTheirOwnMediaTypes) {
  struct Case {
    const char* path;
    const char* rel;
    const char* media;
    const char* missing;
  };
  const Case cases[] = {
      {"/manifest.json", "static/manifest.json", "application/manifest+json", "manifest.json not found"},
      {"/.well-known/assetlinks.json", "static/.well-known/assetlinks.json", "application/json",
       "assetlinks.json not found"},
      {"/sw.js", "static/sw.js", "application/javascript", "sw.js not found"},
  };
  for (const Case& c : cases) {
    RawResponse missing = get(c.path);
    EXPECT_EQ(missing.status, 404) << c.path;
    EXPECT_EQ(missing.body, std::string(R"({"status":"error","message":")") + c.missing + "\"}");
    const std::string bytes = std::string("[{\"x\": \"\xc3\xa9\"}]\n") + c.rel;
    dir.write(c.rel, bytes);  // added while running
    for (const auto& extra : std::vector<std::vector<std::string>>{{}, {kRelay, "Cookie: somnara_auth=x"}}) {
      RawResponse r = get(std::string(c.path) + "?key=whatever", extra);
      EXPECT_EQ(r.status, 200) << c.path;
      EXPECT_EQ(r.header("content-type"), c.media) << c.path;
      EXPECT_EQ(r.body, bytes) << c.path;
    }
  }
  EXPECT_EQ(head("/sw.js").status, 405);
}

// ---------------------------------------------------------------------------------------------
// Downloads

TEST_F(PagesTest, DownloadsSendTheFirstCandidateUnderTheirDownloadName) {
  struct Case {
    std::vector<std::string> files;  // relative to the installation folder ("../x" beside it)
    std::string path;
    std::string sent;                // which file's bytes come back; "" for the not-ready answer
    std::string name;
    std::string media;
    bool nosniff;
  };
  const std::string v2 = "Somnara_AI_v2.0_Commercial.zip";
  const Case cases[] = {
      {{"static/Somnara_AI.apk"}, "/download/app.apk", "static/Somnara_AI.apk", "Somnara_AI.apk",
       "application/vnd.android.package-archive", false},
      {{"static/Somnara_AI.aab"}, "/download/app.aab", "static/Somnara_AI.aab", "Somnara_AI.aab",
       "application/octet-stream", false},
      {{"static/Somnara_Windows.zip", "dist/Somnara_Windows.zip"}, "/download/desktop-app",
       "static/Somnara_Windows.zip", v2, "application/zip", true},
      {{"static/Somnara_Windows.zip", "dist/" + v2}, "/download/update.zip", "dist/" + v2, v2, "application/zip", true},
      {{"Somnara_AI_v1.0_Commercial.zip"}, "/download/Somnara_AI.zip", "Somnara_AI_v1.0_Commercial.zip", v2,
       "application/zip", true},
      {{"dist/" + v2}, "/download/windows-app", "dist/" + v2, "Somnara_Windows.zip", "application/zip", true},
      {{"dist/Somnara_Windows.zip", "static/" + v2}, "/download/Somnara_Windows.zip", "dist/Somnara_Windows.zip",
       "Somnara_Windows.zip", "application/zip", true},
      {{"static/download/Somnara_Mac.pkg"}, "/download/mac-pkg", "static/download/Somnara_Mac.pkg",
       "Somnara_Mac.pkg", "application/octet-stream", true},
      {{"static/Somnara_Mac.zip", "static/Somnara_Mac.dmg"}, "/download/Somnara_Mac.zip", "static/Somnara_Mac.zip",
       "Somnara_Mac.zip", "application/zip", true},
      {{"static/Somnara_Mac.dmg"}, "/download/Somnara_Mac.zip", "static/Somnara_Mac.dmg", "Somnara_Mac.dmg",
       "application/x-apple-diskimage", true},
      {{"static/Somnara_Mac.zip", "static/Somnara_Mac.dmg"}, "/download/mac-app", "static/Somnara_Mac.dmg",
       "Somnara_Mac.dmg", "application/x-apple-diskimage", true},
      {{"dist/Somnara_Mac.zip"}, "/download/Somnara_Mac.dmg", "dist/Somnara_Mac.zip", "Somnara_Mac.zip",
       "application/zip", true},
      // Not ready, each family with its own message.
      {{}, "/download/app.apk", "", "File APK đang được chuẩn bị. Vui lòng thử lại sau giây lát!", "", false},
      {{}, "/download/app.aab", "", "File AAB đang được chuẩn bị. Vui lòng thử lại sau giây lát!", "", false},
      {{"static/Somnara_Mac.zip"}, "/download/desktop-app", "",
       "Gói cài đặt máy tính đang được chuẩn bị. Vui lòng tải lại sau giây lát!", "", false},
      // The folder above the installation belongs to someone else.
      {{"../Somnara_AI_v1.0_Commercial.zip"}, "/download/app.zip", "",
       "Gói cài đặt máy tính đang được chuẩn bị. Vui lòng tải lại sau giây lát!", "", false},
      {{"Somnara_Windows.zip"}, "/download/windows-app", "",
       "Gói cài đặt Windows đang được chuẩn bị. Vui lòng thử lại sau giây lát!", "", false},
      {{"Somnara_Mac.pkg"}, "/download/Somnara_Mac.pkg", "",
       "Bản cài đặt macOS PKG đang được chuẩn bị. Vui lòng thử lại sau giây lát!", "", false},
      {{"static/Somnara_Mac.pkg"}, "/download/Somnara_Mac.dmg", "",
       "Gói cài đặt MacBook đang được chuẩn bị. Vui lòng thử lại sau giây lát!", "", false},
  };
  dir.write("home/config.json", "{}");
  dir.write("home/templates/index.html", "x");
  app = create_app({.config_path = dir / "home" / "config.json", .config_pause = [](double) {}});
  port = app->start("127.0.0.1", 0);
  ASSERT_GT(port, 0);
  for (const Case& c : cases) {
    std::vector<fs::path> made;
    for (const auto& f : c.files) made.push_back(dir.write("home/" + f, "bytes of " + f));
    for (const char* method : {"GET", "HEAD"}) {
      RawResponse r = raw_http(port, method, c.path);
      const bool head_req = std::string(method) == "HEAD";
      if (c.sent.empty()) {
        EXPECT_EQ(r.status, 404) << c.path;
        EXPECT_EQ(r.header("content-type"), "application/json") << c.path;
        EXPECT_EQ(r.body, head_req ? "" : R"({"status":"not_ready","message":")" + c.name + "\"}") << c.path;
        continue;
      }
      EXPECT_EQ(r.status, 200) << c.path;
      EXPECT_EQ(r.body, head_req ? "" : "bytes of " + c.sent) << c.path;
      EXPECT_EQ(r.headers.count("content-disposition"), 1u) << c.path;
      EXPECT_EQ(r.header("content-disposition"), "attachment; filename=" + c.name) << c.path;
      EXPECT_EQ(r.header("content-type"), c.media) << c.path;
      EXPECT_EQ(r.header("cache-control"), "no-cache") << c.path;
      EXPECT_EQ(r.header("x-content-type-options"), c.nosniff ? "nosniff" : "") << c.path;
      EXPECT_EQ(r.header("content-length"), std::to_string(("bytes of " + c.sent).size())) << c.path;
    }
    for (const auto& p : made) fs::remove(p);
  }
}

// A link placed where a route reads its file must not hand an anonymous visitor the settings, the
// token secret or anything outside the installation; a link that stays in the folder still works.
TEST_F(PagesTest, LinksOutOfARoutesFolderAreNeverFollowed) {
  struct Route {
    std::string target;
    std::string link;  // where the route looks, relative to the installation
    std::vector<std::string> headers;
  };
  const Route routes[] = {
      {"/manifest.json", "static/manifest.json", {}},
      {"/sw.js", "static/sw.js", {}},
      {"/.well-known/assetlinks.json", "static/.well-known/assetlinks.json", {}},
      {"/download/app.apk", "static/Somnara_AI.apk", {}},
      {"/download/app.aab", "static/Somnara_AI.aab", {}},
      {"/download/desktop-app", "static/Somnara_AI_v2.0_Commercial.zip", {}},
      {"/download/app.zip", "Somnara_AI_v1.0_Commercial.zip", {}},
      {"/download/windows-app", "dist/Somnara_Windows.zip", {}},
      {"/download/Somnara_Windows.zip.sha256", "static/Somnara_Windows.zip", {}},
      {"/download/mac-pkg", "static/download/Somnara_Mac.pkg", {}},
      {"/download/mac-app", "static/Somnara_Mac.dmg", {}},
      {"/download/Somnara_Mac.zip.sha256", "static/Somnara_Mac.zip", {}},
      {"/version.json", "version.json", {}},
      {"/landing", "docs/index.html", {}},
      {"/policy", "docs/policy.html", {}},
      {"/", "docs/index.html", {"Host: somnara-ai.com"}},
      {"/static/leak.txt", "static/leak.txt", {}},
      {"/assets/leak.txt", "docs/assets/leak.txt", {}},
  };
  dir.write("docs/assets/logo.svg", "<svg/>");
  dir.write("config.json", dump_pretty(Record{{"access_key", kKey}, {"family_pin", "97531"}}));
  TempDir elsewhere;
  const fs::path outside = elsewhere.write("private.txt", "PRIVATE NOTES");
  start();
  const fs::path secret = dir / ".token_secret";
  ASSERT_TRUE(fs::exists(secret));
  struct Target {
    fs::path path;
    std::string marker;
  };
  const Target targets[] = {{dir / "config.json", kKey}, {secret, read_file(secret)}, {outside, "PRIVATE NOTES"}};
  for (const Route& r : routes) {
    const fs::path link = dir / r.link;
    fs::create_directories(link.parent_path());
    for (const Target& t : targets) {
      fs::remove(link);
      fs::create_symlink(t.path, link);
      RawResponse got = get(r.target, r.headers);
      EXPECT_EQ(got.body.find(t.marker), std::string::npos) << r.target << " -> " << t.path;
      if (r.target.find(".sha256") != std::string::npos) {
        EXPECT_EQ(got.status, 404) << r.target << " -> " << t.path << " (not even its checksum)";
      }
    }
    // A link that stays inside the folder is followed.
    const fs::path inner = link.parent_path() / ("real-" + link.filename().string());
    std::ofstream(inner) << "INSIDE";
    fs::remove(link);
    fs::create_symlink(inner.filename(), link);
    RawResponse got = get(r.target, r.headers);
    if (r.target.find(".sha256") == std::string::npos) EXPECT_EQ(got.body, "INSIDE") << r.target;
    else EXPECT_EQ(got.status, 200) << r.target;
    fs::remove(link);
    fs::remove(inner);
  }
}

TEST_F(PagesTest, VersionManifestIsTheStoredFileElseTheBuiltInOne) {
  RawResponse builtin = get("/version.json", {"Origin: http://127.0.0.1"});
  EXPECT_EQ(builtin.status, 200);
  EXPECT_EQ(builtin.body,
            R"({"version":"2.1.0","name":"Somnara AI Commercial Edition","official_domain":"https://somnara-ai.com",)"
            R"("download_url":"https://somnara-ai.com/#download"})");
  EXPECT_EQ(builtin.headers.count("access-control-allow-origin"), 1u) << "one header, even for an own origin";
  EXPECT_EQ(builtin.header("access-control-allow-origin"), "*");
  EXPECT_EQ(builtin.header("access-control-allow-credentials"), "");
  EXPECT_EQ(builtin.header("cache-control"), "");

  dir.write("version.json", "{\"version\": \"2.3.0\",  \"odd\": [1]}");
  RawResponse stored_file = get("/version.json");
  EXPECT_EQ(stored_file.body, "{\"version\": \"2.3.0\",  \"odd\": [1]}") << "sent as stored";
  EXPECT_EQ(stored_file.header("content-type"), "application/json");
  EXPECT_EQ(stored_file.header("cache-control"), "no-cache, no-store, must-revalidate");
  EXPECT_EQ(stored_file.header("access-control-allow-origin"), "*");
  EXPECT_EQ(head("/version.json").status, 200);
}

TEST_F(PagesTest, GuideAndPolicyPagesFallBackToTheTemplate) {
  for (const char* p : {"/landing", "/guide", "/huong-dan", "/policy", "/privacy", "/terms", "/disclaimer", "/chinh-sach"}) {
    RawResponse r = get(p);
    EXPECT_EQ(r.status, 200) << p;
    EXPECT_NE(r.body.find("href=\"/app\""), std::string::npos) << p << ": the neutral face";
    EXPECT_EQ(face(r).rfind("other", 0), 0u) << p << " shows neither hub nor pairing";
  }
  dir.write("docs/index.html", "INDEX");
  EXPECT_EQ(get("/guide").body, "INDEX");
  EXPECT_EQ(get("/privacy").body, "INDEX");
  dir.write("docs/policy.html", "POLICY");
  EXPECT_EQ(get("/privacy").body, "POLICY");
  EXPECT_EQ(get("/landing").body, "INDEX");
  EXPECT_EQ(get("/terms").header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(head("/terms").status, 200);
  EXPECT_EQ(head("/guide").status, 405);
}

// ---------------------------------------------------------------------------------------------
// Installer scripts

TEST_F(PagesTest, InstallerScriptsAreFixedTextsForGetOnly) {
  RawResponse mac = get("/install.sh");
  EXPECT_EQ(mac.status, 200);
  EXPECT_EQ(mac.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(mac.body, mac_installer_script());
  EXPECT_EQ(get("/install-mac", {kRelay}).body, mac.body);
  RawResponse win = get("/install-win.ps1");
  EXPECT_EQ(win.body, windows_installer_script());
  EXPECT_EQ(head("/install.sh").status, 405);

  // The Windows script checks before it unpacks, in a folder of its own.
  const std::string& ps = windows_installer_script();
  auto at = [&](const char* s) { return ps.find(s); };
  EXPECT_LT(at("Somnara_Windows.zip.sha256"), at("Get-FileHash -Algorithm SHA256"));
  EXPECT_LT(at("$expected -ne $actual"), at("Expand-Archive"));
  EXPECT_LT(at("GetRandomFileName()"), at("Invoke-WebRequest"));
  EXPECT_NE(at("https://somnara-ai.com/download/Somnara_Windows.zip\""), std::string::npos);
  EXPECT_EQ(at("@SITE@"), std::string::npos);
}

TEST_F(PagesTest, ChecksumsDescribeExactlyTheFileTheDownloadSends) {
  // sha256("abc")
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  RawResponse none = get("/download/Somnara_Mac.zip.sha256");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, R"({"status":"not_ready","message":"Gói cài đặt MacBook đang được chuẩn bị. Vui lòng thử lại sau giây lát!"})");
  dir.write("dist/Somnara_AI_v2.0_Commercial.zip", "abc");
  EXPECT_EQ(get("/download/Somnara_Windows.zip.sha256").body, abc + "  Somnara_Windows.zip\n");
  dir.write("static/Somnara_Mac.zip", "abc");
  RawResponse mac = get("/download/Somnara_Mac.zip.sha256");
  EXPECT_EQ(mac.body, abc + "  Somnara_Mac.zip\n");
  EXPECT_EQ(mac.header("content-type"), "text/plain; charset=utf-8");
  // A replaced package gets a new checksum (same size, newer time).
  dir.write("static/Somnara_Mac.zip", "abd");
  fs::last_write_time(dir / "static" / "Somnara_Mac.zip", fs::file_time_type::clock::now() + std::chrono::seconds(5));
  EXPECT_NE(get("/download/Somnara_Mac.zip.sha256").body.substr(0, 64), abc);
}

// The macOS installer, run by bash with stand-ins for the network and the system tools: it
// installs only a package whose SHA-256 matches the published one.
class MacInstallerRun : public ::testing::Test {
 protected:
  struct Outcome {
    int exit_code = -1;
    std::string output;
    bool unpacked = false;
    bool launched = false;
  };
  // package: what the download delivers; sum: what the checksum address answers (none: 404).
  Outcome run(const std::string& package, const std::optional<std::string>& sum) {
    dir.write("site/Somnara_Mac.zip", package);
    if (sum) dir.write("site/Somnara_Mac.zip.sha256", *sum);
    else fs::remove(dir / "site" / "Somnara_Mac.zip.sha256");
    fs::remove(dir / "unzip.log");
    fs::remove(dir / "open.log");
    auto tool = [&](const std::string& name, const std::string& body) {
      fs::path p = dir.write("bin/" + name, "#!/bin/bash\n" + body);
      fs::permissions(p, fs::perms::owner_all);
    };
    // curl [-fsSL] [-o FILE] URL: serves files of site/ by the URL's last path segment.
    tool("curl", "out=''; url=''\nwhile [ $# -gt 0 ]; do case \"$1\" in -o) out=\"$2\"; shift 2;; -*) shift;; *) url=\"$1\"; shift;; esac; done\n"
                 "case \"$url\" in https://somnara-ai.com/download/*) ;; *) exit 6;; esac\n"
                 "f=\"" + (dir / "site").string() + "/${url##*/}\"\n[ -f \"$f\" ] || exit 22\n"
                 "if [ -n \"$out\" ]; then cp \"$f\" \"$out\"; else cat \"$f\"; fi\n");
    tool("unzip", "echo \"$@\" > \"" + (dir / "unzip.log").string() + "\"\n");
    tool("open", "echo \"$@\" > \"" + (dir / "open.log").string() + "\"\n");
    tool("xattr", "exit 1\n");
    fs::create_directories(dir / "tmp");
    dir.write("install.sh", mac_installer_script());
    ProcessResult r = run_process({.argv = {"/bin/bash", (dir / "install.sh").string()},
                                   .timeout_s = 30,
                                   .extra_env = {"PATH=" + (dir / "bin").string() + ":/usr/bin:/bin",
                                                 "TMPDIR=" + (dir / "tmp").string()}});
    Outcome o;
    o.exit_code = r.exit_code;
    o.output = r.out + r.err;
    o.unpacked = fs::exists(dir / "unzip.log");
    o.launched = fs::exists(dir / "open.log");
    EXPECT_TRUE(fs::is_empty(dir / "tmp")) << "the download folder is removed on every way out";
    return o;
  }
  TempDir dir;
};

TEST_F(MacInstallerRun, InstallsOnlyAVerifiedPackage) {
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  Outcome ok = run("abc", abc + "  Somnara_Mac.zip\n");
  EXPECT_EQ(ok.exit_code, 0) << ok.output;
  EXPECT_TRUE(ok.unpacked);
  EXPECT_TRUE(ok.launched);
  EXPECT_NE(read_file(dir / "unzip.log").find("-d /Applications"), std::string::npos);
  EXPECT_NE(ok.output.find("🎉 Cài đặt hoàn tất!"), std::string::npos);

  struct Bad {
    const char* what;
    std::string package;
    std::optional<std::string> sum;
  };
  const std::string upper = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD\n";
  const Bad bad[] = {
      {"swapped package", "abd", abc + "  Somnara_Mac.zip\n"},
      {"no checksum published", "abc", std::nullopt},
      {"empty checksum", "abc", ""},
      {"truncated checksum", "abc", "ba7816bf8f01"},
  };
  for (const Bad& b : bad) {
    Outcome o = run(b.package, b.sum);
    EXPECT_NE(o.exit_code, 0) << b.what;
    EXPECT_FALSE(o.unpacked) << b.what;
    EXPECT_FALSE(o.launched) << b.what;
  }
  EXPECT_EQ(run("abc", upper).exit_code, 0) << "upper-case hex is the same checksum";
}

// ---------------------------------------------------------------------------------------------
// App information and pairing

TEST_F(PagesTest, AppInfoReportsThePackagesAndTheirSizes) {
  RawResponse none = get("/api/app-info", {kRelay});  // open to everyone
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body,
            R"({"app_name":"Somnara AI","version":"1.0.0","package_id":"com.somnaraai.app","has_apk":false,)"
            R"("apk_size_mb":0,"download_url":"/download/app.apk","has_aab":false,"aab_size_mb":0,)"
            R"("aab_download_url":"/download/app.aab","tunnel_url":""})");
  dir.write("static/Somnara_AI.apk", std::string(5242880, 'a'));
  dir.write("static/Somnara_AI.aab", std::string(1000000, 'b'));
  Record info = Record::parse(get("/api/app-info").body);
  EXPECT_EQ(info["has_apk"], true);
  EXPECT_EQ(info["apk_size_mb"].dump(), "5.0");
  EXPECT_EQ(info["has_aab"], true);
  EXPECT_EQ(info["aab_size_mb"].dump(), "0.95");
}

TEST_F(PagesTest, PairingInfoGoesOnlyToAuthorisedCallers) {
  RawResponse outside = get("/api/pairing-info", {kRelay});
  EXPECT_EQ(outside.status, 401);
  EXPECT_EQ(outside.body, R"({"status":"forbidden","message":"Yêu cầu mã PIN bảo vệ gia đình để truy cập."})");
  EXPECT_EQ(get("/api/pairing-info?key=" + kKey, {kRelay}).status, 200);
  EXPECT_EQ(get("/api/pairing-info", {kRelay, "Cookie: somnara_auth=" + kKey}).status, 200);
}

// A connection from this computer without relay headers is still outside when it names a public
// host or a domain a web page points here: no key, no key cookie.
TEST_F(PagesTest, PublicAndForeignHostsGetNeitherTheKeyNorTheHub) {
  set_config(Record{{"access_key", kKey},
                    {"public_site_url", "https://site.example.org"},
                    {"public_camera_host", "view.example.org"},
                    {"quick_tunnel_domain", "tunnel.example.net"}});
  for (const char* host : {"site.example.org", "www.site.example.org", "view.example.org", "calm-owl.tunnel.example.net",
                           "rebind.attacker.example:8080", "somnara-ai.com"}) {
    const std::string h = std::string("Host: ") + host;
    EXPECT_EQ(get("/api/pairing-info", {h}).status, 401) << host;
    RawResponse app_page = get("/app", {h});
    EXPECT_EQ(face(app_page), "pairing") << host;
    EXPECT_EQ(cookie_of(app_page), "") << host;
    EXPECT_EQ(face(get("/cam", {h})), "redirect /app") << host;
  }
  EXPECT_EQ(get("/api/pairing-info", {"Host: localhost:8080"}).status, 200);
}

// A PIN session may watch, but the access key outlives every PIN change: it is not handed over.
TEST_F(PagesTest, APinSessionGetsNoPairingInformation) {
  set_config(Record{{"access_key", kKey}, {"family_pin", "2468"}});
  start();
  RawResponse login = raw_http(port, "POST", "/api/auth/verify-pin", {kRelay}, R"({"pin": "2468"})");
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string token = Record::parse(login.body)["token"];
  const std::string session = "Cookie: somnara_family_session=" + token;
  EXPECT_EQ(get("/api/auth/status", {kRelay, session}).body, R"({"authenticated":true,"is_local":false,"has_pin_set":true})");
  for (const auto& headers : std::vector<std::vector<std::string>>{{kRelay, session}, {kRelay, "X-Family-Token: " + token}}) {
    RawResponse r = get("/api/pairing-info", headers);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body.find(kKey), std::string::npos);
  }
  EXPECT_EQ(get("/api/pairing-info?pin_token=" + token, {kRelay}).status, 401);
  EXPECT_EQ(get("/api/pairing-info?pin=2468", {kRelay}).status, 401);
}

TEST_F(PagesTest, PairingLinksUseTheTunnelElseTheStoredAddress) {
  std::mutex m;
  std::string tunnel;
  start([&] {
    std::lock_guard<std::mutex> l(m);
    return tunnel;
  });
  const std::string ip = probe_local_ipv4();
  const std::string local = "http://" + ip + ":8080/cam?key=" + kKey;
  Record r = Record::parse(get("/api/pairing-info").body);
  EXPECT_EQ(r.dump(), Record({{"success", true},
                              {"baby_name", "Bé Yêu"},
                              {"access_key", kKey},
                              {"local_ip", ip},
                              {"local_port", 8080},
                              {"local_pair_url", local},
                              {"remote_pair_url", ""},
                              {"has_remote", false},
                              {"active_pair_url", local}})
                          .dump());

  set_config(Record{{"access_key", kKey}, {"web_port", 9090}, {"baby_name", "Su"},
                    {"remote_access_url", "https://old.example.net"}});
  r = Record::parse(get("/api/pairing-info").body);
  EXPECT_EQ(r["local_port"], 9090);
  EXPECT_EQ(r["baby_name"], "Su");
  EXPECT_EQ(r["local_pair_url"], "http://" + ip + ":9090/cam?key=" + kKey);
  EXPECT_EQ(r["remote_pair_url"], "https://old.example.net/cam?key=" + kKey) << "no tunnel address yet";
  EXPECT_EQ(r["has_remote"], true);
  EXPECT_EQ(r["active_pair_url"], r["remote_pair_url"]);

  {
    std::lock_guard<std::mutex> l(m);
    tunnel = "https://calm-owl.trycloudflare.com";
  }
  r = Record::parse(get("/api/pairing-info").body);
  EXPECT_EQ(r["remote_pair_url"], "https://calm-owl.trycloudflare.com/cam?key=" + kKey);

  for (const Record& not_text : {Record(5), Record::array({"Su"}), Record()}) {  // a hand edit: no name
    set_config(Record{{"access_key", kKey}, {"baby_name", not_text}});
    EXPECT_EQ(Record::parse(get("/api/pairing-info").body)["baby_name"], "Bé Yêu") << not_text.dump();
  }
}

TEST_F(PagesTest, PairingMakesTheKeyOnceAndFailsWithoutOne) {
  set_config(Record::object());
  Record first = Record::parse(get("/api/pairing-info").body);
  const std::string key = first["access_key"];
  EXPECT_EQ(key.size(), 35u);
  EXPECT_EQ(get_string(stored(), "access_key"), key);
  EXPECT_EQ(Record::parse(get("/api/pairing-info").body)["access_key"], key);
  EXPECT_EQ(first["local_ip"], probe_local_ipv4());

  fs::remove(dir / "config.json");
  ::chmod(dir.path().c_str(), 0500);  // no key can be stored
  RawResponse r = get("/api/pairing-info");
  ::chmod(dir.path().c_str(), 0700);
  if (::geteuid() != 0) {
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body.find("/cam?key="), std::string::npos);
  }
}

}  // namespace
