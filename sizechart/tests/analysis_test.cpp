// The local growth commentary, its storage and when a stored one is replaced.
#include "chart_fixture.hpp"

using namespace somnara;
using namespace somnara::testing;

TEST_F(ChartTest, LocalCommentaryGoldenTexts) {
  // A boy at birth, weighed 3.35 kg and 50.0 cm, with the sample of a month later removed.
  set_today(2026, 9, 5, 8, 15);
  write_store(Record::array({rec("2026-09-05", 3.35, 50.0)}));
  auto chart = make();
  const Record a = chart->generate_instant_ai_summary("2026-09-05", "boy", "Bé Na");
  EXPECT_EQ(text(ai()), golden("analysis_at_birth.json", text(ai())));
  EXPECT_EQ(Record::parse(text(ai())), a);

  // Two measurements 31 days apart.
  set_today(2026, 11, 2, 20, 5);
  write_store(Record::array({rec("2026-10-01", 5.2, 57.0), rec("2026-11-01", 5.8, 60.0)}));
  chart->generate_instant_ai_summary("2026-09-05", "girl", "Bé Na");
  EXPECT_EQ(text(ai()), golden("analysis_two_records.json", text(ai())));
}

TEST_F(ChartTest, GainsMilkAndBadges) {
  struct Case {
    Record records;
    const char* birth;
    int days_gap;
    int gain_g;
    double gain_cm;
    const char* velocity;
    const char* badge;
    const char* milk;  // inside the first recommendation
  };
  const char* kInside = "✅ Nằm Trong Ngưỡng An Toàn WHO";
  const Case cases[] = {
      {Record::array({rec("2026-10-01", 3.5, 52.0)}), "2026-09-29", 15, 0, 0.0,
       "Số đo ghi nhận ngày 2026-10-01: 3.5 kg, 52.0 cm", kInside, "khoảng 525 ml/ngày"},
      {Record::array({rec("2026-10-02", 5.12, 52.0), rec("2026-11-01", 5.0, 52.5)}), "2026-09-05", 30, -120, 0.5,
       "-120g (-4.0g/ngày), +0.5cm trong 30 ngày", kInside, "khoảng 750 ml/ngày"},
      // A previous date that does not read counts as 15 days earlier.
      {Record::array({rec("sinh nhật", 5.0, 55.0), rec("2026-11-01", 5.3, 56.0)}), "2026-09-05", 15, 300, 1.0,
       "+300g (20.0g/ngày), +1.0cm trong 15 ngày", kInside, "khoảng 795 ml/ngày"},
      // A previous weight of null: the gap is counted, the gains stay at zero.
      {Record::array({Record{{"date", "2026-10-25"}, {"weight_kg", nullptr}}, rec("2026-11-01", 5.3, 56.0)}),
       "2026-09-05", 7, 0, 0.0, "Số đo ghi nhận ngày 2026-11-01: 5.3 kg, 56.0 cm", kInside, "khoảng 795 ml/ngày"},
      // Weights stored as text are read as numbers; at birth 2.5 kg is inside, 2.49 below.
      {Record::array({Record{{"date", "2026-11-01"}, {"weight_kg", "2.5"}, {"height_cm", "40"}}}), "2026-11-01", 15, 0,
       0.0, "Số đo ghi nhận ngày 2026-11-01: 2.5 kg, 40.0 cm", kInside, "khoảng 375 ml/ngày"},
      {Record::array({rec("2026-11-01", 2.49, 50.0)}), "2026-11-01", 15, 0, 0.0,
       "Số đo ghi nhận ngày 2026-11-01: 2.49 kg, 50.0 cm", "⚠️ Cần theo dõi thêm (Dưới dải an toàn WHO)",
       "khoảng 373 ml/ngày"},
      {Record::array({rec("2026-11-01", 4.31, 50.0)}), "2026-11-01", 15, 0, 0.0,
       "Số đo ghi nhận ngày 2026-11-01: 4.31 kg, 50.0 cm", "🌟 Phát triển vượt trội so với chuẩn WHO",
       "khoảng 646 ml/ngày"},
      {Record::array({rec("2026-11-01", 3.35, 50.0)}), "2026-11-01", 15, 0, 0.0,
       "Số đo ghi nhận ngày 2026-11-01: 3.35 kg, 50.0 cm", kInside, "khoảng 502 ml/ngày"},
  };
  set_today(2026, 11, 1);
  auto chart = make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.velocity);
    write_store(c.records);
    const Record a = chart->generate_instant_ai_summary(c.birth, "boy", "Bé");
    EXPECT_EQ(a["days_gap"], c.days_gap);
    EXPECT_EQ(a["weight_gain_g"], c.gain_g);
    EXPECT_EQ(a["height_gain_cm"].get<double>(), c.gain_cm);
    EXPECT_EQ(a["velocity_str"], c.velocity);
    EXPECT_EQ(a["status_badge"], c.badge);
    EXPECT_NE(a["recommendations_vi"][0].get<std::string>().find(c.milk), std::string::npos);
    // The sentences follow the badge: a weight outside the band is never called safe.
    const bool inside = std::string(c.badge) == kInside;
    const std::string said = a["velocity_evaluation_vi"].get<std::string>() + a["doctor_quote_vi"].get<std::string>();
    EXPECT_EQ(said.find("an toàn theo quy chuẩn WHO") != std::string::npos, inside) << said;
    EXPECT_EQ(said.find("nằm ngoài dải an toàn") != std::string::npos, !inside) << said;
  }
  const Record below = chart->generate_instant_ai_summary("2026-11-01");
  EXPECT_EQ(below["who_percentile_comparison_vi"],
            "Cân nặng 3.35 kg và chiều cao 50.0 cm nằm trọn vẹn trong vùng an toàn theo Tiêu chuẩn Tăng trưởng Trẻ em "
            "của Tổ chức Y tế Thế giới (WHO: 2.5 - 4.3 kg, chiều dài 46.3 - 53.4 cm, mức trung vị 3.3 kg). Thể trạng "
            "của bé hoàn toàn an toàn và đạt chuẩn quốc tế.");
  EXPECT_EQ(below["doctor_quote_vi"].get<std::string>().rfind("Thể trạng của Bé đang", 0), 0u) << "default name";

  // A newest weight that is no number at all is the caller's error, and nothing is stored.
  fs::remove(ai());
  write_store(Record::array({Record{{"date", "2026-11-01"}, {"weight_kg", "năm cân"}}}));
  EXPECT_THROW(chart->generate_instant_ai_summary("2026-11-01"), std::invalid_argument);
  EXPECT_FALSE(fs::exists(ai()));

  // Without a birth date that reads and has happened there is no row to compare with: no
  // commentary, and nothing stored.
  write_store(Record::array({rec("2026-11-01", 3.35, 50.0)}));
  for (const char* birth : {"", "29/02/2026", "2026-11-02"}) {
    EXPECT_EQ(chart->generate_instant_ai_summary(birth), Record::object()) << birth;
    EXPECT_FALSE(fs::exists(ai())) << birth;
  }
}

