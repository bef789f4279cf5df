// somnara-replay: plays recorded camera pictures through the tracker, frame by frame, with the
// networks the monitor ships and a manual clock, and prints what the tracker made of each frame.
// A developer's tool for finding out why a scene is read as it is (which person the network found,
// which of them the rules took for the baby or a grown-up, what each line says, which alarm went out).
//
//   somnara-replay [--fps 10] [--zone LEFT,RIGHT,TOP,BOTTOM] [--persons] [--keypoints] [--every N] [--models DIR]
//                  [--stride N | --camera-fps F] [--gop N] SCENE_DIR[:FRAMES] ...
//
// Each SCENE_DIR holds pictures (PNG or JPEG, played in name order and in a loop, brought to 1280 x
// 720 as the monitor brings every camera picture); FRAMES is how many frames of it to play (default:
// each picture once). The scenes play one after the other on one tracker. --persons also prints each
// person the pose network found, every face candidate of the face search's passes and the faces it
// kept (the network and the face search run a second time for it); --keypoints also each person's
// 17 keypoints as x,y:confidence, in the network's order.
// --every prints one line every N frames (alarms always). --stride analyses one picture of N.
// --camera-fps says the pictures are every picture a camera sent at F a second: the tracker then
// analyses --fps pictures a second of them, each time the camera's latest, as a machine that keeps up
// with fewer does (10 a second from the camera, 4.5 analysed). --gop N says the camera's stream had a
// key frame every N pictures, the first picture being one (a recording made with ffmpeg starts at
// one): the tracker is told where each picture lies in its stream, as a live camera's decoder tells it.
// Pictures recorded from a live camera keep its noise and coding, e.g.
//   ffmpeg -rtsp_transport tcp -i rtsp://127.0.0.1:8554/cam -frames:v 100 rest/%05d.png
// (ffmpeg writes its first picture 2-3 s after it connects: read a scene's change off the pictures,
// not off the clock).
#include "app/host_config.hpp"

#include "common/clock.hpp"
#include "cribeye/vision_tracker.hpp"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using namespace somnara;
namespace fs = std::filesystem;

