#pragma once
// A daily delta tracker on a temporary installation folder with a manual clock.
#include "common/clock.hpp"
#include "common/json_file.hpp"
#include "napbook/daily_delta_tracker.hpp"
#include "testing/support.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace somnara::testing {

class DeltaTest : public ::testing::Test {
 protected:
  TempDir home;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(local_epoch(2026, 3, 9, 20, 0, 0));
  std::unique_ptr<DailyDeltaTracker> tracker;

  fs::path log_file() const { return home / "daily_delta_log.json"; }

  DailyDeltaTracker& make() {
    tracker.reset();
    tracker = std::make_unique<DailyDeltaTracker>(home.path(), DailyDeltaOptions{.clock = clock});
    return *tracker;
  }
  // Moves the clock to a local time and records one event there.
  void record_at(double when, const std::string& type, const std::string& details = "",
                 const Record& extra = nullptr) {
    clock->set_wall(when);
    tracker->record_event(type, details, extra);
  }
  Record stored() const { return read_json_file(log_file()).value; }
  void store(const Record& r) const { ASSERT_FALSE(write_json_atomic(log_file(), r, 2)); }
};

// An archived day as the tracker writes it, with the given cough count.
inline Record archived_day(int coughs) {
  return Record{{"daily_totals", {{"whimper_count", 0}, {"cough_count", coughs}}},
                {"hourly_clusters", Record::object()}};
}

}  // namespace somnara::testing
