// The camera-setup rows over real connections: the inventory from a sysfs tree made by the test and
// a fake microphone list, a sweep of 127.0.0.x, and previews from the real RTSP test camera.
#include "cribeye/vision_tracker.hpp"
#include "cryear/audio_cry_detector.hpp"
#include "cryear/audio_input.hpp"
#include "hubgate/app.hpp"
#include "hubgate/camera_setup.hpp"
#include "raw_http.hpp"
#include "rtsp_responder.hpp"
#include "common/process.hpp"
#include "testing/support.hpp"
#include "web_fixture.hpp"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstring>

using namespace somnara;
using namespace somnara::testing;

namespace {

// The tracker as the host builds it, with its real camera opener; never started here.
std::shared_ptr<VisionTracker> real_opener_tracker(const fs::path& dir) {
  VisionRuntime runtime;
  runtime.pose_loader = [](const fs::path&, const std::string&) { return std::make_unique<StandInPose>(); };
  return std::make_shared<VisionTracker>(VisionTrackerSettings{}, dir, VisionCallbacks{}, VisionCollaborators{},
                                         std::move(runtime));
}

struct CameraApp {
  explicit CameraApp(const Record& cfg, AppParams params = {}) {
    dir.write("config.json", dump_pretty(cfg));
    params.config_path = dir / "config.json";
    params.access = {.machine_id = "test-machine"};
    params.config_pause = [](double) {};
    app = create_app(std::move(params));
    port = app->start("127.0.0.1", 0);
  }
  ~CameraApp() { app->stop(); }
  RawResponse call(const std::string& method, const std::string& target, const std::string& body = {},
                   std::vector<std::string> headers = {}) {
    if (!body.empty()) headers.push_back("Content-Type: application/json");
    return raw_http(port, method, target, headers, body, answer_wait_s);
  }
  Record json(const std::string& method, const std::string& target, const Record& body = nullptr) {
    RawResponse r = call(method, target, body.is_null() ? "" : body.dump());
    EXPECT_EQ(r.status, 200) << target << " " << r.body;
    return Record::parse(r.body, nullptr, false);
  }
  TempDir dir;
  std::unique_ptr<App> app;
  int port = 0;
  double answer_wait_s = 5;  // how long a request may go unanswered before it counts as hung
};

TEST(CameraInventory, CaptureNodesAndInputDevicesWithTheOnesInUse) {
  TempDir sys;
  // Two capture nodes and the metadata node of one UVC camera (Logitech), on one USB device.
  for (int n : {0, 1, 2}) sys.write("class/video" + std::to_string(n) + "/name", n == 2 ? "C920 meta\n" : "HD Pro Webcam C920\n");
  sys.write("devices/usb1/1-1/idVendor", "046d\n");
  sys.write("devices/usb1/1-1/idProduct", "0825\n");
  fs::create_directories(sys / "devices/usb1/1-1/1-1:1.0");
  for (int n : {0, 1, 2}) fs::create_directory_symlink(sys / "devices/usb1/1-1/1-1:1.0", sys / ("class/video" + std::to_string(n) + "/device"));
  sys.write("class/video7/name", "Loopback\n");  // no USB ids
  sys.write("class/vbi0/name", "not a video node\n");

  auto input = std::make_shared<FakeAudioInput>(std::vector<AudioDeviceInfo>{
      {0, "HDMI Output", 0, 2}, {1, "USB Mic", 1, 0}, {3, "", 2, 2}});
  auto detector = std::make_shared<AudioCryDetector>("none.tflite", AudioCryDetectorOptions{.device_index = 3, .input = input});
  TempDir tdir;
  auto tracker = real_opener_tracker(tdir.path());
  tracker->switch_camera(1);
  AppParams p{.vision_tracker = tracker, .cryear = detector};
  p.setup.sysfs_root = sys / "class";
  p.setup.is_capture_node = [](int index) { return index != 2; };
  CameraApp a(Record::object(), std::move(p));
  const Record r = a.json("GET", "/api/hardware/devices");
  EXPECT_EQ(r, Record::parse(R"j({"success": true, "cameras": [
      {"index": 0, "name": "Logitech HD Pro Webcam C920", "conn_type": "USB UVC",
       "label": "📷 Cổng 0: Logitech HD Pro Webcam C920 (USB UVC)", "is_active": false},
      {"index": 1, "name": "Logitech HD Pro Webcam C920", "conn_type": "USB UVC",
       "label": "📷 Cổng 1: Logitech HD Pro Webcam C920 (USB UVC) — Đang dùng", "is_active": true},
      {"index": 7, "name": "Loopback", "conn_type": "USB Camera",
       "label": "📷 Cổng 7: Loopback (USB Camera)", "is_active": false}],
    "microphones": [
      {"index": 1, "name": "USB Mic", "label": "🎙️ Cổng 1: USB Mic", "is_active": false},
      {"index": 3, "name": "Micro 3", "label": "🎙️ Cổng 3: Micro 3 — Đang dùng", "is_active": true}]})j"));

