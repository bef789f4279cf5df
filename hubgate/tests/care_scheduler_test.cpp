// The paediatric scheduler driven pass by pass under a manual clock, with the real sleep record,
// alert desk, story book and Gemini client against a fake Gemini and a fake Bot API.
#include "care_fixture.hpp"

#include "hubgate/care_scheduler.hpp"
#include "talebook/talebook.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace somnara;
using namespace somnara::testing;

namespace {

const char kMorningLine[] = "[HubGate] ⏰ ĐÃ QUA 07:00 SÁNG (Hiện tại ";

struct Morning : CareFixture {
  explicit Morning(CareParts parts = {}, Record config_changes = Record::object())
      : CareFixture(parts, std::move(config_changes)) {
    clock->set_wall(local_epoch(2026, 11, 3, 6, 59, 0));  // the sleep day of 2 November is still open
    seen_asleep();  // the night was watched: there is something to report
  }
  PaediatricScheduler& scheduler() { return *app->context().care_scheduler; }
  // One pass, then the clock moves on by the scheduler's 15 s.
  void pass() {
    scheduler().run_pass();
    clock->advance(15);
  }
  bool settle() { return scheduler().wait_report_idle(15) && (!desk || desk->flush(15)); }
  size_t report_requests() { return gemini_requests("Giấc ngủ Trẻ em đối chiếu").size(); }
  std::string story_log() { return dir.read("logs/daily_stories_history.log"); }
  Record stored_report() { return file("sleep_data.json")["daily_ai_report"]; }
};

size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

}  // namespace

TEST(CareScheduler, OneMorningReportPerSleepDayThenTheStory) {
  Morning f;
  LogCapture logs;
  for (int i = 0; i < 4; ++i) f.pass();  // 06:59:00 .. 06:59:45
  EXPECT_EQ(f.napbook->today_date(), "2026-11-02");
  EXPECT_FALSE(logs.contains(kMorningLine));
  for (int i = 0; i < 5; ++i) f.pass();  // 07:00:00 .. 07:01:00
  ASSERT_TRUE(f.settle());
  EXPECT_EQ(f.napbook->today_date(), "2026-11-03");
  EXPECT_EQ(logs.count(kMorningLine), 1u);
  EXPECT_TRUE(logs.contains("[HubGate] ⏰ ĐÃ QUA 07:00 SÁNG (Hiện tại 07:00): Tự động tổng hợp giấc ngủ 24h theo chuẩn AAP & gửi ghim Telegram..."));
  EXPECT_EQ(f.report_requests(), 1u);

  const auto reqs = f.bot_api.requests();
  EXPECT_EQ(bot_methods(reqs), (std::vector<std::string>{"sendMessage", "unpinAllChatMessages", "unpinChatMessage",
                                                         "pinChatMessage", "sendMessage", "pinChatMessage"}));
  EXPECT_NE(reqs[4].json()["text"].get<std::string>().find("CHÚ THỎ BIẾT CHỜ"), std::string::npos) << reqs[4].json()["text"];
  EXPECT_NE(reqs[4].json()["text"].get<std::string>().find("— BIN"), std::string::npos);
  EXPECT_EQ(count_of(f.story_log(), "Morning Pin 07:00"), 1u);
  EXPECT_NE(f.story_log().find("📌 ĐÃ GHIM LÊN TELEGRAM"), std::string::npos);
  EXPECT_EQ(f.stored_report()["telegram_sent"], true);
  EXPECT_EQ(f.stored_report()["date"], "2026-11-03");
  EXPECT_TRUE(logs.contains("[HubGate] 📌 Đã gửi và ghim Báo cáo Sức khỏe Buổi sáng lên Telegram!"));
  EXPECT_TRUE(logs.contains("[HubGate] 📌 Đã gửi và ghim Câu Chuyện Ý Nghĩa Hôm Nay lên Telegram!"));

  // The next sleep day gets its own.
  f.clock->set_wall(local_epoch(2026, 11, 4, 7, 0, 15));
  f.pass();
  f.pass();
  ASSERT_TRUE(f.settle());
  EXPECT_EQ(f.report_requests(), 2u);
  EXPECT_EQ(logs.count(kMorningLine), 2u);
}

