// Cost of installing a release: checking the package's SHA-256 in 64 KiB pieces, unpacking every
// member into the staging folder and moving each into place with its backup. Packages of 10, 50
// and 100 MB: the throughput in MB/s, and the process's peak memory, which must stay flat as the
// package grows (neither the package nor a member is ever held whole).
#include "bench_dir.hpp"
#include "common/record.hpp"
#include "patchpilot/package_installer.hpp"
#include "patchpilot/release_key.hpp"

#include <sys/resource.h>
#include <zip.h>

#include <benchmark/benchmark.h>

#include <fstream>
#include <random>
#include <vector>

using namespace somnara;
using somnara::bench_support::BenchDir;

namespace {

constexpr size_t kMember = 2 * 1024 * 1024;

// A package of `mb` megabytes of incompressible members, written member by member from files.
void make_package(const fs::path& dir, const fs::path& package, size_t mb) {
  std::mt19937 rng(7);
  std::vector<char> block(kMember);
  std::vector<fs::path> parts;
  for (size_t i = 0; i < mb * 1024 * 1024 / kMember; ++i) {
    for (auto& c : block) c = static_cast<char>(rng());
    parts.push_back(dir / ("part" + std::to_string(i)));
    std::ofstream(parts.back(), std::ios::binary).write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  int err = 0;
  zip_t* za = zip_open(package.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  for (size_t i = 0; i < parts.size(); ++i) {
    zip_source_t* src = zip_source_file(za, parts[i].c_str(), 0, -1);
    const std::string name = "Somnara_Windows/lib/part" + std::to_string(i) + ".bin";
    const zip_int64_t idx = zip_file_add(za, name.c_str(), src, ZIP_FL_OVERWRITE);
    zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
  }
  zip_close(za);
  for (const auto& p : parts) fs::remove(p);
}

std::string file_sha256(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<char> buf(64 * 1024);
  Sha256 h;
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0)
    h.update(buf.data(), static_cast<size_t>(in.gcount()));
  return h.hex();
}

void BM_VerifyStageAndMove(benchmark::State& state) {
  const size_t mb = static_cast<size_t>(state.range(0));
  BenchDir work("patchpilot-bench");
  const fs::path home = work.path() / "home";
  fs::create_directories(home);
  const fs::path package = work.path() / "package.zip";
  make_package(work.path(), package, mb);
  const std::string expected = file_sha256(package);
  const Record manifest{{"version", "2.2.0"}, {"package_sha256", expected}};
  PackageInstaller installer(home);
  for (auto _ : state) {
    if (file_sha256(package) != expected) state.SkipWithError("hash");
    InstallOutcome out = installer.install_archive(package, manifest);
    if (!out.ok) state.SkipWithError(out.detail.c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * mb * 1024 * 1024));
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  state.counters["peak_rss_mb"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_VerifyStageAndMove)->Arg(10)->Arg(50)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
