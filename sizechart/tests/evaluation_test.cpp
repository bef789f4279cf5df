// The WHO bands, the evaluation record and the reminder to measure again.
#include "chart_fixture.hpp"

using namespace somnara;
using namespace somnara::testing;

TEST_F(ChartTest, EvaluationRecordOfTheNewestMeasurement) {
  set_today(2026, 11, 5);
  write_store(Record::array({rec("2026-10-01", 5.2, 57.0), rec("2026-11-01", 5.8, 60.0)}));
  dir.write("config.json", R"j({"baby_birth_date": "2026-09-05"})j");
  auto chart = make();
  const Record e = chart->evaluate_growth("2026-09-05", "boy");
  std::vector<std::string> keys;
  for (const auto& [k, v] : e.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"has_data", "latest_record", "age_info", "gender", "who_standards",
                                            "weight_status", "weight_color", "length_status", "length_color",
                                            "growth_velocity", "history", "ai_analysis"}));
  EXPECT_EQ(e["has_data"], true);
  EXPECT_EQ(e["latest_record"], rec("2026-11-01", 5.8, 60.0));
  EXPECT_EQ(e["age_info"]["total_days"], 61);
  EXPECT_EQ(e["gender"], "Bé Trai");
  EXPECT_EQ(e["who_standards"].dump(),
            R"j({"month":2,"weight_median":5.6,"weight_range":"4.4 - 7.0 kg","length_median":58.4,)j"
            R"j("length_range":"54.7 - 62.2 cm","citation":"Tiêu chuẩn Tăng trưởng Trẻ em của Tổ chức Y tế Thế giới )j"
            R"j((WHO Child Growth Standards)"})j");
  EXPECT_EQ(e["growth_velocity"], "Tăng +600g và +3.0cm trong 31 ngày");
  EXPECT_EQ(e["history"], stored());
  EXPECT_EQ(e["ai_analysis"]["velocity_str"], "+600g (19.4g/ngày), +3.0cm trong 31 ngày");
  EXPECT_TRUE(fs::exists(ai())) << "the stale commentary was replaced";

  EXPECT_EQ(chart->evaluate_growth("2026-09-05", "Gái")["gender"], "Bé Gái");
  EXPECT_EQ(chart->evaluate_growth("2026-09-05", "nữ")["gender"], "Bé Trai");
  // 20 months old: the last row.
  EXPECT_EQ(chart->evaluate_growth("2025-03-05")["who_standards"]["month"], 12);
}

TEST_F(ChartTest, WithoutABirthDateOnlyTheMeasurementsAreGiven) {
  set_today(2026, 11, 5);
  write_store(Record::array({rec("2026-10-01", 5.2, 57.0), rec("2026-11-01", 5.8, 60.0)}));
  dir.write("config.json", R"j({"baby_name": "Bé Su"})j");
  auto chart = make();
  for (const char* birth : {"", "ngày mai", "2026-11-06"}) {
    SCOPED_TRACE(birth);
    const Record e = chart->evaluate_growth(birth, "boy");
    EXPECT_EQ(keys_of(e), (std::vector<std::string>{"has_data", "latest_record", "needs_birth_date", "growth_velocity",
                                                    "history"}))
        << "no age, band or verdict for a baby whose age is not known";
    EXPECT_EQ(e["needs_birth_date"], true);
    EXPECT_EQ(e["latest_record"], rec("2026-11-01", 5.8, 60.0));
    EXPECT_EQ(e["growth_velocity"], "Tăng +600g và +3.0cm trong 31 ngày");
  }
  EXPECT_FALSE(fs::exists(ai())) << "no commentary was made";
}

TEST_F(ChartTest, WeightAndLengthBands) {
  set_today(2026, 11, 5);  // born 2026-09-05: 61 days, the 2-month row
  struct Case {
    const char* gender;
    const char* birth;
    double weight, length;
    const char* weight_status;
    const char* weight_color;
    const char* length_status;
    const char* length_color;
  };
  const char* kWeightOk = "Đạt chuẩn trung vị WHO (Rất tốt)";
  const char* kLengthOk = "Phát triển chiều cao lý tưởng (Chuẩn WHO)";
  const Case cases[] = {
      {"boy", "2026-09-05", 4.4, 54.7, kWeightOk, "emerald", kLengthOk, "emerald"},
      {"boy", "2026-09-05", 7.0, 62.2, kWeightOk, "emerald", kLengthOk, "emerald"},
      {"boy", "2026-09-05", 4.39, 54.69, "Nhẹ cân so với chuẩn WHO", "amber", "Thấp hơn chuẩn WHO (-2SD)", "amber"},
      {"boy", "2026-09-05", 7.01, 62.21, "Vượt trên chuẩn WHO (+2SD)", "cyan", "Cao vượt trội so với chuẩn WHO", "cyan"},
      // The girls' 2-month row is lighter: 6.5 kg is above its band.
      {"girl", "2026-09-05", 6.5, 60.9, "Vượt trên chuẩn WHO (+2SD)", "cyan", kLengthOk, "emerald"},
  };
  auto chart = make();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.weight) + " " + c.gender);
    write_store(Record::array({rec("2026-11-01", c.weight, c.length)}));
    const Record e = chart->evaluate_growth(c.birth, c.gender);
    EXPECT_EQ(e["weight_status"], c.weight_status);
    EXPECT_EQ(e["weight_color"], c.weight_color);
    EXPECT_EQ(e["length_status"], c.length_status);
    EXPECT_EQ(e["length_color"], c.length_color);
    EXPECT_EQ(e["growth_velocity"], "") << "one record";
  }
  // Range texts keep one decimal on whole values.
  set_today(2027, 5, 10);
  EXPECT_EQ(chart->evaluate_growth("2026-09-05", "girl")["who_standards"]["weight_range"], "6.3 - 10.0 kg");
  set_today(2027, 1, 10);
  EXPECT_EQ(chart->evaluate_growth("2026-09-05", "boy")["who_standards"]["length_range"], "60.0 - 67.8 cm");

  // A measurement without weight counts as 0 kg; one whose weight is text cannot be judged.
  write_store(Record::array({Record{{"date", "2026-11-01"}, {"height_cm", 58.0}}}));
  EXPECT_EQ(chart->evaluate_growth("2026-09-05")["weight_status"], "Nhẹ cân so với chuẩn WHO");
  write_store(Record::array({Record{{"date", "2026-11-01"}, {"weight_kg", "5"}, {"height_cm", 58.0}}}));
  EXPECT_THROW(chart->evaluate_growth("2026-09-05"), std::invalid_argument);
}

