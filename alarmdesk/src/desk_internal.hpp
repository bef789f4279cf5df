#pragma once
// Small helpers shared by the alert desk's source files.
#include "common/log.hpp"
#include "common/record.hpp"

#include <string>
#include <string_view>

namespace somnara::desk {

inline void log(std::string_view message) { log_line("AlarmDesk", message); }

// The text form of a stored value: texts as they are, numbers in decimal, true/false as
// "True"/"False", null as the empty text, anything else as compact JSON.
std::string text_of(const Record& v);

// A setting read as text (trimmed when asked); `def` when the key is absent or null.
std::string setting_text(const Record& cfg, std::string_view key, std::string_view def = {}, bool trim = true);

// A switch: its truth value when present, `def` when absent.
bool setting_on(const Record& cfg, std::string_view key, bool def);

// The record's "epoch" when it is a number, else `def`.
double epoch_or(const Record& event, double def);

// Telegram HTML without its tags and entities, for the plain-text retries.
std::string strip_html(const std::string& html);

}  // namespace somnara::desk