  // A failing device list leaves the microphones empty; the answer still succeeds.
  input->fail_devices("no audio host");
  tracker->switch_camera(std::string("rtsp://127.0.0.1:9/x"));
  const Record again = a.json("GET", "/api/hardware/devices");
  EXPECT_EQ(again["microphones"], Record::array());
  for (const Record& c : again["cameras"]) EXPECT_EQ(c["is_active"], false) << "a stream is no device";
}

TEST(CameraRows, SweepFromTheSettingsAndRefusalsForRelayedCallers) {
  const int port = free_port();
  RtspResponder peer("127.0.0.7", port, {});
  ASSERT_TRUE(peer.ok());
  AppParams p;
  p.setup.local_ip = "127.0.0.250";
  p.setup.connect_timeout_s = 0.2;
  CameraApp a(Record{{"camera_scan_subnet", "127.0.0"}, {"camera_scan_ports", Record::array({port})}}, std::move(p));
  const Record r = a.json("GET", "/api/hardware/scan-wifi-cameras");
  EXPECT_EQ(r, (Record{{"success", true},
                       {"local_ip", "127.0.0.250"},
                       {"subnet", "127.0.0.x"},
                       {"cameras", Record::array({Record{{"ip", "127.0.0.7"},
                                                         {"port", port},
                                                         {"brand_hint", "Camera Wi-Fi Chuẩn Quốc Tế RTSP"},
                                                         {"brand_code", "auto"},
                                                         {"serial", ""}}})}}));
  for (auto [method, target] : {std::pair{"GET", "/api/hardware/devices"},
                                std::pair{"GET", "/api/hardware/scan-wifi-cameras"},
                                std::pair{"POST", "/api/hardware/preview-camera"}}) {
    RawResponse refused = a.call(method, target, method == std::string("POST") ? "{}" : "", {"X-Forwarded-For: 203.0.113.5"});
    EXPECT_EQ(refused.status, 401) << target;
  }
}

