// The LibTorch backend of the pose model: the only file that includes torch, built as a plugin
// module (torch is slow to compile, and takes about a second and 165 MB to load).
#include "pose_torch_plugin.hpp"

#include <torch/script.h>
#if defined(__APPLE__)
#include <torch/mps.h>
#endif

#include <stdexcept>

namespace somnara {

namespace {

std::string first_line(const std::string& s) {
  const size_t nl = s.find('\n');
  return nl == std::string::npos ? s : s.substr(0, nl);
}

class TorchPoseModel final : public PoseModel {
 public:
  TorchPoseModel(torch::jit::Module module, std::string device) : module_(std::move(module)), device_(std::move(device)) {
    module_.eval();
  }

  PoseOutput forward(const cv::Mat& blob) override {
    if (blob.type() != CV_32F || blob.dims != 4 || !blob.isContinuous())
      throw std::invalid_argument("pose model input must be a continuous float32 blob [1, 3, H, W]");
    std::vector<int64_t> sizes(blob.size.p, blob.size.p + blob.dims);
    // from_blob borrows the pixels; clone so the tensor owns them while the network runs.
    torch::Tensor input = torch::from_blob(const_cast<float*>(blob.ptr<float>()), sizes, torch::kFloat32).clone();
    if (device_ != "cpu") input = input.to(torch::Device(device_));
    torch::NoGradGuard no_grad;
    c10::IValue out;
    try {
      out = module_.forward({input});
    } catch (const c10::Error& e) {
      throw std::runtime_error("pose model failed: " + first_line(e.what()));
    }
    // An export may answer one tensor or a tuple/list whose first item is the detections.
    while (out.isTuple() || out.isList()) {
      if (out.isTuple()) {
        const auto& items = out.toTupleRef().elements();
        if (items.empty()) throw std::runtime_error("pose model returned an empty tuple");
        out = items[0];
      } else {
        auto list = out.toList();
        if (list.empty()) throw std::runtime_error("pose model returned an empty list");
        out = list.get(0);
      }
    }
    if (!out.isTensor()) throw std::runtime_error("pose model did not return a tensor");
    torch::Tensor t = out.toTensor().to(torch::kCPU, torch::kFloat32).contiguous();
    PoseOutput r;
    r.shape.assign(t.sizes().begin(), t.sizes().end());
    r.data.assign(t.data_ptr<float>(), t.data_ptr<float>() + t.numel());
    return r;
  }

 private:
  torch::jit::Module module_;
  std::string device_;
};

std::unique_ptr<PoseModel> load_model(const std::filesystem::path& file, const std::string& device) {
  try {
    torch::jit::Module m = torch::jit::load(file.string(), torch::Device(torch::kCPU));
    if (device != "cpu") m.to(torch::Device(device));
    return std::make_unique<TorchPoseModel>(std::move(m), device);
  } catch (const c10::Error& e) {
    throw std::runtime_error("cannot load pose model " + file.string() + ": " + first_line(e.what_without_backtrace()));
  }
}

std::string compute_device() {
#if defined(__APPLE__)
  return torch::mps::is_available() ? "mps" : "cpu";
#else
  return "cpu";
#endif
}

}  // namespace

}  // namespace somnara

extern "C" somnara::PoseModel* somnara_cribeye_load_torch_pose_model(const std::filesystem::path* file,
                                                                     const std::string* device,
                                                                     std::string* error) {
  try {
    return somnara::load_model(*file, *device).release();
  } catch (const std::exception& e) {
    *error = e.what();
  } catch (...) {
    *error = "cannot load pose model " + file->string() + ": unknown error";
  }
  return nullptr;
}

extern "C" bool somnara_cribeye_torch_pose_device(std::string* device, std::string* error) {
  try {
    *device = somnara::compute_device();
    return true;
  } catch (const std::exception& e) {
    *error = e.what();
  } catch (...) {
    *error = "pose device query failed";
  }
  return false;
}
