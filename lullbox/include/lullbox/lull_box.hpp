#pragma once
// The lullaby player: white noise and lullabies from the installation's music folder for the crib.
// It starts softly at 4 % of full scale, holds the level the crib microphone should hear (closed
// loop on the audio detector's reading), soothes louder while the baby cries, fades out by itself
// after four quiet minutes of a looping track, and reports its state to the dashboard.
//
//   LullBox box({.music_dir = home / "music"});   // blocks go where SOMNARA_AUDIO_OUT says
//   box.attach_cryear(detector);
//   box.play_track({});                           // the selected track, looping
//   Record status = box.get_status().to_json();
//
// At most one playback worker exists: play_track stops and joins the previous one first.
#include "common/clock.hpp"
#include "common/record.hpp"
#include "lullbox/audio_sink.hpp"
#include "lullbox/catalogue.hpp"
#include "lullbox/fallback_player.hpp"
#include "lullbox/gain.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace somnara {

class AudioCryDetector;

struct LullBoxOptions {
  std::filesystem::path music_dir;  // required; made when missing
  std::shared_ptr<Clock> clock;     // play_started_at, the fade-out and block timing
  SinkFactory make_sink;            // empty: chosen by SOMNARA_AUDIO_OUT, else PortAudio
  std::optional<bool> audio_output; // empty: has_audio_output()
  std::optional<FallbackPlayer> fallback;  // empty: the platform's player
};

struct AdaptiveSettings {
  std::optional<double> max_volume;         // clamped to 0.05..1.0
  std::optional<bool> adaptive_mic_mode;
  std::optional<double> target_mic_pct;     // truncated, clamped to 15..65
  std::optional<std::string> selected_track;
};

struct PlayRequest {
  std::optional<std::string> filename;  // empty: the selected track
  bool loop = true;
  std::optional<double> volume;       // the ceiling, clamped to 0.05..1.0
  std::optional<bool> adaptive_mic;
};

struct PlayerStatus {
  bool is_playing = false;
  std::string current_track;
  std::string current_track_label;
  bool loop = true;
  double volume = 0;
  int64_t current_volume_pct = 0;
  int64_t max_volume_pct = 0;
  bool adaptive_mic_mode = true;
  int target_mic_pct = 32;
  double measured_mic_pct = 0;
  int64_t estimated_db = 32;
  std::string calibration_state_vi;
  Record to_json() const;  // the twelve keys in this order
};

class LullBox {
 public:
  explicit LullBox(LullBoxOptions options);  // throws when the music folder cannot be made
  ~LullBox();
  LullBox(const LullBox&) = delete;
  LullBox& operator=(const LullBox&) = delete;

  const std::filesystem::path& music_dir() const { return music_dir_; }

  // Links the detector whose status the gain step reads (null unlinks). Any time, any thread.
  void attach_cryear(std::shared_ptr<AudioCryDetector> cryear);
  // Links any status source instead (tests, other detectors).
  void attach_status_source(std::function<Record()> source);

  void configure_adaptive(const AdaptiveSettings& settings);
  std::vector<PlaylistEntry> get_playlist() const;
  // True when a playback started; false (and the current one goes on) when neither the track nor
  // the default track exists.
  bool play_track(const PlayRequest& request);
  void stop();
  // True when a file was removed. The playing track is stopped first.
  bool delete_track(std::string_view filename);
  PlayerStatus get_status();

 private:
  // One gain step (lock_ held) with the linked detector's status.
  void _update_closed_loop_gain(double dt);
  void _stream_wav_realtime(uint64_t playback, std::filesystem::path path);
  void _play_fallback_process(uint64_t playback, const std::filesystem::path& path);
  bool current(uint64_t playback) const { return playback == playback_ && state_.is_playing; }
  void end_playback(uint64_t playback, const std::string& why = {});

  std::filesystem::path music_dir_;
  std::shared_ptr<Clock> clock_;
  SinkFactory make_sink_;
  bool audio_output_;
  FallbackPlayer fallback_;

  std::atomic<std::shared_ptr<const std::function<Record()>>> status_source_;
  std::mutex lock_;  // guards everything below
  GainState state_;
  std::string current_track_{kDefaultTrack};
  uint64_t playback_ = 0;  // number of the newest playback; an older worker only ends itself

  std::mutex play_mutex_;  // one play_track at a time; owns worker_
  std::thread worker_;
};

}  // namespace somnara
