#pragma once
// The pose network behind a small interface, so the tracker does not depend on the runtime that
// runs it and tests can use their own models.
#include <opencv2/core.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace somnara {

// The network's first output as plain floats. For a YOLOv8-pose export the shape is [1, 56, N]:
// per candidate the box centre, size and score, then 17 x (x, y, confidence).
struct PoseOutput {
  std::vector<int64_t> shape;
  std::vector<float> data;  // row-major
};

class PoseModel {
 public:
  virtual ~PoseModel() = default;
  // Runs the network on a float32 blob [1, 3, H, W] (cv::dnn::blobFromImage layout). Throws on a
  // runtime failure.
  virtual PoseOutput forward(const cv::Mat& blob) = 0;
  // The same into `out`, whose buffers a backend may reuse from frame to frame.
  virtual void forward_into(const cv::Mat& blob, PoseOutput& out) { out = forward(blob); }
  // One line on what runs the network (library, threads), logged once when it is loaded; empty
  // when there is nothing to say.
  virtual std::string runtime_summary() const { return {}; }
  // Sets the least person score the network itself passes on to its keypoint stage and output, for
  // the runs that follow; none puts back the network's own. False when the network has no such
  // setting (it answers what it answers).
  virtual bool set_least_person_score(std::optional<double> /*score*/) { return false; }
  // Where the camera's picture lies in the next inputs (input pixels; a letterbox's bands lie
  // outside it), for a network that judges its persons by their boxes as the tracker sees them, cut
  // to the picture. Networks that judge nothing by it ignore it.
  virtual void set_picture_area(const cv::Rect2d& /*area*/) {}
};

// Loads a TorchScript file on the given device ("cpu" or "mps"). Throws std::runtime_error with a
// short reason when the file cannot be loaded (or when the build has no LibTorch).
std::unique_ptr<PoseModel> load_torchscript_pose_model(const std::filesystem::path& file, const std::string& device);

// "mps" when the runtime reports Apple's Metal device, otherwise "cpu". Throws when the runtime's
// device query fails.
std::string pose_compute_device();

// The tracker could not load its pose network (the file is missing, unreadable or of another kind, or
// the runtime cannot be loaded): the camera side cannot watch the baby without it. `what()` is the
// loader's reason.
struct PoseModelError : std::runtime_error {
  PoseModelError(std::filesystem::path model_file, const std::string& reason)
      : std::runtime_error(reason), file(std::move(model_file)) {}
  std::filesystem::path file;
};

// The tracker's repeated-person rule (without_repeated_persons) in two halves, which the two-stage
// network's backend also asks before it settles for a lighter read of a box. Whether box `larger`
// ([x1, y1, x2, y2]) holds 0.8 or more of box `better`'s area:
inline bool holds_most_of(const std::array<double, 4>& larger, const std::array<double, 4>& better) {
  const double iw = std::min(better[2], larger[2]) - std::max(better[0], larger[0]);
  const double ih = std::min(better[3], larger[3]) - std::max(better[1], larger[1]);
  const double area = std::max(0.0, better[2] - better[0]) * std::max(0.0, better[3] - better[1]);
  return iw > 0 && ih > 0 && iw * ih >= 0.8 * area;
}
// and whether the larger one's nose, seen (confidence 0.3 and more), lies inside the better box.
inline bool nose_inside(const std::array<double, 4>& better, double x, double y, double confidence) {
  return confidence >= 0.3 && better[0] <= x && x <= better[2] && better[1] <= y && y <= better[3];
}

using PoseModelLoader =
    std::function<std::unique_ptr<PoseModel>(const std::filesystem::path& file, const std::string& device)>;

}  // namespace somnara
