// The newest-picture reader of network cameras: a backlog is skipped, failures still reach the
// capture loop, and release stops the reader and frees the stream once.
#include "cribeye/latest_frame_source.hpp"

#include "testing/support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

using namespace somnara;
using somnara::testing::wait_until;

namespace {

// A stream whose reads take what the test queued, in order, like the bytes a connection has
// buffered; with nothing queued a read waits until something is (or the stream is closed).
struct Stream {
  enum Kind { picture, fail, boom };
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::pair<Kind, int>> queued;
  bool closed = false;
  bool waiting = false;  // a read is waiting for something to be queued
  bool cancelled = false;  // the reader was asked to give up its read
  int releases = 0;

  void push(Kind k, int n = 0) {
    std::lock_guard<std::mutex> g(m);
    queued.emplace_back(k, n);
    cv.notify_all();
  }
  void close() {
    std::lock_guard<std::mutex> g(m);
    closed = true;
    cv.notify_all();
  }
  bool drained_and_waiting() {
    std::lock_guard<std::mutex> g(m);
    return queued.empty() && waiting;
  }
};

class StreamSource final : public FrameSource {
 public:
  explicit StreamSource(std::shared_ptr<Stream> s) : s_(std::move(s)) {}
  bool is_opened() const override { return true; }
  bool read(cv::Mat& out) override {
    std::unique_lock<std::mutex> l(s_->m);
    s_->waiting = true;
    s_->cv.wait(l, [&] { return !s_->queued.empty() || s_->closed; });
    s_->waiting = false;
    if (s_->queued.empty()) return false;
    const auto [kind, n] = s_->queued.front();
    s_->queued.pop_front();
    if (kind == Stream::boom) throw std::runtime_error("connection reset");
    if (kind == Stream::fail) return false;
    out = cv::Mat(1, 1, CV_32SC1, cv::Scalar(n));
    last_ = n;
    return true;
  }
  // Picture n lies n % 15 pictures after a key frame.
  FrameCoding coding() const override { return {last_, last_ % 15, 15}; }
  void release() override {
    std::lock_guard<std::mutex> g(s_->m);
    ++s_->releases;
  }
  // A read waiting on the camera gives up, as a network read does when cancelled.
  void cancel() override {
    std::lock_guard<std::mutex> g(s_->m);
    s_->cancelled = s_->closed = true;
    s_->cv.notify_all();
  }

 private:
  std::shared_ptr<Stream> s_;
  int last_ = -1;  // read by the reader thread only
};

int number_of(const cv::Mat& m) { return m.at<int>(0, 0); }

// A decoder's stream: its pictures are made (converted, at the size asked) only when taken, and
// every making is counted.
class DecodingSource final : public FrameSource {
 public:
  DecodingSource(std::shared_ptr<Stream> s, std::shared_ptr<std::atomic<int>> made)
      : stream_(std::move(s)), made_(std::move(made)) {}
  bool is_opened() const override { return true; }
  bool read(cv::Mat& out) override { return stream_.read(out); }
  std::unique_ptr<Pending> read_pending() override {
    cv::Mat n;
    if (!stream_.read(n)) return nullptr;
    return std::make_unique<Picture>(number_of(n), made_);
  }
  void release() override { stream_.release(); }
  void cancel() override { stream_.cancel(); }

 private:
  struct Picture final : Pending {
    Picture(int n, std::shared_ptr<std::atomic<int>> made) : n(n), made(std::move(made)) {}
    bool make(cv::Mat& frame, cv::Size size) override {
      ++*made;
      frame = cv::Mat(size.empty() ? cv::Size(1, 1) : size, CV_32SC1, cv::Scalar(n));
      return true;
    }
    int n;
    std::shared_ptr<std::atomic<int>> made;
  };
  StreamSource stream_;
  std::shared_ptr<std::atomic<int>> made_;
};

}  // namespace

// Of the pictures a camera sends while the tracker is busy, only the one it takes is made into an
// image, at the tracker's size: making every decoded 1920 x 1080 picture took a busy machine's
// processors from the analysis.
TEST(LatestFrameSource, OnlyThePictureTakenIsMadeAtTheSizeAsked) {
  auto stream = std::make_shared<Stream>();
  auto made = std::make_shared<std::atomic<int>>(0);
  LatestFrameSource source(std::make_unique<DecodingSource>(stream, made), /*wait_s*/ 5.0, /*retry_s*/ 0.001,
                           cv::Size(64, 36));
  for (int i = 1; i <= 30; ++i) stream->push(Stream::picture, i);
  ASSERT_TRUE(wait_until([&] { return stream->drained_and_waiting(); }));
  EXPECT_EQ(made->load(), 0) << "nothing is made before it is taken";
  cv::Mat got;
  ASSERT_TRUE(source.read(got));
  EXPECT_EQ(number_of(got), 30);
  EXPECT_EQ(got.size(), cv::Size(64, 36));
  EXPECT_EQ(made->load(), 1);
  stream->close();
}

