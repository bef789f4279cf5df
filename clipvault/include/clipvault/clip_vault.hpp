#pragma once
// The event recorder: keeps the last seconds of camera frames and microphone samples (the
// pre-roll), turns an alert into an MP4 clip with those seconds, a post-roll and the room's sound,
// and keeps the recordings folder within an age and a size limit.
//
//   ClipVault vault(config, home);                       // <home>/recordings
//   tracker frame callback:  vault.add_video_frame(frame);
//   audio detector callback: vault.add_audio_samples(block);
//   on an alert:             vault.trigger_recording("prone", "", [](auto& mp4, auto& jpg, auto& name) {...});
//   motion, only stored:     vault.trigger_recording("motion", "", {}, ClipPurpose::stored);
//   at shutdown:             vault.stop();              // or the destructor
//
// Timing. Every frame and every block of samples keeps the time it arrived. The pre-roll is the
// last "pre_roll_seconds" of pictures, the post-roll ends "post_roll_seconds" after the trigger by
// the clock, and the clip is written at "fps" frames a second with each picture repeated (or
// skipped) to cover the time it was on camera, so a clip plays as long as it took whatever rate the
// camera managed, and its sound, placed by the same clock, has the same length.
//
// Memory. The pre-roll pictures are kept as JPEG (about a tenth of the raw size); the post-roll is
// streamed to the encoder as it arrives and its samples to a file beside the clip, so a clip adds
// a few megabytes whatever its length. Every number is read through the settings table's ranges.
//
// Clips land in recordings/<YYYY-MM-DD>/<HHhMMpSS>_den_<HHhMMpSS>_<event>.mp4 with a .jpg beside it,
// the times being those of the clip's first picture and of its end. A clip is kept only when the
// encoder succeeded, so a completion call always names a playable file; while it is written it has
// hidden names (".<name>.mp4.XXXXXX..."), which the next start removes if a crash left them.
#include "common/clock.hpp"
#include "common/record.hpp"

#include <opencv2/core.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace somnara {

namespace fs = std::filesystem;

struct ClipVaultOptions {
  fs::path recordings_dir;               // empty: <home>/recordings
  std::shared_ptr<Clock> clock;          // null: the system clock
  std::string ffmpeg_path;               // empty: the "ffmpeg_path" setting, else ffmpeg on PATH
  double encoder_time_limit_s = 20.0;    // longest stall of the encoder while fed, and longest wait after
  std::vector<std::string> video_args;   // empty: the platform's H.264 arguments (see default_video_args)
};

// What a clip is for. An alarm clip is sent to the family; a stored clip (motion) only goes to the
// catalogue, and an alarm that comes while one gathers takes it over, so it is never lost to it.
enum class ClipPurpose { alarm, stored };

// The JPEG quality of the pre-roll pictures kept in memory: the clip's H.264 at 1.5 Mbit/s loses
// more detail than this does.
inline constexpr int kPreRollJpegQuality = 85;

// One recording found under the recordings folder: an .mp4 file (case-sensitive, no dot-names), or
// with `partial` a clip file being written (or left by a crash): a hidden name with ".mp4." in it.
struct RecordingFile {
  fs::path path;
  double mtime = 0;  // seconds since the epoch
  uint64_t size = 0;
  bool partial = false;
};

// Every recording below root, at any depth, in listing order. Names beginning with a dot (files
// and folders) are skipped unless `with_partials` asks for the hidden clip files too; a recording
// or folder that vanishes while it is being listed is left out. A missing root gives nothing; any
// other failure throws std::filesystem::error.
std::vector<RecordingFile> scan_recordings(const fs::path& root, bool with_partials = false);

// Whether a file name is one of the recorder's hidden files of a clip being written.
bool is_partial_clip_name(const std::string& file_name);

