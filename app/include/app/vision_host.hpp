#pragma once
// What the host plugs into the vision tracker besides its alert callbacks.
#include "cribeye/vision_tracker.hpp"

#include <filesystem>

namespace somnara::app {

// The tracker's collaborators: the sleep tracker, the Gemini verifier (either may be null) and a
// loader that reads config.json afresh on every call, so the moment saving job copies photos with
// the cloud-folder settings in force at the time of the save.
VisionCollaborators vision_collaborators(SleepFeed* napbook, GeminiHybridVerifier* secondlook,
                                         const std::filesystem::path& config_path);

}  // namespace somnara::app
