#pragma once
// WAV files by their real format: 8-bit unsigned, 16-, 24- and 32-bit integer PCM and 32-bit float,
// plain or with the extensible header, every channel kept. The one WAV parser of the project.
//
// A header is checked before anything is sized from it: a rate outside kWavRates, more than
// kWavMaxChannels channels or a frame wider than its samples need is refused as damaged (a rate
// of 2e9 once made a 400 MB block of a player's 50 ms).
//
//   WavStream track(path);                      // only the header is read
//   std::vector<float> block(track.channels() * 2205);
//   while (size_t n = track.read(block.data(), 2205)) play(block.data(), n);
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace somnara {

inline constexpr int kWavMinRate = 1000;
inline constexpr int kWavMaxRate = 384000;
inline constexpr int kWavMaxChannels = 8;

// What a WAV header says, checked.
struct WavFormat {
  int sample_rate = 0;
  int channels = 0;
  int bits = 0;               // per sample: 8, 16, 24 or 32
  bool is_float = false;      // 32-bit float samples
  size_t frame_bytes = 0;     // one frame in the file (the header's block alignment)
  uint64_t data_offset = 0;   // where the samples begin in the file
  uint64_t data_bytes = 0;    // bytes of samples the file really holds (never past its end)
  uint64_t frames() const { return frame_bytes ? data_bytes / frame_bytes : 0; }
};

// Reads a header through `read_at(offset, size)`, which returns up to `size` bytes at `offset`
// (fewer at the end of the file); `file_size` bounds every chunk. Throws std::runtime_error naming
// `name` for a file that is no WAV file, is damaged or holds an encoding other than those above.
WavFormat parse_wav_header(const std::function<std::string(uint64_t offset, size_t size)>& read_at,
                           uint64_t file_size, const std::string& name);

// Turns `frames` whole frames of raw sample bytes into floats in [-1, 1] (float files clamped,
// NaN as 0), interleaved.
void wav_to_float(const unsigned char* raw, size_t frames, const WavFormat& format, float* out);

struct WavAudio {
  int sample_rate = 0;
  int channels = 0;
  std::vector<float> samples;  // interleaved frames, each value in [-1, 1] (float files clamped, NaN as 0)
  size_t frames() const { return channels > 0 ? samples.size() / static_cast<size_t>(channels) : 0; }
};

// Reads the whole file. Throws std::runtime_error for a file that cannot be read, is no WAV file,
// or holds an encoding other than those above (compressed audio, for one). Meant for short
// recordings: a long track is read with WavStream.
WavAudio read_wav_file(const std::filesystem::path& path);
// The same for a file already in memory; `name` stands for it in the error messages.
WavAudio read_wav_bytes(std::string_view file, const std::string& name);

// A WAV file read block by block: only the header at opening, then as many frames as asked for,
// so a track of any length costs one block of memory.
class WavStream {
 public:
  // Opens the file and reads its header; throws std::runtime_error as parse_wav_header does.
  explicit WavStream(const std::filesystem::path& path);
  ~WavStream();
  WavStream(const WavStream&) = delete;
  WavStream& operator=(const WavStream&) = delete;
  const WavFormat& format() const { return format_; }
  int sample_rate() const { return format_.sample_rate; }
  int channels() const { return format_.channels; }
  uint64_t frames() const { return format_.frames(); }
  // Reads up to `max_frames` frames from the current position into `out` (room for max_frames x
  // channels floats); returns the frames read, 0 at the end (or when the file was cut short).
  size_t read(float* out, size_t max_frames);
  // Back to the first frame.
  void rewind() { position_ = 0; }

 private:
  // Up to n bytes at offset, fewer at the end of the file (or on a read error).
  std::string read_at(uint64_t offset, size_t n) const;
  int fd_ = -1;
  std::string name_;
  WavFormat format_;
  uint64_t position_ = 0;  // frames already read
};

// Writes 32-bit float samples (interleaved) as a WAV file.
void write_wav_float(const std::filesystem::path& path, const std::vector<float>& samples, int sample_rate,
                     int channels);

// The 44-byte header of a float WAV file holding `data_bytes` of samples (for writers that stream).
std::string wav_float_header(int sample_rate, int channels, size_t data_bytes);

}  // namespace somnara
