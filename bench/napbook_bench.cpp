// Costs of the sleep tracker's health-event log on a full day: one recorded event (the whole file is
// rewritten atomically each time) and one burst check.
#include "common/clock.hpp"
#include "common/json_file.hpp"
#include "napbook/daily_delta_tracker.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

using namespace somnara;
namespace fs = std::filesystem;

namespace {

struct TempFolder {
  fs::path path;
  TempFolder() {
    std::string tmpl = (fs::temp_directory_path() / "somnara-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    path = tmpl;
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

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
  TempFolder home;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(local_epoch(2026, 3, 9, 20, 0, 0));
  std::unique_ptr<DailyDeltaTracker> tracker;
  FullDay() {
    write_full_log(home.path / "daily_delta_log.json", clock->now());
    tracker = std::make_unique<DailyDeltaTracker>(home.path, DailyDeltaOptions{.clock = clock});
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

}  // namespace

BENCHMARK_MAIN();
