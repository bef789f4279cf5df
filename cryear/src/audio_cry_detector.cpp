// Construction, capture and the fan-out of microphone blocks.
#include "cryear/audio_cry_detector.hpp"

#include "common/log.hpp"
#include "cryear/scoring.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace somnara {

namespace {
constexpr const char* kTag = "CryEar";
constexpr const char* kQuietLabel = "Yên tĩnh";
constexpr double kLowCornerHz = 250.0;
constexpr double kHighCornerHz = 3800.0;
constexpr int kPrototypeOrder = 4;
}  // namespace

AudioCryDetector::AudioCryDetector(std::string model_path, AudioCryDetectorOptions options)
    : model_path_(std::move(model_path)),
      device_index_(options.device_index),
      sample_rate_(options.sample_rate),
      cry_threshold_(options.cry_threshold),
      cough_threshold_(options.cough_threshold),
      choke_threshold_(options.choke_threshold),
      cry_alert_enabled_(options.cry_alert_enabled),
      cough_alert_enabled_(options.cough_alert_enabled),
      choke_alert_enabled_(options.choke_alert_enabled),
      audio_callback_(std::move(options.audio_callback)),
      input_(options.input ? std::move(options.input) : portaudio_input()),
      clock_(options.clock ? std::move(options.clock) : system_clock()),
      audio_buffer_(kBufferSize, 0.0f),
      top_sound_label_(kQuietLabel) {
  bp_sos_ = dsp::butterworth_bandpass(kPrototypeOrder, kLowCornerHz, kHighCornerHz, sample_rate_);

  AudioClassifierLoader load = options.load_classifier ? options.load_classifier : load_audio_classifier;
  try {
    classifier_ = load(model_path_);
  } catch (const std::exception& e) {
    log_line(kTag, std::string("Warning: Could not initialize TFLite model: ") + e.what());
    classifier_.reset();
  }
}

AudioCryDetector::~AudioCryDetector() = default;

size_t AudioCryDetector::block_frames() const { return static_cast<size_t>(sample_rate_ * 0.2); }

void AudioCryDetector::set_audio_callback(AudioBlockCallback cb) {
  std::lock_guard<std::mutex> l(callbacks_m_);
  audio_callback_ = std::move(cb);
}

void AudioCryDetector::handle_audio_block(std::span<const float> interleaved, size_t frames, int channels,
                                          unsigned long /*status_flags: an overflowed block is used as it is*/) noexcept {
  try {
    const size_t ch = static_cast<size_t>(std::max(1, channels));
    frames = std::min(frames, interleaved.size() / ch);
    // The mono block: the first channel.
    std::vector<float> mono_copy;
    std::span<const float> mono = interleaved.first(frames);
    if (ch > 1) {
      mono_copy.resize(frames);
      for (size_t i = 0; i < frames; ++i) mono_copy[i] = interleaved[i * ch];
      mono = mono_copy;
    }
    const double level = dsp::rms(mono);

    {
      std::lock_guard<std::mutex> l(lock_);
      current_volume_.store(level);
      const size_t n = mono.size();
      if (n >= kBufferSize) {
        std::copy(mono.end() - static_cast<std::ptrdiff_t>(kBufferSize), mono.end(), audio_buffer_.begin());
      } else if (n > 0) {
        std::memmove(audio_buffer_.data(), audio_buffer_.data() + n, (kBufferSize - n) * sizeof(float));
        std::copy(mono.begin(), mono.end(), audio_buffer_.end() - static_cast<std::ptrdiff_t>(n));
      }
      if (!audio_subscribers_.empty()) {
        const PcmChunk chunk = std::make_shared<const std::string>(to_pcm16(mono));
        // A full queue misses this chunk; the others are unaffected.
        for (const auto& q : audio_subscribers_) q->try_put(chunk);
      }
    }

    AudioBlockCallback cb;
    {
      std::lock_guard<std::mutex> l(callbacks_m_);
      cb = audio_callback_;
    }
    if (cb) cb(mono);
  } catch (const std::exception& e) {
    report_block_error(e.what());
  } catch (...) {
    report_block_error("unknown error");
  }
}

