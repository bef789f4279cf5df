#include "napbook/nap_book.hpp"

#include "common/json_file.hpp"
#include "common/log.hpp"
#include "common/pynum.hpp"
#include "nap_log.hpp"
#include "stored_values.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace somnara {

namespace {

const Record& stored_list(const Record& r, const char* key) {
  static const Record empty = Record::array();
  const Record& v = get_value(r, key);
  if (v.is_null()) return empty;
  if (!v.is_array()) throw std::runtime_error(std::string("\"") + key + "\" is not a list");
  return v;
}

// The stored sessions of 3 minutes or more, in stored order (shorter ones were never real sleeps).
Record kept_sessions(const Record& data) {
  Record kept = Record::array();
  for (const Record& s : stored_list(data, "sessions")) {
    if (!s.is_object()) throw std::runtime_error("a stored session is not a record");
    if (stored_number(s, "duration_minutes", 0.0) >= 3.0) kept.push_back(s);
  }
  return kept;
}

double longest_minutes(const Record& sessions) {
  double longest = 0.0;
  for (const Record& s : sessions) longest = std::max(longest, stored_number(s, "duration_minutes", 0.0));
  return longest;
}

// The score of a closed day as the history keeps it; null for a day of which nothing was seen.
Record day_score(double sleep_hours, bool watched) {
  if (!watched) return nullptr;
  return sleep_hours >= 10 ? 92 : 85;
}

// A count of the delta log copied into a history row as it is stored there.
Record count_or(const Record& totals, const char* key, Record fallback) {
  const Record& v = get_value(totals, key);
  return v.is_null() ? fallback : v;
}

void keep_first(Record& list, size_t n) {
  if (list.size() > n) list.erase(list.begin() + static_cast<std::ptrdiff_t>(n), list.end());
}

}  // namespace

const char* NapBook::state_name(int s) {
  switch (s) {
    case kAsleep: return "ASLEEP";
    case kAwake: return "AWAKE";
    case kOut: return "OUT";
    default: return "";
  }
}

NapBook::NapBook(std::filesystem::path home, NapBookOptions options)
    : data_path_(options.data_path.empty() ? home / "sleep_data.json" : options.data_path),
      clock_(options.clock ? options.clock : system_clock()),
      created_at_(clock_->now()),
      state_since_(created_at_),
      last_update_ts_(created_at_),
      today_date_(cycle_date(created_at_)),
      delta_tracker_(home, DailyDeltaOptions{.clock = clock_}) {
  load_data();
}

std::string NapBook::get_sleep_cycle_date(std::optional<double> ts) {
  return cycle_date(ts ? *ts : system_clock()->now());
}

// ---- the sleep record file -------------------------------------------------------------------

void NapBook::load_data() {
  std::error_code ec;
  if (!std::filesystem::exists(data_path_, ec) && !ec) return;  // nothing saved yet
  try {
    JsonRead read = read_json_file(data_path_);
    if (read.status == ReadStatus::missing) return;
    if (!read.ok()) throw std::runtime_error(read.error);
    load_fields(read.value, clock_->now());
  } catch (const std::exception& e) {
    log_line(kNapBookTag, std::string("Error loading data: ") + e.what());
    // The next save would overwrite the file: keep what it held for inspection.
    set_aside_corrupt(data_path_);
  }
}

