// Cost of the per-frame perception steps on a 1280 x 720 frame: the crib-occupancy test (lit, and
// almost black, where the skin count runs too) and the choice of the baby among five persons.
#include "bench_tracker.hpp"

#include <benchmark/benchmark.h>

using namespace somnara;

namespace {

struct Bench {
  bench_support::BenchDir dir{"somnara-bench"};
  std::shared_ptr<VisionTracker> tracker = bench_support::make_bench_tracker(dir.path());
};

Bench& bench() {
  static Bench b;
  return b;
}

cv::Mat noise_frame(int lo, int hi) {
  cv::Mat f(720, 1280, CV_8UC3);
  cv::RNG(11).fill(f, cv::RNG::UNIFORM, lo, hi);
  return f;
}

PosePerson make_person(double conf, std::array<double, 4> box, double face, double torso) {
  PosePerson p;
  p.confidence = conf;
  p.box = box;
  const double cx = (box[0] + box[2]) / 2, cy = (box[1] + box[3]) / 2;
  for (auto& k : p.keypoints) k = {cx, cy, 0.5};
  for (int i : {kNose, kLeftEye, kRightEye}) p.keypoints[i].confidence = face;
  p.keypoints[kLeftShoulder] = {cx - 30, cy, torso};
  p.keypoints[kRightShoulder] = {cx + 30, cy, torso};
  return p;
}

}  // namespace

static void BM_CribOccupiedLit(benchmark::State& state) {
  Bench& b = bench();
  const cv::Mat frame = noise_frame(40, 200);
  for (auto _ : state) benchmark::DoNotOptimize(b.tracker->_check_crib_occupied(frame, 720, 1280));
}
BENCHMARK(BM_CribOccupiedLit)->Unit(benchmark::kMicrosecond);

static void BM_CribOccupiedAlmostBlack(benchmark::State& state) {
  Bench& b = bench();
  const cv::Mat frame = noise_frame(0, 9);
  for (auto _ : state) benchmark::DoNotOptimize(b.tracker->_check_crib_occupied(frame, 720, 1280));
}
BENCHMARK(BM_CribOccupiedAlmostBlack)->Unit(benchmark::kMicrosecond);

static void BM_SelectRealBabyFivePersons(benchmark::State& state) {
  Bench& b = bench();
  PoseResult r;
  r.persons = {make_person(0.9, {500, 300, 640, 460}, 0.8, 0.6), make_person(0.7, {100, 60, 420, 700}, 0.1, 0.9),
               make_person(0.5, {900, 200, 1000, 330}, 0.4, 0.5), make_person(0.3, {0, 300, 150, 500}, 0.1, 0.3),
               make_person(0.6, {700, 400, 800, 520}, 0.05, 0.1)};
  for (auto _ : state) benchmark::DoNotOptimize(b.tracker->_select_real_baby(r, 720, 1280));
}
BENCHMARK(BM_SelectRealBabyFivePersons)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
