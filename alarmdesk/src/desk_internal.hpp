#pragma once
// Small helpers shared by the alert desk's source files.
#include "alarmdesk/alarm_desk.hpp"
#include "common/log.hpp"
#include "common/record.hpp"

#include <string>
#include <string_view>
#include <vector>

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

// The chats of the configuration, in order: the enabled entries of "telegram_recipients" (the
// first of one chat id wins), then "telegram_chat_id" as "Tài khoản chính" unless already listed.
std::vector<TelegramTarget> recipients_of(const Record& cfg);
// A bot token and at least one chat.
bool telegram_set_up(const Record& cfg);
// The switch as AlarmDesk::telegram_switched_on reads it.
bool telegram_switch_of(const Record& cfg);

// Telegram HTML without its tags and entities, for the plain-text retries.
std::string strip_html(const std::string& html);

}  // namespace somnara::desk
