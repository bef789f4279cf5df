// The vaccination store: what is written after each change, record and custom-vaccine rules,
// damaged files, failed saves and concurrent use.
#include "book_fixture.hpp"
#include "testing/read_only_dir.hpp"

#include <thread>

using namespace somnara;
using namespace somnara::testing;

TEST_F(BookTest, FileAfterEachChange) {
  auto book = make();
  EXPECT_FALSE(fs::exists(store())) << "nothing written by construction";
  EXPECT_EQ(book->data(), (Record{{"records", Record::object()}, {"custom_vaccines", Record::array()}}))
      << "a new book holds no dose the parents did not mark";
  book->get_schedule("2026-09-05");
  book->format_telegram_alert("2026-09-05");
  EXPECT_FALSE(fs::exists(store())) << "nor by reading";

  EXPECT_TRUE(book->update_record("6in1_m1", true, " 2026-11-06 ", "  Bé hơi sốt nhẹ  "));
  EXPECT_EQ(text(store()), golden("after_update.json", text(store())));
  clock->set_wall(1'800'000'000.0);
  const Record added = book->add_custom_vaccine(
      {.milestone_id = "milestone_5_6m", .name = " Cúm mùa mũi 2 ", .injected_date = "2027-01-10", .completed = true});
  EXPECT_EQ(added, book->data()["custom_vaccines"][0]);
  EXPECT_EQ(text(store()), golden("after_add.json", text(store())));
  EXPECT_TRUE(book->delete_custom_vaccine("custom_1800000000"));
  EXPECT_EQ(text(store()), golden("after_delete.json", text(store())));
  // A new book reads what the old one wrote.
  EXPECT_EQ(make()->data(), book->data());
}

TEST_F(BookTest, UnknownKeysAndRecordOrderSurvive) {
  dir.write("baby_vaccines.json", R"j({"family_doctor": "BS. Lan", "records": {"bcg_birth": {"completed": true}, "x": {}}})j");
  auto book = make();
  book->update_record("hepb_birth", true, "2026-09-05");
  book->update_record("bcg_birth", false);
  const Record saved = Record::parse(text(store()));
  std::vector<std::string> keys, ids;
  for (const auto& [k, v] : saved.items()) keys.push_back(k);
  for (const auto& [k, v] : saved["records"].items()) ids.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"family_doctor", "records"})) << "no custom list until one is added";
  EXPECT_EQ(ids, (std::vector<std::string>{"bcg_birth", "x", "hepb_birth"})) << "replaced in place, new at the end";
  EXPECT_EQ(saved["family_doctor"], "BS. Lan");
}

TEST_F(BookTest, RecordRules) {
  set_today(2026, 11, 20);
  auto book = make();
  struct Step {
    bool completed;
    const char* date;
    const char* note;
    Record want;  // the record after the step
  };
  const Step steps[] = {
      {true, "", "", {{"completed", true}, {"injected_date", "2026-11-20"}, {"note", ""}}},
      {true, " 2026-11-06 ", " sốt nhẹ ", {{"completed", true}, {"injected_date", "2026-11-06"}, {"note", "sốt nhẹ"}}},
      {false, "2026-11-07", "", {{"completed", false}, {"injected_date", ""}, {"note", "sốt nhẹ"}}},
      {false, "", "  hoãn vì ho  ", {{"completed", false}, {"injected_date", ""}, {"note", "  hoãn vì ho  "}}},
      {true, "   ", "", {{"completed", true}, {"injected_date", ""}, {"note", ""}}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.want.dump());
    EXPECT_TRUE(book->update_record("rota_m1", s.completed, s.date, s.note));
    EXPECT_EQ(book->data()["records"]["rota_m1"], s.want);
    EXPECT_EQ(Record::parse(text(store()))["records"]["rota_m1"], s.want);
  }
  // Any id gets a record.
  EXPECT_TRUE(book->update_record("khong_co_mui_nay", true));
  EXPECT_TRUE(book->data()["records"].contains("khong_co_mui_nay"));
}