// Runs in the constructor, before the object is shared. Fields set before a failure stand.
void NapBook::load_fields(const Record& data, double now) {
  if (!data.is_object()) throw std::runtime_error("the sleep record is not a JSON object");
  const std::string saved_date = stored_text(data, "today_date", "");
  const std::string today = cycle_date(now);

  Record history = stored_list(data, "daily_history");
  keep_first(history, kHistoryRows);
  daily_history_ = std::move(history);
  daily_ai_report_ = get_value(data, "daily_ai_report");

  // Rows of days whose health counts were not known yet take them from the delta log.
  for (Record& row : daily_history_) {
    if (!row.is_object()) throw std::runtime_error("a history row is not a record");
    const std::string h_date = stored_text(row, "date", "");
    if (h_date.empty()) continue;
    const Record& coughs = get_value(row, "cough_count");
    if (!coughs.is_null() && !(coughs.is_number() && coughs.get<double>() == 0.0)) continue;
    const Record summary = delta_tracker_.get_cluster_summary(h_date);
    const Record& found = get_value(summary, "daily_totals");
    const Record totals = found.is_object() ? found : Record::object();
    if (stored_number(totals, "cough_count", 0.0) > 0) row["cough_count"] = totals["cough_count"];
    else if (!row.contains("cough_count")) row["cough_count"] = 0;
    for (const char* key : {"choke_risk_count", "crying_count", "crying_minutes", "apnea_count"}) {
      if (row.contains(key)) continue;
      row[key] = count_or(totals, key, std::string(key) == "crying_minutes" ? Record(0.0) : Record(0));
    }
    if (!row.contains("avg_bpm")) row["avg_bpm"] = nullptr;  // not measured
  }

  if (saved_date == today) {
    today_date_ = today;
    total_sleep_today_ = stored_int(data, "total_sleep_today", 0);
    total_awake_today_ = static_cast<double>(stored_int(data, "total_awake_today", 0));
    wake_count_today_ = stored_int(data, "wake_count_today", 0);
    sessions_ = kept_sessions(data);
    wake_count_today_ = std::min<int64_t>(wake_count_today_, static_cast<int64_t>(sessions_.size()));
    // A record without the key restores as asleep, as such records always did; null is a book
    // that had not seen the baby yet.
    const bool no_state = data.contains("current_state") && data["current_state"].is_null();
    const std::string saved_state = no_state ? std::string() : stored_text(data, "current_state", "ASLEEP");
    const double saved_since = stored_number(data, "state_since", 0.0);
    const double saved_updated = stored_number(data, "last_updated_at", 0.0);
    if (saved_since > 0 && (saved_state == "ASLEEP" || saved_state == "AWAKE") &&
        now - saved_updated < kRestoreWithin) {
      current_state_ = saved_state == "ASLEEP" ? kAsleep : kAwake;
      state_since_ = saved_since;
      rem_twitch_count_ = stored_int(data, "rem_twitch_count", 2);
    }
    // Otherwise the book waits for the camera to see the baby again: a state nobody saw come
    // about is not assumed.
  } else if (!saved_date.empty()) {
    // A day that was never closed (the system was off at 07:00) is archived once, however many
    // days have passed; its health counts are filled in by a later load.
    today_date_ = today;
    const Record prev_sessions = kept_sessions(data);
    const double prev_sleep_h = py_round(stored_number(data, "total_sleep_today", 0.0) / 3600.0, 1);
    const double prev_awake_h = py_round(stored_number(data, "total_awake_today", 0.0) / 3600.0, 1);
    const bool watched = stored_number(data, "total_sleep_today", 0.0) > 0 ||
                         stored_number(data, "total_awake_today", 0.0) > 0 || !prev_sessions.empty() ||
                         !(data.contains("current_state") && data["current_state"].is_null());
    Record row{{"date", saved_date},
               {"total_sleep_hours", prev_sleep_h},
               {"total_awake_hours", prev_awake_h},
               {"wake_count", prev_sessions.size()},
               {"longest_nap_minutes", py_round(longest_minutes(prev_sessions), 1)},
               {"sleep_score", day_score(prev_sleep_h, watched)}};
    daily_history_.insert(daily_history_.begin(), std::move(row));
    keep_first(daily_history_, kHistoryRows);
  }
}

std::optional<std::string> NapBook::save_data_locked() const {
  Record sessions = sessions_;
  keep_first(sessions, kSavedSessions);
  Record history = daily_history_;
  keep_first(history, kHistoryRows);
  const Record record{{"today_date", today_date_},
                      {"total_sleep_today", total_sleep_today_},
                      {"total_awake_today", py_int(total_awake_today_)},
                      {"wake_count_today", wake_count_today_},
                      {"current_state", current_state_ == kNone ? Record() : Record(state_name(current_state_))},
                      {"state_since", current_state_ == kNone ? Record() : Record(state_since_)},
                      {"rem_twitch_count", rem_twitch_count_},
                      {"last_updated_at", clock_->now()},
                      {"sessions", std::move(sessions)},
                      {"daily_history", std::move(history)},
                      {"daily_ai_report", daily_ai_report_}};
  // A failed write leaves the fields as they are; the next save writes everything again.
  return write_json_atomic(data_path_, record, 2);
}

