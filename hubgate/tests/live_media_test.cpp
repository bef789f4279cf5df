// The live picture stream, the single frame and the live sound stream, over real connections with a
// real tracker (stand-in pose model) and a real audio detector on a pretend sound card.
#include "hubgate/app.hpp"
#include "hubgate/live_media.hpp"

#include "cribeye/vision_tracker.hpp"
#include "common/process.hpp"
#include "cryear/audio_cry_detector.hpp"
#include "raw_http.hpp"
#include "web_fixture.hpp"
#include "testing/support.hpp"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

using namespace somnara;
using namespace somnara::testing;

namespace {

const std::string kCameraRefusal =
    R"({"status":"forbidden","message":"Yêu cầu mã PIN bảo vệ gia đình để truy cập camera phòng ngủ."})";
const std::string kSoundRefusal =
    R"({"status":"forbidden","message":"Yêu cầu mã PIN bảo vệ gia đình để nghe âm thanh phòng ngủ."})";

std::shared_ptr<VisionTracker> make_live_tracker(const TempDir& home) {
  home.write("models/yolov8n-pose.pt", "stand-in");
  VisionRuntime runtime;
  runtime.pose_loader = [](const fs::path&, const std::string&) { return std::make_unique<StandInPose>(); };
  return std::make_shared<VisionTracker>(VisionTrackerSettings{.width = 320, .height = 240}, home.path(),
                                         VisionCallbacks{}, VisionCollaborators{}, std::move(runtime));
}

cv::Mat solid(int b, int g, int r) { return cv::Mat(240, 320, CV_8UC3, cv::Scalar(b, g, r)); }

// A GET held open: the answer's head, then its chunked body as it arrives.
class StreamClient {
 public:
  StreamClient(int port, const std::string& target, const std::vector<std::string>& headers = {}) {
    fd_ = connect_local(port);
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& h : headers) req += h + "\r\n";
    send_all(fd_, req + "\r\n");
    raw_ = read_until(fd_, "\r\n\r\n", scaled(5));
    size_t end = raw_.find("\r\n\r\n");
    if (end == std::string::npos) return;
    head = raw_.substr(0, end);
    RawResponse r = parse_response(raw_.substr(0, end + 4));
    status = r.status;
    headers_ = r.headers;
    raw_ = raw_.substr(end + 4);
  }
  ~StreamClient() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::string header(const std::string& name) const {
    auto it = headers_.find(name);
    return it == headers_.end() ? "" : it->second;
  }
  // Waits until the decoded body holds at least n bytes (true) or the stream ends or
  // scaled(timeout_s) runs out.
  bool wait_body(size_t n, double timeout_s = 5) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(scaled(timeout_s));
    for (;;) {
      decode();
      if (body.size() >= n) return true;
      if (ended) return false;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[65536];
      ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
      if (got <= 0) {
        ended = true;
        return false;
      }
      raw_.append(buf, static_cast<size_t>(got));
    }
  }
  // Waits for the end of the body (the last chunk), at most scaled(timeout_s).
  bool wait_end(double timeout_s = 10) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(scaled(timeout_s));
    while (!ended && std::chrono::steady_clock::now() < deadline) wait_body(body.size() + 1, 0.2);
    return ended;
  }
  // The JPEGs of the complete picture parts received so far; false when the bytes break the format.
  bool parts(std::vector<std::string>& out, std::string* why = nullptr) const {
    out.clear();
    const std::string prefix = "--frame\r\nContent-Type: image/jpeg\r\n\r\n";
    size_t pos = 0;
    while (pos < body.size()) {
      if (body.compare(pos, prefix.size(), prefix) != 0) {
        if (body.size() - pos < prefix.size() && prefix.compare(0, body.size() - pos, body, pos) == 0) return true;
        if (why) *why = "no part prefix at " + std::to_string(pos);
        return false;
      }
      size_t start = pos + prefix.size();
      size_t end = body.find("\xff\xd9\r\n", start);  // the JPEG's end marker, then CR LF
      if (end == std::string::npos) return true;     // still arriving
      out.push_back(body.substr(start, end + 2 - start));
      pos = end + 4;
    }
    return true;
  }

  int status = 0;
  std::string head;  // status line and headers
  std::string body;
  bool ended = false;

 private:
  void decode() {
    for (;;) {
      size_t eol = raw_.find("\r\n");
      if (eol == std::string::npos) return;
      size_t len = std::stoul(raw_.substr(0, eol), nullptr, 16);
      if (len == 0) {
        ended = true;
        return;
      }
      if (raw_.size() < eol + 2 + len + 2) return;
      body += raw_.substr(eol + 2, len);
      raw_ = raw_.substr(eol + 2 + len + 2);
    }
  }
  int fd_ = -1;
  std::string raw_;
  std::multimap<std::string, std::string> headers_;
};

class LiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home.write("config.json", dump_pretty(Record{{"access_key", kKey}}));
    tracker = make_live_tracker(home);
  }
  void start(LiveMediaOptions live = {}, bool with_tracker = true, ServerOptions server = {}) {
    if (!live.encode_jpeg) {
      live.encode_jpeg = [this](const cv::Mat& frame, int quality, std::vector<unsigned char>& out) {
        int verdict = 0;
        {
          std::lock_guard<std::mutex> l(probe_m);
          ++encodes[quality];
          if (verdict_fn) verdict = verdict_fn(frame, quality);
        }
        if (verdict == 2) throw std::runtime_error("encoder broke");
        return verdict == 0 && cv::imencode(".jpg", frame, out, {cv::IMWRITE_JPEG_QUALITY, quality});
      };
    }
    app = create_app({.vision_tracker = with_tracker ? tracker : nullptr,
                      .cryear = detector,
                      .config_path = home / "config.json",
                      .server = std::move(server),
                      .access = {.machine_id = "test-machine"},
                      .config_pause = [](double) {},
                      .live = std::move(live)});
    port = app->start("127.0.0.1", 0);
    ASSERT_GT(port, 0);
  }
  int encodes_at(int quality) {
    std::lock_guard<std::mutex> l(probe_m);
    return encodes[quality];
  }
  void set_verdict(std::function<int(const cv::Mat&, int)> f) {
    std::lock_guard<std::mutex> l(probe_m);
    verdict_fn = std::move(f);
  }

  TempDir home;
  LogCapture quiet;
  std::shared_ptr<VisionTracker> tracker;
  std::shared_ptr<AudioCryDetector> detector;
  std::mutex probe_m;
  std::map<int, int> encodes;
  std::function<int(const cv::Mat&, int)> verdict_fn;
  // Last, so that it stops (with its streams) before anything its streams use goes away.
  std::unique_ptr<App> app;
  int port = 0;
};

// ---------------------------------------------------------------------------------------------
// Picture

TEST_F(LiveTest, StrangersGetTheRefusalAndTheCameraIsNotUsed) {
  tracker->_publish_frames(solid(255, 0, 0), solid(0, 0, 255));
  start();
  for (const char* target : {"/video_feed", "/video_feed?annotated=nonsense", "/api/current_frame.jpg"}) {
    RawResponse r = raw_http(port, "GET", target, {kRelay});
    EXPECT_EQ(r.status, 401) << target;
    EXPECT_EQ(r.body, kCameraRefusal) << target;
  }
  EXPECT_EQ(encodes_at(80) + encodes_at(75), 0);
  RawResponse with_key = raw_http(port, "GET", "/api/current_frame.jpg?k=" + kKey, {kRelay});
  EXPECT_EQ(with_key.status, 200);
  EXPECT_EQ(with_key.body, jpeg_of(solid(0, 0, 255), 75));
}

