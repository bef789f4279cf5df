#include "cryear/audio_classifier.hpp"

#include "classifier_backends.hpp"

#include <filesystem>
#include <stdexcept>
#include <vector>

#if defined(SOMNARA_CRYEAR_TORCH)
#include "common/plugin.hpp"
#endif

namespace somnara {

std::string audio_classifier_runtime() {
#if defined(SOMNARA_CRYEAR_TFLITE)
  return "TensorFlow Lite";
#elif defined(SOMNARA_CRYEAR_TORCH)
  return "LibTorch";
#else
  return "";
#endif
}

std::string audio_classifier_model_file(const std::string& model_path) {
#if defined(SOMNARA_CRYEAR_TORCH)
  std::filesystem::path p(model_path);
  if (p.extension() == ".tflite") p.replace_extension(".pt");
  return p.string();
#else
  return model_path;
#endif
}

#if defined(SOMNARA_CRYEAR_TORCH)
// Where the build put the LibTorch backend (a generated source).
const char* cryear_torch_plugin_path();

namespace {

using TorchFactory = AudioClassifier* (*)(const std::string*, std::string*);

TorchFactory torch_factory() {
  static const TorchFactory factory = [] {
    std::string why;
    void* p = plugin_symbol(cryear_torch_plugin_path(), "somnara_cryear_make_torch_classifier", &why);
    if (!p) throw std::runtime_error("LibTorch backend cannot be loaded: " + why);
    return reinterpret_cast<TorchFactory>(p);
  }();
  return factory;
}

}  // namespace
#endif

std::unique_ptr<AudioClassifier> load_audio_classifier(const std::string& model_path) {
#if defined(SOMNARA_CRYEAR_TFLITE)
  return make_tflite_classifier(audio_classifier_model_file(model_path));
#elif defined(SOMNARA_CRYEAR_TORCH)
  const std::string file = audio_classifier_model_file(model_path);
  // Checked before torch is loaded: without a model there is nothing to load it for.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) throw std::runtime_error("LibTorch: model file not found: " + file);
  std::string error;
  std::unique_ptr<AudioClassifier> c(torch_factory()(&file, &error));
  if (!c) throw std::runtime_error(error);
  return c;
#else
  (void)model_path;
  return nullptr;
#endif
}

}  // namespace somnara
