// The remote-access rows over real connections: who may use them, the status with and without a
// tunnel manager, a restart driven by the stand-in tunnel program, and the address read from logs.
#include "alarmdesk/alarm_desk.hpp"
#include "farlink/far_link.hpp"
#include "hubgate/app.hpp"
#include "hubgate/pages_media.hpp"
#include "raw_http.hpp"
#include "web_fixture.hpp"
#include "testing/support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace somnara;
using namespace somnara::testing;

namespace {

class TunnelRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("FAKE_TUNNEL_DIR", runs.path().c_str(), 1);
    ::setenv("FAKE_TUNNEL_DOMAIN", "localhost", 1);
    ::setenv("FAKE_TUNNEL_MODE", "quick", 1);
    write_config(Record::object());
  }
  void TearDown() override {
    if (app) app->stop();
    if (farlink) farlink->stop();
    if (desk) desk->stop();
  }
  void write_config(Record extra) {
    extra["access_key"] = kKey;
    home.write("config.json", extra.dump());
  }
  void start() {
    app = create_app({.alarmdesk = desk, .config_path = home / "config.json", .farlink = farlink,
                      .config_pause = [](double) {}});
    port = app->start("127.0.0.1", 0);
    ASSERT_GT(port, 0);
  }
  // The restart route waits 25 checks of half a second on this scale for the child's new address,
  // and the manager's own pauses share it: small enough for a quick test, large enough that a busy
  // machine still starts the stand-in and reads its first lines within the window.
  FarLinkOptions tunnel_options(const std::string& program, double pause_scale = 0.05) const {
    FarLinkOptions o;
    o.cloudflared_path = program;
    o.candidates = {};
    o.search_path = false;
    o.home = home.path();
    o.quick_tunnel_domain = "localhost";
    o.pause_scale = pause_scale;
    return o;
  }
  Record get(const std::string& target, const std::vector<std::string>& headers = {}, int* status = nullptr) {
    RawResponse r = raw_http(port, "GET", target, headers);
    if (status) *status = r.status;
    return Record::parse(r.body, nullptr, false);
  }

  TempDir home{"tunnel-routes"}, runs{"tunnel-runs"};
  LogCapture quiet;
  std::shared_ptr<FarLink> farlink;
  std::shared_ptr<AlarmDesk> desk;
  std::unique_ptr<App> app;
  int port = 0;
};

TEST_F(TunnelRoutesTest, StrangersAreRefusedAndTheProbeAloneGetsThrough) {
  start();
  struct Case {
    std::string method, target;
    std::vector<std::string> headers;
    int status;
  };
  const std::string probe = std::string(FarLink::kProbeHeader) + ": " + FarLink::probe_token();
  const Case cases[] = {
      {"GET", "/api/tunnel-status", {kRelay}, 401},
      {"POST", "/api/tunnel/restart", {kRelay}, 401},
      {"GET", "/api/tunnel_url", {kRelay}, 401},
      {"GET", "/api/tunnel-status", {kRelay, probe}, 200},
      {"GET", "/api/tunnel-status", {kRelay, std::string(FarLink::kProbeHeader) + ": wrong"}, 401},
      {"GET", "/api/tunnel-status?key=" + kKey, {kRelay}, 200},
      {"GET", "/api/tunnel_url", {}, 200},  // from this computer
  };
  for (const Case& c : cases) {
    RawResponse r = raw_http(port, c.method, c.target, c.headers);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.headers.back();
  }
  EXPECT_EQ(raw_http(port, "GET", "/api/tunnel-status", {kRelay, probe}).body, R"({"probe":"ok"})");
}

