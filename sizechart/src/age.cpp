#include "sizechart/age.hpp"

#include "common/pynum.hpp"

#include <cmath>

namespace somnara {

namespace {

constexpr double kMonthDays = 30.4375;  // 365.25 / 12: the age uses no calendar months
constexpr int kFallbackDays = 35;

struct Stage {
  int last_day;  // inclusive upper bound on total_days (the first row: below 30)
  const char* label;
  int wake_min, wake_max;
  double sleep_min, sleep_max;
  const char* naps;
  int bpm_min, bpm_max;
};

constexpr Stage kStages[] = {
    {29, "Sơ sinh (Newborn 0-1 tháng)", 35, 60, 15.0, 18.0, "4 - 5 cữ nap", 30, 60},
    {90, "Trẻ nhỏ (1 - 3 tháng tuổi)", 45, 90, 14.0, 17.0, "3 - 4 cữ nap", 28, 55},
    {180, "Trẻ 4 - 6 tháng tuổi", 75, 135, 13.0, 16.0, "3 cữ nap", 24, 45},
    {270, "Trẻ 7 - 9 tháng tuổi", 120, 180, 12.0, 15.0, "2 - 3 cữ nap", 22, 40},
    {-1, "Trẻ 10 - 12+ tháng tuổi", 150, 240, 11.5, 14.5, "2 cữ nap", 20, 38},
};

const Stage& stage_for(int total_days) {
  for (const Stage& s : kStages)
    if (s.last_day < 0 || total_days <= s.last_day) return s;
  return kStages[std::size(kStages) - 1];
}

}  // namespace

Record AgeInfo::to_json() const {
  Record r = Record::object();
  r["birth_date"] = birth_date;
  r["total_days"] = total_days;
  r["total_weeks"] = total_weeks;
  r["full_months"] = full_months;
  r["rem_days"] = rem_days;
  r["age_display"] = age_display;
  r["age_stage"] = age_stage;
  r["wake_window_min_minutes"] = wake_window_min_minutes;
  r["wake_window_max_minutes"] = wake_window_max_minutes;
  r["sleep_need_min_hours"] = sleep_need_min_hours;
  r["sleep_need_max_hours"] = sleep_need_max_hours;
  r["naps_count_recommend"] = naps_count_recommend;
  r["normal_respiratory_rate"] = normal_respiratory_rate;
  return r;
}

AgeInfo calculate_exact_age(std::string_view birth_date, const Date& target) {
  std::optional<Date> born = parse_date(birth_date);
  if (!born || days_between(*born, target) < 0) born = add_days(target, -kFallbackDays);

  AgeInfo a;
  a.birth_date = iso_date(*born);
  const int64_t days = days_between(*born, target);
  a.total_days = static_cast<int>(days < 1 ? 1 : days);
  a.total_weeks = a.total_days / 7;
  const int rem_days_in_week = a.total_days % 7;

  // Done in doubles on purpose: the rounding of this exact computation decides the texts near
  // half a day (250 days shows 8 months 6 days, 251 days 8 months 8 days).
  const double months_approx = a.total_days / kMonthDays;
  a.full_months = static_cast<int>(std::trunc(months_approx));
  a.rem_days = static_cast<int>(py_round_int((months_approx - a.full_months) * kMonthDays));
  if (a.rem_days >= 30) {
    a.full_months += 1;
    a.rem_days = 0;
  }

  const std::string days_text = std::to_string(a.total_days);
  if (a.full_months == 0) {
    a.age_display = days_text + " ngày tuổi (" + std::to_string(a.total_weeks) + " tuần " +
                    std::to_string(rem_days_in_week) + " ngày)";
  } else if (a.rem_days == 0) {
    a.age_display = std::to_string(a.full_months) + " tháng tuổi (" + days_text + " ngày)";
  } else {
    a.age_display = std::to_string(a.full_months) + " tháng " + std::to_string(a.rem_days) + " ngày (" +
                    days_text + " ngày tuổi)";
  }

  const Stage& s = stage_for(a.total_days);
  a.age_stage = s.label;
  a.wake_window_min_minutes = s.wake_min;
  a.wake_window_max_minutes = s.wake_max;
  a.sleep_need_min_hours = s.sleep_min;
  a.sleep_need_max_hours = s.sleep_max;
  a.naps_count_recommend = s.naps;
  a.normal_respiratory_rate = std::to_string(s.bpm_min) + " - " + std::to_string(s.bpm_max) + " BPM";
  return a;
}

}  // namespace somnara