TEST_F(LiveTest, StreamSendsEveryPictureAsOneExactPartOfItsKind) {
  const cv::Mat raw = solid(255, 0, 0), annotated = solid(0, 0, 255);
  tracker->_publish_frames(raw, annotated);
  start({.frame_interval_s = 0.01});
  struct Case {
    std::string target;
    cv::Mat expect;
  };
  const Case cases[] = {{"/video_feed", annotated},
                        {"/video_feed?annotated=true", annotated},
                        {"/video_feed?annotated=1", annotated},
                        {"/video_feed?annotated=false", raw},
                        {"/video_feed?annotated=off", raw}};
  for (const Case& c : cases) {
    StreamClient s(port, c.target);
    ASSERT_EQ(s.status, 200) << c.target;
    EXPECT_EQ(s.header("content-type"), "multipart/x-mixed-replace; boundary=frame");
    const std::string jpeg = jpeg_of(c.expect, 80);
    ASSERT_TRUE(s.wait_body(3 * (jpeg.size() + 39))) << c.target;
    std::vector<std::string> parts;
    std::string why;
    ASSERT_TRUE(s.parts(parts, &why)) << why;
    ASSERT_GE(parts.size(), 3u) << c.target;
    for (const auto& p : parts) EXPECT_EQ(p, jpeg) << c.target;
    EXPECT_EQ(s.body.find("--frame--"), std::string::npos);
  }
  // The headers that keep proxies and browsers from holding pictures back.
  StreamClient s(port, "/video_feed");
  EXPECT_EQ(s.header("cache-control"), "no-cache, no-store, must-revalidate, max-age=0");
  EXPECT_EQ(s.header("pragma"), "no-cache");
  EXPECT_EQ(s.header("expires"), "0");
  EXPECT_EQ(s.header("x-accel-buffering"), "no");
  s.close();
  EXPECT_EQ(raw_http(port, "GET", "/video_feed?annotated=maybe").status, 422);
}

TEST_F(LiveTest, PlaceholderUntilTheFirstPictureThenTheLastGoodPictureWhenFramesStop) {
  start({.frame_interval_s = 0.01});
  const std::string connecting = jpeg_of(tracker->_make_disconnected_frame("Đang kết nối camera..."), 75);
  const std::string reconnecting = jpeg_of(tracker->_make_disconnected_frame(), 75);
  ASSERT_NE(connecting, reconnecting);

  StreamClient s(port, "/video_feed");
  ASSERT_TRUE(s.wait_body(2 * (connecting.size() + 39)));
  std::vector<std::string> parts;
  ASSERT_TRUE(s.parts(parts));
  EXPECT_EQ(parts.front(), connecting);
  EXPECT_EQ(parts.back(), connecting);
  RawResponse single = raw_http(port, "GET", "/api/current_frame.jpg");
  EXPECT_EQ(single.status, 200);
  EXPECT_EQ(single.body, reconnecting);

  const cv::Mat live = solid(40, 200, 40);
  const std::string live_jpeg = jpeg_of(live, 80);
  tracker->_publish_frames(live, cv::Mat());
  ASSERT_TRUE(wait_until([&] {
    s.wait_body(s.body.size() + 1, 0.1);
    return s.parts(parts) && parts.back() == live_jpeg;
  }));
  // The camera goes quiet: the last good picture keeps coming, never the placeholder again.
  tracker->_publish_frames(cv::Mat(), cv::Mat());
  const size_t seen = parts.size();
  ASSERT_TRUE(s.wait_body(s.body.size() + 4 * (live_jpeg.size() + 39)));
  ASSERT_TRUE(s.parts(parts));
  for (size_t i = seen; i < parts.size(); ++i) EXPECT_EQ(parts[i], live_jpeg) << i;
}

// A stream whose every cycle follows a script: the pause between cycles publishes the frame for
// the next one. "bad" frames have two channels, which the JPEG encoder rejects with an error.
class ScriptedStream : public LiveTest {
 protected:
  // Returns how many cycles ran before the stream ended by itself (-1: it did not end).
  int run(const std::function<char(int cycle)>& frame_for, std::vector<std::string>& parts) {
    auto publish = [this](char kind) {
      if (kind == 'g') tracker->_publish_frames(good, good);
      if (kind == 'b') tracker->_publish_frames(bad, bad);
      if (kind == 'e') tracker->_publish_frames(cv::Mat(), cv::Mat());
    };
    std::atomic<int> cycles{1};
    publish(frame_for(0));
    start({.frame_reuse_s = 0, .pause = [&](double) { publish(frame_for(cycles++)); }});
    StreamClient s(port, "/video_feed");
    EXPECT_TRUE(s.wait_end(20));
    EXPECT_TRUE(s.parts(parts));
    s.close();
    app->stop();
    return s.ended ? cycles.load() : -1;
  }
  const cv::Mat good = solid(10, 120, 250);
  const cv::Mat bad = cv::Mat(240, 320, CV_8UC2, cv::Scalar(7, 7));
};

