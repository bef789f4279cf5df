// The status overview and the version and update rows over real connections, with the update site
// a fake on 127.0.0.1 and releases signed by a key made for the test.
#include "common/json_file.hpp"
#include "farlink/far_link.hpp"
#include "hubgate/app.hpp"
#include "napbook/nap_book.hpp"
#include "patchpilot/update_sources.hpp"
#include "package_fixture.hpp"
#include "raw_http.hpp"
#include "web_fixture.hpp"
#include "shotcard/shot_card.hpp"
#include "testing/support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace somnara;
using namespace somnara::testing;

namespace {

class SystemRoutesTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (app) app->stop();
  }
  void start(Record config = Record::object(), AppParams params = {}) {
    home.write("config.json", config.dump());
    params.config_path = home / "config.json";
    params.config_pause = [](double) {};
    params.access.clock = clock;
    params.update.public_key = site.key.public_key;
    params.update.check_timeout_s = scaled(2);
    params.update.manifest_timeout_s = scaled(2);
    app = create_app(std::move(params));
    port = app->start("127.0.0.1", 0);
    ASSERT_GT(port, 0);
  }
  Record call(const std::string& method, const std::string& target, const std::vector<std::string>& headers = {},
              int* status = nullptr) {
    RawResponse r = raw_http(port, method, target, headers);
    if (status) *status = r.status;
    return Record::parse(r.body, nullptr, false);
  }
  // The site, the camera host and the repository as three folders of one fake.
  Record sites_config() const {
    const std::string b = site.base();
    return Record{{"public_site_url", b + "/a"}, {"public_camera_host", b + "/b"}, {"update_repo_raw_url", b + "/c"}};
  }

  TempDir home{"system-routes"};
  UpdateSite site;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(local_epoch(2027, 6, 1, 12));
  LogCapture quiet;
  std::unique_ptr<App> app;
  int port = 0;
};

std::vector<std::string> keys(const Record& r) {
  std::vector<std::string> out;
  for (auto it = r.begin(); it != r.end(); ++it) out.push_back(it.key());
  return out;
}

TEST_F(SystemRoutesTest, StatusGathersWhatExistsInOrder) {
  start();
  int status = 0;
  Record st = call("GET", "/api/status", {}, &status);
  ASSERT_EQ(status, 200);
  EXPECT_EQ(keys(st), (std::vector<std::string>{"vision", "audio", "music", "sleep", "gemini", "tunnel",
                                                "vaccine_alert", "baby_profile", "telegram"}));
  for (const char* absent : {"vision", "audio", "music", "sleep", "gemini"}) EXPECT_EQ(st[absent], Record::object());
  EXPECT_EQ(st["tunnel"], Record::parse(R"({"active": false, "url": "", "type": "config"})"));
  EXPECT_EQ(st["baby_profile"], Record::parse(R"({"name": "Bé", "age_months": 3, "setup_completed": false})"));
  EXPECT_EQ(keys(st["vaccine_alert"]), (std::vector<std::string>{"has_urgent_due", "due_count", "items",
                                                                 "next_milestone_name", "next_due_date"}));
  call("GET", "/api/status", {kRelay}, &status);
  EXPECT_EQ(status, 401);
}

TEST_F(SystemRoutesTest, StatusReadsTheSettingsAndTheComponents) {
  const fs::path cfg = home / "config.json";
  auto farlink = std::make_shared<FarLink>(cfg, 8080, FarLink::ReadyCallback{},
                                           FarLinkOptions{.cloudflared_path = "", .candidates = {}, .search_path = false});
  auto napbook = std::make_shared<NapBook>(home.path());
  start(Record{{"remote_access_url", "https://x.example.org"},
               {"baby_name", "Na"},
               {"baby_age_months", nullptr},
               {"baby_birth_date", "2025-01-01"},
               {"access_key", kKey}},
        AppParams{.napbook = napbook, .farlink = farlink});
  Record st = call("GET", "/api/status?key=" + kKey, {kRelay});
  const Record reported = farlink->get_status();
  EXPECT_EQ(st["tunnel"]["url"], "https://x.example.org");
  EXPECT_EQ(st["tunnel"]["active"], true);
  EXPECT_EQ(st["tunnel"]["type"], reported["type"]);
  EXPECT_EQ(st["tunnel"]["has_binary"], reported["has_binary"]);
  EXPECT_EQ(st["baby_profile"], Record::parse(R"({"name": "Na", "age_months": null, "setup_completed": false})"));
  EXPECT_EQ(keys(st["sleep"]), keys(napbook->get_summary()));

  // The vaccination alert is the schedule of the stored birth date, cut to three items.
  const Record schedule = ShotCard(home.path(), {.clock = clock}).get_schedule("2025-01-01");
  const Record& due = schedule["due_or_overdue_vaccines"];
  ASSERT_GT(due.size(), 3u);
  EXPECT_EQ(st["vaccine_alert"]["due_count"], due.size());
  EXPECT_EQ(st["vaccine_alert"]["items"], Record::array({due[0], due[1], due[2]}));
  EXPECT_EQ(st["vaccine_alert"]["has_urgent_due"], schedule["has_urgent_due"]);
  EXPECT_EQ(st["vaccine_alert"]["next_milestone_name"], schedule["next_due_milestone"]["name"]);
}