std::optional<std::string> NapBook::save_daily_ai_report(Record report) {
  std::lock_guard<std::mutex> hold(lock_);
  Record previous = std::exchange(daily_ai_report_, std::move(report));
  // A report that is not on disk is not kept either: it would vanish at the next start.
  std::optional<std::string> err = save_data_locked();
  if (err) daily_ai_report_ = std::move(previous);
  return err;
}

bool NapBook::mark_daily_ai_report_sent(const Record& report) {
  auto without_mark = [](Record r) {
    if (r.is_object()) r.erase("telegram_sent");
    return r;
  };
  std::lock_guard<std::mutex> hold(lock_);
  if (!daily_ai_report_.is_object() || without_mark(daily_ai_report_) != without_mark(report)) return false;
  if (get_value(daily_ai_report_, "telegram_sent") == true) return true;
  Record previous = daily_ai_report_;
  daily_ai_report_["telegram_sent"] = true;
  if (std::optional<std::string> err = save_data_locked()) {
    daily_ai_report_ = std::move(previous);
    log_line(kNapBookTag, "Lỗi lưu báo cáo buổi sáng đã gửi: " + *err);
    return false;
  }
  return true;
}

// ---- the 07:00 rollover ----------------------------------------------------------------------

void NapBook::check_cycle_rollover(std::optional<double> now) {
  std::lock_guard<std::mutex> hold(lock_);
  // The clock is read under the lock, so a reading taken before another caller closed the day can
  // never reopen the old day.
  rollover_locked(now ? *now : clock_->now());
}

void NapBook::rollover_locked(double now) {
  const std::string current = cycle_date(now);
  // Any other date rolls, an earlier one too (a clock set back across 07:00).
  if (current == today_date_) return;
  const double prev_sleep_h = py_round(static_cast<double>(total_sleep_today_) / 3600.0, 1);
  const double prev_awake_h = py_round(total_awake_today_ / 3600.0, 1);
  const double longest = longest_minutes(sessions_);
  const Record prev_delta = delta_tracker_.get_cluster_summary(today_date_);
  const Record& found = get_value(prev_delta, "daily_totals");
  const Record totals = found.is_object() ? found : Record::object();
  Record row{{"date", today_date_},
             {"total_sleep_hours", prev_sleep_h},
             {"total_awake_hours", prev_awake_h},
             {"wake_count", wake_count_today_},
             {"longest_nap_minutes", py_round(longest, 1)},
             {"sleep_score", day_score(prev_sleep_h, watched_today_locked())},
             {"cough_count", count_or(totals, "cough_count", 0)},
             {"choke_risk_count", count_or(totals, "choke_risk_count", 0)},
             {"crying_count", count_or(totals, "crying_count", 0)},
             {"crying_minutes", count_or(totals, "crying_minutes", 0.0)},
             {"apnea_count", count_or(totals, "apnea_count", 0)},
             {"covered_face_count", count_or(totals, "covered_face_count", 0)},
             {"avg_bpm", nullptr}};  // the sleep book measures no breathing rate
  daily_history_.insert(daily_history_.begin(), std::move(row));
  keep_first(daily_history_, kHistoryRows);

  today_date_ = current;
  total_sleep_today_ = 0;
  total_awake_today_ = 0.0;
  wake_count_today_ = 0;
  sessions_ = Record::array();
  daily_ai_report_ = nullptr;
  delta_tracker_.check_rollover(current);
  save_data_locked();
  log_line(kNapBookTag, "🌅 Đã lật chu kỳ ngày mới sang ngày " + current + " (Khóa 07:00 sáng).");
}

// ---- the state machine -----------------------------------------------------------------------

