#include "napbook/daily_delta_tracker.hpp"

#include "common/json_file.hpp"
#include "common/log.hpp"
#include "common/pynum.hpp"
#include "common/utf8.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace somnara {

namespace {

constexpr const char* kDeltaTag = "DailyDeltaTracker";
constexpr const char* kAnchor = "07:00";

// The live day counts whimpers too; a day rebuilt from the health-event log does not (that log's
// whimpers were never part of the rebuild), so its records carry six counters.
Record fresh_totals(bool with_whimper) {
  Record t = Record::object();
  if (with_whimper) t["whimper_count"] = 0;
  t["cough_count"] = 0;
  t["choke_risk_count"] = 0;
  t["crying_minutes"] = 0.0;
  t["crying_count"] = 0;
  t["apnea_count"] = 0;
  t["covered_face_count"] = 0;
  return t;
}

Record fresh_bucket(int hour, bool with_whimper) {
  char range[32];
  std::snprintf(range, sizeof range, "%02d:00 - %02d:00", hour, (hour + 1) % 24);
  Record b{{"hour", hour}, {"time_range", range}};
  const Record counters = fresh_totals(with_whimper);
  for (auto it = counters.begin(); it != counters.end(); ++it) b[it.key()] = *it;
  b["event_notes"] = Record::array();
  return b;
}

Record fresh_log(const std::string& cycle_date) {
  return Record{{"cycle_date", cycle_date},
                {"anchor", kAnchor},
                {"hourly_clusters", Record::object()},
                {"recent_events", Record::array()},
                {"daily_totals", fresh_totals(true)},
                {"history", Record::object()}};
}

Record summary(const std::string& cycle_date, Record totals, Record clusters) {
  return Record{{"cycle_date", cycle_date},
                {"anchor", kAnchor},
                {"daily_totals", std::move(totals)},
                {"hourly_clusters", std::move(clusters)}};
}

// A day with nothing logged, in the rebuilt shape.
Record empty_day(const std::string& cycle_date) { return summary(cycle_date, fresh_totals(false), Record::object()); }

// The value under `key`, or `fallback` when the key is missing (a present value is kept as it is).
Record present_or(const Record& r, const char* key, Record fallback) {
  if (r.is_object()) {
    auto it = r.find(key);
    if (it != r.end()) return *it;
  }
  return fallback;
}

// The member under `key` of an object, created as `initial` when missing. A record of another kind
// makes the caller fail (only a hand-edited file can hold one).
Record& member(Record& r, const char* key, const Record& initial) {
  if (!r.is_object()) throw std::runtime_error(std::string("record expected around \"") + key + "\"");
  auto it = r.find(key);
  if (it == r.end()) return r[key] = initial;
  return *it;
}

void add_count(Record& counters, const char* key) {
  Record& v = member(counters, key, 0);
  if (v.is_number_float()) v = v.get<double>() + 1.0;
  else if (v.is_number()) v = v.get<int64_t>() + 1;
  else throw std::runtime_error(std::string("counter \"") + key + "\" is not a number");
}

void add_minutes(Record& counters, double minutes) {
  Record& v = member(counters, "crying_minutes", 0.0);
  if (!v.is_number()) throw std::runtime_error("counter \"crying_minutes\" is not a number");
  v = py_round(v.get<double>() + minutes, 1);
}

enum class Kind { whimper, cough, choke_risk, crying, apnea, covered_face, none };

bool has(const std::string& text, const char* word) { return text.find(word) != std::string::npos; }

// The live classification: first match wins.
Kind classify(const std::string& lower) {
  if (has(lower, "whimper")) return Kind::whimper;
  if (has(lower, "cough")) return Kind::cough;
  if (has(lower, "choke") || has(lower, "spit") || has(lower, "reflux")) return Kind::choke_risk;
  if (has(lower, "cry")) return Kind::crying;
  if (has(lower, "apnea")) return Kind::apnea;
  if (has(lower, "covered_face") || has(lower, "prone") || has(lower, "covered")) return Kind::covered_face;
  return Kind::none;
}

// The rebuild from the health-event log knows no whimpers and no reflux keyword.
Kind classify_rebuilt(const std::string& lower) {
  if (has(lower, "cough")) return Kind::cough;
  if (has(lower, "choke") || has(lower, "spit")) return Kind::choke_risk;
  if (has(lower, "cry")) return Kind::crying;
  if (has(lower, "apnea")) return Kind::apnea;
  if (has(lower, "covered") || has(lower, "prone")) return Kind::covered_face;
  return Kind::none;
}

// Raises the counters of `kind` in the hour bucket and the day totals alike.
void count(Kind kind, double crying_minutes, Record& bucket, Record& totals) {
  for (Record* r : {&bucket, &totals}) {
    switch (kind) {
      case Kind::whimper: add_count(*r, "whimper_count"); break;
      case Kind::cough: add_count(*r, "cough_count"); break;
      case Kind::choke_risk: add_count(*r, "choke_risk_count"); break;
      case Kind::crying:
        add_minutes(*r, crying_minutes);
        add_count(*r, "crying_count");
        break;
      case Kind::apnea: add_count(*r, "apnea_count"); break;
      case Kind::covered_face: add_count(*r, "covered_face_count"); break;
      case Kind::none: break;
    }
  }
}

double parse_number_text(const std::string& raw) {
  const std::string text = utf8_strip(raw);
  const bool plain = !text.empty() && text.find_first_not_of("0123456789+-.eE") == std::string::npos;
  char* end = nullptr;
  const double v = plain ? std::strtod(text.c_str(), &end) : 0.0;
  if (!plain || end != text.c_str() + text.size())
    throw std::invalid_argument("duration_minutes is not a number: \"" + raw + "\"");
  return v;
}

// Minutes of one crying event: `extra`'s "duration_minutes" as a number, 1.0 when not given.
double crying_duration(const Record& extra) {
  if (!truthy(extra)) return 1.0;
  if (!extra.is_object()) throw std::invalid_argument("extra is not a record");
  auto it = extra.find("duration_minutes");
  if (it == extra.end()) return 1.0;
  double minutes;
  if (it->is_number()) minutes = it->get<double>();
  else if (it->is_string()) minutes = parse_number_text(it->get_ref<const std::string&>());
  else throw std::invalid_argument("duration_minutes is not a number: " + dump_compact(*it));
  // A non-finite total would no longer be valid JSON for the file's readers.
  if (!std::isfinite(minutes)) throw std::invalid_argument("duration_minutes is not finite");
  return minutes;
}

int local_hour(double epoch) { return std::atoi(format_local(epoch, "%H").c_str()); }

std::string bucket_key(int hour) {
  char key[8];
  std::snprintf(key, sizeof key, "%02d:00", hour);
  return key;
}

}  // namespace

