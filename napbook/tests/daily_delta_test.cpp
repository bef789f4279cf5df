// The sleep day and the daily delta log: counting by hour, rollovers, loading and the file.
#include "delta_fixture.hpp"

#include "napbook/sleep_day.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

using namespace somnara;
using namespace somnara::testing;

TEST(SleepDay, SevenOClockSplitsTheDayAcrossMonthsAndYears) {
  struct Case {
    int y, mo, d, h, mi, s;
    const char* day;
  };
  const Case cases[] = {
      {2026, 3, 10, 6, 59, 59, "2026-03-09"}, {2026, 3, 10, 7, 0, 0, "2026-03-10"},
      {2026, 3, 1, 0, 30, 0, "2026-02-28"},   {2028, 3, 1, 3, 0, 0, "2028-02-29"},
      {2026, 1, 1, 6, 0, 0, "2025-12-31"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.day);
    EXPECT_EQ(sleep_cycle_date(local_epoch(c.y, c.mo, c.d, c.h, c.mi, c.s)), c.day);
  }
  // The fraction before 07:00 still belongs to the previous day.
  EXPECT_EQ(sleep_cycle_date(local_epoch(2026, 3, 10, 7, 0, 0) - 0.001), "2026-03-09");
  // No argument: now.
  const std::string before = cycle_date(system_clock()->now());
  const std::string got = sleep_cycle_date();
  EXPECT_TRUE(got == before || got == cycle_date(system_clock()->now()));
}

TEST_F(DeltaTest, EventsFillTheBucketOfTheirClockHour) {
  make();
  EXPECT_FALSE(fs::exists(log_file())) << "nothing is written at construction";
  record_at(local_epoch(2026, 3, 9, 23, 10, 5), "cough", "Phát hiện tiếng ho");
  record_at(local_epoch(2026, 3, 10, 0, 30, 0), "feed");

  const Record log = stored();
  EXPECT_EQ(log["cycle_date"], "2026-03-09");
  const Record& clusters = log["hourly_clusters"];
  ASSERT_EQ(clusters.size(), 2u);
  EXPECT_EQ(clusters.begin().key(), "23:00") << "buckets keep the order of their first event";
  EXPECT_EQ(clusters["23:00"]["hour"], 23);
  EXPECT_EQ(clusters["23:00"]["time_range"], "23:00 - 00:00");
  EXPECT_EQ(clusters["23:00"]["event_notes"], Record::array({"[23:10:05] Phát hiện tiếng ho"}));
  EXPECT_EQ(clusters["00:00"]["hour"], 0);
  EXPECT_EQ(clusters["00:00"]["time_range"], "00:00 - 01:00");
  EXPECT_EQ(clusters["00:00"]["event_notes"], Record::array({"[00:30:00] feed"})) << "empty details: the type";

  ASSERT_EQ(log["recent_events"].size(), 2u);
  const Record& newest = log["recent_events"][0];
  EXPECT_EQ(newest["type"], "feed");
  EXPECT_EQ(newest["time"], "00:30:00");
  EXPECT_EQ(newest["severity"], "INFO");
  EXPECT_EQ(newest["details"], "");
  EXPECT_TRUE(newest["ts"].is_number_float());
  EXPECT_EQ(newest["ts"].get<double>(), local_epoch(2026, 3, 10, 0, 30, 0));
  EXPECT_EQ(log["daily_totals"]["cough_count"], 1);
}

TEST_F(DeltaTest, TypesRaiseTheirCountersInBucketAndTotals) {
  struct Case {
    const char* type;
    const char* counter;  // nullptr: none
  };
  const Case cases[] = {
      {"whimper", "whimper_count"},     {"COUGH", "cough_count"},
      {"choke", "choke_risk_count"},    {"spit_up", "choke_risk_count"},
      {"reflux", "choke_risk_count"},   {"cry", "crying_count"},
      {"apnea", "apnea_count"},         {"prone", "covered_face_count"},
      {"covered_face", "covered_face_count"},
      {"whimper_cry", "whimper_count"},  // first row wins
      {"cough_cry", "cough_count"},
      {"feed", nullptr},                {"motion", nullptr},
      {"danger_zone", nullptr},
  };
  const char* counters[] = {"whimper_count",  "cough_count",  "choke_risk_count",  "crying_count",
                            "apnea_count",    "covered_face_count"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    fs::remove(log_file());
    make();
    record_at(local_epoch(2026, 3, 9, 14, 10, 0), c.type);
    const Record log = stored();
    for (const char* counter : counters) {
      const int expected = c.counter && std::string(c.counter) == counter ? 1 : 0;
      EXPECT_EQ(log["daily_totals"][counter], expected) << counter;
      EXPECT_EQ(log["hourly_clusters"]["14:00"][counter], expected) << counter;
    }
    EXPECT_EQ(log["hourly_clusters"]["14:00"]["event_notes"].size(), 1u);
    EXPECT_EQ(log["recent_events"][0]["type"], c.type) << "kept as passed, not lower-cased";
  }
}