TEST_F(ScriptedStream, ThePlaceholderDoesNotClearTheFailureCount) {
  std::vector<std::string> parts;
  // 60 failures, the placeholder, 41 more failures: the 101st in a row ends the stream.
  const int cycles = run([](int c) { return c < 60 ? 'b' : c == 60 ? 'e' : 'b'; }, parts);
  EXPECT_EQ(cycles, 102);
  ASSERT_EQ(parts.size(), 1u) << "failed cycles send nothing";
  EXPECT_EQ(parts[0], jpeg_of(tracker->_make_disconnected_frame("Đang kết nối camera..."), 75));
}

TEST_F(ScriptedStream, ANewPictureClearsTheFailureCount) {
  std::vector<std::string> parts;
  // 100 failures, a picture, 100 failures: still alive; the next failure ends it.
  const int cycles = run([](int c) { return c == 100 ? 'g' : 'b'; }, parts);
  EXPECT_EQ(cycles, 202);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0], jpeg_of(good, 80));
}

TEST_F(LiveTest, ARefusedPictureRepeatsThePreviousOneAndCountsNothing) {
  tracker->_publish_frames(solid(1, 2, 3), solid(1, 2, 3));
  start({.frame_interval_s = 0.005, .frame_reuse_s = 0});
  StreamClient s(port, "/video_feed");
  const std::string first = jpeg_of(solid(1, 2, 3), 80);
  ASSERT_TRUE(s.wait_body(first.size() + 39));
  set_verdict([](const cv::Mat&, int) { return 1; });
  tracker->_publish_frames(solid(9, 9, 9), solid(9, 9, 9));
  // Far more cycles than the failure limit: the stream stays, repeating the last good picture.
  ASSERT_TRUE(s.wait_body(s.body.size() + 120 * (first.size() + 39), 20));
  std::vector<std::string> parts;
  ASSERT_TRUE(s.parts(parts));
  for (const auto& p : parts) ASSERT_EQ(p, first);
  EXPECT_FALSE(s.ended);

  // The single frame says nothing rather than something old: an empty picture, no cache headers.
  RawResponse r = raw_http(port, "GET", "/api/current_frame.jpg");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "image/jpeg");
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.header("cache-control"), "");
  // An encoder that breaks is an error of the request.
  set_verdict([](const cv::Mat&, int) { return 2; });
  tracker->_publish_frames(solid(5, 5, 5), solid(5, 5, 5));
  EXPECT_EQ(raw_http(port, "GET", "/api/current_frame.jpg").status, 500);
}

TEST_F(LiveTest, SingleFrameIsTheAnnotatedPictureAtQuality75) {
  tracker->_publish_frames(solid(200, 0, 0), cv::Mat());
  start({.frame_reuse_s = 0});
  RawResponse raw_only = raw_http(port, "GET", "/api/current_frame.jpg");
  EXPECT_EQ(raw_only.body, jpeg_of(solid(200, 0, 0), 75)) << "the raw picture while there is no annotated one";
  tracker->_publish_frames(solid(200, 0, 0), solid(0, 200, 0));
  RawResponse r = raw_http(port, "GET", "/api/current_frame.jpg");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "image/jpeg");
  EXPECT_EQ(r.body, jpeg_of(solid(0, 200, 0), 75));
  EXPECT_EQ(r.header("cache-control"), "no-cache, no-store, must-revalidate");
  EXPECT_EQ(r.header("pragma"), "no-cache");
  EXPECT_EQ(r.header("expires"), "0");
}

TEST_F(LiveTest, WithoutACameraTheSingleFrameFailsAndTheStreamGivesUp) {
  start({.pause = [](double) {}}, false);
  EXPECT_EQ(raw_http(port, "GET", "/api/current_frame.jpg").status, 500);
  StreamClient s(port, "/video_feed");
  EXPECT_EQ(s.status, 200);
  EXPECT_TRUE(s.wait_end(5));
  EXPECT_EQ(s.body, "");
}

