// The LibTorch backend of the pose model: the only file that includes torch, built as a plugin
// module (torch is slow to compile, and takes about a second and 165 MB to load).
#include "pose_torch_plugin.hpp"

#include "cribeye/stage_runner.hpp"

#include <ATen/Parallel.h>
#include <torch/script.h>
#include <torch/version.h>
#if defined(__APPLE__)
#include <torch/mps.h>
#endif

#include <dlfcn.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>

namespace somnara {

namespace {

std::string first_line(const std::string& s) {
  const size_t nl = s.find('\n');
  return nl == std::string::npos ? s : s.substr(0, nl);
}

// Which BLAS library LibTorch's matrix products land in: Debian switches libblas.so.3 between the
// reference implementation (about ten times slower for this network) and OpenBLAS builds.
std::string blas_in_use() {
  void* sgemm = dlsym(RTLD_DEFAULT, "sgemm_");
  Dl_info info{};
  if (!sgemm || !dladdr(sgemm, &info) || !info.dli_fname) return "unknown BLAS";
  std::error_code ec;
  std::string file = std::filesystem::canonical(info.dli_fname, ec).string();
  if (ec) file = info.dli_fname;
  using ConfigFn = char* (*)();
  using ParallelFn = int (*)();
  const auto config = reinterpret_cast<ConfigFn>(dlsym(RTLD_DEFAULT, "openblas_get_config"));
  const auto parallel = reinterpret_cast<ParallelFn>(dlsym(RTLD_DEFAULT, "openblas_get_parallel"));
  if (!config) {
    // The reference BLAS has no identity call; its file tells it apart.
    if (file.find("/blas/") != std::string::npos) return "reference BLAS (slow: install libopenblas0-openmp), " + file;
    return file;
  }
  std::string name = config();
  if (parallel) {
    const int p = parallel();
    name += p == 2 ? ", OpenMP" : p == 1 ? ", own threads" : ", single-threaded";
  }
  return name + ", " + file;
}

// Threads inside one run of the network: one, and two where the process has four cores or more.
// The frame pipeline runs the network beside the face search, whose three passes take about as long
// together as the network alone; with two cores those two halves fill both. With four, the network
// (80-100 ms a frame on one thread) is the whole frame's length and the face search leaves cores
// idle: a second thread made the host analyse 11.3 frames a second instead of 9.6 (4 cores, a cry
// playing, three runs each, one after the other), while on two cores it slowed every frame (the
// threads wait for each other in every layer). SOMNARA_POSE_THREADS overrides the choice.
int intra_op_threads() {
  if (const char* v = std::getenv("SOMNARA_POSE_THREADS"); v && *v) {
    char* end = nullptr;
    const long n = std::strtol(v, &end, 10);
    if (end && *end == '\0' && n >= 1 && n <= 64) return static_cast<int>(n);
  }
  return usable_cpus() >= 4 ? 2 : 1;
}

// Threads are set once for the process, before the first network runs (LibTorch refuses to change
// the inter-op pool after that). The network never forks work of its own: one inter-op thread.
std::once_flag threads_once;
int chosen_threads = 1;

void set_threads() {
  std::call_once(threads_once, [] {
    chosen_threads = intra_op_threads();
    at::set_num_threads(chosen_threads);
    try {
      at::set_num_interop_threads(1);
    } catch (const c10::Error&) {
      // Already started by someone else in this process: theirs stays.
    }
  });
}

class TorchPoseModel final : public PoseModel {
 public:
  TorchPoseModel(torch::jit::Module module, std::string device) : module_(std::move(module)), device_(std::move(device)) {
    module_.eval();
    if (module_.hasattr("min_score") && module_.attr("min_score").isDouble()) {
      own_least_score_ = module_.attr("min_score").toDouble();
      least_score_ = *own_least_score_;
    }
    summary_ = "LibTorch " + std::string(TORCH_VERSION) + " on " + device_ + ", " + std::to_string(chosen_threads) +
               (chosen_threads == 1 ? " thread" : " threads") + " per frame (1 inter-op), " + blas_in_use();
  }

  PoseOutput forward(const cv::Mat& blob) override {
    PoseOutput r;
    forward_into(blob, r);
    return r;
  }

  void forward_into(const cv::Mat& blob, PoseOutput& r) override {
    if (blob.type() != CV_32F || blob.dims != 4 || !blob.isContinuous())
      throw std::invalid_argument("pose model input must be a continuous float32 blob [1, 3, H, W]");
    std::vector<int64_t> sizes(blob.size.p, blob.size.p + blob.dims);
    // No autograd records and no version counters: the network only reads its input, so the tensor
    // borrows the blob's pixels instead of copying them.
    c10::InferenceMode inference;
    // Without the graph executor's optimising passes: they keep profiled and specialised copies of
    // the graph and bought no time here (the shipped network at 800 x 800 on one core: 63-73 ms a
    // frame either way, identical outputs, 35 MB less resident in a program of its own; the host
    // watching the crib, side by side: median 396 MB against 412, highest 417 against 444). The
    // switch belongs to the thread that runs the network, so it is set on every call.
    torch::jit::setGraphExecutorOptimize(false);
    torch::Tensor input = torch::from_blob(const_cast<float*>(blob.ptr<float>()), sizes, torch::kFloat32);
    if (device_ != "cpu") input = input.to(torch::Device(device_));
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
    r.shape.assign(t.sizes().begin(), t.sizes().end());
    r.data.assign(t.data_ptr<float>(), t.data_ptr<float>() + t.numel());
  }

  std::string runtime_summary() const override { return summary_; }

  // A two-stage export keeps its detector's cut as the module attribute "min_score".
  bool set_least_person_score(std::optional<double> score) override {
    if (!own_least_score_) return false;
    const double wanted = score.value_or(*own_least_score_);
    if (least_score_ != wanted) {
      module_.setattr("min_score", wanted);
      least_score_ = wanted;
    }
    return true;
  }

 private:
  std::optional<double> own_least_score_;
  double least_score_ = 0.0;
  torch::jit::Module module_;
  std::string device_;
  std::string summary_;
};

std::unique_ptr<PoseModel> load_model(const std::filesystem::path& file, const std::string& device) {
  set_threads();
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
