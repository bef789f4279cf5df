// The capture loop against real peers: a video file served over HTTP on 127.0.0.1 and a live RTSP
// camera (GStreamer), with and without Digest login, including a camera that goes away and returns.
#include "tracker_fixture.hpp"

#include "common/base64.hpp"
#include "common/process.hpp"
#include "cribeye/rtsp_source.hpp"
#include "testing/fake_http.hpp"

#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>
#include <sstream>

using namespace somnara;
using namespace somnara::cribeye_test;
using somnara::testing::LogCapture;
using somnara::testing::wait_until;

namespace {

// Counts the frames the tracker hands to its callback, with their sizes.
struct FrameCounter {
  std::atomic<int> frames{0};
  std::atomic<bool> wrong_size{false};
  cv::Size want;
  VisionCallbacks callbacks() {
    VisionCallbacks cb;
    cb.frame_callback = [this](const cv::Mat& f) {
      if (f.size() != want || f.type() != CV_8UC3) wrong_size = true;
      ++frames;
    };
    return cb;
  }
};

// The live view shows the reconnecting placeholder (marked as such); the camera picture is empty then.
bool is_placeholder(const VisionTracker& t) {
  const VisionTracker::SharedFrame f = t.get_shared_frame(false);
  return f.placeholder && f.image && cv::norm(*f.image, t._make_disconnected_frame(), cv::NORM_INF) == 0 &&
         t.get_latest_frame(false).empty();
}

// A socket listening on a free port of 127.0.0.1, and that port; -1 when none could be made.
int listen_on_loopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

// A test camera's socket on a free port of 127.0.0.1 and the thread that serves it. A camera
// declares it last, so that it stops and joins the thread before the rest of the camera goes.
class LoopbackListener {
 public:
  LoopbackListener() : fd_(listen_on_loopback(port_)) {}
  ~LoopbackListener() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  void serve(std::function<void()> session) { thread_ = std::thread(std::move(session)); }
  int accept() const { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }
  bool stopping() const { return stop_.load(); }
  std::string url() const { return "rtsp://127.0.0.1:" + std::to_string(port_) + "/cam"; }

 private:
  int port_ = 0;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The CSeq of an RTSP request head ("1" when it has none).
std::string rtsp_cseq(const std::string& request) {
  const size_t at = request.find("CSeq:");
  return at == std::string::npos ? "1" : request.substr(at + 6, request.find('\r', at) - at - 6);
}

// A camera that answers its description with a Content-Length of 500 MB and then sends as much as
// its peer takes (up to `body_bytes`), counting what it could send.
class HugeDescriptionCamera {
 public:
  explicit HugeDescriptionCamera(size_t body_bytes) : body_bytes_(body_bytes) {
    if (listener_.ok()) listener_.serve([this] { serve(); });
  }
  bool ok() const { return listener_.ok(); }
  std::string url() const { return listener_.url(); }
  size_t sent() const { return sent_.load(); }
  bool done() const { return done_.load(); }

 private:
  void serve() {
    const int c = listener_.accept();
    if (c < 0) return;
    std::string in;
    char buf[4096];
    for (int answered = 0; answered < 2 && !listener_.stopping();) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
      for (size_t end; (end = in.find("\r\n\r\n")) != std::string::npos && answered < 2;) {
        const std::string request = in.substr(0, end);
        in.erase(0, end + 4);
        const std::string cseq = rtsp_cseq(request);
        if (request.rfind("OPTIONS", 0) == 0) {
          const std::string a = "RTSP/1.0 200 OK\r\nCSeq: " + cseq + "\r\nPublic: OPTIONS, DESCRIBE\r\n\r\n";
          ::send(c, a.data(), a.size(), MSG_NOSIGNAL);
        } else {
          const std::string a = "RTSP/1.0 200 OK\r\nCSeq: " + cseq +
                                "\r\nContent-Type: application/sdp\r\nContent-Length: 500000000\r\n\r\n";
          ::send(c, a.data(), a.size(), MSG_NOSIGNAL);
          const std::string zeros(1 << 16, '\0');
          while (!listener_.stopping() && sent_ < body_bytes_) {
            const ssize_t w = ::send(c, zeros.data(), zeros.size(), MSG_NOSIGNAL);
            if (w <= 0) break;
            sent_ += static_cast<size_t>(w);
          }
          answered = 2;
        }
        ++answered;
      }
    }
    done_ = true;
    ::close(c);
  }

