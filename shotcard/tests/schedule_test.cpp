// Due dates, statuses, counts and the next milestone of the computed schedule.
#include "book_fixture.hpp"

using namespace somnara;
using namespace somnara::testing;

namespace {

const Record& milestone(const Record& s, std::string_view id) {
  for (const Record& m : s["milestones"])
    if (m["id"] == id) return m;
  throw std::runtime_error("no milestone");
}

std::vector<std::string> keys(const Record& r) {
  std::vector<std::string> k;
  for (const auto& [key, v] : r.items()) k.push_back(key);
  return k;
}

}  // namespace

TEST_F(BookTest, BirthDateTextsAndNoStandInForAMissingOne) {
  set_today(2026, 11, 10);
  auto book = make_with(birth_doses());
  struct Case {
    const char* text;
    const char* iso;  // "": no birth date
  };
  const Case cases[] = {{" 05/09/2026 ", "2026-09-05"}, {"5-9-2026", "2026-09-05"}, {"2025/01/02", ""},
                        {"", ""},                       {"2026-10-01", "2026-10-01"}, {"31/02/2026", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Record s = book->get_schedule(c.text);
    EXPECT_EQ(s["birth_date"], c.iso);
    EXPECT_EQ(s.contains("needs_birth_date"), std::string(c.iso).empty());
  }
  // No birth date: what was given, and nothing due, overdue or next.
  const Record none = book->get_schedule("");
  EXPECT_EQ(none["needs_birth_date"], true);
  EXPECT_TRUE(none["baby_age_days"].is_null());
  EXPECT_TRUE(none["due_or_overdue_vaccines"].empty());
  EXPECT_EQ(none["has_urgent_due"], false);
  EXPECT_TRUE(none["next_due_milestone"].is_null());
  EXPECT_EQ(none["total_completed"], 2);
  for (const Record& m : none["milestones"]) {
    SCOPED_TRACE(m["id"].dump());
    EXPECT_EQ(m["due_date"], "");
    EXPECT_TRUE(m["days_diff"].is_null());
    for (const Record& v : m["vaccines"]) {
      EXPECT_EQ(v["status"], v["completed"].get<bool>() ? "completed" : "upcoming") << v["id"];
      if (!v["completed"].get<bool>()) {
        EXPECT_EQ(v["status_text"], "Chờ ngày sinh của bé");
      }
    }
  }
  EXPECT_EQ(milestone(none, "milestone_2m")["status_text"], "Chờ ngày sinh của bé");
  EXPECT_EQ(milestone(none, "milestone_birth")["status"], "completed") << "its doses were marked given";
  const Record s = book->get_schedule("2026-09-05");
  EXPECT_EQ(s["birth_date_display"], "05/09/2026");
  EXPECT_EQ(s["baby_age_days"], 66);
  EXPECT_EQ(book->get_schedule("2026-12-01")["baby_age_days"], -21) << "a future birth date";
  // Months are calendar months, the day clamped to the month's end.
  set_today(2026, 1, 5);
  const Record late = book->get_schedule("2025-12-31");
  EXPECT_EQ(milestone(late, "milestone_2m")["due_date"], "28/02/2026");
  EXPECT_EQ(milestone(late, "milestone_2m")["status_text"], "Dự kiến: 28/02/2026");
  EXPECT_EQ(milestone(late, "milestone_2m")["badge_color"], "slate");
  EXPECT_EQ(milestone(late, "milestone_5_6m")["due_date"], "30/06/2026");
}

TEST_F(BookTest, StandardDoseStatusByDaysToTheDueDate) {
  struct Case {
    int days_diff;
    const char* status;
    const char* text;
    const char* badge;
    const char* milestone_status;
  };
  const Case cases[] = {
      {-30, "overdue", "Quá hạn 30 ngày", "rose", "overdue"},
      {-1, "overdue", "Quá hạn 1 ngày", "rose", "overdue"},
      {0, "due", "Đến hạn hôm nay", "amber", "due"},
      {1, "due", "Đến hạn trong 1 ngày", "amber", "due"},
      {14, "due", "Đến hạn trong 14 ngày", "amber", "due"},
      {15, "upcoming", "Còn 15 ngày", "slate", "upcoming"},
      {40, "upcoming", "Còn 40 ngày", "slate", "upcoming"},
  };
  auto book = make_with(all_given_except({"6in1_m1", "rota_m1", "pneumo_m1"}));
  const Date due_2m = *parse_date("2026-11-05");  // born 2026-09-05
  for (const auto& c : cases) {
    SCOPED_TRACE(c.days_diff);
    set_today(add_days(due_2m, -c.days_diff));
    const Record s = book->get_schedule("2026-09-05");
    const Record& m = milestone(s, "milestone_2m");
    EXPECT_EQ(m["days_diff"], c.days_diff);
    EXPECT_EQ(m["status"], c.milestone_status);
    const Record& v = m["vaccines"][1];
    EXPECT_EQ(v["id"], "rota_m1");
    EXPECT_EQ(v["status"], c.status);
    EXPECT_EQ(v["status_text"], c.text);
    EXPECT_EQ(v["status_badge"], c.badge);
    const bool listed = c.days_diff <= 14;
    ASSERT_EQ(s["due_or_overdue_vaccines"].size(), listed ? 3u : 0u);
    EXPECT_EQ(s["has_urgent_due"], listed);
    if (listed) {
      const Record& item = s["due_or_overdue_vaccines"][1];
      EXPECT_EQ(item["id"], "rota_m1");
      if (c.days_diff < 0) {
        EXPECT_EQ(item["days_overdue"], -c.days_diff);
        EXPECT_FALSE(item.contains("days_left"));
      } else {
        EXPECT_EQ(item["days_left"], c.days_diff);
        EXPECT_FALSE(item.contains("days_overdue"));
      }
      EXPECT_EQ(s["next_due_milestone"], m);
    }
  }
  // A dose given long ago stays given and out of the list.
  set_today(2027, 6, 1);
  const Record s = book->get_schedule("2026-09-05");
  EXPECT_EQ(milestone(s, "milestone_birth")["vaccines"][0]["status"], "completed");
  EXPECT_EQ(milestone(s, "milestone_birth")["status_text"], "Đã hoàn thành mốc này");
}

TEST_F(BookTest, BirthDoseDueOnTheBirthDay) {
  set_today(2026, 11, 10);
  auto book = make_with(Record::object());
  const Record s = book->get_schedule("2026-11-10");
  const Record& birth = milestone(s, "milestone_birth");
  EXPECT_EQ(birth["days_diff"], 0);
  EXPECT_EQ(birth["vaccines"][0]["status_text"], "Đến hạn hôm nay");
  EXPECT_EQ(birth["status"], "due");
  EXPECT_EQ(s["has_urgent_due"], true);
  EXPECT_EQ(s["due_or_overdue_vaccines"].size(), 2u);
  EXPECT_EQ(s["next_due_milestone"]["id"], "milestone_birth");
}

TEST_F(BookTest, CustomDosesAreNeverOverdueNorListed) {
  struct Case {
    int days_diff;
    const char* status;
    const char* text;
    const char* badge;
  };
  const Case cases[] = {
      {-10, "due", "Đến hạn", "amber"}, {5, "due", "Đến hạn", "amber"}, {6, "due", "Đến hạn", "slate"},
      {14, "due", "Đến hạn", "slate"},  {15, "upcoming", "Còn 15 ngày", "slate"},
  };
  const Record customs = Record::array(
      {Record{{"id", "custom_1"}, {"milestone_id", "milestone_2m"}, {"name", "Cúm"}, {"completed", false}},
       Record{{"id", "custom_2"}, {"milestone_id", "milestone_99m"}, {"name", "Lạc chỗ"}},
       Record{{"id", "custom_3"}, {"name", "Không mốc"}}});
  auto book = make_with(all_given_except({}), customs);
  const Date due_2m = *parse_date("2026-11-05");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.days_diff);
    set_today(add_days(due_2m, -c.days_diff));
    const Record s = book->get_schedule("2026-09-05");
    const Record& m = milestone(s, "milestone_2m");
    ASSERT_EQ(m["vaccines"].size(), 4u);
    const Record& v = m["vaccines"][3];
    EXPECT_EQ(v.dump(), Record({{"id", "custom_1"},
                                {"name", "Cúm"},
                                {"disease", "Mũi tiêm bổ sung"},
                                {"type", "Tiêm bắp / Uống"},
                                {"category", "Mũi tiêm bổ sung / Kết hợp"},
                                {"schedule_hint", "Ba mẹ tự thêm vào sổ tiêm"},
                                {"completed", false},
                                {"injected_date", ""},
                                {"note", ""},
                                {"due_date", "05/11/2026"},
                                {"status", c.status},
                                {"status_text", c.text},
                                {"status_badge", c.badge},
                                {"is_custom", true}})
                            .dump());
    EXPECT_EQ(m["status"], std::string(c.status) == "due" ? "due" : "upcoming") << "never overdue";
    EXPECT_TRUE(s["due_or_overdue_vaccines"].empty());
    EXPECT_EQ(s["total_vaccines"], 25) << "the two without a known milestone are not counted";
    EXPECT_EQ(s["total_completed"], 24);
    EXPECT_EQ(s["completion_pct"], 96.0);
  }
  // Malformed custom entries at a known milestone are the caller's error.
  auto broken = make_with(Record::object(), Record::array({Record{{"milestone_id", "milestone_2m"}, {"name", "X"}}}));
  EXPECT_THROW(broken->get_schedule("2026-09-05"), std::invalid_argument);
}

