// The capture loop against scripted cameras: connecting, lost camera, failed reads and reconnects,
// resizing, pacing, the frame callback, switching sources, the preview frame, start and stop.
#include "tracker_fixture.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <thread>

using namespace somnara;
using namespace somnara::cribeye_test;
using somnara::testing::LogCapture;
using somnara::testing::wait_until;

namespace {

// A camera whose reads follow a script: a frame, a failed read, or a read that throws. When the
// script runs out every read fails.
struct CameraScript {
  enum Kind { frame, fail, boom };
  struct Step {
    Kind kind = frame;
    cv::Mat image;
    double takes_s = 0;  // time the read takes on the manual clock
    bool hold = false;   // the read waits until the test lets it go (release_hold)
  };
  std::mutex m;
  std::condition_variable held_cv;
  std::deque<Step> steps;
  bool can_open = true;
  bool holding = false;  // a read is waiting at a held step
  bool let_go = false;
  std::vector<std::string> opened;  // sources, in the order they were opened
  int attempts = 0;                 // opens tried, successful or not
  int releases = 0;
  int reads = 0;
  std::shared_ptr<ManualClock> clock;

  void add(Kind k, int n = 1, cv::Mat img = {}, double takes_s = 0) {
    std::lock_guard<std::mutex> g(m);
    for (int i = 0; i < n; ++i) steps.push_back({k, img, takes_s});
  }
  size_t left() {
    std::lock_guard<std::mutex> g(m);
    return steps.size();
  }
  // Adds a step whose read waits (holding the capture loop inside it) until release_hold().
  void add_hold(Kind k, cv::Mat img = {}) {
    std::lock_guard<std::mutex> g(m);
    steps.push_back({k, img, 0, true});
  }
  bool is_holding() {
    std::lock_guard<std::mutex> g(m);
    return holding;
  }
  void release_hold() {
    std::lock_guard<std::mutex> g(m);
    let_go = true;
    held_cv.notify_all();
  }
  int open_count() {
    std::lock_guard<std::mutex> g(m);
    return static_cast<int>(opened.size());
  }
};

class ScriptedSource final : public FrameSource {
 public:
  explicit ScriptedSource(std::shared_ptr<CameraScript> s) : s_(std::move(s)) {}
  bool is_opened() const override { return open_; }
  bool read(cv::Mat& out) override {
    CameraScript::Step step;
    {
      std::lock_guard<std::mutex> g(s_->m);
      ++s_->reads;
      if (s_->steps.empty()) return false;
      step = s_->steps.front();
      s_->steps.pop_front();
      if (step.hold) {
        std::unique_lock<std::mutex> l(s_->m, std::adopt_lock);
        s_->holding = true;
        s_->held_cv.wait_for(l, std::chrono::seconds(60), [&] { return s_->let_go; });
        s_->holding = false;
        s_->let_go = false;  // the next held step waits again
        l.release();
      }
    }
    if (s_->clock && step.takes_s > 0) s_->clock->advance(step.takes_s);
    if (step.kind == CameraScript::boom) throw std::runtime_error("device vanished");
    if (step.kind == CameraScript::fail) return false;
    out = step.image.clone();
    return true;
  }
  void release() override {
    open_ = false;
    std::lock_guard<std::mutex> g(s_->m);
    ++s_->releases;
  }

 private:
  std::shared_ptr<CameraScript> s_;
  bool open_ = true;
};

// Runtime whose camera is the script, whose pauses are recorded (and taken on a manual clock when
// one is given, else as a short real sleep so a spinning loop leaves the CPU to the test).
struct ScriptedRuntime {
  std::shared_ptr<CameraScript> cam = std::make_shared<CameraScript>();
  std::shared_ptr<std::vector<double>> pauses = std::make_shared<std::vector<double>>();
  std::shared_ptr<std::mutex> pauses_m = std::make_shared<std::mutex>();
  std::shared_ptr<ManualClock> clock;

