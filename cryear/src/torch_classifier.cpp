// The classifier on LibTorch: a TorchScript export of the audio-event model. Built as a plugin
// module of its own and the only file of the detector that includes torch (slow to compile, and
// slow to load: about a second for the library alone).
#include "classifier_backends.hpp"

#include <torch/script.h>

#include <filesystem>
#include <mutex>
#include <stdexcept>

namespace somnara {

namespace {

std::string short_text(const c10::Error& e) { return e.what_without_backtrace(); }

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
