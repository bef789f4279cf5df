// Construction, capture and the fan-out of microphone blocks, lifecycle and status.
#include "cryear/audio_cry_detector.hpp"

#include "common/log.hpp"
#include "common/pynum.hpp"
#include "cryear/scoring.hpp"
#include "cry_log.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

namespace somnara {

namespace {
constexpr double kLowCornerHz = 250.0;
constexpr double kHighCornerHz = 3800.0;
constexpr int kPrototypeOrder = 4;
}  // namespace

AudioCryDetector::AudioCryDetector(std::string model_path, AudioCryDetectorOptions options)
    : model_path_(std::move(model_path)),
      device_index_(options.device_index),
      sample_rate_(options.sample_rate),
      step_seconds_(options.step_seconds),
      min_pause_seconds_(options.min_pause_seconds),
      cry_threshold_(options.cry_threshold),
      cough_threshold_(options.cough_threshold),
      choke_threshold_(options.choke_threshold),
      cry_alert_enabled_(options.cry_alert_enabled),
      cough_alert_enabled_(options.cough_alert_enabled),
      choke_alert_enabled_(options.choke_alert_enabled),
      on_cry_callback_(std::move(options.on_cry_callback)),
      on_cough_callback_(std::move(options.on_cough_callback)),
      on_choke_callback_(std::move(options.on_choke_callback)),
      on_whimper_callback_(std::move(options.on_whimper_callback)),
      audio_callback_(std::move(options.audio_callback)),
      input_(options.input ? std::move(options.input) : portaudio_input()),
      clock_(options.clock ? std::move(options.clock) : system_clock()),
      audio_buffer_(kBufferSize, 0.0f),
      top_sound_label_(kQuietLabel) {
  bp_sos_ = dsp::butterworth_bandpass(kPrototypeOrder, kLowCornerHz, kHighCornerHz, sample_rate_);

  // The runtime named in the start line is the one that actually loads the model: this build's,
  // or "custom" for a loader the caller brought.
  const bool own_loader = !options.load_classifier;
  AudioClassifierLoader load = own_loader ? AudioClassifierLoader(load_audio_classifier) : options.load_classifier;
  const std::string runtime = own_loader ? audio_classifier_runtime() : "custom";
  try {
    classifier_ = load(model_path_);
    if (!classifier_) {
      classifier_problem_ = "bản cài đặt này không có bộ chạy mô hình âm thanh";
      log_line(kCryEarTag, "Warning: this build has no audio model runtime: sounds are not classified");
    } else if (own_loader) {
      log_line(kCryEarTag, "Audio model ready (" + runtime + "): " + audio_classifier_model_file(model_path_));
    }
  } catch (const std::exception& e) {
    classifier_.reset();
    classifier_problem_ = "không tải được mô hình âm thanh (" + runtime + "): " + e.what();
    log_line(kCryEarTag, "Warning: Could not initialize the " + runtime + " audio model: " + e.what());
  }
  if (!classifier_) top_sound_label_ = kUnclassifiedLabel;
}

AudioCryDetector::~AudioCryDetector() {
  try {
    if (running_.load() || stream_) {
      stop();
    } else if (worker_.joinable()) {
      worker_.join();
    }
  } catch (...) {
  }
  // Joinable here only when the detector is destroyed from its own callback; the thread must not
  // take the process down with it.
  if (worker_.joinable()) worker_.detach();
}

size_t AudioCryDetector::block_frames() const { return static_cast<size_t>(sample_rate_ * 0.2); }

void AudioCryDetector::set_on_cry_callback(CryCallback cb) {
  std::lock_guard<std::mutex> l(callbacks_m_);
  on_cry_callback_ = std::move(cb);
}

void AudioCryDetector::set_on_cough_callback(ScoreCallback cb) {
  std::lock_guard<std::mutex> l(callbacks_m_);
  on_cough_callback_ = std::move(cb);
}

void AudioCryDetector::set_on_choke_callback(ScoreCallback cb) {
  std::lock_guard<std::mutex> l(callbacks_m_);
  on_choke_callback_ = std::move(cb);
}

void AudioCryDetector::set_on_whimper_callback(WhimperCallback cb) {
  std::lock_guard<std::mutex> l(callbacks_m_);
  on_whimper_callback_ = std::move(cb);
}

void AudioCryDetector::set_audio_callback(AudioBlockCallback cb) {
  std::lock_guard<std::mutex> l(callbacks_m_);
  audio_callback_ = std::move(cb);
}

std::optional<int> AudioCryDetector::device_index() const {
  std::lock_guard<std::mutex> l(device_m_);
  return device_index_;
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
    last_block_time_.store(clock_->monotonic());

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
    log_line(kCryEarTag, std::string("Lỗi xử lý khối âm thanh: ") + what);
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

std::vector<double> AudioCryDetector::whimper_history() const {
  std::lock_guard<std::mutex> l(status_m_);
  return {whimper_history_.begin(), whimper_history_.end()};
}

std::vector<Record> AudioCryDetector::acoustic_event_log() const {
  std::lock_guard<std::mutex> l(status_m_);
  return {acoustic_event_log_.begin(), acoustic_event_log_.end()};
}

void AudioCryDetector::set_mic_error(std::string error) {
  std::lock_guard<std::mutex> l(status_m_);
  mic_error_ = std::move(error);
}

// ---------------------------------------------------------------------------------------------
// Lifecycle

std::unique_ptr<AudioStream> AudioCryDetector::open_stream(std::optional<int> device) {
  AudioStreamParams params{.device = device, .channels = 1, .sample_rate = sample_rate_, .frames_per_block = block_frames()};
  auto stream = input_->open(params, [this](std::span<const float> data, size_t frames, int channels,
                                            unsigned long flags) { handle_audio_block(data, frames, channels, flags); });
  try {
    stream->start();
  } catch (...) {
    try {
      stream->close();  // nothing stays half-open
    } catch (...) {
    }
    throw;
  }
  capture_since_.store(clock_->monotonic());
  capturing_.store(true);
  set_mic_error("");
  return stream;
}

void AudioCryDetector::close_stream() {
  capturing_.store(false);
  if (!stream_) return;
  // A closed stream is dropped at once, even when closing reports an error: it is never used again.
  std::unique_ptr<AudioStream> s = std::move(stream_);
  s->stop();
  s->close();
}

bool AudioCryDetector::start() {
  std::lock_guard<std::mutex> lifecycle(lifecycle_m_);
  if (running_.load()) return true;
  if (worker_.joinable()) {
    if (worker_.get_id() == std::this_thread::get_id()) return false;  // from our own callback
    worker_.join();  // a loop stopped from its own callback has finished its last step by now
  }

  try {
    close_stream();  // a stream opened by switch_device while stopped
  } catch (...) {
  }
  std::optional<int> device = device_index();
  try {
    if (!device) {
      // A Brio camera's microphone is the one beside the crib when it is there.
      for (const AudioDeviceInfo& d : input_->devices()) {
        if (d.name.find("Brio") != std::string::npos && d.max_input_channels > 0) {
          device = d.index;
          break;
        }
      }
    }
    log_line(kCryEarTag, "Starting audio stream on device " +
                             (device ? std::to_string(*device) : std::string("None")) + " at " +
                             std::to_string(sample_rate_) + "Hz...");
    stream_ = open_stream(device);
    stream_device_ = device;
  } catch (const std::exception& e) {
    set_mic_error(e.what());
    log_line(kCryEarTag, std::string("⚠️ Không mở được micro: ") + e.what());
    return false;
  }

  {
    std::lock_guard<std::mutex> l(wake_m_);
    running_.store(true);
  }
  try {
    worker_ = std::thread([this] { inference_loop(); });
  } catch (const std::exception& e) {
    running_.store(false);
    try {
      close_stream();
    } catch (...) {
    }
    log_line(kCryEarTag, std::string("⚠️ Không khởi động được luồng nhận dạng âm thanh: ") + e.what());
    return false;
  }
  log_line(kCryEarTag, "Audio detector started.");
  return true;
}

void AudioCryDetector::stop() {
  auto clear_running = [this] {
    {
      std::lock_guard<std::mutex> l(wake_m_);
      running_.store(false);
    }
    wake_cv_.notify_all();
  };
  if (std::this_thread::get_id() == worker_id_.load()) {
    // From a callback on the inference thread: the loop ends after this step, and the next start,
    // stop or the destructor closes the stream and joins the thread.
    clear_running();
    return;
  }
  std::lock_guard<std::mutex> lifecycle(lifecycle_m_);
  clear_running();
  try {
    close_stream();
  } catch (const std::exception& e) {
    log_line(kCryEarTag, std::string("⚠️ Lỗi khi đóng micro: ") + e.what());
  }
  if (worker_.joinable()) worker_.join();
  log_line(kCryEarTag, "Audio detector stopped.");
}

void AudioCryDetector::switch_device(int new_device_index) {
  std::lock_guard<std::mutex> lifecycle(lifecycle_m_);
  if (device_index() == new_device_index) return;
  const std::string n = std::to_string(new_device_index);
  log_line(kCryEarTag, "🔄 Chuyển cổng Micro sang thiết bị số " + n + "...");
  const bool had_stream = stream_ != nullptr;
  const std::optional<int> previous = stream_device_;
  try {
    try {
      close_stream();
    } catch (...) {
      // The old stream is gone either way.
    }
    stream_ = open_stream(new_device_index);
    stream_device_ = new_device_index;
    {
      std::lock_guard<std::mutex> l(device_m_);
      device_index_ = new_device_index;
    }
    log_line(kCryEarTag, "✅ Đã kết nối Micro số " + n + " thành công!");
  } catch (const std::exception& e) {
    log_line(kCryEarTag, "⚠️ Lỗi chuyển cổng Micro (" + n + "): " + e.what());
    set_mic_error(e.what());
    if (had_stream) {
      // Keep listening on the microphone that worked rather than on none.
      try {
        stream_ = open_stream(previous);
        stream_device_ = previous;
      } catch (...) {
      }
    }
  }
}

void AudioCryDetector::inference_loop() {
  worker_id_.store(std::this_thread::get_id());
  while (running_.load()) {
    const double started = clock_->monotonic();
    try {
      inference_step();
      check_microphone();
    } catch (const std::exception& e) {
      log_line(kCryEarTag, std::string("Inference error: ") + e.what());
    } catch (...) {
      log_line(kCryEarTag, "Inference error: unknown error");
    }
    const double pause = cry::step_pause(clock_->monotonic() - started, step_seconds_, min_pause_seconds_);
    std::unique_lock<std::mutex> l(wake_m_);
    wake_cv_.wait_for(l, std::chrono::duration<double>(pause), [this] { return !running_.load(); });
  }
  worker_id_.store(std::thread::id());
}

void AudioCryDetector::check_microphone() {
  // A microphone pulled out mid-night often leaves a stream that simply stops delivering.
  const bool silent = capturing_.load() &&
                      clock_->monotonic() - std::max(last_block_time_.load(), capture_since_.load()) > kSilentMicSeconds;
  if (silent && !reported_silent_mic_) log_line(kCryEarTag, "⚠️ Không nhận được âm thanh từ micro");
  reported_silent_mic_ = silent;
}

// ---------------------------------------------------------------------------------------------
// Status

Record AudioCryDetector::get_status() const {
  const double now = clock_->now();
  const double cont = continuous_cry_seconds_.load();
  std::string label, mic_error;
  int whimpers = 0;
  Record events = Record::array();
  {
    std::lock_guard<std::mutex> l(status_m_);
    label = top_sound_label_;
    mic_error = mic_error_;
    for (double t : whimper_history_)
      if (now - t <= 60.0) ++whimpers;
    const size_t first = acoustic_event_log_.size() > 5 ? acoustic_event_log_.size() - 5 : 0;
    for (size_t i = first; i < acoustic_event_log_.size(); ++i) events.push_back(acoustic_event_log_[i]);
  }
  if (mic_error.empty() && capturing_.load() &&
      clock_->monotonic() - std::max(last_block_time_.load(), capture_since_.load()) > kSilentMicSeconds)
    mic_error = "Không nhận được âm thanh từ micro";

  const double cough = cough_probability_.load(), choke = choke_probability_.load();
  Record r = Record::object();
  if (!classifier_) {
    r["volume"] = py_round(current_volume_.load() * 100.0, 1);
    for (const char* key : {"cry_probability", "is_crying", "is_fussing", "continuous_cry_seconds",
                            "recent_whimpers_60s", "cough_probability", "is_coughing", "choke_probability",
                            "is_choking"})
      r[key] = nullptr;
    r["top_sound"] = kUnclassifiedLabel;
    r["acoustic_events"] = std::move(events);
    r["mic_error"] = mic_error.empty() ? Record(nullptr) : Record(mic_error);
    r["classifier_error"] = "Không phân loại âm thanh: " + classifier_problem_;
    return r;
  }
  r["volume"] = py_round(current_volume_.load() * 100.0, 1);
  r["cry_probability"] = py_round(cry_probability_.load() * 100.0, 1);
  r["is_crying"] = cont >= kMinSustainedCrySeconds;
  r["is_fussing"] = (cont > 0.0 && cont < kMinSustainedCrySeconds) || label.find("ọ ẹ") != std::string::npos;
  r["continuous_cry_seconds"] = py_round(cont, 1);
  r["recent_whimpers_60s"] = whimpers;
  r["cough_probability"] = py_round(cough * 100.0, 1);
  r["is_coughing"] = cough >= cough_threshold();
  r["choke_probability"] = py_round(choke * 100.0, 1);
  r["is_choking"] = choke >= choke_threshold();
  r["top_sound"] = label;
  r["acoustic_events"] = std::move(events);
  r["mic_error"] = mic_error.empty() ? Record(nullptr) : Record(mic_error);
  r["classifier_error"] = nullptr;
  return r;
}

}  // namespace somnara