TEST_F(DeltaTest, CryingMinutesComeFromTheDurationAndBadOnesChangeNothing) {
  make();
  const double at = local_epoch(2026, 3, 9, 9, 0, 0);
  struct Step {
    Record extra;
    double total;
  };
  const Step steps[] = {
      {nullptr, 1.0},
      {{{"duration_minutes", 2.37}}, 3.4},  // 1.0 + 2.37, one decimal
      {Record::object(), 4.4},
      {{{"other", 5}}, 5.4},
      {{{"duration_minutes", "2"}}, 7.4},
      {{{"duration_minutes", " 0.5 "}}, 7.9},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.extra.dump());
    record_at(at, "cry", "", s.extra);
    EXPECT_EQ(stored()["daily_totals"]["crying_minutes"].get<double>(), s.total);
  }
  EXPECT_EQ(stored()["daily_totals"]["crying_count"], 6);

  // Refused before anything changes: no bucket for the new hour, nothing written.
  const std::string before = home.read("daily_delta_log.json");
  for (const Record& bad : {Record{{"duration_minutes", "abc"}}, Record{{"duration_minutes", nullptr}},
                            Record{{"duration_minutes", true}}, Record{{"duration_minutes", "0x10"}},
                            Record{{"duration_minutes", "nan"}}, Record::array({1})}) {
    SCOPED_TRACE(bad.dump());
    clock->set_wall(local_epoch(2026, 3, 9, 10, 0, 0));
    EXPECT_THROW(tracker->record_event("cry", "", bad), std::invalid_argument);
    EXPECT_FALSE(tracker->snapshot()["hourly_clusters"].contains("10:00"));
    EXPECT_EQ(home.read("daily_delta_log.json"), before);
  }
  // A bad duration on a type that is no crying is never looked at.
  EXPECT_NO_THROW(tracker->record_event("cough", "", Record{{"duration_minutes", "abc"}}));
}

TEST_F(DeltaTest, NotesAndRecentEventsAreBounded) {
  make();
  const double hour = local_epoch(2026, 3, 9, 10, 0, 0);
  for (int i = 0; i < 31; ++i) record_at(hour + i * 60, "cough", "ho " + std::to_string(i));
  const Record log = stored();
  EXPECT_EQ(log["hourly_clusters"]["10:00"]["cough_count"], 31) << "every event counts";
  const Record& notes = log["hourly_clusters"]["10:00"]["event_notes"];
  ASSERT_EQ(notes.size(), 10u);
  EXPECT_EQ(notes[0], "[10:00:00] ho 0");
  EXPECT_EQ(notes[9], "[10:09:00] ho 9") << "the first ten of the hour, oldest first";
  const Record& recent = log["recent_events"];
  ASSERT_EQ(recent.size(), 30u);
  EXPECT_EQ(recent[0]["details"], "ho 30");
  EXPECT_EQ(recent[29]["details"], "ho 1") << "the oldest was pushed out";
}

TEST_F(DeltaTest, AnEventAfterSevenArchivesTheDayFirst) {
  make();
  record_at(local_epoch(2026, 3, 10, 6, 59, 0), "cough");
  record_at(local_epoch(2026, 3, 10, 7, 1, 0), "apnea");
  const Record log = stored();
  EXPECT_EQ(log["cycle_date"], "2026-03-10");
  EXPECT_EQ(log["daily_totals"]["cough_count"], 0);
  EXPECT_EQ(log["daily_totals"]["apnea_count"], 1);
  EXPECT_EQ(log["recent_events"].size(), 1u);
  EXPECT_EQ(log["hourly_clusters"].size(), 1u);
  EXPECT_TRUE(log["hourly_clusters"].contains("07:00"));
  const Record& closed = log["history"]["2026-03-09"];
  EXPECT_EQ(closed["daily_totals"]["cough_count"], 1);
  EXPECT_TRUE(closed["hourly_clusters"].contains("06:00"));
  EXPECT_FALSE(closed.contains("recent_events"));
}

TEST_F(DeltaTest, RolloverKeepsTheFourteenLatestDaysAndSkipsTheLiveDate) {
  make();
  tracker->check_rollover("2026-03-09");
  EXPECT_FALSE(fs::exists(log_file())) << "the live date writes nothing";

  Record seeded = tracker->snapshot();
  for (int d = 1; d <= 14; ++d) {
    char date[16];
    std::snprintf(date, sizeof date, "2026-02-%02d", d + 10);  // 2026-02-11 .. 2026-02-24
    seeded["history"][date] = archived_day(d);
  }
  seeded["history"]["2026-02-11"]["daily_totals"]["cough_count"] = 99;  // the oldest
  store(seeded);
  make();
  record_at(local_epoch(2026, 3, 9, 21, 0, 0), "cough");
  tracker->check_rollover("2026-03-10");
  const Record log = stored();
  EXPECT_EQ(log["cycle_date"], "2026-03-10");
  EXPECT_EQ(log["history"].size(), 14u);
  EXPECT_FALSE(log["history"].contains("2026-02-11"));
  EXPECT_EQ(log["history"]["2026-03-09"]["daily_totals"]["cough_count"], 1);
  EXPECT_EQ(log["daily_totals"], Record({{"whimper_count", 0}, {"cough_count", 0}, {"choke_risk_count", 0},
                                         {"crying_minutes", 0.0}, {"crying_count", 0}, {"apnea_count", 0},
                                         {"covered_face_count", 0}}));
  EXPECT_TRUE(log["recent_events"].empty());
  EXPECT_TRUE(log["hourly_clusters"].empty());
  EXPECT_EQ(log["anchor"], "07:00");
}

