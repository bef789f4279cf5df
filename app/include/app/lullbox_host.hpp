#pragma once
// How the host builds the lullaby player: on <home>/music, with the output SOMNARA_AUDIO_OUT asks
// for, linked to the audio detector, and with the parents' saved settings applied (they expect a
// ceiling they set to hold after a restart).
#include "common/record.hpp"
#include "cryear/audio_cry_detector.hpp"
#include "lullbox/lull_box.hpp"

#include <filesystem>
#include <memory>

namespace somnara::app {

// Null, after one printed line, when the music folder cannot be made: the monitor runs without
// the player. `base` carries test overrides (sink, clock); its music_dir is replaced.
std::shared_ptr<LullBox> build_lullbox(const std::filesystem::path& home, const Record& config,
                                       std::shared_ptr<AudioCryDetector> cryear, LullBoxOptions base = {});

}  // namespace somnara::app