DailyDeltaTracker::DailyDeltaTracker(std::filesystem::path home, DailyDeltaOptions options)
    : home_(std::move(home)),
      log_path_(options.log_path.empty() ? home_ / "daily_delta_log.json" : options.log_path),
      clock_(options.clock ? options.clock : system_clock()),
      data_(load()) {}

Record DailyDeltaTracker::load() const {
  const std::string today = cycle_date(clock_->now());
  Record fresh = fresh_log(today);
  // A damaged file is kept aside as ".corrupt" rather than replaced by the next save.
  JsonRead read = load_owned_json(log_path_, kDeltaTag);
  if (!read.ok()) return fresh;
  Record& stored = read.value;
  auto discard = [&](const std::string& why) {
    const std::filesystem::path aside = set_aside_corrupt(log_path_);
    log_line(kDeltaTag, "⚠️ Không dùng được " + log_path_.filename().string() + " (" + why + ")" +
                       (aside.empty() ? "" : "; đã lưu bản hỏng tại " + aside.filename().string()));
    return fresh;
  };
  if (!stored.is_object()) return discard("không phải một bản ghi JSON");

  const Record& stored_date = get_value(stored, "cycle_date");
  if (stored_date.is_string() && stored_date.get_ref<const std::string&>() == today) {
    if (!stored.contains("history")) stored["history"] = Record::object();
    return std::move(stored);
  }
  // A stored day that is not today's goes into the history; its recent events are dropped. The
  // history is not trimmed here: the next rollover does that.
  Record history = present_or(stored, "history", Record::object());
  if (!history.is_object()) return discard("\"history\" không hợp lệ");
  if (stored_date.is_string() && !stored_date.get_ref<const std::string&>().empty()) {
    history[stored_date.get<std::string>()] =
        Record{{"daily_totals", present_or(stored, "daily_totals", Record::object())},
               {"hourly_clusters", present_or(stored, "hourly_clusters", Record::object())}};
  }
  fresh["history"] = std::move(history);
  return fresh;
}

void DailyDeltaTracker::save_locked() const {
  // Failures leave the record in memory; the next save writes all of it.
  (void)write_json_atomic(log_path_, data_, 2);
}

