#pragma once
// A sleep tracker on a temporary installation folder with a manual clock, and stored sleep records.
#include "common/clock.hpp"
#include "common/json_file.hpp"
#include "napbook/nap_book.hpp"
#include "testing/support.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace somnara::testing {

class NapTest : public ::testing::Test {
 protected:
  TempDir home;
  // 20:00 on the sleep day 2026-03-09 (the tests run in a fixed time zone).
  const double t0 = local_epoch(2026, 3, 9, 20, 0, 0);
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(t0);
  std::unique_ptr<NapBook> book;

  fs::path data_file() const { return home / "sleep_data.json"; }

  NapBook& make() {
    book.reset();
    book = std::make_unique<NapBook>(home.path(), NapBookOptions{.clock = clock});
    return *book;
  }
  // Moves the clock to `when` and feeds one frame there.
  void frame_at(double when, bool detected, bool moving, double score = 0.0) {
    clock->set_wall(when);
    book->update_state(detected, moving, score);
  }
  Record stored() const { return read_json_file(data_file()).value; }
  void store(const Record& r) const { ASSERT_FALSE(write_json_atomic(data_file(), r, 2)); }

  // A record of the open sleep day, saved a minute ago, in `state` since `since`.
  Record same_day(const std::string& state, double since) const {
    return Record{{"today_date", "2026-03-09"}, {"total_sleep_today", 0},  {"total_awake_today", 0},
                  {"wake_count_today", 0},      {"current_state", state},  {"state_since", since},
                  {"rem_twitch_count", 0},      {"last_updated_at", t0 - 60}, {"sessions", Record::array()},
                  {"daily_history", Record::array()}, {"daily_ai_report", nullptr}};
  }
  // Starts a tracker in `state` since `since` (restored from a same-day record).
  NapBook& start_in(const std::string& state, double since) {
    store(same_day(state, since));
    return make();
  }
};

inline Record session(double minutes, const std::string& date = "2026-03-09") {
  return Record{{"start", "10:00"}, {"end", "11:00"}, {"duration_minutes", minutes}, {"date", date}};
}

}  // namespace somnara::testing
