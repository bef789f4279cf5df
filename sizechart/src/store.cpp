// The measurement store: baby_growth.json, reloaded by every operation.
#include "sizechart/size_chart.hpp"

#include "common/json_file.hpp"
#include "common/log.hpp"
#include "common/pynum.hpp"
#include "common/utf8.hpp"
#include "fields.hpp"

#include <algorithm>
#include <stdexcept>

namespace somnara {

using sizechart_detail::date_text;

namespace {

constexpr std::string_view kTag = "SizeChart";

// A list of measurements; a measurement may lack its date, but a date is always text.
bool usable_store(const Record& v) {
  if (!v.is_array()) return false;
  for (const Record& r : v) {
    if (!r.is_object()) return false;
    if (r.contains("date") && !r["date"].is_string()) return false;
  }
  return true;
}

}  // namespace

SizeChart::SizeChart(fs::path install_dir, SizeChartOptions options)
    : install_dir_(fs::absolute(install_dir)),
      data_path_(options.data_path.empty() ? install_dir_ / "baby_growth.json" : fs::absolute(options.data_path)),
      clock_(options.clock ? std::move(options.clock) : system_clock()) {
  std::lock_guard lock(mutex_);
  load_locked();
}

Date SizeChart::today() const { return local_day(clock_->now()); }

void SizeChart::load_locked() {
  JsonRead r = read_json_file(data_path_);
  damaged_ = false;
  if (r.status == ReadStatus::missing) {
    // A new installation has no measurement: nothing is shown that the parents did not enter.
    records_ = Record::array();
    return;
  }
  if (!r.ok() || !usable_store(r.value)) {
    // Left as it is: reading must never cost the family its history. The next save sets it aside.
    records_ = Record::array();
    damaged_ = true;
    return;
  }
  records_ = std::move(r.value);
}

void SizeChart::save_locked() {
  auto fail = [&](const std::string& reason) {
    log_line(kTag, "Lỗi lưu baby_growth.json: " + reason);
    throw std::runtime_error("baby_growth.json: " + reason);
  };
  if (damaged_) {
    const fs::path aside = set_aside_corrupt(data_path_);
    if (aside.empty()) return fail("không cất được bản hỏng của tệp cũ");
    log_line(kTag, "⚠️ baby_growth.json không đọc được, đã cất bản cũ tại " + aside.filename().string());
    damaged_ = false;
  }
  if (auto err = write_json_atomic(data_path_, records_)) fail(*err);
}

Record SizeChart::latest_locked() {
  load_locked();
  return records_.empty() ? Record() : records_.back();
}

Record SizeChart::add_record(const Measurement& m) {
  std::lock_guard lock(mutex_);
  load_locked();
  std::optional<Date> when = m.date ? parse_date(*m.date) : std::nullopt;
  const std::string d_str = iso_date(when ? *when : today());

  Record entry = Record::object();
  entry["date"] = d_str;
  entry["weight_kg"] = py_round(m.weight_kg, 2);
  entry["height_cm"] = py_round(m.height_cm, 1);
  if (!m.head_circ_cm || *m.head_circ_cm == 0)
    entry["head_circ_cm"] = nullptr;
  else
    entry["head_circ_cm"] = py_round(*m.head_circ_cm, 1);
  entry["note"] = utf8_strip(m.note.value_or(""));

  auto& list = records_.get_ref<Record::array_t&>();
  auto existing = std::find_if(list.begin(), list.end(), [&](const Record& r) {
    const Record& d = get_value(r, "date");
    return d.is_string() && d.get<std::string>() == d_str;
  });
  if (existing != list.end()) {
    // Updated in place: the record keeps its position, key order and any keys of its own.
    for (const auto& [key, value] : entry.items()) (*existing)[key] = value;
  } else {
    list.push_back(entry);
  }
  std::stable_sort(list.begin(), list.end(),
                   [](const Record& a, const Record& b) { return date_text(a) < date_text(b); });
  save_locked();
  return entry;
}

bool SizeChart::delete_record(std::string_view date) {
  std::lock_guard lock(mutex_);
  load_locked();
  const std::string d_str = utf8_strip(date);
  auto& list = records_.get_ref<Record::array_t&>();
  const size_t before = list.size();
  std::erase_if(list, [&](const Record& r) {
    const Record& d = get_value(r, "date");
    return d.is_string() && d.get<std::string>() == d_str;
  });
  if (list.size() == before) return false;
  save_locked();
  return true;
}

Record SizeChart::get_latest_record() {
  std::lock_guard lock(mutex_);
  return latest_locked();
}

}  // namespace somnara