  VisionRuntime runtime() {
    VisionRuntime rt;
    auto cam_ = cam;
    rt.open_source = [cam_](const CameraSource& src, int, int) -> std::unique_ptr<FrameSource> {
      std::lock_guard<std::mutex> g(cam_->m);
      ++cam_->attempts;
      if (!cam_->can_open) return nullptr;
      cam_->opened.push_back(camera_source_text(src) + (std::holds_alternative<int>(src) ? "#" : ""));
      return std::make_unique<ScriptedSource>(cam_);
    };
    auto p = pauses;
    auto pm = pauses_m;
    auto c = clock;
    rt.pause = [p, pm, c](double s) {
      {
        std::lock_guard<std::mutex> g(*pm);
        p->push_back(s);
      }
      if (c) c->advance(s);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    };
    if (clock) {
      rt.clock = clock;
      cam->clock = clock;
    }
    return rt;
  }
  std::vector<double> taken() {
    std::lock_guard<std::mutex> g(*pauses_m);
    return *pauses;
  }
};

}  // namespace

// No camera: the placeholder stands in, a new try every 2 s. The search is said once, then at most
// once a minute while nothing changes (before, the line came every 2 s, 89 times in 3 minutes).
TEST(Capture, LostCameraPublishesThePlaceholderAndRetriesEveryTwoSeconds) {
  TrackerHome home;
  ScriptedRuntime sr;
  sr.clock = std::make_shared<ManualClock>();
  sr.cam->can_open = false;
  LogCapture log;
  auto t = make_tracker(home.path(), {.width = 320, .height = 240}, {}, sr.runtime());
  auto tries = [&] {
    std::lock_guard<std::mutex> g(sr.cam->m);
    return sr.cam->attempts;
  };
  t->start();
  ASSERT_TRUE(wait_until([&] { return tries() >= 40; }));  // 78 s or more on the tracker's clock
  t->stop();
  // Tries at 0, 2, 4, ... s: the line at 0 s, then once each full minute.
  const int n = tries();
  EXPECT_EQ(log.count("Đang dò tìm kết nối Camera 0..."), static_cast<size_t>(2 * (n - 1) / 60 + 1)) << n << " tries";
  EXPECT_GE(log.count("Đang dò tìm kết nối Camera 0..."), 2u);
  EXPECT_EQ(log.count("[VisionTracker] Vision tracker started."), 1u);
  EXPECT_EQ(log.count("[VisionTracker] Camera released."), 1u);
  const auto pauses = sr.taken();
  ASSERT_GE(pauses.size(), 2u);
  for (double p : pauses) EXPECT_DOUBLE_EQ(p, 2.0);

  // The live view shows the placeholder, marked; every reader of the camera picture gets none.
  const cv::Mat ph = t->_make_disconnected_frame();
  for (bool annotated : {true, false}) {
    const VisionTracker::SharedFrame shared = t->get_shared_frame(annotated);
    ASSERT_TRUE(shared.image);
    EXPECT_TRUE(same_pixels(*shared.image, ph));
    EXPECT_TRUE(shared.placeholder);
    EXPECT_TRUE(t->get_latest_frame(annotated).empty()) << annotated;
  }
  EXPECT_TRUE(t->get_snapshot_frame().first.empty());
  EXPECT_TRUE(t->get_enhanced_low_light_frame().empty());
  EXPECT_EQ(t->get_status()["baby_status"], "Mất tín hiệu camera");
}