TEST_F(BookTest, CountsNextMilestoneAndRecordShapes) {
  set_today(2026, 11, 10);
  Record ten = Record::object();
  int n = 0;
  for (const auto& m : STANDARD_MILESTONES)
    for (const auto& v : m.vaccines)
      if (n++ < 10) ten[std::string(v.id)] = Record{{"completed", true}};
  EXPECT_EQ(make_with(ten)->get_schedule("2026-09-05")["completion_pct"], 41.7);
  const Record none = make_with(Record::object())->get_schedule("2026-09-05");
  EXPECT_EQ(none["completion_pct"], 0.0);
  EXPECT_EQ(none["total_vaccines"], 24);
  EXPECT_EQ(none["next_due_milestone"]["id"], "milestone_birth") << "the earliest with a dose not given";

  const Record all = make_with(all_given_except({}))->get_schedule("2026-09-05");
  EXPECT_TRUE(all["next_due_milestone"].is_null());
  EXPECT_TRUE(all["due_or_overdue_vaccines"].empty());
  EXPECT_EQ(all["completion_pct"], 100.0);

  // Upcoming milestones count as next only while their date lies ahead.
  const Record later = make_with(all_given_except({"mr_booster"}))->get_schedule("2026-09-05");
  EXPECT_EQ(later["next_due_milestone"]["id"], "milestone_18m");
  EXPECT_EQ(later["next_due_milestone"]["status"], "upcoming");

  const Record s = make_with(birth_doses())->get_schedule("2026-09-05");
  ASSERT_EQ(s["due_or_overdue_vaccines"].size(), 3u);
  EXPECT_EQ(keys(s), (std::vector<std::string>{"birth_date", "birth_date_display", "baby_age_days", "total_vaccines",
                                               "total_completed", "completion_pct", "due_or_overdue_vaccines",
                                               "has_urgent_due", "next_due_milestone", "milestones"}));
  EXPECT_EQ(keys(s["milestones"][0]), (std::vector<std::string>{"id", "name", "months", "due_date", "days_diff",
                                                                "description", "status", "status_text", "badge_color",
                                                                "vaccines"}));
  EXPECT_EQ(keys(s["milestones"][0]["vaccines"][0]),
            (std::vector<std::string>{"id", "name", "disease", "type", "category", "schedule_hint", "completed",
                                      "injected_date", "note", "due_date", "status", "status_text", "status_badge",
                                      "is_custom"}));
  EXPECT_EQ(keys(s["due_or_overdue_vaccines"][0]),
            (std::vector<std::string>{"id", "name", "disease", "milestone_name", "due_date", "status", "days_overdue"}));
  EXPECT_EQ(s["milestones"][0]["vaccines"][0]["injected_date"], "2026-09-05");
  EXPECT_EQ(s["milestones"][0]["vaccines"][0]["note"], "Tiêm trong 24h đầu");
  EXPECT_EQ(s["total_completed"], 2);
  EXPECT_EQ(s["completion_pct"], 8.3);
}
