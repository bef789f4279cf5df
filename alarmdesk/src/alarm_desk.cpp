// The alert desk object: settings, owned threads, the health-event log with its back-fill, manual
// entries, listing and daily counts.
#include "alarmdesk/alarm_desk.hpp"

#include "common/guard.hpp"
#include "common/json_file.hpp"
#include "common/pynum.hpp"
#include "common/utf8.hpp"
#include "desk_internal.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <regex>
#include <set>

namespace somnara {

namespace fs = std::filesystem;

using desk::log;

Record BotContact::to_json() const {
  return Record{{"name", name}, {"username", username}, {"chat_id", chat_id}, {"last_text", last_text}};
}

// ---------------------------------------------------------------------------------------------
// construction, settings, threads

AlarmDesk::AlarmDesk(Record config, fs::path home, AlarmDeskOptions options)
    : home_(fs::absolute(home)),
      clock_(options.clock ? options.clock : system_clock()),
      player_(options.sound_player ? options.sound_player : make_system_sound_player()),
      api_base_override_(options.telegram_api_base),
      start_bot_thread_(options.start_bot_thread),
      bot_pause_scale_(options.bot_pause_scale),
      pacing_(options.telegram_pacing),
      retry_(options.telegram_retry),
      text_answer_timeout_s_(options.text_answer_timeout_s) {
  if (!config.is_object()) config = Record::object();
  // A switch that a hand edit left without a true or false is read as the family set Telegram up,
  // and said once.
  if (config.contains("telegram_enabled") && !config["telegram_enabled"].is_boolean()) {
    const Record& sw = config["telegram_enabled"];
    const bool on = desk::telegram_switch_of(config);
    log_line("Config", "⚠️ telegram_enabled = " + dump_compact(sw) +
                           " trong config.json không phải là true hoặc false, dùng " + (on ? "true" : "false") +
                           (on && !truthy(sw) ? " (đã có Bot Token và Chat ID: cảnh báo vẫn gửi qua Telegram)" : ""));
  }
  config_ = std::make_shared<const Record>(std::move(config));
  snapshots_dir_ = options.snapshots_dir.empty() ? home_ / "snapshots" : options.snapshots_dir;
  // A folder that cannot be made costs the pictures (each event says so), never the alarms.
  std::error_code dir_ec;
  fs::create_directories(snapshots_dir_, dir_ec);
  if (dir_ec) log("⚠️ Không tạo được thư mục ảnh sự kiện " + snapshots_dir_.string() + ": " + dir_ec.message());
  events_path_ = home_ / "health_events.json";
  events_ = load_events();
  first_aid_data_ = load_first_aid_protocols();
  if (start_bot_thread_) bot_thread_ = std::thread([this] { bot_auto_reply_loop(); });
  retry_thread_ = std::thread([this] { retry_loop(); });
}

AlarmDesk::~AlarmDesk() { stop(); }

void AlarmDesk::stop() {
  {
    std::lock_guard<std::mutex> l(stop_m_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  {
    std::lock_guard<std::mutex> l(chat_m_);
    retry_cv_.notify_all();
  }
  if (retry_thread_.joinable()) retry_thread_.join();
  if (bot_thread_.joinable()) bot_thread_.join();
  std::list<Task> tasks;
  {
    std::lock_guard<std::mutex> l(tasks_m_);
    closed_ = true;
    tasks.swap(tasks_);
  }
  for (auto& t : tasks)
    if (t.thread.joinable()) t.thread.join();
}

bool AlarmDesk::flush(double timeout_s) {
  std::unique_lock<std::mutex> l(tasks_m_);
  return tasks_cv_.wait_for(l, std::chrono::duration<double>(timeout_s), [this] {
    for (const auto& t : tasks_)
      if (!t.done->load()) return false;
    return true;
  });
}

bool AlarmDesk::spawn(std::function<void()> task) {
  std::list<Task> finished;
  bool ok = false;
  {
    std::lock_guard<std::mutex> l(tasks_m_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done->load()) {
        auto next = std::next(it);
        finished.splice(finished.end(), tasks_, it);
        it = next;
      } else {
        ++it;
      }
    }
    if (!closed_) {
      auto done = std::make_shared<std::atomic<bool>>(false);
      tasks_.push_back(Task{std::thread([this, task = std::move(task), done] {
                              guarded("AlarmDesk", "Lỗi luồng nền: ", task);
                              std::lock_guard<std::mutex> l2(tasks_m_);
                              done->store(true);
                              tasks_cv_.notify_all();
                            }),
                            done});
      ok = true;
    }
  }
  for (auto& t : finished) t.thread.join();
  return ok;
}

void AlarmDesk::enqueue_for_chat(const std::string& chat_id, std::function<void()> job, Urgency urgency) {
  // Jobs dropped here are destroyed after the lock is released: a job may hold a text's outcome,
  // which is told when its last job goes.
  Lanes dropped;
  std::lock_guard<std::mutex> l(chat_m_);
  enqueue_locked(chat_id, std::move(job), urgency, dropped);
}

void AlarmDesk::enqueue_locked(const std::string& chat_id, std::function<void()> job, Urgency urgency,
                               Lanes& dropped) {
  ChatQueue& q = chats_[chat_id];
  q.lanes[urgency].push_back(std::move(job));
  if (q.draining) return;  // a worker is already sending this chat's jobs
  q.draining = spawn([this, chat_id] {
    for (;;) {
      std::function<void()> next;
      {
        std::lock_guard<std::mutex> l2(chat_m_);
        auto it = chats_.find(chat_id);
        if (it != chats_.end()) {
          for (auto& jobs : it->second.lanes) {
            if (jobs.empty()) continue;
            next = std::move(jobs.front());
            jobs.pop_front();
            break;
          }
          if (!next) {
            // Alarms kept for a retry keep the chat's entry; the retry loop brings them back.
            it->second.draining = false;
            if (it->second.held.empty()) chats_.erase(it);
          }
        }
        if (!next) return;
      }
      if (!stopping_) guarded("AlarmDesk", "Lỗi gửi Telegram: ", next);
    }
  });
  if (!q.draining) {
    for (size_t u = 0; u < q.lanes.size(); ++u)
      for (auto& j : q.lanes[u]) dropped[u].push_back(std::move(j));
    chats_.erase(chat_id);
  }
}

bool AlarmDesk::wait_until(std::chrono::steady_clock::time_point when) {
  std::unique_lock<std::mutex> l(stop_m_);
  return !stop_cv_.wait_until(l, when, [this] { return stopping_.load(); });
}

bool AlarmDesk::pause(double seconds) {
  std::unique_lock<std::mutex> l(stop_m_);
  return !stop_cv_.wait_for(l, std::chrono::duration<double>(seconds * bot_pause_scale_),
                            [this] { return stopping_.load(); });
}

AlarmDesk::ConfigPtr AlarmDesk::cfg() const {
  std::lock_guard<std::mutex> l(cfg_m_);
  return config_;
}

Record AlarmDesk::config() const { return *cfg(); }

void AlarmDesk::update_config(const Record& new_config) {
  if (!new_config.is_object()) return;
  std::lock_guard<std::mutex> l(lock_);
  // Readers keep whichever whole record they took; the merge publishes a new one.
  auto merged = std::make_shared<Record>(*cfg());
  for (auto it = new_config.begin(); it != new_config.end(); ++it) (*merged)[it.key()] = it.value();
  std::lock_guard<std::mutex> l2(cfg_m_);
  config_ = std::move(merged);
}

std::string AlarmDesk::api_base() const {
  std::string base = api_base_override_;
  if (base.empty()) base = desk::setting_text(*cfg(), "telegram_api_base_url", kDefaultApiBase);
  if (base.empty()) base = kDefaultApiBase;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string AlarmDesk::bot_url(const std::string& token, const std::string& method) const {
  return api_base() + "/bot" + token + "/" + method;
}

std::string AlarmDesk::bot_token() const { return desk::setting_text(*cfg(), "telegram_bot_token"); }

// ---------------------------------------------------------------------------------------------
// the log

namespace {

bool by_epoch_desc(const Record& a, const Record& b) { return desk::epoch_or(a, 0) > desk::epoch_or(b, 0); }

double file_mtime(const fs::path& p, bool& ok) {
  struct stat st {};
  ok = ::stat(p.c_str(), &st) == 0;
  if (!ok) return 0;
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

// Every ".mp4" below `dir` (names and folders starting with a dot left out), relative paths with
// "/" separators. Folders that cannot be listed are passed over.
void find_clips(const fs::path& dir, const std::string& rel, std::vector<std::string>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  if (ec) return;
  std::vector<fs::directory_entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(*it);
  }
  std::sort(entries.begin(), entries.end(),
            [](const fs::directory_entry& a, const fs::directory_entry& b) { return a.path() < b.path(); });
  for (const auto& e : entries) {
    std::string name = e.path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    std::string child = rel.empty() ? name : rel + "/" + name;
    std::error_code ec2;
    if (e.is_directory(ec2)) {
      find_clips(e.path(), child, out);
    } else if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".mp4") == 0) {
      out.push_back(child);
    }
  }
}

struct ClipKind {
  const char* keyword;
  const char* type;
  const char* title;
};
const ClipKind kClipKinds[] = {
    {"cry", "cry", "CẢNH BÁO BÉ KHÓC"},
    {"cough", "cough", "CẢNH BÁO: BÉ HO"},
    {"choke", "choke", "CẢNH BÁO KHẨN: NGUY CƠ SẶC SỮA / ỌC TRỚ"},
    {"spit_up", "spit_up", "GHI NHẬN: BÉ TRỚ SỮA / NÔN TRỚ"},
    {"apnea", "apnea", "CẢNH BÁO KHẨN CẤP: NGUY CƠ NGƯNG THỞ"},
    {"prone", "prone", "NGUY HIỂM: BÉ NẰM SẤP / ÚP MẶT"},
    {"covered", "covered_face", "NGUY CƠ NGẠT: MẶT BÉ BỊ CHE KHUẤT"},
    {"danger", "danger", "CẢNH BÁO: BÉ LĂN SÁT MÉP GIƯỜNG"},
    {"motion", "motion", "BÉ CỬ ĐỘNG / THỨC GIẤC"},
};

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) s.replace(pos, from.size(), to);
  return s;
}

}  // namespace