  size_t body_bytes_;
  std::atomic<size_t> sent_{0};
  std::atomic<bool> done_{false};
  LoopbackListener listener_;  // last: stops before the rest goes
};


// A camera that plays the pictures of an H.264 file (Annex B) once, then keeps its session and
// sends only its first key frame cut to half its length, about 50 a second, for `garbage_s`: a
// camera whose encoder broke, or a stream damaged on its way. The decoder can only conceal what
// is missing of each.
class BrokenEncoderCamera {
 public:
  BrokenEncoderCamera(const fs::path& h264, double garbage_s) : garbage_s_(garbage_s) {
    std::ifstream in(h264, std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (size_t at = data.find(std::string("\0\0\1", 3)); at != std::string::npos;) {
      const size_t begin = at + 3;
      size_t next = data.find(std::string("\0\0\1", 3), begin);
      size_t end = next == std::string::npos ? data.size() : next;
      while (end > begin && data[end - 1] == '\0') --end;
      const std::string nal = data.substr(begin, end - begin);
      const int type = nal.empty() ? 0 : nal[0] & 0x1F;
      if (type == 7) sps_ = nal;
      if (type == 8) pps_ = nal;
      if (type == 1 || type == 5) pictures_.push_back(nal);
      at = next;
    }
    ok_ = listener_.ok() && !sps_.empty() && !pps_.empty() && !pictures_.empty() && (pictures_.front()[0] & 0x1F) == 5;
    if (ok_) listener_.serve([this] { serve(); });
  }
  bool ok() const { return ok_; }
  size_t pictures() const { return pictures_.size(); }
  std::string url() const { return listener_.url(); }
  bool sending_garbage() const { return garbage_.load(); }

 private:
  bool send_all(int c, const std::string& b) { return ::send(c, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size()); }
  bool rtp(int c, const std::string& payload, bool marker) {
    std::string p(12, '\0');
    p[0] = static_cast<char>(0x80);
    p[1] = static_cast<char>((marker ? 0x80 : 0) | 96);
    p[2] = static_cast<char>(seq_ >> 8);
    p[3] = static_cast<char>(seq_ & 0xFF);
    ++seq_;
    for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<char>(time_ >> (24 - 8 * i));
    p += payload;
    const std::string frame = std::string("$\0", 2) + static_cast<char>(p.size() >> 8) + static_cast<char>(p.size() & 0xFF) + p;
    return send_all(c, frame);
  }
  // One picture of one unit: whole, or in fragments (FU-A) when large.
  bool picture(int c, const std::string& nal) {
    bool ok = true;
    if (nal.size() <= 1200) {
      ok = rtp(c, nal, true);
    } else {
      for (size_t at = 1; at < nal.size() && ok; at += 1200) {
        const bool last = at + 1200 >= nal.size();
        std::string fu{static_cast<char>((nal[0] & 0xE0) | 28),
                       static_cast<char>((at == 1 ? 0x80 : 0) | (last ? 0x40 : 0) | (nal[0] & 0x1F))};
        ok = rtp(c, fu + nal.substr(at, 1200), last);
      }
    }
    time_ += 6000;
    return ok;
  }
  void serve() {
    const int c = listener_.accept();
    if (c < 0) return;
    std::string in;
    char buf[4096];
    bool playing = false;
    while (!playing && !listener_.stopping()) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
      for (size_t end; (end = in.find("\r\n\r\n")) != std::string::npos;) {
        const std::string request = in.substr(0, end);
        in.erase(0, end + 4);
        const std::string cseq = rtsp_cseq(request);
        std::string a = "RTSP/1.0 200 OK\r\nCSeq: " + cseq + "\r\n";
        if (request.rfind("DESCRIBE", 0) == 0) {
          const std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=cam\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\n"
                                  "a=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1;sprop-parameter-sets=" +
                                  base64_encode(sps_) + "," + base64_encode(pps_) + "\r\na=control:track1\r\n";
          a += "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
        } else if (request.rfind("SETUP", 0) == 0) {
          a += "Session: 81;timeout=60\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n";
        } else {
          a += "Public: OPTIONS, DESCRIBE, SETUP, PLAY\r\n\r\n";
          playing = request.rfind("PLAY", 0) == 0;
        }
        send_all(c, a);
      }
    }
    bool ok = playing;
    for (size_t i = 0; i < pictures_.size() && ok; ++i) ok = picture(c, pictures_[i]);
    garbage_ = ok;
    const std::string damaged = pictures_.front().substr(0, pictures_.front().size() / 2);
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(garbage_s_);
    while (ok && !listener_.stopping() && std::chrono::steady_clock::now() < until) {
      ok = picture(c, damaged);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    garbage_ = false;
    ::close(c);
  }

  double garbage_s_;
  std::string sps_, pps_;
  std::vector<std::string> pictures_;
  bool ok_ = false;
  uint16_t seq_ = 1;
  uint32_t time_ = 0;
  std::atomic<bool> garbage_{false};
  LoopbackListener listener_;  // last: stops before the rest goes
};
}  // namespace

// A camera that declares a 500 MB description is refused as soon as its answer's head is read: the
// reader takes nothing of the body (before, the whole of it was read into memory, at every
// reconnect), and the tracker says why, once.
TEST(RtspSource, AnAnswerOverItsCapIsRefusedBeforeItsBody) {
  constexpr size_t kOffered = size_t{256} << 20;
  HugeDescriptionCamera cam(kOffered);
  ASSERT_TRUE(cam.ok());
  auto source = open_rtsp_source(cam.url(), {.open_s = 20, .read_s = 2});
  EXPECT_FALSE(source->is_opened());
  EXPECT_NE(source->failure().find("500000000"), std::string::npos) << source->failure();
  source.reset();
  ASSERT_TRUE(wait_until([&] { return cam.done(); }, 30));
  // What the camera could push into the connection's buffers before it was closed, not its body.
  EXPECT_LT(cam.sent(), size_t{32} << 20);

  HugeDescriptionCamera again(kOffered);
  TrackerHome home;
  LogCapture log;
  VisionTracker t({.width = 320, .height = 240}, home.path(), {}, {}, {.pose_loader = fake_pose_loader()});
  t.switch_camera(again.url());
  t.start();
  ASSERT_TRUE(wait_until([&] { return log.contains("Lỗi kết nối camera"); }, 30));
  t.stop();
  EXPECT_TRUE(log.contains("Lỗi kết nối camera (" + again.url() + "): an answer that declares 500000000 bytes"));
  EXPECT_EQ(t.get_status()["baby_status"], "Mất tín hiệu camera");
}

// The loop paces itself to the target rate and never runs faster; how fast a machine actually
// gets there is measured in bench/capture_bench.cpp (BM_TrackerRateOverHttp), not here.
TEST(CapturePeers, HttpVideoNeverFasterThanTheTargetRateWithIndependentCopies) {
  somnara::testing::TempDir d;
  std::string err;
  ASSERT_TRUE(somnara::testing::make_test_video(d / "cam.ts", {.seconds = 12, .width = 320, .height = 240, .fps = 15}, &err))
      << err;
  std::ifstream in(d / "cam.ts", std::ios::binary);
  std::stringstream body;
  body << in.rdbuf();
  const std::string video = body.str();
  somnara::testing::FakeHttpService http;
  http.on("GET", "/cam.ts", [&](const somnara::testing::RecordedRequest&) {
    return somnara::testing::FakeResponse{200, video, "video/mp2t"};
  });

  TrackerHome home;
  FrameCounter counter;
  counter.want = {640, 360};
  LogCapture log;
  VisionTracker t({.width = 640, .height = 360, .fps = 15}, home.path(), counter.callbacks(), {},
                  {.pose_loader = fake_pose_loader()});
  t.switch_camera(http.base_url() + "/cam.ts");
  t.start();
  // The loop measures its rate once a second. Three seconds' worth of frames must come, and every
  // reading on the way must stay at the target or below (paced, not as fast as the stream gives
  // them); a loaded machine only makes the wait longer.
  double highest = 0;
  ASSERT_TRUE(wait_until(
      [&] {
        highest = std::max(highest, t.get_status()["fps"].get<double>());
        return counter.frames >= 45;
      },
      30))
      << counter.frames << " frames";
  const cv::Mat a = t.get_latest_frame(false);
  const cv::Mat b = t.get_latest_frame(false);
  t.stop();

  EXPECT_TRUE(log.contains("[VisionTracker] ✅ Camera đã kết nối thành công!"));
  EXPECT_FALSE(counter.wrong_size);
  // A reading counts the turns of at least a second, each at least 1/15 s long (a turn that comes
  // right after a late one may start early within its second): never above 15 + 1 a second.
  EXPECT_LE(highest, 16.0);
  ASSERT_EQ(a.size(), cv::Size(640, 360));
  EXPECT_NE(a.data, b.data);
  cv::Mat mine = t.get_latest_frame(false);
  mine.setTo(cv::Scalar(0, 0, 255));  // drawing on a copy leaves the tracker's frame alone
  const cv::Mat after = t.get_latest_frame(false);
  EXPECT_NE(after.data, mine.data);
  EXPECT_GT(cv::norm(after, mine, cv::NORM_INF), 0);
}

TEST(CapturePeers, RtspDigestLoginAndPasswordNeverPrinted) {
  const int port = somnara::testing::free_port();
  RtspCamera cam(port, {"--user", "nursery", "--password", "s3cret-pw"});
  std::string why;
  if (!cam.start(why)) GTEST_SKIP() << why;

  TrackerHome home;
  FrameCounter counter;
  counter.want = {1280, 720};
  LogCapture log;
  VisionTracker t({}, home.path(), counter.callbacks(), {}, {.pose_loader = fake_pose_loader()});
  const std::string base = "127.0.0.1:" + std::to_string(port) + "/cam";
  t.switch_camera("rtsp://nursery:wrong-pw@" + base);
  t.start();
  // A refused login is a lost camera: placeholder and status.
  ASSERT_TRUE(wait_until([&] { return is_placeholder(t); }, 20));
  EXPECT_EQ(t.get_status()["baby_status"], "Mất tín hiệu camera");
  EXPECT_EQ(counter.frames, 0);

  t.switch_camera("rtsp://nursery:s3cret-pw@" + base);
  ASSERT_TRUE(wait_until([&] { return counter.frames >= 20; }, 30)) << counter.frames;
  EXPECT_FALSE(is_placeholder(t));
  t.stop();
  EXPECT_FALSE(counter.wrong_size);  // 320 x 240 from the camera, 1280 x 720 from the tracker
  EXPECT_TRUE(log.contains("Đang dò tìm kết nối Camera rtsp://nursery:***@" + base + "..."));
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find("s3cret-pw"), std::string::npos) << line;
    EXPECT_EQ(line.find("wrong-pw"), std::string::npos) << line;
  }
}

