// Gemini's care reports: the WHO growth consultation of a new measurement and the morning
// report's Telegram text.
#include "secondlook/reports.hpp"

#include "common/dates.hpp"
#include "common/pynum.hpp"
#include "common/utf8.hpp"

#include <cmath>
#include <regex>
#include <stdexcept>

namespace somnara {

namespace {

// A measurement value used in arithmetic; stored measurements always hold numbers.
double measure(const Record& v, const char* what) {
  if (!v.is_number()) throw std::invalid_argument(std::string(what) + " không phải số: " + py_text(v));
  return v.get<double>();
}

// A day read from the first ten characters of a stored date text, "YYYY-MM-DD" only.
std::optional<Date> day_of(const std::string& text) {
  static const std::regex iso(R"(\d{4}-\d{1,2}-\d{1,2})");
  const std::string head = text.substr(0, 10);
  if (!std::regex_match(head, iso)) return std::nullopt;
  return parse_date(head);
}

// A gain with its own sign: "+250", "+0", "-120" (never "+-120").
std::string signed_text(const std::string& number_text, bool negative) {
  return negative ? number_text : "+" + number_text;
}

const char* const kBadgeSafe = "Nằm Trong Ngưỡng An Toàn WHO";

}  // namespace

Record GeminiHybridVerifier::consult_growth_progress(const GrowthConsultArgs& a) {
  if (!is_ready()) return Record{{"success", false}, {"error", "Gemini AI chưa sẵn sàng hoặc chưa nhập API Key"}};

  const Record& cur = a.current_rec;
  auto value_or = [](const Record& r, const char* key, Record def) { return r.contains(key) ? r[key] : def; };
  const Record c_w = value_or(cur, "weight_kg", 0.0);
  const Record c_h = value_or(cur, "height_cm", 0.0);
  const Record c_head = value_or(cur, "head_circ_cm", nullptr);
  const std::string c_date = py_text(value_or(cur, "date", "Hôm nay"));

  std::string prev_info = "Đây là lần đo đầu tiên được ghi nhận của bé.";
  int64_t days_gap = 0, weight_gain_g = 0;
  Record height_gain_cm = 0;
  std::string velocity_str;

  if (a.prev_rec && a.prev_rec->is_object() && !a.prev_rec->empty()) {
    const Record& prev = *a.prev_rec;
    const Record p_w = value_or(prev, "weight_kg", 0.0);
    const Record p_h = value_or(prev, "height_cm", 0.0);
    const Record p_head = value_or(prev, "head_circ_cm", nullptr);
    const std::string p_date = py_text(value_or(prev, "date", ""));

    days_gap = 15;  // when either date cannot be read
    const auto d_cur = day_of(c_date), d_prev = day_of(p_date);
    if (d_cur && d_prev) days_gap = std::max<int64_t>(days_between(*d_prev, *d_cur), 1);

    weight_gain_g = py_round_int((measure(c_w, "weight_kg") - measure(p_w, "weight_kg")) * 1000);
    const double length_gain = py_round(measure(c_h, "height_cm") - measure(p_h, "height_cm"), 1);
    height_gain_cm = length_gain;
    const double g_per_day = py_round(static_cast<double>(weight_gain_g) / static_cast<double>(days_gap), 1);

    // Parents read these texts: a loss is written with its own minus sign, not as "+-120g".
    const std::string w = signed_text(std::to_string(weight_gain_g), weight_gain_g < 0);
    const std::string l = signed_text(py_str(length_gain), std::signbit(length_gain));
    const std::string gpd = py_str(g_per_day);
    const std::string p_head_text = truthy(p_head) ? ", Vòng đầu " + py_text(p_head) + " cm" : "";
    prev_info = "Lần đo trước ngày " + p_date + ": Cân nặng " + py_text(p_w) + " kg, Chiều cao " + py_text(p_h) +
                " cm" + p_head_text + ".\nKhoảng cách giữa 2 lần đo: " + std::to_string(days_gap) +
                " ngày.\nMức tăng trưởng thực tế: Tăng " + w + "g (" + gpd + " g/ngày) và " + l + " cm.";
    velocity_str = w + "g (" + gpd + "g/ngày), " + l + "cm trong " + std::to_string(days_gap) + " ngày";
  }

  std::string who_info;
  if (a.who_standard && a.who_standard->is_object() && !a.who_standard->empty()) {
    const Record& who = *a.who_standard;
    auto t = [&](const char* key) { return who.contains(key) ? py_text(who[key]) : std::string("None"); };
    who_info = "Chuẩn WHO lứa tuổi: Cân nặng trung vị " + t("weight_median") + " kg (Khoảng bình thường: " +
               t("weight_range") + "), Chiều cao trung vị " + t("length_median") + " cm (Khoảng bình thường: " +
               t("length_range") + ").";
  }

  std::string p = "\n";
  p += "Bạn là Chuyên gia Dinh dưỡng & Thể trạng Nhi khoa, đối chiếu số đo thể trạng thực tế của bé với Tiêu Chuẩn "
       "Tăng Trưởng Trẻ Em của Tổ chức Y tế Thế giới (WHO Child Growth Standards).\n";
  p += "Dữ liệu đo lường thể chất của em bé:\n";
  p += "- Tên bé: " + a.baby_name + " (" + a.gender + ", " + a.age_display + ")\n";
  p += "- Số đo lần này (" + c_date + "): Cân nặng = " + py_text(c_w) + " kg, Chiều cao/dài = " + py_text(c_h) + " cm" +
       (truthy(c_head) ? ", Vòng đầu = " + py_text(c_head) + " cm" : "") + "\n";
  p += "- So sánh với lần đo trước:\n";
  p += prev_info + "\n";
  p += "- Đối chiếu Bảng Chuẩn Tăng Trưởng WHO:\n";
  p += who_info + "\n";
  p += "\n";
  p += "MỤC TIÊU BẮT BUỘC:\n";
  p += "Trả lời rõ ràng cho ba mẹ: THỂ TRẠNG VÀ CÂN NẶNG CỦA BÉ CÓ NẰM TRONG NGƯỠNG AN TOÀN THEO CHUẨN WHO KHÔNG?\n";
  p += "Tuyệt đối không dùng các từ ngữ 'Bác sĩ AI'. Hãy phân tích dựa trên căn cứ khoa học WHO và hướng dẫn dinh dưỡng "
       "Nhi khoa.\n";
  p += "\n";
  p += "Định dạng JSON bắt buộc:\n";
  p += "{\n";
  p += "  \"growth_status_badge\": \"Nằm Trong Ngưỡng An Toàn WHO\" | \"Tăng trưởng vượt trội so với chuẩn WHO\" | "
       "\"Cần theo dõi thêm (Dưới chuẩn WHO)\",\n";
  p += "  \"velocity_evaluation_vi\": \"Nhận xét chi tiết 2-3 câu về tốc độ tăng cân/chiều cao trong " +
       std::to_string(days_gap) +
       " ngày qua so với chuẩn sinh lý trẻ sơ sinh (khoảng 25-35g/ngày ở tháng đầu) và khẳng định mức độ an toàn.\",\n";
  p += "  \"who_percentile_comparison_vi\": \"Đối chiếu vị trí cân nặng và chiều cao của bé với dải an toàn (vùng trung "
       "vị Median, -2SD đến +2SD) của WHO, khẳng định mức độ an toàn cho sự phát triển của bé.\",\n";
  p += "  \"recommendations_vi\": [\n";
  p += "    \"Khuyến nghị cụ thể 1 về cữ bú / tổng lượng sữa ml mỗi ngày phù hợp với cân nặng " + py_text(c_w) +
       "kg theo hướng dẫn dinh dưỡng Nhi khoa (140-160ml/kg/ngày)\",\n";
  p += "    \"Khuyến nghị cụ thể 2 về vận động thể chất (Tummy Time, massage, tắm nắng) theo khuyến cáo của Viện Hàn lâm "
       "Nhi khoa Hoa Kỳ (AAP)\",\n";
  p += "    \"Khuyến nghị cụ thể 3 về bổ sung vi chất (Vitamin D3 400 IU/ngày) và lưu ý theo dõi tăng trưởng\"\n";
  p += "  ],\n";
  p += "  \"doctor_quote_vi\": \"Lời nhắn nhủ an tâm, động viên ba mẹ dựa trên tiêu chuẩn tăng trưởng chuẩn WHO (1 câu "
       "ngắn gọn)\"\n";
  p += "}\n";

  try {
    const std::string answer = _call_gemini_resilient(
        GeminiCall{.contents = p, .call_type = "growth_consult", .json_mode = true, .temperature = 0.1});
    const Record data = Record::parse(answer);  // the answer is data: parsed, never run or rendered
    if (!data.is_object()) throw std::invalid_argument("câu trả lời không phải đối tượng JSON");
    auto pick = [&](const char* key, Record def) { return data.contains(key) ? data[key] : def; };
    Record analysis{
        {"analyzed_at", format_local(clock().now(), "%H:%M - %d/%m/%Y")},
        {"days_gap", days_gap},
        {"weight_gain_g", weight_gain_g},
        {"height_gain_cm", height_gain_cm},
        {"velocity_str", velocity_str},
        {"status_badge", pick("growth_status_badge", kBadgeSafe)},
        {"velocity_evaluation_vi", pick("velocity_evaluation_vi", "")},
        {"who_percentile_comparison_vi", pick("who_percentile_comparison_vi", "")},
        {"recommendations_vi", pick("recommendations_vi", Record::array())},
        {"doctor_quote_vi", pick("doctor_quote_vi", "Chúc bé luôn tăng trưởng khỏe mạnh trong ngưỡng an toàn chuẩn WHO!")},
        {"medical_disclaimer_vi",
         "Đây là kết quả đối chiếu tham khảo dựa trên Tiêu Chuẩn Tăng Trưởng Trẻ Em của Tổ chức Y tế Thế giới (WHO). Để "
         "biết thêm chi tiết hoặc khi bé có dấu hiệu bất thường, ba mẹ vui lòng liên hệ bác sĩ chuyên ngành Nhi."},
        {"model_used", "Chuẩn Tăng Trưởng Trẻ Em WHO (World Health Organization)"}};
    return Record{{"success", true}, {"analysis", std::move(analysis)}};
  } catch (const std::exception& e) {
    return Record{{"success", false}, {"error", e.what()}};
  }
}

std::string compose_morning_telegram_text(const MorningReportFacts& f) {
  if (!f.citations.is_array() || f.citations.size() < 3)
    throw std::invalid_argument("cần ít nhất 3 trích nguồn y khoa");
  if (!f.tips_vi.is_array()) throw std::invalid_argument("tips_vi không phải danh sách");
  // Every value goes in escaped: a "<" or "&" in a model's comment made Telegram refuse the whole
  // report, and could have added links to the family chat.
  auto esc = [](const Record& v) { return html_escape(py_text(v)); };
  auto verdict = [&](const Record& e) {
    return esc(get_value(e, "badge_symbol")) + " " + esc(get_value(e, "status_vi"));
  };
  auto growth_value = [&](const char* key) {
    return f.growth.is_object() && f.growth.contains(key) ? esc(f.growth[key]) : std::string("N/A");
  };
  std::string rule;
  for (int i = 0; i < 19; ++i) rule += "━";
  // A rate under the floor was not measured; it is said so instead of showing a number.
  const std::string bpm = f.avg_bpm < kMeasuredBpmFloor ? "chưa đo được" : py_fixed(f.avg_bpm, 1) + " BPM";

  std::string t;
  t += "🩺 <b>BÁO CÁO NHI KHOA BUỔI SÁNG (07:00) — " + html_escape(utf8_upper(f.baby_name)) + "</b>\n";
  t += "👶 <i>Độ tuổi: " + html_escape(f.age_display) + " | Chu kỳ 24h (Chuẩn AAP/AASM)</i>\n";
  t += rule + "\n\n";
  t += "📊 <b>1. GIÁM SÁT GIẤC NGỦ:</b>\n";
  t += "• Ghi nhận qua Camera: <b>" + py_str(f.total_sleep) + "h ngủ</b> | <b>" + py_str(f.total_awake) + "h thức</b>\n";
  if (f.camera_offline > 0.5)
    t += "• Thời gian máy tính tắt / không theo dõi: <b>~" + py_str(f.camera_offline) + "h</b>\n";
  t += "• Cữ dài nhất: <b>" + py_str(f.longest_nap) + " phút</b> | Điểm giấc ngủ AI: <b>" +
       std::to_string(f.sleep_score) + "/100</b>\n";
  t += "• Chu kỳ: <b>" + esc(f.deep_ratio_pct) + "% NREM</b> (Sâu) | <b>" + esc(f.rem_ratio_pct) + "% REM</b> (Động)\n";
  t += "👉 <i>" + esc(f.summary_vi) + "</i>\n\n";
  t += "🫁 <b>2. HÔ HẤP, HO & ĐỐI CHIẾU QUY CHUẨN QUỐC TẾ (AAP/BTS/CHEST):</b>\n";
  t += "• Nhịp thở khi ngủ: <b>" + bpm + "</b> (Chuẩn WHO: 30 - 60 BPM • " + verdict(f.rp_eval) + ")\n";
  t += "• <b>Tiếng ọ ẹ sinh lý (REM/Moro):</b> <b>" + std::to_string(f.whimper_count) +
       " lần</b> (Chuẩn AAP/Nelson: 15 - 35 lần/ngày • <b>" + verdict(f.wh_eval) + "</b>)\n";
  t += "• <b>Cơn ho bảo vệ đường thở:</b> <b>" + std::to_string(f.cough_count) +
       " lần</b> (Chuẩn BTS/CHEST: ≤ 10 lần/ngày • <b>" + verdict(f.cg_eval) + "</b>)\n";
  t += "• Nguy cơ sặc/trớ sữa: <b>" + std::to_string(f.choke_count) + " lần</b> (Chuẩn an toàn: 0 lần) | Quấy khóc: <b>" +
       std::to_string(f.crying_count) + " lần</b>\n";
  if (!f.notable_clusters.empty()) {
    t += "• <i>Phân tích cụm thời gian biến động:</i>\n";
    for (size_t i = 0; i < f.notable_clusters.size() && i < 3; ++i) t += html_escape(f.notable_clusters[i]) + "\n";
  }
  t += "👉 <i>" + esc(f.reflux_vi) + "</i>\n\n";
  t += "📈 <b>3. THỂ TRẠNG & TĂNG TRƯỞNG (CHUẨN WHO):</b>\n";
  t += "• Số đo mới nhất: <b>" + growth_value("weight_kg") + " kg</b> | <b>" + growth_value("height_cm") + " cm</b>\n";
  t += "👉 <i>" + esc(f.growth_vi) + "</i>\n\n";
  t += "⏰ <b>4. LỊCH SINH HOẠT & CỬA SỔ THỨC (WAKE WINDOW):</b>\n";
  t += "👉 <i>" + esc(f.schedule_vi) + "</i>\n\n";
  t += "💡 <b>LỜI KHUYÊN HÔM NAY CHO BA MẸ:</b>\n";
  for (size_t i = 0; i < f.tips_vi.size(); ++i) t += " " + std::to_string(i + 1) + ". " + esc(f.tips_vi[i]) + "\n";

  const Record& st = f.daily_story;
  if (st.is_object() && truthy(get_value(st, "title")) && truthy(get_value(st, "content"))) {
    const Record& src = truthy(get_value(st, "source"))     ? st["source"]
                        : truthy(get_value(st, "category")) ? st["category"]
                                                            : Record("Bài học cuộc sống");
    const std::string lesson = st.contains("parenting_lesson") ? esc(st["parenting_lesson"]) : "";
    t += "\n📖 <b>5. 1 NGÀY 1 CÂU CHUYỆN Ý NGHĨA CHO CON:</b>\n";
    t += "✨ <b>" + esc(st["title"]) + "</b> <i>(" + esc(src) + ")</i>\n";
    t += "\"" + esc(st["content"]) + "\"\n";
    t += "🌱 <b>Bài học dạy con:</b> <i>" + lesson + "</i>\n";
    if (truthy(get_value(st, "baby_talk_prompt")))
      t += "💬 <b>Thủ thỉ cùng con:</b> <i>\"" + esc(st["baby_talk_prompt"]) + "\"</i>\n";
  }
  t += "\n📚 <b>TRÍCH NGUỒN NGHIÊN CỨU Y KHOA:</b>\n";
  t += "<i>• " + esc(f.citations[0]) + "\n";
  t += "• " + esc(f.citations[1]) + "\n";
  t += "• " + esc(f.citations[2]) + "</i>\n";
  t += "\n⚠️ <b>LƯU Ý Y KHOA:</b>\n";
  t += "<i>Các nhận định trên chỉ là gợi ý tham khảo dành cho ba mẹ dựa trên các thông số mà hệ thống đo đạc được. Để "
       "biết thêm thông tin chi tiết hoặc khi bé có biểu hiện bất thường, ba mẹ cần liên hệ với bác sĩ chuyên ngành Nhi "
       "hoặc cơ sở y tế gần nhất.</i>\n";
  // The vaccination schedule writes its reminder as Telegram HTML already (names escaped there).
  if (!f.vaccine_alert_text.empty()) t = f.vaccine_alert_text + "\n" + rule + "\n\n" + t;
  return t;
}

}  // namespace somnara
