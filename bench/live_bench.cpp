// CPU time the hub spends per viewer of the live picture stream, with 1, 8 and 32 viewers of one
// 1280 x 720 camera at 15 frames per second. The viewers are curl processes, so the measured CPU
// time (this process only) is the server's: fetching frames, encoding and sending parts.
//
// Counters: cpu_ms_per_viewer_s (server CPU milliseconds per viewer per second of watching),
// server_cpu_pct (of one core), parts_per_viewer_s (pictures each viewer received per second) and
// encodes_per_s (JPEG encodings per second, for all viewers together).
#include "common/process.hpp"
#include "hubgate/app.hpp"

#include "bench_tracker.hpp"

#include <benchmark/benchmark.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

using namespace somnara;
namespace fs = std::filesystem;

namespace {

double process_cpu_s() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct LiveBench {
  bench_support::BenchDir home{"somnara-live-bench"};
  const fs::path& dir = home.path();
  std::vector<cv::Mat> frames;  // one second of camera pictures
  std::shared_ptr<VisionTracker> tracker;
  std::unique_ptr<App> app;
  std::atomic<long> encodes{0};
  int port = -1;

  LiveBench() {
    const fs::path video = dir / "camera.mp4";
    ProcessResult r = run_process({.argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                            "testsrc2=size=1280x720:rate=15", "-t", "1", "-c:v", "libx264", "-preset",
                                            "ultrafast", "-pix_fmt", "yuv420p", video.string()},
                                   .timeout_s = 120});
    if (!r.success()) throw std::runtime_error("ffmpeg could not make the test video: " + r.err);
    cv::VideoCapture cap(video.string());
    for (cv::Mat f; cap.read(f);) frames.push_back(f.clone());
    if (frames.empty()) throw std::runtime_error("no frames in the test video");

    fs::create_directories(dir / "models");
    std::ofstream(dir / "models" / "yolov8n-pose.pt") << "stand-in";
    tracker = bench_support::make_bench_tracker(dir);

    LiveMediaOptions live;
    live.encode_jpeg = [this](const cv::Mat& frame, int quality, std::vector<unsigned char>& out) {
      ++encodes;
      return cv::imencode(".jpg", frame, out, {cv::IMWRITE_JPEG_QUALITY, quality});
    };
    app = create_app({.vision_tracker = tracker, .config_path = dir / "config.json", .live = std::move(live)});
    port = app->start("127.0.0.1", 0);
    if (port <= 0) throw std::runtime_error("cannot serve");
  }
  ~LiveBench() {
    app.reset();
    tracker.reset();
  }
};

LiveBench& bench() {
  static LiveBench b;
  return b;
}

void BM_MjpegViewers(benchmark::State& state) {
  LiveBench& b = bench();
  const int viewers = static_cast<int>(state.range(0));
  const double watch_s = 4.0;

  // The camera: a new picture every 1/15 s, published as the capture loop does.
  std::atomic<bool> camera_on{true};
  std::thread camera([&] {
    size_t i = 0;
    auto next = std::chrono::steady_clock::now();
    while (camera_on) {
      const cv::Mat& f = b.frames[i++ % b.frames.size()];
      b.tracker->_publish_frames(f, f);
      next += std::chrono::microseconds(66667);
      std::this_thread::sleep_until(next);
    }
  });

  for (auto _ : state) {
    // Each viewer watches for a fixed time and counts the parts it received (one "--frame" line each).
    const double life_s = 0.7 + watch_s + 0.5;
    std::vector<std::unique_ptr<ChildProcess>> clients;
    for (int v = 0; v < viewers; ++v) {
      clients.push_back(ChildProcess::spawn(
          {"/bin/sh", "-c",
           "curl -sN --max-time " + std::to_string(life_s) + " http://127.0.0.1:" + std::to_string(b.port) +
               "/video_feed | grep -ac -- '^--frame'"},
          {.pipe_stdout = true}));
      if (!clients.back()) throw std::runtime_error("cannot start curl");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(700));  // every viewer connected and running
    const long encodes0 = b.encodes;
    const double cpu0 = process_cpu_s();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(watch_s));
    const double cpu = process_cpu_s() - cpu0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const long encodes = b.encodes - encodes0;
    long parts = 0;
    for (auto& c : clients) {
      std::string line;
      if (c->read_line(line, life_s + 10)) parts += std::atol(line.c_str());
      c->wait_for(5);
    }
    state.SetIterationTime(wall);
    state.counters["cpu_ms_per_viewer_s"] = cpu * 1000.0 / viewers / wall;
    state.counters["server_cpu_pct"] = cpu * 100.0 / wall;
    state.counters["encodes_per_s"] = static_cast<double>(encodes) / wall;
    state.counters["parts_per_viewer_s"] = static_cast<double>(parts) / viewers / life_s;
  }
  camera_on = false;
  camera.join();
}

}  // namespace

BENCHMARK(BM_MjpegViewers)->Arg(1)->Arg(8)->Arg(32)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
