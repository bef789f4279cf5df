#include "alarmdesk/alarm_desk.hpp"
#include "common/json_file.hpp"
#include "package_fixture.hpp"
#include "patchpilot/auto_update_worker.hpp"
#include "testing/support.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace somnara {
namespace {

using testing::FakeHttpService;
using testing::FakeResponse;
using testing::LogCapture;
using testing::TempDir;

class WorkerTest : public ::testing::Test {
 protected:
  TempDir home{"patchpilot-worker"};
  testing::UpdateSite site;
  FakeHttpService bot;  // the Telegram Bot API
  std::shared_ptr<AlarmDesk> desk;
  LogCapture logs;

  void SetUp() override {
    // Only the fake site is asked; the camera host is a dead loopback port.
    home.write("config.json", dump_pretty(Record{{"public_site_url", site.base()},
                                                 {"public_camera_host", "http://127.0.0.1:1"}}));
    bot.on_json("POST", "/bot[^/]+/sendMessage", Record{{"ok", true}, {"result", {{"message_id", 1}}}});
  }
  void TearDown() override {
    if (desk) desk->stop();
  }
  void make_desk() {
    desk = std::make_shared<AlarmDesk>(Record{{"telegram_enabled", true},
                                              {"telegram_bot_token", "123456:SECRET-TOKEN-abcdefghijklmnop"},
                                              {"telegram_chat_id", "111"}},
                                       home.path(),
                                       AlarmDeskOptions{.telegram_api_base = bot.base_url(), .start_bot_thread = false});
  }
  AutoUpdateOptions options(double delay = 0, double interval = 3600) {
    return AutoUpdateOptions{.check_interval_s = interval, .initial_delay_s = delay, .public_key = site.key.public_key,
                             .manifest_timeout_s = testing::scaled(2)};
  }
  std::string publish(const std::string& version, Record features = Record::array({"A", "B"})) {
    const std::string pkg = testing::make_zip({{"static/app.js", "js " + version}});
    site.publish(testing::release_manifest(version, pkg, std::move(features)), pkg);
    return pkg;
  }
  void installed(const std::string& version) { home.write("version.json", dump_pretty(Record{{"version", version}})); }
};

TEST_F(WorkerTest, InstallsOnlyANewerPublishedVersion) {
  struct Case {
    std::string local, published;
    bool install;
  };
  const std::vector<Case> cases{{"2.1.0", "2.1", false}, {"2.1", "2.1.0", true},       {"2.9.9", "3", true},
                                {"2.1.0", "2.1.0-beta", false}, {"", "2.1.0", false}};  // "": no version.json
  for (const auto& c : cases) {
    SCOPED_TRACE(c.local + " -> " + c.published);
    logs.clear();
    if (c.local.empty())
      fs::remove(home / "version.json");
    else
      installed(c.local);
    publish(c.published);
    AutoUpdateWorker worker(home.path(), nullptr, options());
    EXPECT_EQ(worker.check_and_apply_update(), c.install);
    if (c.install) {
      EXPECT_EQ(get_string(read_json_file(home / "version.json").value, "version"), c.published);
      EXPECT_TRUE(logs.contains("[AutoUpdate] 🔔 PHÁT HIỆN BẢN CẬP NHẬT MỚI: v" + c.published + " (Hiện tại: v" +
                                c.local + ") từ " + site.base() + "/version.json"));
      EXPECT_TRUE(logs.contains("[AutoUpdate] 🎉 Đã tự động nâng cấp thành công lên phiên bản v" + c.published + " từ " +
                                site.base() + "/download/Somnara_AI.zip!"));
    } else {
      const std::string local = c.local.empty() ? "2.1.0" : c.local;
      EXPECT_TRUE(logs.contains("[AutoUpdate] ℹ️ Hệ thống đang ở bản mới nhất v" + local + " (Máy chủ: " + site.base() +
                                "/version.json)"));
      EXPECT_FALSE(logs.contains("🎉"));
    }
  }
}

TEST_F(WorkerTest, NothingPublishedOrNothingSignedIsNoUpdate) {
  installed("2.1.0");
  AutoUpdateWorker worker(home.path(), nullptr, options());
  EXPECT_FALSE(worker.check_and_apply_update());
  EXPECT_TRUE(logs.lines().empty());

  // Signed by someone else: one line naming the address, nothing installed.
  const std::string pkg = testing::make_zip({{"static/app.js", "evil"}});
  site.publish(testing::release_manifest("9.0", pkg), pkg, make_release_key_pair().private_key);
  EXPECT_FALSE(worker.check_and_apply_update());
  EXPECT_TRUE(logs.contains("bỏ qua: " + site.base() + "/version.json"));
  EXPECT_FALSE(fs::exists(home / "static/app.js"));
}

TEST_F(WorkerTest, AFailedInstallIsLoggedAndKeepsTheOldVersion) {
  installed("2.1.0");
  const std::string pkg = testing::make_zip({{"static/app.js", "x"}});
  site.publish(testing::release_manifest("2.2.0", pkg + "other"), pkg);
  AutoUpdateWorker worker(home.path(), nullptr, options());
  EXPECT_FALSE(worker.check_and_apply_update());
  EXPECT_TRUE(logs.contains(
      "[AutoUpdate] ⚠️ Cập nhật thất bại: Gói cập nhật không khớp mã SHA-256 đã công bố, không cài đặt."));
  EXPECT_EQ(get_string(read_json_file(home / "version.json").value, "version"), "2.1.0");
}

TEST_F(WorkerTest, TheFamilyIsToldWithEscapedFeatureLines) {
  installed("2.1.0");
  publish("2.2.0", Record::array({"Nhạc <ru> ngủ", "Ảnh & video"}));
  make_desk();
  AutoUpdateWorker worker(home.path(), desk, options());
  ASSERT_TRUE(worker.check_and_apply_update());
  ASSERT_TRUE(bot.wait_for_requests(1));
  const std::string text = get_string(bot.requests().at(0).json(), "text");
  EXPECT_EQ(text.rfind(worker.update_notice(read_json_file(home / "version.json").value), 0), 0u) << text;
  EXPECT_NE(text.find("phiên bản mới: <b>v2.2.0</b> từ máy chủ chính thức <code>" + site.base() + "</code>!"),
            std::string::npos);
  EXPECT_NE(text.find("\n  • Nhạc &lt;ru&gt; ngủ\n  • Ảnh &amp; video\n\n🔒"), std::string::npos) << text;
}

TEST_F(WorkerTest, TheNoticeReadsAnyFeaturesValue) {
  AutoUpdateWorker worker(home.path(), nullptr, options());
  const std::vector<std::pair<Record, std::string>> cases{
      {Record::array(), "  • Tối ưu hiệu năng & sửa lỗi.\n"},
      {nullptr, "  • Tối ưu hiệu năng & sửa lỗi.\n"},
      {42, "  • Tối ưu hiệu năng & sửa lỗi.\n"},
      {"Một dòng", "  • Một dòng\n"},
      {Record::array({"A", 2}), "  • A\n  • 2\n"},
  };
  for (const auto& [features, lines] : cases) {
    const std::string notice = worker.update_notice(Record{{"version", "2.2"}, {"features", features}});
    EXPECT_NE(notice.find("📋 <b>Các cải tiến mới:</b>\n" + lines + "\n🔒"), std::string::npos) << notice;
  }
}

TEST_F(WorkerTest, TheThreadChecksAfterItsDelayAndStopsAtOnce) {
  installed("2.1.0");
  publish("2.1.0");
  {
    // A first check ten minutes away: a stop that sat out the delay would take that long.
    AutoUpdateWorker worker(home.path(), nullptr, options(600));
    worker.start();
    ASSERT_TRUE(logs.wait_for("[AutoUpdate] 🚀 Khởi động dịch vụ tự động kiểm tra phiên bản mới từ " + site.base()));
    const auto t0 = std::chrono::steady_clock::now();
    worker.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::duration<double>(testing::scaled(10)));
  }
  EXPECT_EQ(site.http.request_count(), 0u);

