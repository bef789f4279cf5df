#pragma once
// The microphone layer: devices are listed and input streams opened through an AudioInput.
// portaudio_input() talks to the sound card; FakeAudioInput plays generated blocks or a WAV file
// (tests, demonstrations, machines without a sound card).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace somnara {

struct AudioDeviceInfo {
  int index = 0;
  std::string name;
  int max_input_channels = 0;
  int max_output_channels = 0;
};

struct AudioStreamParams {
  std::optional<int> device;  // empty: the system's default input
  int channels = 1;
  int sample_rate = 16000;
  size_t frames_per_block = 3200;
};

// Called on the driver's thread for every block: interleaved float samples, frames x channels, and
// the driver's status flags (overflow and the like).
using AudioBlockHandler =
    std::function<void(std::span<const float> interleaved, size_t frames, int channels, unsigned long flags)>;

// Any failure of the audio layer: no device, a device that cannot be opened, a driver error.
class AudioDeviceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class AudioStream {
 public:
  virtual ~AudioStream() = default;  // closes the stream when still open
  virtual void start() = 0;          // throws AudioDeviceError
  virtual void stop() = 0;           // no effect on a stopped or closed stream
  // Stops when needed and releases the device; once it returns the handler is never called again.
  virtual void close() = 0;
};

class AudioInput {
 public:
  virtual ~AudioInput() = default;
  // Every device the audio host knows, input and output alike, in index order.
  virtual std::vector<AudioDeviceInfo> devices() = 0;
  // Opens (does not start) an input stream. Throws AudioDeviceError.
  virtual std::unique_ptr<AudioStream> open(const AudioStreamParams& params, AudioBlockHandler handler) = 0;
};

// The sound card through PortAudio. Each call takes the process-wide PortAudio lock; an open stream
// keeps the library initialised, and a listing with no stream open sees newly plugged devices.
std::shared_ptr<AudioInput> portaudio_input();

// Mono samples of a WAV file (its first channel), read by the common WAV reader.
struct WavData {
  std::vector<float> samples;
  int sample_rate = 0;
};
WavData read_wav(const std::filesystem::path& path);  // throws std::runtime_error

// What a WAV file played in place of a microphone holds.
struct PlayedWav {
  int sample_rate = 0;
  int channels = 0;
  uint64_t frames = 0;
};

// A pretend audio host. Blocks reach started streams either from deliver(), on the caller's thread
// (tests), or from a playback thread per started stream that paces a source in real time.
class FakeAudioInput : public AudioInput {
 public:
  // Fills `out` (frames x channels samples) with the next block of the source.
  using BlockSource = std::function<void(std::span<float> out)>;

  // One default microphone, "Fake microphone" (index 0, one input channel), unless devices are given.
  explicit FakeAudioInput(std::optional<std::vector<AudioDeviceInfo>> devices = std::nullopt);
  ~FakeAudioInput() override;

  std::vector<AudioDeviceInfo> devices() override;
  std::unique_ptr<AudioStream> open(const AudioStreamParams& params, AudioBlockHandler handler) override;

  void set_devices(std::vector<AudioDeviceInfo> devices);
  // Makes open() (for one device, or for every device when empty), start() or devices() fail.
  void fail_open(std::optional<int> device, std::string error);
  void fail_start(std::string error);
  void fail_devices(std::string error);
  void clear_failures();

  // Plays the source on a thread of its own in every stream started from now on.
  void set_source(BlockSource source);
  // Plays a WAV file in a loop, at `rate` samples a second in one channel (the detector's
  // capture): the file is read block by block as it plays, its channels mixed down to their mean
  // and its own rate resampled. Throws std::runtime_error for a file that is no WAV file the
  // common reader takes, or holds no sound. Returns what the file holds.
  PlayedWav play_wav(const std::filesystem::path& path, int rate = 16000);
  // A steady sine tone at 16 kHz sampling (plus optional white noise), a simple stand-in for a room.
  void play_tone(double freq_hz, double amplitude, double noise_amplitude = 0.0);

  // Hands one block to every started stream, on this thread, as a driver would; handlers must not
  // call back into this object. Returns how many streams got it.
  int deliver(std::span<const float> interleaved, int channels = 1, unsigned long flags = 0);

  // Every successful open so far, in order, and the number of streams now started.
  std::vector<AudioStreamParams> opened() const;
  int started_streams() const;
  int open_streams() const;

 private:
  class Stream;
  friend class Stream;
  int deliver_locked(Stream* only, std::span<const float> interleaved, int channels, unsigned long flags);
  mutable std::mutex m_;
  std::vector<AudioDeviceInfo> devices_;
  std::vector<AudioStreamParams> opened_;
  std::vector<Stream*> streams_;
  std::optional<std::pair<std::optional<int>, std::string>> fail_open_;
  std::optional<std::string> fail_start_, fail_devices_;
  BlockSource source_;
};

}  // namespace somnara
