#pragma once
// What the web application tests share: the header of a request that came through the tunnel (so
// never local), the access key their installations carry, a Telegram bot token, a pose network
// that sees no one, and a file reader.
#include "cribeye/pose_model.hpp"
#include "testing/support.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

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

}  // namespace somnara::testing