TEST_F(LiveTest, ViewersShareOneEncodingPerPictureKindAndQuality) {
  const cv::Mat a = solid(0, 0, 200), a_raw = solid(200, 0, 0);
  tracker->_publish_frames(a_raw, a);
  start({.frame_interval_s = 0.01});
  std::vector<std::unique_ptr<StreamClient>> viewers;
  for (const char* t : {"/video_feed", "/video_feed", "/video_feed", "/video_feed?annotated=false"})
    viewers.push_back(std::make_unique<StreamClient>(port, t));
  auto all_show = [&](const cv::Mat& annotated, const cv::Mat& raw) {
    const std::string ja = jpeg_of(annotated, 80), jr = jpeg_of(raw, 80);
    return wait_until([&] {
      for (size_t i = 0; i < viewers.size(); ++i) {
        viewers[i]->wait_body(viewers[i]->body.size() + 1, 0.05);
        std::vector<std::string> parts;
        if (!viewers[i]->parts(parts) || parts.size() < 3 || parts.back() != (i < 3 ? ja : jr)) return false;
      }
      return true;
    });
  };
  ASSERT_TRUE(all_show(a, a_raw));
  EXPECT_EQ(encodes_at(80), 2) << "one encoding for the annotated viewers, one for the raw one";
  const cv::Mat b = solid(0, 150, 150), b_raw = solid(150, 150, 0);
  tracker->_publish_frames(b_raw, b);
  ASSERT_TRUE(all_show(b, b_raw));
  EXPECT_EQ(encodes_at(80), 4);
  // The single frame is encoded on its own quality.
  raw_http(port, "GET", "/api/current_frame.jpg");
  EXPECT_EQ(encodes_at(75), 1);
}

// ---------------------------------------------------------------------------------------------
// Sound

class SoundTest : public LiveTest {
 protected:
  void SetUp() override {
    LiveTest::SetUp();
    mic = std::make_shared<FakeAudioInput>();
    detector = std::make_shared<AudioCryDetector>((home / "models" / "none.tflite").string(),
                                                  AudioCryDetectorOptions{.input = mic});
  }
  void TearDown() override {
    if (app) app->stop();
    if (detector) detector->stop();
  }
  std::shared_ptr<FakeAudioInput> mic;
};

const std::string kWavHeader(
    "\x52\x49\x46\x46\xFF\xFF\xFF\x7F\x57\x41\x56\x45\x66\x6D\x74\x20\x10\x00\x00\x00\x01\x00\x01\x00"
    "\x80\x3E\x00\x00\x00\x7D\x00\x00\x02\x00\x10\x00\x64\x61\x74\x61\xFF\xFF\xFF\x7F",
    44);

TEST_F(SoundTest, HeaderThenTheDetectorsChunksForEachListener) {
  EXPECT_EQ(wav_stream_header(), kWavHeader);
  ASSERT_TRUE(detector->start());
  start({.audio_wait_s = 0.2});  // a listener that left is noticed at the next write
  StreamClient a(port, "/audio_feed"), b(port, "/api/audio_feed");
  for (StreamClient* s : {&a, &b}) {
    ASSERT_EQ(s->status, 200);
    EXPECT_EQ(s->header("content-type"), "audio/wav");
    EXPECT_EQ(s->header("cache-control"), "no-cache, no-store, must-revalidate");
    EXPECT_EQ(s->header("pragma"), "no-cache");
    EXPECT_EQ(s->header("expires"), "0");
    ASSERT_TRUE(s->wait_body(44));
  }
  ASSERT_TRUE(wait_until([&] { return detector->subscriber_count() == 2; }));
  const auto one = sine_block(440, 0.5), two = noise_block(0.3);
  mic->deliver(one);
  mic->deliver(two);
  const std::string expect = kWavHeader + to_pcm16(one) + to_pcm16(two);
  for (StreamClient* s : {&a, &b}) {
    ASSERT_TRUE(s->wait_body(expect.size()));
    EXPECT_EQ(s->body, expect) << "every listener gets every chunk, unchanged";
  }
  a.close();
  b.close();
  EXPECT_TRUE(wait_until([&] { return detector->subscriber_count() == 0; })) << "closed streams leave no queue";
}

