#pragma once
// The sleep tracker. Every processed camera frame moves the baby between "ASLEEP", "AWAKE" and
// "OUT" (not in view) with debounced transitions. A new book has no state at all until the camera
// has seen the baby (a first sighting still waits out the usual debounce), so nothing is counted
// that nobody watched; it estimates activity, REM and deep sleep,
// closes sleeps of 3 minutes or more into sessions and day totals, archives the sleep day at 07:00
// into a 14-day history and keeps all of it in `sleep_data.json`:
//
//   {"today_date": "2026-03-09", "total_sleep_today": 3600, "total_awake_today": 1200,
//    "wake_count_today": 1, "current_state": "AWAKE", "state_since": 1773060000.5,   (null, null: no state)
//    "rem_twitch_count": 0, "last_updated_at": 1773061234.25,
//    "sessions": [{"start": "13:05", "end": "14:05", "duration_minutes": 60.0, "date": "2026-03-09"}],
//    "daily_history": [{"date": "2026-03-08", "total_sleep_hours": 14.0, ...13 keys}],
//    "daily_ai_report": null}
//
// It also owns the daily delta log of health events and forwards the three health-event calls to it.
//
// Threads: the capture thread (update_state), audit threads (sync_gemini_wake_state), the
// scheduler (check_cycle_rollover) and request threads all serialise on one plain mutex; where the
// delta tracker's lock is also needed it is taken second. NapBook starts no thread.
#include "common/clock.hpp"
#include "common/record.hpp"
#include "common/sleep_feed.hpp"
#include "napbook/daily_delta_tracker.hpp"

#include <atomic>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace somnara {

struct NapBookOptions {
  // Where the sleep record lives; empty: "sleep_data.json" in the installation folder.
  std::filesystem::path data_path;
  // Wall time of every step; null: the system clock. The delta log uses the same clock.
  std::shared_ptr<Clock> clock;
};

// The fields of the state machine, copied under the lock (for summaries and tests).
struct NapBookSnapshot {
  std::string current_state;  // "" while the baby has not been seen
  double state_since = 0.0;
  int activity_level_pct = 0;
  std::optional<bool> gemini_awake_hint;
  double gemini_hint_until = 0.0;
  std::optional<std::string> pending_state;
  double pending_since = 0.0;
  double last_twitch_time = 0.0;
  int64_t rem_twitch_count = 0;
  double last_persist_time = 0.0;
  double current_rem_seconds = 0.0;
  double current_deep_seconds = 0.0;
  double last_update_ts = 0.0;
  std::string today_date;
  int64_t total_sleep_today = 0;
  double total_awake_today = 0.0;
  int64_t wake_count_today = 0;
  Record sessions;       // newest first, all of the day's
  Record daily_history;  // newest first, at most 14
  Record daily_ai_report;
};

// The figures the daily analysis table rates (the sleep summary passes its own). A figure the
// monitor did not measure is absent, and its row says so instead of judging a stand-in.
struct DailyAnalysisInput {
  double total_sleep_hours = 0.0;
  std::optional<double> total_awake_hours = 0.0;
  std::optional<int64_t> deep_pct = 0;  // the current sleep's split: absent while not asleep
  std::optional<int64_t> rem_pct = 0;
  std::optional<double> longest_nap_mins = 0.0;  // absent: no sleep at all in the day
  int64_t nap_count = 0;
  int64_t rem_twitches = 0;
  // A PediatricStandards record; none: the one-month row. Missing keys take the newborn values.
  std::optional<Record> standards;
  // False when nothing of the day was seen: the sleep rows and the written analysis say so.
  bool watched = true;
  // False when the microphone does not work (none, a failing one, or no sound classifier): no
  // whimper, cough or choke could be heard, so a low count is no sign that all is well. Those
  // rows then say nothing was heard and judge only a count already too high.
  bool heard = true;
};

struct SummaryRequest {
  bool adult_holding = false;  // an adult holds the baby
  bool is_crying = false;      // the baby is crying now
  int64_t age_months = 1;
  bool heard = true;  // the microphone works and its sounds are classified (see DailyAnalysisInput)
};

class NapBook : public SleepFeed {
 public:
  static constexpr size_t kHistoryRows = 14;
  static constexpr size_t kSavedSessions = 30;    // the file keeps the newest 30; memory keeps all
  static constexpr size_t kWindowSamples = 600;   // motion samples (40 s at 15 frames a second)
  static constexpr double kWindowSeconds = 60.0;  // older samples leave the window
  static constexpr double kMaxStep = 2.0;         // a gap between frames counts at most this long
  static constexpr double kPersistEvery = 30.0;   // periodic save of the state machine
  static constexpr int64_t kMinSleepSeconds = 180;
  static constexpr double kRestoreWithin = 1800.0;  // a saved state older than this is not restored
  static constexpr double kGeminiHintSeconds = 45.0;

  // Constructs the tracker of the installation folder `home` (its daily delta log lives there too)
  // and loads `sleep_data.json` as its last step. Writes nothing.
  explicit NapBook(std::filesystem::path home, NapBookOptions options = {});
  NapBook(const NapBook&) = delete;
  NapBook& operator=(const NapBook&) = delete;

