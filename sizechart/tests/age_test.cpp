// The exact age and its stage, and the choice of the WHO row.
#include "common/record.hpp"
#include "sizechart/age.hpp"
#include "sizechart/who_table.hpp"

#include <gtest/gtest.h>

using namespace somnara;

namespace {

const Date kTarget = *parse_date("2027-06-30");

}  // namespace

TEST(ExactAge, DaysMonthsAndDisplayTextByAge) {
  struct Case {
    int days, months, rem;
    const char* display;
    int stage_wake_min;  // identifies the stage row
  };
  const Case cases[] = {
      {0, 0, 1, "1 ngày tuổi (0 tuần 1 ngày)", 35},
      {7, 0, 7, "7 ngày tuổi (1 tuần 0 ngày)", 35},
      {29, 0, 29, "29 ngày tuổi (4 tuần 1 ngày)", 35},
      {30, 1, 0, "1 tháng tuổi (30 ngày)", 45},
      {35, 1, 5, "1 tháng 5 ngày (35 ngày tuổi)", 45},
      {59, 1, 29, "1 tháng 29 ngày (59 ngày tuổi)", 45},
      {60, 2, 0, "2 tháng tuổi (60 ngày)", 45},
      {61, 2, 0, "2 tháng tuổi (61 ngày)", 45},
      {62, 2, 1, "2 tháng 1 ngày (62 ngày tuổi)", 45},
      {90, 2, 29, "2 tháng 29 ngày (90 ngày tuổi)", 45},
      {91, 3, 0, "3 tháng tuổi (91 ngày)", 75},
      {180, 5, 28, "5 tháng 28 ngày (180 ngày tuổi)", 75},
      {181, 5, 29, "5 tháng 29 ngày (181 ngày tuổi)", 120},
      {250, 8, 6, "8 tháng 6 ngày (250 ngày tuổi)", 120},
      {251, 8, 8, "8 tháng 8 ngày (251 ngày tuổi)", 120},
      {270, 8, 26, "8 tháng 26 ngày (270 ngày tuổi)", 120},
      {271, 8, 27, "8 tháng 27 ngày (271 ngày tuổi)", 150},
      {273, 9, 0, "9 tháng tuổi (273 ngày)", 150},
      {365, 12, 0, "12 tháng tuổi (365 ngày)", 150},
      {366, 12, 1, "12 tháng 1 ngày (366 ngày tuổi)", 150},
      {730, 24, 0, "24 tháng tuổi (730 ngày)", 150},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.days);
    const AgeInfo a = calculate_exact_age(iso_date(add_days(kTarget, -c.days)), kTarget);
    EXPECT_EQ(a.total_days, std::max(c.days, 1));
    EXPECT_EQ(a.total_weeks, std::max(c.days, 1) / 7);
    EXPECT_EQ(a.full_months, c.months);
    EXPECT_EQ(a.rem_days, c.rem);
    EXPECT_EQ(a.age_display, c.display);
    EXPECT_EQ(a.wake_window_min_minutes, c.stage_wake_min);
  }
}

TEST(ExactAge, StageRecordAndItsKeyOrder) {
  const AgeInfo a = calculate_exact_age("2027-06-01", kTarget);  // 29 days: newborn
  EXPECT_EQ(a.to_json().dump(),
            R"j({"birth_date":"2027-06-01","total_days":29,"total_weeks":4,"full_months":0,"rem_days":29,)j"
            R"j("age_display":"29 ngày tuổi (4 tuần 1 ngày)","age_stage":"Sơ sinh (Newborn 0-1 tháng)",)j"
            R"j("wake_window_min_minutes":35,"wake_window_max_minutes":60,"sleep_need_min_hours":15.0,)j"
            R"j("sleep_need_max_hours":18.0,"naps_count_recommend":"4 - 5 cữ nap",)j"
            R"j("normal_respiratory_rate":"30 - 60 BPM"})j");
  struct Stage {
    int days;
    const char* label;
    int wake_max;
    double sleep_min, sleep_max;
    const char* naps;
    const char* bpm;
  };
  const Stage stages[] = {
      {45, "Trẻ nhỏ (1 - 3 tháng tuổi)", 90, 14.0, 17.0, "3 - 4 cữ nap", "28 - 55 BPM"},
      {120, "Trẻ 4 - 6 tháng tuổi", 135, 13.0, 16.0, "3 cữ nap", "24 - 45 BPM"},
      {200, "Trẻ 7 - 9 tháng tuổi", 180, 12.0, 15.0, "2 - 3 cữ nap", "22 - 40 BPM"},
      {5000, "Trẻ 10 - 12+ tháng tuổi", 240, 11.5, 14.5, "2 cữ nap", "20 - 38 BPM"},
  };
  for (const auto& s : stages) {
    SCOPED_TRACE(s.days);
    const AgeInfo b = calculate_exact_age(iso_date(add_days(kTarget, -s.days)), kTarget);
    EXPECT_EQ(b.age_stage, s.label);
    EXPECT_EQ(b.wake_window_max_minutes, s.wake_max);
    EXPECT_EQ(b.sleep_need_min_hours, s.sleep_min);
    EXPECT_EQ(b.sleep_need_max_hours, s.sleep_max);
    EXPECT_EQ(b.naps_count_recommend, s.naps);
    EXPECT_EQ(b.normal_respiratory_rate, s.bpm);
  }
  EXPECT_NE(calculate_exact_age("2026-10-01", kTarget).to_json().dump().find("\"sleep_need_min_hours\":11.5"),
            std::string::npos);
}

