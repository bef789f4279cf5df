// What the live picture stream costs the hub, with 1, 8 and 32 viewers of one 1280 x 720 camera at
// 15 frames per second, beside the floor: the same bytes at the same pace written to local sockets
// with no other work. The viewers are curl processes, so the measured CPU time (this process only)
// is the server's: waiting for pictures, encoding and sending parts.
//
// BM_MjpegViewers/N counters: cpu_ms_per_viewer_s (server CPU milliseconds per viewer per second of
// watching), server_cpu_pct (of one core), parts_per_viewer_s (pictures each viewer received per
// second), encodes_per_s (JPEG encodings per second, all viewers together), and for N > 1
// cpu_ms_per_extra_viewer_s ((cpu(N) - cpu(1)) / (N - 1)) and cpu_ratio_to_1 (cpu(N) / cpu(1)).
// BM_SocketFloor/N: floor_ms_per_viewer_s, and extra_viewer_over_floor (the viewers' cost per
// extra viewer divided by the floor per viewer; measured in the same run, so run the two together).
// BM_MemoryAfterViewerBurst: resident memory of this process with the camera running and nobody
// watching, right after 32 viewers watched for 10 s, and 10 s later. Run it on its own
// (--benchmark_filter=Memory) so the earlier benchmarks leave nothing in the figures.
#include "common/process.hpp"
#include "hubgate/app.hpp"

#include "bench_tracker.hpp"

#include <benchmark/benchmark.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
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

double resident_mb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  return 0.0;
}

constexpr double kWatchS = 4.0;
constexpr double kConnectS = 0.7;  // every viewer connected and running before the measurement

struct LiveBench {
  bench_support::BenchDir home{"somnara-live-bench"};
  const fs::path& dir = home.path();
  std::vector<cv::Mat> frames;  // one second of camera pictures
  size_t part_bytes = 0;        // a typical stream part of these pictures
  std::shared_ptr<VisionTracker> tracker;
  std::unique_ptr<App> app;
  std::atomic<long> encodes{0};
  int port = -1;
  // Per viewer count: server CPU seconds per viewer per second, and parts per viewer per second.
  std::map<int, double> cpu_per_viewer, parts_per_viewer;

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
    for (const cv::Mat& f : frames) {
      std::vector<unsigned char> jpeg;
      cv::imencode(".jpg", f, jpeg, {cv::IMWRITE_JPEG_QUALITY, 80});
      part_bytes += jpeg.size();
    }
    part_bytes = part_bytes / frames.size() + kMjpegPartPrefix.size() + 2;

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

// The camera: a new picture every 1/15 s, published as the capture loop does.
class Camera {
 public:
  explicit Camera(LiveBench& b)
      : thread_([this, &b] {
          size_t i = 0;
          auto next = std::chrono::steady_clock::now();
          while (on_) {
            const cv::Mat& f = b.frames[i++ % b.frames.size()];
            b.tracker->_publish_frames(f, f);
            next += std::chrono::microseconds(66667);
            std::this_thread::sleep_until(next);
          }
        }) {}
  ~Camera() {
    on_ = false;
    thread_.join();
  }

 private:
  std::atomic<bool> on_{true};
  std::thread thread_;
};

// Viewers that each read one stream for life_s and then report how many parts they received.
std::vector<std::unique_ptr<ChildProcess>> start_viewers(int n, double life_s, const std::string& url) {
  std::vector<std::unique_ptr<ChildProcess>> clients;
  for (int v = 0; v < n; ++v) {
    clients.push_back(ChildProcess::spawn(
        {"/bin/sh", "-c", "curl -sN --max-time " + std::to_string(life_s) + " " + url + " | grep -ac -- '^--frame'"},
        {.pipe_stdout = true}));
    if (!clients.back()) throw std::runtime_error("cannot start curl");
  }
  return clients;
}

long finish_viewers(std::vector<std::unique_ptr<ChildProcess>>& clients, double life_s) {
  long parts = 0;
  for (auto& c : clients) {
    std::string line;
    if (c->read_line(line, life_s + 10)) parts += std::atol(line.c_str());
    c->wait_for(5);
  }
  return parts;
}

void BM_MjpegViewers(benchmark::State& state) {
  LiveBench& b = bench();
  const int viewers = static_cast<int>(state.range(0));
  Camera camera(b);
  for (auto _ : state) {
    const double life_s = kConnectS + kWatchS + 0.5;
    auto clients = start_viewers(viewers, life_s, "http://127.0.0.1:" + std::to_string(b.port) + "/video_feed");
    std::this_thread::sleep_for(std::chrono::duration<double>(kConnectS));
    const long encodes0 = b.encodes;
    const double cpu0 = process_cpu_s();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(kWatchS));
    const double cpu = process_cpu_s() - cpu0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const long encodes = b.encodes - encodes0;
    const long parts = finish_viewers(clients, life_s);
    state.SetIterationTime(wall);
    const double per_viewer = cpu / viewers / wall;
    b.cpu_per_viewer[viewers] = per_viewer;
    b.parts_per_viewer[viewers] = static_cast<double>(parts) / viewers / life_s;
    state.counters["cpu_ms_per_viewer_s"] = per_viewer * 1000.0;
    state.counters["server_cpu_pct"] = cpu * 100.0 / wall;
    state.counters["encodes_per_s"] = static_cast<double>(encodes) / wall;
    state.counters["parts_per_viewer_s"] = b.parts_per_viewer[viewers];
    if (viewers > 1 && b.cpu_per_viewer.count(1)) {
      const double one = b.cpu_per_viewer[1];
      state.counters["cpu_ms_per_extra_viewer_s"] = (per_viewer * viewers - one) / (viewers - 1) * 1000.0;
      state.counters["cpu_ratio_to_1"] = per_viewer * viewers / one;
    }
  }
}

