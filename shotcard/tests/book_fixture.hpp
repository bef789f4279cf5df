#pragma once
// A vaccination book in a temporary installation folder with a clock the test sets.
#include "common/dates.hpp"
#include "common/json_file.hpp"
#include "shotcard/schedule_table.hpp"
#include "shotcard/shot_card.hpp"
#include "testing/support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace somnara::testing {

class BookTest : public ::testing::Test {
 protected:
  TempDir dir{"shotcard"};
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(local_epoch(2026, 11, 10, 9, 30));

  void set_today(int y, int m, int d) { clock->set_wall(local_epoch(y, m, d, 9, 30)); }
  void set_today(const Date& d) {
    set_today(static_cast<int>(d.year()), static_cast<int>(static_cast<unsigned>(d.month())),
              static_cast<int>(static_cast<unsigned>(d.day())));
  }
  std::unique_ptr<ShotCard> make() { return std::make_unique<ShotCard>(dir.path(), ShotCardOptions{.clock = clock}); }
  fs::path store() const { return dir / "baby_vaccines.json"; }
  std::string text(const fs::path& p) const { return read_text_file(p).data; }
  // A book whose store holds these records (id -> completed) and custom vaccines.
  std::unique_ptr<ShotCard> make_with(const Record& records, const Record& customs = Record::array()) {
    EXPECT_FALSE(write_json_atomic(store(), Record{{"records", records}, {"custom_vaccines", customs}}));
    return make();
  }
  // The two birth doses given, as a family marks them on the first day.
  static Record birth_doses() {
    return Record{{"hepb_birth", {{"completed", true}, {"injected_date", "2026-09-05"}, {"note", "Tiêm trong 24h đầu"}}},
                  {"bcg_birth", {{"completed", true}, {"injected_date", "2026-09-15"}, {"note", ""}}}};
  }
  // Every standard dose given except those listed.
  static Record all_given_except(std::initializer_list<std::string_view> open = {}) {
    Record r = Record::object();
    for (const auto& m : STANDARD_MILESTONES)
      for (const auto& v : m.vaccines)
        if (std::find(open.begin(), open.end(), v.id) == open.end())
          r[std::string(v.id)] = Record{{"completed", true}, {"injected_date", "2026-01-01"}, {"note", ""}};
    return r;
  }
  // The expected bytes of a file; SOMNARA_UPDATE_GOLDEN=1 rewrites them from `actual`.
  static std::string golden(const std::string& name, const std::string& actual = {}) {
    const fs::path path = source_dir() / "shotcard" / "tests" / "golden" / name;
    if (std::getenv("SOMNARA_UPDATE_GOLDEN") && !actual.empty()) write_file_atomic(path, actual);
    return read_text_file(path).data;
  }
};

}  // namespace somnara::testing
