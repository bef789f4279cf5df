// Gemini's care reports: the WHO growth consultation of a new measurement and the morning
// report's Telegram text.
#include "secondlook/reports.hpp"

#include "common/dates.hpp"
#include "common/pynum.hpp"
#include "common/utf8.hpp"
#include "pedscore/pedscore.hpp"

#include <cctype>
#include <cmath>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <algorithm>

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

// "Read as a real": a number, a boolean or a text spelling a number.
double real_of(const Record& v, const char* what) {
  if (v.is_number()) return v.get<double>();
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_string()) {
    const std::string t = v.get<std::string>();
    size_t used = 0;
    try {
      const double x = std::stod(t, &used);
      while (used < t.size() && std::isspace(static_cast<unsigned char>(t[used]))) ++used;
      if (used == t.size()) return x;
    } catch (const std::exception&) {
    }
  }
  throw std::invalid_argument(std::string(what) + " không phải số: " + py_text(v));
}

int64_t int_of(const Record& v, const char* what) {
  try {
    return py_int_value(v);
  } catch (const std::invalid_argument&) {
    throw std::invalid_argument(std::string(what) + " không phải số nguyên: " + py_text(v));
  }
}

// A nested record read as a map; absent or empty values give an empty map.
Record map_of(const Record& v, const char* what) {
  if (!truthy(v)) return Record::object();
  if (!v.is_object()) throw std::invalid_argument(std::string(what) + " không phải bản ghi: " + py_text(v));
  return v;
}

Record value_or(const Record& r, const char* key, Record def) { return r.contains(key) ? r[key] : def; }

// What a figure the monitor did not measure reads as in the report.
const char kNotMeasured[] = "chưa đo được";

// A figure that may be null (not measured): none then, else read as a real.
std::optional<double> measured_real(const Record& v, const char* what) {
  if (v.is_null()) return std::nullopt;
  return real_of(v, what);
}

const char* const kCitations[3] = {
    "Viện Hàn lâm Nhi khoa Hoa Kỳ (AAP) & Nelson Pediatrics - Quy chuẩn Sinh lý Giấc ngủ REM & Tiếng Ọ ẹ Sơ sinh",
    "Hội Lồng ngực Anh (BTS) & Trường Môn Lồng ngực Hoa Kỳ (CHEST) - Khuyến cáo Y khoa về Phản xạ Ho Trẻ em",
    "Tổ chức Y tế Thế giới (WHO) - Bộ Tiêu chuẩn Nhịp thở & Tăng trưởng Thể trạng Trẻ em"};

const char* const kDisclaimer =
    "Các nhận định trên chỉ là gợi ý tham khảo dành cho ba mẹ dựa trên các thông số mà hệ thống đo đạc được. Để biết "
    "thêm thông tin chi tiết hoặc khi bé có biểu hiện bất thường, ba mẹ cần liên hệ với bác sĩ chuyên ngành Nhi hoặc cơ "
    "sở y tế gần nhất.";

// A list answer, or a single text taken as a one-element list; anything else fails the report.
Record as_list(const Record& v, const char* what) {
  if (v.is_array()) return v;
  if (v.is_string()) return Record::array({v});
  throw std::invalid_argument(std::string(what) + " không phải danh sách");
}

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

