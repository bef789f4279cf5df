#include "cryear/audio_input.hpp"

#include "common/dsp.hpp"
#include "common/wav.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>
#include <random>
#include <thread>

namespace somnara {

// ---------------------------------------------------------------------------------------------
// WAV files

WavData read_wav(const std::filesystem::path& path) {
  WavAudio all = read_wav_file(path);
  WavData out;
  out.sample_rate = all.sample_rate;
  const size_t frames = all.frames();
  out.samples.resize(frames);
  for (size_t i = 0; i < frames; ++i) out.samples[i] = all.samples[i * static_cast<size_t>(all.channels)];
  return out;
}

// ---------------------------------------------------------------------------------------------
// FakeAudioInput

class FakeAudioInput::Stream final : public AudioStream {
 public:
  Stream(FakeAudioInput* owner, AudioStreamParams params, AudioBlockHandler handler)
      : owner_(owner), params_(std::move(params)), handler_(std::move(handler)) {}
  ~Stream() override { close(); }

  void start() override {
    BlockSource source;
    {
      std::lock_guard<std::mutex> lock(owner_->m_);
      if (closed_) throw AudioDeviceError("stream is closed");
      if (owner_->fail_start_) throw AudioDeviceError(*owner_->fail_start_);
      if (started_) return;
      started_ = true;
      source = owner_->source_;
    }
    if (source) {
      std::lock_guard<std::mutex> lock(player_m_);
      stop_player_ = false;
      player_ = std::thread([this, source] { play(source); });
    }
  }

  void stop() override {
    {
      std::lock_guard<std::mutex> lock(owner_->m_);
      started_ = false;
    }
    {
      std::lock_guard<std::mutex> lock(player_m_);
      stop_player_ = true;
    }
    player_cv_.notify_all();
    if (player_.joinable()) player_.join();
  }

  void close() override {
    stop();
    std::lock_guard<std::mutex> lock(owner_->m_);
    if (closed_) return;
    closed_ = true;
    auto& v = owner_->streams_;
    v.erase(std::remove(v.begin(), v.end(), this), v.end());
  }

  bool started_ = false;  // guarded by the owner's mutex
  bool closed_ = false;   // guarded by the owner's mutex
  FakeAudioInput* owner_;
  AudioStreamParams params_;
  AudioBlockHandler handler_;

 private:
  void play(const BlockSource& source) {
    const size_t frames = std::max<size_t>(1, params_.frames_per_block);
    std::vector<float> block(frames * static_cast<size_t>(std::max(1, params_.channels)));
    const auto period = std::chrono::duration<double>(static_cast<double>(frames) / params_.sample_rate);
    auto next = std::chrono::steady_clock::now();
    for (;;) {
      try {
        source(block);
        owner_->deliver_locked(this, block, params_.channels, 0);
      } catch (...) {
        // A driver thread outlives a failing consumer; the next block is tried as usual.
      }
      next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
      std::unique_lock<std::mutex> lock(player_m_);
      if (player_cv_.wait_until(lock, next, [&] { return stop_player_; })) return;
    }
  }