TEST_F(ChartTest, StoredCommentaryStaysWhileItNamesTheNewestWeight) {
  set_today(2026, 11, 5);
  write_store(Record::array({rec("2026-11-01", 6.5, 62.0)}));
  dir.write("config.json", R"j({"baby_birth_date": "2026-09-05"})j");
  auto chart = make();
  struct Case {
    const char* said;
    bool kept;
  };
  const Case cases[] = {
      {"Bé nặng 6.5 kg, rất tốt", true},
      {"6.5 kg", true},
      {"Bé nặng 16.5 kg", false},
      {"Bé nặng 6.5kg", false},
      {"Bé nặng 6,5 kg", false},
      {"Bé nặng 1.6.5 kg", false},
      {"Bé nặng 16.5 kg, nay 6.5 kg", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.said);
    const Record gemini{{"velocity_evaluation_vi", c.said}, {"medical_disclaimer_vi", "x"}};
    chart->save_ai_analysis(gemini);
    const Record got = chart->get_latest_ai_analysis();
    EXPECT_EQ(got == gemini, c.kept);
    if (!c.kept) {
      EXPECT_EQ(got["model_used"], "Chuẩn Tăng Trưởng Trẻ Em WHO (World Health Organization)");
      EXPECT_EQ(Record::parse(text(ai())), got) << "the replacement is stored";
    }
  }
  // An empty record changes nothing; a damaged file is replaced by a fresh one.
  chart->save_ai_analysis(Record::object());
  EXPECT_NE(text(ai()), "{}");
  dir.write("baby_growth_ai.json", "{ broken");
  EXPECT_EQ(chart->get_latest_ai_analysis()["velocity_str"], "Số đo ghi nhận ngày 2026-11-01: 6.5 kg, 62.0 cm");
}

