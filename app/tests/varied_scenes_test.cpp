// The tracker with the networks the monitor ships, in this process, on crib scenes composed unlike the
// ones its rules were first checked on: other people's photographs as the baby, other cribs and
// sheets, cloths of several colours (testing/scenes/make-varied-crib-scenes). Each picture passes
// through what a camera does to it (sensor noise, then lossy coding) and the frames are paced by a
// manual clock at 10 a second, as two cores analyse them. Each case starts a tracker of its own that
// watches the baby at rest first, then the scene; the alarms it hands the host are counted.
#include "app/host_config.hpp"

#include "common/clock.hpp"
#include "common/process.hpp"
#include "cribeye/vision_tracker.hpp"

#include "testing/support.hpp"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <map>
#include <optional>

using namespace somnara;
namespace fs = std::filesystem;

// Named, so that its helpers stay apart from those of the other tests compiled with it.
namespace varied_scenes {

constexpr int kRestFrames = 30;
constexpr double kFrameSeconds = 0.1;

bool skip_here(std::string& why) {
  if (somnara::testing::built_with_sanitizers()) {
    // LibTorch's threads outlive an in-process inference, which LeakSanitizer's exit check does not
    // survive; the normal build runs these.
    why = "real networks in-process are not run under the sanitizers";
    return true;
  }
  const fs::path models = somnara::testing::source_dir() / "models";
  if (!fs::exists(models / app::kDefaultPoseNetwork) || !fs::exists(models / app::kDefaultFaceDetector)) {
    why = "the shipped networks are not in models/";
    return true;
  }
  return false;
}

// The frames of one scene folder, in order.
std::vector<cv::Mat> frames_of(const fs::path& dir) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  std::vector<cv::Mat> out;
  for (const fs::path& f : files) out.push_back(cv::imread(f.string(), cv::IMREAD_COLOR));
  return out;
}

// The picture as a camera hands it on: fresh Gaussian noise of 3 grey levels, then JPEG coding.
cv::Mat as_a_camera_sends(const cv::Mat& picture, cv::RNG& rng) {
  cv::Mat noise(picture.size(), CV_32FC1), grey_noise, noisy;
  rng.fill(noise, cv::RNG::NORMAL, 0, 3);
  cv::merge(std::vector<cv::Mat>{noise, noise, noise}, grey_noise);  // the same on each colour: a change of grey
  picture.convertTo(noisy, CV_32FC3);
  noisy += grey_noise;
  noisy.convertTo(noisy, CV_8UC3);  // rounded and held within 0..255
  std::vector<uchar> jpeg;
  cv::imencode(".jpg", noisy, jpeg, {cv::IMWRITE_JPEG_QUALITY, 80});
  return cv::imdecode(jpeg, cv::IMREAD_COLOR);
}

struct Scenes {
  fs::path dir;
  std::string why;  // why they could not be made
};

// Composes the scenes of one person and crib (rest and the named ones) into `work`.
Scenes compose(const fs::path& work, const std::string& person, const std::string& crib, const std::string& mode,
               double scale, const std::string& size_by, const std::string& scenes) {
  Scenes out{work / (person + "-" + crib + "-" + mode + "-" + std::to_string(scale) + "-" + size_by)};
  const fs::path composer = somnara::testing::source_dir() / "testing" / "scenes" / "make-varied-crib-scenes";
  const ProcessResult made = run_process({.argv = {"/usr/bin/python3", composer.string(), out.dir.string(), "--person",
                                                   person, "--crib", crib, "--" + mode, "--scale",
                                                   std::to_string(scale), "--size-by", size_by, "--only",
                                                   "rest," + scenes},
                                          .timeout_s = somnara::testing::scaled(120)});
  if (!made.success()) out.why = "the scenes cannot be composed here: " + made.out + made.err;
  return out;
}

// What one tracker did with the baby at rest, then with the scene: the frame (counted from the
// switch) at which each alarm first reached the host, and how many times each went out.
struct Watched {
  std::map<std::string, int> first;
  std::map<std::string, int> count;
  std::string last_pose, last_status;
};

Watched watch(const fs::path& scenes, const std::string& scene, int scene_frames) {
  const fs::path models = somnara::testing::source_dir() / "models";
  VisionTrackerSettings s;
  s.model_path = (models / app::kDefaultPoseNetwork).string();
  s.face_model_path = (models / app::kDefaultFaceDetector).string();
  // The crib of the composed scenes, as fractions of the 1280 x 720 picture.
  s.safe_zone_left = 0.21875;
  s.safe_zone_right = 0.78125;
  s.safe_zone_top = 0.15278;
  s.safe_zone_bottom = 0.88889;
  s.crib_zone_given = true;
  s.cute_moments_enabled = false;
  auto clock = std::make_shared<ManualClock>();
  Watched w;
  int frame = -kRestFrames;
  const auto note = [&w, &frame](const char* alarm) {
    return [&w, &frame, alarm] {
      if (!w.first.count(alarm)) w.first[alarm] = frame;
      ++w.count[alarm];
    };
  };
  VisionCallbacks cb;
  cb.on_prone_callback = note("prone");
  cb.on_covered_face_callback = note("covered_face");
  cb.on_danger_zone_callback = note("danger_zone");
  somnara::testing::TempDir home("varied-scenes");
  VisionTracker t(s, home.path(), cb, {}, VisionRuntime{.clock = clock});
  t.pose_input_size = app::kDefaultPoseNetworkInput;
  const std::vector<cv::Mat> rest = frames_of(scenes / "rest"), shown = frames_of(scenes / scene);
  cv::RNG rng(20261215);
  for (; frame < scene_frames; ++frame) {
    const std::vector<cv::Mat>& pictures = frame < 0 ? rest : shown;
    const size_t i = static_cast<size_t>(frame + kRestFrames) % pictures.size();
    t._process_frame(as_a_camera_sends(pictures[i], rng));
    clock->advance(kFrameSeconds);
  }
  w.last_pose = t.sleep_pose.get();
  w.last_status = t.baby_status.get();
  return w;
}