TEST(CareScheduler, NoMorningReportAboutANightNobodyWatched) {
  CareFixture f;
  f.clock->set_wall(local_epoch(2026, 11, 3, 7, 0, 0));
  LogCapture logs;
  PaediatricScheduler& s = *f.app->context().care_scheduler;
  s.run_pass();
  ASSERT_TRUE(s.wait_report_idle(15));
  EXPECT_TRUE(f.gemini_requests("Giấc ngủ Trẻ em đối chiếu").empty());
  EXPECT_TRUE(logs.contains("[HubGate] Bỏ qua báo cáo buổi sáng: chưa có số liệu giấc ngủ hay nhịp thở nào để báo cáo."));
  ASSERT_TRUE(f.desk->flush());
  EXPECT_EQ(f.bot_api.request_count(), 0u);
  EXPECT_TRUE(f.file("sleep_data.json")["daily_ai_report"].is_null());
}

TEST(CareScheduler, AStoredReportHoldsBackAFreshScheduler) {
  struct Case {
    const char* name;
    Record telegram_sent;  // null: not stored
    size_t reports;
  };
  const Case cases[] = {{"sent before the restart", true, 0}, {"made on request only", nullptr, 1}};
  for (const auto& c : cases) {
    Morning f;
    f.clock->set_wall(local_epoch(2026, 11, 3, 8, 0, 0));
    f.napbook->check_cycle_rollover();
    Record stored{{"date", "2026-11-03"}, {"telegram_text", "Báo cáo"}};
    if (!c.telegram_sent.is_null()) stored["telegram_sent"] = c.telegram_sent;
    f.napbook->save_daily_ai_report(stored);
    PaediatricScheduler fresh(f.app->context(), 15, 0.01);
    fresh.run_pass();
    ASSERT_TRUE(fresh.wait_report_idle(15)) << c.name;
    fresh.stop();
    EXPECT_EQ(f.report_requests(), c.reports) << c.name;
  }
}

TEST(CareScheduler, NightFallback) {
  const Record row{{"total_sleep_hours", 11.5}, {"total_awake_hours", 12.5}, {"longest_nap_minutes", 240.0},
                   {"sleep_score", 92}};
  Record row_without_score = row;
  row_without_score.erase("sleep_score");
  struct Case {
    const char* name;
    double hours;
    Record history;
    Record summary_score;  // null: the summary has none
    Record want_total, want_score;
  };
  const Case cases[] = {
      {"short day takes the night", 1.9, Record::array({row}), 70, 11.5, 92},
      {"two hours is a day", 2.0, Record::array({row}), 70, 2.0, 70},
      {"no history", 1.9, Record::array(), 70, 1.9, 70},
      {"row without a score", 1.9, Record::array({row_without_score}), 70, 11.5, 70},
      {"neither has a score", 1.9, Record::array({row_without_score}), nullptr, 11.5, 85},
  };
  for (const auto& c : cases) {
    Record snap{{"total_sleep_today_hours", c.hours}, {"total_awake_today_hours", 0.5}, {"longest_nap_minutes", 30.0}};
    if (!c.summary_score.is_null()) snap["sleep_score"] = c.summary_score;
    PaediatricScheduler::night_fallback(snap, c.history);
    EXPECT_EQ(snap["total_sleep_today_hours"], c.want_total) << c.name;
    EXPECT_EQ(snap["sleep_score"], c.want_score) << c.name;
    if (c.want_total == 11.5) {
      EXPECT_EQ(snap["total_awake_today_hours"], 12.5) << c.name;
      EXPECT_EQ(snap["longest_nap_minutes"], 240.0) << c.name;
    }
  }
}