// One video of the recordings catalogue, as the dashboard lists it.
struct RecordingEntry {
  std::string filename;       // relative to the recordings folder, "/" separators
  std::string name;           // file name with extension
  std::string title;          // time_range + " • " + event label
  std::string time_range;     // "Từ 14:05:09 đến 14:05:39", or a single time
  std::string date_folder;    // "YYYY-MM-DD" (or the folder's own name when it only looks like a date)
  std::string date_display;   // "Hôm nay (dd/mm/YYYY)", "Hôm qua (...)" or "dd/mm/YYYY"
  std::string video_url;      // "/api/recordings/" + filename
  std::optional<std::string> thumbnail_url;  // null when the .jpg beside it is missing
  std::string timestamp;      // modification time, "%H:%M:%S - %d/%m/%Y"
  double size_mb = 0;         // MB of 1048576 bytes, two decimals
  std::string event_type;     // the Vietnamese event label, e.g. "⚠️ Nằm sấp"
  Record to_json() const;     // the eleven keys in this order
};

// What a montage is made of. No photos: the 24 newest moments (none below "rejected_backup").
// Given photos must be regular .jpg files inside the moments folder (at most 120 are used).
struct MontageOptions {
  std::optional<std::vector<std::string>> image_paths;
  std::string title = "Bé A Moxi - Hành Trình Khôn Lớn";
  bool include_music = true;  // the lullaby under the video, when its file is installed
};

struct MontageResult {
  bool success = true;
  std::string filename;       // "<date>/montage_<ts>.mp4" relative to the recordings folder
  std::string video_url;      // "/api/recordings/" + filename
  std::string thumbnail_url;  // the same for the .jpg
  double duration = 0;        // the video's length: slides x 2.5 s
  int count = 0;              // slides made
  double size_mb = 0;
  std::string timestamp;      // start of the call, "%H:%M:%S - %d/%m/%Y"
  Record to_json() const;
};

// A montage that could not be made; the message is meant for the family.
class MontageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One 1280 x 720 montage slide: the photo fitted into 1200 x 620 at the top on a dark gradient, the
// title (TrueType when a font is installed) and the photo's time in the caption band.
cv::Mat make_montage_slide(const cv::Mat& photo, const std::string& title, double photo_mtime);

// The label of a recording's file name: the first of montage, cry, motion, prone, covered, danger,
// cough, choke found in it, else "Sự kiện".
std::string recording_event_label(const std::string& file_name);

// Characters outside [A-Za-z0-9_-] become "_", so an event type never steers a file name.
std::string safe_event_name(const std::string& event_type);

// The clip's file base name: <start>_den_<end>_<event>, times as local "%Hh%Mp%S".
std::string clip_time_range_name(double start_epoch, double end_epoch, const std::string& event_type);

class ClipVault {
 public:
  // mp4 path, jpg path, relative name "<date>/<base>" without extension.
  using CompletionCallback =
      std::function<void(const std::string& mp4_path, const std::string& thumb_path, const std::string& base_name)>;

  static constexpr int kSampleRate = 16000;
  // The pre-roll pictures never hold more than this, whatever the settings and the pictures.
  static constexpr size_t kMaxPreRollBytes = 64u << 20;

  // Makes the recordings folder; one that cannot be made is said in one line (clips then fail,
  // each trying again, until it can). Removes the hidden files of clips that a crash interrupted.
  ClipVault(Record config, fs::path home, ClipVaultOptions options = {});
  ~ClipVault();  // stop()
  ClipVault(const ClipVault&) = delete;
  ClipVault& operator=(const ClipVault&) = delete;

  // Merges the record into the kept one at the top level; the pre-roll keeps its newest entries
  // that fit the new length.
  void update_config(const Record& new_cfg);
  Record config() const;

  // Copies the frame; the caller may reuse it at once.
  void add_video_frame(const cv::Mat& frame);
  // The same for a frame nobody writes again (the tracker's frame callback gets its published frame):
  // the frame is compressed on the caller's thread and its pixels are not kept. A frame that comes
  // sooner than three quarters of a clip frame after the last one kept is skipped.
  void take_video_frame(cv::Mat frame);
  void add_audio_samples(std::span<const float> samples);

