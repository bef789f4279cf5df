// The moments gallery's costs over real connections, on 2,000 photos in 60 day folders:
// - BM_ListMoments: GET /api/moments (scan, one status call per photo, sort, records);
// - BM_LookupMiss: GET /api/moments/<name of no photo>, which walks the whole tree before its 404;
// - BM_BatchDownload50: POST /api/moments/batch-download of 50 photos, the archive built in memory.
// Counters: ms_per_request; for the download also archive_kb and peak_rss_growth_mb (how far the
// process's peak resident size rose while downloading: the archive and the photos held for it).
#include "common/record.hpp"
#include "hubgate/app.hpp"

#include "bench_dir.hpp"

#include <benchmark/benchmark.h>
#include <httplib.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>

using namespace somnara;
namespace fs = std::filesystem;

namespace {

long peak_rss_kb() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

struct Gallery {
  bench_support::BenchDir home{"somnara-media-bench"};
  std::unique_ptr<App> app;
  std::vector<std::string> names;
  int port = -1;

  Gallery() {
    const fs::path dir = home.path();
    std::ofstream(dir / "config.json") << "{}";
    // Photos of a realistic size whose bytes do not compress to nothing.
    std::mt19937 rng(7);
    std::string photo(60 * 1024, '\0');
    for (char& c : photo) c = static_cast<char>(rng() & 0xff);
    for (int day = 0; day < 60; ++day) {
      char folder[16];
      std::snprintf(folder, sizeof folder, "2026-%02d-%02d", 10 + day / 30, 1 + day % 30);
      fs::create_directories(dir / "moments" / folder);
      for (int i = 0; i < 34 && names.size() < 2000; ++i) {
        char file[48];
        std::snprintf(file, sizeof file, "moment_%d_%04d.jpg", day, i);
        photo[0] = static_cast<char>(i);
        std::ofstream(dir / "moments" / folder / file, std::ios::binary) << photo;
        names.push_back(std::string(folder) + "/" + file);
      }
    }
    app = create_app({.config_path = dir / "config.json", .config_pause = [](double) {}});
    port = app->start("127.0.0.1", 0);
    if (port < 0) throw std::runtime_error("the dashboard did not start");
  }
  ~Gallery() { app->stop(); }
};

Gallery& gallery() {
  static Gallery g;
  return g;
}

void report(benchmark::State& state, double seconds) {
  state.counters["ms_per_request"] = benchmark::Counter(seconds * 1000.0 / static_cast<double>(state.iterations()));
}

void BM_ListMoments(benchmark::State& state) {
  Gallery& g = gallery();
  httplib::Client cli("127.0.0.1", g.port);
  double total = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = cli.Get("/api/moments");
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!r || r->status != 200 || r->body.size() < 2000 * 100) state.SkipWithError("listing failed");
  }
  report(state, total);
}
BENCHMARK(BM_ListMoments)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LookupMiss(benchmark::State& state) {
  Gallery& g = gallery();
  httplib::Client cli("127.0.0.1", g.port);
  double total = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = cli.Get("/api/moments/2026-09-01/moment_none.jpg");
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!r || r->status != 404) state.SkipWithError("a missing name was found");
  }
  report(state, total);
}
BENCHMARK(BM_LookupMiss)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BatchDownload50(benchmark::State& state) {
  Gallery& g = gallery();
  httplib::Client cli("127.0.0.1", g.port);
  cli.set_read_timeout(60, 0);
  Record names = Record::array();
  for (size_t i = 0; i < 50; ++i) names.push_back(g.names[i * 37 % g.names.size()]);
  const std::string body = Record{{"filenames", names}}.dump();
  const long rss_before = peak_rss_kb();
  double total = 0;
  size_t archive = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = cli.Post("/api/moments/batch-download", body, "application/json");
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!r || r->status != 200) state.SkipWithError("download failed");
    else archive = r->body.size();
  }
  report(state, total);
  state.counters["archive_kb"] = static_cast<double>(archive) / 1024.0;
  state.counters["peak_rss_growth_mb"] = static_cast<double>(peak_rss_kb() - rss_before) / 1024.0;
}
BENCHMARK(BM_BatchDownload50)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
