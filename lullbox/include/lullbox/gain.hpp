#pragma once
// The player's gain controller as a pure function of its state, so every rule can be checked in a
// table. One step per 50 ms block: it refreshes the crib microphone reading and moves the gain by
// the first rule that applies (fade-out of a long looping track, fixed level, soothing while the
// baby cries, closed loop around the target microphone level), writing the state text parents see.
#include "common/record.hpp"

#include <string>

namespace somnara {

struct GainState {
  double current_gain = 0.04;  // fraction of full scale
  double max_volume_cap = 0.65;
  bool adaptive_mic_mode = true;
  int target_mic_pct = 32;
  double measured_mic_pct = 0.0;  // smoothed, one decimal
  bool is_baby_crying_now = false;
  bool should_loop = true;
  double play_started_at = 0.0;  // wall-clock seconds
  double auto_fadeout_seconds = 240.0;
  bool is_playing = false;
  std::string calibration_state_vi = "Đang chờ kích hoạt";
};

// One step over `dt` seconds at wall time `now`. `detector` is the audio detector's status record
// ("volume" in percent, "is_crying"), or null when no detector is linked. Throws when "volume" is
// not a number; nothing changes then. Every step ends with the gain at most the parents' ceiling.
void gain_step(GainState& s, double dt, const Record* detector, double now);

// Whole percent as the state texts write it: truncated in double precision (0.57 shows 56).
long whole_percent(double fraction);

}  // namespace somnara
