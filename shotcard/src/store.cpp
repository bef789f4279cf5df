// The vaccination store: baby_vaccines.json, read once and written whole after every change.
#include "common/dates.hpp"
#include "common/json_file.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "shotcard/shot_card.hpp"

#include <cmath>
#include <stdexcept>

namespace somnara {

namespace {

constexpr std::string_view kTag = "ShotCard";

// A new book: no dose is given until the parents say so.
Record empty_store() {
  Record store = Record::object();
  store["records"] = Record::object();
  store["custom_vaccines"] = Record::array();
  return store;
}

// Given means non-empty before trimming: a text of spaces is given and trims to "".
bool given(std::string_view s) { return !s.empty(); }

}  // namespace

ShotCard::ShotCard(fs::path install_dir, ShotCardOptions options)
    : data_file_(options.data_file.empty() ? fs::absolute(install_dir) / "baby_vaccines.json"
                                           : fs::absolute(options.data_file)),
      clock_(options.clock ? std::move(options.clock) : system_clock()) {
  JsonRead r = read_json_file(data_file_);
  if (r.ok() && r.value.is_object()) {
    data_ = std::move(r.value);
    return;
  }
  data_ = empty_store();
  if (r.status == ReadStatus::missing) return;
  const std::string why = r.ok() ? "nội dung không phải một đối tượng JSON" : r.error;
  log_line(kTag, "Lỗi đọc file " + data_file_.string() + ": " + why);
  // Kept for the family instead of being overwritten by the next change.
  const fs::path aside = set_aside_corrupt(data_file_);
  log_line(kTag, aside.empty() ? "⚠️ Không cất được tệp hỏng " + data_file_.filename().string()
                               : "⚠️ Đã cất tệp hỏng tại " + aside.filename().string());
}

Record ShotCard::data() const {
  std::lock_guard lock(mutex_);
  return data_;
}

Record& ShotCard::records() {
  if (!data_.contains("records")) data_["records"] = Record::object();
  Record& r = data_["records"];
  if (!r.is_object()) throw std::invalid_argument("baby_vaccines.json: records is not a map");
  return r;
}

Record& ShotCard::custom_vaccines() {
  if (!data_.contains("custom_vaccines")) data_["custom_vaccines"] = Record::array();
  Record& c = data_["custom_vaccines"];
  if (!c.is_array()) throw std::invalid_argument("baby_vaccines.json: custom_vaccines is not a list");
  return c;
}

void ShotCard::save_or_restore(Record before) {
  std::string error;
  std::error_code ec;
  fs::create_directories(data_file_.parent_path(), ec);
  if (ec) {
    error = ec.message();
  } else if (auto err = write_json_atomic(data_file_, data_)) {
    error = *err;
  }
  if (error.empty()) return;
  // The change is undone so memory never promises what the file does not hold.
  data_ = std::move(before);
  log_line(kTag, "Lỗi ghi file " + data_file_.string() + ": " + error);
  throw std::runtime_error("baby_vaccines.json: " + error);
}

bool ShotCard::update_record(std::string_view vaccine_id, bool completed, std::string_view injected_date,
                             std::string_view note) {
  std::lock_guard lock(mutex_);
  Record before = data_;
  const std::string id(vaccine_id);
  Record& recs = records();
  if (completed) {
    const std::string date = given(injected_date) ? utf8_strip(injected_date) : iso_date(today(*clock_));
    recs[id] = Record{{"completed", true}, {"injected_date", date}, {"note", given(note) ? utf8_strip(note) : ""}};
  } else {
    Record previous_note = "";
    if (recs.contains(id) && recs[id].is_object() && recs[id].contains("note")) previous_note = recs[id]["note"];
    recs[id] = Record{{"completed", false}, {"injected_date", ""},
                      {"note", given(note) ? Record(std::string(note)) : previous_note}};
  }
  if (data_.contains("custom_vaccines")) {
    for (Record& entry : custom_vaccines()) {
      if (!entry.is_object() || get_value(entry, "id") != id) continue;
      entry["completed"] = completed;
      entry["injected_date"] = completed ? utf8_strip(injected_date) : "";
      if (given(note)) entry["note"] = utf8_strip(note);
    }
  }
  save_or_restore(std::move(before));
  return true;
}

Record ShotCard::add_custom_vaccine(const NewVaccine& v) {
  std::lock_guard lock(mutex_);
  Record before = data_;
  Record& list = custom_vaccines();

  // One id per vaccine: a second one in the same second gets a suffix, so deleting one never
  // deletes the other.
  const std::string base = "custom_" + std::to_string(static_cast<int64_t>(std::floor(clock_->now())));
  auto taken = [&](const std::string& id) {
    if (data_.contains("records") && data_["records"].is_object() && data_["records"].contains(id)) return true;
    for (const Record& e : list)
      if (get_value(e, "id") == id) return true;
    return false;
  };
  std::string id = base;
  for (int n = 2; taken(id); ++n) id = base + "_" + std::to_string(n);

  Record entry = Record::object();
  entry["id"] = id;
  entry["milestone_id"] = given(v.milestone_id) ? v.milestone_id : "milestone_2m";
  entry["name"] = utf8_strip(v.name);
  entry["disease"] = given(v.disease) ? utf8_strip(v.disease) : "Tiêm mũi phối hợp / vắc-xin ngoài lịch";
  entry["type"] = "Tiêm bắp / Uống";
  entry["category"] = "Mũi tiêm bổ sung / Kết hợp";
  entry["schedule_hint"] = "Ba mẹ tự thêm vào sổ tiêm";
  entry["completed"] = v.completed;
  entry["injected_date"] = v.completed ? utf8_strip(v.injected_date) : "";
  entry["note"] = utf8_strip(v.note);
  entry["is_custom"] = true;
  list.push_back(entry);
  if (v.completed) {
    records()[id] = Record{{"completed", true}, {"injected_date", entry["injected_date"]}, {"note", entry["note"]}};
  }
  save_or_restore(std::move(before));
  return entry;
}

bool ShotCard::delete_custom_vaccine(std::string_view vaccine_id) {
  std::lock_guard lock(mutex_);
  if (!data_.contains("custom_vaccines")) return false;
  Record before = data_;
  const std::string id(vaccine_id);
  auto& list = custom_vaccines().get_ref<Record::array_t&>();
  const size_t count = list.size();
  std::erase_if(list, [&](const Record& e) { return get_value(e, "id") == id; });
  if (list.size() == count) return false;  // a built-in dose or an unknown id: nothing to remove
  if (data_.contains("records") && data_["records"].is_object()) data_["records"].erase(id);
  save_or_restore(std::move(before));
  return true;
}

}  // namespace somnara
