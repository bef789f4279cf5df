#pragma once
// Values that depend on the family this monitor was first set up for: they appear in the
// vaccination book when nothing better is known, so they live in one place.
#include <string_view>

namespace somnara::shotcard_defaults {

// The birth date a schedule assumes when the given one cannot be read.
inline constexpr std::string_view kBirthDate = "2026-09-05";
inline constexpr std::string_view kBabyName = "Bé A Moxi";

// The doses a new installation starts with as given (the birth doses).
struct SeedRecord {
  std::string_view id;
  std::string_view injected_date;
  std::string_view note;
};
inline constexpr SeedRecord kSeedRecords[] = {
    {"hepb_birth", "2026-09-05", "Đã tiêm tại Bệnh viện trong 24h đầu sau sinh"},
    {"bcg_birth", "2026-09-15", "Đã tiêm phòng Lao sơ sinh (vết tiêm mưng mủ tốt)"},
};

}  // namespace somnara::shotcard_defaults