// The camera is lost after real frames: the placeholder replaces them for the live view only. The
// picture accessors, the frame caches (night picture, alarm history) and the cry picture hold
// nothing of it, and nothing of the connection that ended; the next real frame is a picture again.
TEST(Capture, ThePlaceholderIsNoCameraPicture) {
  TrackerHome home;
  ScriptedRuntime sr;
  auto t = make_tracker(home.path(), {.width = 320, .height = 240}, {}, sr.runtime());
  sr.cam->add(CameraScript::frame, 3, solid(320, 240, 90));
  t->start();
  ASSERT_TRUE(wait_until([&] { return !t->raw_frame_burst().empty() && sr.cam->left() == 0u; }));
  ASSERT_TRUE(wait_until([&] { return !t->get_latest_frame(false).empty(); }));
  // 46 failed reads in a row end the connection; the camera then cannot be opened.
  {
    std::lock_guard<std::mutex> g(sr.cam->m);
    sr.cam->can_open = false;
  }
  ASSERT_TRUE(wait_until([&] { return t->get_shared_frame(false).placeholder; }, 30));
  EXPECT_TRUE(t->get_latest_frame(true).empty());
  EXPECT_TRUE(t->get_latest_frame(false).empty());
  EXPECT_TRUE(t->get_snapshot_frame().first.empty());
  EXPECT_TRUE(t->raw_frame_burst().empty());
  EXPECT_TRUE(t->temporal_frame_cache().empty());
  EXPECT_TRUE(t->get_enhanced_low_light_frame().empty());
  // The cry picture is the one made when there is no frame at all (black tiles).
  EXPECT_TRUE(same_pixels(t->create_cry_audit_mosaic(), t->create_cry_audit_mosaic(cv::Mat::zeros(720, 1280, CV_8UC3))));
  // The camera-setup preview of the live source opens the device instead of handing out the
  // placeholder (the scripted device has no frame left: nothing usable).
  t->stop();
  EXPECT_TRUE(t->capture_preview_frame(0).empty());
  EXPECT_TRUE(t->get_shared_frame(false).placeholder);

  t->_publish_frames(solid(320, 240, 40), solid(320, 240, 41));
  EXPECT_FALSE(t->get_shared_frame(false).placeholder);
  EXPECT_EQ(t->get_latest_frame(false).at<cv::Vec3b>(0, 0), cv::Vec3b(40, 40, 40));
  EXPECT_EQ(t->get_snapshot_frame().first.at<cv::Vec3b>(0, 0), cv::Vec3b(40, 40, 40));
}

// A camera that keeps its session but whose pictures stop decoding (reads that each wait a second
// and give nothing) is a lost camera after kNoPictureLostS, not after 46 failed reads (which took
// minutes at a second each): the placeholder goes up, the status takes back everything it said
// about the baby, and the camera is connected again. Once pictures come, "fps" counts them over the
// stated window, not over the outage.
TEST(Capture, ACameraWithoutPicturesIsLostWithinItsTime) {
  TrackerHome home;
  ScriptedRuntime sr;
  sr.clock = std::make_shared<ManualClock>();
  const cv::Mat img = solid(320, 240, 90);
  sr.cam->add(CameraScript::frame, 30, img);
  sr.cam->add(CameraScript::fail, 7, {}, 1.0);  // seven seconds of nothing that decodes
  sr.cam->add(CameraScript::fail, 2, {}, 0.5);  // the next connection waits for a key frame
  sr.cam->add_hold(CameraScript::frame, img);      // then its first picture waits
  sr.cam->add(CameraScript::frame, 60, img);
  sr.cam->add_hold(CameraScript::frame, img);      // held again once a second of pictures came
  LogCapture log;
  auto t = make_tracker(home.path(), {.width = 320, .height = 240}, {}, sr.runtime());
  t->start();
  ASSERT_TRUE(wait_until([&] { return sr.cam->is_holding(); }, 30));
  // Lost within its time, then connected again; the failures that were left were not waited for.
  EXPECT_EQ(sr.cam->open_count(), 2);
  EXPECT_TRUE(log.contains("Không nhận được hình ảnh nào từ camera trong 5.0 giây. Đang tự động kết nối lại..."));
  EXPECT_TRUE(t->get_shared_frame(false).placeholder);
  const Record s = t->get_status();
  EXPECT_EQ(s["baby_status"], "Mất tín hiệu camera");
  EXPECT_EQ(s["sleep_pose"], "Không có hình ảnh");
  EXPECT_EQ(s["breathing_status"], "Không có hình ảnh");
  EXPECT_TRUE(s["breathing_bpm"].is_null());
  EXPECT_EQ(s["fps"], 0.0);
  EXPECT_EQ(s["baby_detected"], false);
  EXPECT_EQ(s["adult_holding"], false);
  EXPECT_EQ(s["motion_score"], 0.0);
  EXPECT_EQ(get_value(s, "camera_connected"), false);

  // Pictures again: at the first reading after a second of them the rate is the camera's (the wait
  // for the first one is no part of it).
  sr.cam->release_hold();
  ASSERT_TRUE(wait_until([&] { return sr.cam->left() == 0u && sr.cam->is_holding(); }, 30));
  const Record back = t->get_status();
  EXPECT_NEAR(back["fps"].get<double>(), 15.0, 0.6) << back.dump();
  EXPECT_EQ(get_value(back, "camera_connected"), true);
  EXPECT_NE(back["sleep_pose"], "Không có hình ảnh");
  sr.cam->release_hold();
  t->stop();
}