TEST(ExactAge, UnreadableOrFutureBirthFallsBackTo35Days) {
  const Date target = *parse_date("2026-09-28");
  for (const char* birth : {"2026-09-29", "", "not a date", "2026-02-30"}) {
    SCOPED_TRACE(birth);
    const AgeInfo a = calculate_exact_age(birth, target);
    EXPECT_EQ(a.total_days, 35);
    EXPECT_EQ(a.birth_date, "2026-08-24");
    EXPECT_EQ(a.age_display, "1 tháng 5 ngày (35 ngày tuổi)");
    EXPECT_EQ(a.age_stage, "Trẻ nhỏ (1 - 3 tháng tuổi)");
  }
  const AgeInfo typed = calculate_exact_age("29/09/2026", *parse_date("2026-10-29"));
  EXPECT_EQ(typed.total_days, 30);
  EXPECT_EQ(typed.birth_date, "2026-09-29");
  // Today by the clock (the test main fixes the time zone).
  ManualClock clock(local_epoch(2026, 10, 29, 23, 30));
  EXPECT_EQ(calculate_exact_age("2026-09-29", clock).total_days, 30);
}

TEST(WhoTable, RowChoiceBySexTextAndCappedMonth) {
  struct Case {
    const char* gender;
    const char* key;
  };
  const Case sexes[] = {{"girl", "girl"}, {"Gái", "girl"}, {"FEMALE", "girl"}, {"F", "girl"}, {"f", "girl"},
                        {"nữ", "boy"},    {"", "boy"},      {" girl", "boy"},  {"boy", "boy"}, {"Bé Gái", "boy"}};
  for (const auto& c : sexes) {
    SCOPED_TRACE(c.gender);
    EXPECT_EQ(who_sex_key(c.gender), c.key);
  }
  struct Month {
    int days, month;
  };
  for (const Month m : {Month{0, 0}, {30, 1}, {29, 0}, {365, 12}, {609, 12}}) {
    SCOPED_TRACE(m.days);
    const AgeInfo a = calculate_exact_age(iso_date(add_days(kTarget, -m.days)), kTarget);
    const WhoRowChoice c = choose_who_row(a, "girl");
    EXPECT_EQ(c.month, m.month);
    EXPECT_EQ(c.row, &WHO_GIRLS[static_cast<size_t>(m.month)]);
  }
  const WhoRowChoice boy = choose_who_row(calculate_exact_age(iso_date(kTarget), kTarget), "boy");
  EXPECT_EQ(boy.sex_key, "boy");
  EXPECT_EQ(boy.row, &WHO_BOYS[0]);
}

TEST(WhoTable, ValuesRiseWithAgeAndBandsHoldTheMedian) {
  const WhoStandardRow& b0 = WHO_BOYS[0];
  EXPECT_EQ(std::vector<double>({b0.weight_median, b0.weight_lower, b0.weight_upper, b0.length_median, b0.length_lower,
                                 b0.length_upper}),
            std::vector<double>({3.3, 2.5, 4.3, 49.9, 46.3, 53.4}));
  const WhoStandardRow& g12 = WHO_GIRLS[12];
  EXPECT_EQ(std::vector<double>({g12.weight_median, g12.weight_lower, g12.weight_upper, g12.length_median,
                                 g12.length_lower, g12.length_upper}),
            std::vector<double>({8.9, 7.1, 11.3, 74.0, 69.3, 78.8}));
  // A mistyped row would break one of these.
  for (const auto* table : {&WHO_BOYS, &WHO_GIRLS}) {
    for (size_t m = 0; m < table->size(); ++m) {
      SCOPED_TRACE(m);
      const WhoStandardRow& r = (*table)[m];
      EXPECT_LT(r.weight_lower, r.weight_median);
      EXPECT_LT(r.weight_median, r.weight_upper);
      EXPECT_LT(r.length_lower, r.length_median);
      EXPECT_LT(r.length_median, r.length_upper);
      if (m > 0) {
        EXPECT_GT(r.weight_median, (*table)[m - 1].weight_median);
        EXPECT_GT(r.length_median, (*table)[m - 1].length_median);
      }
    }
  }
  // Girls are lighter and shorter than boys at every month of the table.
  for (size_t m = 0; m < 13; ++m) EXPECT_LT(WHO_GIRLS[m].weight_median, WHO_BOYS[m].weight_median) << m;
}
