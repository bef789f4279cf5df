// The frame pipeline. Each frame feeds the short frame caches that the night picture, the crying
// check and the AI workers read, then is analysed on a copy that carries the overlays.
#include "cribeye/vision_tracker.hpp"

#include <opencv2/imgproc.hpp>

namespace somnara {

namespace {
constexpr size_t kBurstFrames = 5;
constexpr size_t kTemporalEntries = 14;
constexpr double kTemporalStep = 0.5;
}  // namespace

cv::Mat VisionTracker::_process_frame(const cv::Mat& frame) {
  const double now_t = clock_->now();

  // Reduced samples at most every half second, and the last few full frames. Entries are new
  // images that are never changed afterwards, so snapshots may share them.
  cv::Mat small;
  const bool sample = now_t - last_temporal_cache_time_ >= kTemporalStep;
  if (sample) cv::resize(frame, small, cv::Size(640, 360));
  cv::Mat burst_copy = frame.clone();
  {
    std::lock_guard<std::mutex> g(cache_mutex_);
    if (sample) {
      last_temporal_cache_time_ = now_t;
      temporal_frame_cache_.emplace_back(now_t, small);
      if (temporal_frame_cache_.size() > kTemporalEntries) temporal_frame_cache_.pop_front();
    }
    raw_frame_burst_.push_back(burst_copy);
    if (raw_frame_burst_.size() > kBurstFrames) raw_frame_burst_.pop_front();
  }

  cv::Mat annotated = frame.clone();
  return annotated;
}

}  // namespace somnara
