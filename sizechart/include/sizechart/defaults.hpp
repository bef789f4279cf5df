#pragma once
// Values that depend on the family this monitor was first set up for. They appear in files and
// texts when nothing better is known, so they live in one place.
#include <string_view>

namespace somnara::sizechart_defaults {

// The baby's name in a local analysis made when config.json names none.
inline constexpr std::string_view kBabyName = "Bé A Moxi";
// The name a direct call of generate_instant_ai_summary uses when the caller gives none.
inline constexpr std::string_view kSummaryBabyName = "Bé";
// The birth date an analysis assumes when config.json holds none.
inline constexpr std::string_view kBirthDate = "2026-09-29";
inline constexpr std::string_view kGender = "boy";

// The two measurements a new installation starts with, so the growth page is never blank.
struct SampleMeasurement {
  std::string_view date;
  double weight_kg;
  double height_cm;
  double head_circ_cm;
  std::string_view note;
};
inline constexpr SampleMeasurement kSamples[] = {
    {"2026-09-05", 3.35, 50.0, 34.5, "Lúc chào đời"},
    {"2026-10-05", 4.6, 54.8, 37.0, "Cữ đầy tháng (1 tháng tuổi)"},
};

}  // namespace somnara::sizechart_defaults
