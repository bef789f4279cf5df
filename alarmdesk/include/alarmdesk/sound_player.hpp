#pragma once
// Alert sounds. The desk decides which sound an event deserves; a player turns that into noise on
// this computer. Playing is best effort: a missing player or sound file plays nothing, silently.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace somnara {

enum class AlertSound {
  none,
  glass,   // the baby near the crib edge
  sosumi,  // airway and breathing dangers: prone, covered face, apnoea
};

// The sound an event type plays ("danger_zone" glass; "prone", "covered_face", "apnea" sosumi).
AlertSound alert_sound_for(const std::string& event_type);

class SoundPlayer {
 public:
  virtual ~SoundPlayer() = default;
  // Plays the sound once and returns when it has finished (or failed). Never throws.
  virtual void play(AlertSound sound) = 0;
};

// How a sound is played on this machine: the program and its arguments, empty when nothing can play.
struct PlayCommand {
  std::vector<std::string> argv;
};

// Chooses the command for a sound. `players` are the full paths of the players found on this
// machine in the order tried; `macos` picks afplay with the system sounds. On Linux the sounds come
// from the freedesktop sound theme; aplay is used only for WAV files, which it alone can read.
PlayCommand choose_play_command(AlertSound sound, bool macos, const std::vector<std::string>& players,
                                const std::filesystem::path& linux_sound_dir);

// The command-line players of this computer, full paths in the order tried: afplay on macOS;
// paplay, ffplay and aplay on Linux, those found.
std::vector<std::string> find_sound_players();

// How a WAV file of ours is played: afplay on macOS; on Linux the first of paplay, aplay and ffplay
// (without a window, ending with the file) among `players`. Empty when none is there.
PlayCommand choose_wav_play_command(const std::filesystem::path& wav, bool macos,
                                    const std::vector<std::string>& players);

// The player of this computer: afplay on macOS; paplay, ffplay or aplay on Linux, whichever is
// found first.
std::shared_ptr<SoundPlayer> make_system_sound_player();

}  // namespace somnara