TEST(CareScheduler, FailedOrUnsentReports) {
  {  // Gemini fails: nothing stored or sent, and no second try that day.
    Morning f;
    f.clock->set_wall(local_epoch(2026, 11, 3, 7, 5, 0));
    f.gemini_status = 500;
    f.pass();
    ASSERT_TRUE(f.settle());
    EXPECT_FALSE(f.scheduler().state().generating.load());
    const size_t asked = f.report_requests();
    EXPECT_GE(asked, 1u);
    f.gemini_status = 200;
    f.pass();
    f.pass();
    ASSERT_TRUE(f.settle());
    EXPECT_EQ(f.report_requests(), asked);
    EXPECT_TRUE(f.stored_report().is_null());
    EXPECT_EQ(f.bot_api.request_count(), 0u);
  }
  {  // Telegram off: stored as not sent, no "sent" lines, the story kept in the log only.
    Morning f(CareParts{.telegram = false});
    LogCapture logs;
    f.clock->set_wall(local_epoch(2026, 11, 3, 7, 5, 0));
    f.pass();
    ASSERT_TRUE(f.settle());
    EXPECT_EQ(f.stored_report()["telegram_sent"], false);
    EXPECT_FALSE(logs.contains("Đã gửi và ghim"));
    EXPECT_NE(f.story_log().find("Morning Pin 07:00"), std::string::npos);
    EXPECT_NE(f.story_log().find("💾 ĐÃ LƯU HỆ THỐNG"), std::string::npos);
    EXPECT_EQ(f.bot_api.request_count(), 0u);
  }
  {  // Telegram refuses the bot (a revoked token): stored as not sent, no "sent" line, the story
     // only kept; after a restart the report is made and sent again.
    Morning f;
    f.bot_api.on_json("POST", "/bot[^/]+/.*", {{"ok", false}, {"error_code", 401}, {"description", "Unauthorized"}},
                      401);
    LogCapture logs;
    f.clock->set_wall(local_epoch(2026, 11, 3, 7, 5, 0));
    f.pass();
    ASSERT_TRUE(f.settle());
    EXPECT_EQ(f.bot_api.requests_matching(".*/sendMessage").size(), 2u) << "the report and the story were tried";
    EXPECT_EQ(f.stored_report()["telegram_sent"], false);
    EXPECT_FALSE(logs.contains("Đã gửi"));
    EXPECT_TRUE(logs.contains("[HubGate] ⚠️ Báo cáo Sức khỏe Buổi sáng không gửi được lên Telegram"));
    EXPECT_NE(f.story_log().find("Morning Pin 07:00)\n• Trạng thái Telegram: 💾 ĐÃ LƯU HỆ THỐNG"), std::string::npos)
        << f.story_log();
    const size_t asked = f.report_requests();
    PaediatricScheduler fresh(f.app->context(), 15, 0.01);
    fresh.run_pass();
    ASSERT_TRUE(fresh.wait_report_idle(15));
    fresh.stop();
    EXPECT_EQ(f.report_requests(), asked + 1);
  }
  {  // No name stored: the story is written for the default name.
    Morning f(CareParts{}, Record{{"baby_name", nullptr}});
    f.clock->set_wall(local_epoch(2026, 11, 3, 7, 5, 0));
    f.pass();
    ASSERT_TRUE(f.settle());
    const auto reqs = f.bot_api.requests();
    ASSERT_EQ(reqs.size(), 6u);
    EXPECT_NE(reqs[4].json()["text"].get<std::string>().find("— BÉ</b>"), std::string::npos) << "no one else's name";
  }
}