std::string describe(const Watched& w) {
  std::string s = "pose \"" + w.last_pose + "\", status \"" + w.last_status + "\"; alarms:";
  for (const auto& [alarm, n] : w.count) s += " " + alarm + " x" + std::to_string(n) + " from " + std::to_string(w.first.at(alarm));
  return s;
}

struct Case {
  const char* person;
  const char* crib;
  const char* mode;  // "cutout": head and shoulders on the sheet; "photo": the photograph's rectangle
  double scale;
  const char* size_by;  // "picture": the photograph 512 x scale wide; "shoulders": shoulders 222 x scale apart
  const char* scene;
  const char* alarm;  // the alarm the scene must raise
};

// The case's scenes composed in `work`, then watched for `frames` frames after the switch; none (with
// the reason in `why`) when the scenes cannot be composed here.
std::optional<Watched> run(const Case& c, const fs::path& work, int frames, std::string& why) {
  const Scenes made = compose(work, c.person, c.crib, c.mode, c.scale, c.size_by, c.scene);
  if (!made.why.empty()) {
    why = made.why;
    return std::nullopt;
  }
  return watch(made.dir, c.scene, frames);
}

std::string name_of(const Case& c) {
  return std::string(c.person) + " " + c.crib + " " + c.mode + " " + std::to_string(c.scale) + " by " + c.size_by + " " +
         c.scene;
}

}  // namespace varied_scenes

// A face-down baby (the back of a head of dark, brown or light hair, with a neck or without) and a
// cloth over the face (white, grey, light blue; the hair, ears and neck in view) or a blanket over
// the head, on other people, cribs and sheets: each raises its alarm within its count of frames (35
// face down, 15 covered) and a few more for the change to be read.
TEST(VariedScenes, FaceDownAndCoveredBabiesRaiseTheirAlarms) {
  std::string why;
  if (varied_scenes::skip_here(why)) GTEST_SKIP() << why;
  const varied_scenes::Case cases[] = {
      {"whitetee", "wood", "photo", 0.3, "picture", "prone-dark", "prone"},
      {"whitetee", "white", "cutout", 0.45, "shoulders", "prone-brown", "prone"},
      {"hopper", "navy", "cutout", 0.3, "picture", "prone-light", "prone"},
      {"whitetee", "wood", "photo", 0.3, "picture", "cloth-grey", "covered_face"},
      {"whitetee", "white", "cutout", 0.45, "shoulders", "cloth-blue", "covered_face"},
      {"astronaut", "white", "photo", 0.3, "picture", "cloth-white", "covered_face"},
      {"hopper", "wood", "photo", 0.45, "shoulders", "covered-stripes", "covered_face"},
      {"hopper", "navy", "cutout", 0.3, "picture", "covered-white", "covered_face"},
  };
  somnara::testing::TempDir work("varied-scenes");
  for (const varied_scenes::Case& c : cases) {
    SCOPED_TRACE(varied_scenes::name_of(c));
    const int bound = std::string(c.alarm) == "prone" ? 35 : 15;
    const std::optional<varied_scenes::Watched> w = varied_scenes::run(c, work.path(), bound + 10, why);
    if (!w) GTEST_SKIP() << why;
    EXPECT_TRUE(w->first.count(c.alarm)) << varied_scenes::describe(*w);
  }
}

// The same people at rest, at the crib's edge and with a grown-up standing beside the crib: neither
// a face-down nor a covered-face alarm (the crib edge raises its own).
TEST(VariedScenes, RestEdgeAndAGrownUpRaiseNoFaceAlarm) {
  std::string why;
  if (varied_scenes::skip_here(why)) GTEST_SKIP() << why;
  const varied_scenes::Case cases[] = {
      {"whitetee", "wood", "photo", 0.3, "picture", "rest", nullptr},
      {"hopper", "navy", "cutout", 0.3, "picture", "adult", nullptr},
      {"whitetee", "white", "cutout", 0.45, "shoulders", "edge", "danger_zone"},
      {"astronaut", "navy", "cutout", 0.45, "shoulders", "adult", nullptr},
  };
  somnara::testing::TempDir work("varied-scenes");
  for (const varied_scenes::Case& c : cases) {
    SCOPED_TRACE(varied_scenes::name_of(c));
    const std::optional<varied_scenes::Watched> w = varied_scenes::run(c, work.path(), 90, why);
    if (!w) GTEST_SKIP() << why;
    EXPECT_FALSE(w->count.count("prone")) << varied_scenes::describe(*w);
    EXPECT_FALSE(w->count.count("covered_face")) << varied_scenes::describe(*w);
    if (c.alarm) {
      EXPECT_TRUE(w->count.count(c.alarm)) << varied_scenes::describe(*w);
    }
  }
}