  std::mutex player_m_;
  std::condition_variable player_cv_;
  bool stop_player_ = false;
  std::thread player_;
};

FakeAudioInput::FakeAudioInput(std::optional<std::vector<AudioDeviceInfo>> devices)
    : devices_(devices ? std::move(*devices)
                       : std::vector<AudioDeviceInfo>{{.index = 0, .name = "Fake microphone", .max_input_channels = 1}}) {}

// Streams keep a pointer to their input: whoever opens a stream keeps the input alive until the
// stream is closed (the detector holds both).
FakeAudioInput::~FakeAudioInput() = default;

std::vector<AudioDeviceInfo> FakeAudioInput::devices() {
  std::lock_guard<std::mutex> lock(m_);
  if (fail_devices_) throw AudioDeviceError(*fail_devices_);
  return devices_;
}

std::unique_ptr<AudioStream> FakeAudioInput::open(const AudioStreamParams& params, AudioBlockHandler handler) {
  std::lock_guard<std::mutex> lock(m_);
  if (fail_open_ && (!fail_open_->first || fail_open_->first == params.device))
    throw AudioDeviceError(fail_open_->second);
  if (params.device) {
    auto it = std::find_if(devices_.begin(), devices_.end(), [&](const auto& d) { return d.index == *params.device; });
    if (it == devices_.end() || it->max_input_channels < params.channels)
      throw AudioDeviceError("Invalid device " + std::to_string(*params.device));
  } else if (std::none_of(devices_.begin(), devices_.end(), [](const auto& d) { return d.max_input_channels > 0; })) {
    throw AudioDeviceError("no default input device");
  }
  auto s = std::make_unique<Stream>(this, params, std::move(handler));
  streams_.push_back(s.get());
  opened_.push_back(params);
  return s;
}

void FakeAudioInput::set_devices(std::vector<AudioDeviceInfo> devices) {
  std::lock_guard<std::mutex> lock(m_);
  devices_ = std::move(devices);
}

void FakeAudioInput::fail_open(std::optional<int> device, std::string error) {
  std::lock_guard<std::mutex> lock(m_);
  fail_open_.emplace(device, std::move(error));
}

void FakeAudioInput::fail_start(std::string error) {
  std::lock_guard<std::mutex> lock(m_);
  fail_start_ = std::move(error);
}

void FakeAudioInput::fail_devices(std::string error) {
  std::lock_guard<std::mutex> lock(m_);
  fail_devices_ = std::move(error);
}

void FakeAudioInput::clear_failures() {
  std::lock_guard<std::mutex> lock(m_);
  fail_open_.reset();
  fail_start_.reset();
  fail_devices_.reset();
}

void FakeAudioInput::set_source(BlockSource source) {
  std::lock_guard<std::mutex> lock(m_);
  source_ = std::move(source);
}

PlayedWav FakeAudioInput::play_wav(const std::filesystem::path& path, int rate) {
  // Read in blocks as it plays: a recording of hours costs a block of memory, not its length.
  struct State {
    std::mutex m;
    std::unique_ptr<WavStream> wav;
    dsp::Resampler resampler;
    std::vector<float> raw, mono, ready;
    size_t used = 0;  // samples of `ready` already played
    State(std::unique_ptr<WavStream> w, int rate) : wav(std::move(w)), resampler(wav->sample_rate(), rate) {}
  };
  auto wav = std::make_unique<WavStream>(path);
  if (wav->frames() == 0) throw std::runtime_error(path.string() + ": no samples");
  PlayedWav played{.sample_rate = wav->sample_rate(), .channels = wav->channels(), .frames = wav->frames()};
  auto st = std::make_shared<State>(std::move(wav), rate);
  // About 0.1 s of the file at a time.
  const size_t block = static_cast<size_t>(std::max(1, played.sample_rate / 10));
  st->raw.resize(block * static_cast<size_t>(played.channels));
  set_source([st, block](std::span<float> out) {
    std::lock_guard<std::mutex> lock(st->m);
    for (float& v : out) {
      while (st->used == st->ready.size()) {
        st->ready.clear();
        st->used = 0;
        size_t n = st->wav->read(st->raw.data(), block);
        if (n == 0) {  // the end (or a file cut short since): round again, without a gap
          st->wav->rewind();
          n = st->wav->read(st->raw.data(), block);
          if (n == 0) throw std::runtime_error("the recording has no samples left");
        }
        // The channels mixed down to one: their mean.
        const auto channels = static_cast<size_t>(st->wav->channels());
        st->mono.resize(n);
        for (size_t i = 0; i < n; ++i) {
          float sum = 0;
          for (size_t c = 0; c < channels; ++c) sum += st->raw[i * channels + c];
          st->mono[i] = sum / static_cast<float>(channels);
        }
        st->resampler.process(st->mono, st->ready);
      }
      v = st->ready[st->used++];
    }
  });
  return played;
}

void FakeAudioInput::play_tone(double freq_hz, double amplitude, double noise_amplitude) {
  struct State {
    double phase = 0;
    std::mt19937 gen{7};
  };
  auto st = std::make_shared<State>();
  const double step = 2 * std::numbers::pi * freq_hz / 16000.0;  // the detector's capture rate
  set_source([st, step, amplitude, noise_amplitude](std::span<float> out) {
    std::uniform_real_distribution<double> noise(-noise_amplitude, noise_amplitude);
    for (float& v : out) {
      v = static_cast<float>(amplitude * std::sin(st->phase) + (noise_amplitude > 0 ? noise(st->gen) : 0.0));
      st->phase = std::fmod(st->phase + step, 2 * std::numbers::pi);
    }
  });
}

int FakeAudioInput::deliver(std::span<const float> interleaved, int channels, unsigned long flags) {
  return deliver_locked(nullptr, interleaved, channels, flags);
}

int FakeAudioInput::deliver_locked(Stream* only, std::span<const float> interleaved, int channels,
                                   unsigned long flags) {
  // Delivery holds the input's lock, so a stream cannot be closed while its handler runs; handlers
  // must not call back into this object.
  std::lock_guard<std::mutex> lock(m_);
  const int ch = std::max(1, channels);
  const size_t frames = interleaved.size() / static_cast<size_t>(ch);
  int n = 0;
  for (Stream* s : streams_) {
    if (!s->started_ || (only && s != only)) continue;
    s->handler_(interleaved, frames, ch, flags);
    ++n;
  }
  return n;
}

std::vector<AudioStreamParams> FakeAudioInput::opened() const {
  std::lock_guard<std::mutex> lock(m_);
  return opened_;
}

int FakeAudioInput::started_streams() const {
  std::lock_guard<std::mutex> lock(m_);
  return static_cast<int>(std::count_if(streams_.begin(), streams_.end(), [](Stream* s) { return s->started_; }));
}

int FakeAudioInput::open_streams() const {
  std::lock_guard<std::mutex> lock(m_);
  return static_cast<int>(streams_.size());
}

}  // namespace somnara
