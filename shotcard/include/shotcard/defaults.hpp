#pragma once
// What the vaccination book uses when nothing better is known. Nothing here stands for a
// particular baby: a new book holds no dose, and without a birth date no due date is computed.
#include <string_view>

namespace somnara::shotcard_defaults {

inline constexpr std::string_view kBabyName = "Bé";

}  // namespace somnara::shotcard_defaults