std::vector<Record> AlarmDesk::load_events() {
  std::vector<Record> list;
  JsonRead r = read_json_file(events_path_);
  bool set_aside = false;
  if (r.status == ReadStatus::invalid || r.status == ReadStatus::unreadable) {
    log("Lỗi đọc health_events.json: " + r.error);
    set_aside = true;
  } else if (r.ok() && !r.value.is_array()) {
    set_aside = true;  // not a log of ours; keep it rather than write over it
  } else if (r.ok()) {
    for (auto& e : r.value)
      if (e.is_object()) list.push_back(std::move(e));
  }
  if (set_aside) {
    fs::path aside = set_aside_corrupt(events_path_);
    if (!aside.empty()) log("⚠️ Đã lưu bản hỏng tại " + aside.filename().string());
  }

  if (list.size() < 20) {
    std::vector<Record> backfilled;
    try {
      backfilled = backfill_events_from_recordings();
    } catch (const std::exception& e) {
      log(std::string("Lỗi khôi phục sự kiện từ video: ") + e.what());
    }
    if (!backfilled.empty()) {
      std::set<int64_t> existing;
      for (const auto& e : list) existing.insert(py_round_int(desk::epoch_or(e, 0)));
      for (auto& b : backfilled)
        if (!existing.count(py_round_int(desk::epoch_or(b, 0)))) list.push_back(std::move(b));
      std::stable_sort(list.begin(), list.end(), by_epoch_desc);
      save_events_list(list);
    }
  }
  if (list.size() > kFileLimit) list.resize(kFileLimit);
  return list;
}

