#pragma once
// A network camera sends pictures at its own pace and the connection buffers whatever the tracker
// has not read yet. Read one by one, a tracker slower than the camera falls further and further
// behind: the "live" picture and every alarm decision would be about the past. This source reads
// the stream on a thread of its own, as fast as the camera sends, and hands out only the newest
// picture.
#include "cribeye/vision_tracker.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace somnara {

class LatestFrameSource final : public FrameSource {
 public:
  // `inner` is read only by the reader thread from now on. A read() that gets no picture and no
  // failure within `wait_s` counts as a failed read. After a failed read the reader rests
  // `retry_s` before it tries again, so a dead stream is not read in a busy loop. Pictures are made
  // at `size` where the inner source can scale them (empty: their own size), and only those read()
  // hands out.
  explicit LatestFrameSource(std::unique_ptr<FrameSource> inner, double wait_s = 5.0, double retry_s = 0.05,
                             cv::Size size = {});
  ~LatestFrameSource() override;
  LatestFrameSource(const LatestFrameSource&) = delete;
  LatestFrameSource& operator=(const LatestFrameSource&) = delete;

  bool is_opened() const override;
  // The newest picture not handed out yet (waiting for one when there is none); false when the
  // stream's latest read failed or nothing came in time.
  bool read(cv::Mat& frame) override;
  // Stops the reader (it finishes the read under way) and releases the stream.
  void release() override;
  // Where the picture of the last read() sits in the stream, as the inner source said.
  FrameCoding coding() const override;

 private:
  enum class Latest { nothing, picture, failure };
  void run();

  std::unique_ptr<FrameSource> inner_;
  const double wait_s_;
  const double retry_s_;
  const cv::Size size_;
  mutable std::mutex m_;
  std::condition_variable changed_;
  Latest latest_ = Latest::nothing;
  std::unique_ptr<Pending> picture_;
  FrameCoding picture_coding_;  // of picture_
  FrameCoding read_coding_;     // of the picture read() handed out last
  bool opened_ = false;
  bool stopping_ = false;
  std::thread reader_;
};

}  // namespace somnara
