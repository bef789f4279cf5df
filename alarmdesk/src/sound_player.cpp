// Alert sounds through the platform's command-line player.
#include "alarmdesk/sound_player.hpp"

#include "common/process.hpp"

namespace somnara {

namespace fs = std::filesystem;

AlertSound alert_sound_for(const std::string& event_type) {
  if (event_type == "danger_zone") return AlertSound::glass;
  if (event_type == "covered_face" || event_type == "apnea" || event_type == "prone") return AlertSound::sosumi;
  return AlertSound::none;
}

PlayCommand choose_play_command(AlertSound sound, bool macos, const std::vector<std::string>& players,
                                const fs::path& linux_sound_dir) {
  if (sound == AlertSound::none || players.empty()) return {};
  if (macos) {
    const char* file = sound == AlertSound::glass ? "/System/Library/Sounds/Glass.aiff"
                                                  : "/System/Library/Sounds/Sosumi.aiff";
    return {{players.front(), file}};
  }
  // A bright bell near the crib edge; the insistent alarm for airway and breathing dangers.
  fs::path file = linux_sound_dir / (sound == AlertSound::glass ? "bell.oga" : "alarm-clock-elapsed.oga");
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return {};
  for (const auto& p : players) {
    std::string name = fs::path(p).filename().string();
    if (name == "paplay") return {{p, file.string()}};
    if (name == "ffplay") return {{p, "-nodisp", "-autoexit", "-loglevel", "quiet", file.string()}};
    // aplay reads only WAV and raw PCM, not the theme's Ogg files.
  }
  return {};
}

std::vector<std::string> find_sound_players() {
#ifdef __APPLE__
  const char* names[] = {"afplay"};
#else
  const char* names[] = {"paplay", "ffplay", "aplay"};
#endif
  std::vector<std::string> players;
  for (const char* n : names) {
    std::string found = find_executable(n);
    if (!found.empty()) players.push_back(found);
  }
  return players;
}

PlayCommand choose_wav_play_command(const fs::path& wav, bool macos, const std::vector<std::string>& players) {
  if (players.empty()) return {};
  if (macos) return {{players.front(), wav.string()}};
  for (const char* wanted : {"paplay", "aplay", "ffplay"})
    for (const auto& p : players) {
      if (fs::path(p).filename() != wanted) continue;
      if (std::string(wanted) == "ffplay") return {{p, "-nodisp", "-autoexit", "-loglevel", "quiet", wav.string()}};
      return {{p, wav.string()}};
    }
  return {};
}

namespace {

class SystemSoundPlayer final : public SoundPlayer {
 public:
  SystemSoundPlayer() : players_(find_sound_players()) {
#ifdef __APPLE__
    macos_ = true;
#endif
  }

  void play(AlertSound sound) override {
    PlayCommand cmd = choose_play_command(sound, macos_, players_, "/usr/share/sounds/freedesktop/stereo");
    if (cmd.argv.empty()) return;
    // The outcome is not looked at: a failed sound must never disturb the alert.
    run_process({.argv = cmd.argv, .capture_stdout = false, .capture_stderr = false, .timeout_s = 20});
  }

 private:
  bool macos_ = false;
  std::vector<std::string> players_;
};

}  // namespace

std::shared_ptr<SoundPlayer> make_system_sound_player() { return std::make_shared<SystemSoundPlayer>(); }

}  // namespace somnara
