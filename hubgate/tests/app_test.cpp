// The application factory and the family authentication routes, over real connections.
#include "hubgate/app.hpp"
#include "shotcard/shot_card.hpp"
#include "sizechart/size_chart.hpp"
#include "talebook/talebook.hpp"

#include "raw_http.hpp"
#include "web_fixture.hpp"
#include "testing/support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace somnara;
using namespace somnara::testing;

namespace {

TEST(CreateApp, MakesOnlyTheStaticAndMomentsFoldersAndMountsAssetsPresentAtStart) {
  TempDir d;
  d.write("home/docs/assets/logo.svg", "<svg/>");
  auto app = create_app({.config_path = d / "home" / "config.json", .config_pause = [](double) {}});
  const AppContext& ctx = app->context();
  EXPECT_EQ(ctx.base_dir, d / "home");
  EXPECT_TRUE(fs::is_directory(d / "home" / "static"));
  EXPECT_TRUE(fs::is_directory(d / "home" / "moments")) << "made before create_app returns, camera or not";
  EXPECT_EQ(ctx.moments_dir, d / "home" / "moments");
  for (const char* absent : {"snapshots", "recordings", "music"}) EXPECT_FALSE(fs::exists(d / "home" / absent)) << absent;
  EXPECT_EQ(ctx.music_dir, d / "home" / "music");
  EXPECT_FALSE(ctx.secondlook);
  EXPECT_FALSE(ctx.farlink);
  EXPECT_FALSE(ctx.vision_tracker);
  ASSERT_TRUE(ctx.sizechart);
  EXPECT_EQ(ctx.sizechart->data_path(), d / "home" / "baby_growth.json");
  EXPECT_FALSE(fs::exists(d / "home" / "baby_growth.json")) << "no measurement before the parents enter one";
  ASSERT_TRUE(ctx.shotcard);
  EXPECT_EQ(ctx.shotcard->data_file(), d / "home" / "baby_vaccines.json");
  EXPECT_FALSE(fs::exists(d / "home" / "baby_vaccines.json")) << "written at the first change only";
  ASSERT_TRUE(ctx.talebook);
  EXPECT_EQ(ctx.talebook->data_file(), d / "home" / "baby_daily_stories.json");
  EXPECT_TRUE(fs::exists(d / "home" / "logs" / "daily_stories_history.log")) << "the story log starts with the app";
  EXPECT_FALSE(fs::exists(d / "home" / "baby_daily_stories.json")) << "written with the first story only";
  EXPECT_TRUE(app->routes().has_mount("/static"));
  EXPECT_TRUE(app->routes().has_mount("/assets"));

  auto bare = create_app({.config_path = d / "bare" / "config.json"});
  EXPECT_FALSE(bare->routes().has_mount("/assets"));
  d.write("bare/docs/assets/logo.svg", "<svg/>");
  int port = bare->start("127.0.0.1", 0);
  ASSERT_GT(port, 0);
  EXPECT_EQ(raw_http(port, "GET", "/assets/logo.svg").status, 404) << "made after the start";

  // Two applications are independent: each has its own folder, secret and port.
  int first = app->start("127.0.0.1", 0);
  ASSERT_GT(first, 0);
  EXPECT_NE(first, port);
  EXPECT_EQ(raw_http(first, "GET", "/assets/logo.svg").body, "<svg/>");
  EXPECT_TRUE(fs::exists(d / "home" / ".token_secret"));
  EXPECT_TRUE(fs::exists(d / "bare" / ".token_secret"));
  EXPECT_EQ(create_app({.config_path = d / "home" / "config.json"})->start("127.0.0.1", first), -1)
      << "the port is taken";
}

TEST(CreateApp, TightensAConfigFileOthersCouldRead) {
  TempDir d;
  d.write("config.json", R"({"family_pin": "2468"})");
  ::chmod((d / "config.json").c_str(), 0644);
  create_app({.config_path = d / "config.json"});
  struct stat st {};
  ::stat((d / "config.json").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(d.read("config.json"), R"({"family_pin": "2468"})");
}

class AuthRoutes : public ::testing::Test {
 protected:
  void SetUp() override { start(); }
  void start() {
    app = create_app({.config_path = dir / "config.json",
                      .access = {.clock = clock, .machine_id = "test-machine"},
                      .config_pause = [](double) {}});
    port = app->start("127.0.0.1", 0);
    ASSERT_GT(port, 0);
  }
  RawResponse post(const std::string& path, const std::string& body, const std::vector<std::string>& headers = {}) {
    return raw_http(port, "POST", path, headers, body);
  }
  Record json(const RawResponse& r) {
    try {
      return Record::parse(r.body);
    } catch (...) {
      return nullptr;
    }
  }
  Record stored() { return ConfigStore::load(dir / "config.json").config; }

  TempDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::unique_ptr<App> app;
  int port = 0;
};

TEST_F(AuthRoutes, StatusTellsThisComputerApartFromTheHomeAndTheOutside) {
  RawResponse here = raw_http(port, "GET", "/api/auth/status");
  EXPECT_EQ(here.status, 200);
  EXPECT_EQ(here.body, R"({"authenticated":true,"is_local":true,"has_pin_set":false})");

  RawResponse outside = raw_http(port, "GET", "/api/auth/status", {kRelay, "Host: localhost:8080"});
  EXPECT_EQ(outside.body, R"({"authenticated":false,"is_local":false,"has_pin_set":false})");
  EXPECT_EQ(get_string(stored(), "access_key").size(), 35u) << "the check makes the access key";
}

TEST_F(AuthRoutes, PinLifeCycle) {
  // No PIN yet: nothing to log in with, not even a well-known default.
  for (const char* pin : {"470261", "", "0000"}) {
    RawResponse r = post("/api/auth/verify-pin", std::string(R"({"pin": ")") + pin + "\"}", {kRelay});
    EXPECT_EQ(r.status, 403) << pin;
    EXPECT_EQ(json(r)["success"], false);
    EXPECT_TRUE(r.header("set-cookie").empty());
  }

  // The first PIN is set at home; the old PIN is empty then.
  RawResponse set = post("/api/auth/change-pin", R"({"old_pin": "", "new_pin": "2468"})");
  EXPECT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(set.body, R"({"success":true,"message":"Đã đổi Mã PIN bảo vệ gia đình thành công!"})");
  EXPECT_EQ(stored()["family_pin"], "2468");
  EXPECT_EQ(raw_http(port, "GET", "/api/auth/status").body,
            R"({"authenticated":true,"is_local":true,"has_pin_set":true})");

  // Verification from outside: wrong, then right (spaces and a JSON number are fine).
  RawResponse wrong = post("/api/auth/verify-pin", R"({"pin": "1357"})", {kRelay});
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body, R"({"success":false,"message":"Mã PIN bảo vệ không chính xác. Vui lòng thử lại!"})");
  EXPECT_EQ(post("/api/auth/verify-pin", R"({"pin": 2468})", {kRelay}).status, 200);
  RawResponse ok = post("/api/auth/verify-pin", R"({"pin": " 2468 "})", {kRelay});
  ASSERT_EQ(ok.status, 200);
  Record answer = json(ok);
  EXPECT_EQ(answer["message"], "Xác thực mã PIN bảo vệ gia đình thành công!");
  const std::string token = answer["token"];
  EXPECT_EQ(ok.header("set-cookie"),
            "somnara_family_session=" + token + "; Max-Age=2592000; Path=/; HttpOnly; SameSite=Lax");

  // The token opens guarded routes from outside, as a cookie or a header.
  const std::string cookie = "Cookie: somnara_family_session=" + token;
  EXPECT_EQ(raw_http(port, "GET", "/api/auth/status", {kRelay, cookie}).body,
            R"({"authenticated":true,"is_local":false,"has_pin_set":true})");

  // Changing needs the old PIN and a 4-8 digit new one; the old one is checked first.
  struct Case {
    const char* body;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {R"({"old_pin": "1111", "new_pin": "12"})", 400, "Mã PIN cũ không chính xác!"},
      {R"({"new_pin": "13579"})", 400, "Mã PIN cũ không chính xác!"},
      {R"({"old_pin": "2468", "new_pin": "123"})", 400, "Mã PIN mới phải gồm 4 đến 8 chữ số!"},
      {R"({"old_pin": "2468", "new_pin": "123456789"})", 400, "Mã PIN mới phải gồm 4 đến 8 chữ số!"},
      {R"({"old_pin": "2468", "new_pin": "12a4"})", 400, "Mã PIN mới phải gồm 4 đến 8 chữ số!"},
  };
  for (const Case& c : cases) {
    RawResponse r = post("/api/auth/change-pin", c.body, {kRelay, cookie});
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(json(r)["message"], c.message) << c.body;
  }
  EXPECT_EQ(stored()["family_pin"], "2468");

  RawResponse changed = post("/api/auth/change-pin", R"({"old_pin": "2468", "new_pin": "97531"})", {kRelay, cookie});
  EXPECT_EQ(changed.status, 200);
  EXPECT_EQ(stored()["family_pin"], "97531");
  // Every earlier token is void now, including the one that made the change.
  EXPECT_EQ(raw_http(port, "GET", "/api/auth/status", {kRelay, cookie}).body,
            R"({"authenticated":false,"is_local":false,"has_pin_set":true})");
  EXPECT_EQ(post("/api/auth/change-pin", R"({"old_pin": "97531", "new_pin": "1234"})", {kRelay, cookie}).status, 401);
}

TEST_F(AuthRoutes, ChangingThePinIsGuardedAndTheFirstPinIsSetOnlyAtHome) {
  RawResponse refused = post("/api/auth/change-pin", R"({"old_pin": "", "new_pin": "2468"})", {kRelay});
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, R"({"status":"forbidden","message":"Yêu cầu mã PIN bảo vệ gia đình để truy cập."})");