TEST(CapturePeers, RtspCameraThatStopsAndComesBack) {
  const int port = somnara::testing::free_port();
  auto cam = std::make_unique<RtspCamera>(port);
  std::string why;
  if (!cam->start(why)) GTEST_SKIP() << why;

  TrackerHome home;
  FrameCounter counter;
  counter.want = {640, 360};
  LogCapture log;
  VisionTracker t({.width = 640, .height = 360}, home.path(), counter.callbacks(), {},
                  {.pose_loader = fake_pose_loader()});
  t.switch_camera("rtsp://127.0.0.1:" + std::to_string(port) + "/cam");
  t.start();
  ASSERT_TRUE(wait_until([&] { return counter.frames >= 10; }, 30)) << counter.frames;

  cam->kill();
  ASSERT_TRUE(wait_until([&] { return is_placeholder(t); }, 30));
  EXPECT_TRUE(log.contains("[VisionTracker] Mất tín hiệu hình ảnh liên tục. Đang tự động kết nối lại..."));
  EXPECT_EQ(t.get_status()["baby_status"], "Mất tín hiệu camera");

  cam = std::make_unique<RtspCamera>(port);
  ASSERT_TRUE(cam->start(why)) << why;
  const int before = counter.frames;
  ASSERT_TRUE(wait_until([&] { return counter.frames >= before + 10; }, 30));
  EXPECT_FALSE(is_placeholder(t));
  t.stop();
  EXPECT_EQ(log.count("[VisionTracker] ✅ Camera đã kết nối thành công!"), 2u);
  EXPECT_FALSE(counter.wrong_size);
}