TEST_F(ChartTest, ReplacementReadsTheBabyFromConfig) {
  set_today(2026, 11, 5);
  write_store(Record::array({rec("2026-11-01", 4.2, 55.0)}));
  auto chart = make();
  // No config.json, so no birth date: no verdict, neither a fresh one nor a stored one.
  EXPECT_EQ(chart->get_latest_ai_analysis(), Record::object());
  EXPECT_FALSE(fs::exists(ai()));
  const Record said{{"velocity_evaluation_vi", "Bé nặng 4.2 kg"}};
  chart->save_ai_analysis(said);
  EXPECT_EQ(chart->get_latest_ai_analysis(), Record::object());

  // With the baby's birth date the stored commentary of the newest weight stands; once the weight
  // changes it is made again, from config.json.
  dir.write("config.json", R"j({"baby_name": "Bé Su", "baby_birth_date": "2026-09-05", "baby_gender": "Gái"})j");
  EXPECT_EQ(chart->get_latest_ai_analysis(), said);
  write_store(Record::array({rec("2026-11-01", 4.3, 55.0)}));
  Record a = chart->get_latest_ai_analysis();
  EXPECT_EQ(a["velocity_evaluation_vi"].get<std::string>().rfind("Bé Su hiện đạt cân nặng 4.3 kg", 0), 0u);
  EXPECT_NE(a["who_percentile_comparison_vi"].get<std::string>().find("WHO: 4.0 - 6.4 kg"), std::string::npos)
      << "girls, 2 months";
  dir.write("config.json", R"j({"baby_birth_date": "2026-09-05"})j");
  write_store(Record::array({rec("2026-11-01", 4.35, 55.0)}));
  EXPECT_EQ(chart->get_latest_ai_analysis()["velocity_evaluation_vi"].get<std::string>().rfind("Bé hiện đạt", 0), 0u)
      << "no name: no one else's";

  // A birth date that is not text is not known, like one that does not read: no verdict. A name or
  // gender of another kind (or null) is not known either: the defaults stand in; a damaged file
  // gives defaults, which hold no birth date.
  write_store(Record::array({rec("2026-11-01", 4.4, 55.0)}));
  for (const char* not_text : {"20260905", "[\"2026-09-05\"]", "{\"d\": 1}", "true", "null"}) {
    dir.write("config.json", std::string(R"j({"baby_birth_date": )j") + not_text + "}");
    EXPECT_EQ(chart->get_latest_ai_analysis(), Record::object()) << not_text;
  }
  for (const char* other : {"5", "null", "[\"Gái\"]", "{\"g\": \"Gái\"}"}) {
    dir.write("config.json", std::string(R"j({"baby_birth_date": "2026-09-05", "baby_name": )j") + other +
                                 ", \"baby_gender\": " + other + "}");
    fs::remove(ai());
    const Record a = chart->get_latest_ai_analysis();
    const std::string said_now = a["velocity_evaluation_vi"].get<std::string>();
    EXPECT_EQ(said_now.rfind("Bé hiện đạt cân nặng 4.4", 0), 0u) << other << ": " << said_now;
    EXPECT_NE(a["who_percentile_comparison_vi"].get<std::string>().find("WHO: 4.4 - 7.0 kg"), std::string::npos)
        << other << ", boys, 2 months: " << a["who_percentile_comparison_vi"];
  }
  dir.write("config.json", "[1]");
  EXPECT_EQ(chart->get_latest_ai_analysis(), Record::object());
  // The growth page's commentary follows the birth date it is given, not a second read of it.
  EXPECT_EQ(chart->evaluate_growth("2026-09-05")["ai_analysis"]["velocity_str"],
            "Số đo ghi nhận ngày 2026-11-01: 4.4 kg, 55.0 cm");
}

TEST_F(ChartTest, EmptyStoreAnswersTheStoredCommentaryAndWritesNothing) {
  write_store(Record::array());
  auto chart = make();
  EXPECT_EQ(chart->get_latest_ai_analysis(), Record::object());
  EXPECT_EQ(chart->generate_instant_ai_summary("2026-09-05"), Record::object());
  EXPECT_FALSE(fs::exists(ai()));

  const Record old{{"velocity_evaluation_vi", "Bé nặng 4.6 kg"}};
  chart->save_ai_analysis(old);
  const std::string before = text(ai());
  EXPECT_EQ(chart->get_latest_ai_analysis(), old);
  EXPECT_EQ(chart->generate_instant_ai_summary("2026-09-05"), old);
  EXPECT_EQ(chart->evaluate_growth("2026-09-05"), Record({{"has_data", false}}));
  EXPECT_EQ(text(ai()), before);
  EXPECT_THROW(chart->save_ai_analysis(Record::array()), std::invalid_argument);
}
