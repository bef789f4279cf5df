// Cost of one capture turn apart from the frame pipeline: decoding a frame, bringing it to the
// tracker's size, publishing it and handing the frame callback its copy; then the pipeline's
// cache step and a reader's copy of the published frame.
#include "common/process.hpp"

#include "bench_tracker.hpp"

#include <benchmark/benchmark.h>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

using namespace somnara;
namespace fs = std::filesystem;

namespace {

struct Bench {
  bench_support::BenchDir dir{"somnara-bench"};
  fs::path video = dir.path() / "camera.ts";
  std::shared_ptr<VisionTracker> tracker;

  Bench() {
    // A camera-like stream: 1920 x 1080 H.264, so every turn also pays the resize to 1280 x 720.
    ProcessResult r = run_process({.argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                            "testsrc2=size=1920x1080:rate=15", "-t", "4", "-c:v", "libx264", "-preset",
                                            "ultrafast", "-pix_fmt", "yuv420p", "-g", "15", video.string()},
                                   .timeout_s = 120});
    if (!r.success()) throw std::runtime_error("ffmpeg could not make the test video: " + r.err);
    VisionCallbacks cb;
    cb.frame_callback = [](const cv::Mat& f) { benchmark::DoNotOptimize(f.data); };
    tracker = bench_support::make_bench_tracker(dir.path(), cb);
  }
};

Bench& bench() {
  static Bench b;
  return b;
}

}  // namespace

// Read, resize, publish and the callback: what the capture thread spends per frame besides the
// pipeline.
static void BM_CaptureTurn(benchmark::State& state) {
  Bench& b = bench();
  cv::VideoCapture cap(b.video.string(), cv::CAP_FFMPEG);
  if (!cap.isOpened()) {
    state.SkipWithError("cannot open the test video");
    return;
  }
  const cv::Size size(b.tracker->width(), b.tracker->height());
  for (auto _ : state) {
    cv::Mat frame;
    if (!cap.read(frame)) {
      state.PauseTiming();
      cap.set(cv::CAP_PROP_POS_FRAMES, 0);
      state.ResumeTiming();
      continue;
    }
    cv::Mat resized;
    cv::resize(frame, resized, size);
    b.tracker->_publish_frames(resized, resized);
    b.tracker->_safe_dispatch_callback("frame_callback", b.tracker->callbacks().frame_callback, resized);
  }
}
BENCHMARK(BM_CaptureTurn)->Unit(benchmark::kMillisecond);

// The resize alone (1920 x 1080 to 1280 x 720, bilinear).
static void BM_Resize1080To720(benchmark::State& state) {
  cv::Mat src(1080, 1920, CV_8UC3);
  cv::randu(src, 0, 255);
  cv::Mat dst;
  for (auto _ : state) {
    cv::resize(src, dst, cv::Size(1280, 720));
    benchmark::DoNotOptimize(dst.data);
  }
}
BENCHMARK(BM_Resize1080To720)->Unit(benchmark::kMicrosecond);

// The pipeline's cache step (burst copy, 640 x 360 sample, working copy) on a 1280 x 720 frame.
static void BM_PipelineCaches(benchmark::State& state) {
  Bench& b = bench();
  cv::Mat frame(720, 1280, CV_8UC3, cv::Scalar(40, 80, 120));
  for (auto _ : state) benchmark::DoNotOptimize(b.tracker->_process_frame(frame).data);
}
BENCHMARK(BM_PipelineCaches)->Unit(benchmark::kMicrosecond);

// A reader's copy of the published frame (what every MJPEG part costs under the tracker's lock).
static void BM_LatestFrameCopy(benchmark::State& state) {
  Bench& b = bench();
  b.tracker->_publish_frames(cv::Mat(720, 1280, CV_8UC3, cv::Scalar(1, 2, 3)), cv::Mat(720, 1280, CV_8UC3));
  for (auto _ : state) benchmark::DoNotOptimize(b.tracker->get_latest_frame().data);
}
BENCHMARK(BM_LatestFrameCopy)->Unit(benchmark::kMicrosecond);

// The night picture from a full burst of five frames (paid only on request).
static void BM_LowLightFromBurst(benchmark::State& state) {
  Bench& b = bench();
  std::vector<cv::Mat> burst;
  for (int i = 0; i < 5; ++i) burst.emplace_back(720, 1280, CV_8UC3, cv::Scalar(30 + i, 35, 40));
  for (auto _ : state) benchmark::DoNotOptimize(b.tracker->get_enhanced_low_light_frame(burst).data);
}
BENCHMARK(BM_LowLightFromBurst)->Unit(benchmark::kMillisecond);

// The rate the whole capture loop reaches on a 15 fps H.264 stream over HTTP, frames counted at the
// frame callback over three seconds after the first one (the tests only check that the loop is
// never faster than its target; whether a machine keeps up with it is measured here). The stream
// comes from Python's http.server on 127.0.0.1 serving the test video.
static void BM_TrackerRateOverHttp(benchmark::State& state) {
  Bench& b = bench();
  std::string err;
  auto server = ChildProcess::spawn({"python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory",
                                     b.dir.path().string()},
                                    {.pipe_stdout = true}, &err);
  std::string line, port;
  if (server && server->read_line(line, 10)) {
    const auto at = line.find(" port ");
    if (at != std::string::npos) port = line.substr(at + 6, line.find(' ', at + 6) - at - 6);
  }
  if (port.empty()) {
    state.SkipWithError(("no HTTP server for the test video: " + err + line).c_str());
    return;
  }
  const fs::path home = b.dir.path() / "rate";
  fs::create_directories(home);
  double frames_per_s = 0, reading = 0;
  for (auto _ : state) {
    std::atomic<int> frames{0};
    VisionCallbacks cb;
    cb.frame_callback = [&frames](const cv::Mat&) { ++frames; };
    auto tracker = bench_support::make_bench_tracker(home, cb);
    tracker->switch_camera("http://127.0.0.1:" + port + "/" + b.video.filename().string());
    tracker->start();
    for (int i = 0; i < 1000 && frames.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const int first = frames.load();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    frames_per_s = (frames.load() - first) / seconds;
    reading = tracker->get_status()["fps"].get<double>();
    tracker->stop();
  }
  state.counters["frames_per_s"] = frames_per_s;
  state.counters["tracker_fps_reading"] = reading;
}
BENCHMARK(BM_TrackerRateOverHttp)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