  const std::string key = get_string(stored(), "access_key");
  RawResponse with_key = post("/api/auth/change-pin?k=" + key, R"({"old_pin": "", "new_pin": "2468"})", {kRelay});
  EXPECT_EQ(with_key.status, 403) << "the key holder outside may not choose the first PIN";
  EXPECT_FALSE(stored().contains("family_pin"));

  EXPECT_EQ(post("/api/auth/change-pin", R"({"old_pin": "2468", "new_pin": "2468"})").status, 400)
      << "no PIN is set, so no old PIN can match";
}

// A visitor who sends a new relay address every few guesses still reaches the wait within the
// usual count, and the wrong guesses from outside never stop the family at home.
TEST_F(AuthRoutes, WrongPinsFromOutsideShareOneWaitWhateverTheRelayHeadersSay) {
  ASSERT_EQ(post("/api/auth/change-pin", R"({"new_pin": "2468"})").status, 200);
  const std::vector<std::vector<std::string>> disguises = {
      {"CF-Connecting-IP: 198.51.100.1"}, {"CF-Connecting-IP: 198.51.100.2"}, {"X-Forwarded-For: 10.0.0.3"},
      {"CF-Connecting-IP: 198.51.100.4", "Host: cam.somnara-ai.com"}};
  for (const auto& d : disguises) EXPECT_EQ(post("/api/auth/verify-pin", R"({"pin": "0000"})", d).status, 401);
  RawResponse fifth = post("/api/auth/verify-pin", R"({"pin": "0000"})", {"CF-Connecting-IP: 198.51.100.5"});
  EXPECT_EQ(fifth.status, 429);
  EXPECT_EQ(fifth.header("retry-after"), "30");
  EXPECT_EQ(json(fifth)["message"], "Nhập sai Mã PIN quá nhiều lần. Vui lòng thử lại sau 30 giây.");
  EXPECT_EQ(post("/api/auth/verify-pin", R"({"pin": "2468"})", {"CF-Connecting-IP: 198.51.100.6"}).status, 429)
      << "a fresh claimed address is no way round the wait";

  // The home computer changes its PIN meanwhile, and its own wrong guesses count apart.
  EXPECT_EQ(post("/api/auth/change-pin", R"({"old_pin": "2468", "new_pin": "1357"})").status, 200);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(post("/api/auth/verify-pin", R"({"pin": "0000"})").status, 401);
  clock->advance(30);
  EXPECT_EQ(post("/api/auth/verify-pin", R"({"pin": "1357"})", {kRelay}).status, 200);
}