TEST_F(DeltaTest, LoadingAnEarlierDayArchivesItWithoutTrimming) {
  Record old{{"cycle_date", "2026-03-08"},
             {"anchor", "07:00"},
             {"hourly_clusters", {{"22:00", {{"hour", 22}, {"cough_count", 2}}}}},
             {"recent_events", Record::array({{{"ts", 1.0}, {"type", "cough"}}})},
             {"daily_totals", {{"cough_count", 2}}},
             {"history", Record::object()}};
  for (int d = 0; d < 14; ++d) old["history"]["2026-02-" + std::to_string(10 + d)] = archived_day(d);
  store(old);
  make();
  const Record live = tracker->snapshot();
  EXPECT_EQ(live["cycle_date"], "2026-03-09");
  EXPECT_EQ(live["daily_totals"]["cough_count"], 0);
  EXPECT_TRUE(live["recent_events"].empty());
  EXPECT_EQ(live["history"].size(), 15u) << "no trimming at load";
  EXPECT_EQ(live["history"]["2026-03-08"]["daily_totals"]["cough_count"], 2);
  EXPECT_EQ(live["history"]["2026-03-08"]["hourly_clusters"]["22:00"]["cough_count"], 2);
  EXPECT_EQ(stored()["cycle_date"], "2026-03-08") << "nothing written until the next change";
}

TEST_F(DeltaTest, ACurrentDayFileWithoutHistoryGainsItInMemoryOnly) {
  const Record today{{"cycle_date", "2026-03-09"}, {"daily_totals", {{"cough_count", 3}}}};
  store(today);
  make();
  const Record live = tracker->snapshot();
  EXPECT_EQ(live["history"], Record::object());
  EXPECT_EQ(live["daily_totals"]["cough_count"], 3);
  EXPECT_EQ(stored(), today);
  // Missing parts are made when an event needs them.
  record_at(local_epoch(2026, 3, 9, 21, 0, 0), "cough");
  EXPECT_EQ(stored()["daily_totals"]["cough_count"], 4);
  EXPECT_EQ(stored()["recent_events"].size(), 1u);
}

TEST_F(DeltaTest, ADamagedFileIsSetAsideAndReplacedAtTheNextSave) {
  struct Case {
    const char* name;
    std::string contents;
  };
  const Case cases[] = {
      {"not JSON", "{\"cycle_date\": \"2026-03-09\", "},
      {"not an object", "[1, 2]"},
      {"stale day with a broken history", R"({"cycle_date": "2026-03-01", "history": [1]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(home / "daily_delta_log.json.corrupt");
    home.write("daily_delta_log.json", c.contents);
    LogCapture logs;
    make();
    EXPECT_EQ(home.read("daily_delta_log.json.corrupt"), c.contents);
    EXPECT_TRUE(logs.contains("[DailyDeltaTracker] ")) << "one line says where it went";
    EXPECT_EQ(tracker->snapshot()["cycle_date"], "2026-03-09");
    record_at(local_epoch(2026, 3, 9, 21, 0, 0), "cough");
    EXPECT_EQ(stored()["daily_totals"]["cough_count"], 1);
  }
}

TEST_F(DeltaTest, FileLayoutMatchesTheGoldenFile) {
  store(Record{{"cycle_date", "2026-03-08"},
               {"anchor", "07:00"},
               {"hourly_clusters", Record::object()},
               {"recent_events", Record::array()},
               {"daily_totals", {{"cough_count", 1}}},
               {"history", Record::object()}});
  make();
  record_at(local_epoch(2026, 3, 9, 23, 10, 5), "cough", "Phát hiện tiếng ho");
  record_at(local_epoch(2026, 3, 9, 23, 40, 0), "cry", "Bé đang khóc", Record{{"duration_minutes", 2.5}});
  clock->set_wall(local_epoch(2026, 3, 10, 1, 2, 3));
  tracker->record_event("choke", "Nguy cơ sặc / nghẹn", nullptr, "HIGH");

  const fs::path golden_path = source_dir() / "napbook" / "tests" / "golden" / "daily_delta_log.json";
  if (std::getenv("SOMNARA_UPDATE_GOLDEN")) fs::copy_file(log_file(), golden_path, fs::copy_options::overwrite_existing);
  std::ifstream golden(golden_path, std::ios::binary);
  ASSERT_TRUE(golden) << golden_path;
  std::stringstream expected;
  expected << golden.rdbuf();
  EXPECT_EQ(home.read("daily_delta_log.json"), expected.str());
}
