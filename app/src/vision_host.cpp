#include "app/vision_host.hpp"

#include "app/host_config.hpp"

namespace somnara::app {

VisionCollaborators vision_collaborators(SleepFeed* napbook, GeminiHybridVerifier* secondlook,
                                         const std::filesystem::path& config_path) {
  return VisionCollaborators{.napbook = napbook,
                             .secondlook = secondlook,
                             .load_config = [config_path] { return load_config(config_path); }};
}

}  // namespace somnara::app
