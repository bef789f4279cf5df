#pragma once
// WAV files by their real format: 8-bit unsigned, 16-, 24- and 32-bit integer PCM and 32-bit float,
// plain or with the extensible header, every channel kept. The one WAV parser of the project.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace somnara {

struct WavAudio {
  int sample_rate = 0;
  int channels = 0;
  std::vector<float> samples;  // interleaved frames, each value in [-1, 1] (float files clamped, NaN as 0)
  size_t frames() const { return channels > 0 ? samples.size() / static_cast<size_t>(channels) : 0; }
};

// Reads the whole file. Throws std::runtime_error for a file that cannot be read, is no WAV file,
// or holds an encoding other than those above (compressed audio, for one).
WavAudio read_wav_file(const std::filesystem::path& path);
// The same for a file already in memory; `name` stands for it in the error messages.
WavAudio read_wav_bytes(std::string_view file, const std::string& name);

// Writes 32-bit float samples (interleaved) as a WAV file.
void write_wav_float(const std::filesystem::path& path, const std::vector<float>& samples, int sample_rate,
                     int channels);

// The 44-byte header of a float WAV file holding `data_bytes` of samples (for writers that stream).
std::string wav_float_header(int sample_rate, int channels, size_t data_bytes);

}  // namespace somnara
