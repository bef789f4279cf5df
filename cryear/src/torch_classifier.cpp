// The classifier on LibTorch: a TorchScript export of the audio-event model. Built as a plugin
// module of its own and the only file of the detector that includes torch (slow to compile, and
// slow to load: about a second for the library alone).
#include "classifier_backends.hpp"

#include <ATen/Parallel.h>
#include <torch/script.h>
#if defined(_OPENMP)
#include <omp.h>
#endif

#include <filesystem>
#include <mutex>
#include <stdexcept>

namespace somnara {

namespace {

std::string short_text(const c10::Error& e) { return e.what_without_backtrace(); }

// The classifier runs on one thread: the one that asks. A window takes 4-15 ms on one thread; two
// threads were slower (about 14 ms with OpenMP's passive wait), and with OpenMP's default spinning
// workers a window took over a second whenever the camera's pose network kept the cores busy, which
// it does. The count is the calling thread's own (OpenMP keeps one per thread), so whatever the pose
// network chose for its thread stays as it is. LibTorch sets a thread's count at its first parallel
// work; that is done first here, so it cannot undo this later.
void one_thread_here() {
  thread_local bool done = false;
  if (done) return;
  at::internal::lazy_init_num_threads();
#if defined(_OPENMP)
  omp_set_num_threads(1);
#else
  at::set_num_threads(1);  // without OpenMP the count is the process's: one, the pose network's default too
#endif
  done = true;
}

class TorchClassifier final : public AudioClassifier {
 public:
  explicit TorchClassifier(const std::string& file) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec))
      throw std::runtime_error("LibTorch: model file not found: " + file);
    try {
      module_ = torch::jit::load(file, torch::kCPU);
      module_.eval();
    } catch (const c10::Error& e) {
      throw std::runtime_error("LibTorch: cannot load " + file + ": " + short_text(e));
    }
  }

  std::vector<float> classify(std::span<const float> waveform) override {
    std::lock_guard<std::mutex> lock(m_);
    try {
      one_thread_here();
      c10::InferenceMode inference;
      at::Tensor input = torch::from_blob(const_cast<float*>(waveform.data()),
                                          {static_cast<int64_t>(waveform.size())}, torch::kFloat32)
                             .clone();
      c10::IValue out = module_.forward({input});
      // An export may return (scores, embeddings, ...) or the scores alone.
      if (out.isTuple()) {
        const auto& items = out.toTupleRef().elements();
        if (items.empty()) throw std::runtime_error("LibTorch: the model returned an empty tuple");
        out = items[0];
      } else if (out.isTensorList()) {
        auto list = out.toTensorList();
        if (list.empty()) throw std::runtime_error("LibTorch: the model returned an empty list");
        out = list.get(0);
      }
      if (!out.isTensor()) throw std::runtime_error("LibTorch: the model did not return a tensor of scores");
      at::Tensor scores = out.toTensor().to(torch::kCPU, torch::kFloat32);
      if (scores.dim() == 0) throw std::runtime_error("LibTorch: the model returned a single number");
      // The first row holds the scores of the window.
      if (scores.dim() >= 2) scores = scores.reshape({scores.size(0), -1})[0];
      scores = scores.contiguous();
      const float* p = scores.data_ptr<float>();
      return std::vector<float>(p, p + scores.numel());
    } catch (const c10::Error& e) {
      throw std::runtime_error("LibTorch: " + short_text(e));
    }
  }

 private:
  std::mutex m_;
  torch::jit::Module module_;
};

}  // namespace

}  // namespace somnara

extern "C" somnara::AudioClassifier* somnara_cryear_make_torch_classifier(const std::string* model_file,
                                                                          std::string* error) {
  try {
    return new somnara::TorchClassifier(*model_file);
  } catch (const std::exception& e) {
    *error = e.what();
  } catch (...) {
    *error = "LibTorch: unknown error";
  }
  return nullptr;
}
