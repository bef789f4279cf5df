// One whole frame of the monitor with the real networks: the shipped pose network, the 2022 YuNet
// face detector and a 1280 x 720 photograph of a person, as the capture thread runs it (crib test,
// face search, pose network, the infant's rules, drawing). Also each network alone on the same
// picture. Time is wall time per frame, CPU the whole process's processor time per frame (all
// threads: the pose network's, the face-search helpers', OpenCV's).
//
// Pin it to the cores to measure on, e.g. `taskset -c 2-5 build-bench/bench/bench_cribeye_frame`;
// scripts/bench-frame runs it on 1, 2 and 4 cores. SOMNARA_POSE_THREADS sets the pose network's
// threads per frame (default: see cribeye/src/pose_model_torch.cpp).
//
// Scenes: 0 = a crib-like frame (the astronaut photograph of python3-skimage, 260 px tall, lying in
// the middle of a plain 1280 x 720 picture: the infant on the pose-network path); 1 = the football
// player photograph of opencv-doc (messi5.jpg) scaled to 1280 x 720 (a large person: an adult).
#include "bench_dir.hpp"
#include "source_dir.hpp"

#include "app/host_config.hpp"
#include "cribeye/vision_tracker.hpp"

#include <benchmark/benchmark.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>

using namespace somnara;
namespace fs = std::filesystem;

namespace {

fs::path shared_dir() {
  const char* shared = std::getenv("SOMNARA_SHARED_DIR");
  return shared && *shared ? fs::path(shared) : fs::path(bench_source_dir()) / ".." / "shared";
}

// The project's copy of the face detector when it ships one, else the shared test copy.
fs::path face_model() {
  const fs::path own = fs::path(bench_source_dir()) / "models" / "face_detection_yunet.onnx";
  return fs::exists(own) ? own : shared_dir() / "models" / "face_detection_yunet_2022.onnx";
}

// The shipped pose network, from the project's models/ folder.
fs::path pose_model() {
  const fs::path file = fs::path(bench_source_dir()) / "models" / app::kDefaultPoseNetwork;
  if (!fs::exists(file)) throw std::runtime_error("no pose network in models/");
  return file;
}

cv::Mat scene(int which) {
  if (which == 0) {
    const cv::Mat person = cv::imread("/usr/lib/python3/dist-packages/skimage/data/astronaut.png", cv::IMREAD_COLOR);
    if (person.empty()) throw std::runtime_error("astronaut.png missing (python3-skimage)");
    cv::Mat frame(720, 1280, CV_8UC3, cv::Scalar(144, 168, 176));
    cv::Mat small;
    cv::resize(person, small, cv::Size(260, 260), 0, 0, cv::INTER_AREA);
    small.copyTo(frame(cv::Rect(510, 230, 260, 260)));
    return frame;
  }
  const cv::Mat photo = cv::imread("/usr/share/doc/opencv-doc/examples/data/messi5.jpg", cv::IMREAD_COLOR);
  if (photo.empty()) throw std::runtime_error("messi5.jpg missing (opencv-doc)");
  cv::Mat frame;
  cv::resize(photo, frame, cv::Size(1280, 720));
  return frame;
}

struct Rig {
  bench_support::BenchDir dir{"somnara-bench-frame"};
  std::unique_ptr<VisionTracker> tracker;
  Rig() {
    fs::create_directories(dir.path() / "models");
    fs::copy_file(face_model(), dir.path() / "models" / "face_detection_yunet.onnx");
    VisionTrackerSettings settings;
    settings.model_path = pose_model().string();
    tracker = std::make_unique<VisionTracker>(settings, dir.path());
    tracker->pose_input_size = app::kDefaultPoseNetworkInput;  // as the host runs it
    if (!tracker->has_face_detector()) throw std::runtime_error("the face detector did not load");
  }
};

// One tracker for every benchmark of the run: loading the networks takes seconds.
Rig& rig() {
  static Rig r;
  return r;
}

template <class F>
void guarded_run(benchmark::State& state, F body) {
  try {
    body();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

}  // namespace

static void BM_WholeFrame(benchmark::State& state) {
  guarded_run(state, [&] {
    VisionTracker& t = *rig().tracker;
    const cv::Mat frame = scene(static_cast<int>(state.range(0)));
    // The first frames warm the networks up (LibTorch optimises its graph on the first runs).
    for (int i = 0; i < 3; ++i) t._process_frame(frame);
    for (auto _ : state) benchmark::DoNotOptimize(t._process_frame(frame));
    state.SetLabel(std::string(state.range(0) == 0 ? "crib scene, " : "photo, ") + "baby seen: " +
                   (t.baby_detected.load() ? "yes" : "no") + ", cores " + std::to_string(usable_cpus()));
  });
}
BENCHMARK(BM_WholeFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->MinTime(5.0);

static void BM_PoseNetworkAlone(benchmark::State& state) {
  guarded_run(state, [&] {
    PoseModel& model = *rig().tracker->model();
    Letterbox lb{};
    const cv::Mat blob = letterbox_blob(scene(static_cast<int>(state.range(0))), app::kDefaultPoseNetworkInput, lb);
    PoseOutput out;
    for (int i = 0; i < 3; ++i) model.forward_into(blob, out);
    for (auto _ : state) model.forward_into(blob, out);
    state.SetLabel(model.runtime_summary());
  });
}
BENCHMARK(BM_PoseNetworkAlone)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->MinTime(3.0);

// The three passes one after the other, as a single core runs them.
static void BM_FaceSearchAlone(benchmark::State& state) {
  guarded_run(state, [&] {
    FaceDetector& detector = *rig().tracker->face_detector();
    const cv::Mat frame = scene(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(find_face_candidates(detector, frame));
  });
}
BENCHMARK(BM_FaceSearchAlone)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->MinTime(3.0);

BENCHMARK_MAIN();
