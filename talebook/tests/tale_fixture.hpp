#pragma once
// A story book in a temporary installation folder, driven by a manual clock (TZ is fixed by ctest).
#include "talebook/talebook.hpp"

#include "common/clock.hpp"
#include "common/json_file.hpp"
#include "testing/support.hpp"

#include <memory>
#include <sstream>
#include <string>

namespace somnara::testing {

// Monday 2 November 2026, 09:30 local time.
inline double monday_morning() { return local_epoch(2026, 11, 2, 9, 30, 0); }

// A text of n words ("từ1 từ2 ...").
inline std::string words(int n, const std::string& stem = "từ") {
  std::string s;
  for (int i = 0; i < n; ++i) s += (i ? " " : "") + stem + std::to_string(i + 1);
  return s;
}

struct TaleFixture {
  TempDir dir{"talebook"};
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(monday_morning());

  std::unique_ptr<TaleBook> make() { return std::make_unique<TaleBook>(dir.path(), TaleBookOptions{.clock = clock}); }
  std::string log_text() const { return dir.read("logs/daily_stories_history.log"); }
  Record stored() const { return read_json_file(dir / TaleBook::kStoriesFile).value; }
  // Writes a store file with the given stories (date -> record) and history.
  void write_store(const Record& stories, const Record& history = Record::array()) const {
    dir.write(TaleBook::kStoriesFile, dump_pretty(Record{{"stories", stories}, {"theme_history", history}}));
  }
};

inline std::string golden(const std::string& name) {
  return read_text_file(source_dir() / "talebook" / "tests" / "golden" / name).data;
}

}  // namespace somnara::testing