TEST_F(SoundTest, SilenceKeepsAQuietStreamAlive) {
  start({.audio_wait_s = 0.1});  // the detector is stopped: no blocks come
  StreamClient s(port, "/audio_feed");
  ASSERT_TRUE(s.wait_body(44 + 3 * 320, 3));
  EXPECT_EQ(s.body.substr(0, 44), kWavHeader);
  EXPECT_EQ(s.body.substr(44), std::string(s.body.size() - 44, '\0'));
  EXPECT_EQ((s.body.size() - 44) % 320, 0u);
  EXPECT_EQ(detector->subscriber_count(), 1u);
}

TEST_F(SoundTest, StrangersAndSystemsWithoutAMicrophone) {
  start();
  for (const char* target : {"/audio_feed", "/api/audio_feed"}) {
    RawResponse r = raw_http(port, "GET", target, {kRelay});
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, kSoundRefusal);
  }
  EXPECT_EQ(detector->subscriber_count(), 0u);
  {
    StreamClient with_key(port, "/audio_feed?pin_token=nonsense&key=" + kKey, {kRelay});
    EXPECT_EQ(with_key.status, 200);
  }

  app->stop();
  detector.reset();
  start();
  RawResponse none = raw_http(port, "GET", "/api/audio_feed");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, kWavHeader);
}

// A viewer keeps picture and sound for six times the server's longest time limit while visitors
// beside it hold slow heads, push oversized bodies and send heads the server cannot read. With the
// default limits (10 s for a head, a body's grace and each written piece; 2 s keep-alive) that is a
// minute; the limits here are a tenth of those, so the same run takes six seconds: a stream that any
// of them wrongly cut, or an attack that slowly used up connections or workers, shows the same way.
TEST_F(SoundTest, PictureAndSoundKeepStreamingSixTimesPastEveryTimeLimitBesideAttacks) {
  const ServerOptions limits{.head_timeout_s = 1, .body_grace_s = 1, .keep_alive_s = 0.2, .write_timeout_s = 1};
  const double run_s = 6 * std::max({limits.head_timeout_s, limits.body_grace_s, limits.keep_alive_s,
                                     limits.write_timeout_s});
  tracker->_publish_frames(solid(255, 0, 0), solid(0, 0, 255));
  start({.frame_interval_s = 0.05, .audio_wait_s = 0.1}, true, limits);  // no detector running: silence
  StreamClient video(port, "/video_feed"), sound(port, "/audio_feed");
  ASSERT_EQ(video.status, 200);
  ASSERT_EQ(sound.status, 200);
  std::atomic<bool> attacking{true};
  std::atomic<int> refused{0}, attacks{0};
  std::thread attacker([&] {
    while (attacking) {
      std::vector<int> slow;
      for (int i = 0; i < 100; ++i) {
        int fd = connect_local(port);
        if (fd >= 0) send_all(fd, "GET /api/auth/status HTTP/1.1\r\nX-Slow: 1\r\n");
        slow.push_back(fd);
      }
      for (const auto& headers : std::vector<std::vector<std::string>>{{"Content-Length: 125829120"},
                                                                        {"X-Forwarded-For : 203.0.113.9"}}) {
        int status = raw_http(port, "POST", "/api/auth/verify-pin", headers).status;
        refused += status == 413 || status == 400;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      for (int fd : slow)
        if (fd >= 0) ::close(fd);
      ++attacks;
    }
  });
  // The run lasts run_s and at least 20 rounds of attacks, however long those take on a busy machine
  // (a bound only keeps an attacker that stalls from running the test forever).
  const auto t0 = std::chrono::steady_clock::now();
  const auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); };
  bool flowing = true;
  while (flowing && (elapsed() < run_s + 0.1 || attacks.load() < 20) && elapsed() < scaled(10 * run_s)) {
    flowing = video.wait_body(video.body.size() + 1, 3) && sound.wait_body(sound.body.size() + 1, 3);
  }
  attacking = false;
  attacker.join();
  const double ran_s = elapsed();
  EXPECT_TRUE(flowing) << "a stream stalled or ended";
  std::vector<std::string> parts;
  ASSERT_TRUE(video.parts(parts));
  // Twenty pictures and ten sound blocks a second are sent; a stream held back by the attacks falls
  // far below these floors.
  EXPECT_GE(parts.size(), static_cast<size_t>(ran_s)) << "at least a picture a second";
  EXPECT_GE(sound.body.size(), 44u + static_cast<size_t>(ran_s) * 320) << "sound kept coming";
  EXPECT_GE(attacks.load(), 20);
  EXPECT_EQ(refused.load(), 2 * attacks.load());
}

