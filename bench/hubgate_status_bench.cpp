// Cost of one status overview as the dashboard polls it: every component's status, the sleep
// summary, the configuration and a fresh vaccination schedule, over a real connection.
#include "bench_dir.hpp"
#include "common/http_client.hpp"
#include "common/log.hpp"
#include "farlink/far_link.hpp"
#include "hubgate/app.hpp"
#include "napbook/nap_book.hpp"

#include <benchmark/benchmark.h>

#include <fstream>

using namespace somnara;
using somnara::bench_support::BenchDir;

namespace {

void BM_StatusOverview(benchmark::State& state) {
  set_log_sink([](const std::string&) {});
  BenchDir home("hubgate-status-bench");
  std::ofstream(home.path() / "config.json") << R"({"baby_birth_date": "2026-09-05", "baby_name": "Na"})";
  auto napbook = std::make_shared<NapBook>(home.path());
  auto farlink = std::make_shared<FarLink>(home.path() / "config.json", 8080, FarLink::ReadyCallback{},
                                           FarLinkOptions{.candidates = {}, .search_path = false});
  auto app = create_app({.napbook = napbook, .config_path = home.path() / "config.json", .farlink = farlink});
  const int port = app->start("127.0.0.1", 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/status";
  for (auto _ : state) {
    HttpResponse r = http_get(url);
    if (r.status != 200) state.SkipWithError("status call failed");
  }
  app->stop();
  set_log_sink({});
}
BENCHMARK(BM_StatusOverview)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
