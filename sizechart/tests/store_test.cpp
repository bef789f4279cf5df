// The measurement store: a new installation's empty store, rounding, one record per date, deletion, damaged files and
// failed saves, concurrent changes.
#include "chart_fixture.hpp"
#include "testing/read_only_dir.hpp"

#include <thread>

using namespace somnara;
using namespace somnara::testing;

TEST_F(ChartTest, ANewFolderHasNoMeasurementAndWritesNothing) {
  auto chart = make();
  EXPECT_TRUE(chart->get_latest_record().is_null()) << "no one's measurements stand in for the baby's";
  EXPECT_EQ(chart->evaluate_growth("2026-09-05"), Record({{"has_data", false}}));
  EXPECT_FALSE(fs::exists(store()));
  EXPECT_FALSE(fs::exists(ai()));

  // The first measurement the parents enter is the store's only one.
  chart->add_record({.weight_kg = 3.4, .height_cm = 50.5, .date = "2026-11-01"});
  ASSERT_EQ(stored().size(), 1u);
  EXPECT_EQ(stored()[0]["weight_kg"], 3.4);
  // A removed file reads as an empty store again; an emptied list stays empty.
  fs::remove(store());
  EXPECT_TRUE(chart->get_latest_record().is_null());
  EXPECT_FALSE(fs::exists(store()));
  write_store(Record::array());
  EXPECT_TRUE(chart->get_latest_record().is_null());
  EXPECT_EQ(text(store()), "[]");
}

TEST_F(ChartTest, MeasurementsAreRoundedAndTrimmedAsStored) {
  auto chart = make();
  const Record first = chart->add_record(
      {.weight_kg = 5.126, .height_cm = 58.35, .head_circ_cm = 38.04, .date = "2026-11-05", .note = "  Khám 2 tháng  "});
  EXPECT_EQ(first.dump(),
            R"j({"date":"2026-11-05","weight_kg":5.13,"height_cm":58.4,"head_circ_cm":38.0,"note":"Khám 2 tháng"})j");
  EXPECT_EQ(stored().back(), first);
  EXPECT_NE(text(store()).find("\"note\": \"Khám 2 tháng\""), std::string::npos) << "UTF-8 written unescaped";

  // Rounding works on the exact binary value, ties to even.
  struct Case {
    double weight, height;
    double want_weight, want_height;
  };
  const Case cases[] = {
      {2.675, 52.25, 2.67, 52.2},  // 2.675 lies just below the tie; 52.25 is an exact tie
      {3.345, 50.05, 3.35, 50.0},  // 3.345 just above; 50.05 just below
      {4.0, 52.35, 4.0, 52.4},     // 52.35 just above
      {-1.0, 0.0, -1.0, 0.0},      // no value checks
  };
  int day = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.weight);
    const std::string date = "2026-12-0" + std::to_string(day++);
    const Record r = chart->add_record({.weight_kg = c.weight, .height_cm = c.height, .date = date});
    EXPECT_EQ(r["weight_kg"].get<double>(), c.want_weight);
    EXPECT_EQ(r["height_cm"].get<double>(), c.want_height);
    EXPECT_TRUE(r["head_circ_cm"].is_null()) << "not measured";
    EXPECT_EQ(r["note"], "");
  }
  EXPECT_TRUE(chart->add_record({.weight_kg = 5, .height_cm = 60, .head_circ_cm = 0.0, .date = "2027-01-01"})["head_circ_cm"]
                  .is_null());
}

TEST_F(ChartTest, OneRecordPerDateKeptInDateOrder) {
  // A hand-edited sample with a key of its own, and its keys in another order.
  write_store(Record::array({Record{{"note", "Lúc chào đời"}, {"date", "2026-09-05"}, {"weight_kg", 3.35},
                                    {"scale", "bệnh viện"}},
                             rec("2026-10-05", 4.6, 54.8)}));
  auto chart = make();
  chart->add_record({.weight_kg = 3.4, .height_cm = 50.5, .date = "05/09/2026", .note = "sửa"});
  Record list = stored();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].dump(),
            R"j({"note":"sửa","date":"2026-09-05","weight_kg":3.4,"scale":"bệnh viện","height_cm":50.5,"head_circ_cm":null})j");

  // Dates out of order are sorted in; a date that does not read, or none, is today.
  set_today(2026, 11, 20);
  chart->add_record({.weight_kg = 5.0, .height_cm = 57, .date = "2026-10-20"});
  chart->add_record({.weight_kg = 5.5, .height_cm = 59, .date = "2026/11/01"});
  chart->add_record({.weight_kg = 4.0, .height_cm = 52, .date = "01/10/2026"});
  list = stored();
  std::vector<std::string> dates;
  for (const auto& r : list) dates.push_back(r["date"]);
  EXPECT_EQ(dates, (std::vector<std::string>{"2026-09-05", "2026-10-01", "2026-10-05", "2026-10-20", "2026-11-20"}));
  chart->add_record({.weight_kg = 5.6, .height_cm = 59});
  EXPECT_EQ(stored().size(), 5u) << "today's record updated";
  EXPECT_EQ(chart->get_latest_record()["weight_kg"], 5.6);
  // A future date is accepted and becomes the newest.
  chart->add_record({.weight_kg = 6.0, .height_cm = 60, .date = "2027-01-01"});
  EXPECT_EQ(chart->get_latest_record()["date"], "2027-01-01");
}

