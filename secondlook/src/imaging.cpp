// Pictures on their way to Gemini: night enhancement and JPEG preparation.
#include "secondlook/gemini_hybrid_verifier.hpp"

#include "common/imaging.hpp"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>

namespace somnara {

namespace {
void require_bgr8(const cv::Mat& m) {
  if (m.type() != CV_8UC3) CV_Error(cv::Error::BadDepth, "expected an 8-bit three-channel BGR picture");
}
}  // namespace

cv::Mat enhance_low_light_image(const cv::Mat& frame, double clip_limit) {
  if (frame.empty()) return cv::Mat();
  require_bgr8(frame);
  return enhance_low_light(frame, clip_limit);
}

cv::Mat enhance_low_light_image(const std::vector<cv::Mat>& burst, double clip_limit) {
  if (burst.empty()) return cv::Mat();
  for (const cv::Mat& f : burst) require_bgr8(f);
  return enhance_low_light(average_frames(burst), clip_limit);
}

std::string GeminiHybridVerifier::_encode_frame_jpeg(const cv::Mat& frame_bgr, int max_dim, bool enhance_night) {
  if (frame_bgr.empty()) return {};
  cv::Mat img = enhance_night ? enhance_low_light_image(frame_bgr) : frame_bgr;
  const int longer = std::max(img.rows, img.cols);
  if (longer > max_dim && max_dim > 0) {
    const double scale = static_cast<double>(max_dim) / longer;
    cv::Mat small;
    cv::resize(img, small, cv::Size(static_cast<int>(img.cols * scale), static_cast<int>(img.rows * scale)), 0, 0,
               cv::INTER_LINEAR);
    img = small;
  }
  std::vector<unsigned char> buf;
  if (!cv::imencode(".jpg", img, buf, {cv::IMWRITE_JPEG_QUALITY, 84}) || buf.empty()) return {};
  return std::string(buf.begin(), buf.end());
}

}  // namespace somnara
