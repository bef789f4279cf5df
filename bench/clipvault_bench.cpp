// Costs of the event recorder: a default-length clip (10 s pre-roll + 20 s post-roll at 1280 x 720,
// 15 fps, with sound) streamed through the real ffmpeg on a hand-driven clock, so the figure is the
// encoding work a clip costs; what add_video_frame costs the capture thread per frame (the JPEG of
// the pre-roll) and how many bytes a frame keeps.
#include "bench_dir.hpp"
#include "clipvault/clip_vault.hpp"
#include "common/log.hpp"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>

using namespace somnara;
using somnara::bench_support::BenchDir;

namespace {

std::vector<cv::Mat> moving_frames(int n) {
  std::vector<cv::Mat> frames;
  for (int i = 0; i < n; ++i) {
    cv::Mat f(720, 1280, CV_8UC3, cv::Scalar(30, 50, 70));
    cv::randu(f(cv::Rect(0, 0, 1280, 80)), 0, 255);  // some texture, as a real room has
    cv::circle(f, cv::Point(100 + i * 2, 360), 60, cv::Scalar(200, 180, 160), cv::FILLED);
    frames.push_back(f);
  }
  return frames;
}

// A camera-like picture: smooth light, a few shapes and the sensor's noise (a synthetic picture
// without noise would compress far better than a real room does).
cv::Mat camera_frame(int i) {
  cv::Mat f(720, 1280, CV_8UC3);
  for (int y = 0; y < f.rows; ++y) f.row(y).setTo(cv::Scalar(40 + y / 12, 50 + y / 10, 60 + y / 9));
  cv::rectangle(f, cv::Rect(300, 200, 600, 380), cv::Scalar(180, 170, 200), cv::FILLED);
  cv::circle(f, cv::Point(200 + (i * 7) % 900, 360), 70, cv::Scalar(90, 120, 200), cv::FILLED);
  cv::putText(f, "frame " + std::to_string(i), cv::Point(40, 80), cv::FONT_HERSHEY_SIMPLEX, 1.5,
              cv::Scalar(255, 255, 255), 3);
  cv::Mat noise(f.size(), CV_8SC3);
  cv::randn(noise, 0, 4);
  cv::add(f, noise, f, cv::noArray(), CV_8UC3);
  return f;
}

void BM_EncodeThirtySecondClip(benchmark::State& state) {
  BenchDir dir("clipvault-bench");
  std::vector<cv::Mat> frames;
  for (int i = 0; i < 30; ++i) frames.push_back(camera_frame(i));
  std::vector<float> block(3200);
  for (size_t i = 0; i < block.size(); ++i) block[i] = 0.2f * std::sin(i * 2 * M_PI * 440 / 16000);
  // Today: retention compares the clip file's real time with this clock.
  auto clock = std::make_shared<ManualClock>(system_clock()->now());
  set_log_sink([](const std::string&) {});
  double seconds = 0, pre_roll_bytes = 0;
  for (auto _ : state) {
    ClipVault vault(Record::object(), dir.path(), {.clock = clock});
    if (vault.ffmpeg_path().empty()) {
      state.SkipWithError("ffmpeg not installed");
      break;
    }
    const auto feed = [&](double from, double to) {
      for (double t = from; t < to; t += 1.0 / 15) {
        vault.add_video_frame(frames[static_cast<size_t>(t * 15) % frames.size()]);
        if (static_cast<int>(t * 15) % 3 == 0) vault.add_audio_samples(block);
        clock->advance(1.0 / 15);
      }
    };
    feed(0, 12);
    pre_roll_bytes += static_cast<double>(vault.pre_roll_bytes());
    const auto t0 = std::chrono::steady_clock::now();
    std::atomic<bool> done{false};
    vault.trigger_recording("prone", "", [&](const std::string&, const std::string&, const std::string&) { done = true; });
    feed(12, 32.5);
    vault.stop();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!done) state.SkipWithError("encoding failed");
  }
  set_log_sink({});
  // Time to stream and finish a clip (from its trigger) as a share of the clip's 30 s, and the
  // pre-roll's memory.
  state.counters["share_of_clip"] = seconds / state.iterations() / 30.0;
  state.counters["pre_roll_MB"] = pre_roll_bytes / state.iterations() / 1e6;
}
BENCHMARK(BM_EncodeThirtySecondClip)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_AddVideoFrame(benchmark::State& state) {
  BenchDir dir("clipvault-bench");
  auto clock = std::make_shared<ManualClock>();
  ClipVault vault(Record::object(), dir.path(), {.clock = clock});
  const cv::Mat frame = camera_frame(1);
  for (auto _ : state) {
    vault.add_video_frame(frame);
    clock->advance(1.0 / 15);
  }
  // What one 1280 x 720 picture keeps in the pre-roll (raw it is 2.76 MB).
  state.counters["kept_KB"] = static_cast<double>(vault.pre_roll_bytes()) / vault.video_buffer_times().size() / 1e3;
}
BENCHMARK(BM_AddVideoFrame)->Unit(benchmark::kMicrosecond);

