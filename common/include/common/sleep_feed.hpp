#pragma once
// The sleep tracker as the camera side sees it: one call per analysed frame, and the state it has
// confirmed or is waiting to confirm. The vision tracker depends on this interface only, so the
// pipeline can be driven in tests by a small fake and the sleep tracker can live in its own library.
#include <optional>
#include <string>

namespace somnara {

class SleepFeed {
 public:
  virtual ~SleepFeed() = default;
  // Records one processed frame: infant present, moving, smoothed motion score.
  virtual void update_state(bool baby_detected, bool is_moving, double motion_score = 0.0) = 0;
  // The confirmed state: "ASLEEP", "AWAKE" or "OUT"; "" while the baby has not been seen yet.
  virtual std::string current_state() const = 0;
  // The state the debounce is waiting to confirm, or none when no change is pending.
  virtual std::optional<std::string> pending_state() const = 0;
  // Gemini's verdict on whether the infant is awake, from a tracking audit (another thread). A feed
  // that keeps no wake state has nothing to do with it.
  virtual void sync_gemini_wake_state(bool /*is_awake*/) {}
};

}  // namespace somnara
