#include "common/imaging.hpp"

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <mutex>
#include <stdexcept>

namespace somnara {

LowLightBand low_light_band(double m, double clip_limit) {
  if (m >= 140.0) return {false, 0, 1};
  if (m < 50.0) return {true, 3.5, 0.55};
  if (m < 100.0) return {true, clip_limit, 0.65};
  return {true, 2.0, 0.8};
}

std::array<unsigned char, 256> gamma_table(double gamma) {
  std::array<unsigned char, 256> t{};
  for (int i = 0; i < 256; ++i) t[i] = static_cast<unsigned char>(static_cast<int>(255.0 * std::pow(i / 255.0, gamma)));
  return t;
}

cv::Mat average_frames(const std::vector<cv::Mat>& frames) {
  if (frames.empty()) throw std::invalid_argument("average_frames: no frame");
  if (frames.size() == 1) return frames[0].clone();
  // Mean in single precision, truncated (not rounded) back to 8 bits.
  cv::Mat acc;
  frames[0].convertTo(acc, CV_32F);
  for (size_t i = 1; i < frames.size(); ++i) {
    cv::Mat f;
    frames[i].convertTo(f, CV_32F);
    acc += f;
  }
  cv::Mat base(acc.size(), CV_MAKETYPE(CV_8U, acc.channels()));
  const float n = static_cast<float>(frames.size());
  const size_t count = acc.total() * static_cast<size_t>(acc.channels());
  const float* src = acc.ptr<float>();
  unsigned char* dst = base.ptr<unsigned char>();
  for (size_t i = 0; i < count; ++i) dst[i] = static_cast<unsigned char>(static_cast<int>(src[i] / n));
  return base;
}

namespace {
// OpenCV fills its Lab conversion tables lazily and without a lock: pictures enhanced on several
// threads at once (alarm checks, the cry check, the tracker) would each build them, racing and
// leaking all but one copy. One tiny conversion up front builds them once.
void prepare_lab_tables() {
  static std::once_flag once;
  std::call_once(once, [] {
    cv::Mat px(1, 1, CV_8UC3, cv::Scalar::all(0)), lab, back;
    cv::cvtColor(px, lab, cv::COLOR_BGR2Lab);
    cv::cvtColor(lab, back, cv::COLOR_Lab2BGR);
  });
}
}  // namespace

cv::Mat enhance_low_light(const cv::Mat& base, double clip_limit) {
  if (base.empty()) return {};
  prepare_lab_tables();
  cv::Mat grey;
  cv::cvtColor(base, grey, cv::COLOR_BGR2GRAY);
  const LowLightBand band = low_light_band(cv::mean(grey)[0], clip_limit);
  if (!band.enhance) return base.clone();

  cv::Mat lab;
  cv::cvtColor(base, lab, cv::COLOR_BGR2Lab);
  std::vector<cv::Mat> planes;
  cv::split(lab, planes);
  cv::Mat equalised;
  cv::createCLAHE(band.clip_limit, cv::Size(8, 8))->apply(planes[0], equalised);
  const std::array<unsigned char, 256> table = gamma_table(band.gamma);
  cv::LUT(equalised, cv::Mat(1, 256, CV_8U, const_cast<unsigned char*>(table.data())), planes[0]);
  cv::merge(planes, lab);
  cv::Mat out;
  cv::cvtColor(lab, out, cv::COLOR_Lab2BGR);
  return out;
}

}  // namespace somnara