// The measured rate covers the last two seconds of the connection: a camera that slows down is seen
// within them, and one that stops reads 0 before it is even declared lost.
TEST(Capture, TheFrameRateIsMeasuredOverTheLastTwoSeconds) {
  TrackerHome home;
  ScriptedRuntime sr;
  sr.clock = std::make_shared<ManualClock>();
  const cv::Mat img = solid(320, 240, 90);
  sr.cam->add(CameraScript::frame, 45, img);            // 3 s at 15 a second
  sr.cam->add(CameraScript::frame, 15, img, 0.2);  // then under 5 a second for 3 s
  sr.cam->add_hold(CameraScript::frame, img);
  sr.cam->add(CameraScript::fail, 3, {}, 1.0);          // then nothing for 3 s
  sr.cam->add_hold(CameraScript::fail);
  auto t = make_tracker(home.path(), {.width = 320, .height = 240}, {}, sr.runtime());
  t->start();
  ASSERT_TRUE(wait_until([&] { return sr.cam->is_holding(); }, 30));
  EXPECT_NEAR(t->get_status()["fps"].get<double>(), 1 / 0.205, 0.6);  // each turn: the read and 5 ms
  sr.cam->release_hold();
  ASSERT_TRUE(wait_until([&] { return sr.cam->left() == 0u && sr.cam->is_holding(); }, 30));
  EXPECT_EQ(t->get_status()["fps"], 0.0);
  EXPECT_FALSE(t->get_shared_frame(false).placeholder) << "not yet lost: 3 s without a picture";
  sr.cam->release_hold();
  t->stop();
}

TEST(Capture, FailedReadsReconnectOnlyAfterFortySixInARow) {
  TrackerHome home;
  ScriptedRuntime sr;
  const cv::Mat img = solid(320, 240, 90);
  sr.cam->add(CameraScript::frame, 1, img);
  sr.cam->add(CameraScript::fail, 45);
  sr.cam->add(CameraScript::frame, 1, img);
  sr.cam->add(CameraScript::fail, 45);  // a good read in between resets the count
  sr.cam->add(CameraScript::frame, 1, img);
  sr.cam->add(CameraScript::fail, 46);
  sr.cam->add(CameraScript::frame, 20000, img);  // then a steady camera until the test stops
  LogCapture log;
  auto t = make_tracker(home.path(), {.width = 320, .height = 240}, {}, sr.runtime());
  t->start();
  ASSERT_TRUE(wait_until([&] { return sr.cam->open_count() == 2; }, 10));
  t->stop();
  EXPECT_EQ(log.count("[VisionTracker] Mất tín hiệu hình ảnh liên tục. Đang tự động kết nối lại..."), 1u);
  EXPECT_EQ(log.count("[VisionTracker] ✅ Camera đã kết nối thành công!"), 2u);
  EXPECT_EQ(log.count("Đang dò tìm kết nối Camera 0..."), 2u);
  EXPECT_GE(sr.cam->releases, 2);  // the dropped capture, then the last one at the end
  const auto pauses = sr.taken();
  size_t short_pauses = 0;
  for (double p : pauses) short_pauses += (p == 0.05);
  EXPECT_GE(short_pauses, 136u);
  EXPECT_EQ(sr.cam->opened.front(), "0#");  // a device index, not text
}

