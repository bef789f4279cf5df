// Cost of the per-frame perception steps on a 1280 x 720 frame: the crib-occupancy test (lit, and
// almost black, where the skin count runs too), the choice of the baby among five persons, the face
// search (three detector passes on the half-size frame) and the cry-audit mosaic.
#include "bench_tracker.hpp"
#include "source_dir.hpp"

#include <benchmark/benchmark.h>

#include <opencv2/imgproc.hpp>

#include <cstdlib>
#include <filesystem>

using namespace somnara;

namespace {

// The real 2022 face detector when it is beside the project (or under $SOMNARA_SHARED_DIR), else the
// generated tiny one.
std::filesystem::path face_model() {
  namespace fs = std::filesystem;
  const fs::path source = bench_source_dir();
  const char* shared = std::getenv("SOMNARA_SHARED_DIR");
  const fs::path real =
      (shared && *shared ? fs::path(shared) : source / ".." / "shared") / "models/face_detection_yunet_2022.onnx";
  return fs::exists(real) ? real : source / "cribeye/tests/data/tiny_yunet.onnx";
}

struct Bench {
  Bench() {
    std::filesystem::create_directories(dir.path() / "models");
    std::filesystem::copy_file(face_model(), dir.path() / "models" / "face_detection_yunet.onnx");
    tracker = bench_support::make_bench_tracker(dir.path());
  }
  bench_support::BenchDir dir{"somnara-bench"};
  std::shared_ptr<VisionTracker> tracker;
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

// A lit nursery-like frame with one light face-sized square the generated model also sees.
static void BM_FaceSearch1280x720(benchmark::State& state) {
  Bench& b = bench();
  cv::Mat frame = noise_frame(60, 140);
  frame(cv::Rect(640, 320, 48, 48)).setTo(cv::Scalar(190, 210, 245));
  state.SetLabel(face_model().filename().string());
  for (auto _ : state) benchmark::DoNotOptimize(b.tracker->_detect_baby_face(frame));
}
BENCHMARK(BM_FaceSearch1280x720)->Unit(benchmark::kMillisecond);

// A dark current frame (every tile enhanced) with a full history and a face close-up.
static void BM_CryAuditMosaic(benchmark::State& state) {
  const cv::Mat current = noise_frame(10, 60);
  std::vector<std::pair<double, cv::Mat>> history;
  for (int i = 0; i < 14; ++i) {
    cv::Mat small;
    cv::resize(current, small, cv::Size(640, 360));
    history.emplace_back(-7.0 + 0.5 * i, small);
  }
  for (auto _ : state)
    benchmark::DoNotOptimize(
        build_cry_audit_mosaic(current, cv::Mat(), history, std::array<int, 4>{600, 300, 680, 380}, 0.0));
}
BENCHMARK(BM_CryAuditMosaic)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
