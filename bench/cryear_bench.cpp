// One inference step of the audio detector: the band-pass and level of a 0.975 s window, then the
// classifier call. Run by hand: build/bench/bench_cryear. The step with the real classifier reads the
// model that ships (models/yamnet.pt of the checkout), or the file named by CRYEAR_BENCH_MODEL
// (whichever of .pt and .tflite this build reads), and reports the median and the 99th percentile
// of the step per window besides the mean.
#include "cryear/audio_cry_detector.hpp"
#include "source_dir.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>

using namespace somnara;

namespace {

std::vector<float> room_noise(size_t n) {
  std::mt19937 gen(3);
  std::uniform_real_distribution<float> d(-0.2f, 0.2f);
  std::vector<float> v(n);
  for (auto& x : v) x = d(gen);
  return v;
}

class FixedScores final : public AudioClassifier {
 public:
  std::vector<float> classify(std::span<const float> waveform) override {
    std::vector<float> s(kClasses, 0.0f);
    s[20] = waveform.empty() ? 0.0f : 0.3f;
    return s;
  }
};

void fill(AudioCryDetector& det) {
  const auto noise = room_noise(AudioCryDetector::kBufferSize);
  det.handle_audio_block(noise, noise.size(), 1);
}

void BM_BandpassAndLevel(benchmark::State& state) {
  const auto sos = dsp::butterworth_bandpass(4, 250.0, 3800.0, 16000.0);
  const auto window = room_noise(AudioCryDetector::kBufferSize);
  for (auto _ : state) {
    auto filtered = dsp::sosfilt(sos, window);
    benchmark::DoNotOptimize(dsp::rms(filtered));
  }
}
BENCHMARK(BM_BandpassAndLevel)->Unit(benchmark::kMicrosecond);

// The step's own work around a classifier that answers at once.
void BM_InferenceStepOwnWork(benchmark::State& state) {
  AudioCryDetector det("unused", {.input = std::make_shared<FakeAudioInput>(),
                                  .load_classifier = [](const std::string&) { return std::make_unique<FixedScores>(); }});
  fill(det);
  for (auto _ : state) det.inference_step();
}
BENCHMARK(BM_InferenceStepOwnWork)->Unit(benchmark::kMicrosecond);

// What the microphone plays: the synthetic infant cry beside the project (../shared), else room noise.
std::vector<float> playing() {
  const char* shared = std::getenv("SOMNARA_SHARED_DIR");
  const std::filesystem::path dir = shared && *shared ? std::filesystem::path(shared)
                                                      : std::filesystem::path(bench_source_dir()) / ".." / "shared";
  const std::filesystem::path cry = dir / "models" / "sounds" / "synthetic_infant_cry.wav";
  if (std::filesystem::exists(cry)) return read_wav(cry).samples;
  return room_noise(16000 * 6);
}

double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

// The step as the inference thread runs it: a new 0.2 s block, then the step on the rolling window.
void BM_InferenceStepWithModel(benchmark::State& state) {
  const char* given = std::getenv("CRYEAR_BENCH_MODEL");
  const std::string model = given && *given ? std::string(given)
                                            : (std::filesystem::path(bench_source_dir()) / "models" / "yamnet.pt").string();
  AudioCryDetector det(model, {.input = std::make_shared<FakeAudioInput>()});
  if (!det.has_classifier()) {
    state.SkipWithError(("the model did not load: " + det.classifier_problem()).c_str());
    return;
  }
  const std::vector<float> sound = playing();
  size_t pos = 0;
  std::vector<float> block(det.block_frames());
  auto next_block = [&] {
    for (float& x : block) {
      x = sound[pos];
      pos = (pos + 1) % sound.size();
    }
    det.handle_audio_block(block, block.size(), 1);
  };
  for (int i = 0; i < 5; ++i) next_block();
  std::vector<double> ms;
  for (auto _ : state) {
    state.PauseTiming();
    next_block();
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    det.inference_step();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  state.counters["median_ms"] = percentile(ms, 0.5);
  state.counters["p99_ms"] = percentile(ms, 0.99);
  state.counters["max_ms"] = *std::max_element(ms.begin(), ms.end());
  state.SetLabel(std::to_string(ms.size()) + " windows, " + det.top_sound_label());
}
// Enough windows for a 99th percentile; the first window (the runtime's own first-run work) counts.
BENCHMARK(BM_InferenceStepWithModel)->Unit(benchmark::kMillisecond)->Iterations(600);

}  // namespace

BENCHMARK_MAIN();
