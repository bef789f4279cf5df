// The sleep record file and the 07:00 rollover: loading stored days, saving, archiving a closed
// day into the history, and the health-event calls that go to the daily delta log.
#include "nap_fixture.hpp"
#include "testing/support.hpp"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace somnara;
using namespace somnara::testing;

namespace {

Record history_rows(int n) {
  Record rows = Record::array();
  for (int i = 0; i < n; ++i)
    rows.push_back(Record{{"date", "2026-02-" + std::to_string(28 - i)}, {"total_sleep_hours", 12.0},
                          {"cough_count", 1}});
  return rows;
}

}  // namespace

TEST_F(NapTest, WithoutAFileTheInitialValuesStandAndTheFirstSaveWritesElevenKeys) {
  LogCapture logs;
  NapBook& b = make();
  EXPECT_EQ(b.today_date(), "2026-03-09");
  EXPECT_EQ(b.daily_history(), Record::array());
  EXPECT_TRUE(b.daily_ai_report().is_null());
  EXPECT_EQ(logs.lines().size(), 0u);
  EXPECT_FALSE(fs::exists(data_file()));

  const Record report{{"date", "2026-03-09"}, {"summary", "Bé ngủ ngon"}, {"score", 91}};
  b.save_daily_ai_report(report);
  const Record file = stored();
  EXPECT_EQ(keys_of(file), (std::vector<std::string>{"today_date", "total_sleep_today", "total_awake_today",
                                                     "wake_count_today", "current_state", "state_since",
                                                     "rem_twitch_count", "last_updated_at", "sessions",
                                                     "daily_history", "daily_ai_report"}));
  EXPECT_EQ(file["daily_ai_report"], report);
  EXPECT_TRUE(file["current_state"].is_null()) << "the baby has not been seen: no state";
  EXPECT_TRUE(file["state_since"].is_null());
  EXPECT_TRUE(file["total_awake_today"].is_number_integer());
  EXPECT_TRUE(file["last_updated_at"].is_number_float());
  EXPECT_NE(read_text_file(data_file()).data.find("\n  \"today_date\": \"2026-03-09\""), std::string::npos)
      << "two-space indent";
}