TEST(Capture, FramesAreResizedPublishedAndPacedOnTheMonotonicClock) {
  TrackerHome home;
  ScriptedRuntime sr;
  sr.clock = std::make_shared<ManualClock>();
  sr.cam->add(CameraScript::frame, 1, solid(640, 480, 10), 0.03);
  sr.cam->add(CameraScript::frame, 1, solid(640, 480, 20), 0.1);
  sr.cam->add(CameraScript::frame, 30, solid(640, 480, 30));
  sr.cam->add_hold(CameraScript::fail);  // the loop waits here while the rate is read
  std::mutex m;
  std::vector<cv::Mat> got;
  VisionCallbacks cb;
  cb.frame_callback = [&](const cv::Mat& f) {
    std::lock_guard<std::mutex> g(m);
    got.push_back(f);
  };
  auto t = make_tracker(home.path(), {.width = 320, .height = 240}, cb, sr.runtime());
  t->start();
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard<std::mutex> g(m);
    return got.size() >= 32 && sr.cam->is_holding();
  }));
  // The last two seconds of 1/15 s turns: the measured rate is the target.
  const double fps = t->get_status()["fps"].get<double>();
  sr.cam->release_hold();
  t->stop();

  const auto pauses = sr.taken();
  ASSERT_GE(pauses.size(), 32u);
  EXPECT_NEAR(pauses[0], 1.0 / 15 - 0.03, 1e-9);  // a 30 ms turn sleeps the rest of the period
  EXPECT_DOUBLE_EQ(pauses[1], 0.005);            // a 100 ms turn keeps the 5 ms floor
  EXPECT_NEAR(pauses[2], 1.0 / 15, 1e-9);
  EXPECT_NEAR(fps, 15.0, 0.5);

  std::lock_guard<std::mutex> g(m);
  for (const cv::Mat& f : got) ASSERT_EQ(f.size(), cv::Size(320, 240));
  EXPECT_EQ(got[0].at<cv::Vec3b>(0, 0), cv::Vec3b(10, 10, 10));
  // The callback reads the published picture itself, not a copy made on the capture thread.
  EXPECT_EQ(got.back().data, t->get_shared_frame(true).image->data);
  EXPECT_EQ(t->get_latest_frame().at<cv::Vec3b>(5, 5), cv::Vec3b(30, 30, 30));
  EXPECT_EQ(t->get_latest_frame(false).size(), cv::Size(320, 240));
}

TEST(Capture, FailingCallbackAndFailingDeviceDoNotStopTheLoop) {
  TrackerHome home;
  ScriptedRuntime sr;
  sr.cam->add(CameraScript::frame, 2, solid(320, 240, 50));
  sr.cam->add(CameraScript::boom);
  sr.cam->add(CameraScript::frame, 20000, solid(320, 240, 60));
  std::atomic<int> calls{0};
  VisionCallbacks cb;
  cb.frame_callback = [&](const cv::Mat&) {
    ++calls;
    throw std::runtime_error("viewer gone");
  };
  LogCapture log;
  auto t = make_tracker(home.path(), {.width = 320, .height = 240}, cb, sr.runtime());
  t->start();
  ASSERT_TRUE(wait_until([&] { return calls.load() >= 4; }));
  t->stop();
  EXPECT_GE(log.count("[VisionTracker] ⚠️ Ngoại lệ an toàn từ callback frame_callback: viewer gone"), 4u);
  EXPECT_EQ(log.count("⚠️ Lỗi trong vòng đọc camera (đã bảo vệ an toàn): device vanished"), 1u);
  EXPECT_EQ(sr.cam->open_count(), 2);  // the failed device was dropped and opened again
  EXPECT_EQ(t->get_latest_frame().at<cv::Vec3b>(0, 0), cv::Vec3b(60, 60, 60));
}

