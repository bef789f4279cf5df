// Costs of helpers that sit on hot paths: number formatting in stored records and the atomic
// rewrite of a JSON file (every health event rewrites its log).
#include "common/json_file.hpp"
#include "common/pynum.hpp"

#include <benchmark/benchmark.h>

#include <unistd.h>

using namespace somnara;

static void BM_PyRound(benchmark::State& state) {
  double x = 0.123456;
  for (auto _ : state) {
    benchmark::DoNotOptimize(py_round(x, 3));
    x += 1e-7;
  }
}
BENCHMARK(BM_PyRound);

static void BM_PyStr(benchmark::State& state) {
  double x = 0.1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(py_str(x));
    x += 1e-9;
  }
}
BENCHMARK(BM_PyStr);

static void BM_WriteJsonAtomic(benchmark::State& state) {
  Record events = Record::array();
  for (int i = 0; i < state.range(0); ++i)
    events.push_back({{"id", i}, {"type", "cry"}, {"title", "Bé đang khóc"}, {"epoch", 1.8e9 + i}});
  char dir[] = "/tmp/somnara-bench-XXXXXX";
  if (!::mkdtemp(dir)) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  fs::path p = fs::path(dir) / "health_events.json";
  for (auto _ : state) write_json_atomic(p, events);
  fs::remove_all(dir);
}
BENCHMARK(BM_WriteJsonAtomic)->Arg(100)->Arg(1000);

BENCHMARK_MAIN();
