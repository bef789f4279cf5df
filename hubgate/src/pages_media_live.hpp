#pragma once
// The machinery behind the live picture and sound rows (internal to hubgate): JPEGs of tracker
// frames shared between viewers, one picture-stream viewer, one sound-stream listener.
#include "hubgate/http.hpp"
#include "hubgate/live_media.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace somnara {

class VisionTracker;
class AudioCryDetector;
class PcmQueue;

namespace live_media {

// One encoded picture, kept as a whole stream part (prefix, JPEG, CR LF) so every viewer sends the
// same bytes without copying them.
struct JpegPart {
  std::string bytes;
  std::string_view jpeg() const {
    return std::string_view(bytes).substr(kMjpegPartPrefix.size(), bytes.size() - kMjpegPartPrefix.size() - 2);
  }
};
using JpegPartPtr = std::shared_ptr<const JpegPart>;

enum class FrameOutcome {
  none,     // the tracker has no frame (or an empty one)
  encoded,  // part holds the frame's JPEG
  refused,  // the encoder refused the frame
};

struct FrameJpeg {
  FrameOutcome outcome = FrameOutcome::none;
  JpegPartPtr part;
  uint64_t sequence = 0;  // the tracker's publication behind this answer
};

// The tracker's latest frames as JPEG, one encoding per publication of the tracker, kind
// (annotated or raw) and quality, shared by every caller. The tracker's picture is shared, never
// copied, and a publication is known by its number, so a look costs no pixel work: a caller gets
// the slot's JPEG again as long as the tracker has published nothing newer. Errors of the tracker
// and the encoder reach the caller (and leave nothing behind, so the next caller tries afresh).
class SharedJpegFrames {
 public:
  SharedJpegFrames(std::shared_ptr<VisionTracker> tracker, const LiveMediaOptions& options);

  FrameJpeg latest(bool annotated, int quality);
  // Waits until the tracker publishes after `seen` or timeout_s passes.
  void wait_for_frame_after(uint64_t seen, double timeout_s);
  // The tracker's stand-in picture shown while there is no camera picture, with that text (none:
  // the tracker's own default text); null when the encoder refuses it. Made once per text.
  JpegPartPtr placeholder(const std::optional<std::string>& text, int quality);

 private:
  struct Slot {
    std::mutex m;
    bool looked = false;
    FrameJpeg result;  // of the publication result.sequence
  };
  Slot& slot(bool annotated, int quality);
  // Encodes a frame into a stream part; false when the encoder refuses it.
  bool encode(const cv::Mat& frame, int quality, JpegPartPtr& out) const;
  VisionTracker& tracker() const;

  std::shared_ptr<VisionTracker> tracker_;
  const LiveMediaOptions options_;
  std::mutex slots_m_;
  std::map<std::pair<bool, int>, std::unique_ptr<Slot>> slots_;
  std::mutex placeholders_m_;
  std::map<std::string, JpegPartPtr> placeholders_;
};

// One viewer of the picture stream. Each cycle sends the newest good picture (or the stand-in
// while none has come yet), then waits: at least `frame_interval_s` after the part (so at most one
// part per interval), then for a new publication of the tracker up to one more interval; when none
// came the next cycle sends the same picture again. A new picture thus goes out as soon as it is
// there, and a camera slower than the interval costs no repeated parts between its pictures.
// Failed cycles are counted; the 101st in a row ends the stream, and any newly encoded camera
// picture resets the count.
class MjpegViewer {
 public:
  static constexpr int kLiveQuality = 80;
  static constexpr int kPlaceholderQuality = 75;
  static constexpr int kMaxConsecutiveErrors = 100;

  MjpegViewer(std::shared_ptr<SharedJpegFrames> frames, bool annotated, const LiveMediaOptions& options);
  // One cycle; false when the stream is over (the viewer left, or too many failures in a row).
  bool cycle(StreamSink& out);
  int consecutive_errors() const { return consecutive_errors_; }

 private:
  void pause() const;
  // The wait after a sent part: the interval, then a new publication for up to one more interval.
  void wait_for_next() const;
  std::shared_ptr<SharedJpegFrames> frames_;
  const bool annotated_;
  const LiveMediaOptions options_;
  JpegPartPtr last_good_;
  uint64_t seen_ = 0;  // the tracker's publication this viewer last looked at
  int consecutive_errors_ = 0;
};

// One listener of the sound stream: the WAV header, then every PCM chunk the detector hands its
// queue, or a little silence after each wait that came to nothing. Unsubscribes when closed.
class WavListener {
 public:
  WavListener(std::shared_ptr<AudioCryDetector> detector, const LiveMediaOptions& options);
  ~WavListener();
  WavListener(const WavListener&) = delete;
  WavListener& operator=(const WavListener&) = delete;

  // Writes the next piece; false when the stream is over.
  bool step(StreamSink& out);
  // Leaves the detector's listeners (once).
  void close();

 private:
  std::shared_ptr<AudioCryDetector> detector_;
  const LiveMediaOptions options_;
  bool header_sent_ = false;
  std::mutex m_;
  std::shared_ptr<PcmQueue> queue_;
};

}  // namespace live_media
}  // namespace somnara
