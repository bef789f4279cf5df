// The WAV reader on arbitrary files.
//
// Invariants: a file is either read or refused with std::runtime_error (nothing else escapes, no
// read past the file); what is read has a positive rate, at least one channel, whole frames only,
// no more samples than the file has bytes for, and every sample a finite value in [-1, 1]; a float
// file written from what was read reads back the same.
#include "common/wav.hpp"
#include "fuzz_check.hpp"

#include <cmath>
#include <stdexcept>

using namespace somnara;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  WavAudio audio;
  try {
    audio = read_wav_bytes(somnara::fuzz::bytes_of(data, size), "input");
  } catch (const std::runtime_error&) {
    return 0;
  }
  FUZZ_CHECK(audio.sample_rate > 0);
  FUZZ_CHECK(audio.channels > 0);
  FUZZ_CHECK(audio.samples.size() % static_cast<size_t>(audio.channels) == 0);
  FUZZ_CHECK(audio.samples.size() <= size);
  for (float v : audio.samples) FUZZ_CHECK(std::isfinite(v) && v >= -1.0f && v <= 1.0f);

  std::string file = wav_float_header(audio.sample_rate, audio.channels, audio.samples.size() * 4);
  file.append(reinterpret_cast<const char*>(audio.samples.data()), audio.samples.size() * 4);
  const WavAudio again = read_wav_bytes(file, "again");
  FUZZ_CHECK(again.sample_rate == audio.sample_rate && again.channels == audio.channels);
  FUZZ_CHECK(again.samples == audio.samples);
  return 0;
}