// The live camera reader on its own: pictures in the camera's size, a read that fails once the
// camera has gone, and every way of not reaching a camera ending within its limit.
// The reader numbers the pictures it decodes and says how far each lies after its key frame, which
// the breathing analysis needs: the coding refreshes the picture there.
TEST(RtspSource, SaysWhereEachPictureLiesAfterItsKeyFrame) {
  const int port = somnara::testing::free_port();
  RtspCamera cam(port);
  std::string why;
  if (!cam.start(why)) GTEST_SKIP() << why;
  auto source = open_rtsp_source("rtsp://127.0.0.1:" + std::to_string(port) + "/cam");
  ASSERT_TRUE(source->is_opened());
  EXPECT_EQ(source->coding().picture, -1) << "nothing read yet";
  std::vector<int64_t> keys;  // pictures that were key frames
  FrameCoding before;
  for (int i = 0; i < 50; ++i) {
    cv::Mat frame;
    ASSERT_TRUE(source->read(frame)) << i;
    const FrameCoding c = source->coding();
    if (i > 0) {
      EXPECT_EQ(c.picture, before.picture + 1) << i;
    }
    if (c.since_key == 0) keys.push_back(c.picture);
    if (keys.empty()) {
      EXPECT_EQ(c.since_key, -1) << i << ": no key frame yet";
    } else {
      EXPECT_EQ(c.since_key, c.picture - keys.back()) << i;
      EXPECT_EQ(c.key_interval, keys.size() < 2 ? 0 : keys.back() - keys[keys.size() - 2]) << i;
    }
    before = c;
  }
  // The test camera sends a key frame at least every 15 pictures.
  ASSERT_GE(keys.size(), 3u);

  // A picture read for later is made at the size asked, in one pass: the same picture as made at
  // its own size and shrunk, and numbered like any other.
  const std::unique_ptr<FrameSource::Pending> pending = source->read_pending();
  ASSERT_TRUE(pending);
  EXPECT_EQ(source->coding().picture, before.picture + 1);
  cv::Mat whole, small, shrunk, diff;
  ASSERT_TRUE(pending->make(whole, {}));
  ASSERT_TRUE(pending->make(small, cv::Size(whole.cols / 2, whole.rows / 2)));
  EXPECT_EQ(small.size(), cv::Size(whole.cols / 2, whole.rows / 2));
  cv::resize(whole, shrunk, small.size(), 0, 0, cv::INTER_AREA);
  cv::absdiff(small, shrunk, diff);
  EXPECT_LT(cv::mean(diff)[0], 6.0);
}