TEST_F(BookTest, CustomVaccineRules) {
  set_today(2026, 11, 20);
  const double second = std::floor(clock->now());
  auto book = make_with(birth_doses());
  const Record a = book->add_custom_vaccine({.name = "  Thương hàn  ", .injected_date = "2026-11-01"});
  EXPECT_EQ(a.dump(), Record({{"id", "custom_" + std::to_string(int64_t(second))},
                              {"milestone_id", "milestone_2m"},
                              {"name", "Thương hàn"},
                              {"disease", "Tiêm mũi phối hợp / vắc-xin ngoài lịch"},
                              {"type", "Tiêm bắp / Uống"},
                              {"category", "Mũi tiêm bổ sung / Kết hợp"},
                              {"schedule_hint", "Ba mẹ tự thêm vào sổ tiêm"},
                              {"completed", false},
                              {"injected_date", ""},
                              {"note", ""},
                              {"is_custom", true}})
                          .dump());
  EXPECT_FALSE(book->data()["records"].contains(a["id"].get<std::string>())) << "not given: no record";

  // Same second: distinct ids; given without a date: empty date in the entry and its record.
  const Record b = book->add_custom_vaccine({.milestone_id = "milestone_9m", .name = "Dại", .disease = " Phòng dại ",
                                             .note = " tiêm ở phòng khám ", .completed = true});
  const std::string base = a["id"];
  EXPECT_EQ(b["id"], base + "_2");
  EXPECT_EQ(b["disease"], "Phòng dại");
  EXPECT_EQ(b["injected_date"], "");
  EXPECT_EQ(book->data()["records"][base + "_2"],
            Record({{"completed", true}, {"injected_date", ""}, {"note", "tiêm ở phòng khám"}}));
  EXPECT_EQ(book->add_custom_vaccine({.name = "C"})["id"], base + "_3");

  // Marking a custom vaccine given without a date: today in its record, empty in the entry.
  book->update_record(base, true, "", " ổn ");
  EXPECT_EQ(book->data()["records"][base]["injected_date"], "2026-11-20");
  EXPECT_EQ(book->data()["custom_vaccines"][0]["injected_date"], "");
  EXPECT_EQ(book->data()["custom_vaccines"][0]["note"], "ổn");
  book->update_record(base, false);
  EXPECT_EQ(book->data()["custom_vaccines"][0]["note"], "ổn") << "kept without a new note";

  // Deleting the first leaves the second; a built-in dose is never deleted.
  const std::string before = text(store());
  EXPECT_FALSE(book->delete_custom_vaccine("hepb_birth"));
  EXPECT_FALSE(book->delete_custom_vaccine("custom_1"));
  EXPECT_EQ(text(store()), before) << "nothing written";
  EXPECT_TRUE(book->data()["records"].contains("hepb_birth"));
  EXPECT_TRUE(book->delete_custom_vaccine(base));
  const Record d = book->data();
  ASSERT_EQ(d["custom_vaccines"].size(), 2u);
  EXPECT_EQ(d["custom_vaccines"][0]["id"], base + "_2");
  EXPECT_FALSE(d["records"].contains(base));
  EXPECT_TRUE(d["records"].contains(base + "_2"));
}

TEST_F(BookTest, DamagedFileIsSetAsideAndAnEmptyBookUsed) {
  for (const char* content : {"[1, 2]", "", "{ broken", "null"}) {
    SCOPED_TRACE(content);
    fs::remove(dir / "baby_vaccines.json.corrupt");
    dir.write("baby_vaccines.json", content);
    LogCapture log;
    auto book = make();
    EXPECT_EQ(log.count("[ShotCard] Lỗi đọc file " + store().string() + ": "), 1u);
    EXPECT_EQ(text(dir / "baby_vaccines.json.corrupt"), content);
    EXPECT_FALSE(fs::exists(store()));
    EXPECT_EQ(book->data()["records"], Record::object());
  }
}

TEST_F(BookTest, FailedSaveChangesNothing) {
  auto book = make();
  book->update_record("6in1_m1", true, "2026-11-06");
  const Record data_before = book->data();
  const std::string file_before = text(store());
  LogCapture log;
  {
    ReadOnlyDir locked(dir.path());
    if (!locked.active()) GTEST_SKIP() << "the folder cannot be made read-only here";
    EXPECT_THROW(book->update_record("rota_m1", true), std::runtime_error);
    EXPECT_THROW(book->add_custom_vaccine({.name = "X", .completed = true}), std::runtime_error);
    EXPECT_THROW(book->update_record("6in1_m1", false), std::runtime_error);
  }
  EXPECT_EQ(log.count("[ShotCard] Lỗi ghi file " + store().string() + ": "), 3u);
  EXPECT_EQ(book->data(), data_before);
  EXPECT_EQ(text(store()), file_before);
}

TEST_F(BookTest, ChangesWhileSchedulesAreComputed) {
  auto book = make();
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      const Record s = book->get_schedule("2026-09-05");
      EXPECT_EQ(s["milestones"].size(), 8u);
      book->format_telegram_alert("2026-09-05");
    }
  });
  std::thread a([&] {
    for (int i = 0; i < 15; ++i) book->update_record("rota_m1", i % 2 == 0, "2026-11-06");
  });
  std::thread b([&] {
    for (int i = 0; i < 15; ++i) {
      const Record v = book->add_custom_vaccine({.name = "Mũi " + std::to_string(i)});
      if (i % 3 == 0) book->delete_custom_vaccine(v["id"].get<std::string>());
    }
  });
  a.join();
  b.join();
  done = true;
  reader.join();
  const Record saved = Record::parse(text(store()));
  EXPECT_EQ(saved["custom_vaccines"].size(), 10u) << "ids stay unique within one second";
  EXPECT_EQ(saved, book->data());
}