TEST_F(TunnelRoutesTest, StatusFillsInTheStoredAddress) {
  start();
  EXPECT_EQ(get("/api/tunnel-status").dump(), R"({"active":false,"url":"","type":"config"})");
  write_config({{"remote_access_url", "https://nha.example"}});
  EXPECT_EQ(get("/api/tunnel-status").dump(), R"({"active":true,"url":"https://nha.example","type":"config"})");
  app->stop();

  // A manager without an address (no program): the stored one fills in, type and program unchanged.
  farlink = std::make_shared<FarLink>(home / "config.json", 1, nullptr, tunnel_options(""));
  start();
  EXPECT_EQ(get("/api/tunnel-status").dump(),
            R"({"active":true,"url":"https://nha.example","type":"none","has_binary":false})");
  write_config(Record::object());
  EXPECT_EQ(get("/api/tunnel-status").dump(), R"({"active":false,"url":null,"type":"none","has_binary":false})");
}

TEST_F(TunnelRoutesTest, RestartHandsTheNewAddressToTheDesk) {
  write_config({{"quick_tunnel_domain", "localhost"}});
  start();
  EXPECT_EQ(raw_http(port, "POST", "/api/tunnel/restart").body,
            R"({"success":false,"error":"Chưa kích hoạt FarLink"})");
  app->stop();

  desk = std::make_shared<AlarmDesk>(Record{{"sound_alert_on_mac", false}}, home.path(),
                                     AlarmDeskOptions{.start_bot_thread = false});
  const fs::path stand_in = source_dir() / "farlink" / "tests" / "data" / "fake-tunnel.sh";
  farlink = std::make_shared<FarLink>(home / "config.json", 1, nullptr, tunnel_options(stand_in.string(), 0.4));
  farlink->start();
  ASSERT_TRUE(wait_until([&] { return farlink->current_url() == "https://run-1.localhost"; }, 30));
  start();
  RawResponse r = raw_http(port, "POST", "/api/tunnel/restart", {}, {}, 20);
  EXPECT_EQ(r.body, R"({"success":true,"url":"https://run-2.localhost"})");
  EXPECT_EQ(desk->config()["remote_access_url"], "https://run-2.localhost");
  EXPECT_EQ(get("/api/tunnel_url")["url"], "https://run-2.localhost") << "from the child's own log";
  app->stop();
  farlink->stop();

  // A tunnel that never prints an address: no new one to give.
  ::setenv("FAKE_TUNNEL_MODE", "silent", 1);
  farlink = std::make_shared<FarLink>(home / "config.json", 1, nullptr, tunnel_options(stand_in.string(), 0.4));
  farlink->start();
  ASSERT_TRUE(wait_until([&] { return fs::exists(runs / "args.3"); }, 30));
  start();
  EXPECT_EQ(raw_http(port, "POST", "/api/tunnel/restart", {}, {}, 20).body,
            R"({"success":false,"error":"Không thể lấy link mới lúc này"})");
}

TEST(TunnelAddressFromLog, NewestAddressOfTheRightFile) {
  const std::string box = "INF |  https://a-b.trycloudflare.com  |\n";
  struct Case {
    std::string name, logs_file, top_file;  // "-": no such file
    std::string url;
  };
  const Case cases[] = {
      {"boxed", box, "-", "https://a-b.trycloudflare.com"},
      {"bare host skipped", "see a-b.trycloudflare.com now\n", "-", ""},
      {"plain http", "at http://c.trycloudflare.com\n", "-", "http://c.trycloudflare.com"},
      {"top-level only", "-", box, "https://a-b.trycloudflare.com"},
      {"both, address only on top", "nothing here\n", box, ""},
      {"two runs: the newer", box + "INF |  https://new-1.trycloudflare.com  |\n", "-", "https://new-1.trycloudflare.com"},
      {"undecodable", "\xff\xfe garbage\n" + box, "-", ""},
      {"none", "-", "-", ""},
  };
  for (const Case& c : cases) {
    TempDir base;
    if (c.logs_file != "-") base.write("logs/tunnel.log", c.logs_file);
    if (c.top_file != "-") base.write("tunnel.log", c.top_file);
    EXPECT_EQ(tunnel_address_from_log(base.path(), "trycloudflare.com"), c.url) << c.name;
  }
}

}  // namespace
