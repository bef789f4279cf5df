#pragma once
// What the tracker tests share: an installation folder with a stand-in pose model, a pose
// loader that behaves like the real one for missing files, and the test data folders.
#include "cribeye/vision_tracker.hpp"

#include "common/process.hpp"

#include "testing/support.hpp"

#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace somnara::cribeye_test {

namespace fs = std::filesystem;

class FakePose final : public PoseModel {
 public:
  PoseOutput forward(const cv::Mat&) override { return {{1, 56, 0}, {}}; }
};

// Records the paths it was asked for; refuses a file that does not exist, as the real loader does.
inline PoseModelLoader fake_pose_loader(std::shared_ptr<std::vector<fs::path>> seen = nullptr) {
  return [seen](const fs::path& file, const std::string&) -> std::unique_ptr<PoseModel> {
    if (seen) seen->push_back(file);
    if (!fs::exists(file)) throw std::runtime_error("cannot load pose model " + file.string() + ": no such file");
    return std::make_unique<FakePose>();
  };
}

// The wall-clock start of the tracker tests that run on a manual clock.
constexpr double kStart = 1'800'000'000.0;
// Face skin for painted frames: HSV about (10, 70, 220), skin, not strongly saturated.
inline const cv::Scalar kSkin(160, 180, 220);

// A w x h picture of one grey level.
inline cv::Mat solid(int w, int h, int v) { return cv::Mat(h, w, CV_8UC3, cv::Scalar(v, v, v)); }

inline bool same_pixels(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

// Output lines as one text, for failure messages.
inline std::string one_text(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

inline fs::path data_file(const std::string& name) { return testing::source_dir() / "cribeye" / "tests" / "data" / name; }
// Real peers and models shared beside the project; tests skip when they are absent.
inline fs::path shared_file(const std::string& rel) { return testing::shared_dir() / rel; }

// An installation folder holding models/yolov8n-pose.pt (a stand-in the fake loader accepts).
class TrackerHome {
 public:
  TrackerHome() { dir.write("models/yolov8n-pose.pt", "stand-in"); }
  const fs::path& path() const { return dir.path(); }
  testing::TempDir dir{"cribeye-test"};
};

// Settings whose crib zone the family drew at x1..x2, y1..y2 of a 1280 x 720 picture.
inline VisionTrackerSettings with_family_crib(double x1, double y1, double x2, double y2) {
  VisionTrackerSettings s;
  s.safe_zone_left = x1 / 1280;
  s.safe_zone_right = x2 / 1280;
  s.safe_zone_top = y1 / 720;
  s.safe_zone_bottom = y2 / 720;
  s.crib_zone_given = true;
  return s;
}

inline std::unique_ptr<VisionTracker> make_tracker(const fs::path& home, VisionTrackerSettings settings = {},
                                                   VisionCallbacks callbacks = {}, VisionRuntime runtime = {}) {
  if (!runtime.pose_loader) runtime.pose_loader = fake_pose_loader();
  return std::make_unique<VisionTracker>(settings, home, std::move(callbacks), VisionCollaborators{},
                                         std::move(runtime));
}

// The RTSP test camera on 127.0.0.1, 320 x 240 at 15 fps.
class RtspCamera {
 public:
  explicit RtspCamera(int port, std::vector<std::string> login = {}) : port_(port), login_(std::move(login)) {}
  // False (with the reason) when the camera cannot run on this machine.
  bool start(std::string& why) {
    const fs::path script = shared_file("tools/rtsp-test-server");
    if (!fs::exists(script)) {
      why = "no RTSP test server beside the project";
      return false;
    }
    std::vector<std::string> argv = {"/usr/bin/python3", script.string(), std::to_string(port_), "--size", "320x240",
                                     "--fps", "15"};
    argv.insert(argv.end(), login_.begin(), login_.end());
    child_ = ChildProcess::spawn(argv, {.pipe_stdout = true}, &why);
    if (!child_) return false;
    std::string line;
    while (child_->read_line(line, 20)) {
      if (line.rfind("ready ", 0) == 0) return true;
    }
    why = "the RTSP test server did not start";
    child_.reset();
    return false;
  }
  void kill() {
    if (child_) child_->terminate(1.0);
    child_.reset();
  }
  ~RtspCamera() { kill(); }

 private:
  int port_;
  std::vector<std::string> login_;
  std::unique_ptr<ChildProcess> child_;
};

}  // namespace somnara::cribeye_test
