// The strict date reader, date texts and day arithmetic.
#include "common/dates.hpp"

#include <gtest/gtest.h>

using namespace somnara;

namespace {

std::string parsed(std::string_view text) {
  auto d = parse_date(text);
  return d ? iso_date(*d) : "none";
}

}  // namespace

TEST(Dates, ReaderAcceptsThreeStrictForms) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"", "none"},
      {"   ", "none"},
      {" 2026-09-05 ", "2026-09-05"},
      {"\t2026-09-05\n", "2026-09-05"},
      {"05/09/2026", "2026-09-05"},
      {"5/9/2026", "2026-09-05"},
      {"05-09-2026", "2026-09-05"},
      {"2026-9-5", "2026-09-05"},
      {"29/02/2028", "2028-02-29"},
      {"31/12/2026", "2026-12-31"},
      // Refused: other separators, short or long years, trailing text, run-together digits.
      {"2026/09/05", "none"},
      {"20260905", "none"},
      {"26-09-05", "none"},
      {"2026-09-05T10:00", "none"},
      {"2026-09-05 10:00", "none"},
      {"02026-09-05", "none"},
      {"2026-009-05", "none"},
      {"5/9/26", "none"},
      {"5.9.2026", "none"},
      {"+2026-09-05", "none"},
      {"2026-9-", "none"},
      // Days that do not exist are refused, and no later form rescues them.
      {"2026-02-30", "none"},
      {"29/02/2026", "none"},
      {"2026-13-01", "none"},
      {"2026-00-10", "none"},
      {"00/09/2026", "none"},
      {"31/04/2026", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parsed(c.text), c.want);
  }
}

TEST(Dates, TextsAndDayArithmetic) {
  const Date d = *parse_date("2026-09-05");
  EXPECT_EQ(iso_date(d), "2026-09-05");
  EXPECT_EQ(dmy_date(d), "05/09/2026");
  EXPECT_EQ(iso_date(add_days(d, -35)), "2026-08-01");
  EXPECT_EQ(iso_date(add_days(*parse_date("2028-02-28"), 1)), "2028-02-29");
  EXPECT_EQ(iso_date(add_days(*parse_date("2026-12-31"), 1)), "2027-01-01");
  EXPECT_EQ(days_between(d, *parse_date("2026-10-05")), 30);
  EXPECT_EQ(days_between(*parse_date("2026-10-05"), d), -30);
  EXPECT_EQ(days_between(*parse_date("2028-01-01"), *parse_date("2029-01-01")), 366);
}

TEST(Dates, ABirthDateIsKnownOnlyWhenItReadsAndHasHappened) {
  const Date today = *parse_date("2026-10-05");
  const std::pair<const char*, const char*> cases[] = {
      {"2026-09-05", "2026-09-05"}, {" 05/09/2026 ", "2026-09-05"}, {"2026-10-05", "2026-10-05"},
      {"2026-10-06", nullptr},      {"", nullptr},                  {"2026-02-30", nullptr}, {"sáng nay", nullptr}};
  for (const auto& [text, want] : cases) {
    const std::optional<Date> d = known_birth_date(text, today);
    EXPECT_EQ(d ? iso_date(*d) : std::string("none"), want ? want : "none") << text;
  }
}

TEST(Dates, AddMonthsClampsTheDay) {
  struct Case {
    const char* from;
    int months;
    const char* want;
  };
  const Case cases[] = {
      {"2026-01-31", 1, "2026-02-28"},  {"2024-01-31", 1, "2024-02-29"}, {"2026-08-31", 18, "2028-02-29"},
      {"2026-03-15", -3, "2025-12-15"}, {"2026-09-05", 0, "2026-09-05"}, {"2026-12-05", 1, "2027-01-05"},
      {"2026-01-05", -1, "2025-12-05"}, {"2026-01-05", -12, "2025-01-05"}, {"2026-01-05", -13, "2024-12-05"},
      {"2025-12-31", 2, "2026-02-28"},  {"2026-05-31", 1, "2026-06-30"}, {"2026-09-05", 24, "2028-09-05"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " + " + std::to_string(c.months));
    EXPECT_EQ(iso_date(add_months(*parse_date(c.from), c.months)), c.want);
  }
}

TEST(Dates, LocalDayFollowsTheTimeZone) {
  // The test main fixes Asia/Ho_Chi_Minh (UTC+7): 17:00 UTC is already the next day there.
  const double utc_17h = 1'788'627'600.0;  // 2026-09-05T17:00:00Z
  EXPECT_EQ(iso_date(local_day(utc_17h)), "2026-09-06");
  EXPECT_EQ(iso_date(local_day(utc_17h - 1)), "2026-09-05");
  ManualClock clock(local_epoch(2026, 11, 1, 0, 0, 1));
  EXPECT_EQ(iso_date(today(clock)), "2026-11-01");
}