Record GeminiHybridVerifier::generate_daily_sleep_report(const Record& sleep_summary) {
  if (!sleep_summary.is_object()) throw std::invalid_argument("sleep_summary phải là một bản ghi");
  if (!is_ready()) return Record{{"success", false}, {"error", "Chưa cấu hình Gemini API Key"}};
  const Record& s = sleep_summary;

  const Record baby_name = value_or(s, "baby_name", "Bé");
  // An age the parents have not given (null) is said to be unknown.
  const Record given_age = value_or(s, "age_display", "1 tháng tuổi");
  const Record age_display = given_age.is_null() ? Record("chưa rõ tuổi") : given_age;
  // A day of which nothing was seen has no sleep or awake time (null): nothing is counted for it.
  double total_sleep =
      measured_real(value_or(s, "total_sleep_today_hours", 0.0), "total_sleep_today_hours").value_or(0.0);
  double total_awake =
      measured_real(value_or(s, "total_awake_today_hours", 0.0), "total_awake_today_hours").value_or(0.0);
  double tracked_hours = py_round(total_sleep + total_awake, 1);

  const Record yesterday = s.contains("yesterday_sleep") ? s["yesterday_sleep"] : Record::object();
  if (!yesterday.is_object()) throw std::invalid_argument("yesterday_sleep không phải bản ghi");
  const bool has_yesterday = !yesterday.empty();
  const double y_sleep = has_yesterday ? real_of(value_or(yesterday, "total_sleep_hours", 0.0), "total_sleep_hours") : 0;
  std::string cycle_label = "chu kỳ 24h qua (tính từ 07:00 sáng hôm qua)";
  std::optional<double> longest_nap = measured_real(value_or(s, "longest_nap_minutes", 0.0), "longest_nap_minutes");
  const Record score_value = value_or(s, "sleep_score", 85);
  std::optional<int64_t> sleep_score;
  if (!score_value.is_null()) sleep_score = int_of(score_value, "sleep_score");
  // No rate (absent or null) was not measured; nothing typical stands in for it.
  const Record& bpm_value = get_value(s, "avg_bpm");
  const double avg_bpm = bpm_value.is_null() ? 0.0 : real_of(bpm_value, "avg_bpm");
  const Record delta = s.contains("delta_summary") ? s["delta_summary"] : Record::object();
  if (!delta.is_object()) throw std::invalid_argument("delta_summary không phải bản ghi");
  auto clusters_of = [](const Record& d) {
    return d.contains("hourly_clusters") ? map_of(d["hourly_clusters"], "hourly_clusters") : Record::object();
  };

  int64_t crying = 0, whimper = 0, cough = 0, choke = 0, apnea = 0;
  Record hourly_clusters;
  if (tracked_hours < 3.0 && y_sleep > 2.0) {
    // Today has hardly been watched: the report describes the last full sleep day instead.
    total_sleep = y_sleep;
    total_awake = real_of(value_or(yesterday, "total_awake_hours", 4.0), "total_awake_hours");
    tracked_hours = py_round(total_sleep + total_awake, 1);
    longest_nap = real_of(value_or(yesterday, "longest_nap_minutes", 0.0), "longest_nap_minutes");
    const Record y_score = value_or(yesterday, "sleep_score", 85);
    sleep_score = y_score.is_null() ? std::optional<int64_t>() : int_of(y_score, "sleep_score");
    cycle_label = "chu kỳ 24h gần nhất (" + py_text(value_or(yesterday, "date", "ngày hôm qua")) + ")";
    const Record y_counts = map_of(get_value(s, "yesterday_counts"), "yesterday_counts");
    auto count = [&](const char* key) {
      const Record own = get_value(yesterday, key);
      return int_of(truthy(own) ? own : value_or(y_counts, key, 0), key);
    };
    crying = count("crying_count");
    whimper = count("whimper_count");
    cough = count("cough_count");
    choke = count("choke_risk_count");
    apnea = count("apnea_count");
    const Record y_delta = map_of(get_value(s, "delta_summary_yesterday"), "delta_summary_yesterday");
    hourly_clusters = truthy(get_value(y_delta, "hourly_clusters")) ? clusters_of(y_delta) : clusters_of(delta);
  } else {
    crying = int_of(value_or(s, "crying_count", 0), "crying_count");
    whimper = int_of(value_or(s, "whimper_count", 0), "whimper_count");
    cough = int_of(value_or(s, "cough_count", 0), "cough_count");
    choke = int_of(value_or(s, "choke_risk_count", 0), "choke_risk_count");
    apnea = int_of(value_or(s, "apnea_count", 0), "apnea_count");
    hourly_clusters = clusters_of(delta);
  }

  int64_t age_days = 34;
  const Record age_info = map_of(get_value(s, "age_info"), "age_info");
  if (truthy(get_value(age_info, "total_days"))) age_days = int_of(age_info["total_days"], "total_days");

  const Record health = evaluate_full_daily_health(
      {.whimper_count = whimper, .cough_count = cough, .choke_count = choke, .avg_bpm = avg_bpm, .age_days = age_days});
  auto verdict = [&](const char* key) {
    if (!health.contains(key)) throw std::invalid_argument(std::string("thiếu đánh giá ") + key);
    const Record& v = health[key];
    if (!v.contains("status_vi") || !v.contains("clinical_meaning_vi"))
      throw std::invalid_argument(std::string("đánh giá không đủ: ") + key);
    return v;
  };
  const Record wh_eval = verdict("whimper"), cg_eval = verdict("cough"), rp_eval = verdict("respiration");

  // A rate under the floor was not measured (the tracker reports 0): the report says so rather than
  // passing off the previous night's rate or a typical value as tonight's.
  const bool measured = avg_bpm >= kMeasuredBpmFloor;
  const std::string bpm_fixed = measured ? py_fixed(avg_bpm, 1) + " BPM" : "chưa đo được";
  const std::string bpm_plain = measured ? py_str(avg_bpm) + " BPM" : "chưa đo được";

  const double camera_offline = py_round(std::max(0.0, 24.0 - tracked_hours), 1);

  const Record growth = map_of(value_or(s, "growth_data", Record::object()), "growth_data");
  const std::string growth_str = "Cân nặng: " + py_text(value_or(growth, "weight_kg", "Chưa nhập")) +
                                 " kg | Chiều cao: " + py_text(value_or(growth, "height_cm", "Chưa nhập")) + " cm (" +
                                 py_text(value_or(growth, "weight_status", "Đang cập nhật")) + ")";

  // Hour keys sorted as text, so "02:00" comes before "20:00" whatever the sleep day's order.
  std::vector<std::string> hours;
  for (const auto& [k, _] : hourly_clusters.items()) hours.push_back(k);
  std::sort(hours.begin(), hours.end());
  std::vector<std::string> notable;
  for (const std::string& h : hours) {
    const Record b = map_of(hourly_clusters[h], "hourly_clusters");
    const Record c_coughs = value_or(b, "cough_count", 0), c_chokes = value_or(b, "choke_risk_count", 0);
    const Record c_cry = value_or(b, "crying_minutes", 0.0), c_cry_cnt = value_or(b, "crying_count", 0);
    const bool coughs = real_of(c_coughs, "cough_count") > 0, chokes = real_of(c_chokes, "choke_risk_count") > 0;
    const bool cry_cnt = real_of(c_cry_cnt, "crying_count") > 0;
    if (!(coughs || chokes || real_of(c_cry, "crying_minutes") > 1.0 || real_of(c_cry_cnt, "crying_count") >= 3))
      continue;
    std::vector<std::string> parts;
    if (coughs) parts.push_back(py_text(c_coughs) + " lần ho");
    if (chokes) parts.push_back(py_text(c_chokes) + " dấu hiệu sặc/trớ");
    if (cry_cnt) parts.push_back(py_text(c_cry_cnt) + " lần quấy khóc (" + py_text(c_cry) + "p)");
    std::string line = "  • Khung " + py_text(value_or(b, "time_range", h)) + ": ";
    for (size_t i = 0; i < parts.size(); ++i) line += (i ? ", " : "") + parts[i];
    notable.push_back(line);
  }
  std::string cluster_text;
  for (size_t i = 0; i < notable.size(); ++i) cluster_text += (i ? "\n" : "") + notable[i];
  if (notable.empty()) cluster_text = "  • Các khung giờ phân bổ êm ả, không phát hiện cụm triệu chứng tập trung.";

  const std::string ts = py_str(total_sleep), off = py_str(camera_offline);
  const std::string longest_text = longest_nap ? py_str(*longest_nap) + " phút" : "chưa có cữ ngủ nào";
  const std::string metric = "- Chu kỳ đo: " + cycle_label + " (Chuẩn AAP/AASM).\n" +
                             "- Thời gian ngủ ghi nhận qua camera: " + ts + " giờ (cữ dài nhất: " + longest_text +
                             ").\n" + "- Thời gian thức chơi / vận động trong tầm camera: " + py_str(total_awake) +
                             " giờ.\n" + "- Thời gian máy tính tạm tắt / không bật camera theo dõi: ~" + off + " giờ.";
  const Record deep = value_or(s, "deep_ratio_pct", 55), rem = value_or(s, "rem_ratio_pct", 45);
  const bool has_split = !deep.is_null() && !rem.is_null();
  const Record twitch = value_or(s, "rem_twitch_count", 0);
  const std::string wh = std::to_string(whimper), cg = std::to_string(cough);

  std::string p = "\n";
  p += "Bạn là Chuyên gia về Sơ sinh & Giấc ngủ Trẻ em đối chiếu theo khuyến cáo của Viện Hàn lâm Nhi khoa Hoa Kỳ (AAP) "
       "và WHO.\n";
  p += "Dưới đây là hồ sơ dữ liệu sinh học thực tế của em bé " + py_text(baby_name) + " (" + py_text(age_display) +
       ") trong " + cycle_label + ":\n";
  p += "\n1. DỮ LIỆU ĐO LƯỜNG SINH HỌC:\n";
  p += metric + "\n";
  if (has_split)
    p += "- Tỷ lệ Ngủ sâu (NREM): " + py_text(deep) + "% | Ngủ động (REM): " + py_text(rem) + "%\n";
  else
    p += std::string("- Tỷ lệ Ngủ sâu (NREM) / Ngủ động (REM): ") + kNotMeasured + " (bé không ngủ lúc này)\n";
  p += "- Cữ ngủ liền mạch dài nhất: " + longest_text + "\n";
  p += "- Điểm chất lượng giấc ngủ: " + (sleep_score ? std::to_string(*sleep_score) + "/100" : kNotMeasured) + "\n";
  p += "- Số lần giật mình sinh lý Moro/REM: " + py_text(twitch) + " lần\n";
  p += "- Nhịp thở quang học lồng ngực trung bình: " + bpm_fixed + " (Cảnh báo nguy cơ ngưng thở: " +
       std::to_string(apnea) + " lần)\n";
  p += "- Thống kê âm thanh AI: " + std::to_string(crying) + " lần quấy khóc kéo dài, " + wh +
       " lần ọ ẹ / trở mình sinh lý, " + cg + " cơn ho, " + std::to_string(choke) + " cảnh báo sặc sữa/ọc trớ.\n";
  p += "- Chỉ số thể trạng & tăng trưởng: " + growth_str + "\n";
  p += "\n2. ĐỐI CHIẾU QUY CHUẨN Y KHOA QUỐC TẾ (CLINICAL BENCHMARKS):\n";
  p += "• Tiếng ọ ẹ / trở mình sinh lý: " + wh +
       " lần (Chuẩn AAP & Nelson Pediatrics: 15 - 35 lần/24h trong giấc ngủ động REM).\n";
  p += "  -> Đánh giá: " + py_text(wh_eval["status_vi"]) + ".\n";
  p += "  -> Ý nghĩa lâm sàng: " + py_text(wh_eval["clinical_meaning_vi"]) + "\n";
  p += "• Cơn ho bảo vệ đường thở: " + cg + " lần (Chuẩn Hội Lồng ngực Anh BTS & CHEST: <= 10 lần/24h rải rác).\n";
  p += "  -> Đánh giá: " + py_text(cg_eval["status_vi"]) + ".\n";
  p += "  -> Ý nghĩa lâm sàng: " + py_text(cg_eval["clinical_meaning_vi"]) + "\n";
  p += "• Cảnh báo sặc sữa: " + std::to_string(choke) + " lần (Chuẩn an toàn cấp cứu AHA & AAP: 0 lần).\n";
  p += "• Nhịp thở khi ngủ: " + bpm_fixed + " (Chuẩn sơ sinh WHO: 30 - 60 BPM).\n";
  p += "\n3. PHÂN TÍCH CỤM BIẾN ĐỘNG THEO TỪNG KHUNG GIỜ (HOURLY CLUSTERS):\n";
  p += cluster_text + "\n";
  p += "\nLƯU Ý Y KHOA QUAN TRỌNG VỀ ĐỘ CHÍNH XÁC:\n";
  p += "1. VỀ THỜI GIAN MÁY TÍNH TẮT (~" + off +
       "h): Đây là khoảng thời gian máy tính hoặc camera của gia đình đang tắt (ba mẹ chủ động tắt máy, hoặc bế bé ra "
       "phòng khách chơi, đi tắm). TUYỆT ĐỐI KHÔNG SUY DIỄN rằng bé không ngủ, bé phải bế ẵm cả ngày lẫn đêm hay bé phụ "
       "thuộc vào ba mẹ. Hãy tập trung đánh giá chất lượng cữ ngủ " +
       ts + "h ghi nhận được qua camera.\n";
  p += "2. VỀ TIẾNG Ọ Ẹ & CƠN HO (ĐỐI CHIẾU CHUẨN QUỐC TẾ):\n";
  p += "   - Phân tích số lần ọ ẹ (" + wh +
       " lần) so với chuẩn AAP/Nelson (15-35 lần/ngày trong chu kỳ ngủ động REM). Hãy giải thích cho ba mẹ rằng đây là "
       "phản xạ sinh lý lành tính khi bé chuyển giai đoạn giấc ngủ của một bộ não đang phát triển, bé đang học cách tự "
       "xoa dịu (self-soothing) để nối các chu kỳ ngủ, và ba mẹ KHÔNG nên bế ẵm hay đánh thức bé.\n";
  p += "   - Dựa trên số lần ho thực tế (" + cg +
       " lần) đối chiếu chuẩn BTS & CHEST (<= 10 lần/ngày rải rác là phản xạ sinh lý tự nhiên bình thường để làm sạch "
       "bụi/dịch hầu họng).\n";
  p += "   - Nếu có cụm ho/khẹc tập trung vào khung giờ sau bú: hãy giải thích đây là trào ngược sinh lý nhẹ (GER) thường "
       "gặp ở trẻ sơ sinh, khuyên ba mẹ vỗ ợ hơi kỹ 15-20 phút sau mỗi cữ bú và giữ đầu bé cao 15-30 độ sau khi ăn.\n";
  p += "3. VỀ THỂ TRẠNG: Đối chiếu theo bảng chuẩn WHO một cách khoa học, khách quan, mang tính khích lệ và đồng hành "
       "cùng ba mẹ.\n";
  p += "4. VĂN PHONG: Chuẩn mực y khoa, ấm áp, tạo sự an tâm và tin cậy cho phụ huynh.\n";
  p += "\nHãy phân tích toàn diện, khoa học và đưa ra BÁO CÁO NHI KHOA BUỔI SÁNG cho ba mẹ:\n";
  p += "A. PHÂN TÍCH GIẤC NGỦ: Đánh giá thời lượng " + ts + "h ngủ, độ sâu NREM/REM và khả năng nối giấc của bé.\n";
  p += "B. HÔ HẤP, Ọ Ẹ & TIÊU HÓA: Nhận xét nhịp thở " + bpm_plain + ", đối chiếu số lần ọ ẹ (" + wh +
       " lần) và số cơn ho (" + cg + " lần) với chuẩn quốc tế, hướng dẫn vỗ ợ hơi sau bú.\n";
  p += "C. ĐÁNH GIÁ THỂ TRẠNG THEO CHUẨN WHO: Nhận xét cân nặng, chiều cao đối chiếu trung vị WHO.\n";
  p += "D. LỜI KHUYÊN & LỊCH SINH HOẠT HÔM NAY: Wake Window tối ưu cho trẻ lứa tuổi này, quy tắc ngủ an toàn ABC của "
       "AAP.\n";
  p += "E. TRÍCH DẪN NGUỒN CHÍNH THỐNG: AAP, AASM, BTS, CHEST, WHO.\n";
  p += "\nTrả về đúng định dạng JSON:\n";
  p += "{\n";
  p += "  \"headline_vi\": \"Tiêu đề báo cáo ngắn gọn, ấm áp\",\n";
  p += "  \"summary_vi\": \"Phân tích cụ thể chu kỳ ngủ và nhịp sinh học của bé (3-4 câu tiếng Việt)\",\n";
  p += "  \"respiratory_and_reflux_vi\": \"Nhận xét chi tiết về nhịp thở, đối chiếu số lần ọ ẹ và cơn ho theo chuẩn quốc "
       "tế (3-4 câu tiếng Việt)\",\n";
  p += "  \"growth_analysis_vi\": \"Đánh giá chiều cao, cân nặng đối chiếu bảng chuẩn WHO (2-3 câu tiếng Việt)\",\n";
  p += "  \"schedule_advice_vi\": \"Lịch sinh hoạt và gợi ý canh cửa sổ thức (Wake Window) hôm nay (2-3 câu tiếng "
       "Việt)\",\n";
  p += "  \"tips_vi\": [\"Lời khuyên thực tế 1\", \"Lời khuyên thực tế 2\", \"Lời khuyên thực tế 3\"],\n";
  p += "  \"scientific_citations_vi\": [\n";
  p += std::string("    \"") + kCitations[0] + "\",\n";
  p += std::string("    \"") + kCitations[1] + "\",\n";
  p += std::string("    \"") + kCitations[2] + "\"\n";
  p += "  ]\n";
  p += "}\n";

  try {
    const std::string answer = _call_gemini_resilient(
        GeminiCall{.contents = p, .call_type = "sleep_doctor_report", .json_mode = true, .temperature = 0.2});
    const Record data = Record::parse(answer);  // the answer is data: parsed, never run or rendered
    if (!data.is_object()) throw std::invalid_argument("câu trả lời không phải đối tượng JSON");
    const Record today_date = value_or(s, "today_date", nullptr);
    const Record headline = value_or(data, "headline_vi", "Báo cáo Giấc ngủ & Sức khỏe Ngày " + py_text(today_date) +
                                                              " của " + py_text(baby_name));
    auto comment = [&](const char* key) { return data.contains(key) ? py_text(data[key]) : std::string(); };
    Record tips = Record::array();
    if (data.contains("tips_vi")) {
      const Record all = as_list(data["tips_vi"], "tips_vi");
      for (size_t i = 0; i < all.size() && i < 3; ++i) tips.push_back(all[i]);
    }
    const Record citations = data.contains("scientific_citations_vi")
                                 ? as_list(data["scientific_citations_vi"], "scientific_citations_vi")
                                 : Record::array({kCitations[0], kCitations[1], kCitations[2]});
    if (!baby_name.is_string()) throw std::invalid_argument("baby_name không phải chuỗi");

    MorningReportFacts f;
    f.baby_name = baby_name.get<std::string>();
    f.age_display = py_text(age_display);
    f.total_sleep = total_sleep;
    f.total_awake = total_awake;
    f.camera_offline = camera_offline;
    f.longest_nap = longest_nap;
    f.sleep_score = sleep_score;
    f.deep_ratio_pct = deep;
    f.rem_ratio_pct = rem;
    f.avg_bpm = avg_bpm;
    f.whimper_count = whimper;
    f.cough_count = cough;
    f.choke_count = choke;
    f.crying_count = crying;
    f.rp_eval = rp_eval;
    f.wh_eval = wh_eval;
    f.cg_eval = cg_eval;
    f.notable_clusters = notable;
    f.growth = growth;
    f.summary_vi = comment("summary_vi");
    f.reflux_vi = comment("respiratory_and_reflux_vi");
    f.growth_vi = comment("growth_analysis_vi");
    f.schedule_vi = comment("schedule_advice_vi");
    f.tips_vi = tips;
    f.citations = citations;
    f.daily_story = value_or(s, "daily_story", nullptr);
    f.vaccine_alert_text = py_text(value_or(s, "vaccine_alert_text", ""));
    std::string telegram = compose_morning_telegram_text(f);

    std::string model;
    {
      std::lock_guard<std::mutex> g(lock);
      model = active_model_;
    }
    Record report{{"date", today_date},
                  {"generated_at", format_local(clock().now(), "%H:%M - %d/%m")},
                  {"model", "Chuẩn AAP & WHO (" + model + ")"},
                  {"headline_vi", headline},
                  {"summary_vi", f.summary_vi},
                  {"respiratory_and_reflux_vi", f.reflux_vi},
                  {"growth_analysis_vi", f.growth_vi},
                  {"schedule_advice_vi", f.schedule_vi},
                  {"tips_vi", tips},
                  {"daily_story", f.daily_story},
                  {"scientific_citations_vi", citations},
                  {"medical_disclaimer_vi", kDisclaimer},
                  {"telegram_text", std::move(telegram)}};
    return Record{{"success", true}, {"report", std::move(report)}};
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
  t += "• Cữ dài nhất: <b>" + (f.longest_nap ? py_str(*f.longest_nap) + " phút" : std::string("chưa có")) +
       "</b> | Điểm giấc ngủ AI: <b>" + (f.sleep_score ? std::to_string(*f.sleep_score) + "/100" : kNotMeasured) +
       "</b>\n";
  if (f.deep_ratio_pct.is_null() || f.rem_ratio_pct.is_null())
    t += std::string("• Chu kỳ NREM/REM: <b>") + kNotMeasured + "</b>\n";
  else
    t += "• Chu kỳ: <b>" + esc(f.deep_ratio_pct) + "% NREM</b> (Sâu) | <b>" + esc(f.rem_ratio_pct) +
         "% REM</b> (Động)\n";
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
