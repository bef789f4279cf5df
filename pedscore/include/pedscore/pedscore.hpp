#pragma once
// The paediatric evaluator: one day's whimper, cough and choke counts and a breathing rate against
// fixed clinical bands, each with a band code, a Vietnamese label, a badge, the reference range and
// its source, and an explanation; and the day's overall verdict. Plain functions without state; the
// age parameters are accepted and change nothing (the bands are the same for every age).
#include "common/record.hpp"

#include <cstdint>

namespace somnara {

// {"count" (or "bpm"), "status", "status_vi", "badge_color", "badge_symbol", "benchmark_range",
//  "citation", "clinical_meaning_vi"}
using ClinicalVerdict = Record;
// {"whimper", "cough", "choke", "respiration", "overall_status", "overall_color"}
using DailyHealthVerdict = Record;

// Counts below 0 are evaluated as 0.
ClinicalVerdict evaluate_whimper_count(int64_t count, int64_t age_days = 34);
ClinicalVerdict evaluate_cough_count(int64_t count, int64_t age_days = 34);
ClinicalVerdict evaluate_choke_count(int64_t count);
// The rate is rounded to one decimal (half to even) before it is banded and written. A rate below
// 20 or not a number was not measured: status "UNMEASURED", "bpm" null, no judgement.
ClinicalVerdict evaluate_respiration(double bpm, int64_t age_months = 1);

struct DailyHealthInput {
  int64_t whimper_count = 0;
  int64_t cough_count = 0;
  int64_t choke_count = 0;
  double avg_bpm = 0.0;  // below 20 or NaN: not measured
  int64_t age_days = 34;
};
// Overall "CẦN CHÚ Ý Y TẾ"/"danger" for a choke, an abnormal cough count or fast breathing;
// "THEO DÕI SINH LÝ"/"warning" for a borderline whimper or cough count; "TỐT"/"success" otherwise.
DailyHealthVerdict evaluate_full_daily_health(const DailyHealthInput& input);

// Arguments that arrive as JSON values: a number (truncated toward zero for the integer ones) or a
// boolean (0 or 1). Anything else throws std::invalid_argument naming the argument.
int64_t integer_argument(const Record& value, const char* name);
double real_argument(const Record& value, const char* name);
// The daily verdict's five arguments from a JSON object ("whimper_count", "cough_count",
// "choke_count", "avg_bpm" required (null: not measured), "age_days" optional), all converted before anything is
// evaluated: a bad or missing one throws std::invalid_argument and no partial verdict exists.
DailyHealthInput daily_health_input(const Record& args);

}  // namespace somnara
