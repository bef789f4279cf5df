#pragma once
// The growth table every measurement is judged against: per sex and whole month of age 0..12,
// the median and the edges of the safe band (-2SD / +2SD) of weight and length.
#include "sizechart/age.hpp"

#include <array>
#include <string_view>

namespace somnara {

struct WhoStandardRow {
  double weight_median;  // kg
  double weight_lower;
  double weight_upper;
  double length_median;  // cm
  double length_lower;
  double length_upper;
};

inline constexpr std::array<WhoStandardRow, 13> WHO_BOYS = {{
    {3.3, 2.5, 4.3, 49.9, 46.3, 53.4},
    {4.5, 3.4, 5.7, 54.7, 51.1, 58.4},
    {5.6, 4.4, 7.0, 58.4, 54.7, 62.2},
    {6.4, 5.1, 7.9, 61.4, 57.6, 65.3},
    {7.0, 5.6, 8.6, 63.9, 60.0, 67.8},
    {7.5, 6.1, 9.2, 65.9, 61.9, 69.9},
    {7.9, 6.4, 9.7, 67.6, 63.6, 71.6},
    {8.3, 6.7, 10.2, 69.2, 65.1, 73.2},
    {8.6, 7.0, 10.5, 70.6, 66.5, 74.7},
    {8.9, 7.2, 10.9, 72.0, 67.7, 76.2},
    {9.2, 7.5, 11.2, 73.3, 69.0, 77.6},
    {9.4, 7.6, 11.5, 74.5, 70.2, 78.9},
    {9.6, 7.8, 11.8, 75.7, 71.3, 80.2},
}};

inline constexpr std::array<WhoStandardRow, 13> WHO_GIRLS = {{
    {3.2, 2.4, 4.2, 49.1, 45.6, 52.7},
    {4.2, 3.2, 5.4, 53.7, 50.0, 57.4},
    {5.1, 4.0, 6.4, 57.1, 53.2, 60.9},
    {5.8, 4.6, 7.3, 59.8, 55.8, 63.8},
    {6.4, 5.1, 8.0, 62.1, 58.0, 66.2},
    {6.9, 5.5, 8.7, 64.0, 59.9, 68.2},
    {7.3, 5.8, 9.2, 65.7, 61.5, 70.0},
    {7.6, 6.1, 9.6, 67.3, 62.9, 71.6},
    {7.9, 6.3, 10.0, 68.7, 64.3, 73.1},
    {8.2, 6.6, 10.4, 70.1, 65.6, 74.5},
    {8.5, 6.8, 10.7, 71.5, 66.9, 76.0},
    {8.7, 7.0, 11.0, 72.8, 68.2, 77.4},
    {8.9, 7.1, 11.3, 74.0, 69.3, 78.8},
}};

// "girl" for the lower-cased texts "girl", "gái", "female" and "f"; "boy" for anything else
// (the configured sex is matched exactly, without trimming).
std::string_view who_sex_key(std::string_view gender);

struct WhoRowChoice {
  int month;                  // 0..12: an older baby is judged on the 12-month row
  std::string_view sex_key;   // "boy" or "girl"
  const WhoStandardRow* row;  // points into one of the tables above
};
WhoRowChoice choose_who_row(const AgeInfo& age, std::string_view gender);

}  // namespace somnara