bool NapBook::watched_today_locked() const {
  return current_state_ != kNone || total_sleep_today_ > 0 || total_awake_today_ > 0 || !sessions_.empty();
}

void NapBook::set_state_locked(State s, double since) {
  current_state_ = s;
  state_since_ = since;
  pending_state_ = kNone;
}

// Closes the running sleep at `now` into a session when it lasted 3 minutes or more.
void NapBook::close_sleep_locked(double now, bool announce) {
  const int64_t duration = py_int(now - state_since_);
  if (duration < kMinSleepSeconds) return;
  total_sleep_today_ += duration;
  wake_count_today_ += 1;
  const double minutes = py_round(static_cast<double>(duration) / 60.0, 1);
  const std::string start = format_local(state_since_, "%H:%M");
  const std::string end = format_local(now, "%H:%M");
  sessions_.insert(sessions_.begin(),
                   Record{{"start", start}, {"end", end}, {"duration_minutes", minutes}, {"date", today_date_}});
  if (announce)
    log_line(kNapBookTag, "💤 Kết thúc cữ ngủ: " + py_str(minutes) + " phút (" + start + " - " + end + ").");
}

void NapBook::update_state(bool baby_detected, bool is_moving, double motion_score) {
  std::lock_guard<std::mutex> hold(lock_);
  const double now = clock_->now();
  rollover_locked(now);

  const double dt = std::clamp(now - last_update_ts_, 0.0, kMaxStep);
  last_update_ts_ = now;

  motion_window_.emplace_back(now, is_moving);
  moving_in_window_ += is_moving;
  auto drop_oldest = [this] {
    moving_in_window_ -= motion_window_.front().second;
    motion_window_.pop_front();
  };
  if (motion_window_.size() > kWindowSamples) drop_oldest();
  while (motion_window_.front().first < now - kWindowSeconds) drop_oldest();  // the new sample stays
  const double raw_ratio = static_cast<double>(moving_in_window_) / static_cast<double>(motion_window_.size());
  activity_level_pct_ = static_cast<int>(std::min<int64_t>(100, py_round_int(raw_ratio * 100.0)));

  const bool is_still = motion_score < 4.0 && !is_moving && activity_level_pct_ < 12;
  const int current = current_state_;
  State target;
  // A book that has not seen the baby yet stays without a state while the baby is not in view.
  if (!baby_detected) target = current == kNone ? kNone : kOut;
  else if (now < gemini_hint_until_ && gemini_awake_hint_ == true) target = is_still ? kAsleep : kAwake;
  else if (current == kAsleep)
    target = (activity_level_pct_ >= 28 || (is_moving && motion_score > 12.0)) ? kAwake : kAsleep;
  else target = is_still ? kAsleep : kAwake;  // awake, out of view, or seen for the first time

  // Time accounting, on the state in force before this call's transition.
  if (baby_detected && current == kAsleep) {
    const double cycle_pos = py_mod((now - state_since_) / 60.0, 50.0);
    if (is_moving) {
      current_rem_seconds_ += dt;
      if (now - last_twitch_time_ > 20.0) {
        rem_twitch_count_ += 1;
        last_twitch_time_ = now;
      }
    } else if (cycle_pos < 18.0 || cycle_pos > 44.0) {
      current_rem_seconds_ += dt;
    } else {
      current_deep_seconds_ += dt;
    }
  } else if (baby_detected && current == kAwake) {
    total_awake_today_ += dt;
  }

  const int pending = pending_state_;
  if (target == current) {
    // A lull in a waking does not restart its wait.
    if (!(pending == kAwake && activity_level_pct_ >= 25)) {
      pending_state_ = kNone;
      pending_since_ = 0.0;
    }
  } else if (target != pending) {
    pending_state_ = target;
    pending_since_ = now;
  } else {
    double required_wait;
    if (target == kAsleep) required_wait = motion_score < 2.5 ? 12.0 : 18.0;
    else if (current == kAsleep) required_wait = 25.0;
    else required_wait = 6.0;
    if (now - pending_since_ >= required_wait) {
      if (current == kAsleep) close_sleep_locked(now, true);
      // The new state dates from the first sighting of the candidate.
      set_state_locked(target, pending_since_);
      pending_since_ = 0.0;
      if (target == kAsleep) {
        rem_twitch_count_ = 0;
        current_rem_seconds_ = 0.0;
        current_deep_seconds_ = 0.0;
      }
      save_data_locked();
    }
  }

  // The commit's save does not count as the periodic one.
  if (now - last_persist_time_ >= kPersistEvery) {
    last_persist_time_ = now;
    save_data_locked();
  }
}

