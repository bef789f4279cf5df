// Picture preparation before a Gemini request: the time it adds to every check (per image).
#include "secondlook/gemini_hybrid_verifier.hpp"

#include "bench_dir.hpp"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

using namespace somnara;

namespace {

cv::Mat frame(int level) {
  cv::Mat m(720, 1280, CV_8UC3);
  cv::randn(m, cv::Scalar::all(level), cv::Scalar::all(12));
  return m;
}

void BM_EncodeFrameJpeg(benchmark::State& state) {
  const cv::Mat f = frame(static_cast<int>(state.range(0)));
  const int max_dim = static_cast<int>(state.range(1));
  for (auto _ : state) benchmark::DoNotOptimize(GeminiHybridVerifier::_encode_frame_jpeg(f, max_dim));
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(state.range(0) < 140 ? "dark" : "bright");
}
BENCHMARK(BM_EncodeFrameJpeg)->Args({40, 768})->Args({40, 1024})->Args({180, 768})->Args({180, 1024})
    ->Unit(benchmark::kMillisecond);

void BM_EnhanceBurst(benchmark::State& state) {
  std::vector<cv::Mat> burst;
  for (int i = 0; i < 5; ++i) burst.push_back(frame(35 + i));
  for (auto _ : state) benchmark::DoNotOptimize(enhance_low_light_image(burst));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EnhanceBurst)->Unit(benchmark::kMillisecond);

// The local work of one high-risk alarm check before its request: the four-panel picture from the
// current frame, two earlier 640 x 360 frames and a face close-up, its night enhancement and the
// 1024 x 1024 JPEG. This time adds to every alarm's delay.
void BM_HighRiskCheckPicture(benchmark::State& state) {
  bench_support::BenchDir dir("somnara-bench-secondlook");
  GeminiHybridVerifier verifier(Record::object(), dir.path());  // no key: nothing is sent
  const cv::Mat now = frame(static_cast<int>(state.range(0)));
  cv::Mat older(360, 640, CV_8UC3), old(360, 640, CV_8UC3);
  cv::randn(older, cv::Scalar::all(state.range(0)), cv::Scalar::all(12));
  cv::randn(old, cv::Scalar::all(state.range(0)), cv::Scalar::all(12));
  const cv::Mat crop = now(cv::Rect(500, 200, 220, 200)).clone();
  for (auto _ : state) {
    const cv::Mat quad = verifier._create_emergency_quad_matrix(older, old, now, crop);
    benchmark::DoNotOptimize(GeminiHybridVerifier::_encode_frame_jpeg(quad, 1024));
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(state.range(0) < 140 ? "dark" : "bright");
}
BENCHMARK(BM_HighRiskCheckPicture)->Arg(40)->Arg(180)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