// What a web page on another site can make a browser at home send: a simple POST without a JSON
// type, or with its own Origin (or only a Referer). Nothing of it may set the first PIN.
TEST_F(AuthRoutes, CrossSiteRequestsAndNonJsonBodiesChangeNothing) {
  const std::string body = R"({"old_pin": "", "new_pin": "2468"})";
  const std::string self = "http://127.0.0.1:" + std::to_string(port);
  struct Case {
    std::vector<std::string> headers;
    int status;
  };
  const Case cases[] = {
      {{"Origin: http://evil.example"}, 403},
      {{"Origin: null"}, 403},
      {{"Origin: http://evil.example", "Content-Type: text/plain"}, 403},
      {{"Referer: http://evil.example/page.html"}, 403},
      {{"Referer: not a url"}, 403},
      {{"Origin: http://rebind.evil.example:" + std::to_string(port), "Host: rebind.evil.example:" + std::to_string(port)}, 403},
      {{"Content-Type: text/plain"}, 415},
      {{"Content-Type: application/x-www-form-urlencoded"}, 415},
      {{"Content-Type: multipart/form-data; boundary=x"}, 400},  // not even a form body
  };
  for (const Case& c : cases) {
    RawResponse r = post("/api/auth/change-pin", body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.headers.front();
  }
  EXPECT_FALSE(stored().contains("family_pin"));

  // The dashboard's own page and the stored remote address still may.
  dir.write("config.json", R"({"remote_access_url": "https://home.example.net"})");
  EXPECT_EQ(json(post("/api/auth/verify-pin", R"({"pin": "1"})", {"Origin: https://home.example.net", kRelay}))["message"],
            "Chưa đặt Mã PIN bảo vệ gia đình. Hãy đặt Mã PIN trên máy tính ở nhà trước.")
      << "let through to the handler";
  EXPECT_EQ(post("/api/auth/change-pin", body, {"Origin: " + self, "Referer: " + self + "/app"}).status, 200);
  EXPECT_EQ(stored()["family_pin"], "2468");
  EXPECT_EQ(post("/api/auth/change-pin", R"({"old_pin": "2468", "new_pin": "1357"})",
                 {"Content-Type: application/json; charset=utf-8", "Referer: " + self + "/"})
                .status,
            200);
}

// A body that is not a JSON object is a malformed request, not a guess: it never starts a wait.
TEST_F(AuthRoutes, BodiesThatAreNotJsonObjectsAre422AndNoGuess) {
  ASSERT_EQ(post("/api/auth/change-pin", R"({"new_pin": "2468"})").status, 200);
  for (int round = 0; round < 3; ++round)
    for (const char* bad : {"garbage", "[1, 2]", R"({"pin": )", "\"2468\""}) {
      RawResponse r = post("/api/auth/verify-pin", bad, {kRelay});
      EXPECT_EQ(r.status, 422) << bad;
      EXPECT_NE(r.body.find("\"detail\""), std::string::npos) << bad;
      EXPECT_EQ(post("/api/auth/change-pin", bad, {kRelay, "Cookie: x=1"}).status, 401) << "guarded first";
    }
  EXPECT_EQ(post("/api/auth/verify-pin", R"({"pin": "2468"})", {kRelay}).status, 200);
}

TEST_F(AuthRoutes, AnUnreadableConfigSurvivesRemoteRequestsAndChangesAnswerFailure) {
  const std::string settings = R"({"baby_name": "Bé Na", "telegram_bot_token": "123:abc", "family_pin": "2468")";
  dir.write("config.json", settings);  // cut short: not valid JSON
  EXPECT_EQ(raw_http(port, "GET", "/api/auth/status", {kRelay}).body,
            R"({"authenticated":false,"is_local":false,"has_pin_set":false})");
  EXPECT_EQ(post("/api/auth/change-pin", R"({"old_pin": "2468", "new_pin": "1357"})", {kRelay}).status, 401);
  RawResponse local = post("/api/auth/change-pin", R"({"old_pin": "", "new_pin": "1357"})");
  EXPECT_EQ(local.status, 500);
  EXPECT_EQ(json(local)["success"], false);
  EXPECT_EQ(post("/api/auth/verify-pin", R"({"pin": "2468"})", {kRelay}).status, 500);
  EXPECT_EQ(dir.read("config.json"), settings);

  // Once mended, the settings are all still there and the next request makes its key beside them.
  dir.write("config.json", settings + "}");
  EXPECT_EQ(raw_http(port, "GET", "/api/auth/status", {kRelay}).body,
            R"({"authenticated":false,"is_local":false,"has_pin_set":true})");
  Record now = stored();
  EXPECT_EQ(now["baby_name"], "Bé Na");
  EXPECT_EQ(now["telegram_bot_token"], "123:abc");
  EXPECT_EQ(get_string(now, "access_key").size(), 35u);
}

TEST(AuthRoutesSave, AFailedSaveAnswersFailureAndKeepsTheOldPin) {
  TempDir d;
  // The configuration file sits in a folder that does not exist, so nothing can be written.
  auto app = create_app({.config_path = d / "gone" / "config.json", .base_dir = d.path()});
  int port = app->start("127.0.0.1", 0);
  ASSERT_GT(port, 0);
  LogCapture logs;
  RawResponse r = raw_http(port, "POST", "/api/auth/change-pin", {}, R"({"new_pin": "2468"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body,
            R"({"success":false,"message":"Không lưu được Mã PIN mới, Mã PIN cũ vẫn giữ nguyên. Vui lòng thử lại!"})");
  EXPECT_TRUE(logs.contains("[Config] Lỗi lưu cấu hình: "));
  EXPECT_FALSE(fs::exists(d / "gone"));
}

}  // namespace
