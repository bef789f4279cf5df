#pragma once
// The sleep day: a clinical day from 07:00 to 07:00 local time, named by the date it starts on, so
// that a night's sleep is never cut at midnight. An instant before 07:00 belongs to the previous date.
#include <optional>
#include <string>

namespace somnara {

// "YYYY-MM-DD" of the sleep day holding `ts` (epoch seconds); none means now (the system clock).
// Takes no lock and reads no state. The alert desk names its days by the same rule.
std::string sleep_cycle_date(std::optional<double> ts = std::nullopt);

}  // namespace somnara