void BM_GetRecordingsOfThousandClips(benchmark::State& state) {
  // Every dashboard listing walks the whole tree: 1000 clips with thumbnails over 20 date folders.
  BenchDir dir("clipvault-bench");
  ClipVault vault(Record::object(), dir.path());
  for (int i = 0; i < 1000; ++i) {
    char name[96];
    std::snprintf(name, sizeof name, "2025-03-%02d/%02dh%02dp09_den_%02dh%02dp39_cry_%04d", 1 + i % 20, i % 24,
                  i % 60, i % 24, i % 60, i);
    const fs::path base = vault.recordings_dir() / name;
    fs::create_directories(base.parent_path());
    for (const char* ext : {".mp4", ".jpg"}) {
      FILE* f = std::fopen((base.string() + ext).c_str(), "w");
      std::fputs("x", f);
      std::fclose(f);
    }
  }
  for (auto _ : state) benchmark::DoNotOptimize(vault.get_recordings());
}
BENCHMARK(BM_GetRecordingsOfThousandClips)->Unit(benchmark::kMillisecond);

void BM_MontageOfTwentyFourPhotos(benchmark::State& state) {
  // The default selection at its largest: 24 moments of 1280 x 720, a 60 s video, with the lullaby.
  BenchDir dir("clipvault-bench");
  const auto frames = moving_frames(24);
  fs::create_directories(dir.path() / "moments" / "2025-03-14");
  for (size_t i = 0; i < frames.size(); ++i)
    cv::imwrite((dir.path() / "moments" / "2025-03-14" / ("moment_" + std::to_string(i) + ".jpg")).string(), frames[i]);
  fs::create_directories(dir.path() / "music");
  {
    // Ten seconds of a quiet tone as 16-bit mono WAV, looped under the video.
    FILE* f = std::fopen((dir.path() / "music" / "Nhac_ru_Sorlen_Lullaby.wav").string().c_str(), "wb");
    const uint32_t n = 160000, data = n * 2, riff = 36 + data, fmt = 16, rate = 16000, byte_rate = 32000;
    const uint16_t pcm = 1, mono = 1, align = 2, bits = 16;
    std::fwrite("RIFF", 1, 4, f), std::fwrite(&riff, 4, 1, f), std::fwrite("WAVEfmt ", 1, 8, f);
    std::fwrite(&fmt, 4, 1, f), std::fwrite(&pcm, 2, 1, f), std::fwrite(&mono, 2, 1, f), std::fwrite(&rate, 4, 1, f);
    std::fwrite(&byte_rate, 4, 1, f), std::fwrite(&align, 2, 1, f), std::fwrite(&bits, 2, 1, f);
    std::fwrite("data", 1, 4, f), std::fwrite(&data, 4, 1, f);
    for (uint32_t i = 0; i < n; ++i) {
      const int16_t v = static_cast<int16_t>(3000 * std::sin(i * 2 * M_PI * 330 / 16000));
      std::fwrite(&v, 2, 1, f);
    }
    std::fclose(f);
  }
  ClipVault vault(Record::object(), dir.path());
  if (vault.ffmpeg_path().empty()) {
    state.SkipWithError("ffmpeg not installed");
    return;
  }
  set_log_sink([](const std::string&) {});
  for (auto _ : state) {
    const MontageResult r = vault.create_montage_video();
    fs::remove(vault.recordings_dir() / r.filename);
    fs::remove(vault.recordings_dir() / fs::path(r.filename).replace_extension(".jpg"));
  }
  set_log_sink({});
}
BENCHMARK(BM_MontageOfTwentyFourPhotos)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
