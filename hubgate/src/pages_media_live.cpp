// Live picture and sound: JPEGs of tracker frames shared between viewers, the picture-stream
// viewer and the sound-stream listener.
#include "pages_media_live.hpp"

#include "common/guard.hpp"
#include "cribeye/vision_tracker.hpp"
#include "cryear/audio_cry_detector.hpp"

#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace somnara {

std::string wav_stream_header() {
  std::string h(44, '\0');
  auto put = [&h](size_t at, uint32_t v, int width) {
    for (int i = 0; i < width; ++i) h[at + static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
  };
  const uint32_t kOpenEnded = 2147483647;  // the largest signed 32-bit size: players read on
  std::memcpy(&h[0], "RIFF", 4);
  put(4, kOpenEnded, 4);
  std::memcpy(&h[8], "WAVE", 4);
  std::memcpy(&h[12], "fmt ", 4);
  put(16, 16, 4);     // format chunk size
  put(20, 1, 2);      // integer PCM
  put(22, 1, 2);      // mono
  put(24, 16000, 4);  // samples per second
  put(28, 32000, 4);  // bytes per second
  put(32, 2, 2);      // bytes per sample frame
  put(34, 16, 2);     // bits per sample
  std::memcpy(&h[36], "data", 4);
  put(40, kOpenEnded, 4);
  return h;
}

namespace live_media {

namespace {

void sleep_for(const LiveMediaOptions& options, double seconds) {
  if (options.pause) options.pause(seconds);
  else std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// SharedJpegFrames

SharedJpegFrames::SharedJpegFrames(std::shared_ptr<VisionTracker> tracker, const LiveMediaOptions& options)
    : tracker_(std::move(tracker)), options_(options) {}

VisionTracker& SharedJpegFrames::tracker() const {
  if (!tracker_) throw std::runtime_error("no camera tracker in this system");
  return *tracker_;
}

SharedJpegFrames::Slot& SharedJpegFrames::slot(bool annotated, int quality) {
  std::lock_guard<std::mutex> l(slots_m_);
  auto& s = slots_[{annotated, quality}];
  if (!s) s = std::make_unique<Slot>();
  return *s;
}

bool SharedJpegFrames::encode(const cv::Mat& frame, int quality, JpegPartPtr& out) const {
  std::vector<unsigned char> jpeg;
  bool ok = options_.encode_jpeg ? options_.encode_jpeg(frame, quality, jpeg)
                                 : cv::imencode(".jpg", frame, jpeg, {cv::IMWRITE_JPEG_QUALITY, quality});
  if (!ok) return false;
  auto part = std::make_shared<JpegPart>();
  part->bytes.reserve(kMjpegPartPrefix.size() + jpeg.size() + 2);
  part->bytes.append(kMjpegPartPrefix);
  part->bytes.append(reinterpret_cast<const char*>(jpeg.data()), jpeg.size());
  part->bytes.append("\r\n");
  out = std::move(part);
  return true;
}

FrameJpeg SharedJpegFrames::latest(bool annotated, int quality) {
  Slot& s = slot(annotated, quality);
  // Held while encoding: viewers arriving meanwhile wait for this picture instead of encoding it
  // again.
  std::lock_guard<std::mutex> l(s.m);
  const VisionTracker::SharedFrame frame = tracker().get_shared_frame(annotated);
  if (s.looked && frame.sequence == s.result.sequence) return s.result;
  if (!frame.image || frame.image->empty()) {
    s.result = {FrameOutcome::none, nullptr, frame.sequence};
  } else {
    JpegPartPtr part;
    const bool ok = encode(*frame.image, quality, part);  // an error leaves the slot as it was
    s.result = ok ? FrameJpeg{FrameOutcome::encoded, std::move(part), frame.sequence}
                  : FrameJpeg{FrameOutcome::refused, nullptr, frame.sequence};
  }
  s.looked = true;
  return s.result;
}

void SharedJpegFrames::wait_for_frame_after(uint64_t seen, double timeout_s) {
  tracker().wait_for_frame_after(seen, timeout_s);
}

JpegPartPtr SharedJpegFrames::placeholder(const std::optional<std::string>& text, int quality) {
  const std::string key = std::to_string(quality) + (text ? "|" + *text : "#");
  std::lock_guard<std::mutex> l(placeholders_m_);
  if (auto it = placeholders_.find(key); it != placeholders_.end()) return it->second;
  cv::Mat frame = text ? tracker()._make_disconnected_frame(*text) : tracker()._make_disconnected_frame();
  if (frame.empty()) return nullptr;
  JpegPartPtr part;
  if (!encode(frame, quality, part)) return nullptr;
  placeholders_[key] = part;
  return part;
}

// ---------------------------------------------------------------------------------------------
// MjpegViewer

MjpegViewer::MjpegViewer(std::shared_ptr<SharedJpegFrames> frames, bool annotated, const LiveMediaOptions& options)
    : frames_(std::move(frames)), annotated_(annotated), options_(options) {}

void MjpegViewer::pause() const { sleep_for(options_, options_.frame_interval_s); }

void MjpegViewer::wait_for_next() const {
  if (options_.pause) return pause();
  pause();
  frames_->wait_for_frame_after(seen_, options_.frame_interval_s);
}

bool MjpegViewer::cycle(StreamSink& out) {
  try {
    FrameJpeg f = frames_->latest(annotated_, kLiveQuality);
    seen_ = f.sequence;
    if (f.outcome == FrameOutcome::encoded) {
      last_good_ = std::move(f.part);
      consecutive_errors_ = 0;
    } else if (f.outcome == FrameOutcome::none && !last_good_) {
      // Until the camera's first picture the viewer sees that the hub is connecting.
      if (JpegPartPtr p = frames_->placeholder("Đang kết nối camera...", kPlaceholderQuality)) last_good_ = std::move(p);
    }
    // A refused frame changes nothing: the previous picture goes out again.
    if (last_good_ && !out.write(last_good_->bytes)) return false;  // the viewer left
    wait_for_next();
    return true;
  } catch (...) {
    if (!out.open()) return false;
    if (++consecutive_errors_ > kMaxConsecutiveErrors) return false;
    try {
      pause();
    } catch (...) {
    }
    return true;
  }
}

// ---------------------------------------------------------------------------------------------
// WavListener

WavListener::WavListener(std::shared_ptr<AudioCryDetector> detector, const LiveMediaOptions& options)
    : detector_(std::move(detector)), options_(options) {}

WavListener::~WavListener() { close(); }

void WavListener::close() {
  std::shared_ptr<PcmQueue> q;
  {
    std::lock_guard<std::mutex> l(m_);
    q = std::move(queue_);
  }
  if (q && detector_) guarded("HubGate", "❌ Lỗi khi rời luồng âm thanh: ", [&] { detector_->unsubscribe_audio(q); });
}

bool WavListener::step(StreamSink& out) {
  if (!header_sent_) {
    header_sent_ = true;
    if (!out.write(wav_stream_header())) return false;
    if (!detector_) return false;  // nothing to listen to: the header alone
    std::shared_ptr<PcmQueue> q;
    if (!guarded("HubGate", "❌ Lỗi đăng ký nghe âm thanh: ", [&] { q = detector_->subscribe_audio(); }) || !q)
      return false;
    std::lock_guard<std::mutex> l(m_);
    queue_ = std::move(q);
    return true;
  }

  std::shared_ptr<PcmQueue> q;
  {
    std::lock_guard<std::mutex> l(m_);
    q = queue_;
  }
  if (!q) return false;
  // The wait runs in short slices so that a stopping server is not held up by a quiet microphone.
  try {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(options_.audio_wait_s);
    for (;;) {
      const double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) break;
      if (std::optional<PcmChunk> chunk = q->get(std::min(left, 0.25)); chunk && *chunk) return out.write(**chunk);
      if (!out.open()) return false;
    }
  } catch (...) {
  }
  return out.write(std::string(kWavSilenceBytes, '\0'));
}

}  // namespace live_media
}  // namespace somnara
