#include "cryear/audio_classifier.hpp"

#include "classifier_backends.hpp"

#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <vector>

#if defined(SOMNARA_CRYEAR_TORCH)
#include <dlfcn.h>
#include <unistd.h>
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
namespace {

using TorchFactory = AudioClassifier* (*)(const std::string*, std::string*);

// The plugin sits where the build put it, or beside the running program. It stays loaded for the
// life of the process (torch cannot be unloaded cleanly).
TorchFactory torch_factory() {
  static std::mutex m;
  static TorchFactory factory = nullptr;
  std::lock_guard<std::mutex> lock(m);
  if (factory) return factory;
  std::vector<std::string> candidates{SOMNARA_CRYEAR_TORCH_PLUGIN};
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    const std::filesystem::path exe(std::string(self, static_cast<size_t>(n)));
    candidates.push_back((exe.parent_path() / std::filesystem::path(SOMNARA_CRYEAR_TORCH_PLUGIN).filename()).string());
  }
  std::string why;
  for (const std::string& file : candidates) {
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* e = dlerror();
      why = e ? e : file;
      continue;
    }
    if (auto* f = reinterpret_cast<TorchFactory>(dlsym(handle, "somnara_cryear_make_torch_classifier"))) {
      factory = f;
      return factory;
    }
    why = file + " has no classifier entry point";
  }
  throw std::runtime_error("LibTorch backend cannot be loaded: " + why);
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