TEST_F(NapTest, ASameDayStateIsRestoredOnlyWhenRecentAndInView) {
  struct Case {
    const char* name;
    const char* state;
    double saved_ago;
    bool restored;
  };
  const Case cases[] = {{"awake, saved 5 minutes ago", "AWAKE", 300, true},
                        {"awake, saved 31 minutes ago", "AWAKE", 1860, false},
                        {"out of view", "OUT", 300, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Record r = same_day(c.state, t0 - 600);
    r["last_updated_at"] = t0 - c.saved_ago;
    r["rem_twitch_count"] = 4;
    store(r);
    const NapBookSnapshot s = make().snapshot();
    EXPECT_EQ(s.current_state, c.restored ? c.state : "") << "a state nobody saw come about is not assumed";
    if (c.restored) EXPECT_EQ(s.state_since, t0 - 600);
    EXPECT_EQ(s.rem_twitch_count, c.restored ? 4 : 0);
  }
  // A book saved before it had seen the baby stays without a state, however recent the save.
  Record none = same_day("ASLEEP", t0 - 600);
  none["current_state"] = nullptr;
  none["state_since"] = nullptr;
  store(none);
  EXPECT_EQ(make().snapshot().current_state, "");
  Record r = same_day("ASLEEP", t0 - 600);
  r.erase("rem_twitch_count");
  store(r);
  EXPECT_EQ(make().snapshot().rem_twitch_count, 2) << "an unknown twitch count of a restored sleep";
}

TEST_F(NapTest, ASameDayFileKeepsSessionsOfThreeMinutesAndItsTotals) {
  Record r = same_day("ASLEEP", t0 - 600);
  r["sessions"] = Record::array({session(2.9), session(3.0), session(45.0)});
  r["wake_count_today"] = 5;
  r["total_sleep_today"] = 2880.9;
  r["total_awake_today"] = 1200;
  store(r);
  const NapBookSnapshot s = make().snapshot();
  EXPECT_EQ(s.sessions, Record::array({session(3.0), session(45.0)}));
  EXPECT_EQ(s.wake_count_today, 2);
  EXPECT_EQ(s.total_sleep_today, 2880);
  EXPECT_DOUBLE_EQ(s.total_awake_today, 1200);
}

TEST_F(NapTest, AFileOfAnEarlierDayIsArchivedIntoOneRow) {
  struct Case {
    int64_t sleep_seconds;
    double hours;
    int score;
  };
  for (const Case c : {Case{36000, 10.0, 92}, Case{35640, 9.9, 85}}) {
    SCOPED_TRACE(c.sleep_seconds);
    Record r = same_day("AWAKE", t0 - 86400 - 600);
    r["today_date"] = "2026-03-08";
    r["last_updated_at"] = t0 - 86400;
    r["total_sleep_today"] = c.sleep_seconds;
    r["total_awake_today"] = 3 * 3600 + 1000;
    r["wake_count_today"] = 7;
    r["sessions"] = Record::array({session(2.0), session(61.25), session(30.0)});
    r["daily_history"] = history_rows(2);
    r["daily_ai_report"] = Record{{"date", "2026-03-08"}, {"text", "Báo cáo sáng"}};
    store(r);
    const NapBookSnapshot s = make().snapshot();
    EXPECT_EQ(s.today_date, "2026-03-09");
    EXPECT_EQ(s.total_sleep_today, 0);
    EXPECT_EQ(s.wake_count_today, 0);
    EXPECT_EQ(s.sessions, Record::array());
    EXPECT_EQ(s.current_state, "") << "the state of another day is not restored";
    ASSERT_EQ(s.daily_history.size(), 3u);
    EXPECT_EQ(s.daily_history[0], (Record{{"date", "2026-03-08"}, {"total_sleep_hours", c.hours},
                                          {"total_awake_hours", 3.3}, {"wake_count", 2},
                                          {"longest_nap_minutes", 61.2}, {"sleep_score", c.score}}));
    EXPECT_EQ(s.daily_ai_report["text"], "Báo cáo sáng") << "the report stays until the next rollover";
  }
  // A stored day in which the baby was never seen is archived without a score.
  Record unseen = same_day("ASLEEP", t0 - 86400 - 600);
  unseen["today_date"] = "2026-03-08";
  unseen["current_state"] = nullptr;
  unseen["state_since"] = nullptr;
  store(unseen);
  EXPECT_TRUE(make().snapshot().daily_history[0]["sleep_score"].is_null());
}

TEST_F(NapTest, HistoryRowsWithoutHealthCountsTakeThemFromTheDeltaLog) {
  // The delta log of the installation folder holds 2026-03-01 with 4 coughs and 1 apnoea.
  ASSERT_FALSE(write_json_atomic(
      home / "daily_delta_log.json",
      Record{{"cycle_date", "2026-03-09"}, {"anchor", "07:00"}, {"hourly_clusters", Record::object()},
             {"recent_events", Record::array()}, {"daily_totals", Record::object()},
             {"history", {{"2026-03-01", {{"daily_totals", {{"cough_count", 4}, {"apnea_count", 1}}},
                                          {"hourly_clusters", Record::object()}}}}}},
      2));
  Record r = same_day("ASLEEP", t0 - 600);
  r["daily_history"] = Record::array(
      {Record{{"date", "2026-03-01"}, {"cough_count", 0}},
       Record{{"date", "2026-03-01"}, {"cough_count", 2}},
       Record{{"total_sleep_hours", 9.0}}});
  store(r);
  const Record history = make().daily_history();
  EXPECT_EQ(history[0], (Record{{"date", "2026-03-01"}, {"cough_count", 4}, {"choke_risk_count", 0},
                                {"crying_count", 0}, {"crying_minutes", 0.0}, {"apnea_count", 1},
                                {"avg_bpm", nullptr}}))
      << "no rate was measured for the row: none is made up";
  EXPECT_EQ(history[1], (Record{{"date", "2026-03-01"}, {"cough_count", 2}})) << "known counts stay";
  EXPECT_EQ(history[2], (Record{{"total_sleep_hours", 9.0}})) << "a row without a date stays";
}

TEST_F(NapTest, StoredListsAreBounded) {
  Record r = same_day("ASLEEP", t0 - 600);
  r["daily_history"] = history_rows(20);
  Record forty = Record::array();
  for (int i = 0; i < 40; ++i) forty.push_back(session(10.0 + i));
  r["sessions"] = forty;
  store(r);
  NapBook& b = make();
  EXPECT_EQ(b.daily_history().size(), 14u);
  EXPECT_EQ(b.daily_history()[13]["date"], "2026-02-15");
  b.save_daily_ai_report(Record::object());
  EXPECT_EQ(b.snapshot().sessions.size(), 40u) << "memory keeps the whole day";
  const Record file = stored();
  EXPECT_EQ(file["sessions"].size(), 30u);
  EXPECT_EQ(file["sessions"][0], session(10.0)) << "the newest 30";
}

TEST_F(NapTest, ADamagedFileIsReportedOnceAndSetAside) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"invalid JSON", "{\"today_date\": \"2026-03-09\", "},
      {"not an object", "[1, 2]"},
      {"a history row of the wrong kind", R"({"today_date": "2026-03-09", "daily_history": [3]})"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    home.write("sleep_data.json", text);
    LogCapture logs;
    const NapBookSnapshot s = make().snapshot();
    EXPECT_EQ(logs.count("[NapBook] Error loading data: "), 1u);
    EXPECT_EQ(logs.lines().size(), 1u);
    EXPECT_EQ(s.current_state, "");
    EXPECT_FALSE(fs::exists(data_file()));
    EXPECT_EQ(home.read("sleep_data.json.corrupt"), text) << "kept for inspection";
    book->save_daily_ai_report(Record::object());
    EXPECT_EQ(stored()["today_date"], "2026-03-09") << "the next save writes a sound record";
  }
}