TEST(CareScheduler, ClusterAlertsOncePerEpisode) {
  Morning f;
  f.clock->set_wall(local_epoch(2026, 11, 2, 14, 0, 0));  // afternoon of an open day: no rollover
  auto cluster_events = [&] {
    size_t n = 0;
    for (const Record& e : f.desk->get_events(100))
      if (get_value(get_value(e, "extra"), "source") == "cluster_alert") ++n;
    return n;
  };
  for (int i = 0; i < 3; ++i) f.napbook->record_health_event("cough", "ho");
  f.pass();  // the first pass checks at once
  ASSERT_EQ(cluster_events(), 1u);
  const Record e = f.desk->get_events(1)[0];
  EXPECT_EQ(e["type"], "cough");
  EXPECT_NE(e["message"].get<std::string>().find("Cụm ho dồn dập (3 lần)"), std::string::npos);
  EXPECT_EQ(e["extra"]["cough"], 3);
  EXPECT_EQ(e["extra"]["source"], "cluster_alert");

  for (int i = 0; i < 6; ++i) f.pass();  // the same cluster at the next check (90 s later)
  EXPECT_EQ(cluster_events(), 1u);
  f.napbook->record_health_event("cough", "ho");
  for (int i = 0; i < 5; ++i) f.pass();  // not yet 90 s since the last check
  EXPECT_EQ(cluster_events(), 1u);
  f.pass();
  EXPECT_EQ(cluster_events(), 2u) << "a growing cluster is raised once more";
  EXPECT_EQ(f.desk->get_events(1)[0]["extra"]["cough"], 4);
  // The notice sums up coughs that went to the family one by one: it stays off Telegram.
  ASSERT_TRUE(f.desk->flush());
  EXPECT_EQ(f.bot_api.request_count(), 0u);

  // The day's own count keeps only the coughs that happened.
  EXPECT_EQ(f.desk->get_daily_event_counts()["cough_count"], 4);
  CareFixture bare;
  bare.desk->trigger_event("cough", "cụm", cv::Mat(), Record{{"cough", 3}, {"source", "cluster_alert"}});
  bare.desk->trigger_event("cough", "ho", cv::Mat(), Record{{"cough", 1}});
  EXPECT_EQ(bare.desk->get_daily_event_counts()["cough_count"], 1);

  Morning medium;
  medium.clock->set_wall(local_epoch(2026, 11, 2, 14, 0, 0));
  for (int i = 0; i < 5; ++i) medium.napbook->record_health_event("cry", "khóc");
  medium.pass();
  EXPECT_EQ(medium.desk->get_events(100).size(), 0u) << "a MEDIUM cluster raises nothing";
}

TEST(CareScheduler, AFailedPassIsReportedAndTheNextRuns) {
  Morning f;
  // A stored morning report that is no record: the day's summary cannot be made from it.
  ASSERT_FALSE(f.napbook->save_daily_ai_report(Record("báo cáo hỏng")));
  LogCapture logs;
  f.clock->set_wall(local_epoch(2026, 11, 2, 14, 0, 0));
  for (int i = 0; i < 3; ++i) f.napbook->record_health_event("cough", "ho");
  f.pass();
  EXPECT_EQ(logs.count("[HubGate] Lỗi background pediatric scheduler: "), 1u);
  EXPECT_EQ(f.desk->get_events(100).size(), 0u) << "the error ended the pass before the check";
  f.pass();
  EXPECT_EQ(logs.count("[HubGate] Lỗi background pediatric scheduler: "), 1u);
  EXPECT_EQ(f.desk->get_events(100).size(), 1u);
  EXPECT_EQ(f.report_requests(), 0u);
}

TEST(CareScheduler, StopEndsTheStoryWait) {
  Morning f;
  f.clock->set_wall(local_epoch(2026, 11, 3, 7, 5, 0));
  f.pass();
  ASSERT_TRUE(wait_until([&] { return f.bot_api.requests_matching(".*/pinChatMessage").size() == 1; }, 15));
  f.app->stop();  // inside the 2 s before the story
  EXPECT_FALSE(f.scheduler().state().generating.load());
  ASSERT_TRUE(f.desk->flush());
  EXPECT_EQ(f.bot_api.requests_matching(".*/sendMessage").size(), 1u) << "the story never left";
  EXPECT_EQ(f.story_log().find("Morning Pin 07:00"), std::string::npos);
}

TEST(CareScheduler, RunsAlongsideRequests) {
  CareFixture f;
  f.seen_asleep();
  f.clock->set_wall(local_epoch(2026, 11, 3, 7, 5, 0));
  f.serve();
  PaediatricScheduler fast(f.app->context(), 0.01, 0.01);
  fast.start();
  std::vector<std::thread> clients;
  for (int t = 0; t < 3; ++t)
    clients.emplace_back([&f, t] {
      for (int i = 0; i < 5; ++i) {
        f.call("GET", "/api/sleep_summary");
        f.call("POST", "/api/health/log-event", Record{{"event_type", t == 0 ? "cough" : "feed"}}.dump());
      }
    });
  f.call("POST", "/api/growth", Record{{"weight_kg", 5.0}, {"height_cm", 58.0}}.dump());
  for (auto& c : clients) c.join();
  auto reports = [&] { return f.gemini_requests("Giấc ngủ Trẻ em đối chiếu").size(); };
  ASSERT_TRUE(wait_until([&] { return reports() >= 1; }, 15));
  fast.stop();
  f.app->stop();
  EXPECT_EQ(reports(), 1u);
}
