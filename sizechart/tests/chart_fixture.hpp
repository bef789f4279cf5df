#pragma once
// A growth store in a temporary installation folder with a clock the test sets.
#include "common/json_file.hpp"
#include "sizechart/size_chart.hpp"
#include "testing/support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace somnara::testing {

class ChartTest : public ::testing::Test {
 protected:
  TempDir dir{"sizechart"};
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(local_epoch(2026, 11, 10, 9, 30));

  void set_today(int y, int m, int d, int h = 9, int mi = 30) { clock->set_wall(local_epoch(y, m, d, h, mi)); }
  std::unique_ptr<SizeChart> make() { return std::make_unique<SizeChart>(dir.path(), SizeChartOptions{.clock = clock}); }
  fs::path store() const { return dir / "baby_growth.json"; }
  fs::path ai() const { return dir / "baby_growth_ai.json"; }
  std::string text(const fs::path& p) const { return read_text_file(p).data; }
  Record stored() const { return Record::parse(text(store())); }
  // Replaces the store with these measurements (date, weight, length).
  void write_store(const Record& list) const { ASSERT_FALSE(write_json_atomic(store(), list)); }
  static Record rec(const char* date, double w, double h) {
    return Record{{"date", date}, {"weight_kg", w}, {"height_cm", h}, {"head_circ_cm", nullptr}, {"note", ""}};
  }
  // The expected bytes of a file; SOMNARA_UPDATE_GOLDEN=1 rewrites them from `actual`.
  static std::string golden(const std::string& name, const std::string& actual = {}) {
    const fs::path path = source_dir() / "sizechart" / "tests" / "golden" / name;
    if (std::getenv("SOMNARA_UPDATE_GOLDEN") && !actual.empty()) write_file_atomic(path, actual);
    return read_text_file(path).data;
  }
};

}  // namespace somnara::testing