TEST_F(NapTest, HealthEventsGoToTheDeltaLog) {
  NapBook& b = make();
  b.record_health_event("cough");
  b.record_health_event("choke", "Nguy cơ sặc", Record{{"probability", 0.9}}, "WARNING");
  b.record_health_event("choke");
  const Record log = read_json_file(home / "daily_delta_log.json").value;
  EXPECT_EQ(log["daily_totals"]["cough_count"], 1);
  EXPECT_EQ(log["recent_events"][2], (Record{{"ts", t0}, {"time", "20:00:00"}, {"type", "cough"},
                                             {"severity", "INFO"}, {"details", ""}}));
  EXPECT_EQ(log["recent_events"][1]["severity"], "WARNING");
  const Record anomaly = b.check_health_cluster_anomaly();
  EXPECT_EQ(anomaly["severity"], "CRITICAL");
  EXPECT_EQ(anomaly["reason"], "CẢNH BÁO CẤP TÍNH: Phát hiện 2 dấu hiệu sặc sữa, 0 ngưng thở trong 30 phút qua!");
  EXPECT_EQ(b.get_health_cluster_summary()["daily_totals"]["choke_risk_count"], 2);
  EXPECT_EQ(NapBook::get_sleep_cycle_date(local_epoch(2026, 3, 10, 6, 59, 59)), "2026-03-09");
}

// ---- rollover --------------------------------------------------------------------------------

TEST_F(NapTest, SevenOClockClosesTheDayOnce) {
  LogCapture logs;
  NapBook& b = make();
  b.save_daily_ai_report(Record{{"date", "2026-03-09"}});
  b.check_cycle_rollover(local_epoch(2026, 3, 10, 6, 59, 59));
  EXPECT_EQ(b.today_date(), "2026-03-09");
  EXPECT_EQ(b.daily_history().size(), 0u);

  clock->set_wall(local_epoch(2026, 3, 10, 7, 0, 0));
  b.check_cycle_rollover();
  EXPECT_EQ(b.today_date(), "2026-03-10");
  ASSERT_EQ(b.daily_history().size(), 1u);
  EXPECT_EQ(b.daily_history()[0]["date"], "2026-03-09");
  EXPECT_TRUE(b.daily_history()[0]["sleep_score"].is_null()) << "a day nobody watched gets no score";
  EXPECT_TRUE(logs.contains("[NapBook] 🌅 Đã lật chu kỳ ngày mới sang ngày 2026-03-10 (Khóa 07:00 sáng)."));
  EXPECT_TRUE(b.daily_ai_report().is_null());
  const Record file = stored();
  EXPECT_TRUE(file["daily_ai_report"].is_null()) << "cleared in the file too";
  EXPECT_EQ(file["today_date"], "2026-03-10");
  const Record delta = read_json_file(home / "daily_delta_log.json").value;
  EXPECT_EQ(delta["cycle_date"], "2026-03-10") << "the delta log rolled with it";
  EXPECT_TRUE(delta["history"].contains("2026-03-09"));

  clock->advance(1);
  b.check_cycle_rollover();
  frame_at(local_epoch(2026, 3, 10, 7, 0, 2), true, false);
  EXPECT_EQ(b.daily_history().size(), 1u);
  EXPECT_EQ(logs.count("Đã lật chu kỳ"), 1u);
}