TEST_F(ChartTest, DeletionMatchesTheStoredTextOnly) {
  write_store(Record::array({rec("2026-09-05", 3.35, 50.0), rec("2026-10-05", 4.6, 54.8)}));
  auto chart = make();
  const std::string before = text(store());
  EXPECT_FALSE(chart->delete_record("05/09/2026")) << "not re-read as a date";
  EXPECT_FALSE(chart->delete_record("2026-09-06"));
  EXPECT_EQ(text(store()), before);
  EXPECT_TRUE(chart->delete_record(" 2026-09-05 "));
  ASSERT_EQ(stored().size(), 1u);
  EXPECT_EQ(stored()[0]["date"], "2026-10-05");
  EXPECT_TRUE(chart->delete_record("2026-10-05"));
  EXPECT_EQ(text(store()), "[]");
  EXPECT_TRUE(chart->get_latest_record().is_null()) << "an emptied store is not reseeded";
}

TEST_F(ChartTest, DamagedFileReadsEmptyAndIsSetAsideBeforeTheFirstSave) {
  const char* damaged[] = {"{ not json", "{\"date\": \"2026-09-05\"}", "[1, 2]", R"j([{"date": 5}])j", "null"};
  for (const char* content : damaged) {
    SCOPED_TRACE(content);
    fs::remove(dir / "baby_growth.json.corrupt");
    dir.write("baby_growth.json", content);
    LogCapture log;
    auto chart = make();
    EXPECT_TRUE(chart->get_latest_record().is_null());
    EXPECT_EQ(chart->evaluate_growth("2026-09-05")["has_data"], false);
    EXPECT_FALSE(chart->delete_record("2026-09-05"));
    EXPECT_EQ(text(store()), content) << "reading leaves it byte for byte";
    EXPECT_FALSE(fs::exists(dir / "baby_growth.json.corrupt"));

    chart->add_record({.weight_kg = 5, .height_cm = 58, .date = "2026-11-05"});
    EXPECT_EQ(text(dir / "baby_growth.json.corrupt"), content);
    EXPECT_EQ(stored().size(), 1u);
    EXPECT_EQ(log.count("baby_growth.json.corrupt"), 1u);
  }
  // Measurements without a date are not damage: they stay and sort first.
  write_store(Record::array({Record{{"weight_kg", 3.0}}, rec("2026-09-05", 3.35, 50)}));
  auto chart = make();
  chart->add_record({.weight_kg = 4, .height_cm = 52, .date = "2026-09-01"});
  EXPECT_EQ(stored().size(), 3u);
  EXPECT_FALSE(stored()[0].contains("date"));
  EXPECT_EQ(stored()[1]["date"], "2026-09-01");
}

TEST_F(ChartTest, FailedSaveIsReportedAndTheFileStays) {
  write_store(Record::array({rec("2026-09-05", 3.35, 50.0), rec("2026-10-05", 4.6, 54.8)}));
  auto chart = make();
  const std::string before = text(store());
  LogCapture log;
  {
    ReadOnlyDir locked(dir.path());
    if (!locked.active()) GTEST_SKIP() << "the folder cannot be made read-only here";
    EXPECT_THROW(chart->add_record({.weight_kg = 5, .height_cm = 58, .date = "2026-11-05"}), std::runtime_error);
    EXPECT_THROW(chart->delete_record("2026-09-05"), std::runtime_error);
    // The stored commentary is advisory: printed, not thrown.
    EXPECT_NO_THROW(chart->save_ai_analysis(Record{{"velocity_evaluation_vi", "x"}}));
  }
  EXPECT_EQ(text(store()), before);
  EXPECT_EQ(log.count("[SizeChart] Lỗi lưu baby_growth.json: "), 2u);
  EXPECT_EQ(log.count("[SizeChart] Lỗi lưu baby_growth_ai.json: "), 1u);
  EXPECT_FALSE(fs::exists(ai()));
  EXPECT_EQ(chart->get_latest_record()["date"], "2026-10-05") << "nothing half-applied";
}

TEST_F(ChartTest, ConcurrentAddsOfDifferentDatesKeepBoth) {
  auto chart = make();
  auto other = make();  // a second instance sees what the first one wrote
  constexpr int kPerThread = 12;
  std::thread a([&] {
    for (int i = 1; i <= kPerThread; ++i)
      chart->add_record({.weight_kg = 5, .height_cm = 58, .date = "2027-01-" + std::string(i < 10 ? "0" : "") + std::to_string(i)});
  });
  std::thread b([&] {
    for (int i = 1; i <= kPerThread; ++i) {
      chart->add_record({.weight_kg = 6, .height_cm = 60, .date = "2027-02-" + std::string(i < 10 ? "0" : "") + std::to_string(i)});
      chart->evaluate_growth("2026-09-05");
    }
  });
  a.join();
  b.join();
  EXPECT_EQ(stored().size(), 2u * kPerThread);
  EXPECT_EQ(other->get_latest_record()["date"], "2027-02-12");
}
