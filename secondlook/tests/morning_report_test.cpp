// The morning sleep and health report against the scripted Gemini: the day's figures and the
// previous-day fallback, the clinical lines, the busy hours, the prompt and the answer's defaults.
#include "fake_gemini.hpp"
#include "secondlook/reports.hpp"
#include "text_checks.hpp"

#include "common/clock.hpp"
#include "pedscore/pedscore.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace somnara::testing {
namespace {

const Record kAnswer{{"headline_vi", "Bé ngủ ngon"},
                     {"summary_vi", "Giấc ngủ tốt"},
                     {"respiratory_and_reflux_vi", "Thở đều"},
                     {"growth_analysis_vi", "Đúng chuẩn"},
                     {"schedule_advice_vi", "Thức 60 phút"},
                     {"tips_vi", Record::array({"Vỗ ợ hơi", "Ngủ ngửa"})},
                     {"scientific_citations_vi", Record::array({"AAP", "BTS", "WHO"})}};

struct Report {
  FakeGemini gemini;
  TempDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(local_epoch(2025, 3, 16, 7, 0, 0));
  std::unique_ptr<GeminiHybridVerifier> v;

  explicit Report(const std::string& key = kGeminiKey) {
    v = std::make_unique<GeminiHybridVerifier>(gemini.config({}, key), dir.path(), quiet_options(clock));
    gemini.answer_json(kAnswer);
  }
  Record run(const Record& summary) { return v->generate_daily_sleep_report(summary); }
  std::string prompt() const {
    return gemini.service.requests().back().json()["contents"][0]["parts"][0]["text"];
  }
};

Record base_summary() {
  return Record{{"baby_name", "Bé Na"},
                {"age_display", "1 tháng 2 ngày"},
                {"today_date", "2025-03-16"},
                {"total_sleep_today_hours", 14.5},
                {"total_awake_today_hours", 6.0},
                {"longest_nap_minutes", 150.0},
                {"sleep_score", 88},
                {"avg_bpm", 42.0},
                {"crying_count", 3},
                {"whimper_count", 20},
                {"cough_count", 2},
                {"choke_risk_count", 0},
                {"apnea_count", 0},
                {"growth_data", Record{{"weight_kg", 4.35}, {"height_cm", 55.5}, {"weight_status", "Bình thường"}}},
                {"deep_ratio_pct", 60},
                {"rem_ratio_pct", 40},
                {"rem_twitch_count", 5}};
}

Record summary_with(Record r, const Record& changes) {
  for (auto& [k, v] : changes.items()) {
    if (v.is_null() && k.rfind("drop:", 0) == 0) r.erase(k.substr(5));
    else r[k] = v;
  }
  return r;
}

TEST(MorningReport, PromptRecordAndTelegramOfOrdinaryDay) {
  Report c;
  const Record r = c.run(base_summary());
  ASSERT_EQ(r["success"], true) << r;
  const std::string p = c.prompt();
  const Record wh = evaluate_whimper_count(20), cg = evaluate_cough_count(2);
  const std::string want_head =
      "\nBạn là Chuyên gia về Sơ sinh & Giấc ngủ Trẻ em đối chiếu theo khuyến cáo của Viện Hàn lâm Nhi khoa Hoa Kỳ (AAP) "
      "và WHO.\n"
      "Dưới đây là hồ sơ dữ liệu sinh học thực tế của em bé Bé Na (1 tháng 2 ngày) trong chu kỳ 24h qua (tính từ 07:00 "
      "sáng hôm qua):\n"
      "\n1. DỮ LIỆU ĐO LƯỜNG SINH HỌC:\n"
      "- Chu kỳ đo: chu kỳ 24h qua (tính từ 07:00 sáng hôm qua) (Chuẩn AAP/AASM).\n"
      "- Thời gian ngủ ghi nhận qua camera: 14.5 giờ (cữ dài nhất: 150.0 phút).\n"
      "- Thời gian thức chơi / vận động trong tầm camera: 6.0 giờ.\n"
      "- Thời gian máy tính tạm tắt / không bật camera theo dõi: ~3.5 giờ.\n"
      "- Tỷ lệ Ngủ sâu (NREM): 60% | Ngủ động (REM): 40%\n"
      "- Cữ ngủ liền mạch dài nhất: 150.0 phút\n"
      "- Điểm chất lượng giấc ngủ: 88/100\n"
      "- Số lần giật mình sinh lý Moro/REM: 5 lần\n"
      "- Nhịp thở quang học lồng ngực trung bình: 42.0 BPM (Cảnh báo nguy cơ ngưng thở: 0 lần)\n"
      "- Thống kê âm thanh AI: 3 lần quấy khóc kéo dài, 20 lần ọ ẹ / trở mình sinh lý, 2 cơn ho, 0 cảnh báo sặc sữa/ọc "
      "trớ.\n"
      "- Chỉ số thể trạng & tăng trưởng: Cân nặng: 4.35 kg | Chiều cao: 55.5 cm (Bình thường)\n"
      "\n2. ĐỐI CHIẾU QUY CHUẨN Y KHOA QUỐC TẾ (CLINICAL BENCHMARKS):\n"
      "• Tiếng ọ ẹ / trở mình sinh lý: 20 lần (Chuẩn AAP & Nelson Pediatrics: 15 - 35 lần/24h trong giấc ngủ động "
      "REM).\n"
      "  -> Đánh giá: " + wh["status_vi"].get<std::string>() + ".\n"
      "  -> Ý nghĩa lâm sàng: " + wh["clinical_meaning_vi"].get<std::string>() + "\n"
      "• Cơn ho bảo vệ đường thở: 2 lần (Chuẩn Hội Lồng ngực Anh BTS & CHEST: <= 10 lần/24h rải rác).\n"
      "  -> Đánh giá: " + cg["status_vi"].get<std::string>() + ".\n"
      "  -> Ý nghĩa lâm sàng: " + cg["clinical_meaning_vi"].get<std::string>() + "\n"
      "• Cảnh báo sặc sữa: 0 lần (Chuẩn an toàn cấp cứu AHA & AAP: 0 lần).\n"
      "• Nhịp thở khi ngủ: 42.0 BPM (Chuẩn sơ sinh WHO: 30 - 60 BPM).\n"
      "\n3. PHÂN TÍCH CỤM BIẾN ĐỘNG THEO TỪNG KHUNG GIỜ (HOURLY CLUSTERS):\n"
      "  • Các khung giờ phân bổ êm ả, không phát hiện cụm triệu chứng tập trung.\n"
      "\nLƯU Ý Y KHOA QUAN TRỌNG VỀ ĐỘ CHÍNH XÁC:\n"
      "1. VỀ THỜI GIAN MÁY TÍNH TẮT (~3.5h): ";
  EXPECT_EQ(p.substr(0, want_head.size()), want_head);
  EXPECT_TRUE(mentions(p, "Hãy tập trung đánh giá chất lượng cữ ngủ 14.5h ghi nhận được qua camera.\n"
                          "2. VỀ TIẾNG Ọ Ẹ & CƠN HO (ĐỐI CHIẾU CHUẨN QUỐC TẾ):\n"
                          "   - Phân tích số lần ọ ẹ (20 lần) so với chuẩn AAP/Nelson"));
  EXPECT_TRUE(mentions(p, "B. HÔ HẤP, Ọ Ẹ & TIÊU HÓA: Nhận xét nhịp thở 42.0 BPM, đối chiếu số lần ọ ẹ (20 lần) "
                          "và số cơn ho (2 lần) với chuẩn quốc tế, hướng dẫn vỗ ợ hơi sau bú.\n"));
  const std::string want_tail =
      "\nTrả về đúng định dạng JSON:\n{\n"
      "  \"headline_vi\": \"Tiêu đề báo cáo ngắn gọn, ấm áp\",\n"
      "  \"summary_vi\": \"Phân tích cụ thể chu kỳ ngủ và nhịp sinh học của bé (3-4 câu tiếng Việt)\",\n"
      "  \"respiratory_and_reflux_vi\": \"Nhận xét chi tiết về nhịp thở, đối chiếu số lần ọ ẹ và cơn ho theo chuẩn quốc "
      "tế (3-4 câu tiếng Việt)\",\n"
      "  \"growth_analysis_vi\": \"Đánh giá chiều cao, cân nặng đối chiếu bảng chuẩn WHO (2-3 câu tiếng Việt)\",\n"
      "  \"schedule_advice_vi\": \"Lịch sinh hoạt và gợi ý canh cửa sổ thức (Wake Window) hôm nay (2-3 câu tiếng "
      "Việt)\",\n"
      "  \"tips_vi\": [\"Lời khuyên thực tế 1\", \"Lời khuyên thực tế 2\", \"Lời khuyên thực tế 3\"],\n"
      "  \"scientific_citations_vi\": [\n"
      "    \"Viện Hàn lâm Nhi khoa Hoa Kỳ (AAP) & Nelson Pediatrics - Quy chuẩn Sinh lý Giấc ngủ REM & Tiếng Ọ ẹ Sơ "
      "sinh\",\n"
      "    \"Hội Lồng ngực Anh (BTS) & Trường Môn Lồng ngực Hoa Kỳ (CHEST) - Khuyến cáo Y khoa về Phản xạ Ho Trẻ em\",\n"
      "    \"Tổ chức Y tế Thế giới (WHO) - Bộ Tiêu chuẩn Nhịp thở & Tăng trưởng Thể trạng Trẻ em\"\n"
      "  ]\n}\n";
  ASSERT_GE(p.size(), want_tail.size());
  EXPECT_EQ(p.substr(p.size() - want_tail.size()), want_tail);

  const Record body = c.gemini.service.requests().back().json();
  EXPECT_EQ(body["generationConfig"]["responseMimeType"], "application/json") << body;
  EXPECT_DOUBLE_EQ(body["generationConfig"]["temperature"].get<double>(), 0.2);

  const Record& rep = r["report"];
  std::vector<std::string> keys;
  for (auto& [k, _] : rep.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"date", "generated_at", "model", "headline_vi", "summary_vi",
                                            "respiratory_and_reflux_vi", "growth_analysis_vi", "schedule_advice_vi",
                                            "tips_vi", "daily_story", "scientific_citations_vi",
                                            "medical_disclaimer_vi", "telegram_text"}));
  EXPECT_EQ(rep["date"], "2025-03-16");
  EXPECT_EQ(rep["generated_at"], "07:00 - 16/03");
  EXPECT_EQ(rep["model"].get<std::string>().rfind("Chuẩn AAP & WHO (gemini-", 0), 0u) << rep["model"];
  EXPECT_EQ(rep["headline_vi"], "Bé ngủ ngon");
  EXPECT_EQ(rep["tips_vi"], kAnswer["tips_vi"]);
  EXPECT_TRUE(rep["daily_story"].is_null());
  const std::string t = rep["telegram_text"];
  EXPECT_TRUE(mentions(t, "— BÉ NA</b>")) << t;
  EXPECT_TRUE(mentions(t, "• Nhịp thở khi ngủ: <b>42.0 BPM</b>")) << t;
  EXPECT_TRUE(mentions(t, "• Thời gian máy tính tắt / không theo dõi: <b>~3.5h</b>")) << t;
  EXPECT_TRUE(mentions(t, " 2. Ngủ ngửa\n")) << t;
}

