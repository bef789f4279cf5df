// The WHO growth consultation against the scripted Gemini: day gaps, gains, texts, the prompt and
// the answer's defaults.
#include "fake_gemini.hpp"
#include "secondlook/reports.hpp"

#include "common/clock.hpp"

#include <gtest/gtest.h>

namespace somnara::testing {
namespace {

const Record kWho{{"month", 0},
                  {"weight_median", 3.3},
                  {"weight_range", "2.5 - 4.4 kg"},
                  {"length_median", 49.9},
                  {"length_range", "46.1 - 53.7 cm"}};

struct Consult {
  FakeGemini gemini;
  TempDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(local_epoch(2025, 3, 16, 8, 5, 0));
  std::unique_ptr<GeminiHybridVerifier> v;

  explicit Consult(const std::string& key = kGeminiKey) {
    v = std::make_unique<GeminiHybridVerifier>(gemini.config({}, key), dir.path(), quiet_options(clock));
    gemini.answer_json(Record{{"growth_status_badge", "Nằm Trong Ngưỡng An Toàn WHO"},
                              {"velocity_evaluation_vi", "Tốt"},
                              {"who_percentile_comparison_vi", "Trong dải"},
                              {"recommendations_vi", Record::array({"Bú đủ"})},
                              {"doctor_quote_vi", "An tâm"}});
  }
  Record run(const Record& cur, const Record* prev = nullptr, const Record* who = nullptr) {
    return v->consult_growth_progress({.baby_name = "Bé Na", .age_display = "1 tháng 10 ngày", .gender = "Bé Gái",
                                       .current_rec = cur, .prev_rec = prev, .who_standard = who});
  }
  std::string prompt() const {
    return gemini.service.requests().back().json()["contents"][0]["parts"][0]["text"];
  }
};

Record rec(Record date, Record w, Record h, Record head = nullptr) {
  Record r = Record::object();
  if (!date.is_null()) r["date"] = date;
  r["weight_kg"] = w;
  r["height_cm"] = h;
  r["head_circ_cm"] = head;
  return r;
}

TEST(GrowthConsult, FullPromptAndRecord) {
  Consult c;
  const Record prev = rec("2025-03-01", 4.1, 54.0, 36.5);
  const Record r = c.run(rec("2025-03-16", 4.35, 55.5, 38.0), &prev, &kWho);
  ASSERT_TRUE(r["success"].get<bool>()) << r;
  const std::string want =
      "\nBạn là Chuyên gia Dinh dưỡng & Thể trạng Nhi khoa, đối chiếu số đo thể trạng thực tế của bé với Tiêu Chuẩn Tăng "
      "Trưởng Trẻ Em của Tổ chức Y tế Thế giới (WHO Child Growth Standards).\n"
      "Dữ liệu đo lường thể chất của em bé:\n"
      "- Tên bé: Bé Na (Bé Gái, 1 tháng 10 ngày)\n"
      "- Số đo lần này (2025-03-16): Cân nặng = 4.35 kg, Chiều cao/dài = 55.5 cm, Vòng đầu = 38.0 cm\n"
      "- So sánh với lần đo trước:\n"
      "Lần đo trước ngày 2025-03-01: Cân nặng 4.1 kg, Chiều cao 54.0 cm, Vòng đầu 36.5 cm.\n"
      "Khoảng cách giữa 2 lần đo: 15 ngày.\n"
      "Mức tăng trưởng thực tế: Tăng +250g (16.7 g/ngày) và +1.5 cm.\n"
      "- Đối chiếu Bảng Chuẩn Tăng Trưởng WHO:\n"
      "Chuẩn WHO lứa tuổi: Cân nặng trung vị 3.3 kg (Khoảng bình thường: 2.5 - 4.4 kg), Chiều cao trung vị 49.9 cm "
      "(Khoảng bình thường: 46.1 - 53.7 cm).\n"
      "\n"
      "MỤC TIÊU BẮT BUỘC:\n"
      "Trả lời rõ ràng cho ba mẹ: THỂ TRẠNG VÀ CÂN NẶNG CỦA BÉ CÓ NẰM TRONG NGƯỠNG AN TOÀN THEO CHUẨN WHO KHÔNG?\n"
      "Tuyệt đối không dùng các từ ngữ 'Bác sĩ AI'. Hãy phân tích dựa trên căn cứ khoa học WHO và hướng dẫn dinh dưỡng Nhi "
      "khoa.\n"
      "\n"
      "Định dạng JSON bắt buộc:\n"
      "{\n"
      "  \"growth_status_badge\": \"Nằm Trong Ngưỡng An Toàn WHO\" | \"Tăng trưởng vượt trội so với chuẩn WHO\" | \"Cần "
      "theo dõi thêm (Dưới chuẩn WHO)\",\n"
      "  \"velocity_evaluation_vi\": \"Nhận xét chi tiết 2-3 câu về tốc độ tăng cân/chiều cao trong 15 ngày qua so với "
      "chuẩn sinh lý trẻ sơ sinh (khoảng 25-35g/ngày ở tháng đầu) và khẳng định mức độ an toàn.\",\n"
      "  \"who_percentile_comparison_vi\": \"Đối chiếu vị trí cân nặng và chiều cao của bé với dải an toàn (vùng trung vị "
      "Median, -2SD đến +2SD) của WHO, khẳng định mức độ an toàn cho sự phát triển của bé.\",\n"
      "  \"recommendations_vi\": [\n"
      "    \"Khuyến nghị cụ thể 1 về cữ bú / tổng lượng sữa ml mỗi ngày phù hợp với cân nặng 4.35kg theo hướng dẫn dinh "
      "dưỡng Nhi khoa (140-160ml/kg/ngày)\",\n"
      "    \"Khuyến nghị cụ thể 2 về vận động thể chất (Tummy Time, massage, tắm nắng) theo khuyến cáo của Viện Hàn lâm Nhi "
      "khoa Hoa Kỳ (AAP)\",\n"
      "    \"Khuyến nghị cụ thể 3 về bổ sung vi chất (Vitamin D3 400 IU/ngày) và lưu ý theo dõi tăng trưởng\"\n"
      "  ],\n"
      "  \"doctor_quote_vi\": \"Lời nhắn nhủ an tâm, động viên ba mẹ dựa trên tiêu chuẩn tăng trưởng chuẩn WHO (1 câu ngắn "
      "gọn)\"\n"
      "}\n";
  EXPECT_EQ(c.prompt(), want);
  const Record body = c.gemini.service.requests().back().json();
  EXPECT_DOUBLE_EQ(body["generationConfig"]["temperature"].get<double>(), 0.1);
  EXPECT_EQ(body["generationConfig"]["responseMimeType"], "application/json");
  EXPECT_EQ(r["analysis"].dump(),
            Record({{"analyzed_at", "08:05 - 16/03/2025"},
                    {"days_gap", 15},
                    {"weight_gain_g", 250},
                    {"height_gain_cm", 1.5},
                    {"velocity_str", "+250g (16.7g/ngày), +1.5cm trong 15 ngày"},
                    {"status_badge", "Nằm Trong Ngưỡng An Toàn WHO"},
                    {"velocity_evaluation_vi", "Tốt"},
                    {"who_percentile_comparison_vi", "Trong dải"},
                    {"recommendations_vi", Record::array({"Bú đủ"})},
                    {"doctor_quote_vi", "An tâm"},
                    {"medical_disclaimer_vi",
                     "Đây là kết quả đối chiếu tham khảo dựa trên Tiêu Chuẩn Tăng Trưởng Trẻ Em của Tổ chức Y tế Thế "
                     "giới (WHO). Để biết thêm chi tiết hoặc khi bé có dấu hiệu bất thường, ba mẹ vui lòng liên hệ bác sĩ "
                     "chuyên ngành Nhi."},
                    {"model_used", "Chuẩn Tăng Trưởng Trẻ Em WHO (World Health Organization)"}})
                .dump());
}

TEST(GrowthConsult, FiguresTable) {
  struct Case {
    const char* name;
    Record cur;
    Record prev;  // null for none
    int64_t days;
    int64_t grams;
    std::string length;    // dump of height_gain_cm
    std::string velocity;
    std::string prompt_part;
  } cases[] = {
      {"first measurement", rec("2025-03-16", 4.35, 55.5), nullptr, 0, 0, "0", "",
       "- So sánh với lần đo trước:\nĐây là lần đo đầu tiên được ghi nhận của bé.\n- Đối chiếu"},
      {"empty previous", rec("2025-03-16", 4.35, 55.5), Record::object(), 0, 0, "0", "", "trong 0 ngày qua"},
      {"same day", rec("2025-03-16", 4.35, 55.5), rec("2025-03-16", 4.1, 54.0), 1, 250, "1.5",
       "+250g (250.0g/ngày), +1.5cm trong 1 ngày", "Khoảng cách giữa 2 lần đo: 1 ngày."},
      {"earlier date", rec("2025-03-01", 4.35, 55.5), rec("2025-03-16", 4.1, 54.0), 1, 250, "1.5",
       "+250g (250.0g/ngày), +1.5cm trong 1 ngày", ""},
      {"no current date", rec(nullptr, 4.35, 55.5), rec("2025-03-01", 4.1, 54.0), 15, 250, "1.5",
       "+250g (16.7g/ngày), +1.5cm trong 15 ngày", "- Số đo lần này (Hôm nay): Cân nặng = 4.35 kg"},
      {"no previous date", rec("2025-03-16", 4.35, 55.5), rec(nullptr, 4.1, 54.0), 15, 250, "1.5", "",
       "Lần đo trước ngày : Cân nặng 4.1 kg"},
      {"time after the day", rec("2025-03-16T09:00:00", 4.35, 55.5), rec("2025-03-01 20:15", 4.1, 54.0), 15, 250,
       "1.5", "", "Lần đo trước ngày 2025-03-01 20:15: "},
      {"weight loss", rec("2025-03-16", 4.0, 55.0), rec("2025-03-01", 4.12, 55.0), 15, -120, "0.0",
       "-120g (-8.0g/ngày), +0.0cm trong 15 ngày", "Tăng -120g (-8.0 g/ngày) và +0.0 cm."},
      {"head zero adds nothing", rec("2025-03-16", 4.35, 55.5, 0), rec("2025-03-01", 4.1, 54.0, 0.0), 15, 250, "1.5",
       "", "Chiều cao/dài = 55.5 cm\n- So sánh"},
      {"whole numbers", rec("2025-03-16", 5, 56), rec("2025-03-01", 4, 54), 15, 1000, "2.0", "", "Cân nặng = 5 kg"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Consult c;
    const Record r = c.run(k.cur, k.prev.is_null() ? nullptr : &k.prev);
    ASSERT_TRUE(r["success"].get<bool>()) << r;
    const Record& a = r["analysis"];
    EXPECT_EQ(a["days_gap"], k.days);
    EXPECT_EQ(a["weight_gain_g"], k.grams);
    EXPECT_EQ(a["height_gain_cm"].dump(), k.length);
    if (!k.velocity.empty() || k.prev.is_null() || k.prev.empty()) { EXPECT_EQ(a["velocity_str"], k.velocity); }
    EXPECT_NE(c.prompt().find(k.prompt_part), std::string::npos) << c.prompt();
  }
}

TEST(GrowthConsult, WhoRowForms) {
  struct Case {
    const char* name;
    Record who;  // null for none
    std::string line;
  } cases[] = {
      {"none", nullptr, "- Đối chiếu Bảng Chuẩn Tăng Trưởng WHO:\n\n\nMỤC TIÊU"},
      {"empty", Record::object(), "- Đối chiếu Bảng Chuẩn Tăng Trưởng WHO:\n\n\nMỤC TIÊU"},
      {"no weight range", Record{{"weight_median", 3.3}, {"length_median", 49.9}, {"length_range", "x"}},
       "Cân nặng trung vị 3.3 kg (Khoảng bình thường: None), Chiều cao trung vị 49.9 cm (Khoảng bình thường: x)."},
  };
  for (const auto& k : cases) {
    Consult c;
    c.run(rec("2025-03-16", 4.35, 55.5), nullptr, k.who.is_null() ? nullptr : &k.who);
    EXPECT_NE(c.prompt().find(k.line), std::string::npos) << k.name;
  }
}

TEST(GrowthConsult, AnswerForms) {
  struct Case {
    const char* name;
    std::function<void(FakeGemini&)> script;
    Record want;  // analysis fields checked, or {"error": prefix}
  } cases[] = {
      {"no keys", [](FakeGemini& g) { g.answer_text("{}"); },
       Record{{"status_badge", "Nằm Trong Ngưỡng An Toàn WHO"}, {"velocity_evaluation_vi", ""},
              {"who_percentile_comparison_vi", ""}, {"recommendations_vi", Record::array()},
              {"doctor_quote_vi", "Chúc bé luôn tăng trưởng khỏe mạnh trong ngưỡng an toàn chuẩn WHO!"}}},
      {"badge outside the three", [](FakeGemini& g) { g.answer_json(Record{{"growth_status_badge", "Tuyệt vời"}}); },
       Record{{"status_badge", "Tuyệt vời"}}},
      {"json list", [](FakeGemini& g) { g.answer_text("[1]"); }, Record{{"error", ""}}},
      {"json in text", [](FakeGemini& g) { g.answer_text("Kết quả: {}"); }, Record{{"error", "[json.exception.parse_error"}}},
      {"every model failing", [](FakeGemini& g) { g.set_all(gemini_error(503, "UNAVAILABLE", "busy")); },
       Record{{"error", "HTTP 503 UNAVAILABLE: "}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Consult c;
    k.script(c.gemini);
    const Record r = c.run(rec("2025-03-16", 4.35, 55.5));
    if (k.want.contains("error")) {
      EXPECT_EQ(r["success"], false);
      EXPECT_EQ(r["error"].get<std::string>().rfind(k.want["error"].get<std::string>(), 0), 0u) << r;
      EXPECT_FALSE(r["error"].get<std::string>().empty());
    } else {
      ASSERT_EQ(r["success"], true) << r;
      for (auto& [key, val] : k.want.items()) EXPECT_EQ(r["analysis"][key], val) << key;
    }
  }
}

TEST(GrowthConsult, NotReadyAsksNothingAndBadNumbersThrow) {
  Consult off("");
  EXPECT_EQ(off.run(rec("2025-03-16", 4.35, 55.5)).dump(),
            R"({"success":false,"error":"Gemini AI chưa sẵn sàng hoặc chưa nhập API Key"})");
  EXPECT_EQ(off.gemini.service.request_count(), 0u);

  Consult c;
  const Record prev = rec("2025-03-01", "4,1", 54.0);
  EXPECT_THROW(c.run(rec("2025-03-16", 4.35, 55.5), &prev), std::invalid_argument);
  EXPECT_EQ(c.gemini.service.request_count(), 0u);
}

TEST(GrowthConsult, TwoAtOnce) {
  Consult c;
  const Record prev = rec("2025-03-01", 4.1, 54.0);
  Record a, b;
  std::thread t1([&] { a = c.run(rec("2025-03-16", 4.35, 55.5), &prev); });
  std::thread t2([&] { b = c.run(rec("2025-03-10", 4.2, 54.5), &prev); });
  t1.join();
  t2.join();
  EXPECT_EQ(a["analysis"]["days_gap"], 15);
  EXPECT_EQ(b["analysis"]["days_gap"], 9);
  EXPECT_EQ(c.gemini.service.request_count(), 2u);
}

}  // namespace
}  // namespace somnara::testing