TEST(Capture, SwitchCameraReconnectsToTheNewSourceOnly) {
  TrackerHome home;
  ScriptedRuntime sr;
  sr.cam->add(CameraScript::frame, 20000, solid(320, 240, 70));
  LogCapture log;
  auto t = make_tracker(home.path(), {.width = 320, .height = 240}, {}, sr.runtime());
  t->switch_camera(std::string("0"));  // same source as text: nothing happens
  t->switch_camera(0);
  EXPECT_TRUE(log.lines().size() == 1);  // only the construction line
  EXPECT_FALSE(t->force_reconnect);
  t->start();
  ASSERT_TRUE(wait_until([&] { return sr.cam->open_count() == 1; }));
  t->switch_camera(std::string("rtsp://cam:s3cret@127.0.0.1:8554/live"));
  ASSERT_TRUE(wait_until([&] { return sr.cam->open_count() == 2; }));
  t->switch_camera(std::string("2"));
  ASSERT_TRUE(wait_until([&] { return sr.cam->open_count() == 3; }));
  t->stop();
  EXPECT_EQ(sr.cam->opened, (std::vector<std::string>{"0#", "rtsp://cam:s3cret@127.0.0.1:8554/live", "2#"}));
  EXPECT_TRUE(log.contains("[VisionTracker] 🔄 Chuyển nguồn Camera sang: rtsp://cam:***@127.0.0.1:8554/live"));
  EXPECT_TRUE(log.contains("Đang dò tìm kết nối Camera rtsp://cam:***@127.0.0.1:8554/live..."));
  for (const auto& l : log.lines()) EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
  EXPECT_EQ(camera_source_text(t->camera_index()), "2");
}

TEST(Capture, SourcesThatAreNeitherAddressNorNumberAreRefusedWithOneLine) {
  TrackerHome home;
  ScriptedRuntime sr;
  auto t = make_tracker(home.path(), {.width = 320, .height = 240}, {}, sr.runtime());
  LogCapture log;
  for (const char* bad : {"RTSP://user:pw@10.0.0.5/x", "abc", "1.5", ""}) {
    const CameraSource source = std::string(bad);
    EXPECT_EQ(t->_open_camera_source(source), nullptr) << bad;
  }
  EXPECT_TRUE(log.contains("[VisionTracker] Lỗi kết nối camera (RTSP://user:***@10.0.0.5/x): "));
  EXPECT_TRUE(log.contains("[VisionTracker] Lỗi kết nối camera (abc): "));
  EXPECT_EQ(log.lines().size(), 4u);
  EXPECT_NE(t->_open_camera_source(CameraSource(std::string(" 3 "))), nullptr);
  EXPECT_NE(t->_open_camera_source(CameraSource(std::string("http://127.0.0.1/cam.mjpg"))), nullptr);
  EXPECT_EQ(sr.cam->opened, (std::vector<std::string>{"3#", "http://127.0.0.1/cam.mjpg"}));

  // The real opener: an address that does not answer, and a device that does not exist.
  auto real = make_tracker(home.path(), {.width = 320, .height = 240});
  const CameraSource silent = "http://127.0.0.1:" + std::to_string(somnara::testing::free_port()) + "/x";
  EXPECT_EQ(real->_open_camera_source(silent), nullptr);
  EXPECT_EQ(real->_open_camera_source(CameraSource(63)), nullptr);
}

