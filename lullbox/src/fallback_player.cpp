#include "lullbox/fallback_player.hpp"

#include "common/process.hpp"
#include "common/pynum.hpp"

#include <algorithm>

namespace somnara {

std::string fallback_volume_text(double gain) { return py_str(py_round(std::clamp(gain, 0.04, 1.0), 2)); }

std::vector<std::string> FallbackPlayer::argv(double gain, const std::filesystem::path& file) const {
  if (form == Form::afplay) return {program, "-v", fallback_volume_text(gain), file.string()};
  const double volume = py_round(std::clamp(gain, 0.04, 1.0), 2);
  return {program, "-nodisp", "-autoexit", "-loglevel", "error", "-volume", std::to_string(py_round_int(volume * 100)),
          file.string()};
}

FallbackPlayer platform_fallback_player() {
  static const FallbackPlayer player = [] {
#ifdef __APPLE__
    return FallbackPlayer{find_executable("afplay"), FallbackPlayer::Form::afplay};
#else
    return FallbackPlayer{find_executable("ffplay"), FallbackPlayer::Form::ffplay};
#endif
  }();
  return player;
}

}  // namespace somnara
