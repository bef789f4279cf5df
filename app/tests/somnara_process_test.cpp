// Runs the real somnara program.
#include "common/clock.hpp"
#include "common/http_client.hpp"
#include "common/json_file.hpp"
#include "common/process.hpp"

#include "testing/fake_http.hpp"
#include "testing/support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <iterator>
#include <tuple>
#include <sys/stat.h>

using namespace somnara;
using somnara::testing::TempDir;
namespace fs = std::filesystem;

namespace {
// An installation folder whose config.json asks for a free web port (the default 8080 may be busy).
int prepare_home_with_free_port(const fs::path& home) {
  int port = somnara::testing::free_port();
  fs::create_directories(home);
  write_json_atomic(home / "config.json",
                    somnara::testing::offline_settings(Record{{"baby_name", "Bé Na"}, {"web_port", port}}), 2, 0600);
  return port;
}
}  // namespace

TEST(SomnaraProgram, StartsPrintsOneLineAndStopsOnSignals) {
  for (int sig : {SIGTERM, SIGINT}) {
    TempDir d;
    prepare_home_with_free_port(d / "home");
    std::string err;
    auto c = ChildProcess::spawn({somnara::testing::host_binary(), "--home", (d / "home").string()}, {.pipe_stdout = true}, &err);
    ASSERT_TRUE(c) << err;
    std::string line;
    ASSERT_TRUE(c->read_line(line, 30));
    EXPECT_NE(line.find("[Somnara] 🚀 Somnara khởi động"), std::string::npos) << line;
    EXPECT_TRUE(fs::exists(d / "home" / "config.json"));
    // The story log starts with its five-line header (and no story before the first request). The
    // file appears before its header is written: wait for the header, not the file.
    std::string story_log;
    EXPECT_TRUE(somnara::testing::wait_until([&] {
      story_log = read_text_file(d / "home" / "logs" / "daily_stories_history.log").data;
      return std::count(story_log.begin(), story_log.end(), '\n') >= 5;
    }, 30));
    EXPECT_EQ(std::count(story_log.begin(), story_log.end(), '\n'), 5) << story_log;
    EXPECT_NE(story_log.find("NHẬT KÝ 1 NGÀY 1 CÂU CHUYỆN Ý NGHĨA & DẠY CON — SOMNARA AI"), std::string::npos);
    // By then the care books exist: a new installation writes no one's measurement or dose.
    EXPECT_FALSE(fs::exists(d / "home" / "baby_growth.json"));
    EXPECT_FALSE(fs::exists(d / "home" / "baby_vaccines.json"));
    c->signal(sig);
    ASSERT_TRUE(c->wait_for(somnara::testing::scaled(15)));
    EXPECT_EQ(c->exit_status(), 0);
  }
}

TEST(SomnaraProgram, RefusesUnknownArguments) {
  ProcessResult r = run_process({.argv = {somnara::testing::host_binary(), "--bogus"}, .timeout_s = 10});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("--bogus"), std::string::npos);
}