TEST(RtspSource, ReadsTheCameraAndGivesUpOnGoneDeadAndSilentPeers) {
  const int port = somnara::testing::free_port();
  auto cam = std::make_unique<RtspCamera>(port, std::vector<std::string>{"--user", "nursery", "--password", "pw"});
  std::string why;
  if (!cam->start(why)) GTEST_SKIP() << why;
  const RtspLimits limits{.open_s = 2, .read_s = 2};
  const std::string address = "127.0.0.1:" + std::to_string(port) + "/cam";

  auto source = open_rtsp_source("rtsp://nursery:pw@" + address, limits);
  ASSERT_TRUE(source->is_opened());
  for (int i = 0; i < 5; ++i) {
    cv::Mat frame;
    ASSERT_TRUE(source->read(frame)) << i;
    EXPECT_EQ(frame.size(), cv::Size(320, 240));
    EXPECT_EQ(frame.type(), CV_8UC3);
  }
  EXPECT_FALSE(open_rtsp_source("rtsp://nursery:wrong@" + address, limits)->is_opened());

  cam->kill();
  // What was on its way may still come; then every read fails.
  cv::Mat frame;
  bool failed = false;
  for (int i = 0; i < 100 && !failed; ++i) failed = !source->read(frame);
  EXPECT_TRUE(failed);
  source->release();
  EXPECT_FALSE(source->is_opened());

  // Nobody listening.
  EXPECT_FALSE(open_rtsp_source("rtsp://" + address, limits)->is_opened());
  // A peer that takes the connection and never says a word.
  const int silent_port = somnara::testing::free_port();
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(silent_port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  EXPECT_FALSE(open_rtsp_source("rtsp://127.0.0.1:" + std::to_string(silent_port) + "/cam", limits)->is_opened());
  ::close(fd);
}

// A camera that keeps its session but whose slices no longer decode gives no picture: what the
// decoder can only conceal (grey, or an older picture filled in) is no picture of the crib. Before,
// such frames came out at one to three a second, were analysed as the crib, and the camera never
// counted as one without pictures. A read also ends at its limit while such bytes keep coming.
TEST(RtspSource, SlicesThatOnlyConcealGiveNoPicture) {
  const double garbage_s = somnara::testing::scaled(60);
  BrokenEncoderCamera cam(data_file("pictures_64x48.h264"), garbage_s);
  ASSERT_TRUE(cam.ok());
  auto source = open_rtsp_source(cam.url(), {.open_s = 20, .read_s = 2});
  ASSERT_TRUE(source->is_opened()) << source->failure();
  size_t good = 0;
  cv::Mat frame;
  while (good <= cam.pictures() + 50 && source->read(frame)) {
    EXPECT_EQ(frame.size(), cv::Size(64, 48));
    ++good;
  }
  // The file's pictures (the decoder may keep back the last one or two), nothing after them; the
  // camera was still sending when the read gave up.
  EXPECT_LE(good, cam.pictures());
  EXPECT_GE(good + 2, cam.pictures());
  EXPECT_TRUE(cam.sending_garbage());
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(source->read(frame)) << i << " after " << good << " of " << cam.pictures();
  EXPECT_TRUE(source->is_opened());
}

// No camera behind the device number: the placeholder, and a log that says so once. OpenCV's own
// warning ("can't open camera by index", once at every try) stays out of the log.
TEST(CapturePeers, DeviceIndexWithoutCameraShowsThePlaceholder) {
  TrackerHome home;
  LogCapture log;
  std::atomic<int> tries{0};
  VisionRuntime rt{.pose_loader = fake_pose_loader()};
  rt.pause = [&](double) {
    ++tries;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  };
  VisionTracker t({.camera_index = 63, .width = 320, .height = 240}, home.path(), {}, {}, rt);
  ::testing::internal::CaptureStderr();
  t.start();
  const bool shown = wait_until([&] { return is_placeholder(t); }, 10);
  EXPECT_TRUE(wait_until([&] { return tries >= 3; }, 10));
  t.stop();
  const std::string errors = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(shown);
  EXPECT_EQ(log.count("[VisionTracker] Đang dò tìm kết nối Camera 63..."), 1u);
  EXPECT_EQ(t.get_status()["baby_status"], "Mất tín hiệu camera");
  EXPECT_FALSE(log.contains("✅"));
  EXPECT_EQ(errors.find("can't open camera"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("WARN"), std::string::npos) << errors;
}
