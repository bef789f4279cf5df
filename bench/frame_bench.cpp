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

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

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

// Recorded camera pictures (SOMNARA_BENCH_FRAMES=DIR of PNG or JPEG frames, e.g. recorded from
// rtsp-scene-camera with ffmpeg as app/tools/replay_frames.cpp shows), played in a loop as the capture
// thread gets them: at the camera's own size, brought to the tracker's size first. Counters: the
// persons the pose network reads per frame and the share of frames with a face found.
std::vector<cv::Mat> recorded_frames() {
  std::vector<cv::Mat> out;
  const char* dir = std::getenv("SOMNARA_BENCH_FRAMES");
  if (!dir || !*dir) return out;
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".png" || e.path().extension() == ".jpg") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  for (const fs::path& f : files) out.push_back(cv::imread(f.string(), cv::IMREAD_COLOR));
  return out;
}

static void BM_RecordedFrames(benchmark::State& state) {
  guarded_run(state, [&] {
    const std::vector<cv::Mat> frames = recorded_frames();
    if (frames.empty()) return state.SkipWithError("SOMNARA_BENCH_FRAMES names no folder of pictures");
    VisionTracker& t = *rig().tracker;
    const cv::Size size(t.width(), t.height());
    size_t i = 0, faces = 0, persons = 0, n = 0;
    const auto one = [&] {
      const cv::Mat& picture = frames[i++ % frames.size()];
      cv::Mat frame = picture;
      if (picture.size() != size) cv::resize(picture, frame, size);
      benchmark::DoNotOptimize(t._process_frame(frame));
    };
    for (int k = 0; k < 5; ++k) one();
    for (auto _ : state) {
      one();
      ++n;
      faces += t.last_baby_face_info.get().is_null() ? 0 : 1;
    }
    Letterbox lb{};
    PoseOutput out;
    for (const cv::Mat& f : frames) {
      cv::Mat frame = f;
      if (f.size() != size) cv::resize(f, frame, size);
      t.model()->forward_into(letterbox_blob(frame, app::kDefaultPoseNetworkInput, lb), out);
      for (size_t c = 0; out.shape.size() == 3 && c < static_cast<size_t>(out.shape[2]); ++c)
        persons += out.data[4 * out.shape[2] + c] > 0 ? 1 : 0;
    }
    state.counters["persons"] = static_cast<double>(persons) / static_cast<double>(frames.size());
    state.counters["face_found"] = n ? static_cast<double>(faces) / static_cast<double>(n) : 0.0;
    state.SetLabel(std::to_string(frames.front().cols) + "x" + std::to_string(frames.front().rows) + ", " +
                   std::to_string(frames.size()) + " pictures, baby seen: " + (t.baby_detected.load() ? "yes" : "no"));
  });
}
BENCHMARK(BM_RecordedFrames)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->MinTime(5.0);

// The recorded pictures' networks alone, one after the other: the pose network, and the face search's
// three passes.
std::vector<cv::Mat> recorded_at_tracker_size() {
  std::vector<cv::Mat> out;
  const cv::Size size(rig().tracker->width(), rig().tracker->height());
  for (cv::Mat f : recorded_frames()) {
    if (f.size() != size) cv::resize(f, f, size);
    out.push_back(f);
  }
  return out;
}

static void BM_RecordedPoseNetwork(benchmark::State& state) {
  guarded_run(state, [&] {
    const std::vector<cv::Mat> frames = recorded_at_tracker_size();
    if (frames.empty()) return state.SkipWithError("SOMNARA_BENCH_FRAMES names no folder of pictures");
    PoseModel& model = *rig().tracker->model();
    Letterbox lb{};
    PoseOutput out;
    size_t i = 0;
    for (auto _ : state) model.forward_into(letterbox_blob(frames[i++ % frames.size()], app::kDefaultPoseNetworkInput, lb), out);
  });
}
BENCHMARK(BM_RecordedPoseNetwork)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->MinTime(3.0);

static void BM_RecordedFaceSearch(benchmark::State& state) {
  guarded_run(state, [&] {
    const std::vector<cv::Mat> frames = recorded_at_tracker_size();
    if (frames.empty()) return state.SkipWithError("SOMNARA_BENCH_FRAMES names no folder of pictures");
    FaceDetector& detector = *rig().tracker->face_detector();
    size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(find_face_candidates(detector, frames[i++ % frames.size()]));
  });
}
BENCHMARK(BM_RecordedFaceSearch)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->MinTime(3.0);

BENCHMARK_MAIN();
