// Burst checks and hour-by-hour day summaries of the daily delta log, the alert desk reading the
// same file, and many threads at once.
#include "delta_fixture.hpp"

#include "alarmdesk/alarm_desk.hpp"
#include "testing/support.hpp"

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

using namespace somnara;
using namespace somnara::testing;

namespace {

const std::vector<std::string> kRebuiltTotals = {"cough_count",   "choke_risk_count", "crying_minutes",
                                                 "crying_count",  "apnea_count",      "covered_face_count"};

Record zero_rebuilt_totals() {
  return Record{{"cough_count", 0},   {"choke_risk_count", 0}, {"crying_minutes", 0.0},
                {"crying_count", 0},  {"apnea_count", 0},      {"covered_face_count", 0}};
}

Record health_event(const std::string& type, double epoch) {
  return Record{{"id", 1}, {"type", type}, {"title", "t"}, {"message", "m"}, {"epoch", epoch}};
}

}  // namespace

TEST_F(DeltaTest, AnomalyRulesDecideInOrder) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, double>> events;  // type, age in minutes
    int window;
    const char* severity;
    std::vector<int> counts;  // cough, choke, apnea, cry
    const char* reason;       // nullptr: no reason key
  };
  const Case cases[] = {
      {"two chokes", {{"choke", 1}, {"choke", 2}}, 30, "CRITICAL", {0, 2, 0, 0},
       "CẢNH BÁO CẤP TÍNH: Phát hiện 2 dấu hiệu sặc sữa, 0 ngưng thở trong 30 phút qua!"},
      {"one apnoea", {{"apnea", 5}}, 30, "CRITICAL", {0, 0, 1, 0},
       "CẢNH BÁO CẤP TÍNH: Phát hiện 0 dấu hiệu sặc sữa, 1 ngưng thở trong 30 phút qua!"},
      {"one choke, three coughs", {{"choke", 1}, {"cough", 2}, {"cough", 3}, {"cough", 4}}, 30, "HIGH",
       {3, 1, 0, 0},
       "Cụm ho dồn dập (3 lần) trong 30 phút qua. Nghi ngờ trào ngược dạ dày thực quản hoặc kích ứng đường thở."},
      {"spit-ups are no chokes here", {{"spit_up", 1}, {"spit_up", 2}}, 30, "NORMAL", {0, 0, 0, 0}, nullptr},
      {"coughs before cries",
       {{"cough", 1}, {"cough", 1}, {"cough", 1}, {"cry", 2}, {"cry", 2}, {"cry", 2}, {"cry", 2}, {"cry", 2}},
       30, "HIGH", {3, 0, 0, 5}, nullptr},
      {"four cries", {{"cry", 1}, {"crying", 2}, {"cry", 3}, {"CRY", 4}}, 30, "MEDIUM", {0, 0, 0, 4},
       "Cụm quấy khóc kéo dài (4 đợt) trong 30 phút qua."},
      {"three cries", {{"cry", 1}, {"cry", 2}, {"cry", 3}}, 30, "NORMAL", {0, 0, 0, 3}, nullptr},
      {"prone counts nowhere", {{"prone", 1}, {"covered_face", 1}}, 30, "NORMAL", {0, 0, 0, 0}, nullptr},
      {"exactly at the cutoff", {{"cough", 30}}, 30, "NORMAL", {1, 0, 0, 0}, nullptr},
      {"past the cutoff", {{"cough", 31}}, 30, "NORMAL", {0, 0, 0, 0}, nullptr},
      {"an hour's window", {{"apnea", 59}}, 60, "CRITICAL", {0, 0, 1, 0},
       "CẢNH BÁO CẤP TÍNH: Phát hiện 0 dấu hiệu sặc sữa, 1 ngưng thở trong 60 phút qua!"},
  };
  const double now = local_epoch(2026, 3, 9, 20, 0, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(log_file());
    make();
    for (const auto& [type, age] : c.events) record_at(now - age * 60, type);
    clock->set_wall(now);
    const Record got = tracker->check_recent_cluster_anomaly(c.window);
    EXPECT_EQ(got["severity"], c.severity);
    EXPECT_EQ(got["has_anomaly"], std::string(c.severity) != "NORMAL");
    EXPECT_EQ(got["counts"], Record({{"cough", c.counts[0]}, {"choke", c.counts[1]}, {"apnea", c.counts[2]},
                                     {"cry", c.counts[3]}}));
    if (c.reason) {
      EXPECT_EQ(got["reason"], c.reason);
    }
    const std::vector<std::string> expected_keys =
        std::string(c.severity) == "NORMAL" ? std::vector<std::string>{"has_anomaly", "severity", "counts"}
                                            : std::vector<std::string>{"has_anomaly", "severity", "reason", "counts"};
    EXPECT_EQ(keys_of(got), expected_keys);
  }
  // The check writes nothing.
  const std::string before = home.read("daily_delta_log.json");
  tracker->check_recent_cluster_anomaly();
  EXPECT_EQ(home.read("daily_delta_log.json"), before);
}

