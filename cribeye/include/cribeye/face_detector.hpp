#pragma once
// The face detector behind a small interface. The real one is OpenCV's YuNet detector, which trusts
// the network's output sizes blindly: the loader checks them against the prior boxes the detector
// will read, so a model of another layout is refused instead of being read out of bounds.
#include <opencv2/core.hpp>

#include <filesystem>
#include <memory>

namespace somnara {

class FaceDetector {
 public:
  virtual ~FaceDetector() = default;
  // Faces of an 8-bit BGR image, one CV_32F row of 15 values per face: x, y, width, height, five
  // landmarks (x, y) and the score. The detector's input size follows the image. Throws when the
  // network does not fit that input size.
  virtual cv::Mat detect(const cv::Mat& bgr) = 0;
  // True when detect() may run on several threads at once (the frame's three face-search passes then
  // run side by side).
  virtual bool concurrent_detect() const { return false; }
};

// Number of prior boxes (rows of "loc", "conf" and "iou") the YuNet decoder reads for an input size.
size_t yunet_prior_count(cv::Size input);

// Loads a YuNet model (2022 layout) for an input size and checks its outputs at that size.
// Throws std::runtime_error (with the reason) when it cannot be created or does not fit.
std::unique_ptr<FaceDetector> load_yunet_face_detector(const std::filesystem::path& model, cv::Size input,
                                                       float score_threshold, float nms_threshold);

}  // namespace somnara
