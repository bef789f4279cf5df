#include "common/clock.hpp"

#include <gtest/gtest.h>

using namespace somnara;

// Test programs run with TZ=Asia/Ho_Chi_Minh (UTC+7, no daylight saving).

TEST(Clock, CycleDateTurnsAtSevenLocal) {
  struct Case {
    int y, mo, d, h, mi, s;
    const char* expected;
  } cases[] = {
      {2026, 9, 5, 6, 59, 59, "2026-09-04"},
      {2026, 9, 5, 7, 0, 0, "2026-09-05"},
      {2026, 3, 1, 3, 0, 0, "2026-02-28"},
      {2024, 3, 1, 3, 0, 0, "2024-02-29"},
      {2026, 12, 31, 23, 59, 0, "2026-12-31"},
      {2027, 1, 1, 0, 30, 0, "2026-12-31"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cycle_date(local_epoch(c.y, c.mo, c.d, c.h, c.mi, c.s)), c.expected) << c.expected;
}

TEST(Clock, DisplayAndIsoFormats) {
  double t = local_epoch(2026, 9, 5, 8, 3, 9);
  EXPECT_EQ(display_time(t), "08:03:09 - 05/09/2026");
  EXPECT_EQ(local_date(t), "2026-09-05");
  EXPECT_EQ(iso_local(t), "2026-09-05T08:03:09");
  EXPECT_EQ(iso_local(t + 0.25), "2026-09-05T08:03:09.250000");
  double back = 0;
  ASSERT_TRUE(parse_iso_local("2026-09-05T08:03:09.250000", back));
  EXPECT_DOUBLE_EQ(back, t + 0.25);
  ASSERT_TRUE(parse_iso_local("2026-09-05 08:03", back));
  EXPECT_DOUBLE_EQ(back, t - 9);
  ASSERT_TRUE(parse_iso_local("2026-09-05", back));
  EXPECT_DOUBLE_EQ(back, local_epoch(2026, 9, 5));
  for (const char* bad : {"", "2026-9-5", "2026-09-05X08:00", "2026-13-01", "2026-09-05T08:00:00Z", "hello"})
    EXPECT_FALSE(parse_iso_local(bad, back)) << bad;
}

TEST(Clock, ManualClockMovesOnlyWhenTold) {
  ManualClock c(1000.0, 5.0);
  EXPECT_EQ(c.now(), 1000.0);
  c.sleep_for(2.5);
  EXPECT_EQ(c.now(), 1002.5);
  EXPECT_EQ(c.monotonic(), 7.5);
  c.set_wall(50.0);
  EXPECT_EQ(c.now(), 50.0);
  EXPECT_EQ(c.monotonic(), 7.5);
}