TEST(CameraRows, PreviewRefusalsWithoutACamera) {
  TempDir tdir;
  CameraApp a(Record::object(), AppParams{.vision_tracker = real_opener_tracker(tdir.path())});
  struct Case {
    Record body;
    std::string error;
  } cases[] = {
      {Record{{"source_type", "usb"}, {"camera_index", 9}}, "Không tìm thấy tín hiệu hình ảnh ở Cổng Camera #9."},
      // Only "rtsp" exactly selects the stream path.
      {Record{{"source_type", "RTSP"}, {"camera_index", 9}, {"rtsp_url", "file:///etc/passwd"}},
       "Không tìm thấy tín hiệu hình ảnh ở Cổng Camera #9."},
      {Record{{"source_type", "rtsp"}, {"rtsp_url", "file:///etc/passwd"}},
       "Địa chỉ luồng camera phải bắt đầu bằng rtsp:// hoặc rtsps://."},
      {Record{{"source_type", "rtsp"}, {"password", "x"}},
       "Vui lòng bấm '🔍 Quét Camera trong nhà' hoặc nhập Mã xác thực / Địa chỉ IP của Camera."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(a.json("POST", "/api/hardware/preview-camera", c.body), (Record{{"success", false}, {"error", c.error}}))
        << c.body.dump();
}

// The real test camera with a Digest login, on 127.0.0.1, showing a bright picture (its own moving
// pattern starts almost black, which a preview rightly takes for no picture).
class TestCamera {
 public:
  explicit TestCamera(int port) {
    const fs::path script = shared_dir() / "tools/rtsp-test-server";
    if (!fs::exists(script) || !fs::exists("/usr/bin/python3")) return;
    cv::Mat picture(720, 1280, CV_8UC3, cv::Scalar(60, 140, 200));
    cv::rectangle(picture, cv::Rect(400, 200, 480, 320), cv::Scalar(240, 240, 240), cv::FILLED);
    if (!cv::imwrite((dir_ / "crib.png").string(), picture)) return;
    std::string why;
    child_ = ChildProcess::spawn({"/usr/bin/python3", script.string(), std::to_string(port), "--path", "/", "--user",
                                  "admin", "--password", "se:c@r/t", "--realm", "Login to ABCDEFGHIJ", "--image",
                                  (dir_ / "crib.png").string()},
                                 {.pipe_stdout = true}, &why);
    if (!child_) return;
    std::string line;
    while (child_->read_line(line, 20))
      if (line.rfind("ready ", 0) == 0) {
        ready_ = true;
        return;
      }
  }
  ~TestCamera() {
    if (child_) child_->terminate(1.0);
  }
  bool ready() const { return ready_; }

 private:
  TempDir dir_;
  std::unique_ptr<ChildProcess> child_;
  bool ready_ = false;
};

TEST(RealTestCamera, PasswordCheckIdentificationAndPreview) {
  const int port = free_port();
  TestCamera camera(port);
  if (!camera.ready()) GTEST_SKIP() << "the RTSP test camera cannot run here";

  TempDir tdir;
  // The limits below only guard against a hang; what is checked is the answers. A preview opens
  // the real stream (about 2 s on an idle machine, over 3 s on two busy cores), and a camera
  // answers an accepted login only once its encoder runs, which a busy machine also slows down.
  AppParams p{.vision_tracker = real_opener_tracker(tdir.path())};
  p.setup.auth_timeout_s = 5;
  p.setup.identify_timeout_s = 5;
  CameraApp a(Record::object(), std::move(p));
  a.answer_wait_s = 60;
  const std::string url = "rtsp://admin:se%3Ac%40r%2Ft@127.0.0.1:" + std::to_string(port) + "/";
  auto body = [&](const std::string& pwd, const std::string& address) {
    return Record{{"source_type", "rtsp"},
                  {"brand", "custom"},
                  {"password", pwd},
                  {"rtsp_url", address},
                  {"scanned_cameras", Record::array({Record{{"ip", "127.0.0.1"},
                                                            {"port", port},
                                                            {"brand_hint", "x"},
                                                            {"brand_code", "custom"},
                                                            {"serial", ""}}})}};
  };
  const Record r = a.json("POST", "/api/hardware/preview-camera", body("se:c@r/t", url));
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"success", "image_base64", "resolution", "resolved_source", "matched_ip",
                                            "matched_brand"}));
  EXPECT_EQ(r["success"], true) << r.dump().substr(0, 300);
  EXPECT_EQ(r["resolution"], "1280x720");
  EXPECT_EQ(r["resolved_source"], url);
  EXPECT_EQ(r["matched_ip"], "127.0.0.1");
  EXPECT_EQ(r["matched_brand"], "custom");
  const std::string data = r["image_base64"].get<std::string>();
  const std::string prefix = "data:image/jpeg;base64,";
  ASSERT_EQ(data.rfind(prefix, 0), 0u);
  // Decode the picture and look at it.
  std::vector<uchar> bytes;
  int bits = 0, acc = 0;
  for (char ch : data.substr(prefix.size())) {
    const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const char* at = std::strchr(t, ch);
    if (!at || ch == '\0') continue;
    acc = (acc << 6) | static_cast<int>(at - t);
    if ((bits += 6) >= 8) bytes.push_back(static_cast<uchar>((acc >> (bits -= 8)) & 0xFF));
  }
  const cv::Mat img = cv::imdecode(bytes, cv::IMREAD_COLOR);
  EXPECT_EQ(img.cols, 1280);
  EXPECT_EQ(img.rows, 720);

  const std::string wrong_url = "rtsp://admin:nope@127.0.0.1:" + std::to_string(port) + "/";
  const Record refused = a.json("POST", "/api/hardware/preview-camera", body("nope", wrong_url));
  EXPECT_EQ(refused["success"], false);
  EXPECT_EQ(refused["error"].get<std::string>().rfind("Không tìm thấy chiếc Camera nào", 0), 0u) << refused;

  // The parts on their own (after the previews: the test camera briefly refuses a new session right
  // after probes that ended in a refusal).
  CameraSetupOptions o;
  o.rtsp_ports = {port};
  o.auth_timeout_s = 5;
  o.identify_timeout_s = 5;
  EXPECT_TRUE(fast_rtsp_auth_match("127.0.0.1", port, "admin", "se:c@r/t", o));
  EXPECT_FALSE(fast_rtsp_auth_match("127.0.0.1", port, "admin", "wrong", o));
  EXPECT_FALSE(fast_rtsp_auth_match("127.0.0.1", port, "admin", "", o));
  const CameraIdentity id = inspect_rtsp_and_mac("127.0.0.1", port, o);
  EXPECT_EQ(id.final_label, "Camera Imou / Dahua / Nomi (Mã máy: ABCDEFGH...)");
  EXPECT_EQ(id.brand_code, "imou");
  EXPECT_EQ(id.device_serial, "ABCDEFGHIJ");

}

}  // namespace

