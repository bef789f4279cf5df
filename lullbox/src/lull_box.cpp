#include "lullbox/lull_box.hpp"

#include "common/ascii.hpp"
#include "common/log.hpp"
#include "common/process.hpp"
#include "common/pynum.hpp"
#include "common/wav.hpp"
#include "cryear/audio_cry_detector.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>

namespace somnara {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTag = "LullBox";
constexpr const char* kStoppedText = "Đang dừng (Sẵn sàng kích hoạt mềm từ 4%)";

bool ends_with_wav(const fs::path& p) {
  return ascii_lower(p.filename().string()).ends_with(".wav");
}

}  // namespace

Record PlayerStatus::to_json() const {
  Record r = Record::object();
  r["is_playing"] = is_playing;
  r["current_track"] = current_track;
  r["current_track_label"] = current_track_label;
  r["loop"] = loop;
  r["volume"] = volume;
  r["current_volume_pct"] = current_volume_pct;
  r["max_volume_pct"] = max_volume_pct;
  r["adaptive_mic_mode"] = adaptive_mic_mode;
  r["target_mic_pct"] = target_mic_pct;
  r["measured_mic_pct"] = measured_mic_pct;
  r["estimated_db"] = estimated_db;
  r["calibration_state_vi"] = calibration_state_vi;
  return r;
}

LullBox::LullBox(LullBoxOptions options)
    : music_dir_(std::move(options.music_dir)),
      clock_(options.clock ? std::move(options.clock) : system_clock()),
      make_sink_(options.make_sink ? std::move(options.make_sink) : sink_factory_from_environment(clock_)),
      audio_output_(options.audio_output ? *options.audio_output : has_audio_output()),
      fallback_(options.fallback ? std::move(*options.fallback) : platform_fallback_player()) {
  if (music_dir_.empty()) throw std::invalid_argument("LullBox: music_dir is required");
  fs::create_directories(music_dir_);  // throws: no player without its folder
}

LullBox::~LullBox() {
  stop();
  std::lock_guard play(play_mutex_);
  if (worker_.joinable()) worker_.join();
}

void LullBox::attach_cryear(std::shared_ptr<AudioCryDetector> cryear) {
  if (!cryear) {
    status_source_.store(nullptr);
    return;
  }
  attach_status_source([cryear] { return cryear->get_status(); });
}

void LullBox::attach_status_source(std::function<Record()> source) {
  status_source_.store(source ? std::make_shared<const std::function<Record()>>(std::move(source)) : nullptr);
}

void LullBox::_update_closed_loop_gain(double dt) {
  const auto source = status_source_.load();
  if (source) {
    const Record st = (*source)();
    gain_step(state_, dt, &st, clock_->now());
  } else {
    gain_step(state_, dt, nullptr, clock_->now());
  }
}

void LullBox::configure_adaptive(const AdaptiveSettings& s) {
  std::lock_guard lock(lock_);
  if (s.max_volume) {
    state_.max_volume_cap = std::clamp(*s.max_volume, 0.05, 1.0);
    if (!state_.adaptive_mic_mode && state_.is_playing) state_.current_gain = state_.max_volume_cap;
  }
  if (s.adaptive_mic_mode) state_.adaptive_mic_mode = *s.adaptive_mic_mode;
  if (s.target_mic_pct) state_.target_mic_pct = static_cast<int>(std::clamp(std::trunc(*s.target_mic_pct), 15.0, 65.0));
  if (s.selected_track && !s.selected_track->empty() && !track_path_inside(music_dir_, *s.selected_track).empty())
    current_track_ = *s.selected_track;
}

std::vector<PlaylistEntry> LullBox::get_playlist() const { return list_tracks(music_dir_); }

bool LullBox::play_track(const PlayRequest& req) {
  std::lock_guard play(play_mutex_);
  std::string name;
  if (req.filename && !req.filename->empty()) {
    name = *req.filename;
  } else {
    std::lock_guard lock(lock_);
    name = current_track_.empty() ? std::string(kDefaultTrack) : current_track_;
  }
  fs::path path = track_path_inside(music_dir_, name);
  std::error_code ec;
  if (path.empty() || !fs::exists(path, ec)) {
    const fs::path fallback_path = music_dir_ / std::string(kDefaultTrack);
    if (fs::exists(fallback_path, ec)) {
      name = kDefaultTrack;
      path = fallback_path;
    } else {
      log_line(kTag, "File not found: " + (music_dir_ / name).string());
      return false;
    }
  }

  stop();
  if (worker_.joinable()) worker_.join();  // at most one block, or the fallback child's end

  uint64_t number;
  {
    std::lock_guard lock(lock_);
    current_track_ = name;
    state_.should_loop = req.loop;
    if (req.volume) state_.max_volume_cap = std::clamp(*req.volume, 0.05, 1.0);
    if (req.adaptive_mic) state_.adaptive_mic_mode = *req.adaptive_mic;
    state_.current_gain = std::min(0.04, state_.max_volume_cap);
    state_.play_started_at = clock_->now();
    state_.is_playing = true;
    state_.calibration_state_vi = "🌱 Khởi động mềm từ 4% (Chống giật mình)...";
    number = ++playback_;
  }
  if (ends_with_wav(path) && audio_output_)
    worker_ = std::thread([this, number, path] { _stream_wav_realtime(number, path); });
  else
    worker_ = std::thread([this, number, path] {
      _play_fallback_process(number, path);
      end_playback(number);
    });
  return true;
}

