// The tunnel manager driven by a stand-in tunnel program (a shell script that prints the lines the
// loop relies on) and, for the probe, a fake status route on 127.0.0.1. Quick addresses live under
// "localhost", which never leaves the machine.
#include "farlink/far_link.hpp"

#include "common/json_file.hpp"
#include "common/process.hpp"
#include "testing/fake_http.hpp"
#include "testing/support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

using namespace somnara;
using namespace somnara::testing;

namespace {

const fs::path kStandIn = source_dir() / "farlink" / "tests" / "data" / "fake-tunnel.sh";
const std::string kConfig = "{\n    \"child_name\": \"Bé Na\",\n    \"port\": 8080\n}";

// The children of this test process, as pgrep sees them.
std::string my_children() {
  ProcessResult r = run_process({.argv = {"pgrep", "-P", std::to_string(::getpid())}});
  return r.out;
}

class FarLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home.write("config.json", kConfig);
    ::setenv("FAKE_TUNNEL_DIR", runs.path().c_str(), 1);
    ::setenv("FAKE_TUNNEL_DOMAIN", "localhost", 1);
    mode("quick");
  }
  void TearDown() override {
    if (link) link->stop();
  }
  void mode(const std::string& m) { ::setenv("FAKE_TUNNEL_MODE", m.c_str(), 1); }

  FarLinkOptions options() const {
    FarLinkOptions o;
    o.cloudflared_path = kStandIn.string();
    o.candidates = {};
    o.search_path = false;
    o.home = user.path();
    o.quick_tunnel_domain = "localhost";
    o.public_camera_host = "cam.home.test";
    o.public_site_url = "https://maker.test";
    o.pause_scale = 0.01;
    o.probe_timeout_s = 2;
    return o;
  }
  FarLink& make(FarLinkOptions o) {
    link = std::make_unique<FarLink>(home / "config.json", 8765,
                                     [this](const std::string& url) {
                                       std::lock_guard<std::mutex> l(m);
                                       called.push_back(url);
                                     },
                                     std::move(o));
    return *link;
  }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> l(m);
    return called;
  }
  int run_count() const {
    std::string n = fs::exists(runs / "runs") ? runs.read("runs") : "0";
    return std::atoi(n.c_str());
  }
  Record stored() const { return read_json_file(home / "config.json").value; }

  TempDir home{"farlink-home"}, user{"farlink-user"}, runs{"farlink-runs"};
  LogCapture logs;
  std::mutex m;
  std::vector<std::string> called;
  std::unique_ptr<FarLink> link;
};