TEST_F(DeltaTest, SummaryOfTheOpenAndOfArchivedDays) {
  Record seeded{{"cycle_date", "2026-03-09"},
                {"anchor", "07:00"},
                {"hourly_clusters", Record::object()},
                {"recent_events", Record::array()},
                {"daily_totals", Record::object()},
                {"history", {{"2026-03-01", Record::object()}, {"2026-03-02", archived_day(3)}}}};
  store(seeded);
  make();
  record_at(local_epoch(2026, 3, 9, 20, 15, 0), "cough");
  for (const std::optional<std::string>& which : {std::optional<std::string>(), std::optional<std::string>(""),
                                                  std::optional<std::string>("2026-03-09")}) {
    const Record s = tracker->get_cluster_summary(which);
    EXPECT_EQ(keys_of(s), (std::vector<std::string>{"cycle_date", "anchor", "daily_totals", "hourly_clusters"}));
    EXPECT_EQ(s["cycle_date"], "2026-03-09");
    EXPECT_EQ(s["anchor"], "07:00");
    EXPECT_EQ(s["daily_totals"]["cough_count"], 1);
    EXPECT_TRUE(s["hourly_clusters"].contains("20:00"));
  }
  const Record bare = tracker->get_cluster_summary("2026-03-01");
  EXPECT_EQ(bare["cycle_date"], "2026-03-01");
  EXPECT_EQ(bare["daily_totals"], Record::object());
  EXPECT_EQ(bare["hourly_clusters"], Record::object());
  EXPECT_EQ(tracker->get_cluster_summary("2026-03-02")["daily_totals"]["cough_count"], 3);
}

TEST_F(DeltaTest, APastDayIsRebuiltFromTheHealthEventLogOnce) {
  auto at = [](int day, int h, int m) { return local_epoch(2026, 3, day, h, m, 0); };
  Record events = Record::array({
      health_event("cough", at(5, 6, 59)),  // still the 4th
      health_event("cough", at(5, 7, 0)),
      health_event("spit_up", at(5, 8, 5)),
      health_event("choke", at(5, 8, 10)),
      health_event("prone", at(5, 9, 0)),
      health_event("covered_face", at(5, 9, 1)),
      health_event("cough_cry", at(5, 10, 0)),
      health_event("cry", at(5, 11, 5)),
      health_event("cry", at(5, 11, 20)),
      health_event("cry", at(5, 11, 40)),
      health_event("whimper", at(5, 14, 10)),
      health_event("APNEA", at(6, 3, 0)),
      health_event("motion", at(6, 8, 0)),  // the 6th
      Record{{"type", "cough"}},             // no epoch: 1970
  });
  home.write("health_events.json", events.dump());
  make();

  const Record day = tracker->get_cluster_summary("2026-03-05");
  EXPECT_EQ(day["cycle_date"], "2026-03-05");
  EXPECT_EQ(keys_of(day["daily_totals"]), kRebuiltTotals) << "six counters, no whimper count";
  EXPECT_EQ(day["daily_totals"], Record({{"cough_count", 2}, {"choke_risk_count", 2}, {"crying_minutes", 3.0},
                                         {"crying_count", 3}, {"apnea_count", 1}, {"covered_face_count", 2}}));
  const Record& clusters = day["hourly_clusters"];
  EXPECT_EQ(keys_of(clusters), (std::vector<std::string>{"07:00", "08:00", "09:00", "10:00", "11:00", "14:00", "03:00"}));
  EXPECT_EQ(clusters["07:00"]["cough_count"], 1);
  EXPECT_EQ(clusters["10:00"]["cough_count"], 1) << "cough is tested before cry";
  EXPECT_EQ(clusters["11:00"]["crying_minutes"].get<double>(), 3.0);
  EXPECT_EQ(clusters["11:00"]["crying_count"], 3);
  Record whimper_hour{{"hour", 14}, {"time_range", "14:00 - 15:00"}};
  const Record zeros = zero_rebuilt_totals();
  for (auto it = zeros.begin(); it != zeros.end(); ++it) whimper_hour[it.key()] = *it;
  whimper_hour["event_notes"] = Record::array();
  EXPECT_EQ(clusters["14:00"], whimper_hour) << "an event that counts nowhere still opens its hour";

  const Record before = tracker->get_cluster_summary("2026-03-04");
  EXPECT_EQ(before["hourly_clusters"]["06:00"]["cough_count"], 1) << "06:59 belongs to the day before";

  // Stored once: the next answer comes from the history, even without the event log.
  EXPECT_EQ(stored()["history"]["2026-03-05"]["daily_totals"], day["daily_totals"]);
  fs::remove(home / "health_events.json");
  EXPECT_EQ(tracker->get_cluster_summary("2026-03-05"), day);
}

