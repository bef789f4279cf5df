#pragma once
// The family's vaccination book: which doses of the built-in schedule were given (with date and
// note), the vaccines the parents add themselves, and from the birth date each dose's due date,
// status, the due and overdue list and the reminder text of the morning report.
//
//   ShotCard book(home);                                   // reads baby_vaccines.json, writes nothing
//   book.update_record("6in1_m1", true, "2026-11-06");
//   book.add_custom_vaccine({.milestone_id = "milestone_2m", .name = "Cúm mũi 2"});
//   Record schedule = book.get_schedule("2026-09-05");
//
// The store lives in memory and is written whole after every change; every operation, reads
// included, holds one lock. No thread of its own.
#include "common/clock.hpp"
#include "common/record.hpp"
#include "shotcard/defaults.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace somnara {

namespace fs = std::filesystem;

struct ShotCardOptions {
  std::shared_ptr<Clock> clock;  // today and the ids of added vaccines; the system clock when empty
  fs::path data_file;            // empty: <install_dir>/baby_vaccines.json
};

// A vaccine the parents add outside the built-in schedule. A text counts as given when it is not
// empty before trimming.
struct NewVaccine {
  std::string milestone_id;  // not given: "milestone_2m"; not checked against the table
  std::string name;
  std::string disease;
  std::string injected_date;  // kept only when completed
  std::string note;
  bool completed = false;
};

class ShotCard {
 public:
  // Reads the store. A missing file gives an empty book (no dose given); a damaged one is printed,
  // set aside as baby_vaccines.json.corrupt and replaced by an empty book in memory. Writes nothing.
  explicit ShotCard(fs::path install_dir, ShotCardOptions options = {});

  const fs::path& data_file() const { return data_file_; }
  // A copy of the store as it stands.
  Record data() const;

  // Marks a dose given (the date defaults to today; the note replaces the old one) or not given
  // (the date is emptied; the old note stays unless a new one is given). Any id gets a record.
  // Always true; throws std::runtime_error when the store cannot be saved (nothing changes then).
  bool update_record(std::string_view vaccine_id, bool completed, std::string_view injected_date = "",
                     std::string_view note = "");
  // Adds a vaccine of the parents' own and returns it as stored. Its id is "custom_<epoch
  // seconds>", with "_2", "_3", ... when that id is already taken. Throws like update_record.
  Record add_custom_vaccine(const NewVaccine& v);
  // Removes a vaccine the parents added, with its record. False (nothing changed) when no added
  // vaccine has this id; built-in doses are never removed. Throws like update_record.
  bool delete_custom_vaccine(std::string_view vaccine_id);

  // The schedule for this birth date as of today. A birth date that does not read (nothing entered,
  // a typo) gives the doses and what was given, but no due date, no status but "completed" and
  // "upcoming", nothing due or overdue, and "needs_birth_date": true. Throws
  // std::invalid_argument when the store holds a malformed entry.
  Record get_schedule(std::string_view birth_date);
  // The Telegram HTML reminder of the due and overdue doses, or "" when none is. The baby's name
  // does not change the text.
  std::string format_telegram_alert(std::string_view birth_date,
                                    std::string_view baby_name = shotcard_defaults::kBabyName);

 private:
  Record schedule_locked(std::string_view birth_date) const;
  // Saves the store; on failure restores `before`, prints and throws.
  void save_or_restore(Record before);
  Record& records();
  Record& custom_vaccines();

  fs::path data_file_;
  std::shared_ptr<Clock> clock_;
  mutable std::mutex mutex_;
  Record data_;
};

}  // namespace somnara
