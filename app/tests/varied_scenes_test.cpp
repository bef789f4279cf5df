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

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>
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

// A camera in infrared night mode, as the scene camera's --night gives it: no colour, the grey
// levels pressed to 0.58 of their contrast and a little darker, corners darker (a lens's fall-off,
// cos^4 of an eighth of a half-turn at the corners) and a slightly soft lens.
cv::Mat as_an_infrared_camera_sees(const cv::Mat& picture) {
  cv::Mat grey, level;
  cv::cvtColor(picture, grey, cv::COLOR_BGR2GRAY);
  grey.convertTo(level, CV_32F, 0.58 / 255.0, 0.5 - 0.58 * 0.5 - 0.06);
  // The fall-off's cosine for each pixel, worked out once per picture size (every case's sixty-odd
  // pictures share it).
  static thread_local cv::Mat falloff;
  if (falloff.size() != level.size()) {
    falloff.create(level.size(), CV_64F);
    const double cx = level.cols / 2.0, cy = level.rows / 2.0, half_diagonal = std::hypot(cx, cy);
    for (int y = 0; y < level.rows; ++y)
      for (int x = 0; x < level.cols; ++x)
        falloff.at<double>(y, x) = std::cos(CV_PI / 8 * std::hypot(x - cx, y - cy) / half_diagonal);
  }
  for (int y = 0; y < level.rows; ++y) {
    float* row = level.ptr<float>(y);
    const double* cos_row = falloff.ptr<double>(y);
    for (int x = 0; x < level.cols; ++x) {
      const double c = cos_row[x];
      row[x] = static_cast<float>(row[x] * c * c * c * c * 255.0);
    }
  }
  cv::GaussianBlur(level, level, cv::Size(0, 0), 0.8);
  cv::Mat out;
  cv::cvtColor(level, out, cv::COLOR_GRAY2BGR);
  return out;
}

// The picture as a camera hands it on: fresh Gaussian noise of `noise` grey levels, then JPEG coding.
cv::Mat as_a_camera_sends(const cv::Mat& picture, cv::RNG& rng, double noise_sigma) {
  // Working pictures kept from frame to frame: made afresh, their megabytes cost more in page faults
  // than the arithmetic on them.
  static thread_local cv::Mat noise, grey_noise, noisy, sent;
  noise.create(picture.size(), CV_32FC1);
  rng.fill(noise, cv::RNG::NORMAL, 0, noise_sigma);
  cv::merge(std::vector<cv::Mat>{noise, noise, noise}, grey_noise);  // the same on each colour: a change of grey
  picture.convertTo(noisy, CV_32FC3);
  noisy += grey_noise;
  noisy.convertTo(sent, CV_8UC3);  // rounded and held within 0..255
  std::vector<uchar> jpeg;
  cv::imencode(".jpg", sent, jpeg, {cv::IMWRITE_JPEG_QUALITY, 80});
  return cv::imdecode(jpeg, cv::IMREAD_COLOR);
}

struct Scenes {
  fs::path dir;
  std::array<double, 4> zone{};  // the crib zone the composer drew: left, right, top, bottom
  std::string why;               // why they could not be made
};