  // "YYYY-MM-DD" of the 07:00-to-07:00 sleep day holding `ts` (none: now). Reads no state.
  static std::string get_sleep_cycle_date(std::optional<double> ts = std::nullopt);

  // ---- SleepFeed: one call per processed frame -------------------------------------------------
  void update_state(bool baby_detected, bool is_moving, double motion_score = 0.0) override;
  // Lock-free reads for the capture thread; the state is "" until the baby has been seen.
  std::string current_state() const override;
  std::optional<std::string> pending_state() const override;

  // Gemini's verdict from a tracking audit: awake ends a sleep at once, asleep starts one at once
  // (from awake or out of view); a book without a state takes either at once, the audit having
  // seen the baby. For 45 s after it the frame step follows the verdict's rule.
  void sync_gemini_wake_state(bool is_awake) override;

  // Closes the sleep day when `now` (none: the clock, read under the lock) lies in another sleep
  // day than the open one: one history row, a zeroed day, no stored report, the delta log rolled.
  void check_cycle_rollover(std::optional<double> now = std::nullopt);

  // Stores the morning report as given and saves the file. When the file cannot be written the
  // previous report stays in place and the reason is returned; empty on success.
  std::optional<std::string> save_daily_ai_report(Record report);
  // Marks the stored report "telegram_sent": true once Telegram has accepted it, and saves the
  // file; only when the stored report is still `report` (its "telegram_sent" aside), so a report
  // made meanwhile is never overwritten. False when it is not (or the file cannot be written).
  bool mark_daily_ai_report_sent(const Record& report);

  // ---- health events, forwarded to the daily delta log --------------------------------------
  void record_health_event(const std::string& event_type, const std::string& details = "",
                           const Record& extra = nullptr, const std::string& severity = "INFO");
  Record check_health_cluster_anomaly(int window_minutes = 30);
  Record get_health_cluster_summary(const std::optional<std::string>& cycle_date = std::nullopt);

  // ---- what the family reads about the day ---------------------------------------------------
  // "0 phút 07s" below an hour, "1 giờ 02 phút" from an hour on (hours not wrapped at 24).
  static std::string _format_duration_vi(int64_t seconds);
  // The eight-row table of the day (DailyAnalysisTable): sleep total, structure, longest stretch,
  // awake time, startles, then whimpers, coughs and chokes rated by the clinical evaluator, and the
  // written analysis (today's stored morning report, or fixed local texts). Takes the lock.
  Record _build_daily_analysis_table(const DailyAnalysisInput& input);
  // The 30-key SleepSummary of the live state: durations, cycle position, deep/REM split, stage,
  // score, wake-window prediction, naps, standards, the open day's clusters, the analysis table,
  // the newest 7 history rows and 10 sessions. One consistent snapshot under the lock; changes nothing.
  // Figures the monitor did not measure are null, never stand-ins: the state and its times before
  // the baby is seen, the deep/REM split while not asleep, the longest sleep of a day without one,
  // and the score, sleep and awake totals of a day of which nothing was seen ("sleep_score" is null
  // exactly then).
  Record get_summary(const SummaryRequest& request = {});

  // ---- copies taken under the lock, for the care routes and the scheduler --------------------
  std::string today_date() const;
  Record daily_history() const;
  Record daily_ai_report() const;
  NapBookSnapshot snapshot() const;

  const std::filesystem::path& data_path() const { return data_path_; }
  DailyDeltaTracker& delta_tracker() { return delta_tracker_; }

 private:
  enum State : int { kAsleep = 0, kAwake = 1, kOut = 2, kNone = -1 };
  static const char* state_name(int s);

  Record analysis_table_locked(const DailyAnalysisInput& input, double now);
  void load_data();
  void load_fields(const Record& data, double now);
  std::optional<std::string> save_data_locked() const;  // the write's failure, if any
  void rollover_locked(double now);
  void close_sleep_locked(double now, bool announce);
  void set_state_locked(State s, double since);
  // Whether anything of the open day was seen: a state, or time or sleeps already counted.
  bool watched_today_locked() const;

  const std::filesystem::path data_path_;
  const std::shared_ptr<Clock> clock_;
  const double created_at_;
  mutable std::mutex lock_;

  // The two states the capture thread reads without the lock; written only under it.
  std::atomic<int> current_state_{kNone};
  std::atomic<int> pending_state_{kNone};

  double state_since_;
  std::deque<std::pair<double, bool>> motion_window_;
  size_t moving_in_window_ = 0;
  int activity_level_pct_ = 0;
  std::optional<bool> gemini_awake_hint_;
  double gemini_hint_until_ = 0.0;
  double pending_since_ = 0.0;
  double last_twitch_time_ = 0.0;
  int64_t rem_twitch_count_ = 0;
  double last_persist_time_ = 0.0;
  double current_rem_seconds_ = 0.0;
  double current_deep_seconds_ = 0.0;
  double last_update_ts_;
  std::string today_date_;
  int64_t total_sleep_today_ = 0;
  double total_awake_today_ = 0.0;
  int64_t wake_count_today_ = 0;
  Record sessions_ = Record::array();
  Record daily_history_ = Record::array();
  Record daily_ai_report_ = nullptr;
  DailyDeltaTracker delta_tracker_;
};

}  // namespace somnara
