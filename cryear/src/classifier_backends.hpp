#pragma once
// The runtimes a build may carry; one is compiled in, chosen by CMake. LibTorch lives in a plugin
// module loaded on first use, so programs that never load a model do not pay for loading torch.
#include "cryear/audio_classifier.hpp"

namespace somnara {

#if defined(SOMNARA_CRYEAR_TFLITE)
std::unique_ptr<AudioClassifier> make_tflite_classifier(const std::string& model_file);
#endif

}  // namespace somnara

// Entry point of the LibTorch plugin: a new classifier, or null with the reason in *error.
extern "C" somnara::AudioClassifier* somnara_cryear_make_torch_classifier(const std::string* model_file,
                                                                          std::string* error);
