// Costs of the sleep tracker on a full day: one recorded health event (the whole log file is
// rewritten atomically each time), one burst check, the per-frame state step with and without its
// periodic save (it runs 15 times a second on the capture thread), the per-frame rollover check and
// the sleep summary.
#include "bench_dir.hpp"
#include "common/clock.hpp"
#include "common/json_file.hpp"
#include "napbook/daily_delta_tracker.hpp"
#include "napbook/nap_book.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

using namespace somnara;
namespace fs = std::filesystem;

namespace {

Record full_hours(double day_start, bool with_whimper) {
  Record clusters = Record::object();
  for (int h = 0; h < 24; ++h) {
    char key[8], range[32];
    std::snprintf(key, sizeof key, "%02d:00", h);
    std::snprintf(range, sizeof range, "%02d:00 - %02d:00", h, (h + 1) % 24);
    Record b{{"hour", h}, {"time_range", range}};
    if (with_whimper) b["whimper_count"] = 3;
    b["cough_count"] = 12;
    b["choke_risk_count"] = 1;
    b["crying_minutes"] = 4.5;
    b["crying_count"] = 3;
    b["apnea_count"] = 0;
    b["covered_face_count"] = 0;
    Record notes = Record::array();
    for (int n = 0; n < 10; ++n)
      notes.push_back("[" + format_local(day_start + h * 3600 + n * 60, "%H:%M:%S") + "] Phát hiện tiếng ho");
    b["event_notes"] = notes;
    clusters[key] = b;
  }
  return clusters;
}

// A day with every hour's notes full, 30 recent events and 14 archived full days.
void write_full_log(const fs::path& file, double now) {
  const std::string today = cycle_date(now);
  Record history = Record::object();
  for (int d = 14; d >= 1; --d) {
    const double day = now - d * 86400.0;
    history[cycle_date(day)] = Record{{"daily_totals", {{"cough_count", 288}}}, {"hourly_clusters", full_hours(day, true)}};
  }
  Record recent = Record::array();
  for (int i = 0; i < 30; ++i)
    recent.push_back(Record{{"ts", now - i * 30.0}, {"time", format_local(now - i * 30.0, "%H:%M:%S")},
                            {"type", "cough"}, {"severity", "INFO"}, {"details", "Phát hiện tiếng ho"}});
  Record log{{"cycle_date", today},
             {"anchor", "07:00"},
             {"hourly_clusters", full_hours(now, true)},
             {"recent_events", recent},
             {"daily_totals", {{"whimper_count", 72}, {"cough_count", 288}}},
             {"history", history}};
  if (write_json_atomic(file, log, 2)) std::abort();
}

struct FullDay {
  bench_support::BenchDir home{"somnara-bench-napbook"};
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(local_epoch(2026, 3, 9, 20, 0, 0));
  std::unique_ptr<DailyDeltaTracker> tracker;
  FullDay() {
    write_full_log(home.path() / "daily_delta_log.json", clock->now());
    tracker = std::make_unique<DailyDeltaTracker>(home.path(), DailyDeltaOptions{.clock = clock});
  }
};

void BM_RecordEventOnFullDay(benchmark::State& state) {
  FullDay day;
  for (auto _ : state) day.tracker->record_event("cough", "Phát hiện tiếng ho");
  state.counters["file_bytes"] = static_cast<double>(fs::file_size(day.tracker->log_path()));
}
BENCHMARK(BM_RecordEventOnFullDay)->Unit(benchmark::kMicrosecond);

void BM_AnomalyCheckOnFullDay(benchmark::State& state) {
  FullDay day;
  for (auto _ : state) benchmark::DoNotOptimize(day.tracker->check_recent_cluster_anomaly(30));
}
BENCHMARK(BM_AnomalyCheckOnFullDay)->Unit(benchmark::kMicrosecond);

// A sleep record with 14 history rows and 30 sessions, asleep since an hour ago.
struct FullSleepRecord {
  bench_support::BenchDir home{"somnara-bench-sleep"};
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(local_epoch(2026, 3, 9, 20, 0, 0));
  std::unique_ptr<NapBook> book;
  FullSleepRecord() {
    const double now = clock->now();
    Record sessions = Record::array(), history = Record::array();
    for (int i = 0; i < 30; ++i)
      sessions.push_back(Record{{"start", "10:00"}, {"end", "10:45"}, {"duration_minutes", 45.0}, {"date", cycle_date(now)}});
    for (int d = 1; d <= 14; ++d)
      history.push_back(Record{{"date", cycle_date(now - d * 86400.0)}, {"total_sleep_hours", 14.0},
                               {"total_awake_hours", 10.0}, {"wake_count", 5}, {"longest_nap_minutes", 120.5},
                               {"sleep_score", 92}, {"cough_count", 3}, {"choke_risk_count", 0},
                               {"crying_count", 2}, {"crying_minutes", 6.5}, {"apnea_count", 0},
                               {"covered_face_count", 1}, {"avg_bpm", 38.5}});
    const Record record{{"today_date", cycle_date(now)}, {"total_sleep_today", 30 * 2700},
                        {"total_awake_today", 3600}, {"wake_count_today", 30}, {"current_state", "ASLEEP"},
                        {"state_since", now - 3600}, {"rem_twitch_count", 3}, {"last_updated_at", now - 5},
                        {"sessions", sessions}, {"daily_history", history}, {"daily_ai_report", nullptr}};
    if (write_json_atomic(home.path() / "sleep_data.json", record, 2)) std::abort();
    write_full_log(home.path() / "daily_delta_log.json", now);
    book = std::make_unique<NapBook>(home.path(), NapBookOptions{.clock = clock});
    book->update_state(true, false, 1.0);  // the first frame's save
  }
  // A sleeping baby with a small movement on one frame in ten: no transition.
  void frame(int i) { book->update_state(true, i % 10 == 0, i % 10 == 0 ? 5.0 : 1.0); }
};

void BM_UpdateStateWithoutSave(benchmark::State& state) {
  FullSleepRecord r;
  int i = 0;
  // Steps too small to reach the 30 s save; the motion window stays at its 600 samples.
  for (auto _ : state) {
    r.clock->advance(1e-5);
    r.frame(++i);
  }
}
BENCHMARK(BM_UpdateStateWithoutSave)->Unit(benchmark::kMicrosecond);

void BM_UpdateStateWithPeriodicSave(benchmark::State& state) {
  FullSleepRecord r;
  for (auto _ : state) {
    r.clock->advance(30.0);  // every frame is due for the save; a still baby keeps its state
    r.book->update_state(true, false, 1.0);
  }
  state.counters["file_bytes"] = static_cast<double>(fs::file_size(r.book->data_path()));
}
BENCHMARK(BM_UpdateStateWithPeriodicSave)->Unit(benchmark::kMicrosecond);

void BM_RolloverCheckWithoutRollover(benchmark::State& state) {
  FullSleepRecord r;
  const double now = r.clock->now();
  for (auto _ : state) r.book->check_cycle_rollover(now);
}
BENCHMARK(BM_RolloverCheckWithoutRollover)->Unit(benchmark::kMicrosecond);

// Every dashboard poll; it holds the lock the capture thread needs.
void BM_SummaryOnFullDay(benchmark::State& state) {
  FullSleepRecord r;
  for (auto _ : state) benchmark::DoNotOptimize(r.book->get_summary({.age_months = 2}));
}
BENCHMARK(BM_SummaryOnFullDay)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
