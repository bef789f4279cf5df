#include "cribeye/latest_frame_source.hpp"

#include <chrono>
#include <utility>

namespace somnara {

namespace {
// A picture read whole: made already.
class ReadPicture final : public FrameSource::Pending {
 public:
  explicit ReadPicture(cv::Mat picture) : picture_(std::move(picture)) {}
  bool make(cv::Mat& frame, cv::Size /*size*/) override {
    frame = std::move(picture_);
    return !frame.empty();
  }

 private:
  cv::Mat picture_;
};
}  // namespace

std::unique_ptr<FrameSource::Pending> FrameSource::read_pending() {
  cv::Mat picture;
  if (!read(picture) || picture.empty()) return nullptr;
  return std::make_unique<ReadPicture>(std::move(picture));
}

LatestFrameSource::LatestFrameSource(std::unique_ptr<FrameSource> inner, double wait_s, double retry_s, cv::Size size)
    : inner_(std::move(inner)), wait_s_(wait_s), retry_s_(retry_s), size_(size) {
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
    std::unique_ptr<Pending> picture;
    FrameCoding coding;
    try {
      picture = inner_->read_pending();
      if (picture) coding = inner_->coding();
    } catch (...) {
      picture.reset();  // a read that throws is one more failed read for the capture loop to count
    }
    const bool ok = picture != nullptr;
    std::unique_lock<std::mutex> l(m_);
    // An older picture nobody took is dropped here, never made.
    picture_ = std::move(picture);
    if (ok) {
      picture_coding_ = coding;
      latest_ = Latest::picture;
    } else {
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
  if (got != Latest::picture || !picture_) return false;
  const std::unique_ptr<Pending> picture = std::move(picture_);
  read_coding_ = picture_coding_;
  l.unlock();
  // Made outside the lock: the reader goes on with the stream meanwhile.
  try {
    return picture->make(frame, size_) && !frame.empty();
  } catch (...) {
    return false;
  }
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
