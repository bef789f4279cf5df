#include "common/coords.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace somnara;

TEST(Coords, CleanCoordTable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    Record value;
    double def, size, want;
  } cases[] = {
      {0.15, 0.18, 720, 0.15},       // already a fraction
      {150, 0.18, 720, 0.15},        // 0..1000 scale
      {360, 0.18, 720, 0.36},        // up to 1000 is never read as pixels
      {1100, 0.95, 720, 0.99},       // pixels, 1100/720 clamped
      {1000.5, 0.92, 1280, 0.782},   // pixels, 1000.5/1280 rounded
      {1500, 0.92, 1920, 0.781},     // pixels on another frame size
      {1.0, 0.5, 1280, 0.99},        // exactly 1 is a fraction, clamped
      {1000.0, 0.5, 1280, 0.99},     // exactly 1000 is the 0..1000 scale
      {-0.2, 0.5, 1280, 0.01},
      {0.0, 0.5, 1280, 0.01},
      {nan, 0.5, 1280, 0.99},        // a float that is not a number
      {"0.3", 0.5, 1280, 0.3},       // numeric text
      {" 250 ", 0.5, 1280, 0.25},
      {"abc", 0.18, 720, 0.18},      // unreadable text keeps the default
      {"0x10", 0.18, 720, 0.18},     // hexadecimal is not a stored coordinate
      {true, 0.18, 720, 0.18},
      {Record::array({1, 2}), 0.18, 720, 0.18},
      {nullptr, 0.15, 1280, 0.15},   // missing takes the default, cleaned
      {nullptr, 1.5, 1280, 0.01},    // a default on the 0..1000 scale is cleaned too
      {0.12345, 0.5, 1280, 0.123},
      {0.1235, 0.5, 1280, 0.123},    // stored just below the half: rounds down
      {0.2675, 0.5, 1280, 0.268},    // stored just above the half: rounds up
  };
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(clean_coord(c.value, c.def, c.size), c.want) << c.value.dump() << " size " << c.size;
}

TEST(Coords, NormalizeDoesNotRoundAndRefusesPixelsWithoutFrame) {
  EXPECT_DOUBLE_EQ(normalize_coord(0.12345, 1280), 0.12345);
  EXPECT_DOUBLE_EQ(normalize_coord(1500, 1920), 1500.0 / 1920.0);
  EXPECT_DOUBLE_EQ(normalize_coord(500, 0), 0.5);  // the 0..1000 scale needs no frame size
  EXPECT_THROW(normalize_coord(1500, 0), std::domain_error);
  EXPECT_DOUBLE_EQ(clean_coord(1500, 0.42, 0), 0.42);
  EXPECT_DOUBLE_EQ(normalize_coord(std::numeric_limits<double>::infinity(), 720), 0.99);
}

TEST(Coords, NumberReading) {
  EXPECT_EQ(coord_number(Record(3)), 3.0);
  EXPECT_EQ(coord_number_from_text("1e3"), 1000.0);
  EXPECT_FALSE(coord_number_from_text("").has_value());
  EXPECT_FALSE(coord_number_from_text("1.5px").has_value());
  EXPECT_FALSE(coord_number(Record()).has_value());
}
