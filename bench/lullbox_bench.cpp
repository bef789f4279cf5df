// The lullaby player's per-block work and the decoding of a long track.
//   block: one gain step with a detector status plus the scaling of 2205 stereo frames (50 ms at
//          44.1 kHz); "share_of_block" is the time as a fraction of the block's 50 ms.
//   decode: a 10-minute 44.1 kHz stereo 16-bit WAV read into floats; "decoded_bytes" is the memory
//          the player holds for it.
#include "bench_dir.hpp"

#include "common/record.hpp"
#include "common/wav.hpp"
#include "lullbox/gain.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <fstream>
#include <vector>

using namespace somnara;

static void BM_LullboxBlock(benchmark::State& state) {
  constexpr size_t kFrames = 2205, kChannels = 2;
  std::vector<float> track(kFrames * kChannels * 20);
  for (size_t i = 0; i < track.size(); ++i) track[i] = static_cast<float>((i % 200) / 100.0 - 1.0);
  std::vector<float> block(kFrames * kChannels);
  GainState s;
  s.is_playing = true;
  s.play_started_at = 0;
  double now = 10;
  size_t cursor = 0;
  for (auto _ : state) {
    const Record status{{"volume", 31.5}, {"is_crying", false}};  // what the detector hands over each step
    gain_step(s, 0.05, &status, now);
    now += 0.05;
    if (now > 200) now = 10;  // stay clear of the fade-out
    const float gain = static_cast<float>(s.current_gain);
    const float* src = track.data() + cursor * kChannels;
    for (size_t i = 0; i < block.size(); ++i) block[i] = src[i] * gain;
    cursor = (cursor + kFrames) % (track.size() / kChannels - kFrames);
    benchmark::DoNotOptimize(block.data());
    benchmark::ClobberMemory();
  }
  state.counters["share_of_block"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 0.05, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LullboxBlock);

static void BM_LullboxDecodeTenMinutes(benchmark::State& state) {
  bench_support::BenchDir dir("bench-lullbox");
  const auto path = dir.path() / "ten_minutes.wav";
  constexpr uint32_t kRate = 44100, kChannels = 2, kSeconds = 600;
  const uint32_t data_bytes = kRate * kChannels * 2 * kSeconds;
  {
    std::ofstream f(path, std::ios::binary);
    auto put = [&](uint32_t v, int n) {
      for (int i = 0; i < n; ++i) f.put(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    f << "RIFF";
    put(36 + data_bytes, 4);
    f << "WAVEfmt ";
    put(16, 4);
    put(1, 2);
    put(kChannels, 2);
    put(kRate, 4);
    put(kRate * kChannels * 2, 4);
    put(kChannels * 2, 2);
    put(16, 2);
    f << "data";
    put(data_bytes, 4);
    std::vector<int16_t> second(kRate * kChannels);
    for (size_t i = 0; i < second.size(); ++i) second[i] = static_cast<int16_t>((i * 37) % 20000 - 10000);
    for (uint32_t s = 0; s < kSeconds; ++s)
      f.write(reinterpret_cast<const char*>(second.data()), static_cast<std::streamsize>(second.size() * 2));
  }
  size_t bytes = 0;
  for (auto _ : state) {
    WavAudio w = read_wav_file(path);
    bytes = w.samples.size() * sizeof(float);
    benchmark::DoNotOptimize(w.samples.data());
  }
  state.counters["decoded_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_LullboxDecodeTenMinutes)->Unit(benchmark::kMillisecond)->Iterations(2);

BENCHMARK_MAIN();