  AutoUpdateWorker worker(home.path(), nullptr, options(0.05, 0.05));
  worker.start();
  EXPECT_TRUE(testing::wait_until([&] { return logs.count("ℹ️") >= 2; }));
  worker.stop();
}

TEST_F(WorkerTest, StopWaitsForAnInstallAndItsNotice) {
  installed("2.1.0");
  const std::string pkg = publish("2.2.0");
  site.http.on("GET", "/download/Somnara_AI\\.zip", [pkg](const auto&) {
    FakeResponse r{200, pkg, "application/zip"};
    r.delay_s = 0.5;
    return r;
  });
  make_desk();
  AutoUpdateWorker worker(home.path(), desk, options());
  worker.start();
  ASSERT_TRUE(site.http.wait_for_requests(3));  // manifest, signature, package
  worker.stop();
  EXPECT_TRUE(logs.contains("🎉"));
  EXPECT_EQ(get_string(read_json_file(home / "version.json").value, "version"), "2.2.0");
  ASSERT_TRUE(desk->flush());
  EXPECT_EQ(bot.requests_matching("/bot[^/]+/sendMessage").size(), 1u);
}

TEST_F(WorkerTest, AnInstallUnderWayElsewhereSkipsTheCheck) {
  installed("2.1.0");
  publish("2.2.0");
  auto held = try_lock_install();
  AutoUpdateWorker worker(home.path(), nullptr, options());
  EXPECT_FALSE(worker.check_and_apply_update());
  EXPECT_EQ(logs.count("[AutoUpdate] ⏳"), 1u);
  EXPECT_EQ(site.http.request_count(), 0u);
}

}  // namespace
}  // namespace somnara
