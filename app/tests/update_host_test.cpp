// The running somnara with the update site pointed at a fake: the status overview as the dashboard
// reads it, and a release signed with any key but the program's own is never installed.
#include "common/http_client.hpp"
#include "common/json_file.hpp"
#include "common/process.hpp"
#include "package_fixture.hpp"
#include "testing/support.hpp"

#include <gtest/gtest.h>

#include <csignal>

using namespace somnara;
using namespace somnara::testing;

TEST(SomnaraUpdate, OverviewAndOnlyReleasesSignedWithTheBuiltInKey) {
  TempDir d;
  const fs::path home = d / "home";
  const int port = free_port();
  UpdateSite site;
  fs::create_directories(home);
  write_json_atomic(home / "config.json",
                    Record{{"web_port", port}, {"public_site_url", site.base()}, {"public_camera_host", "http://127.0.0.1:1"}},
                    2, 0600);
  const std::string pkg = make_zip({{"static/app.js", "from a stranger"}, {"somnara", "not our program"}});
  site.publish(release_manifest("9.9.9", pkg), pkg);  // signed with the test's key, not the release key

  std::string err;
  auto c = ChildProcess::spawn({somnara::testing::host_binary(), "--home", home.string()}, {}, &err);
  ASSERT_TRUE(c) << err;
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(wait_until([&] { return http_get(base + "/api/auth/status").transport_ok; }, 30));

  HttpResponse st = http_get(base + "/api/status");
  ASSERT_EQ(st.status, 200);
  const Record status = st.json();
  std::vector<std::string> keys;
  for (auto it = status.begin(); it != status.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"vision", "audio", "music", "sleep", "gemini", "tunnel", "vaccine_alert",
                                            "baby_profile", "telegram"}));
  EXPECT_EQ(status["baby_profile"], Record::parse(R"({"name": "Bé", "age_months": 3, "setup_completed": false})"));
  EXPECT_EQ(http_get(base + "/api/status", {.headers = {{"X-Forwarded-For", "203.0.113.5"}}}).status, 401);

  const auto before = tree_state(home);
  HttpResponse r = http_post_raw(base + "/api/system/perform_update", "", "application/json");
  EXPECT_EQ(r.json(), Record::parse(R"({"success": false,
      "message": "Không tìm thấy bản cập nhật có chữ ký hợp lệ, không cài đặt."})"));
  auto after = tree_state(home);
  // The program's own running files (logs, the token secret) may come and go; the release must not.
  EXPECT_FALSE(after.count("static/app.js"));
  EXPECT_FALSE(after.count("somnara"));
  EXPECT_FALSE(after.count("version.json"));
  EXPECT_EQ(after.at("config.json"), before.at("config.json"));
  EXPECT_GE(site.http.requests_matching("/version\\.json\\.sig").size(), 1u);
  EXPECT_TRUE(site.http.requests_matching("/download/.*").empty());

  c->signal(SIGTERM);
  ASSERT_TRUE(c->wait_for(somnara::testing::scaled(15)));
  EXPECT_EQ(c->exit_status(), 0);
}