// A listening socket that answers every connection with an endless chunked body of parts of
// part_bytes each, parts_per_s of them a second, each written whole by one send.
class FloorServer {
 public:
  FloorServer(size_t part_bytes, double parts_per_s) : period_(1.0 / parts_per_s) {
    std::string part(part_bytes, 'x');  // prefix, picture bytes, CR LF
    part.replace(0, kMjpegPartPrefix.size(), kMjpegPartPrefix);
    part.replace(part.size() - 2, 2, "\r\n");
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    chunk_ = size + part + "\r\n";
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0)
      throw std::runtime_error("floor server cannot listen");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        writers_.emplace_back([this, c] { serve(c); });
      }
    });
  }
  ~FloorServer() {
    on_ = false;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
    for (auto& t : writers_) t.join();
  }
  int port() const { return port_; }

 private:
  void serve(int c) {
    char req[4096];
    (void)!::recv(c, req, sizeof req, 0);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=frame\r\n"
                             "Transfer-Encoding: chunked\r\n\r\n";
    bool ok = ::send(c, head.data(), head.size(), MSG_NOSIGNAL) > 0;
    auto next = std::chrono::steady_clock::now();
    while (ok && on_) {
      for (size_t at = 0; ok && at < chunk_.size();) {
        const ssize_t n = ::send(c, chunk_.data() + at, chunk_.size() - at, MSG_NOSIGNAL);
        ok = n > 0;
        at += ok ? static_cast<size_t>(n) : 0;
      }
      next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(period_));
      std::this_thread::sleep_until(next);
    }
    ::close(c);
  }
  const double period_;
  std::string chunk_;
  int fd_ = -1, port_ = 0;
  std::atomic<bool> on_{true};
  std::thread acceptor_;
  std::vector<std::thread> writers_;  // only the acceptor adds, and it is joined first
};

void BM_SocketFloor(benchmark::State& state) {
  LiveBench& b = bench();
  const int viewers = static_cast<int>(state.range(0));
  const double rate = b.parts_per_viewer.count(viewers) ? b.parts_per_viewer[viewers] : 15.0;
  FloorServer floor(b.part_bytes, rate);
  for (auto _ : state) {
    const double life_s = kConnectS + kWatchS + 0.5;
    auto clients = start_viewers(viewers, life_s, "http://127.0.0.1:" + std::to_string(floor.port()) + "/");
    std::this_thread::sleep_for(std::chrono::duration<double>(kConnectS));
    const double cpu0 = process_cpu_s();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(kWatchS));
    const double cpu = process_cpu_s() - cpu0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const long parts = finish_viewers(clients, life_s);
    state.SetIterationTime(wall);
    const double per_viewer = cpu / viewers / wall;
    state.counters["floor_ms_per_viewer_s"] = per_viewer * 1000.0;
    state.counters["parts_per_viewer_s"] = static_cast<double>(parts) / viewers / life_s;
    if (viewers > 1 && b.cpu_per_viewer.count(1) && b.cpu_per_viewer.count(viewers)) {
      const double extra = (b.cpu_per_viewer[viewers] * viewers - b.cpu_per_viewer[1]) / (viewers - 1);
      state.counters["extra_viewer_over_floor"] = extra / per_viewer;
    }
  }
}

void BM_MemoryAfterViewerBurst(benchmark::State& state) {
  LiveBench& b = bench();
  Camera camera(b);
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double idle = resident_mb();
    const double life_s = 10.0;
    auto clients = start_viewers(32, life_s, "http://127.0.0.1:" + std::to_string(b.port) + "/video_feed");
    finish_viewers(clients, life_s);
    const double after = resident_mb();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const double later = resident_mb();
    state.SetIterationTime(life_s + 13.0);
    state.counters["rss_idle_mb"] = idle;
    state.counters["rss_after_32_viewers_mb"] = after;
    state.counters["rss_10s_later_mb"] = later;
    state.counters["growth_pct"] = (later - idle) * 100.0 / idle;
  }
}

}  // namespace

BENCHMARK(BM_MjpegViewers)->Arg(1)->Arg(8)->Arg(32)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_SocketFloor)->Arg(1)->Arg(8)->Arg(32)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_MemoryAfterViewerBurst)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