std::vector<Record> AlarmDesk::backfill_events_from_recordings() const {
  std::vector<Record> out;
  fs::path rec_dir = home_ / "recordings";
  std::error_code ec;
  if (!fs::is_directory(rec_dir, ec)) return out;
  std::vector<std::string> clips;
  find_clips(rec_dir, "", clips);
  const double cutoff = clock_->now() - 604800.0;
  for (const auto& rel : clips) {
    bool ok = false;
    double mtime = file_mtime(rec_dir / rel, ok);
    if (!ok || mtime < cutoff) continue;  // a clip pruned meanwhile is simply skipped
    std::string name = rel.substr(rel.rfind('/') == std::string::npos ? 0 : rel.rfind('/') + 1);
    const char* type = "motion";
    const char* title = "BÉ CỬ ĐỘNG / THỨC GIẤC";
    for (const auto& k : kClipKinds) {
      if (name.find(k.keyword) != std::string::npos) {
        type = k.type;
        title = k.title;
        break;
      }
    }
    out.push_back(Record{
        {"id", static_cast<int64_t>(out.size() + 1)},
        {"type", type},
        {"title", title},
        {"message", "Ghi nhận video sự kiện " + utf8_lower(title)},
        {"timestamp", display_time(mtime)},
        {"epoch", mtime},
        {"snapshot_url", "/api/recordings/" + replace_all(rel, ".mp4", ".jpg")},
        {"video_url", "/api/recordings/" + rel},
        {"extra", Record{{"source", "video_recording"}}},
    });
  }
  std::stable_sort(out.begin(), out.end(), by_epoch_desc);
  return out;
}