TEST(Capture, PreviewFrame) {
  TrackerHome home;
  ScriptedRuntime sr;
  auto t = make_tracker(home.path(), {.width = 320, .height = 240}, {}, sr.runtime());

  // The live source with a live frame: a copy, the device untouched.
  t->_publish_frames(solid(320, 240, 77), solid(320, 240, 78));
  cv::Mat live = t->capture_preview_frame(0);
  EXPECT_EQ(live.at<cv::Vec3b>(0, 0), cv::Vec3b(77, 77, 77));
  EXPECT_EQ(sr.cam->open_count(), 0);

  struct Case {
    const char* name;
    std::vector<int> reads;  // grey levels; -1 a failed read
    int want;                // grey level of the kept frame, -1 none
  } cases[] = {
      {"all black", {0, 1, 0, 1}, -1},
      {"reads 2 and 4 usable", {0, 40, -1, 90}, 90},
      {"only the first usable", {120, -1, -1, 0}, 120},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int releases = sr.cam->releases;
    for (int v : c.reads) {
      if (v < 0) sr.cam->add(CameraScript::fail);
      else sr.cam->add(CameraScript::frame, 1, solid(640, 480, v));
    }
    const cv::Mat got = t->capture_preview_frame(std::string("rtsp://127.0.0.1:1/other"));
    if (c.want < 0) {
      EXPECT_TRUE(got.empty());
    } else {
      ASSERT_EQ(got.size(), cv::Size(640, 480));  // as the camera delivered it
      EXPECT_EQ(got.at<cv::Vec3b>(0, 0)[0], c.want);
    }
    EXPECT_EQ(sr.cam->releases, releases + 1);
    EXPECT_EQ(sr.cam->left(), 0u);
  }

  // The live source while the camera is lost opens the device again.
  t->_publish_placeholder();
  sr.cam->add(CameraScript::frame, 4, solid(320, 240, 33));
  EXPECT_EQ(t->capture_preview_frame(0).at<cv::Vec3b>(0, 0), cv::Vec3b(33, 33, 33));

  // A device failing mid-way still gets released, and the error reaches the caller.
  sr.cam->add(CameraScript::frame, 1, solid(320, 240, 33));
  sr.cam->add(CameraScript::boom);
  const int releases = sr.cam->releases;
  EXPECT_THROW(t->capture_preview_frame(5), std::runtime_error);
  EXPECT_EQ(sr.cam->releases, releases + 1);
}

TEST(Capture, StartStopAndRestartRunOneLoop) {
  TrackerHome home;
  ScriptedRuntime sr;
  sr.cam->can_open = false;
  LogCapture log;
  auto t = make_tracker(home.path(), {.width = 320, .height = 240}, {}, sr.runtime());
  t->start();
  t->start();
  ASSERT_TRUE(wait_until([&] { return log.count("Đang dò tìm") >= 1; }));
  t->stop();
  EXPECT_FALSE(t->is_running);
  EXPECT_EQ(log.count("Vision tracker started."), 1u);
  EXPECT_EQ(log.count("[VisionTracker] Stopping vision tracker..."), 1u);
  EXPECT_EQ(log.count("[VisionTracker] Camera released."), 1u);
  const size_t searches = log.count("Đang dò tìm");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(log.count("Đang dò tìm"), searches);  // nothing runs after stop

  t->start();
  ASSERT_TRUE(wait_until([&] { return log.count("Đang dò tìm") > searches; }));
  t->start();
  EXPECT_EQ(log.count("Vision tracker started."), 2u);
  // Destroying a running tracker stops and joins its thread.
  t.reset();
  EXPECT_EQ(log.count("Camera released."), 2u);
}

TEST(Capture, StopWakesTheLostCameraWait) {
  TrackerHome home;
  VisionRuntime rt;
  rt.open_source = [](const CameraSource&, int, int) -> std::unique_ptr<FrameSource> { return nullptr; };
  LogCapture log;
  auto t = make_tracker(home.path(), {.width = 320, .height = 240}, {}, rt);
  t->start();
  ASSERT_TRUE(wait_until([&] { return log.count("Đang dò tìm") >= 1; }));
  const auto before = std::chrono::steady_clock::now();
  t->stop();
  // The 2 s retry wait ends at once; stop() returns after the loop has released the camera.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(1500));
  EXPECT_EQ(log.count("Camera released."), 1u);
}

TEST(Capture, StopFromTheFrameCallbackEndsTheLoop) {
  TrackerHome home;
  ScriptedRuntime sr;
  sr.cam->add(CameraScript::frame, 50, solid(320, 240, 5));
  VisionTracker* self = nullptr;
  std::atomic<int> calls{0};
  VisionCallbacks cb;
  cb.frame_callback = [&](const cv::Mat&) {
    if (++calls == 2) self->stop();
  };
  LogCapture log;
  auto t = make_tracker(home.path(), {.width = 320, .height = 240}, cb, sr.runtime());
  self = t.get();
  t->start();
  ASSERT_TRUE(wait_until([&] { return log.contains("Camera released."); }));
  EXPECT_EQ(calls.load(), 2);
  t->start();  // joins the finished loop, then runs a new one
  ASSERT_TRUE(wait_until([&] { return calls.load() >= 3; }));
  t->stop();
}

