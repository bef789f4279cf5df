#pragma once
// What the tracker benchmarks share: a tracker whose pose model finds nobody (so a run never
// loads a real network), and the temporary folder of bench_dir.hpp.
#include "bench_dir.hpp"
#include "cribeye/vision_tracker.hpp"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace somnara::bench_support {

namespace fs = std::filesystem;

class NoPose final : public PoseModel {
 public:
  PoseOutput forward(const cv::Mat&) override { return {}; }
};


inline std::shared_ptr<VisionTracker> make_bench_tracker(const fs::path& home, VisionCallbacks callbacks = {}) {
  VisionRuntime rt;
  rt.pose_loader = [](const fs::path&, const std::string&) { return std::make_unique<NoPose>(); };
  return std::make_shared<VisionTracker>(VisionTrackerSettings{}, home, std::move(callbacks), VisionCollaborators{},
                                         std::move(rt));
}

}  // namespace somnara::bench_support
