#pragma once
// Where the player's blocks go. A sink is opened with the track's rate and channel count, takes one
// block of interleaved 32-bit float frames per write and returns once the block has been taken (a
// device paces the player this way), and is closed at the end of a playback. Errors throw
// std::runtime_error; the player then hands the track to the fallback player.
//
// Stand-ins for machines without a sound card are chosen with SOMNARA_AUDIO_OUT:
//   wav:<file>  every block, after the gain, appended to a float WAV file, paced in real time
//   null        blocks taken in real time and discarded
// Without it the default output device is used through PortAudio.
#include "common/clock.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace somnara {

class AudioSink {
 public:
  virtual ~AudioSink() = default;
  virtual void open(int sample_rate, int channels) = 0;
  virtual void write(std::span<const float> interleaved) = 0;
  virtual void close() = 0;
};

using SinkFactory = std::function<std::unique_ptr<AudioSink>()>;

// Paces writes with `clock` (sleep_for): real time on the system clock, instant on a manual one.
class NullSink : public AudioSink {
 public:
  explicit NullSink(std::shared_ptr<Clock> clock);
  void open(int sample_rate, int channels) override;
  void write(std::span<const float> interleaved) override;
  void close() override {}

 protected:
  void pace(size_t frames);
  std::shared_ptr<Clock> clock_;
  int rate_ = 0, channels_ = 0;
  double deadline_ = 0;  // monotonic time the written audio reaches
};

// Each open starts the file anew; the header is kept valid after every block.
class WavFileSink : public NullSink {
 public:
  WavFileSink(std::filesystem::path file, std::shared_ptr<Clock> clock);
  ~WavFileSink() override;
  void open(int sample_rate, int channels) override;
  void write(std::span<const float> interleaved) override;
  void close() override;

 private:
  std::filesystem::path file_;
  int fd_ = -1;
  size_t data_bytes_ = 0;
};

// The default output device. Holds a PortAudioSession while open; open, start, stop and close run
// under portaudio_mutex(), while the blocking write runs outside it, so a write never stalls the
// microphone's device switching.
class PortAudioSink : public AudioSink {
 public:
  PortAudioSink();
  ~PortAudioSink() override;
  void open(int sample_rate, int channels) override;
  void write(std::span<const float> interleaved) override;
  void close() override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The sink the environment asks for (SOMNARA_AUDIO_OUT), else PortAudio.
SinkFactory sink_factory_from_environment(std::shared_ptr<Clock> clock);

// Settled once per process: a stand-in output was chosen, or PortAudio could be initialised.
bool has_audio_output();

}  // namespace somnara
