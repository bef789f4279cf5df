#pragma once
// Reading the loosely typed fields of stored measurements (hand edits happen).
#include "common/record.hpp"

#include <string>
#include <string_view>

namespace somnara::sizechart_detail {

// A number stored under key; missing gives def. Any other kind (text, null) is an error the
// caller sees: the measurement cannot be compared with the table.
double number_field(const Record& r, std::string_view key, double def);
// Like number_field, but a text holding a number is read as that number and true/false as 1/0.
double real_field(const Record& r, std::string_view key, double def);
// The text of a stored value as it would be printed: 6.5 -> "6.5", 6 -> "6", text as it is,
// missing -> "".
std::string value_text(const Record& r, std::string_view key);
// The stored date text, or empty when the record has none.
std::string date_text(const Record& r);
// "+600", "-120": a gain with its sign, written once. A zero that formatted as "-0" shows "+0".
std::string signed_text(const std::string& number_text);

}  // namespace somnara::sizechart_detail