void DailyDeltaTracker::rollover_locked(const std::string& current_cycle_date) {
  const Record& old = get_value(data_, "cycle_date");
  if (!old.is_string() || old.get_ref<const std::string&>().empty() ||
      old.get_ref<const std::string&>() == current_cycle_date)
    return;
  const std::string old_date = old.get<std::string>();
  Record& history = member(data_, "history", Record::object());
  if (!history.is_object()) throw std::runtime_error("\"history\" is not a record");
  history[old_date] = Record{{"daily_totals", present_or(data_, "daily_totals", Record::object())},
                             {"hourly_clusters", present_or(data_, "hourly_clusters", Record::object())}};
  if (history.size() > kHistoryDays) {
    std::vector<std::string> dates;
    for (auto& [date, day] : history.items()) dates.push_back(date);
    std::sort(dates.begin(), dates.end());  // "YYYY-MM-DD" sorts by date
    for (size_t i = 0; i + kHistoryDays < dates.size(); ++i) history.erase(dates[i]);
  }
  data_["cycle_date"] = current_cycle_date;
  data_["hourly_clusters"] = Record::object();
  data_["recent_events"] = Record::array();
  data_["daily_totals"] = fresh_totals(true);
  save_locked();
}

void DailyDeltaTracker::check_rollover(const std::string& current_cycle_date) {
  std::lock_guard<std::mutex> hold(lock_);
  rollover_locked(current_cycle_date);
}

void DailyDeltaTracker::record_event(const std::string& event_type, const std::string& details, const Record& extra,
                                     const std::string& severity) {
  // One instant for the day, the hour, the note and the recent event.
  const double ts = clock_->now();
  const Kind kind = classify(utf8_lower(event_type));
  // A bad duration is refused before anything changes.
  const double minutes = kind == Kind::crying ? crying_duration(extra) : 0.0;
  const int hour = local_hour(ts);
  const std::string time_text = format_local(ts, "%H:%M:%S");
  const std::string day = cycle_date(ts);

  std::lock_guard<std::mutex> hold(lock_);
  if (get_string(data_, "cycle_date") != day) rollover_locked(day);

  // Missing parts are made first: adding a key may move the record's other members.
  member(data_, "hourly_clusters", Record::object());
  member(data_, "daily_totals", Record::object());
  member(data_, "recent_events", Record::array());
  Record& clusters = data_["hourly_clusters"];
  const std::string key = bucket_key(hour);
  Record& bucket = clusters.contains(key) ? clusters[key] : (clusters[key] = fresh_bucket(hour, true));
  count(kind, minutes, bucket, data_["daily_totals"]);

  Record& notes = member(bucket, "event_notes", Record::array());
  if (notes.size() < kNotesPerHour) notes.push_back("[" + time_text + "] " + (details.empty() ? event_type : details));

  Record& recent = data_["recent_events"];
  if (!recent.is_array()) throw std::runtime_error("\"recent_events\" is not a list");
  recent.insert(recent.begin(), Record{{"ts", ts}, {"time", time_text}, {"type", event_type},
                                       {"severity", severity}, {"details", details}});
  if (recent.size() > kRecentEvents) recent.erase(recent.begin() + kRecentEvents, recent.end());
  save_locked();
}

Record DailyDeltaTracker::check_recent_cluster_anomaly(int window_minutes) {
  const double cutoff = clock_->now() - window_minutes * 60.0;
  int64_t coughs = 0, chokes = 0, apneas = 0, cries = 0;
  {
    std::lock_guard<std::mutex> hold(lock_);
    const Record& recent = get_value(data_, "recent_events");
    if (!recent.is_null() && !recent.is_array()) throw std::runtime_error("\"recent_events\" is not a list");
    for (const Record& e : recent) {
      if (get_double(e, "ts", 0.0) < cutoff) continue;  // an event exactly at the cutoff counts
      // Independent tests: "spit_up" is no choke here, prone events count nowhere.
      const std::string type = utf8_lower(get_string(e, "type"));
      coughs += has(type, "cough");
      chokes += has(type, "choke");
      apneas += has(type, "apnea");
      cries += has(type, "cry");
    }
  }
  const std::string window = " trong " + std::to_string(window_minutes) + " phút qua";
  Record result{{"has_anomaly", true}};
  if (chokes >= 2 || apneas >= 1) {
    result["severity"] = "CRITICAL";
    result["reason"] = "CẢNH BÁO CẤP TÍNH: Phát hiện " + std::to_string(chokes) + " dấu hiệu sặc sữa, " +
                       std::to_string(apneas) + " ngưng thở" + window + "!";
  } else if (coughs >= 3) {
    result["severity"] = "HIGH";
    result["reason"] = "Cụm ho dồn dập (" + std::to_string(coughs) + " lần)" + window +
                       ". Nghi ngờ trào ngược dạ dày thực quản hoặc kích ứng đường thở.";
  } else if (cries >= 4) {
    result["severity"] = "MEDIUM";
    result["reason"] = "Cụm quấy khóc kéo dài (" + std::to_string(cries) + " đợt)" + window + ".";
  } else {
    result["has_anomaly"] = false;
    result["severity"] = "NORMAL";
  }
  result["counts"] = Record{{"cough", coughs}, {"choke", chokes}, {"apnea", apneas}, {"cry", cries}};
  return result;
}

