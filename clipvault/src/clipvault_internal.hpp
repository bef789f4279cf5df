#pragma once
// Helpers shared by the recorder's source files.
#include "clipvault/clip_vault.hpp"
#include "common/log.hpp"
#include "common/process.hpp"
#include "common/record.hpp"

#include <opencv2/core.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace somnara {

extern const Logger clipvault_log;

// A setting as the messages show it: an integer without decimals ("14"), a real number in its
// shortest form with at least one decimal ("30.0").
std::string number_text(const Record& value);

struct ClipVault::Frame {
  double time = 0;  // when it arrived, epoch seconds
  std::vector<uint8_t> jpeg;
};

struct ClipVault::Sound {
  double end_time = 0;  // when its last sample arrived, epoch seconds
  std::vector<float> samples;
};

// The clip being gathered. The feeders append under the recorder's lock while the clip is open;
// its worker takes what has come and streams it to the encoder.
struct ClipVault::Clip {
  int fps = 15;
  double post_roll = 20;
  // Under the recorder's lock.
  std::string event_type;
  CompletionCallback on_complete;
  ClipPurpose purpose = ClipPurpose::alarm;
  double trigger_time = 0;
  double encode_from = 0;  // the encoder is left alone until then (set before the worker starts)
  double end_time = 0;  // the post-roll's end by the clock
  bool open = true;
  std::deque<std::shared_ptr<const Frame>> frames;  // not yet taken by the worker
  std::deque<std::shared_ptr<const Sound>> sounds;
  size_t queued_bytes = 0;
};

}  // namespace somnara

namespace somnara {

// Streams one clip to the encoder as it is gathered: the pictures paced to the clip's rate (each
// shown from its time until the next one's, so the clip plays in real time whatever rate the
// camera managed), the samples to a raw file beside it, placed by their time, cut or padded at the
// end to the video's length, then joined to the video in a second, quick pass.
//
// Every file it makes is hidden (".clip.mp4.XXXXXX", with ".video" and ".audio" beside it) and
// removed unless the clip succeeds; a crash leaves them to the next start's sweep.
class ClipWriter {
 public:
  struct Setup {
    std::string ffmpeg;
    std::vector<std::string> video_args;
    double time_limit_s = 20;  // longest stall while fed, longest wait for each pass
    fs::path dir;              // where the hidden files go
    int fps = 15;
  };
  explicit ClipWriter(Setup setup);
  ~ClipWriter();
  ClipWriter(const ClipWriter&) = delete;
  ClipWriter& operator=(const ClipWriter&) = delete;

  // Each returns false once the clip has failed (failure() says why); later calls do nothing.
  bool add_frame(const ClipVault::Frame& frame);
  bool add_sound(const ClipVault::Sound& sound);
  // Ends the clip at end_time and writes it to output_path. False when it failed.
  bool finish(double end_time, const fs::path& output_path);

  bool started() const { return started_; }
  double start_time() const { return start_; }
  const std::string& failure() const { return failure_; }
  int64_t frames_written() const { return slot_; }
  double recorded_sound_seconds() const { return static_cast<double>(recorded_) / ClipVault::kSampleRate; }
  double sound_seconds() const { return static_cast<double>(audio_written_) / ClipVault::kSampleRate; }

 private:
  bool fail(std::string why);
  bool start_video(const cv::Mat& first);
  bool emit_until(double time);  // writes the current picture for every slot before `time`
  bool write_current();
  bool place_sound(const ClipVault::Sound& sound);
  bool write_audio(const float* data, size_t n);
  bool pad_audio(int64_t n);

  Setup setup_;
  std::string failure_;
  std::string partial_;  // the mkstemp name; the clip's hidden name until it is renamed
  std::string video_path_, audio_path_;
  std::unique_ptr<ChildProcess> encoder_;
  bool started_ = false;
  double start_ = 0;
  cv::Size size_;
  cv::Mat current_;
  int64_t slot_ = 0;  // slots written
  std::vector<std::shared_ptr<const ClipVault::Sound>> early_sounds_;  // before the first picture
  int audio_fd_ = -1;
  int64_t audio_written_ = 0;  // samples in the file, silence included
  int64_t recorded_ = 0;       // samples that came from the microphone
};

}  // namespace somnara