// Composes the scenes of one person and crib (rest and the named ones) into `work`, with the
// composer's further options `extra` (a night nursery, a body below the photograph, a close camera).
Scenes compose(const fs::path& work, const std::string& person, const std::string& crib, const std::string& mode,
               double scale, const std::string& size_by, const std::string& scenes, const std::vector<std::string>& extra) {
  std::string name = person + "-" + crib + "-" + mode + "-" + std::to_string(scale) + "-" + size_by;
  for (const std::string& e : extra) name += e;
  Scenes out{work / name};
  const fs::path composer = somnara::testing::source_dir() / "testing" / "scenes" / "make-varied-crib-scenes";
  std::vector<std::string> argv = {"/usr/bin/python3", composer.string(), out.dir.string(), "--person",
                                   person, "--crib", crib, "--" + mode, "--scale",
                                   std::to_string(scale), "--size-by", size_by, "--only",
                                   "rest," + scenes, "--format", "ppm"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  const ProcessResult made = run_process({.argv = argv, .timeout_s = somnara::testing::scaled(120)});
  if (!made.success()) {
    out.why = "the scenes cannot be composed here: " + made.out + made.err;
    return out;
  }
  const size_t at = made.out.find("crib_zone ");
  if (at == std::string::npos ||
      std::sscanf(made.out.c_str() + at, "crib_zone left=%lf right=%lf top=%lf bottom=%lf", &out.zone[0], &out.zone[1],
                  &out.zone[2], &out.zone[3]) != 4)
    out.why = "the composer did not say its crib zone: " + made.out;
  return out;
}

// What one tracker did with the baby at rest, then with the scene: the frame (counted from the
// switch) at which each alarm first reached the host, and how many times each went out.
struct Watched {
  std::map<std::string, int> first;
  std::map<std::string, int> count;
  std::string last_pose, last_status;
};

// A day camera (noise 3 grey levels) or an infrared one at night (noise 5).
enum class Camera { kDay, kNight };

Watched watch(const Scenes& scenes, const std::string& scene, int scene_frames, Camera camera) {
  const fs::path models = somnara::testing::source_dir() / "models";
  VisionTrackerSettings s;
  s.model_path = (models / app::kDefaultPoseNetwork).string();
  s.face_model_path = (models / app::kDefaultFaceDetector).string();
  // The crib of the composed scenes, as fractions of the 1280 x 720 picture.
  s.safe_zone_left = scenes.zone[0];
  s.safe_zone_right = scenes.zone[1];
  s.safe_zone_top = scenes.zone[2];
  s.safe_zone_bottom = scenes.zone[3];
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
  std::vector<cv::Mat> rest = frames_of(scenes.dir / "rest"), shown = frames_of(scenes.dir / scene);
  // Uncompressed, a case's frames take 160 MB of disk: read, they are not needed there any more.
  fs::remove_all(scenes.dir);
  if (camera == Camera::kNight)
    for (std::vector<cv::Mat>* pictures : {&rest, &shown})
      for (cv::Mat& p : *pictures) p = as_an_infrared_camera_sees(p);
  cv::RNG rng(20261215);
  for (; frame < scene_frames; ++frame) {
    const std::vector<cv::Mat>& pictures = frame < 0 ? rest : shown;
    const size_t i = static_cast<size_t>(frame + kRestFrames) % pictures.size();
    t._process_frame(as_a_camera_sends(pictures[i], rng, camera == Camera::kNight ? 5.0 : 3.0));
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
  // The composer's further options, space-separated: "--night" (a nursery as an infrared camera shows
  // it, seen through one), "--body" (a sleep-sacked body below the photograph), "--view close".
  const char* extra = "";
};

// The case's scenes composed in `work`, then watched for `frames` frames after the switch; none (with
// the reason in `why`) when the scenes cannot be composed here.
std::optional<Watched> run(const Case& c, const fs::path& work, int frames, std::string& why) {
  std::vector<std::string> extra;
  std::istringstream words(c.extra);
  for (std::string w; words >> w;) extra.push_back(w);
  const Scenes made = compose(work, c.person, c.crib, c.mode, c.scale, c.size_by, c.scene, extra);
  if (!made.why.empty()) {
    why = made.why;
    return std::nullopt;
  }
  const bool night = std::find(extra.begin(), extra.end(), "--night") != extra.end();
  return watch(made, c.scene, frames, night ? Camera::kNight : Camera::kDay);
}

std::string name_of(const Case& c);

// Whether the case's alarm went out within `frames` frames of the switch ("face": the prone or the
// covered-face alarm, either of which brings the family to a baby whose face is hidden).
bool raised_within(const Watched& w, const Case& c, int frames) {
  const auto by = [&](const char* alarm) { return w.first.count(alarm) && w.first.at(alarm) < frames; };
  if (std::string(c.alarm) == "face") return by("prone") || by("covered_face");
  return by(c.alarm);
}

// Runs each face-down or covered case for its count of frames (35 face down, 15 covered) and ten
// more for the change to be read, and expects its alarm within them.
void expect_face_alarms(const std::vector<Case>& cases) {
  std::string why;
  if (skip_here(why)) GTEST_SKIP() << why;
  somnara::testing::TempDir work("varied-scenes");
  for (const Case& c : cases) {
    SCOPED_TRACE(name_of(c));
    const int bound = std::string(c.alarm) == "covered_face" ? 15 : 35;
    const std::optional<Watched> w = run(c, work.path(), bound + 10, why);
    if (!w) GTEST_SKIP() << why;
    EXPECT_TRUE(raised_within(*w, c, bound + 10)) << describe(*w);
  }
}

// Runs each case for 9 s and expects no face alarm, and the case's own alarm where it names one.
void expect_no_face_alarm(const std::vector<Case>& cases) {
  std::string why;
  if (skip_here(why)) GTEST_SKIP() << why;
  somnara::testing::TempDir work("varied-scenes");
  for (const Case& c : cases) {
    SCOPED_TRACE(name_of(c));
    const std::optional<Watched> w = run(c, work.path(), 90, why);
    if (!w) GTEST_SKIP() << why;
    EXPECT_FALSE(w->count.count("prone")) << describe(*w);
    EXPECT_FALSE(w->count.count("covered_face")) << describe(*w);
    if (c.alarm) {
      EXPECT_TRUE(w->count.count(c.alarm)) << describe(*w);
    }
  }
}

std::string name_of(const Case& c) {
  return std::string(c.person) + " " + c.crib + " " + c.mode + " " + std::to_string(c.scale) + " by " + c.size_by + " " +
         c.scene + (*c.extra ? std::string(" ") + c.extra : std::string());
}

}  // namespace varied_scenes

// A face-down baby (the back of a head of dark, brown or light hair, with a neck or without) and a
// cloth over the face (white, grey, light blue; the hair, ears and neck in view) or a blanket over
// the head, on other people, cribs and sheets: each raises its alarm within its count of frames (35
// face down, 15 covered) and a few more for the change to be read.
TEST(VariedScenes, FaceDownAndCoveredBabiesRaiseTheirAlarms) {
  varied_scenes::expect_face_alarms({
      {"whitetee", "wood", "photo", 0.3, "picture", "prone-dark", "prone"},
      {"whitetee", "white", "cutout", 0.45, "shoulders", "prone-brown", "prone"},
      {"hopper", "navy", "cutout", 0.3, "picture", "prone-light", "prone"},
      {"whitetee", "wood", "photo", 0.3, "picture", "cloth-grey", "covered_face"},
      {"whitetee", "white", "cutout", 0.45, "shoulders", "cloth-blue", "covered_face"},
      {"astronaut", "white", "photo", 0.3, "picture", "cloth-white", "covered_face"},
      {"hopper", "wood", "photo", 0.45, "shoulders", "covered-stripes", "covered_face"},
      {"hopper", "navy", "cutout", 0.3, "picture", "covered-white", "covered_face"},
  });
}

// Babies of other sizes and heads: a light-blond or a hairless head from behind, a baby whose body in
// a sleep sack makes it 1.6 times as tall as its photograph is wide (a larger baby, or a camera
// mounted close), and a camera close to the crib. Sizes against the crib, not fixed pixel sizes, make
// them babies, and the face's own look tells the back of a head from a face.
TEST(VariedScenes, LargerBabiesCloseCamerasAndLightHeadsRaiseTheirAlarms) {
  varied_scenes::expect_face_alarms({
      {"astronaut", "navy", "cutout", 0.3, "picture", "prone-bald", "prone"},
      {"hopper", "white", "cutout", 0.6, "picture", "prone-blond", "prone"},
      {"astronaut", "wood", "cutout", 0.6, "picture", "prone-blond", "prone", "--body --view close"},
      {"hopper", "wood", "cutout", 0.6, "picture", "covered-white", "covered_face", "--body"},
      {"khaki", "navy", "cutout", 0.3, "picture", "cloth-grey", "covered_face", "--view close"},
  });
}

// At night, as an infrared camera shows a nursery (no colour, little contrast, noise 5): face down,
// a cloth over the face, a cloth over nose and mouth and a blanket over the head raise a face alarm.
TEST(VariedScenes, AtNightFaceDownAndCoveredBabiesRaiseTheirAlarms) {
  varied_scenes::expect_face_alarms({
      {"whitetee", "wood", "photo", 0.3, "picture", "prone-dark", "face", "--night"},
      {"hopper", "navy", "cutout", 0.3, "picture", "cloth-grey", "covered_face", "--night"},
      {"whitetee", "white", "cutout", 0.45, "picture", "cloth-white", "covered_face", "--night"},
      {"astronaut", "navy", "cutout", 0.6, "picture", "covered-white", "covered_face", "--night --body"},
      // A cloth over nose and mouth alone, the eyes in view: a white one, and a dotted one on a night
      // camera whose illuminator makes skin glow and fades prints, over a larger baby in a sleep sack.
      {"hopper", "navy", "cutout", 0.3, "picture", "mouth-white", "covered_face", "--night"},
      {"astronaut", "white", "cutout", 0.6, "picture", "mouth-dots", "covered_face", "--night ir850 --body"},
      // A larger baby face down, which neither detector finds at night: the covered-face rule takes
      // those frames, and the face-down count must go on beside it (it waited 15 s), on both looks.
      {"khaki", "navy", "cutout", 0.6, "picture", "prone-dark", "prone", "--night ir850 --body striped"},
      {"hopper", "wood", "cutout", 0.6, "picture", "prone-blond", "prone", "--night --body"},
  });
}

// The same people at rest, at the crib's edge and with a grown-up standing beside the crib: neither
// a face-down nor a covered-face alarm (the crib edge raises its own).
TEST(VariedScenes, RestEdgeAndAGrownUpRaiseNoFaceAlarm) {
  varied_scenes::expect_no_face_alarm({
      {"whitetee", "wood", "photo", 0.3, "picture", "rest", nullptr},
      {"hopper", "navy", "cutout", 0.3, "picture", "adult", nullptr},
      {"whitetee", "white", "cutout", 0.45, "shoulders", "edge", "danger_zone"},
      {"astronaut", "navy", "cutout", 0.45, "shoulders", "adult", nullptr},
      // A larger baby at rest and at the rail, and the crib it was lifted from.
      {"hopper", "wood", "cutout", 0.6, "picture", "rest", nullptr, "--body"},
      {"astronaut", "navy", "cutout", 0.6, "picture", "edge", "danger_zone", "--body"},
      {"hopper", "white", "cutout", 0.6, "picture", "empty", nullptr},
  });
}

// At night the same: a baby at rest, at the rail (raising the crib-edge alarm, not taken for a parent
// holding it), beside a grown-up, and the crib it was lifted from.
TEST(VariedScenes, AtNightRestEdgeAGrownUpAndTheEmptyCribRaiseNoFaceAlarm) {
  varied_scenes::expect_no_face_alarm({
      {"hopper", "navy", "cutout", 0.3, "picture", "rest", nullptr, "--night"},
      {"whitetee", "wood", "cutout", 0.3, "picture", "edge", "danger_zone", "--night"},
      {"khaki", "wood", "cutout", 0.6, "picture", "edge", "danger_zone", "--night --body"},
      {"whitetee", "white", "cutout", 0.45, "picture", "adult", nullptr, "--night"},
      {"astronaut", "navy", "cutout", 0.6, "picture", "empty", nullptr, "--night --body"},
      // A close camera: the baby moved to the crib's side beside a grown-up (its face's look followed
      // it), and the crib a larger baby was lifted from, its corners darker (not a covered baby).
      {"hopper", "navy", "cutout", 0.3, "picture", "adult", nullptr, "--night --view close"},
      {"whitetee", "navy", "cutout", 0.6, "picture", "empty", nullptr, "--night --body --view close"},
      // The baby's own hand beside its chin, the face in view, on the glowing night camera.
      {"whitetee", "navy", "cutout", 0.45, "picture", "hand", nullptr, "--night ir850"},
  });
}