namespace {

// A face detector that finds one infant face at a fixed place of the full frame (x, y, 40 x 40),
// with its five landmarks, on the upright pass.
class FixedFace final : public FaceDetector {
 public:
  FixedFace(int x, int y) : x_(x), y_(y) {}
  cv::Mat detect(const cv::Mat& img) override {
    if (img.cols < img.rows) return {};
    // The search runs on a half-size copy.
    const float v[15] = {x_ / 2.f,        y_ / 2.f,        20.f,           20.f,           (x_ + 12) / 2.f,
                         (y_ + 14) / 2.f, (x_ + 28) / 2.f, (y_ + 14) / 2.f, (x_ + 20) / 2.f, (y_ + 22) / 2.f,
                         (x_ + 14) / 2.f, (y_ + 30) / 2.f, (x_ + 26) / 2.f, (y_ + 30) / 2.f, 0.9f};
    return cv::Mat(1, 15, CV_32F, const_cast<float*>(v)).clone();
  }

 private:
  int x_, y_;
};

// A crib picture of one grey level with the infant's face (skin) at (300, 120).
cv::Mat crib_with_face(int grey) {
  cv::Mat f = solid(640, 360, grey);
  f(cv::Rect(300, 120, 40, 40)).setTo(kSkin);
  return f;
}

}  // namespace

// Motion compares two frames of one connection. A camera that comes back with another exposure
// (its first picture much brighter than the last one before the loss) raises no motion event;
// the same change within one connection does, so the measure itself is at work.
TEST(Capture, MotionComparesOnlyFramesOfOneConnection) {
  TrackerHome home;
  home.dir.write("models/face_detection_yunet.onnx", "stand-in");
  ScriptedRuntime sr;
  VisionRuntime rt = sr.runtime();
  rt.face_loader = [](const fs::path&, cv::Size) { return std::make_unique<FixedFace>(300, 120); };
  auto motions = std::make_shared<std::atomic<int>>(0);
  VisionCallbacks cb;
  cb.on_motion_callback = [motions](double) { ++*motions; };
  auto t = make_tracker(home.path(), {.width = 640, .height = 360}, cb, rt);
  ASSERT_TRUE(t->has_face_detector());

  // First connection: a dim, still picture, then 46 failed reads end it.
  sr.cam->add(CameraScript::frame, 6, crib_with_face(60));
  sr.cam->add(CameraScript::fail, 46);
  // Second connection: the camera's first pictures are bright, and stay so.
  sr.cam->add(CameraScript::frame, 6, crib_with_face(200));
  t->start();
  ASSERT_TRUE(wait_until([&] { return sr.cam->left() == 0u && sr.cam->open_count() >= 2; }, 30));
  // The last frame read is analysed before the next read: one more read means it is done.
  const int reads = [&] {
    std::lock_guard<std::mutex> g(sr.cam->m);
    return sr.cam->reads;
  }();
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard<std::mutex> g(sr.cam->m);
    return sr.cam->reads > reads;
  }));
  EXPECT_TRUE(t->baby_detected.load()) << "the face-only path follows the infant";
  EXPECT_EQ(motions->load(), 0) << "the first frame after a reconnect was compared with the old connection";

  // Within one connection the same change is movement. The script is empty, so the loop is
  // reconnecting all the time: the frames are added for one connection, each read right after the
  // other.
  t->stop();
  sr.cam->add(CameraScript::frame, 3, crib_with_face(200));
  sr.cam->add(CameraScript::frame, 3, crib_with_face(60));
  t->start();
  ASSERT_TRUE(wait_until([&] { return sr.cam->left() == 0u; }, 30));
  ASSERT_TRUE(wait_until([&] { return motions->load() > 0; }, 30));
  t->stop();
}
