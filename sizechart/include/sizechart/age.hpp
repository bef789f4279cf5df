#pragma once
// The baby's exact age from the birth date, with the sleep and breathing norms of its age stage.
// Every age-dependent feature (WHO row, sleep summary, stories) reads this record.
#include "common/clock.hpp"
#include "common/dates.hpp"
#include "common/record.hpp"

#include <string>
#include <string_view>

namespace somnara {

struct AgeInfo {
  std::string birth_date;  // "YYYY-MM-DD" of the date actually used (after a fallback: that date)
  int total_days = 1;      // at least 1
  int total_weeks = 0;
  int full_months = 0;  // on a 30.4375-day month, after the carry at 30 days
  int rem_days = 0;     // 0..29
  std::string age_display;
  std::string age_stage;
  int wake_window_min_minutes = 0;
  int wake_window_max_minutes = 0;
  double sleep_need_min_hours = 0;
  double sleep_need_max_hours = 0;
  std::string naps_count_recommend;
  std::string normal_respiratory_rate;  // "30 - 60 BPM"

  // The thirteen keys in the order the dashboard and the stored reports use.
  Record to_json() const;
};

// The age on `target`. A birth date that does not parse, or lies after the target, is replaced by
// the target minus 35 days without a word; callers see it only in `birth_date`.
AgeInfo calculate_exact_age(std::string_view birth_date, const Date& target);
// The age today by the clock's local date.
inline AgeInfo calculate_exact_age(std::string_view birth_date, const Clock& clock) {
  return calculate_exact_age(birth_date, today(clock));
}

}  // namespace somnara
