#include "app/vision_host.hpp"

#include "app/host_config.hpp"

#include <system_error>

namespace somnara::app {

VisionCollaborators vision_collaborators(SleepFeed* napbook, GeminiHybridVerifier* secondlook,
                                         const std::filesystem::path& config_path) {
  return VisionCollaborators{.napbook = napbook,
                             .secondlook = secondlook,
                             .load_config = [config_path] { return load_config(config_path); }};
}

std::string vision_unavailable_reason(const std::exception& error) {
  if (const auto* pose = dynamic_cast<const PoseModelError*>(&error)) {
    std::error_code ec;
    if (!std::filesystem::exists(pose->file, ec)) return "không có tệp mạng nhận dạng tư thế " + pose->file.string();
    // The loader's reason, without the file it names again.
    std::string why = error.what();
    if (const std::string named = "cannot load pose model " + pose->file.string() + ": "; why.rfind(named, 0) == 0)
      why.erase(0, named.size());
    return "không nạp được mạng nhận dạng tư thế " + pose->file.string() + " (" + why + ")";
  }
  return std::string("không khởi tạo được phần camera (") + error.what() + ")";
}

}  // namespace somnara::app