namespace {

std::vector<fs::path> pictures_in(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string ext = e.path().extension().string();
    if (ext == ".png" || ext == ".jpg" || ext == ".jpeg") out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string box_text(const std::array<double, 4>& b) {
  char s[96];
  std::snprintf(s, sizeof s, "[%.0f %.0f %.0f %.0f]", b[0], b[1], b[2], b[3]);
  return s;
}

void print_persons(VisionTracker& t, const cv::Mat& frame, bool keypoints) {
  const bool colour = picture_has_colour(frame);
  const PoseResult r =
      t._run_pose_model(frame, colour ? std::nullopt : std::optional<double>(kGreyPictureLeastPersonScore));
  const BabySelection s = t._select_real_baby(r, frame.rows, frame.cols);
  for (size_t i = 0; i < r.persons.size(); ++i) {
    const PosePerson& p = r.persons[i];
    const PersonInfo info = t._classify_person(p.box, p.keypoints, frame.rows, frame.cols);
    const double face = face_keypoint_mean(p.keypoints);
    const double torso = (p.keypoints[kLeftShoulder].confidence + p.keypoints[kRightShoulder].confidence) / 2.0;
    std::printf(
        "    person %zu%s box %s score %.2f face %.2f torso %.2f "
        "shoulders %.0f adult %d crib %d edge %d\n",
        i, s.best_baby_idx == i ? " (baby)" : "", box_text(p.box).c_str(), p.confidence, face, torso, info.shoulder_w,
        info.is_adult, info.in_crib_zone, info.touches_border);
    if (keypoints) {
      std::printf("      kp");
      for (const Keypoint& k : p.keypoints) std::printf(" %.0f,%.0f:%.2f", k.x, k.y, k.confidence);
      std::printf("\n");
    }
  }
  if (s.has_adult && s.adult_box)
    std::printf("    grown-up box [%d %d %d %d]\n", (*s.adult_box)[0], (*s.adult_box)[1], (*s.adult_box)[2],
                (*s.adult_box)[3]);
  if (FaceDetector* d = t.face_detector())
    for (const FaceCandidate& c : find_face_candidates(*d, frame))
      std::printf("    face candidate [%d %d %d %d] conf %.2f orient %s\n", c.box[0], c.box[1], c.box[2], c.box[3], c.conf,
                  c.orient.c_str());
  const FaceSearch f = t._detect_baby_face(frame);
  if (f.best_baby_face)
    std::printf("    face [%d %d %d %d] conf %.2f skin %.2f orient %s\n", f.best_baby_face->bbox[0],
                f.best_baby_face->bbox[1], f.best_baby_face->bbox[2], f.best_baby_face->bbox[3], f.best_baby_face->conf,
                f.best_baby_face->skin_ratio, f.best_baby_face->orient.c_str());
  if (f.has_adult_face && f.best_adult_face)
    std::printf("    a grown-up's face [%d %d %d %d]\n", (*f.best_adult_face)[0], (*f.best_adult_face)[1],
                (*f.best_adult_face)[2], (*f.best_adult_face)[3]);
  if (t.last_chest_poly) {
    std::printf("    chest");
    for (const cv::Point& c : *t.last_chest_poly) std::printf(" (%d %d)", c.x, c.y);
    std::printf("\n");
  }
  if (!colour) std::printf("    (no colour)\n");
}

}  // namespace

int main(int argc, char** argv) {
  double fps = 10.0;
  int every = 1;
  int stride = 1;  // analyse one picture of this many, as a machine that keeps up with fewer does
  double camera_fps = 0.0;  // > 0: the pictures are a camera's every picture at this rate
  int gop = 0;              // > 0: the camera's key frame interval
  bool persons = false;
  bool keypoints = false;
  std::array<double, 4> zone = {0.21875, 0.78125, 0.15278, 0.88889};
  fs::path models = fs::path(SOMNARA_SOURCE_DIR) / "models";
  std::vector<std::pair<fs::path, int>> scenes;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto next = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
      return argv[++i];
    };
    if (a == "--fps") {
      fps = std::stod(next());
    } else if (a == "--every") {
      every = std::max(1, std::stoi(next()));
    } else if (a == "--stride") {
      stride = std::max(1, std::stoi(next()));
    } else if (a == "--camera-fps") {
      camera_fps = std::stod(next());
    } else if (a == "--gop") {
      gop = std::max(1, std::stoi(next()));
    } else if (a == "--persons") {
      persons = true;
    } else if (a == "--keypoints") {
      persons = keypoints = true;
    } else if (a == "--models") {
      models = next();
    } else if (a == "--zone") {
      std::stringstream in(next());
      std::string v;
      for (double& z : zone) {
        std::getline(in, v, ',');
        z = std::stod(v);
      }
    } else if (a == "-h" || a == "--help") {
      std::cout << "usage: somnara-replay [--fps 10] [--zone L,R,T,B] "
                   "[--persons] [--keypoints] [--every N] [--stride N | --camera-fps F] [--gop N] [--models DIR] "
                   "SCENE_DIR[:FRAMES] ...\n";
      return 0;
    } else {
      const size_t colon = a.rfind(':');
      if (colon != std::string::npos && colon > 0 && a.find_first_not_of("0123456789", colon + 1) == std::string::npos)
        scenes.emplace_back(a.substr(0, colon), std::stoi(a.substr(colon + 1)));
      else
        scenes.emplace_back(a, -1);
    }
  }
  if (scenes.empty()) {
    std::cerr << "no scene folder given (--help)\n";
    return 2;
  }

  VisionTrackerSettings s;
  s.model_path = (models / app::kDefaultPoseNetwork).string();
  s.face_model_path = (models / app::kDefaultFaceDetector).string();
  s.safe_zone_left = zone[0];
  s.safe_zone_right = zone[1];
  s.safe_zone_top = zone[2];
  s.safe_zone_bottom = zone[3];
  s.crib_zone_given = true;
  s.danger_zone_enabled = true;
  s.cute_moments_enabled = false;
  auto clock = std::make_shared<ManualClock>();
  int frame = 0;
  std::map<std::string, int> alarms;
  const auto note = [&](const char* alarm) {
    return [&, alarm] {
      ++alarms[alarm];
      std::printf("  ALARM %s at frame %d (%.1f s)\n", alarm, frame, frame / fps);
    };
  };
  VisionCallbacks cb;
  cb.on_prone_callback = note("prone");
  cb.on_covered_face_callback = note("covered_face");
  cb.on_danger_zone_callback = note("danger_zone");
  cb.on_apnea_callback = note("apnea");
  const fs::path home = fs::temp_directory_path() / ("somnara-replay-" + std::to_string(::getpid()));
  fs::create_directories(home);
  {
    VisionTracker t(s, home, cb, {}, VisionRuntime{.clock = clock});
    t.pose_input_size = app::kDefaultPoseNetworkInput;
    for (const auto& [dir, count] : scenes) {
      const std::vector<fs::path> pics = pictures_in(dir);
      if (pics.empty()) {
        std::cerr << dir << ": no pictures\n";
        continue;
      }
      const int n = count < 0 ? static_cast<int>(pics.size()) : count;
      std::printf("== %s: %d frames\n", dir.string().c_str(), n);
      // Which camera picture each analysis reads: one of every `stride`, or at the camera's rate the
      // latest picture sent by the analysis's time.
      const auto picture_at = [&](int k) -> int {
        if (camera_fps > 0.0) return static_cast<int>(std::floor(k / fps * camera_fps + 1e-9));
        return k;
      };
      const int analyses = camera_fps > 0.0 ? static_cast<int>(std::floor((n - 1) / camera_fps * fps + 1e-9)) + 1 : n;
      for (int k = 0; k < analyses; ++k, ++frame) {
        const int i = picture_at(k);
        if (camera_fps <= 0.0 && i % stride != 0) {
          clock->advance(1.0 / fps);
          continue;
        }
        cv::Mat picture = cv::imread(pics[static_cast<size_t>(i) % pics.size()].string(), cv::IMREAD_COLOR);
        // The monitor brings every camera picture to 1280 x 720 before it reads it.
        if (picture.size() != cv::Size(1280, 720)) cv::resize(picture, picture, cv::Size(1280, 720));
        FrameCoding coding;
        if (gop > 0) coding = {.picture = i, .since_key = i % gop, .key_interval = gop};
        t._process_frame(picture, coding);
        if (k % every == 0) {
          std::printf(
              "%5d %6.1fs | %s | %s | %s %.1f | prone %d covered %d edge %d "
              "motion %.1f%s\n",
              frame, frame / fps, t.baby_status.get().c_str(), t.sleep_pose.get().c_str(),
              t.breathing_status.get().c_str(), t.breathing_bpm.load(), t.prone_frame_count.load(),
              t.covered_face_frame_count.load(), t.danger_zone_frame_count.load(), t.smoothed_motion.load(),
              t.adult_holding_baby.load() ? " held" : "");
          if (persons) print_persons(t, picture, keypoints);
        }
        clock->advance(1.0 / fps);
      }
    }
  }
  std::printf("alarms:");
  for (const auto& [a, n] : alarms) std::printf(" %s x%d", a.c_str(), n);
  std::printf("\n");
  fs::remove_all(home);
  return 0;
}