namespace {

// Two sweeps and a preview at once share nothing but the options.
TEST(CameraRows, ScansAndAPreviewAtOnce) {
  const int port = free_port();
  RtspResponder peer("127.0.0.9", port,
                     {"RTSP/1.0 200 OK\r\nServer: Dahua Rtsp Server\r\n\r\n", "RTSP/1.0 404 Not Found\r\n\r\n"});
  ASSERT_TRUE(peer.ok());
  TempDir tdir;
  AppParams p{.vision_tracker = real_opener_tracker(tdir.path())};
  p.setup.local_ip = "127.0.0.250";
  p.setup.rtsp_ports = {port};
  CameraApp a(Record{{"camera_scan_subnet", "127.0.0"}, {"camera_scan_ports", Record::array({port})}}, std::move(p));
  Record scans[2];
  Record preview;
  std::thread s1([&] { scans[0] = a.json("GET", "/api/hardware/scan-wifi-cameras"); });
  std::thread s2([&] { scans[1] = a.json("GET", "/api/hardware/scan-wifi-cameras"); });
  std::thread pv([&] { preview = a.json("POST", "/api/hardware/preview-camera", Record{{"camera_index", 9}}); });
  s1.join();
  s2.join();
  pv.join();
  for (const Record& r : scans) {
    ASSERT_EQ(r["cameras"].size(), 1u) << r.dump();
    EXPECT_EQ(r["cameras"][0]["ip"], "127.0.0.9");
    EXPECT_EQ(r["cameras"][0]["brand_code"], "imou");
  }
  EXPECT_EQ(preview["success"], false);
}

}  // namespace