Record DailyDeltaTracker::get_cluster_summary(const std::optional<std::string>& cycle_date) {
  std::lock_guard<std::mutex> hold(lock_);
  const std::string open_date = get_string(data_, "cycle_date");
  if (!cycle_date || cycle_date->empty() || *cycle_date == open_date)
    return summary(open_date, present_or(data_, "daily_totals", Record::object()),
                   present_or(data_, "hourly_clusters", Record::object()));

  const Record& history = get_value(data_, "history");
  if (!history.is_null() && !history.is_object()) throw std::runtime_error("\"history\" is not a record");
  if (history.is_object() && history.contains(*cycle_date)) {
    const Record& day = history.at(*cycle_date);
    if (!day.is_object()) throw std::runtime_error("archived day " + *cycle_date + " is not a record");
    return summary(*cycle_date, present_or(day, "daily_totals", Record::object()),
                   present_or(day, "hourly_clusters", Record::object()));
  }
  return rebuild_locked(*cycle_date);
}

// A past day the history does not hold, rebuilt from the alert desk's health-event log and stored.
// A day that cannot be rebuilt (no log, a damaged one) is answered as a day with nothing logged
// under the requested date and stored nowhere: handing out the open day's figures instead would
// show today's counts as that day's.
Record DailyDeltaTracker::rebuild_locked(const std::string& cycle_date_text) {
  const std::filesystem::path events_file = home_ / "health_events.json";
  std::error_code ec;
  if (!std::filesystem::exists(events_file, ec)) return empty_day(cycle_date_text);
  try {
    JsonRead read = read_json_file(events_file);
    if (read.status == ReadStatus::missing) return empty_day(cycle_date_text);
    if (!read.ok()) throw std::runtime_error(read.error);
    if (!read.value.is_array()) throw std::runtime_error("health_events.json is not a list");
    Record totals = fresh_totals(false);
    Record clusters = Record::object();
    for (const Record& ev : read.value) {
      if (!ev.is_object()) throw std::runtime_error("an entry of health_events.json is not a record");
      const Record& epoch_value = get_value(ev, "epoch");
      if (!epoch_value.is_null() && !epoch_value.is_number())
        throw std::runtime_error("epoch is not a number: " + dump_compact(epoch_value));
      const double epoch = epoch_value.is_number() ? epoch_value.get<double>() : 0.0;
      if (!std::isfinite(epoch) || std::fabs(epoch) > 1e11) throw std::runtime_error("epoch out of range");
      if (cycle_date(epoch) != cycle_date_text) continue;
      const Record& type_value = get_value(ev, "type");
      if (!type_value.is_null() && !type_value.is_string()) throw std::runtime_error("type is not a text");
      // Every event of the day opens its hour, also one that counts nowhere.
      const int hour = local_hour(epoch);
      const std::string key = bucket_key(hour);
      Record& bucket = clusters.contains(key) ? clusters[key] : (clusters[key] = fresh_bucket(hour, false));
      // Each crying event of the log counts as one minute.
      count(classify_rebuilt(utf8_lower(get_string(ev, "type"))), 1.0, bucket, totals);
    }
    Record& history = member(data_, "history", Record::object());
    history[cycle_date_text] = Record{{"daily_totals", totals}, {"hourly_clusters", clusters}};
    save_locked();
    return summary(cycle_date_text, std::move(totals), std::move(clusters));
  } catch (const std::exception& e) {
    log_line(kDeltaTag, std::string("Lỗi backfill history: ") + e.what());
    return empty_day(cycle_date_text);
  }
}

Record DailyDeltaTracker::daily_totals() const {
  std::lock_guard<std::mutex> hold(lock_);
  return present_or(data_, "daily_totals", Record::object());
}

Record DailyDeltaTracker::snapshot() const {
  std::lock_guard<std::mutex> hold(lock_);
  return data_;
}

}  // namespace somnara