// The profile in the overview as a hand edit may leave it: a name that is not text is the default,
// an age that holds no whole number is not known, an age past the months the pages know their end.
TEST_F(SystemRoutesTest, TheOverviewReadsTheProfileAsThePagesDo) {
  start();
  struct Case {
    Record name, age;
    Record shown_name, shown_age;
  } cases[] = {
      {"Na", "5", "Na", 5},
      {"Na", 4.8, "Na", 4},
      {"Na", 241, "Na", 240},  // a value of its own: the range line is logged once a process
      {5, "abc", "Bé", nullptr},
      {Record::array({"Na"}), "", "Bé", nullptr},
      {Record{{"n", "Na"}}, Record::array({3}), "Bé", nullptr},
      {true, 1e308, "Bé", nullptr},
      {nullptr, true, "Bé", nullptr},
  };
  for (const auto& c : cases) {
    const Record cfg{{"baby_name", c.name}, {"baby_age_months", c.age}};
    SCOPED_TRACE(cfg.dump());
    home.write("config.json", cfg.dump());
    EXPECT_EQ(call("GET", "/api/status")["baby_profile"],
              (Record{{"name", c.shown_name}, {"age_months", c.shown_age}, {"setup_completed", false}}));
  }
}

TEST_F(SystemRoutesTest, FiveDueVaccinesGiveThreeItemsAndNoneLeftGivesNoMilestone) {
  start(Record{{"baby_birth_date", "2000-01-01"}});  // every dose of the schedule is overdue
  ShotCard& book = *app->context().shotcard;
  Record due = book.get_schedule("2000-01-01")["due_or_overdue_vaccines"];
  ASSERT_GT(due.size(), 5u);
  for (size_t i = 5; i < due.size(); ++i) book.update_record(due[i]["id"].get<std::string>(), true);
  Record alert = call("GET", "/api/status")["vaccine_alert"];
  EXPECT_EQ(alert["due_count"], 5);
  EXPECT_EQ(alert["items"], Record::array({due[0], due[1], due[2]}));
  EXPECT_EQ(alert["has_urgent_due"], true);
  EXPECT_NE(alert["next_milestone_name"], "");

  for (size_t i = 0; i < 5; ++i) book.update_record(due[i]["id"].get<std::string>(), true);
  alert = call("GET", "/api/status")["vaccine_alert"];
  EXPECT_EQ(dump_compact(alert), R"({"has_urgent_due":false,"due_count":0,"items":[],"next_milestone_name":"",)"
                                 R"("next_due_date":""})");
}

TEST_F(SystemRoutesTest, AFailingReadingAnswers500WithOneLine) {
  home.write("baby_vaccines.json", R"({"records": [], "custom_vaccines": []})");  // records must be a map
  LogCapture logs;
  start();
  int status = 0;
  call("GET", "/api/status", {}, &status);
  EXPECT_EQ(status, 500);
  EXPECT_EQ(logs.count("[HubGate] ❌ Lỗi xử lý GET /api/status"), 1u);
}

TEST_F(SystemRoutesTest, TheVersionIsPublicAndAnswersTheStoredRecord) {
  start();
  int status = 0;
  EXPECT_EQ(dump_compact(call("GET", "/api/system/version", {kRelay}, &status)),
            R"({"version":"2.1.0","status":"latest","name":"Somnara AI Commercial Edition"})");
  EXPECT_EQ(status, 200);
  home.write("version.json", R"({"version": "2.3.0", "features": ["a"], "extra": {"x": 1}})");
  EXPECT_EQ(call("GET", "/api/system/version"), Record::parse(home.read("version.json")));
  call("GET", "/api/system/check_update", {kRelay}, &status);
  EXPECT_EQ(status, 401);
  call("POST", "/api/system/perform_update", {kRelay}, &status);
  EXPECT_EQ(status, 401);
}

TEST_F(SystemRoutesTest, TheCheckComparesWithTheFirstPublishedAnswer) {
  start(sites_config());
  struct Case {
    std::string installed, published;
    bool update;
  };
  const std::vector<Case> cases{{"2.1.0", "v2.1.0", false}, {"2.1", "2.1.0", true},     {"2.9.9", "2.10.0", true},
                                {"2.1.0", "2.1.0-beta", false}, {"2.1.0", "abc", false}, {"2.1.0", "V3.0", false}};
  for (const auto& c : cases) {
    home.write("version.json", Record{{"version", c.installed}}.dump());
    site.http.on_json("GET", "/a/version\\.json",
                      Record{{"version", c.published}, {"release_date", "2027-01-01"}, {"features", {"x"}}});
    Record r = call("GET", "/api/system/check_update");
    EXPECT_EQ(r["has_update"], c.update) << c.installed << " / " << c.published;
    EXPECT_EQ(r["latest_version"], c.published);
    EXPECT_EQ(r["download_url"], site.base() + "/a/#download");
  }
}

