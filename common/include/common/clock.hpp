#pragma once
// Time sources. Components take a Clock so that tests can drive time by hand.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace somnara {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall time in seconds since the Unix epoch (stored timestamps, file names, cooldowns on disk).
  virtual double now() const = 0;
  // Monotonic seconds for pacing and intervals; never jumps with the wall clock.
  virtual double monotonic() const = 0;
  // Waits; a manual clock advances itself instead.
  virtual void sleep_for(double seconds) = 0;
};

class SystemClock final : public Clock {
 public:
  double now() const override;
  double monotonic() const override;
  void sleep_for(double seconds) override;
};

// A clock that moves only when told to. sleep_for advances both readings at once.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(double wall = 1'800'000'000.0, double mono = 1000.0) : wall_(wall), mono_(mono) {}
  double now() const override;
  double monotonic() const override;
  void sleep_for(double seconds) override { advance(seconds); }
  void advance(double seconds);
  void set_wall(double wall);

 private:
  mutable std::mutex m_;
  double wall_;
  double mono_;
};

// The process-wide real clock.
std::shared_ptr<Clock> system_clock();

// Local-time helpers (the process's TZ).
std::string format_local(double epoch, const char* strftime_format);
// "%H:%M:%S - %d/%m/%Y", the display form of stored events and texts.
std::string display_time(double epoch);
// "YYYY-MM-DD" of the local calendar date.
std::string local_date(double epoch);
// Local ISO form "YYYY-MM-DDTHH:MM:SS.ffffff" (fraction left out when it is zero), as written by
// Python's datetime.isoformat() for naive local times.
std::string iso_local(double epoch);
// Parses "YYYY-MM-DD[THH:MM[:SS[.ffffff]]]" (a space also separates) as local time.
// Returns false on any other text.
bool parse_iso_local(const std::string& text, double& epoch_out);
// The sleep day: the local date of the last 07:00 boundary (an instant before 07:00 belongs to
// the previous date).
std::string cycle_date(double epoch);
// Epoch of local midnight-based date + hour:minute (DST resolved by mktime).
double local_epoch(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);

}  // namespace somnara
