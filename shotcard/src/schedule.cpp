// Due dates and statuses of the schedule, and the reminder text built from them.
#include "common/dates.hpp"
#include "common/pynum.hpp"
#include "common/utf8.hpp"
#include "shotcard/schedule_table.hpp"
#include "shotcard/shot_card.hpp"

#include <algorithm>
#include <stdexcept>

namespace somnara {

namespace {

struct Status {
  const char* status;
  std::string text;
  const char* badge;
};

Status standard_status(bool completed, int64_t days_diff) {
  if (completed) return {"completed", "Đã tiêm", "emerald"};
  if (days_diff < 0) return {"overdue", "Quá hạn " + std::to_string(-days_diff) + " ngày", "rose"};
  if (days_diff == 0) return {"due", "Đến hạn hôm nay", "amber"};
  if (days_diff <= 14) return {"due", "Đến hạn trong " + std::to_string(days_diff) + " ngày", "amber"};
  return {"upcoming", "Còn " + std::to_string(days_diff) + " ngày", "slate"};
}

// The parents' own vaccines are never overdue: past their date they stay "due".
Status custom_status(bool completed, int64_t days_diff) {
  if (completed) return {"completed", "Đã tiêm", "emerald"};
  if (days_diff <= 14) return {"due", "Đến hạn", days_diff <= 5 ? "amber" : "slate"};
  return {"upcoming", "Còn " + std::to_string(days_diff) + " ngày", "slate"};
}

// Without a birth date there is no due date: a dose is given or waits for the date.
Status undated_status(bool completed) {
  if (completed) return {"completed", "Đã tiêm", "emerald"};
  return {"upcoming", "Chờ ngày sinh của bé", "slate"};
}

// A stored value, or `def` when the record lacks the key.
Record stored_or(const Record& r, const char* key, const Record& def) {
  if (r.is_object() && r.contains(key)) return r[key];
  return def;
}

const Record& required(const Record& r, const char* key) {
  if (!r.is_object() || !r.contains(key))
    throw std::invalid_argument(std::string("baby_vaccines.json: a custom vaccine lacks ") + key);
  return r[key];
}

Record progress(const Record& id, const Record& name, const Record& disease, const Record& type,
                std::string_view category, std::string_view hint, bool completed, const Record& injected,
                const Record& note, const std::string& due_text, const Status& s, bool is_custom) {
  Record v = Record::object();
  v["id"] = id;
  v["name"] = name;
  v["disease"] = disease;
  v["type"] = type;
  v["category"] = category;
  v["schedule_hint"] = hint;
  v["completed"] = completed;
  v["injected_date"] = injected;
  v["note"] = note;
  v["due_date"] = due_text;
  v["status"] = s.status;
  v["status_text"] = s.text;
  v["status_badge"] = s.badge;
  v["is_custom"] = is_custom;
  return v;
}

}  // namespace

Record ShotCard::get_schedule(std::string_view birth_date) {
  std::lock_guard lock(mutex_);
  return schedule_locked(birth_date);
}

Record ShotCard::schedule_locked(std::string_view birth_date) const {
  const Date now = today(*clock_);
  // No stand-in birth date: a made-up one would call real doses overdue.
  const std::optional<Date> born = parse_date(birth_date);

  const Record empty_map = Record::object();
  const Record empty_list = Record::array();
  const Record& recs = data_.contains("records") ? data_["records"] : empty_map;
  const Record& customs = data_.contains("custom_vaccines") ? data_["custom_vaccines"] : empty_list;
  if (!recs.is_object()) throw std::invalid_argument("baby_vaccines.json: records is not a map");
  if (!customs.is_array()) throw std::invalid_argument("baby_vaccines.json: custom_vaccines is not a list");

  int total = 0, done = 0;
  Record due_list = Record::array();
  Record milestones = Record::array();
  for (const ScheduleMilestone& m : STANDARD_MILESTONES) {
    std::optional<Date> due;
    if (born) due = m.months == 0 ? *born : add_months(*born, m.months);
    const std::string due_text = due ? dmy_date(*due) : std::string();
    const int64_t days_diff = due ? days_between(now, *due) : 0;

    Record vaccines = Record::array();
    bool any_overdue = false, any_due = false, all_done = true;
    auto tally = [&](const Status& s) {
      ++total;
      if (std::string_view(s.status) == "completed") ++done;
      else all_done = false;
      any_overdue |= std::string_view(s.status) == "overdue";
      any_due |= std::string_view(s.status) == "due";
    };

    for (const ScheduleVaccine& v : m.vaccines) {
      const std::string id(v.id);
      const Record& rec = recs.contains(id) ? recs[id] : empty_map;
      const bool completed = truthy(stored_or(rec, "completed", false));
      const Status s = due ? standard_status(completed, days_diff) : undated_status(completed);
      tally(s);
      if (s.status != std::string_view("completed") && s.status != std::string_view("upcoming")) {
        Record item = Record::object();
        item["id"] = v.id;
        item["name"] = v.name;
        item["disease"] = v.disease;
        item["milestone_name"] = m.name;
        item["due_date"] = due_text;
        item["status"] = s.status;
        if (days_diff < 0) item["days_overdue"] = -days_diff;
        else item["days_left"] = days_diff;
        due_list.push_back(std::move(item));
      }
      vaccines.push_back(progress(v.id, v.name, v.disease, v.type, v.category, v.schedule_hint, completed,
                                  stored_or(rec, "injected_date", ""), stored_or(rec, "note", ""), due_text, s,
                                  false));
    }

    for (const Record& e : customs) {
      const Record& milestone_id = get_value(e, "milestone_id");
      if (!milestone_id.is_string() || milestone_id.get<std::string>() != m.id) continue;
      const bool completed = truthy(stored_or(e, "completed", false));
      const Status s = due ? custom_status(completed, days_diff) : undated_status(completed);
      tally(s);
      vaccines.push_back(progress(required(e, "id"), required(e, "name"),
                                  stored_or(e, "disease", "Mũi tiêm bổ sung"), stored_or(e, "type", "Tiêm bắp / Uống"),
                                  "Mũi tiêm bổ sung / Kết hợp", "Ba mẹ tự thêm vào sổ tiêm", completed,
                                  stored_or(e, "injected_date", ""), stored_or(e, "note", ""), due_text, s, true));
    }

    Status ms;
    if (!vaccines.empty() && all_done) ms = {"completed", "Đã hoàn thành mốc này", "emerald"};
    else if (any_overdue) ms = {"overdue", "Có mũi chưa tiêm quá hạn", "rose"};
    else if (any_due) ms = {"due", "Đến lịch tiêm chủng", "amber"};
    else if (!due) ms = {"upcoming", "Chờ ngày sinh của bé", "slate"};
    else ms = {"upcoming", "Dự kiến: " + due_text, "slate"};

    Record mp = Record::object();
    mp["id"] = m.id;
    mp["name"] = m.name;
    mp["months"] = m.months;
    mp["due_date"] = due_text;
    mp["days_diff"] = due ? Record(days_diff) : Record();
    mp["description"] = m.description;
    mp["status"] = ms.status;
    mp["status_text"] = ms.text;
    mp["badge_color"] = ms.badge;
    mp["vaccines"] = std::move(vaccines);
    milestones.push_back(std::move(mp));
  }

  Record next = nullptr;
  for (const Record& mp : milestones) {
    if (!born) break;  // nothing is next before the schedule has dates
    const std::string status = mp["status"];
    const bool open = status == "due" || status == "overdue" || (status == "upcoming" && mp["days_diff"] >= 0);
    const auto& vs = mp["vaccines"];
    const bool has_open_dose = std::any_of(vs.begin(), vs.end(), [](const Record& v) { return !v["completed"].get<bool>(); });
    if (open && has_open_dose) {
      next = mp;
      break;
    }
  }

  const bool urgent = !due_list.empty();
  Record out = Record::object();
  out["birth_date"] = born ? iso_date(*born) : "";
  out["birth_date_display"] = born ? dmy_date(*born) : "";
  out["baby_age_days"] = born ? Record(days_between(*born, now)) : Record();
  out["total_vaccines"] = total;
  out["total_completed"] = done;
  out["completion_pct"] = py_round(static_cast<double>(done) / std::max(total, 1) * 100, 1);
  out["due_or_overdue_vaccines"] = std::move(due_list);
  out["has_urgent_due"] = urgent;
  out["next_due_milestone"] = std::move(next);
  out["milestones"] = std::move(milestones);
  if (!born) out["needs_birth_date"] = true;
  return out;
}

std::string ShotCard::format_telegram_alert(std::string_view birth_date, std::string_view /*baby_name*/) {
  std::lock_guard lock(mutex_);
  const Record schedule = schedule_locked(birth_date);
  const Record& due = schedule["due_or_overdue_vaccines"];
  if (due.empty()) return "";
  const Record& next = schedule["next_due_milestone"];

  // Only names of the built-in table reach this text; they are escaped all the same so that no
  // stored text can ever end up as Telegram markup.
  std::string text = "🚨 <b>LỊCH TIÊM CHỦNG ĐẾN HẠN — BA MẸ ĐỪNG QUÊN!</b>\n";
  text += "⚠️ <b>" + html_escape(next["name"].get<std::string>()) + " (Dự kiến: " +
          next["due_date"].get<std::string>() + "):</b>";
  for (size_t i = 0; i < due.size() && i < 4; ++i) {
    const std::string mark = due[i]["status"] == "overdue" ? "🔴 Quá hạn" : "⏰ Đến hạn";
    text += "\n• 💉 <b>" + html_escape(due[i]["name"].get<std::string>()) + "</b> (" + mark + ")";
  }
  text += "\n\n💡 <i>Lưu ý: Ba mẹ kiểm tra bé không sốt, không bú quá no trước khi đi tiêm. Sau khi tiêm xong, nhớ "
          "vào Web tích 'Đã chích' thì hệ thống mới tắt thông báo nhắc nhở này nhé!</i>";
  return text;
}

}  // namespace somnara
