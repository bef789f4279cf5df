#pragma once
// How the care pages and the scheduler read settings, statuses and answers (internal to hubgate).
#include "hubgate/context.hpp"
#include "napbook/nap_book.hpp"

#include <optional>
#include <string>

namespace somnara::care_detail {

// A text setting of the baby's profile (gender, name): the stored text, or the default when it is
// absent or a hand edit left something else there (a number, a list, null), which is not known.
std::string text_setting(const Record& cfg, const char* key, const char* def);
// The name put into texts: the stored one, or the default when it is absent, empty or not text.
std::string name_text(const Record& cfg, const char* def);
// "baby_age_months" as a whole number: the table's default (1) when absent; a fraction cut, digit
// text read, then brought into the table's range. Anything else (null, a boolean, other text, a
// list, a record, a number no whole number holds) is not known: none, and the summary keeps its
// own default.
std::optional<int64_t> baby_age_months(const Record& cfg);
// An answer's optional text (an error, a Telegram text): its text form when it holds anything.
std::string text_or(const Record& v, const std::string& def);
// A JSON number (or boolean) as a real; anything else throws std::invalid_argument.
double real_value(const Record& v, const char* what);
bool gemini_ready(const AppContext& ctx);
// The birth date as config.json stores it: its text, "" when absent or not text (a hand-edited
// number, list, record, true or null), which the pages then read as not known.
std::string birth_date_setting(const Record& cfg);
// Whether a sleep summary (or an archived day's row) holds anything measured: its score is null
// exactly when nothing of the day was seen.
bool day_was_watched(const Record& summary);
// Whether an enriched summary gives a report anything measured to speak of: today's sleep record,
// a breathing rate, or the previous day's record (which the report falls back on early in the day).
bool something_to_report(const Record& enriched);
// What the sleep tracker's summary needs of the camera and the microphone; an absent component
// stands in as an empty status (no adult holding, no crying).
SummaryRequest summary_request(const AppContext& ctx, std::optional<int64_t> age_months);
// Whether the sound detector hears the room: it runs, and its status (`audio_status`, its
// get_status) names no microphone problem and no missing classifier. False without a detector.
bool microphone_hears(const AppContext& ctx, const Record& audio_status);

}  // namespace somnara::care_detail