TEST_F(ChartTest, GrowthVelocityText) {
  struct Case {
    Record prev, latest;
    const char* want;
  };
  const Case cases[] = {
      {rec("2026-10-01", 5.2, 57.0), rec("2026-11-01", 5.8, 60.0), "Tăng +600g và +3.0cm trong 31 ngày"},
      // A loss carries its own sign, once.
      {rec("2026-10-02", 5.12, 52.0), rec("2026-11-01", 5.0, 52.5), "Tăng -120g và +0.5cm trong 30 ngày"},
      {rec("2026-10-02", 5.0, 53.0), rec("2026-11-01", 5.0, 52.5), "Tăng +0g và -0.5cm trong 30 ngày"},
      // Same day, wrong order or an unreadable date: no velocity.
      {rec("2026-11-01", 5.2, 57.0), rec("2026-11-01", 5.8, 60.0), ""},
      {rec("2026-11-02", 5.2, 57.0), rec("2026-11-01", 5.8, 60.0), ""},
      {rec("hôm qua", 5.2, 57.0), rec("2026-11-01", 5.8, 60.0), ""},
  };
  set_today(2026, 11, 5);
  auto chart = make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // Kept in this order by hand: the store takes a file as it is.
    write_store(Record::array({c.prev, c.latest}));
    EXPECT_EQ(chart->evaluate_growth("2026-09-05")["growth_velocity"], c.want);
  }
}

TEST_F(ChartTest, MonthlyReminder) {
  struct Case {
    int y, m, d;           // today
    const char* last;      // newest measurement
    bool fires;
    int days;
    const char* reason;
  };
  const Case cases[] = {
      {2026, 12, 1, "2026-11-16", true, 15,
       "Hôm nay là mùng 1 đầu tháng (01/12/2026). Đã đến kỳ cập nhật Chiều cao & Cân nặng tháng mới cho bé!"},
      {2026, 12, 1, "2026-11-17", false, 14, "Đã cập nhật cách đây 14 ngày."},
      {2026, 12, 5, "2026-11-05", true, 30,
       "Đã 30 ngày kể từ lần ghi nhận gần nhất (2026-11-05). Hãy cập nhật số đo mới để theo dõi tăng trưởng của bé "
       "nhé!"},
      {2026, 12, 5, "2026-11-06", false, 29, "Đã cập nhật cách đây 29 ngày."},
      {2026, 12, 5, "2026-12-08", false, -3, "Đã cập nhật cách đây -3 ngày."},
      {2026, 12, 5, "khi nào đó", true, 999,
       "Đã 999 ngày kể từ lần ghi nhận gần nhất (khi nào đó). Hãy cập nhật số đo mới để theo dõi tăng trưởng của "
       "bé nhé!"},
  };
  auto chart = make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    set_today(c.y, c.m, c.d);
    write_store(Record::array({rec(c.last, 5, 58)}));
    const Record r = chart->should_trigger_monthly_reminder();
    EXPECT_EQ(r.dump(), Record({{"needs_reminder", c.fires}, {"reason", c.reason}, {"days_since_last", c.days},
                                {"last_date", c.last}})
                            .dump());
  }
  // A record without a date.
  write_store(Record::array({Record{{"weight_kg", 5.0}}}));
  const Record undated = chart->should_trigger_monthly_reminder();
  EXPECT_EQ(undated["days_since_last"], 999);
  EXPECT_TRUE(undated["last_date"].is_null());
  EXPECT_EQ(undated["reason"],
            "Đã 999 ngày kể từ lần ghi nhận gần nhất (chưa rõ ngày). Hãy cập nhật số đo mới để theo dõi tăng trưởng "
            "của bé nhé!");
  // Nothing stored at all.
  write_store(Record::array());
  EXPECT_EQ(chart->should_trigger_monthly_reminder().dump(),
            R"j({"needs_reminder":true,"reason":"Chưa có thông số cân nặng chiều cao ban đầu của bé.","days_since_last":999})j");
  EXPECT_EQ(chart->evaluate_growth("2026-09-05").dump(), R"j({"has_data":false})j");
}
