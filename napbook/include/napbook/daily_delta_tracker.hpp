#pragma once
// The daily delta log: every health event of the open sleep day (07:00 to 07:00) counted in the
// clock hour it happened, so that a burst of coughs, choking signs or breathing pauses stands out.
// It keeps the day's totals, one bucket per clock hour with up to 10 short notes, the latest 30
// events and up to 14 archived days, and persists all of it in `daily_delta_log.json`:
//
//   {
//     "cycle_date": "2026-03-09", "anchor": "07:00",
//     "hourly_clusters": {"23:00": {"hour": 23, "time_range": "23:00 - 00:00", <7 counters>,
//                                   "event_notes": ["[23:10:05] Phát hiện tiếng ho"]}},
//     "recent_events": [{"ts": 1773072605.0, "time": "23:10:05", "type": "cough",
//                        "severity": "INFO", "details": "Phát hiện tiếng ho"}],
//     "daily_totals": {"whimper_count": 0, "cough_count": 1, "choke_risk_count": 0,
//                      "crying_minutes": 0.0, "crying_count": 0, "apnea_count": 0,
//                      "covered_face_count": 0},
//     "history": {"2026-03-08": {"daily_totals": {...}, "hourly_clusters": {...}}}
//   }
//
// The alert desk reads this file at any moment for its daily counts, so the layout is shared with
// it and the file is always replaced whole (atomically). Only the sleep tracker `NapBook` owns a
// tracker; everything else reaches it through NapBook.
//
// One plain mutex guards the record and every write of the file; no operation takes it twice.
// Callers that also hold the sleep tracker's lock take that one first.
#include "common/clock.hpp"
#include "common/record.hpp"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace somnara {

struct DailyDeltaOptions {
  // Where the log lives; empty: "daily_delta_log.json" in the installation folder.
  std::filesystem::path log_path;
  // Wall time of events and checks; null: the system clock.
  std::shared_ptr<Clock> clock;
};

class DailyDeltaTracker {
 public:
  static constexpr size_t kRecentEvents = 30;  // newest first
  static constexpr size_t kNotesPerHour = 10;  // oldest first; later notes of the hour are dropped
  static constexpr size_t kHistoryDays = 14;   // kept by each rollover

  // `home` is the installation folder; its "health_events.json" (the alert desk's log) is read
  // when a past day has to be rebuilt. Loads the stored log; writes nothing. A stored day that is
  // not the current one is archived into the history. A file that exists but cannot be used is
  // set aside as "daily_delta_log.json.corrupt" and the log starts fresh.
  explicit DailyDeltaTracker(std::filesystem::path home, DailyDeltaOptions options = {});
  DailyDeltaTracker(const DailyDeltaTracker&) = delete;
  DailyDeltaTracker& operator=(const DailyDeltaTracker&) = delete;

  const std::filesystem::path& log_path() const { return log_path_; }

  // Closes the live day into the history (the 14 latest days kept) and opens `current_cycle_date`
  // with zero counters, when the dates differ. Same date: nothing changes and nothing is written.
  void check_rollover(const std::string& current_cycle_date);

  // Counts one event in its clock hour and in the day totals (by keywords of the lower-cased type:
  // whimper, cough, choke/spit/reflux, cry, apnea, covered_face/prone/covered; first match wins),
  // adds a note and a recent event, and saves. An event of another sleep day first rolls the log
  // over. A crying event adds `extra`'s "duration_minutes" (1.0 when not given); one that is
  // neither a number nor numeric text throws std::invalid_argument before anything changes.
  void record_event(const std::string& event_type, const std::string& details = "",
                    const Record& extra = nullptr, const std::string& severity = "INFO");

  // ClusterAnomaly of the recent events of the last `window_minutes`:
  //   {"has_anomaly", "severity": "CRITICAL"|"HIGH"|"MEDIUM"|"NORMAL", "reason" (absent when
  //    NORMAL), "counts": {"cough", "choke", "apnea", "cry"}}.
  // Changes nothing.
  Record check_recent_cluster_anomaly(int window_minutes = 30);

  // DeltaSummary {"cycle_date", "anchor", "daily_totals", "hourly_clusters"} of one sleep day: the
  // open day for none, "" or its own date; an archived day from the history; any other day rebuilt
  // once from health_events.json and stored in the history (six counters, no whimper count). A day
  // that cannot be rebuilt answers as a day with nothing logged and is tried again next time.
  Record get_cluster_summary(const std::optional<std::string>& cycle_date = std::nullopt);

  // Copies taken under the lock: the live day's totals ({} when missing) and the whole record.
  Record daily_totals() const;
  Record snapshot() const;

 private:
  Record load() const;
  void rollover_locked(const std::string& current_cycle_date);
  Record rebuild_locked(const std::string& cycle_date);
  void save_locked() const;

  const std::filesystem::path home_;
  const std::filesystem::path log_path_;
  const std::shared_ptr<Clock> clock_;
  mutable std::mutex lock_;
  Record data_;
};

}  // namespace somnara
