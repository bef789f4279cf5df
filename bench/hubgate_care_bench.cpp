// Cost of one enriched sleep summary, the work every dashboard poll of the care page pays (nothing
// is cached): the sleep tracker's summary plus age, growth evaluation over 24 measurements, the
// day's and yesterday's counts from a full 1500-event health log and a busy delta log, the clinical
// verdicts, the vaccine reminder and the stored story of the day.
#include "alarmdesk/alarm_desk.hpp"
#include "bench_dir.hpp"
#include "common/clock.hpp"
#include "common/log.hpp"
#include "hubgate/app.hpp"
#include "hubgate/care_api.hpp"
#include "napbook/nap_book.hpp"
#include "sizechart/size_chart.hpp"
#include "talebook/talebook.hpp"

#include <benchmark/benchmark.h>

#include <fstream>

using namespace somnara;
using somnara::bench_support::BenchDir;

namespace {

void BM_EnrichedSummary(benchmark::State& state) {
  set_log_sink([](const std::string&) {});
  BenchDir home("hubgate-care-bench");
  std::ofstream(home.path() / "config.json") << R"({"baby_birth_date": "2026-09-05", "baby_name": "Na"})";
  auto napbook = std::make_shared<NapBook>(home.path());
  auto desk = std::make_shared<AlarmDesk>(Record{{"baby_name", "Na"}}, home.path(),
                                          AlarmDeskOptions{.start_bot_thread = false});
  const char* types[] = {"cough", "feed", "whimper", "spit_up", "burp", "diaper"};
  for (size_t i = 0; i < AlarmDesk::kFileLimit; ++i) desk->log_manual_health_event(types[i % 6], "ghi nhận");
  for (int i = 0; i < 300; ++i) napbook->record_health_event(types[i % 6], "ghi nhận");
  napbook->check_cycle_rollover(system_clock()->now() + 86400);  // one archived day with its counts
  auto app = create_app({.alarmdesk = desk, .napbook = napbook, .config_path = home.path() / "config.json",
                         .care = {.start_scheduler = false}});
  AppContext& ctx = app->context();
  for (int m = 0; m < 24; ++m) {
    const std::string date = "2025-" + std::string(m / 2 + 1 < 10 ? "0" : "") + std::to_string(m / 2 + 1) + "-" +
                             (m % 2 ? "20" : "05");
    ctx.sizechart->add_record({.weight_kg = 3.3 + 0.3 * m, .height_cm = 50.0 + m, .date = date});
  }
  ctx.talebook->get_today_story(nullptr, "Na");  // stored once; later calls read it
  for (auto _ : state) {
    Record summary = napbook->get_summary();
    enrich_summary_with_health_metrics(ctx, summary);
    benchmark::DoNotOptimize(summary);
  }
  app->stop();
  desk->stop();
  set_log_sink({});
}
BENCHMARK(BM_EnrichedSummary)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