void NapBook::sync_gemini_wake_state(bool is_awake) {
  std::lock_guard<std::mutex> hold(lock_);
  const double now = clock_->now();
  gemini_awake_hint_ = is_awake;
  gemini_hint_until_ = now + kGeminiHintSeconds;
  const int current = current_state_;
  if (is_awake && (current == kAsleep || current == kNone)) {
    // The audit looked at the camera's pictures: a book that had no state takes the one it saw.
    if (current == kAsleep) close_sleep_locked(now, false);
    set_state_locked(kAwake, now);
    save_data_locked();
    log_line(kNapBookTag, "☀️ Gemini xác nhận bé đang THỨC TỈNH TÁO -> Bắt đầu đo Cửa Sổ Thức (Wake Window).");
  } else if (!is_awake && current != kAsleep) {
    set_state_locked(kAsleep, now);
    rem_twitch_count_ = 0;
    current_rem_seconds_ = 0.0;
    current_deep_seconds_ = 0.0;
    save_data_locked();
    log_line(kNapBookTag, "😴 Gemini xác nhận bé đang NGỦ NGOAN -> Chuyển sang cữ ngủ (ASLEEP).");
  }
}

// ---- readers ---------------------------------------------------------------------------------

std::string NapBook::current_state() const { return state_name(current_state_); }

std::optional<std::string> NapBook::pending_state() const {
  const int p = pending_state_;
  if (p == kNone) return std::nullopt;
  return std::string(state_name(p));
}

std::string NapBook::today_date() const {
  std::lock_guard<std::mutex> hold(lock_);
  return today_date_;
}

Record NapBook::daily_history() const {
  std::lock_guard<std::mutex> hold(lock_);
  return daily_history_;
}

Record NapBook::daily_ai_report() const {
  std::lock_guard<std::mutex> hold(lock_);
  return daily_ai_report_;
}

NapBookSnapshot NapBook::snapshot() const {
  std::lock_guard<std::mutex> hold(lock_);
  NapBookSnapshot s;
  s.current_state = state_name(current_state_);
  s.state_since = state_since_;
  s.activity_level_pct = activity_level_pct_;
  s.gemini_awake_hint = gemini_awake_hint_;
  s.gemini_hint_until = gemini_hint_until_;
  if (const int p = pending_state_; p != kNone) s.pending_state = state_name(p);
  s.pending_since = pending_since_;
  s.last_twitch_time = last_twitch_time_;
  s.rem_twitch_count = rem_twitch_count_;
  s.last_persist_time = last_persist_time_;
  s.current_rem_seconds = current_rem_seconds_;
  s.current_deep_seconds = current_deep_seconds_;
  s.last_update_ts = last_update_ts_;
  s.today_date = today_date_;
  s.total_sleep_today = total_sleep_today_;
  s.total_awake_today = total_awake_today_;
  s.wake_count_today = wake_count_today_;
  s.sessions = sessions_;
  s.daily_history = daily_history_;
  s.daily_ai_report = daily_ai_report_;
  return s;
}

// ---- health events ---------------------------------------------------------------------------

void NapBook::record_health_event(const std::string& event_type, const std::string& details, const Record& extra,
                                  const std::string& severity) {
  delta_tracker_.record_event(event_type, details, extra, severity);
}

Record NapBook::check_health_cluster_anomaly(int window_minutes) {
  return delta_tracker_.check_recent_cluster_anomaly(window_minutes);
}

Record NapBook::get_health_cluster_summary(const std::optional<std::string>& cycle_date) {
  return delta_tracker_.get_cluster_summary(cycle_date);
}

}  // namespace somnara