void LullBox::end_playback(uint64_t number, const std::string& why) {
  if (!why.empty()) log_line(kTag, why);
  std::lock_guard lock(lock_);
  if (number == playback_) state_.is_playing = false;
}

void LullBox::_stream_wav_realtime(uint64_t number, fs::path path) {
  try {
    // Read in the player's own blocks: a long track (hundreds of MB) never sits in memory whole,
    // and nothing is sized from its header before the header is known to be sound.
    WavStream wav(path);
    const size_t channels = static_cast<size_t>(wav.channels());
    const size_t chunk = static_cast<size_t>(wav.sample_rate() * 0.05);
    bool loop;
    {
      std::lock_guard lock(lock_);
      loop = state_.should_loop;
    }
    if (wav.frames() == 0 || chunk == 0) {
      // A looping track of no frames would spin without sound.
      end_playback(number, loop ? "Không phát được " + path.filename().string() + ": tệp không có âm thanh" : "");
      return;
    }
    std::unique_ptr<AudioSink> sink = make_sink_();
    sink->open(wav.sample_rate(), wav.channels());
    std::vector<float> block(chunk * channels);
    double last = clock_->now();
    for (;;) {
      const double now = clock_->now();
      const double dt = std::clamp(now - last, 0.01, 0.25);
      last = now;
      float gain;
      {
        std::lock_guard lock(lock_);
        if (!current(number)) break;
        _update_closed_loop_gain(dt);
        if (!state_.is_playing) break;
        gain = static_cast<float>(state_.current_gain);
        loop = state_.should_loop;
      }
      size_t n = wav.read(block.data(), chunk);  // frames in this block
      bool last_block = false;
      if (n < chunk && loop) {
        // Gapless: the end of the track followed by its beginning (again and again for a track
        // shorter than one block). A file cut short while playing ends the playback.
        for (size_t more = 1; n < chunk && more > 0; n += more) {
          wav.rewind();
          more = wav.read(block.data() + n * channels, chunk - n);
        }
        last_block = n < chunk;
      } else if (n < chunk) {
        last_block = true;
      }
      for (size_t i = 0; i < n * channels; ++i) block[i] *= gain;
      if (n > 0) sink->write(std::span<const float>(block.data(), n * channels));
      if (last_block) break;
    }
    sink->close();
  } catch (const std::exception& e) {
    log_line(kTag, std::string("Stream fallback (") + e.what() + "), switching to process player...");
    bool go_on;
    {
      std::lock_guard lock(lock_);
      go_on = current(number);
    }
    if (go_on) _play_fallback_process(number, path);
  }
  end_playback(number);
}

void LullBox::_play_fallback_process(uint64_t number, const fs::path& path) {
  const std::string file = path.filename().string();
  for (;;) {
    std::vector<std::string> argv;
    {
      std::lock_guard lock(lock_);
      if (!current(number)) return;
      _update_closed_loop_gain(1.0);
      if (!state_.is_playing) return;
      argv = fallback_.argv(state_.current_gain, path);
    }
    if (fallback_.program.empty()) return end_playback(number, "Không phát được " + file + ": không có trình phát");
    std::string error;
    auto child = ChildProcess::spawn(argv, {}, &error);
    if (!child) return end_playback(number, "Không phát được " + file + ": " + error);
    const auto started = std::chrono::steady_clock::now();
    // Waited for outside the lock; a stop ends the child within one poll.
    while (!child->wait_for(0.05)) {
      std::lock_guard lock(lock_);
      if (!current(number)) {
        child->terminate(0.2);
        return;
      }
    }
    const int status = child->exit_status().value_or(-1);
    if (status != 0 && std::chrono::steady_clock::now() - started < std::chrono::seconds(1))
      return end_playback(number, "Không phát được " + file + ": trình phát dừng ngay (mã " + std::to_string(status) + ")");
    std::lock_guard lock(lock_);
    if (!current(number) || !state_.should_loop) return;
  }
}

void LullBox::stop() {
  std::lock_guard lock(lock_);
  state_.is_playing = false;
}

bool LullBox::delete_track(std::string_view filename) {
  const fs::path path = track_path_inside(music_dir_, filename);
  if (path.empty()) return false;
  bool playing_it;
  {
    std::lock_guard lock(lock_);
    playing_it = state_.is_playing && current_track_ == filename;
  }
  if (playing_it) stop();
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return false;
  fs::remove(path);  // a failure (a folder with contents, no permission) reaches the caller
  return true;
}

PlayerStatus LullBox::get_status() {
  std::lock_guard lock(lock_);
  PlayerStatus s;
  s.is_playing = state_.is_playing;
  s.current_track = current_track_;
  if (const TrackMeta* meta = find_track_meta(current_track_); meta && !meta->display_name.empty())
    s.current_track_label = meta->display_name;
  else if (!current_track_.empty())
    s.current_track_label = track_title_from_name(current_track_);
  else
    s.current_track_label = "Tiếng Ồn Trắng";
  s.loop = state_.should_loop;
  s.volume = py_round(state_.current_gain, 2);
  s.current_volume_pct = py_round_int(state_.current_gain * 100);
  s.max_volume_pct = py_round_int(state_.max_volume_cap * 100);
  s.adaptive_mic_mode = state_.adaptive_mic_mode;
  s.target_mic_pct = state_.target_mic_pct;
  s.measured_mic_pct = py_round(state_.measured_mic_pct, 1);
  s.estimated_db = py_round_int(32 + state_.measured_mic_pct * 0.42);
  s.calibration_state_vi = state_.is_playing ? state_.calibration_state_vi : kStoppedText;
  return s;
}

}  // namespace somnara