TEST_F(FarLinkTest, QuickTunnelIsAnnouncedOnceStoredAndLogged) {
  FarLink& f = make(options());
  f.start();
  f.start();  // no second loop
  ASSERT_TRUE(wait_until([&] { return f.current_url() == "https://run-1.localhost"; }, 10));
  // The address comes twice; the second line must have been read before counting.
  ASSERT_TRUE(wait_until([&] { return home.read("logs/tunnel.log").find("again:") != std::string::npos; }));
  EXPECT_EQ(logs.count("[FarLink] 🚀 Cloudflare Tunnel ĐÃ SẴN SÀNG: https://run-1.localhost"), 1u);
  EXPECT_EQ(calls(), std::vector<std::string>{"https://run-1.localhost"});
  EXPECT_EQ(runs.read("args.1"), "tunnel --url http://127.0.0.1:8765 --no-autoupdate\n");
  EXPECT_EQ(run_count(), 1);
  EXPECT_TRUE(logs.contains("[FarLink] 🌐 Đang khởi tạo Cloudflare Tunnel: " + kStandIn.string() +
                            " tunnel --url http://127.0.0.1:8765 --no-autoupdate"));
  // Stored with four spaces, the other keys and their text untouched; standard error is logged too.
  EXPECT_EQ(home.read("config.json"),
            "{\n    \"child_name\": \"Bé Na\",\n    \"port\": 8080,\n    \"remote_access_url\": \"https://run-1.localhost\"\n}");
  EXPECT_NE(home.read("logs/tunnel.log").find("Requesting new quick Tunnel"), std::string::npos);
  Record st = f.get_status();
  EXPECT_EQ(st.dump(), R"({"active":true,"url":"https://run-1.localhost","type":"cloudflared","has_binary":true})");

  f.stop();
  EXPECT_EQ(my_children(), "") << "stop leaves no child";
  EXPECT_EQ(f.current_url(), "");
  EXPECT_TRUE(f.get_status()["url"].is_null());
}

TEST_F(FarLinkTest, RestartEndsTheChildAndReturnsTheNextAddress) {
  FarLinkOptions o = options();
  o.pause_scale = 0.4;  // the gap between the two children lasts 2 s: long enough to see
  FarLink& f = make(o);
  f.start();
  ASSERT_TRUE(wait_until([&] { return f.current_url() == "https://run-1.localhost"; }, 10));
  std::atomic<bool> saw_gap{false}, done{false};
  std::thread watcher([&] {
    while (!done) {
      Record st = f.get_status();
      if (st["active"] == false && st["url"].is_null()) saw_gap = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const std::string next = f.restart();
  done = true;
  watcher.join();
  EXPECT_EQ(next, "https://run-2.localhost") << "the old address no longer answers: a new quick tunnel";
  EXPECT_TRUE(saw_gap);
  // Stored and called back just after the address is set.
  EXPECT_TRUE(wait_until([&] { return stored()["remote_access_url"] == "https://run-2.localhost" && calls().size() == 2; }));
  EXPECT_EQ(home.read("logs/tunnel.log.1").find("run-1") != std::string::npos, true) << "the previous child's lines";
  EXPECT_EQ(calls(), (std::vector<std::string>{"https://run-1.localhost", "https://run-2.localhost"}));
}

TEST_F(FarLinkTest, RestartWithoutAChild) {
  {
    FarLink never(home / "config.json", 8765, {}, options());
    EXPECT_EQ(never.restart(), "") << "never started";
  }
  // An adopted custom address has no child: restart answers it after one check.
  home.write("config.json", R"({"remote_access_url": "http://127.0.0.1:9/"})");
  FarLink& f = make(options());
  f.start();
  ASSERT_TRUE(wait_until([&] { return f.current_url() == "http://127.0.0.1:9/"; }));
  EXPECT_EQ(f.restart(), "http://127.0.0.1:9/");
}

// Status reads and restarts from other threads while the loop replaces children (for the
// sanitizer builds); every restart ends with a new child's address and nothing is left behind.
TEST_F(FarLinkTest, StatusReadsAndRestartsRaceTheLoop) {
  FarLinkOptions o = options();
  o.pause_scale = 0.2;  // restart waits 2.5 s for the next child, which comes 1 s after the last
  FarLink& f = make(o);
  f.start();
  ASSERT_TRUE(wait_until([&] { return !f.current_url().empty(); }, 10));
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i)
    readers.emplace_back([&] {
      while (!done) {
        Record st = f.get_status();
        EXPECT_EQ(st.size(), 4u);
        (void)f.current_url();
      }
    });
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) got.push_back(f.restart());
  done = true;
  for (auto& t : readers) t.join();
  for (const auto& url : got) EXPECT_NE(url, "");
  EXPECT_EQ(got.back(), "https://run-" + std::to_string(run_count()) + ".localhost");
  f.stop();
  EXPECT_EQ(my_children(), "");
}

TEST_F(FarLinkTest, AnExpiredQuickTunnelIsEndedAndReplaced) {
  mode("expire");
  FarLink& f = make(options());
  f.start();
  ASSERT_TRUE(wait_until([&] { return f.current_url() == "https://run-2.localhost"; }, 10));
  EXPECT_GE(logs.count("[FarLink] ⚠️ Tunnel cũ hết hạn, đang tự động khởi tạo lại..."), 1u);
  EXPECT_EQ(logs.count("ĐÃ SẴN SÀNG: https://run-1.localhost"), 1u) << "the address on the way out is still announced";
}

TEST_F(FarLinkTest, StopEndsEveryChild) {
  struct Case {
    std::string mode;
    double at_least_s;
  };
  for (const Case& c : {Case{"quick", 0}, Case{"stubborn", 2.9}}) {
    SCOPED_TRACE(c.mode);
    mode(c.mode);
    FarLink& f = make(options());
    f.start();
    ASSERT_TRUE(wait_until([&] { return !f.current_url().empty(); }, 10));
    const auto t0 = std::chrono::steady_clock::now();
    f.stop(false);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(took, c.at_least_s) << "a child that ignores SIGTERM gets 3 s before SIGKILL";
    EXPECT_EQ(my_children(), "");
    EXPECT_EQ(f.current_url(), "");
    link.reset();
    fs::remove(runs / "runs");
  }
}

TEST_F(FarLinkTest, NamedTunnelIsAnnouncedOnlyOnceConnected) {
  user.write(".cloudflared/config.yml", "tunnel: somnara\n");
  home.write("config.json", R"({"remote_access_url": "http://127.0.0.1:9"})");  // never read
  {
    mode("silent");
    FarLink& f = make(options());
    f.start();
    ASSERT_TRUE(wait_until([&] { return run_count() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(f.current_url(), "") << "nothing before the connection is up";
    EXPECT_TRUE(calls().empty());
    f.stop();
    fs::remove(runs / "runs");
  }
  mode("named");
  FarLink& f = make(options());
  f.start();
  ASSERT_TRUE(wait_until([&] { return logs.count("✅ Cloudflare Tunnel đã kết nối thành công tới trạm mạng!") >= 4; }));
  EXPECT_EQ(runs.read("args.1"), "tunnel run somnara\n");
  EXPECT_EQ(f.current_url(), "https://cam.home.test");
  EXPECT_EQ(stored()["remote_access_url"], "https://cam.home.test");  // stored before the connected lines
  EXPECT_EQ(calls(), std::vector<std::string>{"https://cam.home.test"});
  EXPECT_EQ(logs.count("[FarLink] 🚀 TÊN MIỀN CỐ ĐỊNH CAMERA CHÍNH THỨC: https://cam.home.test (Web Bán Hàng: https://maker.test)"), 1u);
  EXPECT_TRUE(logs.contains("[FarLink] 🌟 Đang kết nối Tên Miền Riêng maker.test: " + kStandIn.string() + " tunnel run somnara"));
}

// The stored address, probed through a fake status route that checks the probe token.
TEST_F(FarLinkTest, StoredAddresses) {
  FakeHttpService site;
  std::atomic<int> status{200};
  site.on("GET", "/api/tunnel-status", [&](const RecordedRequest& r) {
    if (r.header(FarLink::kProbeHeader) != FarLink::probe_token()) return FakeResponse::json({{"detail", "no"}}, 401);
    return FakeResponse::json({{"probe", "ok"}}, status.load());
  });
  const std::string addr = site.base_url();

  FarLink probe(home / "config.json", 8765, {}, options());
  struct Probe {
    int status;
    bool reachable;
  };
  for (const Probe& p : {Probe{200, true}, Probe{404, false}, Probe{500, false}}) {
    status = p.status;
    EXPECT_EQ(probe._is_url_reachable(addr), p.reachable) << p.status;
  }
  status = 200;
  EXPECT_FALSE(probe._is_url_reachable("127.0.0.1:" + std::to_string(site.port()))) << "no scheme, no request";
  EXPECT_FALSE(probe._is_url_reachable(""));

  // Reused while it answers: one line and one call, whatever the number of passes.
  home.write("config.json", Record{{"remote_access_url", addr}}.dump());
  site.clear();
  FarLink& f = make(options());
  f.start();
  ASSERT_TRUE(site.wait_for_requests(3));
  EXPECT_EQ(logs.count("[FarLink] ♻️ Tái sử dụng link xem từ xa hiện có: " + addr), 1u);
  EXPECT_EQ(calls(), std::vector<std::string>{addr});
  EXPECT_EQ(run_count(), 0);
  f.stop();

  // A custom address that does not answer is adopted every pass, silently, without a tunnel.
  status = 500;
  called.clear();
  logs.clear();
  FarLink& g = make(options());
  g.start();
  ASSERT_TRUE(wait_until([&] { return calls().size() >= 3; }));
  EXPECT_EQ(g.current_url(), addr);
  EXPECT_FALSE(logs.contains("Tái sử dụng"));
  EXPECT_EQ(run_count(), 0);
  g.stop();

  // A dead address under the quick-tunnel domain is replaced by a new quick tunnel.
  home.write("config.json", R"({"remote_access_url": "https://old-one.localhost"})");
  FarLink& q = make(options());
  q.start();
  ASSERT_TRUE(wait_until([&] { return q.current_url() == "https://run-1.localhost"; }, 10));
  EXPECT_TRUE(wait_until([&] { return stored()["remote_access_url"] == "https://run-1.localhost"; }));
}

TEST_F(FarLinkTest, FindingTheProgram) {
  const fs::path plain = home.write("bin/not-executable", "#!/bin/sh\n");
  const fs::path other = home.write("bin/other", "#!/bin/sh\n");
  ::chmod(other.c_str(), 0755);
  struct Case {
    std::string setting;
    std::vector<fs::path> candidates;
    std::string found;
  };
  const Case cases[] = {
      {kStandIn.string(), {other}, kStandIn.string()},  // the setting wins
      {"", {plain, other}, other.string()},             // no execute permission: skipped
      {(home / "missing").string(), {}, ""},
  };
  for (const Case& c : cases) {
    FarLinkOptions o = options();
    o.cloudflared_path = c.setting;
    o.candidates = c.candidates;
    EXPECT_EQ(FarLink(home / "config.json", 1, {}, o)._find_cloudflared(), c.found) << c.setting;
  }

  FarLinkOptions none = options();
  none.cloudflared_path = "";
  FarLink& f = make(none);
  EXPECT_EQ(f.get_status().dump(), R"({"active":false,"url":null,"type":"none","has_binary":false})");
  f.start();
  ASSERT_TRUE(wait_until(
      [&] { return logs.count("[FarLink] ⚠️ Không tìm thấy cloudflared. Cần cài đặt để xem từ xa ngoài WiFi.") >= 2; }));
}

TEST_F(FarLinkTest, ReadingAndStoringTheAddress) {
  struct Case {
    std::string file;  // "" : no file
    std::string url;
  };
  const Case cases[] = {
      {"", ""},
      {"{not json", ""},
      {R"(["https://a.b"])", ""},
      {R"({"port": 1})", ""},
      {R"({"remote_access_url": "  https://nha.example  "})", "https://nha.example"},
  };
  for (const Case& c : cases) {
    fs::remove(home / "config.json");
    if (!c.file.empty()) home.write("config.json", c.file);
    EXPECT_EQ(FarLink(home / "config.json", 1, {}, options())._get_custom_url(), c.url) << c.file;
  }
  fs::remove(home / "config.json");
  FarLink(home / "config.json", 1, {}, options())._persist_url("https://x.localhost");
  EXPECT_FALSE(fs::exists(home / "config.json")) << "no file is created";
  EXPECT_TRUE(logs.lines().empty());
}

}  // namespace
