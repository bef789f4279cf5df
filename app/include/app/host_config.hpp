#pragma once
// The host program's view of the installation folder and its configuration record.
#include "common/config_store.hpp"
#include "common/dates.hpp"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>

namespace somnara::app {

namespace fs = std::filesystem;

struct HostPaths {
  fs::path home;         // installation folder
  fs::path config_path;  // home / "config.json"
};

// The folder used when --home is not given: $SOMNARA_HOME, else ~/.somnara.
fs::path default_home();

// Parses "--home DIR" (and "--home=DIR"). Returns false with a message for anything else.
bool parse_args(int argc, char** argv, fs::path& home, std::string& error);

// Waits for one of `signals` (blocked in every thread) and returns it. Meanwhile, every
// `trim_every`, hands the allocator's free pages back to the system: the networks free and allocate
// large blocks every frame and the heaps keep the free ones resident. A zero interval only waits.
int wait_for_stop_signal(const sigset_t& signals, std::chrono::milliseconds trim_every);

struct HomeTidy {
  size_t removed_temporaries = 0;  // leftovers of writes cut short (a crash, a power cut)
  size_t tightened = 0;            // folders and files that others could read or enter
};
// Makes an installation folder private and clean before anything writes to it: removes the atomic
// writer's stale temporary files (they may hold the access key and the PIN) in it and every folder
// below, and takes group and other rights off the folder and everything in it (links are not
// followed).
HomeTidy tidy_home(const fs::path& home);
// One line for each kind of tidying that had something to do.
void report_tidy(const HomeTidy& tidy, const fs::path& home);

// Tidies the folder (above), creating it when missing, and puts the default config.json there on first start
// (mode 0600), also when the file holds nothing but white space. Any other config.json is never
// touched.
bool prepare_home(const fs::path& home, std::string& error, HomeTidy* tidy = nullptr);

// Reads config.json and refreshes its last-good copy from it. A missing file gives an empty
// record. A damaged one is never changed: the host runs on the last-good copy, saying so in one
// line, or, without a copy, on an empty record (each component then uses its own defaults).
Record load_config(const fs::path& config_path);

// The default record written on first start.
Record default_config();

// One line naming a hand-edited "baby_birth_date" that is no birth date (a number, a list, a record,
// true or false, a text that does not read as a date, a date still to come): the care pages take
// it as not known. Empty when the setting reads, or holds nothing (absent, null, blank text).
std::string birth_date_warning(const Record& config, const Date& today);

// The pose network the project ships, for installations without the intended YOLOv8n-pose file:
// a person detector, then a single-person pose network on a square crop around each person found
// (models/README.md).
inline constexpr const char* kDefaultPoseNetwork = "nanodet_movenet_two_stage_pose.pt";
// The side of the square it reads each frame in. Its second stage crops from this picture, so it
// needs more than the 480 the intended YOLOv8n-pose file is made for: at 800 a baby 150 px across in
// a 1280-wide frame keeps about 95 px for its crop, at 480 about 55, too few to tell a covered
// face from a seen one (measured with the crib scenes: see the README, "Vision tracker").
inline constexpr int kDefaultPoseNetworkInput = 800;

struct PoseModelChoice {
  std::string model_path;  // what the tracker gets as its model_path ("" = its own search)
  bool default_network = false;
  int input_size = 480;  // the tracker's pose_input_size for the chosen network
};

// The intended model (models/yolov8n-pose.pt, then yolov8n-pose.pt in the installation folder)
// always wins, and so does a model_path the family set; only when none of them is there does the
// tracker get the shipped default network from models/.
PoseModelChoice choose_pose_model(const fs::path& home, const std::string& configured_model_path);

// The face detector the project ships (YuNet, 2022 layout), for installations without their own
// models/face_detection_yunet.onnx.
inline constexpr const char* kDefaultFaceDetector = "face_detection_yunet_2022.onnx";

// The installation's own models/face_detection_yunet.onnx always wins (face_model_path ""); only
// without it, and when the shipped file is in models/, does the tracker get the shipped detector.
struct FaceDetectorChoice {
  std::string face_model_path;  // what the tracker gets as its face_model_path ("" = its own file)
  bool default_detector = false;
};
FaceDetectorChoice choose_face_detector(const fs::path& home);

}  // namespace somnara::app
