// The classifier on the TensorFlow Lite C library, used when the build finds it.
#include "classifier_backends.hpp"

#include <tensorflow/lite/c/c_api.h>

#include <mutex>
#include <stdexcept>

namespace somnara {

namespace {

class TfLiteClassifier final : public AudioClassifier {
 public:
  explicit TfLiteClassifier(const std::string& file) {
    model_ = TfLiteModelCreateFromFile(file.c_str());
    if (!model_) throw std::runtime_error("TensorFlow Lite: cannot load " + file);
    options_ = TfLiteInterpreterOptionsCreate();
    interpreter_ = options_ ? TfLiteInterpreterCreate(model_, options_) : nullptr;
    if (!interpreter_) {
      release();
      throw std::runtime_error("TensorFlow Lite: cannot create an interpreter for " + file);
    }
    if (TfLiteInterpreterAllocateTensors(interpreter_) != kTfLiteOk) {
      release();
      throw std::runtime_error("TensorFlow Lite: cannot allocate the tensors of " + file);
    }
    if (TfLiteInterpreterGetInputTensorCount(interpreter_) < 1 ||
        TfLiteInterpreterGetOutputTensorCount(interpreter_) < 1) {
      release();
      throw std::runtime_error("TensorFlow Lite: " + file + " has no input or no output tensor");
    }
  }
  ~TfLiteClassifier() override { release(); }

  std::vector<float> classify(std::span<const float> waveform) override {
    std::lock_guard<std::mutex> lock(m_);
    // The first input tensor takes the waveform as it is; no tensor is resized.
    TfLiteTensor* in = TfLiteInterpreterGetInputTensor(interpreter_, 0);
    if (!in || TfLiteTensorType(in) != kTfLiteFloat32) throw std::runtime_error("TensorFlow Lite: input is not float");
    const size_t bytes = waveform.size() * sizeof(float);
    if (TfLiteTensorByteSize(in) != bytes)
      throw std::runtime_error("TensorFlow Lite: the model expects " + std::to_string(TfLiteTensorByteSize(in) / 4) +
                               " samples, got " + std::to_string(waveform.size()));
    if (TfLiteTensorCopyFromBuffer(in, waveform.data(), bytes) != kTfLiteOk)
      throw std::runtime_error("TensorFlow Lite: cannot set the input");
    if (TfLiteInterpreterInvoke(interpreter_) != kTfLiteOk) throw std::runtime_error("TensorFlow Lite: invoke failed");
    // The first row of the first output tensor holds the class scores.
    const TfLiteTensor* out = TfLiteInterpreterGetOutputTensor(interpreter_, 0);
    if (!out || TfLiteTensorType(out) != kTfLiteFloat32) throw std::runtime_error("TensorFlow Lite: output is not float");
    const int dims = TfLiteTensorNumDims(out);
    if (dims < 1) throw std::runtime_error("TensorFlow Lite: the output has no dimensions");
    const size_t row = static_cast<size_t>(TfLiteTensorDim(out, dims - 1));
    const auto* p = static_cast<const float*>(TfLiteTensorData(out));
    if (!p || row * sizeof(float) > TfLiteTensorByteSize(out)) throw std::runtime_error("TensorFlow Lite: bad output");
    return std::vector<float>(p, p + row);
  }

 private:
  void release() {
    if (interpreter_) TfLiteInterpreterDelete(interpreter_);
    if (options_) TfLiteInterpreterOptionsDelete(options_);
    if (model_) TfLiteModelDelete(model_);
    interpreter_ = nullptr;
    options_ = nullptr;
    model_ = nullptr;
  }

  std::mutex m_;
  TfLiteModel* model_ = nullptr;
  TfLiteInterpreterOptions* options_ = nullptr;
  TfLiteInterpreter* interpreter_ = nullptr;
};

}  // namespace

std::unique_ptr<AudioClassifier> make_tflite_classifier(const std::string& model_file) {
  return std::make_unique<TfLiteClassifier>(model_file);
}

}  // namespace somnara
