#pragma once
// One bedtime story per calendar day for the family.
//
//   TaleBook tales(install_dir, {.clock = clock});   // loads the store, starts the story log
//   Record story = tales.get_today_story(gemini.get(), "Bé Na", "2 tháng 3 ngày");
//   std::string message = tales.format_telegram_story(story, "Bé Na");
//
// The first call of a day writes the story (Gemini on the weekday's character theme when a ready
// client is given, else the curated story of the weekday), stores it in baby_daily_stories.json
// with a short theme history and appends it to logs/daily_stories_history.log. Later calls that day
// return the stored story unless it is too short or a refresh is asked for.
//
// Locking: one lock is held for the whole of get_today_story, so a day never gets two Gemini
// requests; a caller that arrives while the story is being written waits and gets that story. The
// store itself sits under a second, short lock; the log appends under a lock of their own, one whole
// entry per write. No thread of its own: the story is written on the caller's thread.
#include "common/clock.hpp"
#include "common/record.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace somnara {

namespace fs = std::filesystem;

class GeminiHybridVerifier;

// The seven weekly character themes, Monday (weekday 0) first.
const Record& weekly_themes();
// Lower-case phrases of the one fable that is never told again.
const std::vector<std::string>& global_banned_stories();
// One complete story per weekday, Monday first (written into the library, no file).
const Record& curated_fallback_stories();

// True when a banned phrase occurs in the title, or in the content's first 250 code points (the
// joined text lower-cased; no normalisation, so decomposed letters do not match).
bool is_banned_story(std::string_view title = {}, std::string_view content = {});

// Runs of non-whitespace; whitespace is the 29 code points the story rules use (U+200B is not one).
size_t count_story_words(std::string_view text);
// The text without leading and trailing whitespace of that same set.
std::string strip_story_space(std::string_view text);

struct TaleBookOptions {
  std::shared_ptr<Clock> clock;  // the system clock when empty
  fs::path data_file;            // <install_dir>/baby_daily_stories.json when empty
};

class TaleBook {
 public:
  static constexpr const char* kStoriesFile = "baby_daily_stories.json";
  static constexpr int kMinStoredWords = 150;   // a stored story below this is written again
  static constexpr int kMinGeminiWords = 120;   // a Gemini story below this is refused
  static constexpr size_t kHistoryLimit = 30;

  // Loads the store (a damaged one is set aside as .corrupt and the store starts empty), then
  // creates the story log with its header when it is missing or nearly empty.
  explicit TaleBook(fs::path install_dir, TaleBookOptions opts = {});

  // The story of today's local date (a copy). `secondlook` may be null. A new story that cannot be
  // saved is still kept in memory for the day, unless the caller passes `save_error`: then it is
  // not kept, the store stays as it was, the reason is written there and a null record returned.
  Record get_today_story(GeminiHybridVerifier* secondlook = nullptr, const std::string& baby_name = "Bé",
                         const std::string& age_display = "1 tháng 19 ngày", bool force_refresh = false,
                         std::string* save_error = nullptr);

  // The last `days` stored history entries (oldest first), or, with no history, entries derived from
  // the newest stored stories (newest first, with `title` instead of `story_title`).
  Record get_recent_history(int days = 7) const;
  // The weekday's theme; on a refresh the first theme in table order that the last six history
  // entries do not carry, when they carry the weekday's.
  Record get_target_pillar_for_today(bool force_refresh = false) const;

  void init_story_history_log();
  void log_story_history(const Record& story, const std::string& context = "System", bool telegram_pinned = false);
  // Telegram HTML of the story; every inserted field is HTML-escaped.
  std::string format_telegram_story(const Record& story, const std::string& baby_name = "Bé") const;

  // The Gemini prompt for a theme, baby and recent history.
  static std::string build_story_prompt(const std::string& baby_name, const std::string& age_display,
                                        const Record& target_pillar, const Record& recent_history);

  // Internal steps, public for tests.
  // Stores the day's story and saves the store; returns the save's failure. With `undo_unsaved` a
  // story that is not on disk is taken back out of the store.
  std::optional<std::string> _record_story(const std::string& today_str, const Record& story,
                                           const Record& target_pillar, bool undo_unsaved = false);
  std::optional<Record> _generate_with_gemini(GeminiHybridVerifier& secondlook, const std::string& baby_name,
                                              const std::string& age_display, const Record& target_pillar,
                                              const Record& recent_history);

  Record data() const;  // a snapshot of the store
  const fs::path& data_file() const { return data_file_; }
  const fs::path& log_file() const { return log_file_; }

 private:
  Record load_data();
  std::optional<std::string> save_data_locked();  // the write's failure, if any
  Record recent_history_locked(int days) const;
  std::string today_str() const;

  std::shared_ptr<Clock> clock_;
  fs::path data_file_;
  fs::path log_file_;
  mutable std::mutex story_m_;  // the whole of get_today_story
  mutable std::mutex data_m_;   // data_
  std::mutex log_m_;            // appends to the log
  Record data_;
};

}  // namespace somnara