TEST_F(SoundTest, StoppingTheServerEndsQuietStreamsAtOnce) {
  // The real wait for sound, made so long that a stop which sat it out would not return: stopping
  // must wake it.
  start({.audio_wait_s = 600});
  StreamClient s(port, "/audio_feed");
  ASSERT_TRUE(s.wait_body(44));
  ASSERT_TRUE(wait_until([&] { return detector->subscriber_count() == 1; }));
  auto stopped = std::async(std::launch::async, [&] { app->stop(); });
  ASSERT_EQ(stopped.wait_for(std::chrono::duration<double>(scaled(10))), std::future_status::ready)
      << "stop() sat out the wait for sound";
  EXPECT_EQ(detector->subscriber_count(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Capacity

TEST_F(SoundTest, ThirtyTwoViewersAndListenersLeaveRoomForOtherRequests) {
  tracker->_publish_frames(solid(1, 1, 1), solid(2, 2, 2));
  ASSERT_TRUE(detector->start());
  start({.audio_wait_s = 0.2});
  std::vector<std::unique_ptr<StreamClient>> open;
  for (int i = 0; i < 32; ++i) open.push_back(std::make_unique<StreamClient>(port, "/video_feed"));
  for (int i = 0; i < 4; ++i) open.push_back(std::make_unique<StreamClient>(port, "/audio_feed"));
  for (auto& s : open) {
    ASSERT_EQ(s->status, 200);
    ASSERT_TRUE(s->wait_body(44));
  }
  // The streams never end by themselves, so a request they starved would not be answered at all:
  // the default wait catches that without failing on a merely slow, loaded machine.
  RawResponse r = raw_http(port, "GET", "/api/app-info");
  EXPECT_EQ(r.status, 200);
  // A listener subscribes just after its header has left, so the last ones may still be on their way.
  EXPECT_TRUE(wait_until([&] { return detector->subscriber_count() == 4u; }))
      << detector->subscriber_count() << " listeners subscribed";
  open.clear();
  EXPECT_TRUE(wait_until([&] { return detector->subscriber_count() == 0; }));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// In a real browser

TEST_F(LiveTest, DashboardInHeadlessChromiumShowsTheLivePicture) {
  const fs::path chromium = "/usr/bin/chromium";
  if (!fs::exists(chromium)) GTEST_SKIP() << "no Chromium on this machine";
  home.write("templates/index.html", [] {
    std::ifstream in(source_dir() / "templates" / "index.html", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }());
  // Left half green, right half magenta: colours the page itself never uses.
  cv::Mat picture = solid(0, 255, 0);
  picture(cv::Rect(160, 0, 160, 240)).setTo(cv::Scalar(255, 0, 255));
  tracker->_publish_frames(picture, picture);
  start();

  TempDir browser("somnara-chromium");
  const fs::path shot = browser / "dashboard.png";
  ProcessResult r = run_process(
      {.argv = {chromium.string(), "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--user-data-dir=" + (browser / "profile").string(), "--window-size=1000,800",
                "--virtual-time-budget=4000", "--screenshot=" + shot.string(),
                "http://127.0.0.1:" + std::to_string(port) + "/app"},
       .timeout_s = 60});
  ASSERT_TRUE(fs::exists(shot)) << r.out << r.err;
  cv::Mat img = cv::imread(shot.string(), cv::IMREAD_COLOR);
  ASSERT_FALSE(img.empty());
  cv::Mat green, magenta;
  cv::inRange(img, cv::Scalar(0, 200, 0), cv::Scalar(60, 255, 60), green);
  cv::inRange(img, cv::Scalar(200, 0, 200), cv::Scalar(255, 60, 255), magenta);
  // The picture box is about 930 px wide at this window size: each half covers far more than 5 %.
  const double total = static_cast<double>(img.total());
  EXPECT_GT(cv::countNonZero(green) / total, 0.05) << "the live picture is not on the page";
  EXPECT_GT(cv::countNonZero(magenta) / total, 0.05) << "the live picture is not on the page";
}