std::optional<std::string> AlarmDesk::save_events_list(const std::vector<Record>& list) const {
  Record arr = Record::array();
  size_t n = std::min(list.size(), kFileLimit);
  for (size_t i = 0; i < n; ++i) arr.push_back(list[i]);
  std::optional<std::string> err = write_json_atomic(events_path_, arr, 2);
  if (err) log("Lỗi lưu health_events.json: " + *err);
  return err;
}

void AlarmDesk::bound_events(std::vector<Record>& events) {
  std::vector<Record> clinical, motion;
  for (auto& e : events) {
    const Record& t = get_value(e, "type");
    bool is_motion = t.is_string() && t.get_ref<const std::string&>() == "motion";
    if (is_motion) {
      if (motion.size() < kMotionLimit) motion.push_back(std::move(e));
    } else if (clinical.size() < kClinicalLimit) {
      clinical.push_back(std::move(e));
    }
  }
  clinical.insert(clinical.end(), std::make_move_iterator(motion.begin()), std::make_move_iterator(motion.end()));
  std::stable_sort(clinical.begin(), clinical.end(), by_epoch_desc);
  events = std::move(clinical);
}

std::optional<std::string> AlarmDesk::trim_and_save_events() {
  bound_events(events_);
  return save_events_list(events_);
}

void AlarmDesk::insert_event(Record record) {
  std::lock_guard<std::mutex> l(lock_);
  record["id"] = static_cast<int64_t>(events_.size() + 1);
  events_.insert(events_.begin(), std::move(record));
  trim_and_save_events();
}

Record AlarmDesk::log_manual_health_event(const std::string& event_type, const std::string& message,
                                          const Record& extra_info) {
  static const std::map<std::string, std::string> titles = {
      {"feed", "🍼 [CỬ BÚ SỮA]"},          {"spit_up", "🥛 [BÉ TRỚ SỮA / ỌC SỮA]"},
      {"choke", "⚠️ [BÉ SẶC SỮA]"},        {"cough", "💨 [BÉ HO]"},
      {"burp", "👶 [VỖ Ợ HƠI]"},           {"diaper", "🧷 [THAY TÃ / ĐI VỆ SINH]"},
  };
  double now = clock_->now();
  auto t = titles.find(event_type);
  // The mark that says a parent wrote this entry is the desk's, not the caller's: whatever the
  // caller's extra holds is kept beside it, but it can never drop or change it (an entry without
  // it would pass for a detection and raise the alarm banner on every open dashboard).
  Record extra = extra_info.is_object() ? extra_info : Record::object();
  extra["source"] = "manual_parent_log";
  Record record{
      {"id", 0},
      {"type", event_type},
      {"title", t == titles.end() ? "📝 [GHI CHÚ SỨC KHỎE]" : t->second},
      {"message", message},
      {"timestamp", display_time(now)},
      {"epoch", now},
      {"snapshot_url", nullptr},
      {"extra", std::move(extra)},
  };
  {
    std::lock_guard<std::mutex> l(lock_);
    // A note the family was told is kept must be on disk; one that is not is not kept at all,
    // so that a later save cannot bring back an entry whose parent was told it failed.
    std::vector<Record> before = events_;
    record["id"] = static_cast<int64_t>(events_.size() + 1);
    events_.insert(events_.begin(), record);
    if (std::optional<std::string> err = trim_and_save_events()) {
      events_ = std::move(before);
      throw std::runtime_error("health_events.json: " + *err);
    }
  }
  log("Manual health event logged: [" + event_type + "] " + message);
  return record;
}

