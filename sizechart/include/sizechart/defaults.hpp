#pragma once
// What the growth records use when config.json says nothing about the baby. Nothing here stands
// for a particular baby: without a birth date no age, band or verdict is computed at all.
#include <string_view>

namespace somnara::sizechart_defaults {

// The baby's name in a local analysis when config.json names none.
inline constexpr std::string_view kBabyName = "Bé";
inline constexpr std::string_view kGender = "boy";

}  // namespace somnara::sizechart_defaults