  // Starts a clip unless recording is switched off or a clip is already gathering; an alarm that
  // comes while a stored clip gathers takes that clip over (its event, its completion and a
  // post-roll from now). Returns at once.
  void trigger_recording(const std::string& event_type, const std::string& description = {},
                         CompletionCallback on_complete = {}, ClipPurpose purpose = ClipPurpose::alarm);

  // Deletes recordings older than "max_retention_days", then the oldest until the clip files
  // (those being written included) fit in "max_storage_gb". Reports problems in one line and never
  // throws.
  void enforce_retention_policy();

  // The newest `limit` recordings (clips and montages), newest first. A recording that vanishes while
  // it is listed is left out; a folder tree that cannot be read throws std::filesystem::error.
  std::vector<RecordingEntry> get_recordings(int limit = 150) const;

  // Builds a captioned slide video from moment photos into recordings/<date>/montage_<ts>.mp4 (+ .jpg).
  // Blocks until ffmpeg is done. Throws MontageError with a message for the dashboard.
  MontageResult create_montage_video(const MontageOptions& options = {});
  fs::path moments_dir() const;  // the "moments_dir" setting, else <home>/moments

  // Ends the clip being gathered where it is (it is still written), lets every worker finish and
  // joins them. Later triggers start nothing.
  void stop();

  const fs::path& recordings_dir() const { return recordings_dir_; }
  // Absolute path of the encoder found at construction; empty when there is none.
  const std::string& ffmpeg_path() const { return ffmpeg_path_; }
  static std::vector<std::string> default_video_args();

  // State, for the status, benchmarks and tests.
  bool is_recording() const;
  std::string recording_event() const;  // the event of the clip being gathered, else ""
  size_t pre_roll_bytes() const;        // the compressed pictures held
  int64_t max_video_buffer_len() const; // most pictures the pre-roll may hold
  int64_t max_audio_buffer_len() const; // most samples the pre-roll may hold
  std::vector<double> video_buffer_times() const;    // oldest first
  std::vector<cv::Mat> video_buffer_snapshot() const; // decoded, oldest first
  std::vector<float> audio_buffer_snapshot() const;

  struct Frame;  // one compressed picture and its time
  struct Sound;  // one block of samples and the time of its last sample
  struct Clip;   // the clip being gathered

 private:
  struct Settings {
    int fps = 15;
    double pre_roll = 10;
    double post_roll = 20;
    int64_t video_len = 0;
    int64_t audio_len = 0;
  };
  Settings read_settings_locked() const;  // from config_, under settings_m_
  void trim_pre_roll_locked(const Settings& s);
  void record_worker(std::shared_ptr<Clip> clip);
  void write_clip(Clip& clip);
  void close_clip(Clip& clip);
  void reap_finished_workers();
  void remove_interrupted_clips();

  std::shared_ptr<Clock> clock_;
  fs::path home_;
  fs::path recordings_dir_;
  std::string ffmpeg_path_;
  double encoder_limit_s_;
  std::vector<std::string> video_args_;

  mutable std::mutex settings_m_;  // config_ and settings_
  Record config_;
  Settings settings_;

  // The pre-roll and the clip being gathered. Lock order: settings_m_ is never held while taking it.
  mutable std::mutex lock_;
  std::condition_variable clip_cv_;  // a gathering clip got input, or the recorder stops
  std::deque<std::shared_ptr<const Frame>> video_buffer_;
  size_t video_bytes_ = 0;
  double last_frame_time_ = -1e300;
  std::deque<std::shared_ptr<const Sound>> audio_buffer_;
  size_t audio_samples_ = 0;
  std::shared_ptr<Clip> clip_;  // null when no clip gathers

  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex workers_m_;
  std::vector<Worker> workers_;
  std::mutex stop_m_;
  std::atomic<bool> stopping_{false};
};

}  // namespace somnara