std::vector<Record> AlarmDesk::get_events(int64_t limit, const std::string& event_type) const {
  std::lock_guard<std::mutex> l(lock_);
  auto take = [limit](size_t n) -> size_t {
    if (limit >= 0) return std::min<size_t>(n, static_cast<size_t>(limit));
    int64_t k = static_cast<int64_t>(n) + limit;
    return k > 0 ? static_cast<size_t>(k) : 0;
  };
  std::vector<Record> out;
  if (!event_type.empty()) {
    std::vector<const Record*> matching;
    for (const auto& e : events_) {
      const Record& t = get_value(e, "type");
      if (t.is_string() && t.get_ref<const std::string&>() == event_type) matching.push_back(&e);
    }
    size_t n = take(matching.size());
    for (size_t i = 0; i < n; ++i) out.push_back(*matching[i]);
  } else {
    size_t n = take(events_.size());
    out.assign(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(n));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// daily counts

std::string AlarmDesk::get_event_cycle_date(double epoch) { return cycle_date(epoch); }

namespace {

// int() of a stored total: numbers truncate, texts must hold a decimal integer; false otherwise.
bool total_to_int(const Record& v, int64_t& out) {
  if (v.is_boolean()) {
    out = v.get<bool>() ? 1 : 0;
    return true;
  }
  if (v.is_number_integer()) {
    out = v.get<int64_t>();
    return true;
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d)) return false;
    out = py_int(d);
    return true;
  }
  if (v.is_string()) {
    static const std::regex decimal(R"(\s*([+-]?\d+)\s*)");
    std::smatch m;
    const std::string& s = v.get_ref<const std::string&>();
    if (!std::regex_match(s, m, decimal)) return false;
    try {
      out = std::stoll(m[1].str());
    } catch (...) {
      return false;
    }
    return true;
  }
  return false;
}

}  // namespace

Record AlarmDesk::get_daily_event_counts(const std::string& cycle_date) const {
  const double now = clock_->now();
  Record counts{{"crying_count", 0}, {"whimper_count", 0},  {"cough_count", 0},       {"choke_risk_count", 0},
                {"spit_up_count", 0}, {"apnea_count", 0},   {"prone_count", 0},       {"covered_face_count", 0}};
  std::map<std::string, int64_t> c;
  {
    std::lock_guard<std::mutex> l(lock_);
    for (const auto& e : events_) {
      double at = desk::epoch_or(e, now);
      if (!cycle_date.empty()) {
        if (get_event_cycle_date(at) != cycle_date) continue;
      } else if (now - at > 86400.0) {
        continue;
      }
      // A cluster alert repeats coughs already counted; counting it again would inflate the day.
      if (get_value(get_value(e, "extra"), "source") == "cluster_alert") continue;
      const Record& t = get_value(e, "type");
      std::string type = t.is_string() ? utf8_lower(t.get_ref<const std::string&>()) : std::string();
      if (type == "cry") c["crying_count"]++;
      else if (type == "whimper") c["whimper_count"]++;
      else if (type == "cough") c["cough_count"]++;
      else if (type == "choke") c["choke_risk_count"]++;
      else if (type == "spit_up") c["spit_up_count"]++, c["choke_risk_count"]++;
      else if (type == "apnea") c["apnea_count"]++;
      else if (type == "prone") c["prone_count"]++;
      else if (type == "covered_face" || type == "covered") c["covered_face_count"]++;
    }
  }
  for (const auto& [k, v] : c) counts[k] = v;

  // The sleep tracker's totals may know of events this log lost (a restart, a trim).
  fs::path delta = home_ / "daily_delta_log.json";
  JsonRead r = read_json_file(delta);
  if (!r.ok() || !r.value.is_object()) return counts;
  const Record& file = r.value;
  Record totals;
  if (!cycle_date.empty()) {
    const Record& history = get_value(file, "history");
    if (desk::text_of(get_value(file, "cycle_date")) == cycle_date && get_value(file, "cycle_date").is_string()) {
      totals = get_value(file, "daily_totals");
    } else if (history.is_object() && history.contains(cycle_date)) {
      totals = get_value(history.at(cycle_date), "daily_totals");
    }
  } else {
    totals = get_value(file, "daily_totals");
  }
  if (!totals.is_object() || totals.empty()) return counts;
  for (const char* key : {"cough_count", "choke_risk_count", "crying_count", "whimper_count", "apnea_count"}) {
    int64_t stored = 0;
    if (totals.contains(key) && !total_to_int(totals.at(key), stored)) break;
    if (stored > counts[key].get<int64_t>()) counts[key] = stored;
  }
  return counts;
}

}  // namespace somnara