void AudioCryDetector::report_block_error(const char* what) noexcept {
  // Blocks come five times a second; a persistent fault is reported once every 10 s.
  try {
    const double now = clock_->monotonic();
    double last = last_block_error_log_.load();
    if (now - last < 10.0 || !last_block_error_log_.compare_exchange_strong(last, now)) return;
    log_line(kTag, std::string("Lỗi xử lý khối âm thanh: ") + what);
  } catch (...) {
  }
}

std::vector<float> AudioCryDetector::audio_buffer() const {
  std::lock_guard<std::mutex> l(lock_);
  return audio_buffer_;
}

std::shared_ptr<PcmQueue> AudioCryDetector::subscribe_audio() {
  auto q = std::make_shared<PcmQueue>(PcmQueue::kDefaultCapacity);
  std::lock_guard<std::mutex> l(lock_);
  audio_subscribers_.push_back(q);
  return q;
}

void AudioCryDetector::unsubscribe_audio(const std::shared_ptr<PcmQueue>& q) {
  std::lock_guard<std::mutex> l(lock_);
  auto it = std::find(audio_subscribers_.begin(), audio_subscribers_.end(), q);
  if (it != audio_subscribers_.end()) audio_subscribers_.erase(it);
}

size_t AudioCryDetector::subscriber_count() const {
  std::lock_guard<std::mutex> l(lock_);
  return audio_subscribers_.size();
}

std::string AudioCryDetector::top_sound_label() const {
  std::lock_guard<std::mutex> l(status_m_);
  return top_sound_label_;
}

void AudioCryDetector::set_label(std::string label) {
  std::lock_guard<std::mutex> l(status_m_);
  top_sound_label_ = std::move(label);
}

// ---------------------------------------------------------------------------------------------
// Inference step

void AudioCryDetector::inference_step() {
  std::lock_guard<std::mutex> step(step_m_);
  std::vector<float> waveform;
  {
    std::lock_guard<std::mutex> l(lock_);
    waveform = audio_buffer_;
  }
  // The level is measured on the speech and cry band only, so rumble and hiss do not open the gate.
  std::vector<float> filtered;
  try {
    filtered = dsp::sosfilt(bp_sos_, waveform);
  } catch (...) {
    filtered = waveform;
  }
  const double vol = dsp::rms(filtered);
  current_volume_.store(vol);

  if (cry::is_loud(vol) && classifier_) {
    try {
      classified_step(waveform, vol);
    } catch (const std::exception& e) {
      log_line(kTag, std::string("Inference error: ") + e.what());
    } catch (...) {
      log_line(kTag, "Inference error: unknown error");
    }
  } else {
    quiet_step(vol);
  }
}

void AudioCryDetector::classified_step(const std::vector<float>& waveform, double /*vol*/) {
  const std::vector<float> scores = classifier_->classify(waveform);
  const cry::RawScores raw = cry::raw_scores(scores);
  const bool adult_speech = cry::is_adult_speech(raw);

  double cal_cry = 0.0;
  if (adult_speech) {
    // A parent talking over the crib: no crying counted, and the cry probability falls faster.
    cry_probability_.store(cry::speech_suppression(cry_probability_.load()));
  } else {
    cal_cry = cry::calibrate_cry(raw.cry);
  }
  const double cal_cough = cry::calibrate_cough(raw.cough);
  const double cal_choke = cry::calibrate_choke(raw.choke);

  cry_probability_.store(cry::smooth_cry(cry_probability_.load(), cal_cry));
  cough_probability_.store(cry::smooth_cough(cough_probability_.load(), cal_cough));
  choke_probability_.store(cry::smooth_choke(choke_probability_.load(), cal_choke));
}

void AudioCryDetector::quiet_step(double /*vol*/) {
  cry_probability_.store(cry::quiet_decay(cry_probability_.load()));
  cough_probability_.store(cry::quiet_decay(cough_probability_.load()));
  choke_probability_.store(cry::quiet_decay(choke_probability_.load()));
  set_label(kQuietLabel);
}

}  // namespace somnara
