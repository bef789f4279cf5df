#include "sizechart/who_table.hpp"

#include "common/utf8.hpp"

#include <algorithm>

namespace somnara {

std::string_view who_sex_key(std::string_view gender) {
  const std::string g = utf8_lower(gender);
  if (g == "girl" || g == "gái" || g == "female" || g == "f") return "girl";
  return "boy";
}

WhoRowChoice choose_who_row(const AgeInfo& age, std::string_view gender) {
  const int month = std::clamp(age.full_months, 0, 12);
  const std::string_view key = who_sex_key(gender);
  const auto& table = key == "girl" ? WHO_GIRLS : WHO_BOYS;
  return WhoRowChoice{month, key, &table[static_cast<size_t>(month)]};
}

}  // namespace somnara
