#pragma once
// The command-line player for tracks the stream path cannot play (MP3, AAC, FLAC, or no audio
// output): `afplay -v <gain> <file>` on macOS, `ffplay -nodisp -autoexit -loglevel error -volume
// <percent> <file>` on Linux. Always started from an argument list, never through a shell.
#include <filesystem>
#include <string>
#include <vector>

namespace somnara {

struct FallbackPlayer {
  enum class Form { afplay, ffplay };
  std::string program;  // path or name; empty: none available
  Form form = Form::ffplay;

  // The gain clamped to 0.04..1.0 and rounded to two decimals, written for the player's volume.
  std::vector<std::string> argv(double gain, const std::filesystem::path& file) const;
};

// The platform's player, looked up on PATH once.
FallbackPlayer platform_fallback_player();

// "0.12" for 0.123, "0.04" for 0.01, "1.0" for 1.0.
std::string fallback_volume_text(double gain);

}  // namespace somnara