// Figures of the day as the prompt states them.
TEST(MorningReport, FiguresAndPreviousDayFallback) {
  const Record prev{{"total_sleep_hours", 9.5}, {"total_awake_hours", 3.0}, {"longest_nap_minutes", 120.0},
                    {"sleep_score", 92}, {"date", "2025-03-15"}, {"cough_count", 0}};
  const Record short_day{{"total_sleep_today_hours", 1.5}, {"total_awake_today_hours", 1.0}, {"yesterday_sleep", prev}};
  struct Case {
    const char* name;
    Record changes;
    std::vector<std::string> parts;  // each in the prompt
  } cases[] = {
      {"23.9 tracked hours", Record{{"total_sleep_today_hours", 15.9}, {"total_awake_today_hours", 8.0}},
       {"~0.1 giờ.", "(~0.1h)"}},
      {"24 tracked hours", Record{{"total_sleep_today_hours", 16.0}, {"total_awake_today_hours", 8.0}}, {"~0.0 giờ."}},
      {"fallback to the previous day", short_day,
       {"trong chu kỳ 24h gần nhất (2025-03-15):", "camera: 9.5 giờ (cữ dài nhất: 120.0 phút).",
        "camera: 3.0 giờ.", "~11.5 giờ.", "giấc ngủ: 92/100", "lần ọ ẹ (0 lần)"}},
      {"today rounding to 3.0 keeps today",
       summary_with(short_day, Record{{"total_sleep_today_hours", 2.0}, {"total_awake_today_hours", 0.96}}),
       {"chu kỳ 24h qua (tính từ", "camera: 2.0 giờ (cữ dài nhất: 150.0 phút)"}},
      {"previous day of exactly 2.0 h is not used",
       summary_with(short_day, Record{{"yesterday_sleep", summary_with(prev, Record{{"total_sleep_hours", 2.0}})}}),
       {"chu kỳ 24h qua (tính từ", "camera: 1.5 giờ"}},
      {"previous row without awake hours",
       summary_with(short_day, Record{{"yesterday_sleep", Record{{"total_sleep_hours", 9.5}}}}),
       {"trong tầm camera: 4.0 giờ.", "chu kỳ 24h gần nhất (ngày hôm qua)", "giấc ngủ: 85/100"}},
      {"counts fall back to yesterday_counts",
       summary_with(short_day, Record{{"yesterday_counts", Record{{"cough_count", 4}, {"whimper_count", 17}}}}),
       {"cơn ho, ", "17 lần ọ ẹ", "4 cơn ho", "0 lần quấy khóc"}},
      {"rate not measured", Record{{"avg_bpm", 0.0}},
       {"trung bình: chưa đo được (Cảnh báo", "• Nhịp thở khi ngủ: chưa đo được (Chuẩn", "nhịp thở chưa đo được,"}},
      {"rate not measured with a previous rate",
       Record{{"avg_bpm", 0.0}, {"yesterday_sleep", Record{{"avg_bpm", 36.2}, {"total_sleep_hours", 1.0}}}},
       {"• Nhịp thở khi ngủ: chưa đo được (Chuẩn"}},
      // The enrichment stores null for a rate nobody measured; an older summary may lack the key.
      {"rate null", Record{{"avg_bpm", nullptr}},
       {"trung bình: chưa đo được (Cảnh báo", "• Nhịp thở khi ngủ: chưa đo được (Chuẩn", "nhịp thở chưa đo được,"}},
      {"rate missing", Record{{"drop:avg_bpm", nullptr}},
       {"trung bình: chưa đo được (Cảnh báo", "• Nhịp thở khi ngủ: chưa đo được (Chuẩn", "nhịp thở chưa đo được,"}},
      {"rate of exactly 20", Record{{"avg_bpm", 20.0}}, {"trung bình: 20.0 BPM", "nhịp thở 20.0 BPM,"}},
      {"numeric text is read", Record{{"total_sleep_today_hours", "10"}, {"sleep_score", "77"}},
       {"camera: 10.0 giờ", "giấc ngủ: 77/100"}},
      {"no growth data", Record{{"growth_data", Record::object()}},
       {"Cân nặng: Chưa nhập kg | Chiều cao: Chưa nhập cm (Đang cập nhật)"}},
      // Figures the monitor did not measure (null) are said to be missing, never given a number.
      {"no sleep, no split, no age",
       Record{{"longest_nap_minutes", nullptr}, {"deep_ratio_pct", nullptr}, {"rem_ratio_pct", nullptr},
              {"age_display", nullptr}},
       {"em bé Bé Na (chưa rõ tuổi)", "(cữ dài nhất: chưa có cữ ngủ nào).",
        "- Tỷ lệ Ngủ sâu (NREM) / Ngủ động (REM): chưa đo được (bé không ngủ lúc này)\n",
        "- Cữ ngủ liền mạch dài nhất: chưa có cữ ngủ nào\n"}},
      {"no score, no awake time", Record{{"sleep_score", nullptr}, {"total_awake_today_hours", nullptr}},
       {"- Điểm chất lượng giấc ngủ: chưa đo được\n", "trong tầm camera: 0.0 giờ."}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Report c;
    const Record r = c.run(summary_with(base_summary(), k.changes));
    ASSERT_EQ(r["success"], true) << r;
    for (const auto& part : k.parts) EXPECT_TRUE(mentions(c.prompt(), part)) << part << "\n" << c.prompt();
  }
  // So does the Telegram text, and nothing of it reads "None" or "null".
  {
    Report c;
    const Record r = c.run(summary_with(base_summary(), Record{{"longest_nap_minutes", nullptr},
                                                               {"sleep_score", nullptr},
                                                               {"deep_ratio_pct", nullptr},
                                                               {"rem_ratio_pct", nullptr}}));
    ASSERT_EQ(r["success"], true) << r;
    const std::string t = r["report"]["telegram_text"];
    EXPECT_TRUE(mentions(t, "• Cữ dài nhất: <b>chưa có</b> | Điểm giấc ngủ AI: <b>chưa đo được</b>\n")) << t;
    EXPECT_TRUE(mentions(t, "• Chu kỳ NREM/REM: <b>chưa đo được</b>\n")) << t;
    EXPECT_FALSE(mentions(t, "None") || mentions(c.prompt(), "None") || mentions(t, "null")) << t;
  }
  // The unmeasured rate also reads so in the Telegram text, with no verdict on it.
  for (const Record& bpm : {Record(0.0), Record(nullptr)}) {
    Report c;
    const Record r = c.run(summary_with(base_summary(), Record{{"avg_bpm", bpm}}));
    ASSERT_EQ(r["success"], true) << r;
    EXPECT_TRUE(mentions(r["report"]["telegram_text"], "• Nhịp thở khi ngủ: <b>chưa đo được</b> (Chuẩn WHO: 30 - 60 "
                                                       "BPM • ⚪ Chưa đo được)"))
        << r["report"]["telegram_text"];
  }
}

TEST(MorningReport, BusyHours) {
  const std::string calm = "  • Các khung giờ phân bổ êm ả, không phát hiện cụm triệu chứng tập trung.\n";
  struct Case {
    const char* name;
    Record clusters;
    std::string section;  // the prompt's cluster section
  } cases[] = {
      {"two hours in key order",
       Record{{"20:00", Record{{"cough_count", 2}, {"time_range", "20:00 - 21:00"}}},
              {"02:00", Record{{"crying_count", 4}, {"crying_minutes", 6.5}, {"time_range", "02:00 - 03:00"}}}},
       "  • Khung 02:00 - 03:00: 4 lần quấy khóc (6.5p)\n  • Khung 20:00 - 21:00: 2 lần ho\n"},
      {"one minute is not notable", Record{{"03:00", Record{{"crying_count", 1}, {"crying_minutes", 1.0}}}}, calm},
      {"one and a half minutes", Record{{"03:00", Record{{"crying_count", 1}, {"crying_minutes", 1.5}}}},
       "  • Khung 03:00: 1 lần quấy khóc (1.5p)\n"},
      {"minutes without a count", Record{{"04:00", Record{{"crying_minutes", 1.5}}}}, "  • Khung 04:00: \n"},
      {"three events in no time", Record{{"05:00", Record{{"crying_count", 3}, {"crying_minutes", 0.0}}}},
       "  • Khung 05:00: 3 lần quấy khóc (0.0p)\n"},
      {"cough and choke together", Record{{"06:00", Record{{"cough_count", 1}, {"choke_risk_count", 2}}}},
       "  • Khung 06:00: 1 lần ho, 2 dấu hiệu sặc/trớ\n"},
      {"none", Record::object(), calm},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Report c;
    const Record r = c.run(summary_with(base_summary(), Record{{"delta_summary", Record{{"hourly_clusters", k.clusters}}}}));
    ASSERT_EQ(r["success"], true) << r;
    EXPECT_TRUE(mentions(c.prompt(), "(HOURLY CLUSTERS):\n" + k.section + "\nLƯU Ý")) << c.prompt();
  }
  // The fallback day lists today's clusters when its own summary has none.
  Report c;
  const Record today{{"hourly_clusters", Record{{"01:00", Record{{"cough_count", 1}}}}}};
  c.run(summary_with(base_summary(), Record{{"total_sleep_today_hours", 0.5}, {"total_awake_today_hours", 0.5},
                                     {"yesterday_sleep", Record{{"total_sleep_hours", 8.0}}},
                                     {"delta_summary", today},
                                     {"delta_summary_yesterday", Record{{"hourly_clusters", Record::object()}}}}));
  EXPECT_TRUE(mentions(c.prompt(), "  • Khung 01:00: 1 lần ho\n"));
  Report d;
  const Record other{{"hourly_clusters", Record{{"09:00", Record{{"cough_count", 5}}}}}};
  d.run(summary_with(base_summary(), Record{{"total_sleep_today_hours", 0.5}, {"total_awake_today_hours", 0.5},
                                     {"yesterday_sleep", Record{{"total_sleep_hours", 8.0}}},
                                     {"delta_summary", today}, {"delta_summary_yesterday", other}}));
  EXPECT_TRUE(mentions(d.prompt(), "  • Khung 09:00: 5 lần ho\n")) << d.prompt();
  EXPECT_FALSE(mentions(d.prompt(), "Khung 01:00"));
}

TEST(MorningReport, AnswerForms) {
  struct Case {
    const char* name;
    std::function<void(FakeGemini&)> script;
    Record want;  // report fields checked, or {"error": prefix}
  } cases[] = {
      {"no keys", [](FakeGemini& g) { g.answer_text("{}"); },
       Record{{"headline_vi", "Báo cáo Giấc ngủ & Sức khỏe Ngày 2025-03-16 của Bé Na"}, {"summary_vi", ""},
              {"schedule_advice_vi", ""}, {"tips_vi", Record::array()},
              {"scientific_citations_vi",
               Record::array({"Viện Hàn lâm Nhi khoa Hoa Kỳ (AAP) & Nelson Pediatrics - Quy chuẩn Sinh lý Giấc ngủ REM & "
                              "Tiếng Ọ ẹ Sơ sinh",
                              "Hội Lồng ngực Anh (BTS) & Trường Môn Lồng ngực Hoa Kỳ (CHEST) - Khuyến cáo Y khoa về "
                              "Phản xạ Ho Trẻ em",
                              "Tổ chức Y tế Thế giới (WHO) - Bộ Tiêu chuẩn Nhịp thở & Tăng trưởng Thể trạng Trẻ em"})}}},
      {"null summary", [](FakeGemini& g) { g.answer_json(Record{{"summary_vi", nullptr}}); },
       Record{{"summary_vi", "None"}}},
      {"five tips keep three",
       [](FakeGemini& g) { g.answer_json(Record{{"tips_vi", Record::array({"a", "b", "c", "d", "e"})}}); },
       Record{{"tips_vi", Record::array({"a", "b", "c"})}}},
      {"one tip as text", [](FakeGemini& g) { g.answer_json(Record{{"tips_vi", "Cho bé ngủ ngửa"}}); },
       Record{{"tips_vi", Record::array({"Cho bé ngủ ngửa"})}}},
      {"tips as a number", [](FakeGemini& g) { g.answer_json(Record{{"tips_vi", 3}}); }, Record{{"error", "tips_vi"}}},
      {"two citations", [](FakeGemini& g) { g.answer_json(Record{{"scientific_citations_vi", Record::array({"a", "b"})}}); },
       Record{{"error", ""}}},
      {"json list", [](FakeGemini& g) { g.answer_text("[1]"); }, Record{{"error", ""}}},
      {"json in text", [](FakeGemini& g) { g.answer_text("Kết quả: {}"); }, Record{{"error", "[json.exception.parse_error"}}},
      {"every model failing", [](FakeGemini& g) { g.set_all(gemini_error(503, "UNAVAILABLE", "busy")); },
       Record{{"error", "HTTP 503 UNAVAILABLE: "}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Report c;
    k.script(c.gemini);
    const Record r = c.run(base_summary());
    if (k.want.contains("error")) {
      EXPECT_EQ(r["success"], false) << r;
      EXPECT_EQ(r["error"].get<std::string>().rfind(k.want["error"].get<std::string>(), 0), 0u) << r;
      EXPECT_FALSE(r["error"].get<std::string>().empty());
    } else {
      ASSERT_EQ(r["success"], true) << r;
      for (auto& [key, val] : k.want.items()) EXPECT_EQ(r["report"][key], val) << key;
    }
  }
  // Without a date the default headline says None and the record's date is null.
  Report c;
  c.gemini.answer_text("{}");
  Record s = base_summary();
  s.erase("today_date");
  const Record r = c.run(s);
  EXPECT_EQ(r["report"]["headline_vi"], "Báo cáo Giấc ngủ & Sức khỏe Ngày None của Bé Na");
  EXPECT_TRUE(r["report"]["date"].is_null());
}

TEST(MorningReport, NotReadyAndUnreadableSummaries) {
  Report off("");
  EXPECT_EQ(off.run(base_summary()).dump(), R"({"success":false,"error":"Chưa cấu hình Gemini API Key"})");
  EXPECT_EQ(off.gemini.service.request_count(), 0u);

  Report c;
  const Record bad[] = {
      Record("not a map"),
      summary_with(base_summary(), Record{{"cough_count", "nhiều"}}),
      summary_with(base_summary(), Record{{"total_sleep_today_hours", "nhiều"}}),  // null: not measured
      summary_with(base_summary(), Record{{"delta_summary", Record::array({1})}}),
      summary_with(base_summary(), Record{{"growth_data", "4kg"}}),
  };
  for (const auto& s : bad) EXPECT_THROW(c.run(s), std::invalid_argument) << s;
  EXPECT_EQ(c.gemini.service.request_count(), 0u);
}

TEST(MorningReport, TwoReportsAtOnce) {
  Report c;
  Record a, b;
  std::thread t1([&] { a = c.run(base_summary()); });
  std::thread t2([&] { b = c.run(summary_with(base_summary(), Record{{"baby_name", "Bi"}})); });
  t1.join();
  t2.join();
  EXPECT_EQ(a["success"], true);
  EXPECT_EQ(b["success"], true);
  EXPECT_TRUE(mentions(b["report"]["telegram_text"], "— BI</b>"));
  EXPECT_EQ(c.gemini.service.request_count(), 2u);
}

}  // namespace
}  // namespace somnara::testing
