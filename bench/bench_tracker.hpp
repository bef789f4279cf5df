#pragma once
// What the tracker benchmarks share: a temporary installation folder and a tracker whose pose model
// finds nobody (so a run never loads a real network).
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

// A fresh folder under /tmp, removed with everything in it.
class BenchDir {
 public:
  explicit BenchDir(const std::string& prefix) {
    std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~BenchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  BenchDir(const BenchDir&) = delete;
  BenchDir& operator=(const BenchDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline std::shared_ptr<VisionTracker> make_bench_tracker(const fs::path& home, VisionCallbacks callbacks = {}) {
  VisionRuntime rt;
  rt.pose_loader = [](const fs::path&, const std::string&) { return std::make_unique<NoPose>(); };
  return std::make_shared<VisionTracker>(VisionTrackerSettings{}, home, std::move(callbacks), VisionCollaborators{},
                                         std::move(rt));
}

}  // namespace somnara::bench_support
