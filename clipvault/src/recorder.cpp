// The recorder's settings, its two rings of frames and samples, and the feeding operations.
#include "clipvault/clip_vault.hpp"

#include "clipvault_internal.hpp"
#include "common/log.hpp"
#include "common/process.hpp"
#include "common/pynum.hpp"

#include <cmath>
#include <stdexcept>

namespace somnara {

const Logger clipvault_log{"ClipVault"};

std::string number_text(const Record& value) {
  if (value.is_number_integer() || value.is_number_unsigned()) return value.dump();
  if (value.is_number_float()) return py_str(value.get<double>());
  return value.dump();
}

template <class T>
void ClipVault::Ring<T>::reset(size_t capacity) {
  std::vector<T> kept = snapshot();
  const size_t drop = kept.size() > capacity ? kept.size() - capacity : 0;
  slots_.assign(capacity, T{});
  head_ = 0;
  size_ = 0;
  for (size_t i = drop; i < kept.size(); ++i) push(std::move(kept[i]));
}

template <class T>
void ClipVault::Ring<T>::push(T value) {
  if (slots_.empty()) return;
  if (size_ < slots_.size()) {
    slots_[(head_ + size_) % slots_.size()] = std::move(value);
    ++size_;
  } else {
    slots_[head_] = std::move(value);
    head_ = (head_ + 1) % slots_.size();
  }
}

template <class T>
std::vector<T> ClipVault::Ring<T>::snapshot() const {
  std::vector<T> out;
  out.reserve(size_);
  for (size_t i = 0; i < size_; ++i) out.push_back(slots_[(head_ + i) % slots_.size()]);
  return out;
}

ClipVault::Settings ClipVault::read_settings_locked() const {
  Settings s;
  s.fps = get_double(config_, "fps", 15);
  const Record& fps_value = get_value(config_, "fps");
  s.fps_text = fps_value.is_number() ? number_text(fps_value) : std::string("15");
  s.pre_roll = get_double(config_, "pre_roll_seconds", 10);
  s.post_roll = get_double(config_, "post_roll_seconds", 20);
  const double video_len = std::trunc(s.fps * s.pre_roll);
  const double audio_len = std::trunc(kSampleRate * s.pre_roll);
  if (!(video_len >= 0) || !(audio_len >= 0))
    throw std::invalid_argument("fps x pre_roll_seconds gives a negative buffer length");
  // A pre-roll of more than a day would not fit in memory anyway; keep the sizes sane.
  s.video_len = static_cast<int64_t>(std::min(video_len, 1e7));
  s.audio_len = static_cast<int64_t>(std::min(audio_len, 1e9));
  return s;
}

ClipVault::ClipVault(Record config, fs::path home, ClipVaultOptions options)
    : clock_(options.clock ? options.clock : system_clock()),
      home_(home),
      recordings_dir_(options.recordings_dir.empty() ? home / "recordings" : options.recordings_dir),
      temp_dir_(options.temp_dir.empty() ? fs::temp_directory_path() : options.temp_dir),
      encoder_limit_s_(options.encoder_time_limit_s),
      video_args_(options.video_args.empty() ? default_video_args() : options.video_args),
      config_(config.is_object() ? std::move(config) : Record::object()) {
  fs::create_directories(recordings_dir_);
  settings_ = read_settings_locked();
  video_buffer_.reset(static_cast<size_t>(settings_.video_len));
  audio_buffer_.reset(static_cast<size_t>(settings_.audio_len));

  // The encoder is looked up once; the montage builder uses the same program.
  std::string wanted = options.ffmpeg_path;
  if (wanted.empty()) wanted = get_string(config_, "ffmpeg_path");
  if (wanted.empty()) wanted = "ffmpeg";
  const std::string found = find_executable(wanted);
  if (!found.empty()) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(found, ec);
    ffmpeg_path_ = ec ? found : absolute.lexically_normal().string();
  } else {
    clipvault_log("⚠️ Không tìm thấy ffmpeg (" + wanted + "): sẽ không ghi được video sự kiện.");
  }
}

ClipVault::~ClipVault() { stop(); }

std::vector<std::string> ClipVault::default_video_args() {
#ifdef __APPLE__
  return {"-c:v", "h264_videotoolbox", "-b:v", "1500k", "-pix_fmt", "yuv420p", "-movflags", "+faststart"};
#else
  return {"-c:v", "libx264", "-preset", "veryfast", "-b:v", "1500k", "-pix_fmt", "yuv420p", "-movflags", "+faststart"};
#endif
}

void ClipVault::update_config(const Record& new_cfg) {
  Settings s;
  try {
    std::lock_guard<std::mutex> l(settings_m_);
    if (new_cfg.is_object())
      for (auto it = new_cfg.begin(); it != new_cfg.end(); ++it) config_[it.key()] = it.value();
    s = read_settings_locked();
    settings_ = s;
  } catch (const std::exception& e) {
    // The merged settings stay; the rings keep their sizes until a usable pre-roll arrives.
    clipvault_log(std::string("⚠️ Cấu hình ghi hình không hợp lệ: ") + e.what());
    return;
  }
  std::lock_guard<std::mutex> l(lock_);
  video_buffer_.reset(static_cast<size_t>(s.video_len));
  audio_buffer_.reset(static_cast<size_t>(s.audio_len));
}

Record ClipVault::config() const {
  std::lock_guard<std::mutex> l(settings_m_);
  return config_;
}

void ClipVault::add_video_frame(const cv::Mat& frame) { take_video_frame(frame.clone()); }

void ClipVault::take_video_frame(cv::Mat frame) {
  {
    std::lock_guard<std::mutex> l(lock_);
    video_buffer_.push(frame);
  }
  // The clip being gathered shares the ring's pixels: a frame is never copied twice.
  std::lock_guard<std::mutex> l(recording_lock_);
  if (is_recording_) active_video_frames_.push_back(std::move(frame));
}

void ClipVault::add_audio_samples(std::span<const float> samples) {
  {
    std::lock_guard<std::mutex> l(lock_);
    for (float v : samples) audio_buffer_.push(v);
  }
  std::lock_guard<std::mutex> l(recording_lock_);
  if (is_recording_) active_audio_samples_.insert(active_audio_samples_.end(), samples.begin(), samples.end());
}

bool ClipVault::is_recording() const {
  std::lock_guard<std::mutex> l(recording_lock_);
  return is_recording_;
}

size_t ClipVault::active_frame_count() const {
  std::lock_guard<std::mutex> l(recording_lock_);
  return active_video_frames_.size();
}

size_t ClipVault::active_sample_count() const {
  std::lock_guard<std::mutex> l(recording_lock_);
  return active_audio_samples_.size();
}

int64_t ClipVault::max_video_buffer_len() const {
  std::lock_guard<std::mutex> l(settings_m_);
  return settings_.video_len;
}

int64_t ClipVault::max_audio_buffer_len() const {
  std::lock_guard<std::mutex> l(settings_m_);
  return settings_.audio_len;
}

std::vector<cv::Mat> ClipVault::video_buffer_snapshot() const {
  std::lock_guard<std::mutex> l(lock_);
  return video_buffer_.snapshot();
}

std::vector<float> ClipVault::audio_buffer_snapshot() const {
  std::lock_guard<std::mutex> l(lock_);
  return audio_buffer_.snapshot();
}

}  // namespace somnara
