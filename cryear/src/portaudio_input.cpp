// The sound card through PortAudio.
#include "cryear/audio_input.hpp"

#include "common/portaudio_session.hpp"

#include <portaudio.h>

namespace somnara {

namespace {

using PaLock = std::lock_guard<std::recursive_mutex>;

std::string pa_error(PaError e) { return "PortAudio: " + portaudio_error_text(e); }

class PortAudioStream final : public AudioStream {
 public:
  PortAudioStream(AudioBlockHandler handler, int channels)
      : session_(std::make_unique<PortAudioSession>()), handler_(std::move(handler)), channels_(channels) {}
  ~PortAudioStream() override {
    try {
      close();
    } catch (...) {
    }
  }

  void open(const PaStreamParameters& in, double rate, unsigned long frames) {
    const PaError e = Pa_OpenStream(&stream_, &in, nullptr, rate, frames, paNoFlag, &PortAudioStream::callback, this);
    if (e != paNoError) {
      stream_ = nullptr;
      throw AudioDeviceError(pa_error(e));
    }
  }

  void start() override {
    PaLock lock(portaudio_mutex());
    if (!stream_) throw AudioDeviceError("stream is closed");
    if (Pa_IsStreamActive(stream_) == 1) return;
    const PaError e = Pa_StartStream(stream_);
    if (e != paNoError) throw AudioDeviceError(pa_error(e));
  }

  void stop() override {
    PaLock lock(portaudio_mutex());
    if (!stream_ || Pa_IsStreamStopped(stream_) == 1) return;
    const PaError e = Pa_StopStream(stream_);
    if (e != paNoError) throw AudioDeviceError(pa_error(e));
  }

  void close() override {
    PaLock lock(portaudio_mutex());
    if (!stream_) return;
    PaStream* s = stream_;
    stream_ = nullptr;  // never used again, even when closing reports an error
    const PaError e = Pa_CloseStream(s);  // stops first when needed and waits for the callback
    session_.reset();
    if (e != paNoError) throw AudioDeviceError(pa_error(e));
  }

 private:
  // Runs on PortAudio's thread: nothing may escape into the driver.
  static int callback(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                      PaStreamCallbackFlags flags, void* user) noexcept {
    auto* self = static_cast<PortAudioStream*>(user);
    try {
      if (input) {
        const auto* samples = static_cast<const float*>(input);
        self->handler_(std::span<const float>(samples, frames * static_cast<size_t>(self->channels_)), frames,
                       self->channels_, flags);
      }
    } catch (...) {
    }
    return paContinue;
  }

  std::unique_ptr<PortAudioSession> session_;  // keeps the library up while the stream exists
  AudioBlockHandler handler_;
  int channels_;
  PaStream* stream_ = nullptr;
};

class PortAudioInput final : public AudioInput {
 public:
  std::vector<AudioDeviceInfo> devices() override {
    PaLock lock(portaudio_mutex());
    PortAudioSession session;
    const PaDeviceIndex n = Pa_GetDeviceCount();
    if (n < 0) throw AudioDeviceError(pa_error(n));
    std::vector<AudioDeviceInfo> out;
    for (PaDeviceIndex i = 0; i < n; ++i) {
      const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
      if (!info) continue;
      out.push_back({.index = i,
                     .name = info->name ? info->name : "",
                     .max_input_channels = info->maxInputChannels,
                     .max_output_channels = info->maxOutputChannels});
    }
    return out;
  }

  std::unique_ptr<AudioStream> open(const AudioStreamParams& params, AudioBlockHandler handler) override {
    PaLock lock(portaudio_mutex());
    auto stream = std::make_unique<PortAudioStream>(std::move(handler), params.channels);
    const PaDeviceIndex count = Pa_GetDeviceCount();
    if (count < 0) throw AudioDeviceError(pa_error(count));
    PaDeviceIndex device = params.device ? static_cast<PaDeviceIndex>(*params.device) : Pa_GetDefaultInputDevice();
    if (!params.device && device == paNoDevice) throw AudioDeviceError("không tìm thấy micro nào trên máy");
    if (device < 0 || device >= count) throw AudioDeviceError("không có thiết bị âm thanh số " + std::to_string(device));
    const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
    if (!info || info->maxInputChannels < params.channels)
      throw AudioDeviceError("thiết bị âm thanh số " + std::to_string(device) + " không thu được âm thanh");
    PaStreamParameters in{};
    in.device = device;
    in.channelCount = params.channels;
    in.sampleFormat = paFloat32;
    in.suggestedLatency = info->defaultLowInputLatency;
    in.hostApiSpecificStreamInfo = nullptr;
    stream->open(in, params.sample_rate, static_cast<unsigned long>(params.frames_per_block));
    return stream;
  }
};

}  // namespace

std::shared_ptr<AudioInput> portaudio_input() { return std::make_shared<PortAudioInput>(); }

}  // namespace somnara
