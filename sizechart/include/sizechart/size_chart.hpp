#pragma once
// The baby's growth records: measurements kept in baby_growth.json, judged against the WHO table,
// a reminder to measure again, and one stored growth commentary (baby_growth_ai.json), written at
// once by local rules or later by a remote model through save_ai_analysis.
//
//   SizeChart chart(home);                       // a new installation starts with no measurement
//   chart.add_record({.weight_kg = 5.1, .height_cm = 58.2, .date = "05/11/2026"});
//   Record page = chart.evaluate_growth("2026-09-05", "girl");
//
// The file is the single source of truth: every operation reloads it, so an edit by hand or by
// another instance is seen at the next call. Operations are serialised by one lock; there is no
// thread of its own.
#include "common/clock.hpp"
#include "common/dates.hpp"
#include "common/record.hpp"
#include "sizechart/defaults.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace somnara {

namespace fs = std::filesystem;

struct SizeChartOptions {
  std::shared_ptr<Clock> clock;  // today and now; the system clock when empty
  fs::path data_path;            // the measurements; empty: <install_dir>/baby_growth.json
};

// One measurement as the parents enter it.
struct Measurement {
  double weight_kg = 0;
  double height_cm = 0;
  std::optional<double> head_circ_cm;  // absent or 0: not measured
  std::optional<std::string> date;     // typed date; absent or unreadable: today
  std::optional<std::string> note;     // absent: ""
};

class SizeChart {
 public:
  // Reads the store at once; a missing file is an empty store (and is not written). The folder
  // also holds baby_growth_ai.json and the config.json the analyses read.
  explicit SizeChart(fs::path install_dir, SizeChartOptions options = {});

  const fs::path& data_path() const { return data_path_; }
  fs::path ai_path() const { return install_dir_ / "baby_growth_ai.json"; }

  // Stores a measurement (one per date: a date already stored is updated in place) and returns it
  // as built. Throws std::runtime_error when the file cannot be saved.
  Record add_record(const Measurement& m);
  // Removes the measurements stored under exactly this date text (trimmed, not re-read as a date).
  // False when none matched. Throws std::runtime_error when the file cannot be saved.
  bool delete_record(std::string_view date);
  // The last measurement of the store (the newest after any add), or null when there is none.
  Record get_latest_record();

  // Everything the growth page shows, or {"has_data": false} for an empty store. Without a known
  // birth date (see known_birth_date) only the measurements are given, with "needs_birth_date":
  // true and no age, WHO band, verdict or commentary. May replace the stored commentary when it no
  // longer belongs to the newest measurement. Throws std::invalid_argument when a stored weight or
  // length is not a number.
  Record evaluate_growth(std::string_view birth_date, std::string_view gender = "boy");
  // Whether it is time to measure again: on the 1st of a month after 15 days, or after 30 days.
  Record should_trigger_monthly_reminder();

  // Replaces the stored commentary. An empty record changes nothing; a failure is printed only.
  void save_ai_analysis(const Record& analysis);
  // Makes and stores the local commentary on the newest measurement. With an empty store it
  // answers the stored commentary (or an empty record) and writes nothing; without a known birth
  // date it answers an empty record and writes nothing.
  Record generate_instant_ai_summary(std::string_view birth_date, std::string_view gender = sizechart_defaults::kGender,
                                     std::string_view baby_name = sizechart_defaults::kBabyName);
  // The stored commentary while it still mentions the newest weight, else a fresh local one made
  // from config.json's baby_name, baby_birth_date and baby_gender; an empty record while
  // config.json holds no known birth date. A name or gender that is not text (a hand edit) is not
  // known: the default stands in for it.
  Record get_latest_ai_analysis();

 private:
  void load_locked();
  // Throws on failure.
  void save_locked();
  Record latest_locked();
  Record summary_locked(std::string_view birth_date, std::string_view gender, std::string_view baby_name);
  // The commentary for this birth date (none given: config.json's).
  Record latest_analysis_locked(std::optional<std::string_view> birth_date = std::nullopt);
  // "Tăng +250g và +1.5cm trong 30 ngày" from the two newest measurements, or "" when their dates
  // do not give a gap.
  std::string growth_velocity_locked(const Record& latest) const;
  void save_analysis_locked(const Record& analysis);
  Date today() const;

  fs::path install_dir_;
  fs::path data_path_;
  std::shared_ptr<Clock> clock_;
  std::mutex mutex_;
  Record records_ = Record::array();
  // The file exists but could not be used: kept untouched until the next save sets it aside.
  bool damaged_ = false;
};

}  // namespace somnara
