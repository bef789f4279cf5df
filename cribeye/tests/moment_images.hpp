#pragma once
// Pictures and landmarks the moment tests build by hand.
#include <opencv2/core.hpp>

#include <array>
#include <vector>

namespace somnara::cribeye_test {

// Alternating light and dark pixels around `mean`: sharp, with an exact grey mean.
inline cv::Mat textured(int w = 1280, int h = 720, int mean = 128, int swing = 30) {
  cv::Mat m(h, w, CV_8UC3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int v = (x + y) % 2 ? mean + swing : mean - swing;
      m.at<cv::Vec3b>(y, x) = cv::Vec3b(v, v, v);
    }
  return m;
}

// Five landmarks of an upright face box: eyes 24 px apart, mouth 2 * mouth_half wide, 12 px below
// the nose.
inline std::vector<cv::Point2f> landmarks_for(const std::array<int, 4>& b, float mouth_half = 8.f) {
  const float cx = b[0] + b[2] / 2.f, cy = b[1] + b[3] / 2.f;
  return {{cx - 12, cy - 10}, {cx + 12, cy - 10}, {cx, cy}, {cx - mouth_half, cy + 12}, {cx + mouth_half, cy + 12}};
}

}  // namespace somnara::cribeye_test
