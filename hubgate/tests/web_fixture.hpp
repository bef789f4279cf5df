#pragma once
// What the web application tests share: the header of a request that came through the tunnel (so
// never local), the access key their installations carry, a Telegram bot token, a pose network
// that sees no one, a file reader and the JPEG bytes the server sends for a picture.
#include "cribeye/pose_model.hpp"
#include "testing/support.hpp"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace somnara::testing {

inline const std::string kRelay = "X-Forwarded-For: 203.0.113.5";
inline const std::string kKey = "sx_0123456789abcdef0123456789abcdef";
inline const std::string kToken = "123456:SECRET-TOKEN-abcdefghijklmnop";

// The tracker starts only with a pose network; this one finds no person in any frame.
class StandInPose final : public PoseModel {
 public:
  PoseOutput forward(const cv::Mat&) override { return {{1, 56, 0}, {}}; }
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// `frame` as JPEG; 95 is also OpenCV's own default, so it matches what an encode without a quality makes.
inline std::string jpeg_of(const cv::Mat& frame, int quality = 95) {
  std::vector<unsigned char> buf;
  EXPECT_TRUE(cv::imencode(".jpg", frame, buf, {cv::IMWRITE_JPEG_QUALITY, quality}));
  return std::string(buf.begin(), buf.end());
}

}  // namespace somnara::testing
