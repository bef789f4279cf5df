#include "cribeye/latest_frame_source.hpp"

#include <chrono>
#include <utility>

namespace somnara {

LatestFrameSource::LatestFrameSource(std::unique_ptr<FrameSource> inner, double wait_s, double retry_s)
    : inner_(std::move(inner)), wait_s_(wait_s), retry_s_(retry_s) {
  opened_ = inner_ && inner_->is_opened();
  if (opened_) reader_ = std::thread([this] { run(); });
}

LatestFrameSource::~LatestFrameSource() { release(); }

bool LatestFrameSource::is_opened() const {
  std::lock_guard<std::mutex> g(m_);
  return opened_;
}

void LatestFrameSource::run() {
  for (;;) {
    {
      std::lock_guard<std::mutex> g(m_);
      if (stopping_) return;
    }
    cv::Mat picture;
    FrameCoding coding;
    bool ok = false;
    try {
      ok = inner_->read(picture) && !picture.empty();
      if (ok) coding = inner_->coding();
    } catch (...) {
      ok = false;  // a read that throws is one more failed read for the capture loop to count
    }
    std::unique_lock<std::mutex> l(m_);
    if (ok) {
      picture_ = std::move(picture);  // an older picture nobody took is dropped here
      picture_coding_ = coding;
      latest_ = Latest::picture;
    } else {
      picture_.release();
      latest_ = Latest::failure;
    }
    changed_.notify_all();
    if (!ok) changed_.wait_for(l, std::chrono::duration<double>(retry_s_), [this] { return stopping_; });
  }
}

bool LatestFrameSource::read(cv::Mat& frame) {
  std::unique_lock<std::mutex> l(m_);
  if (!opened_) return false;
  changed_.wait_for(l, std::chrono::duration<double>(wait_s_),
                    [this] { return latest_ != Latest::nothing || stopping_; });
  const Latest got = std::exchange(latest_, Latest::nothing);
  if (got != Latest::picture) return false;
  frame = std::move(picture_);
  picture_ = cv::Mat();
  read_coding_ = picture_coding_;
  return true;
}

FrameCoding LatestFrameSource::coding() const {
  std::lock_guard<std::mutex> g(m_);
  return read_coding_;
}

void LatestFrameSource::release() {
  {
    std::lock_guard<std::mutex> g(m_);
    stopping_ = true;
    opened_ = false;
  }
  changed_.notify_all();
  if (inner_) inner_->cancel();  // the reader may be inside a read that waits for the camera
  if (reader_.joinable()) reader_.join();
  if (inner_) inner_->release();
  inner_.reset();
}

}  // namespace somnara