// The web core of the running program, as a browser at home and one outside (relayed through a
// proxy or the tunnel) see it.
TEST(SomnaraProgram, ServesTheWebCoreOnItsPort) {
  TempDir d;
  const fs::path home = d / "home";
  const int port = prepare_home_with_free_port(home);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  std::string err;
  auto c = ChildProcess::spawn({somnara::testing::host_binary(), "--home", home.string()}, {.pipe_stdout = true}, &err);
  ASSERT_TRUE(c) << err;
  ASSERT_TRUE(somnara::testing::wait_until([&] { return http_get(base + "/api/auth/status").transport_ok; }, 30));

  // With neither a pose nor a sound model in the folder, LibTorch (a second and 165 MB) stays unloaded.
  {
    std::ifstream maps("/proc/" + std::to_string(c->pid()) + "/maps");
    const std::string mapped((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(mapped.empty());
    EXPECT_EQ(mapped.find("libtorch"), std::string::npos);
    EXPECT_EQ(mapped.find("libc10"), std::string::npos);
  }

  // At home (curl on this computer): authorised and local.
  if (!find_executable("curl").empty()) {
    ProcessResult curl = run_process({.argv = {"curl", "-s", base + "/api/auth/status"}, .timeout_s = 10});
    EXPECT_EQ(curl.out, R"({"authenticated":true,"is_local":true,"has_pin_set":false})");
  }

  const HttpOptions relayed{.timeout_s = 10, .headers = {{"X-Forwarded-For", "203.0.113.5"}}};
  auto with = [&](std::pair<std::string, std::string> extra) {
    HttpOptions o = relayed;
    o.headers.push_back(std::move(extra));
    return o;
  };
  const Record first_pin{{"old_pin", ""}, {"new_pin", "2468"}};

  // A relayed caller without credentials is refused at a guarded route.
  HttpResponse refused = http_post_json(base + "/api/auth/change-pin", first_pin, relayed);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, R"({"status":"forbidden","message":"Yêu cầu mã PIN bảo vệ gia đình để truy cập."})");
  EXPECT_EQ(http_post_json(base + "/api/auth/verify-pin", Record{{"pin", "470261"}}, relayed).status, 403)
      << "no PIN is set, so none logs in";

  // The family sets its PIN at home; then the PIN gives a session cookie from anywhere.
  EXPECT_EQ(http_post_json(base + "/api/auth/change-pin", first_pin).status, 200);
  HttpResponse verified = http_post_json(base + "/api/auth/verify-pin", Record{{"pin", "2468"}}, relayed);
  ASSERT_EQ(verified.status, 200) << verified.body;
  const std::string token = verified.json()["token"];
  EXPECT_EQ(verified.headers["set-cookie"].rfind("somnara_family_session=" + token + ";", 0), 0u)
      << verified.headers["set-cookie"];

  // The access key (query or cookie) and the session token each pass the guard: the route itself
  // then answers, here with the wrong-old-PIN refusal.
  const std::string key = get_string(read_json_file(home / "config.json").value, "access_key");
  ASSERT_EQ(key.size(), 35u);
  const Record wrong_old{{"old_pin", "0000"}, {"new_pin", "1357"}};
  for (const auto& [what, url, opts] :
       {std::tuple{"query key", base + "/api/auth/change-pin?k=" + key, relayed},
        std::tuple{"key cookie", base + "/api/auth/change-pin", with({"Cookie", "somnara_auth=" + key})},
        std::tuple{"token header", base + "/api/auth/change-pin", with({"X-Family-Token", token})},
        std::tuple{"session cookie", base + "/api/auth/change-pin", with({"Cookie", "somnara_family_session=" + token})}}) {
    HttpResponse r = http_post_json(url, wrong_old, opts);
    EXPECT_EQ(r.status, 400) << what << ": " << r.body;
    EXPECT_EQ(r.json()["message"], "Mã PIN cũ không chính xác!") << what;
  }

  // With the old PIN the change goes through, and config.json stays private.
  HttpResponse changed = http_post_json(base + "/api/auth/change-pin", Record{{"old_pin", "2468"}, {"new_pin", "1357"}},
                                        with({"X-Family-Token", token}));
  EXPECT_EQ(changed.status, 200) << changed.body;
  Record cfg = read_json_file(home / "config.json").value;
  EXPECT_EQ(cfg["family_pin"], "1357");
  EXPECT_EQ(cfg["baby_name"], "Bé Na");
  struct stat st {};
  ::stat((home / "config.json").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(http_get(base + "/api/auth/status", with({"X-Family-Token", token})).body,
            R"({"authenticated":false,"is_local":false,"has_pin_set":true})")
      << "the old token died with the old PIN";

  c->signal(SIGTERM);
  ASSERT_TRUE(c->wait_for(somnara::testing::scaled(15)));
  EXPECT_EQ(c->exit_status(), 0);
}

// The Bot API refuses the bot (a revoked token answers 401 to every call): the pin routes of the
// running program say so instead of "pinned", and the story log and the stored report do not
// count the refused message as sent.
TEST(SomnaraProgram, PinsThatTelegramRefusesAreNotCalledPinned) {
  somnara::testing::FakeHttpService bot;
  bot.on_json("POST", "/bot.*", Record{{"ok", false}, {"error_code", 401}, {"description", "Unauthorized"}}, 401);
  bot.on_json("GET", "/bot.*", Record{{"ok", false}, {"error_code", 401}, {"description", "Unauthorized"}}, 401);
  TempDir d;
  const fs::path home = d / "home";
  const int port = somnara::testing::free_port();
  fs::create_directories(home);
  ASSERT_FALSE(write_json_atomic(home / "config.json",
                                 somnara::testing::offline_settings(Record{{"web_port", port},
                                                                           {"baby_name", "Bé Na"},
                                                                           {"telegram_enabled", true},
                                                                           {"telegram_bot_token", "123456:REVOKED"},
                                                                           {"telegram_chat_id", "7"},
                                                                           {"telegram_api_base_url", bot.base_url()}}),
                                 2, 0600));
  // This sleep day's report, made earlier and not yet sent.
  const std::string today = cycle_date(system_clock()->now());
  const Record report{{"date", today}, {"telegram_text", "🩺 <b>BÁO CÁO NHI KHOA BUỔI SÁNG</b>"}};
  ASSERT_FALSE(write_json_atomic(home / "sleep_data.json",
                                 Record{{"today_date", today}, {"daily_history", Record::array()},
                                        {"sessions", Record::array()}, {"daily_ai_report", report}},
                                 2));
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  std::string err;
  auto c = ChildProcess::spawn({somnara::testing::host_binary(), "--home", home.string()},
                               {.extra_env = {"SOMNARA_AUDIO_OUT=null"}}, &err);
  ASSERT_TRUE(c) << err;
  ASSERT_TRUE(somnara::testing::wait_until([&] { return http_get(base + "/api/auth/status").transport_ok; }, 30));

  const std::string why = "Không gửi được qua Telegram. Vui lòng kiểm tra lại Bot Token và Chat ID trong Cài đặt.";
  const Record refused{
      {"success", false}, {"error", why}, {"telegram", Record{{"chats", 1}, {"delivered", 0}, {"pinned", 0}}}};
  for (const char* route : {"/api/daily-story/pin-telegram", "/api/sleep/pin-telegram"}) {
    const HttpResponse r = http_post_json(base + route, Record::object(), {.timeout_s = 60});
    EXPECT_EQ(r.status, 200) << route;
    EXPECT_EQ(r.json(), refused) << route << ": " << r.body;
  }
  // Each tried once, and each refused.
  EXPECT_TRUE(somnara::testing::wait_until([&] { return bot.requests_matching(".*/sendMessage").size() >= 3; }, 30))
      << "the story, the report and the story under it";
  const std::string story_log = read_text_file(home / "logs" / "daily_stories_history.log").data;
  EXPECT_EQ(story_log.find("📌 ĐÃ GHIM LÊN TELEGRAM"), std::string::npos) << story_log;
  EXPECT_NE(story_log.find("Direct Daily Story Pin API)\n• Trạng thái Telegram: 💾 ĐÃ LƯU HỆ THỐNG"), std::string::npos)
      << story_log;
  EXPECT_EQ(read_json_file(home / "sleep_data.json").value["daily_ai_report"], report) << "not marked as sent";

  c->signal(SIGTERM);
  ASSERT_TRUE(c->wait_for(somnara::testing::scaled(15)));
  EXPECT_EQ(c->exit_status(), 0);
}

TEST(SomnaraProgram, StopsWithAnErrorWhenItsPortIsTaken) {
  TempDir d;
  const int port = prepare_home_with_free_port(d / "first");
  fs::create_directories(d / "second");
  write_json_atomic(d / "second" / "config.json", Record{{"web_port", port}}, 2, 0600);
  auto first = ChildProcess::spawn({somnara::testing::host_binary(), "--home", (d / "first").string()}, {});
  ASSERT_TRUE(first);
  ASSERT_TRUE(somnara::testing::wait_until(
      [&] { return http_get("http://127.0.0.1:" + std::to_string(port) + "/api/auth/status").transport_ok; }, 30));
  ProcessResult second = run_process({.argv = {somnara::testing::host_binary(), "--home", (d / "second").string()}, .timeout_s = 20});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_NE(second.out.find("[HubGate] ❌ Không mở được cổng web " + std::to_string(port)), std::string::npos) << second.out;
  first->signal(SIGTERM);
  ASSERT_TRUE(first->wait_for(somnara::testing::scaled(15)));
  EXPECT_EQ(first->exit_status(), 0);
}

namespace {
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0u;
}
}  // namespace

// An installation from before, open to every account and holding the leftovers of a write cut short
// by a power cut: the start removes the leftovers and makes everything private, in one line each;
// what this run writes itself is private whatever the umask.
TEST(SomnaraProgram, AnOpenHomeIsMadePrivateAndItsLeftoversRemovedAtStart) {
  ::umask(022);
  TempDir d;
  const fs::path home = d / "home";
  const int port = prepare_home_with_free_port(home);
  ::chmod(home.c_str(), 0755);
  d.write("home/health_events.json", "[]");
  d.write("home/snapshots/2026-01-02/20260102_030405_cough.jpg", "jpeg");
  d.write("home/.config.json.tmp.Ab12Cd", R"({"family_pin": "2468", "access_key": "sx_0123"})");
  d.write("home/logs/.gemini_usage.json.tmp.Qw12Er", "{");
  d.write("home/logs/notes.tmp.txt", "kept: not a leftover of ours");
  d.write("outside.txt", "someone else's file");
  ::chmod((d / "outside.txt").c_str(), 0644);
  fs::create_symlink(d / "outside.txt", home / "link-to-outside");

  std::string err;
  auto c = ChildProcess::spawn({somnara::testing::host_binary(), "--home", home.string()}, {.pipe_stdout = true}, &err);
  ASSERT_TRUE(c) << err;
  std::vector<std::string> lines;
  ASSERT_TRUE(somnara::testing::read_until(*c, "Bảng điều khiển đang phục vụ", lines));
  // Requests that make the program write: the access key, then the family's PIN.
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(http_get(base + "/api/pairing-info").status, 200);
  EXPECT_EQ(http_post_json(base + "/api/auth/change-pin", Record{{"old_pin", ""}, {"new_pin", "2468"}}).status, 200);
  c->signal(SIGTERM);
  ASSERT_TRUE(c->wait_for(somnara::testing::scaled(15)));
  EXPECT_EQ(c->exit_status(), 0);

  size_t removed_lines = 0, tightened_lines = 0;
  for (const auto& l : lines) {
    removed_lines += l.find("[Somnara] 🧹 Đã xoá 2 tệp tạm") != std::string::npos;
    tightened_lines += l.find("[Somnara] 🔒 Đã thu hẹp quyền của ") != std::string::npos;
  }
  EXPECT_EQ(removed_lines, 1u);
  EXPECT_EQ(tightened_lines, 1u);
  EXPECT_FALSE(fs::exists(home / ".config.json.tmp.Ab12Cd"));
  EXPECT_FALSE(fs::exists(home / "logs" / ".gemini_usage.json.tmp.Qw12Er"));
  EXPECT_TRUE(fs::exists(home / "logs" / "notes.tmp.txt"));
  EXPECT_EQ(mode_of(d / "outside.txt"), 0644u) << "links are not followed";

  EXPECT_EQ(mode_of(home), 0700u);
  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(home)) {
    if (e.is_symlink()) continue;
    EXPECT_EQ(mode_of(e.path()), e.is_directory() ? 0700u : 0600u) << e.path();
    files += e.is_regular_file();
  }
  EXPECT_GE(files, 6u);
  EXPECT_TRUE(fs::exists(home / "config.last-good.json"));
  EXPECT_TRUE(fs::exists(home / ".token_secret"));
}