TEST_F(NapTest, TheClosedDayBecomesOneThirteenKeyRow) {
  Record r = same_day("ASLEEP", t0 - 600);
  r["total_sleep_today"] = 14 * 3600;
  r["total_awake_today"] = 10 * 3600;
  r["wake_count_today"] = 5;
  r["sessions"] = Record::array({session(120.5), session(45.0), session(10.0), session(5.0), session(3.0)});
  store(r);
  NapBook& b = make();
  for (int i = 0; i < 3; ++i) b.record_health_event("cough");
  b.record_health_event("cry", "", Record{{"duration_minutes", 3.0}});
  b.record_health_event("crying", "", Record{{"duration_minutes", "3.5"}});
  b.record_health_event("covered_face");
  b.check_cycle_rollover(local_epoch(2026, 3, 10, 7, 0, 0));
  EXPECT_EQ(b.daily_history()[0],
            (Record{{"date", "2026-03-09"}, {"total_sleep_hours", 14.0}, {"total_awake_hours", 10.0},
                    {"wake_count", 5}, {"longest_nap_minutes", 120.5}, {"sleep_score", 92}, {"cough_count", 3},
                    {"choke_risk_count", 0}, {"crying_count", 2}, {"crying_minutes", 6.5}, {"apnea_count", 0},
                    {"covered_face_count", 1}, {"avg_bpm", nullptr}}))
      << "the sleep book measures no breathing rate: the row stores none";
  const NapBookSnapshot s = b.snapshot();
  EXPECT_EQ(s.total_sleep_today, 0);
  EXPECT_EQ(s.total_awake_today, 0.0);
  EXPECT_EQ(s.wake_count_today, 0);
  EXPECT_EQ(s.sessions, Record::array());
  EXPECT_EQ(s.current_state, "ASLEEP") << "the running sleep stays open";
  EXPECT_EQ(s.state_since, t0 - 600);
}

TEST_F(NapTest, HoursAreRoundedHalfEvenBeforeTheScore) {
  struct Case {
    int64_t seconds;
    double hours;
    int score;
  };
  const Case cases[] = {{9 * 3600 + 54 * 60, 9.9, 85}, {9 * 3600 + 59 * 60, 10.0, 92},
                        {9 * 3600 + 57 * 60, 9.9, 85}, {0, 0.0, 85}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    Record r = same_day("ASLEEP", t0 - 600);
    r["total_sleep_today"] = c.seconds;
    store(r);
    make().check_cycle_rollover(local_epoch(2026, 3, 10, 7, 0, 0));
    const Record row = book->daily_history()[0];
    EXPECT_EQ(row["total_sleep_hours"], c.hours);
    EXPECT_EQ(row["sleep_score"], c.score);
    EXPECT_EQ(row["longest_nap_minutes"], 0.0) << "no sessions";
  }
}

TEST_F(NapTest, TheHistoryKeepsFourteenDaysAndAClockSetBackRollsToo) {
  Record r = same_day("ASLEEP", t0 - 600);
  r["daily_history"] = history_rows(14);
  store(r);
  NapBook& b = make();
  b.check_cycle_rollover(local_epoch(2026, 3, 10, 8, 0, 0));
  Record history = b.daily_history();
  ASSERT_EQ(history.size(), 14u);
  EXPECT_EQ(history[0]["date"], "2026-03-09");
  EXPECT_EQ(history[13]["date"], "2026-02-16") << "the oldest row went";

  b.check_cycle_rollover(local_epoch(2026, 3, 9, 8, 0, 0));
  history = b.daily_history();
  EXPECT_EQ(history[0]["date"], "2026-03-10");
  EXPECT_EQ(b.today_date(), "2026-03-09");
}

TEST_F(NapTest, ThreadsAroundSevenOClockCloseTheDayOnce) {
  clock->set_wall(local_epoch(2026, 3, 10, 6, 59, 50));
  NapBook& b = make();
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    while (!stop) b.update_state(true, false, 0.5);
  });
  threads.emplace_back([&] {
    while (!stop) b.check_cycle_rollover();
  });
  threads.emplace_back([&] {
    while (!stop) {
      const std::string day = b.today_date();
      EXPECT_TRUE(day == "2026-03-09" || day == "2026-03-10") << day;
      (void)b.daily_history();
      (void)b.current_state();
      (void)b.pending_state();
    }
  });
  // 20 s across 07:00 in small steps, each seen by the callers.
  for (int i = 0; i < 200; ++i) {
    clock->advance(0.1);
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  EXPECT_TRUE(wait_until([&] { return b.today_date() == "2026-03-10"; }));
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(b.today_date(), "2026-03-10");
  ASSERT_EQ(b.daily_history().size(), 1u);
  EXPECT_EQ(b.daily_history()[0]["date"], "2026-03-09");
}
