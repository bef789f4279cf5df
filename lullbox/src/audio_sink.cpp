#include "lullbox/audio_sink.hpp"

#include "common/portaudio_session.hpp"
#include "common/wav.hpp"

#include <portaudio.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <stdexcept>
#include <unistd.h>

namespace somnara {

// ---------------------------------------------------------------------------------------------
// Paced stand-ins

NullSink::NullSink(std::shared_ptr<Clock> clock) : clock_(clock ? std::move(clock) : system_clock()) {}

void NullSink::open(int sample_rate, int channels) {
  if (sample_rate <= 0 || channels <= 0) throw std::runtime_error("invalid stream format");
  rate_ = sample_rate;
  channels_ = channels;
  deadline_ = clock_->monotonic();
}

void NullSink::pace(size_t frames) {
  deadline_ += static_cast<double>(frames) / rate_;
  const double wait = deadline_ - clock_->monotonic();
  if (wait > 0) clock_->sleep_for(wait);
}

void NullSink::write(std::span<const float> interleaved) { pace(interleaved.size() / static_cast<size_t>(channels_)); }

WavFileSink::WavFileSink(std::filesystem::path file, std::shared_ptr<Clock> clock)
    : NullSink(std::move(clock)), file_(std::move(file)) {}

WavFileSink::~WavFileSink() { close(); }

namespace {
void write_at(int fd, const std::string& bytes, off_t offset) {
  if (::pwrite(fd, bytes.data(), bytes.size(), offset) != static_cast<ssize_t>(bytes.size()))
    throw std::runtime_error(std::string("cannot write the sound file: ") + std::strerror(errno));
}
}  // namespace

void WavFileSink::open(int sample_rate, int channels) {
  close();
  NullSink::open(sample_rate, channels);
  fd_ = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0) throw std::runtime_error("cannot open " + file_.string() + ": " + std::strerror(errno));
  data_bytes_ = 0;
  write_at(fd_, wav_float_header(rate_, channels_, 0), 0);
}

void WavFileSink::write(std::span<const float> interleaved) {
  if (fd_ < 0) throw std::runtime_error("sound file not open");
  const std::string bytes(reinterpret_cast<const char*>(interleaved.data()), interleaved.size_bytes());
  write_at(fd_, bytes, static_cast<off_t>(44 + data_bytes_));
  data_bytes_ += bytes.size();
  write_at(fd_, wav_float_header(rate_, channels_, data_bytes_), 0);
  NullSink::write(interleaved);
}

void WavFileSink::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

// ---------------------------------------------------------------------------------------------
// PortAudio

struct PortAudioSink::Impl {
  std::unique_ptr<PortAudioSession> session;
  PaStream* stream = nullptr;
  int channels = 0;
};

PortAudioSink::PortAudioSink() : impl_(std::make_unique<Impl>()) {}
PortAudioSink::~PortAudioSink() { close(); }

void PortAudioSink::open(int sample_rate, int channels) {
  close();
  std::lock_guard lock(portaudio_mutex());
  impl_->session = std::make_unique<PortAudioSession>();
  PaStream* stream = nullptr;
  PaError err = Pa_OpenDefaultStream(&stream, 0, channels, paFloat32, sample_rate,
                                     static_cast<unsigned long>(sample_rate / 20), nullptr, nullptr);
  if (err == paNoError) {
    err = Pa_StartStream(stream);
    if (err != paNoError) Pa_CloseStream(stream);
  }
  if (err != paNoError) {
    impl_->session.reset();
    throw std::runtime_error("audio output: " + portaudio_error_text(err));
  }
  impl_->stream = stream;
  impl_->channels = channels;
}

void PortAudioSink::write(std::span<const float> interleaved) {
  if (!impl_->stream) throw std::runtime_error("audio output not open");
  // Blocks until the device has room; deliberately outside portaudio_mutex().
  const PaError err = Pa_WriteStream(impl_->stream, interleaved.data(),
                                     static_cast<unsigned long>(interleaved.size() / impl_->channels));
  if (err != paNoError && err != paOutputUnderflowed) throw std::runtime_error("audio output: " + portaudio_error_text(err));
}

void PortAudioSink::close() {
  if (!impl_ || !impl_->stream) return;
  std::lock_guard lock(portaudio_mutex());
  Pa_StopStream(impl_->stream);
  Pa_CloseStream(impl_->stream);
  impl_->stream = nullptr;
  impl_->session.reset();
}

// ---------------------------------------------------------------------------------------------
// Choice

SinkFactory sink_factory_from_environment(std::shared_ptr<Clock> clock) {
  const char* env = std::getenv("SOMNARA_AUDIO_OUT");
  const std::string out = env ? env : "";
  if (out.rfind("wav:", 0) == 0) {
    const std::filesystem::path file = out.substr(4);
    return [file, clock] { return std::make_unique<WavFileSink>(file, clock); };
  }
  if (out == "null") return [clock] { return std::make_unique<NullSink>(clock); };
  return [] { return std::make_unique<PortAudioSink>(); };
}

bool has_audio_output() {
  static std::once_flag once;
  static bool available = false;
  std::call_once(once, [] {
    const char* env = std::getenv("SOMNARA_AUDIO_OUT");
    const std::string out = env ? env : "";
    if (out == "null" || out.rfind("wav:", 0) == 0) {
      available = true;
      return;
    }
    try {
      std::lock_guard lock(portaudio_mutex());
      PortAudioSession probe;
      available = true;
    } catch (const std::exception&) {
      available = false;
    }
  });
  return available;
}

}  // namespace somnara
