#pragma once
// The audio-event classifier: 15600 float samples at 16 kHz in (0.975 s, unfiltered, -1..1), one
// score per sound class out (521 classes for the model the detector is built for).
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace somnara {

class AudioClassifier {
 public:
  static constexpr size_t kInputSamples = 15600;
  static constexpr size_t kClasses = 521;

  virtual ~AudioClassifier() = default;
  // Class scores of one window; throws on any failure of the runtime or the model.
  virtual std::vector<float> classify(std::span<const float> waveform) = 0;
};

// The runtime this build classifies with, chosen when the project is built: "TensorFlow Lite",
// "LibTorch", or empty when the build has none.
std::string audio_classifier_runtime();

// The model file the runtime reads for a configured path: the path itself for TensorFlow Lite; the
// TorchScript file beside it for LibTorch ("models/yamnet.tflite" -> "models/yamnet.pt").
std::string audio_classifier_model_file(const std::string& model_path);

// Loads the classifier of this build's runtime. Returns null, without a word, when the build has no
// runtime; throws with the reason when the file is missing or no valid model.
std::unique_ptr<AudioClassifier> load_audio_classifier(const std::string& model_path);

using AudioClassifierLoader = std::function<std::unique_ptr<AudioClassifier>(const std::string& model_path)>;

}  // namespace somnara
