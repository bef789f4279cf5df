#pragma once
// Calendar dates as the parents type them and as the care records store them. The reader is
// strict on purpose: a lenient one would turn a typo into a wrong age or a wrong due date.
#include "common/clock.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace somnara {

using Date = std::chrono::year_month_day;

// Reads a typed date after trimming surrounding white space. Accepted forms, tried in this order:
// "YYYY-MM-DD", "DD/MM/YYYY", "DD-MM-YYYY", with a four-digit year, one or two digits for day and
// month, and nothing else in the text. The date must exist (29 February only in leap years).
// Anything else gives no date.
std::optional<Date> parse_date(std::string_view text);

// The baby's birth date as the parents entered it, when it is one: a date that reads (above) and
// is not after `today`. Anything else (nothing entered, a typo, a future date) gives none, and
// whatever depends on the baby's age is then not computed rather than computed for a stand-in age.
std::optional<Date> known_birth_date(std::string_view text, const Date& today);

// "YYYY-MM-DD", the stored form.
std::string iso_date(const Date& d);
// "DD/MM/YYYY", the form shown to the parents.
std::string dmy_date(const Date& d);

// Whole days from `from` to `to` (negative when `to` is earlier).
int64_t days_between(const Date& from, const Date& to);
Date add_days(const Date& d, int64_t days);
// Calendar months later (or earlier for a negative count); a day past the end of the target month
// becomes its last day (31 January + 1 month = 28 or 29 February).
Date add_months(const Date& d, int64_t months);

// The local calendar date of an instant (the process's time zone), and today's by a clock.
Date local_day(double epoch);
inline Date today(const Clock& clock) { return local_day(clock.now()); }

}  // namespace somnara