TEST_F(DeltaTest, ADayThatCannotBeRebuiltAnswersAsEmptyAndStoresNothing) {
  make();
  record_at(local_epoch(2026, 3, 9, 20, 15, 0), "cough");  // today's figures must not leak
  const std::string file_before = home.read("daily_delta_log.json");
  const Record empty{{"cycle_date", "2026-03-05"},
                     {"anchor", "07:00"},
                     {"daily_totals", zero_rebuilt_totals()},
                     {"hourly_clusters", Record::object()}};

  EXPECT_EQ(tracker->get_cluster_summary("2026-03-05"), empty) << "no health-event log";
  struct Case {
    const char* name;
    std::string contents;
  };
  const Case broken[] = {
      {"not JSON", "[{\"epoch\": "},
      {"not a list", "{}"},
      {"an entry that is no record", "[1]"},
      {"an epoch that is no number", R"([{"epoch": "x", "type": "cough"}])"},
  };
  for (const auto& c : broken) {
    SCOPED_TRACE(c.name);
    home.write("health_events.json", c.contents);
    LogCapture logs;
    EXPECT_EQ(tracker->get_cluster_summary("2026-03-05"), empty);
    EXPECT_EQ(logs.count("[DailyDeltaTracker] Lỗi backfill history: "), 1u);
  }
  EXPECT_EQ(home.read("daily_delta_log.json"), file_before) << "nothing stored";
  EXPECT_FALSE(tracker->snapshot()["history"].contains("2026-03-05"));

  // A later request tries again.
  home.write("health_events.json", Record::array({health_event("cough", local_epoch(2026, 3, 5, 9, 0, 0))}).dump());
  EXPECT_EQ(tracker->get_cluster_summary("2026-03-05")["daily_totals"]["cough_count"], 1);
}

TEST_F(DeltaTest, TheAlertDeskReadsTheCountsThisLogWrites) {
  make();
  record_at(local_epoch(2026, 3, 9, 20, 1, 0), "cough");
  record_at(local_epoch(2026, 3, 9, 20, 2, 0), "cough");
  record_at(local_epoch(2026, 3, 9, 20, 3, 0), "apnea");
  AlarmDesk desk(Record::object(), home.path(), {.clock = clock, .start_bot_thread = false});
  Record today = desk.get_daily_event_counts();
  EXPECT_GE(today["cough_count"].get<int64_t>(), 2);
  EXPECT_GE(today["apnea_count"].get<int64_t>(), 1);

  tracker->check_rollover("2026-03-10");
  const Record closed = desk.get_daily_event_counts("2026-03-09");
  EXPECT_EQ(closed["cough_count"], 2);
  EXPECT_EQ(closed["apnea_count"], 1);
  EXPECT_EQ(desk.get_daily_event_counts("2026-03-10")["cough_count"], 0);
}

TEST_F(DeltaTest, ConcurrentRecordsChecksAndSummariesCountEveryEventOnce) {
  make();
  constexpr int kWriters = 8, kEach = 25;
  const char* types[] = {"cough", "apnea", "cry", "feed"};
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (!done) {
        tracker->check_recent_cluster_anomaly();
        tracker->get_cluster_summary();
        tracker->get_cluster_summary("2026-03-01");  // no event log: not rebuildable
        tracker->daily_totals();
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) tracker->record_event(types[(w + i) % 4], "t" + std::to_string(w));
    });
  for (auto& t : writers) t.join();
  done = true;
  for (auto& t : readers) t.join();

  const int per_type = kWriters * kEach / 4;
  const Record totals = tracker->daily_totals();
  EXPECT_EQ(totals["cough_count"], per_type);
  EXPECT_EQ(totals["apnea_count"], per_type);
  EXPECT_EQ(totals["crying_count"], per_type);
  EXPECT_EQ(totals["crying_minutes"].get<double>(), per_type * 1.0);
  const JsonRead file = read_json_file(log_file());
  ASSERT_TRUE(file.ok()) << file.error;
  EXPECT_EQ(file.value, tracker->snapshot());
  EXPECT_EQ(file.value["recent_events"].size(), DailyDeltaTracker::kRecentEvents);
}
