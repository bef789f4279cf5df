// The recorder's settings, its pre-roll of compressed pictures and of samples, and the feeding
// operations, which also hand what arrives to the clip being gathered.
#include "clipvault/clip_vault.hpp"

#include "clipvault_internal.hpp"
#include "common/log.hpp"
#include "common/process.hpp"
#include "common/pynum.hpp"
#include "common/setting_ranges.hpp"

#include <opencv2/imgcodecs.hpp>

#include <cmath>
#include <stdexcept>

namespace somnara {

const Logger clipvault_log{"ClipVault"};

std::string number_text(const Record& value) {
  if (value.is_number_integer() || value.is_number_unsigned()) return value.dump();
  if (value.is_number_float()) return py_str(value.get<double>());
  return value.dump();
}

namespace {

// Frames closer than this share of a clip frame to the last kept one add nothing to the clip.
constexpr double kFrameSpacing = 0.75;

}  // namespace

ClipVault::Settings ClipVault::read_settings_locked() const {
  Settings s;
  s.fps = static_cast<int>(setting_number(config_, "fps"));
  s.pre_roll = setting_number(config_, "pre_roll_seconds");
  s.post_roll = setting_number(config_, "post_roll_seconds");
  // With frames kept no closer than kFrameSpacing of a clip frame, a pre-roll holds at most this many.
  s.video_len = s.pre_roll > 0 ? static_cast<int64_t>(std::floor(s.pre_roll * s.fps / kFrameSpacing)) + 1 : 0;
  // A block may reach a little further back than the pre-roll; one second more covers it.
  s.audio_len = s.pre_roll > 0 ? static_cast<int64_t>((s.pre_roll + 1) * kSampleRate) : 0;
  return s;
}

ClipVault::ClipVault(Record config, fs::path home, ClipVaultOptions options)
    : clock_(options.clock ? options.clock : system_clock()),
      home_(home),
      recordings_dir_(options.recordings_dir.empty() ? home / "recordings" : options.recordings_dir),
      encoder_limit_s_(options.encoder_time_limit_s),
      video_args_(options.video_args.empty() ? default_video_args() : options.video_args),
      config_(config.is_object() ? std::move(config) : Record::object()) {
  // A folder that cannot be made now (a drive not mounted, no permission) costs the clips, never
  // the alarms; each clip tries again.
  std::error_code dir_ec;
  fs::create_directories(recordings_dir_, dir_ec);
  if (dir_ec)
    clipvault_log("⚠️ Không tạo được thư mục video sự kiện " + recordings_dir_.string() + ": " + dir_ec.message() +
                  "; cảnh báo vẫn gửi, chỉ không có video cho đến khi thư mục dùng được");
  settings_ = read_settings_locked();
  remove_interrupted_clips();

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
  // One thread and the cheapest preset: the clip is coded on the processors that analyse the crib,
  // beside the frame pipeline. "veryfast" with x264's own threads took 0.35-0.4 of a core while a
  // 1280 x 720 clip was coded in real time, "ultrafast" on one thread 0.1 (the same 1.5 Mbit/s;
  // SSIM of the luma against the pictures 0.975 against 0.984).
  return {"-c:v", "libx264", "-preset", "ultrafast", "-threads", "1", "-b:v", "1500k", "-pix_fmt", "yuv420p",
          "-movflags", "+faststart"};
#endif
}

void ClipVault::update_config(const Record& new_cfg) {
  Settings s;
  {
    std::lock_guard<std::mutex> l(settings_m_);
    if (new_cfg.is_object())
      for (auto it = new_cfg.begin(); it != new_cfg.end(); ++it) config_[it.key()] = it.value();
    s = settings_ = read_settings_locked();
  }
  std::lock_guard<std::mutex> l(lock_);
  trim_pre_roll_locked(s);
}

Record ClipVault::config() const {
  std::lock_guard<std::mutex> l(settings_m_);
  return config_;
}

void ClipVault::trim_pre_roll_locked(const Settings& s) {
  // By time from the newest picture, by count, and by bytes, oldest first.
  const double newest = video_buffer_.empty() ? 0 : video_buffer_.back()->time;
  while (!video_buffer_.empty() &&
         (video_buffer_.front()->time < newest - s.pre_roll || s.pre_roll <= 0 ||
          static_cast<int64_t>(video_buffer_.size()) > s.video_len || video_bytes_ > kMaxPreRollBytes)) {
    video_bytes_ -= video_buffer_.front()->jpeg.size();
    video_buffer_.pop_front();
  }
  const double newest_sound = audio_buffer_.empty() ? 0 : audio_buffer_.back()->end_time;
  while (!audio_buffer_.empty()) {
    const Sound& oldest = *audio_buffer_.front();
    const bool too_old = oldest.end_time < newest_sound - s.pre_roll;
    const bool too_many = static_cast<int64_t>(audio_samples_) > s.audio_len;
    if (!too_old && !too_many) break;
    audio_samples_ -= oldest.samples.size();
    audio_buffer_.pop_front();
  }
}

void ClipVault::add_video_frame(const cv::Mat& frame) { take_video_frame(frame); }

void ClipVault::take_video_frame(cv::Mat frame) {
  if (frame.empty()) return;
  const double now = clock_->now();
  Settings s;
  {
    std::lock_guard<std::mutex> l(settings_m_);
    s = settings_;
  }
  {
    std::lock_guard<std::mutex> l(lock_);
    if (now - last_frame_time_ < kFrameSpacing / s.fps) return;
    last_frame_time_ = now;
  }
  auto f = std::make_shared<Frame>();
  f->time = now;
  if (!cv::imencode(".jpg", frame, f->jpeg, {cv::IMWRITE_JPEG_QUALITY, kPreRollJpegQuality})) return;
  frame.release();
  std::shared_ptr<const Frame> kept = std::move(f);

  std::lock_guard<std::mutex> l(lock_);
  if (s.pre_roll > 0) {
    video_buffer_.push_back(kept);
    video_bytes_ += kept->jpeg.size();
    trim_pre_roll_locked(s);
  }
  if (clip_ && clip_->open && kept->time <= clip_->end_time) {
    clip_->frames.push_back(kept);
    clip_->queued_bytes += kept->jpeg.size();
    // An encoder that falls this far behind loses its oldest waiting pictures, not the memory.
    while (clip_->queued_bytes > kMaxPreRollBytes && clip_->frames.size() > 1) {
      clip_->queued_bytes -= clip_->frames.front()->jpeg.size();
      clip_->frames.pop_front();
    }
    clip_cv_.notify_all();
  }
}

void ClipVault::add_audio_samples(std::span<const float> samples) {
  if (samples.empty()) return;
  auto sound = std::make_shared<Sound>();
  sound->end_time = clock_->now();
  sound->samples.assign(samples.begin(), samples.end());
  std::shared_ptr<const Sound> kept = std::move(sound);
  Settings s;
  {
    std::lock_guard<std::mutex> l(settings_m_);
    s = settings_;
  }
  std::lock_guard<std::mutex> l(lock_);
  if (s.pre_roll > 0) {
    audio_buffer_.push_back(kept);
    audio_samples_ += kept->samples.size();
    trim_pre_roll_locked(s);
  }
  if (clip_ && clip_->open) {
    clip_->sounds.push_back(kept);
    clip_cv_.notify_all();
  }
}

bool ClipVault::is_recording() const {
  std::lock_guard<std::mutex> l(lock_);
  return clip_ != nullptr;
}

std::string ClipVault::recording_event() const {
  std::lock_guard<std::mutex> l(lock_);
  return clip_ ? clip_->event_type : std::string();
}

size_t ClipVault::pre_roll_bytes() const {
  std::lock_guard<std::mutex> l(lock_);
  return video_bytes_;
}

int64_t ClipVault::max_video_buffer_len() const {
  std::lock_guard<std::mutex> l(settings_m_);
  return settings_.video_len;
}

int64_t ClipVault::max_audio_buffer_len() const {
  std::lock_guard<std::mutex> l(settings_m_);
  return settings_.audio_len;
}

std::vector<double> ClipVault::video_buffer_times() const {
  std::lock_guard<std::mutex> l(lock_);
  std::vector<double> out;
  for (const auto& f : video_buffer_) out.push_back(f->time);
  return out;
}

std::vector<cv::Mat> ClipVault::video_buffer_snapshot() const {
  std::vector<std::shared_ptr<const Frame>> frames;
  {
    std::lock_guard<std::mutex> l(lock_);
    frames.assign(video_buffer_.begin(), video_buffer_.end());
  }
  std::vector<cv::Mat> out;
  for (const auto& f : frames) out.push_back(cv::imdecode(f->jpeg, cv::IMREAD_COLOR));
  return out;
}

std::vector<float> ClipVault::audio_buffer_snapshot() const {
  std::lock_guard<std::mutex> l(lock_);
  std::vector<float> out;
  for (const auto& s : audio_buffer_) out.insert(out.end(), s->samples.begin(), s->samples.end());
  return out;
}

}  // namespace somnara
