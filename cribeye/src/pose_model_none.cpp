// Built when LibTorch is not available: the pose model cannot be loaded.
#include "cribeye/pose_model.hpp"

#include <stdexcept>

namespace somnara {

std::unique_ptr<PoseModel> load_torchscript_pose_model(const std::filesystem::path& file, const std::string&) {
  throw std::runtime_error("cannot load pose model " + file.string() + ": this build has no LibTorch");
}

std::string pose_compute_device() { return "cpu"; }

}  // namespace somnara
