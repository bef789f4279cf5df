// One inference step of the audio detector: the band-pass and level of a 0.975 s window, then the
// classifier call. Run by hand: build/bench/bench_cryear. With CRYEAR_BENCH_MODEL set to a model
// file (models/yamnet.pt or .tflite, whichever this build reads) the real classifier is measured too.
#include "cryear/audio_cry_detector.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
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

void BM_InferenceStepWithModel(benchmark::State& state) {
  const char* model = std::getenv("CRYEAR_BENCH_MODEL");
  if (!model || !*model) {
    state.SkipWithError("set CRYEAR_BENCH_MODEL to a model file to measure the classifier");
    return;
  }
  AudioCryDetector det(model, {.input = std::make_shared<FakeAudioInput>()});
  if (!det.has_classifier()) {
    state.SkipWithError("the model did not load");
    return;
  }
  fill(det);
  for (auto _ : state) det.inference_step();
}
BENCHMARK(BM_InferenceStepWithModel)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
