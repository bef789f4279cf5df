#pragma once
// What the host plugs into the vision tracker besides its alert callbacks.
#include "cribeye/vision_tracker.hpp"

#include <exception>
#include <filesystem>
#include <string>

namespace somnara::app {

// The tracker's collaborators: the sleep tracker, the Gemini verifier (either may be null) and a
// loader that reads config.json afresh on every call, so the moment saving job copies photos with
// the cloud-folder settings in force at the time of the save.
VisionCollaborators vision_collaborators(SleepFeed* napbook, GeminiHybridVerifier* secondlook,
                                         const std::filesystem::path& config_path);

// Why the camera side is not watching the baby, in the family's words, from what stopped the
// tracker's construction: the pose network's file missing or unloadable (named), or the error itself.
// The dashboard's status line and the system check show it.
std::string vision_unavailable_reason(const std::exception& error);

}  // namespace somnara::app