TEST_F(SystemRoutesTest, TheCheckStopsAtTheFirst200) {
  start(sites_config());
  const std::string b = site.base();
  // The site 404, the camera host 200: the camera host decides, the repository is not asked.
  site.http.on_json("GET", "/b/version\\.json", Record{{"version", "2.2.0"}, {"download_url", "https://dl"}});
  site.http.on_json("GET", "/c/main/version\\.json", Record{{"version", "9.0.0"}});
  Record r = call("GET", "/api/system/check_update");
  EXPECT_EQ(dump_compact(r), R"({"has_update":true,"current_version":"2.1.0","latest_version":"2.2.0",)"
                             R"("release_date":"","features":[],"download_url":"https://dl"})");
  EXPECT_TRUE(site.http.requests_matching("/c/.*").empty());

  // 404, not JSON, then 200: the third decides.
  site.http.on("GET", "/b/version\\.json", [](const auto&) { return FakeResponse{200, "<html>", "text/html"}; });
  EXPECT_EQ(call("GET", "/api/system/check_update")["latest_version"], "9.0.0");

  // An answer larger than a manifest may be is not read to its end: the next address decides.
  const std::string huge = R"({"version": "7.0.0", "pad": ")" + std::string(kManifestMaxBytes, ' ') + "\"}";
  site.http.on("GET", "/b/version\\.json", [huge](const auto&) { return FakeResponse{200, huge}; });
  EXPECT_EQ(call("GET", "/api/system/check_update")["latest_version"], "9.0.0");

  // An empty record stops the search and counts as nothing published.
  site.http.on_json("GET", "/a/version\\.json", Record::object());
  site.http.clear();
  r = call("GET", "/api/system/check_update");
  EXPECT_EQ(dump_compact(r), R"({"has_update":false,"current_version":"2.1.0","latest_version":"2.1.0",)"
                             R"("release_date":"","features":[],"download_url":")" + b + R"(/a/#download"})");
  EXPECT_TRUE(site.http.requests_matching("/[bc]/.*").empty());
}

TEST_F(SystemRoutesTest, TheUpdateInstallsOnlyASignedRelease) {
  const std::string b = site.base();
  start(Record{{"public_site_url", b}, {"public_camera_host", "http://127.0.0.1:1"}});
  home.write("static/app.js", "old js");
  const std::string pkg = make_zip({{"app_core/static/app.js", "new js"}, {"config.json", "{}"}});
  const Record manifest = release_manifest("2.2.0", pkg);

  // Signed by a stranger: refused, nothing changes.
  site.publish(manifest, pkg, make_release_key_pair().private_key);
  const auto before = tree_state(home.path());
  Record r = call("POST", "/api/system/perform_update");
  EXPECT_EQ(dump_compact(r),
            R"({"success":false,"message":"Không tìm thấy bản cập nhật có chữ ký hợp lệ, không cài đặt."})");
  EXPECT_EQ(tree_state(home.path()), before);

  // Another install under way.
  site.publish(manifest, pkg);
  {
    auto held = try_lock_install();
    EXPECT_EQ(call("POST", "/api/system/perform_update")["message"],
              "Đang có một bản cập nhật khác được cài đặt, vui lòng thử lại sau.");
  }

  // The dashboard keeps polling the overview and the version while the install runs: the package
  // is held until a poll has been answered.
  AnswerGate package;
  site.http.on("GET", "/download/Somnara_AI\\.zip", [pkg, hold = package.waiter()](const auto&) {
    FakeResponse slow{200, pkg, "application/zip"};
    slow.hold = hold;
    return slow;
  });
  std::atomic<bool> installing{true};
  std::atomic<int> polls{0};
  std::thread poller([&] {
    while (installing) {
      if (raw_http(port, "GET", "/api/status").status == 200 && ++polls == 1) package.release();
      raw_http(port, "GET", "/api/system/version");
    }
  });
  r = call("POST", "/api/system/perform_update");
  installing = false;
  poller.join();
  EXPECT_GT(polls.load(), 0);
  const std::string host = b.substr(b.find("://") + 3);
  EXPECT_EQ(dump_compact(r), R"({"success":true,"method":"ota_zip","message":"Đã nâng cấp hệ thống thành công từ )" +
                                 host + R"(! Toàn bộ dữ liệu cữ ngủ được bảo toàn 100%."})");
  EXPECT_EQ(home.read("static/app.js"), "new js");
  EXPECT_EQ(read_json_file(home / "version.json").value, manifest);
  EXPECT_EQ(call("GET", "/api/system/version"), manifest);

  // A published hash that the package does not match.
  site.publish(release_manifest("2.3.0", pkg + "x"), pkg);
  EXPECT_EQ(call("POST", "/api/system/perform_update")["message"],
            "Gói cập nhật không khớp mã SHA-256 đã công bố, không cài đặt.");
  EXPECT_EQ(get_string(read_json_file(home / "version.json").value, "version"), "2.2.0");
}

}  // namespace
