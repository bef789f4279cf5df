#pragma once
// Sleep norms by age: daily sleep need, wake window, naps per day and a clinical note.
#include "common/record.hpp"

#include <cstdint>

namespace somnara {

// PediatricStandards {"age_group", "age_months", "sleep_min_hours", "sleep_max_hours",
// "wake_window_min_minutes", "wake_window_max_minutes", "naps_per_day", "cycle_anchor",
// "clinical_notes"} of the age group holding `age_months` (below 4, 12, 36, then the rest; zero and
// negative ages are newborns). "age_months" echoes the argument.
Record get_pediatric_standards(int64_t age_months = 1);

}  // namespace somnara
