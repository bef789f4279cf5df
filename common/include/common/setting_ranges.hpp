#pragma once
// The numbers of config.json that the system reads, each with its kind, the range it accepts and the
// value used when the key is missing. One table for every component, so that no setting can make the
// monitor hold unbounded memory, disk or work:
//   - the settings routes refuse a value outside its row before anything is stored
//     (`setting_value_error`);
//   - every reader takes the stored value through `setting_number`, which clamps a value that a hand
//     edit of config.json put outside the range, saying so once.
// A new numeric setting gets its row here, next to its default.
#include "common/record.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace somnara {

enum class SettingKind { integer, real };

struct SettingRange {
  std::string_view key;
  SettingKind kind;
  double min;
  double max;
  double fallback;  // the value read when the key is missing or holds no number
};

std::span<const SettingRange> setting_ranges();
const SettingRange* find_setting_range(std::string_view key);

// Why `value` cannot be stored under `key`: empty when it can (also for keys without a row and for
// null, which settings routes treat as "not sent"); otherwise a Vietnamese sentence naming the key and
// the accepted range.
// A route whose request field feeds the setting under another name passes that name as `shown_as`.
std::string setting_value_error(std::string_view key, const Record& value, std::string_view shown_as = {});

// The number stored under `key` (which must have a row): the row's fallback, or `fallback` when given,
// when the key is missing or holds no number; otherwise the value clamped into the row's range, an
// integer row's value truncated toward zero. A stored value outside the range is reported in one log
// line the first time it is read.
double setting_number(const Record& config, std::string_view key, std::optional<double> fallback = {});

// The whole number stored under `key` (which must have an integer row), read as the dashboard has
// always sent it: an integer, a fraction cut toward zero or a text of digits, then brought into the
// row's range as by `setting_number`. None when the key is missing or a hand edit left no whole number
// there (null, a boolean, any other text, a list, a record, a number past any whole number): a value
// nobody entered, for which each reader keeps its own default.
std::optional<int64_t> setting_whole_number(const Record& config, std::string_view key);

}  // namespace somnara