TEST(LatestFrameSource, ABacklogIsSkippedAndFailuresStillCount) {
  auto stream = std::make_shared<Stream>();
  LatestFrameSource source(std::make_unique<StreamSource>(stream), /*wait_s*/ 0.2, /*retry_s*/ 0.001);
  ASSERT_TRUE(source.is_opened());

  // Fifty pictures piled up while the tracker was busy: the next read is the newest of them.
  for (int i = 1; i <= 50; ++i) stream->push(Stream::picture, i);
  ASSERT_TRUE(wait_until([&] { return stream->drained_and_waiting(); }));
  cv::Mat got;
  ASSERT_TRUE(source.read(got));
  EXPECT_EQ(number_of(got), 50);

  // Nothing new within the wait: a failed read, never the same picture twice.
  cv::Mat again;
  EXPECT_FALSE(source.read(again));
  EXPECT_TRUE(again.empty());

  // A failed or throwing read of the stream is a failed read for the capture loop, which counts
  // them to decide when to reconnect.
  for (Stream::Kind k : {Stream::fail, Stream::boom}) {
    stream->push(k);
    ASSERT_TRUE(wait_until([&] { return stream->drained_and_waiting(); }));
    EXPECT_FALSE(source.read(got)) << k;
  }
  // A picture after a failure is handed out again.
  stream->push(Stream::picture, 51);
  ASSERT_TRUE(source.read(got));
  EXPECT_EQ(number_of(got), 51);

  stream->close();
  source.release();
  EXPECT_FALSE(source.is_opened());
  EXPECT_FALSE(source.read(got));
  source.release();  // a second release (and the destructor's) frees nothing twice
  EXPECT_EQ(stream->releases, 1);
}

// Where a picture lies in the stream goes with the picture: a newer one the reader has taken
// meanwhile does not change what the tracker is told about the one it holds.
TEST(LatestFrameSource, ThePlaceInTheStreamGoesWithThePicture) {
  auto stream = std::make_shared<Stream>();
  LatestFrameSource source(std::make_unique<StreamSource>(stream), /*wait_s*/ 5.0);
  EXPECT_EQ(source.coding().picture, -1) << "nothing handed out yet";
  for (int i = 1; i <= 17; ++i) stream->push(Stream::picture, i);
  ASSERT_TRUE(wait_until([&] { return stream->drained_and_waiting(); }));
  cv::Mat got;
  ASSERT_TRUE(source.read(got));
  ASSERT_EQ(number_of(got), 17);
  stream->push(Stream::picture, 31);
  ASSERT_TRUE(wait_until([&] { return stream->drained_and_waiting(); }));
  FrameCoding c = source.coding();
  EXPECT_EQ(c.picture, 17);
  EXPECT_EQ(c.since_key, 2);
  EXPECT_EQ(c.key_interval, 15);
  ASSERT_TRUE(source.read(got));
  EXPECT_EQ(number_of(got), 31);
  c = source.coding();
  EXPECT_EQ(c.picture, 31);
  EXPECT_EQ(c.since_key, 1);
  stream->close();
}

TEST(LatestFrameSource, AReadWaitsForTheNextPictureAndReleaseEndsTheWait) {
  auto stream = std::make_shared<Stream>();
  auto source = std::make_unique<LatestFrameSource>(std::make_unique<StreamSource>(stream), /*wait_s*/ 60.0);
  std::thread feeder([&] {
    ASSERT_TRUE(wait_until([&] { return stream->drained_and_waiting(); }));
    stream->push(Stream::picture, 7);
  });
  cv::Mat got;
  ASSERT_TRUE(source->read(got));  // waited for the camera's next picture
  EXPECT_EQ(number_of(got), 7);
  feeder.join();

  // A read waiting on a silent camera ends as soon as the tracker lets the stream go, and so does
  // the stream's own read under way on the reader thread: it is asked to give up, so a lost camera
  // is let go at once instead of after the read's own time limit.
  ASSERT_TRUE(wait_until([&] { return stream->drained_and_waiting(); }));
  std::atomic<bool> returned{false}, released{false};
  bool result = true;
  std::thread reading([&] {
    cv::Mat none;
    result = source->read(none);
    returned = true;
  });
  std::thread releaser([&] {
    source->release();
    released = true;
  });
  EXPECT_TRUE(wait_until([&] { return returned.load(); }));
  EXPECT_TRUE(wait_until([&] { return released.load(); }));
  stream->close();  // lets a release that never asked go on, so a failure ends the test
  releaser.join();
  reading.join();
  EXPECT_FALSE(result);
  EXPECT_TRUE(stream->cancelled);
  EXPECT_EQ(stream->releases, 1);
}

TEST(LatestFrameSource, AStreamThatDidNotOpenStartsNoReader) {
  class Closed final : public FrameSource {
   public:
    bool is_opened() const override { return false; }
    bool read(cv::Mat&) override { throw std::logic_error("a closed stream is never read"); }
    void release() override {}
  };
  LatestFrameSource source(std::make_unique<Closed>());
  EXPECT_FALSE(source.is_opened());
  cv::Mat got;
  EXPECT_FALSE(source.read(got));
}
