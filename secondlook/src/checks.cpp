// Second looks at alarms before they reach the family: the high-risk camera alarms (prone, covered
// face, crib edge, apnoea) and crying. Whenever Gemini cannot give a readable answer the alarm
// goes through: the camera checks say dangerous, the crying check falls back to the sound rule.
#include "secondlook/gemini_hybrid_verifier.hpp"
#include "answers.hpp"

#include "common/coords.hpp"
#include "common/log.hpp"
#include "common/pynum.hpp"
#include "verifier_log.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace somnara {

namespace {

// float(v) of a telemetry value: numbers, booleans and texts spelling a number.
double telemetry_number(const Record& t, const char* key, double def) {
  const Record& v = get_value(t, key);
  if (!t.is_object() || !t.contains(key)) return def;
  if (v.is_number()) return v.get<double>();
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    char* end = nullptr;
    const double d = std::strtod(s.c_str(), &end);
    while (end && *end && std::isspace(static_cast<unsigned char>(*end))) ++end;
    if (end != s.c_str() && end && *end == '\0') return d;
  }
  throw std::invalid_argument(std::string("giá trị không phải số ở \"") + key + "\": " + v.dump());
}

void draw_badge(cv::Mat& img, const std::string& label) {
  cv::rectangle(img, cv::Point(8, 8), cv::Point(270, 38), cv::Scalar(15, 23, 42), cv::FILLED);
  cv::rectangle(img, cv::Point(8, 8), cv::Point(270, 38), cv::Scalar(56, 189, 248), 1);
  cv::putText(img, label, cv::Point(16, 28), cv::FONT_HERSHEY_SIMPLEX, 0.55, cv::Scalar(255, 255, 255), 1,
              cv::LINE_AA);
}

std::string high_risk_prompt(const std::string& name, int64_t age, const std::string& type,
                             const std::string& reason) {
  std::string p = "\n";
  p += "Bạn là Chuyên gia An toàn Sơ sinh & Giấc ngủ Trẻ em (Somnara AI Sentinel) cho bé " + name + " (" +
       std::to_string(age) + " tháng tuổi).\n";
  p += "Hệ thống Edge AI vừa phát hiện tín hiệu bất thường: \"" + type + "\" (" + reason + ").\n";
  p += "\n";
  p += "Bức ảnh ghép 4 ô (Composite 4-Panel Matrix) gửi kèm gồm:\n";
  p += "- Ô 1 [Top-Left]: Khung cảnh cách đây 2.0 giây.\n";
  p += "- Ô 2 [Top-Right]: Khung cảnh cách đây 1.0 giây.\n";
  p += "- Ô 3 [Bottom-Left]: Khung cảnh toàn diện hiện tại (T - 0.0s).\n";
  p += "- Ô 4 [Bottom-Right]: Cận cảnh 100% độ nét gốc vùng Mũi, Miệng, Đường thở & Lồng ngực của bé.\n";
  p += "\n";
  p += "HÃY ĐỐI SOÁT KỸ LƯỠNG GIỮA CÁC Ô ĐỂ PHÂN BIỆT:\n";
  p += "1. ĐỐI VỚI NGUY CƠ CHE MẶT / NGẠT THỞ (covered_face):\n";
  p += "   - NGUY HIỂM THẬT (is_dangerous=true): Chăn, gối, thú bông hoặc nệm đang trùm lên hoặc đè trực tiếp vào "
       "MŨI/MIỆNG của bé ở Ô 3 và Ô 4 làm cản trở đường thở.\n";
  p += "   - BÁO ĐỘNG GIẢ (is_dangerous=false): Vùng MŨI và MIỆNG ở Ô 4 vẫn lộ rõ, thông thoáng khí quyển hoàn toàn. "
       "Gối/chăn chỉ nằm bên cạnh sườn, tay hoặc đỉnh đầu để chặn giật mình.\n";
  p += "\n";
  p += "2. ĐỐI VỚI NGUY CƠ NẰM SẤP (prone):\n";
  p += "   - NGUY HIỂM THẬT (is_dangerous=true): Bé úp mặt thẳng đứng xuống mặt đệm, đường thở bị chặn.\n";
  p += "   - BÁO ĐỘNG GIẢ (is_dangerous=false): Bé nằm nghiêng một bên hoặc quay đầu sang bên thở bình thường.\n";
  p += "\n";
  p += "3. ĐỐI VỚI NGUY CƠ NGƯNG THỞ / BẤT THƯỜNG HÔ HẤP (apnea):\n";
  p += "   - So sánh chuyển động lồng ngực/bụng qua Ô 1 -> Ô 2 -> Ô 3:\n";
  p += "   - NGUY HIỂM THẬT (is_dangerous=true): Lồng ngực hoàn toàn bất động suốt 3 khung thời gian và có dấu hiệu "
       "suy hô hấp/bất thường.\n";
  p += "   - BÁO ĐỘNG GIẢ (is_dangerous=false): Bé chỉ đang ngủ sâu bình thường hoặc có vi chuyển động thở nhẹ, hoặc "
       "bé đã được người lớn bế ra khỏi nôi.\n";
  p += "\n";
  p += "4. ĐỐI VỚI NGUY CƠ VƯỢT KHUNG NÔI / MÉP GIƯỜNG (danger_zone):\n";
  p += "   - NGUY HIỂM THẬT (is_dangerous=true): Bé đang trườn, bò, ngóc đầu hoặc lăn sát mép rơi ngã nguy hiểm (ví "
       "dụ mép giường không có rào chắn, thành nôi thấp).\n";
  p += "   - BÁO ĐỘNG GIẢ (is_dangerous=false): Bé vẫn nằm an toàn trên tấm đệm hoặc giữa giường lớn, không có nguy "
       "cơ ngã tức thì (chỉ do khung nôi bị vẽ chật).\n";
  p += "   - NẾU LÀ BÁO ĐỘNG GIẢ CỦA KHUNG NÔI: Hãy trả về tọa độ 4 đỉnh đa giác \"corrected_safe_zone_polygon\" "
       "[[x,y],[x,y],[x,y],[x,y]] (chuẩn hóa 0.03 - 0.97) bao quanh TRỌN VẸN toàn bộ tấm đệm của bé để hệ thống tự "
       "động mở rộng khung nôi ôm kín bé, không báo động giả nữa!\n";
  p += "\n";
  p += "Trả về đúng định dạng JSON:\n";
  p += "{\n";
  p += "  \"is_dangerous\": boolean,\n";
  p += "  \"confidence\": integer (0-100),\n";
  p += "  \"airway_clear\": boolean,\n";
  p += "  \"diagnosis_vi\": \"Nhận xét ngắn gọn 1-2 câu tiếng Việt chuyên nghiệp\",\n";
  p += "  \"corrected_safe_zone_polygon\": [[float, float], [float, float], [float, float], [float, float]] | null\n";
  p += "}\n";
  return p;
}

struct CryTelemetry {
  double continuous_seconds = 0.0;
  double volume_pct = 0.0;
  double duty_cycle_12s = 0.0;
  int64_t recent_whimpers_60s = 0;
  std::string volume_trend = "ổn định";
};

CryTelemetry read_telemetry(const Record& t) {
  CryTelemetry c;
  c.continuous_seconds = telemetry_number(t, "continuous_seconds", 0.0);
  c.volume_pct = telemetry_number(t, "volume_pct", 0.0);
  c.duty_cycle_12s = telemetry_number(t, "duty_cycle_12s", 0.0);
  if (t.is_object() && t.contains("recent_whimpers_60s")) c.recent_whimpers_60s = py_int_value(t["recent_whimpers_60s"]);
  if (t.is_object() && t.contains("volume_trend")) c.volume_trend = py_text(t["volume_trend"]);
  return c;
}

std::string crying_prompt(const std::string& name, int64_t age, const CryTelemetry& t, const std::string& pose) {
  std::string p = "\n";
  p += "Bạn là Chuyên gia Cấp cứu Nhi khoa & Giấc ngủ Trẻ sơ sinh (Somnara AI Sentinel) cho bé " + name + " (" +
       std::to_string(age) + " tháng tuổi).\n";
  p += "Hệ thống AI vừa phát hiện chuỗi âm thanh nghi ngờ tiếng bé khóc với dữ liệu âm học (Acoustic Telemetry) đo "
       "lường thực tế:\n";
  p += "- Thời gian âm thanh duy trì: " + py_fixed(t.continuous_seconds, 1) + " giây\n";
  p += "- Tỷ lệ hoạt động âm thanh (Duty cycle 12s): " + py_fixed(t.duty_cycle_12s, 1) + "%\n";
  p += "- Âm lượng thực tế (RMS): " + py_fixed(t.volume_pct, 1) + "% (Xu hướng: " + t.volume_trend + ")\n";
  p += "- Số lần ọ ẹ / cựa quậy ngắn trong 60 giây qua: " + std::to_string(t.recent_whimpers_60s) + " lần\n";
  p += "- Tư thế nhận diện hiện tại: " + pose + "\n";
  p += "\n";
  p += "Bức ảnh ghép 4 ô (Composite 4-Panel Mosaic) gửi kèm gồm:\n";
  p += "- Ô 1 [Top-Left]: T - 3.5s (Khung cảnh nôi trước khi có âm thanh / bé yên tĩnh)\n";
  p += "- Ô 2 [Top-Right]: T - 1.5s (Thời điểm khởi phát âm thanh / cựa mình)\n";
  p += "- Ô 3 [Bottom-Left]: T - 0.0s (Toàn cảnh hiện tại khi âm thanh đạt đỉnh)\n";
  p += "- Ô 4 [Bottom-Right]: Cận cảnh Mũi, Miệng, Thân bé (Độ nét gốc 100%)\n";
  p += "\n";
  p += "NGUYÊN TẮC ĐÁNH GIÁ NHI KHOA CHUẨN XÁC:\n";
  p += "Trẻ sơ sinh 1 tháng tuổi dành tới 50% thời gian ngủ ở giai đoạn ngủ động (Active Sleep / REM). Trong giai "
       "đoạn này bé thường có các hành vi sinh lý sau:\n";
  p += "1. Nhăn mặt thoáng qua, há miệng, vặn mình hoặc giật mình sinh lý (phản xạ Moro).\n";
  p += "2. Ọ ẹ, rên khẽ hoặc khóc ngắn 1-2 tiếng trong vài giây rồi tự dỗ (self-soothing) và ngủ lại.\n";
  p += "=> ĐÂY LÀ HIỆN TƯỢNG HOÀN TOÀN TỰ NHIÊN, KHÔNG PHẢI NGUY HIỂM. TUYỆT ĐỐI KHÔNG BÁO ĐỘNG ĐÁNH THỨC BA MẸ "
       "(should_alert = false).\n";
  p += "\n";
  p += "KHI NÀO MỚI CẦN BÁO ĐỘNG CHO BA MẸ (should_alert = true):\n";
  p += "- BÉ THỰC SỰ ĐANG QUẤY KHÓC / ĐAU ĐỚN (True Distress Crying): bé tỉnh hẳn, mắt nhắm chặt và nhăn mặt dữ dội, "
       "miệng há to khóc lớn, tay chân đạp mạnh hoặc toàn thân gồng cứng qua các ô hình.\n";
  p += "- NGUY CƠ TẮC NGHẼN / NÔN TRỚ / KẸT TAY CHÂN / KHÓ THỞ: dấu hiệu đau bụng (colic), sặc sữa hoặc trớ sữa cần "
       "ba mẹ can thiệp ngay.\n";
  p += "\n";
  p += "LƯU Ý: Kể cả khi mặt bé bị che một phần (góc quay, chăn che má), hãy so sánh mức độ kích động của thân người "
       "và lồng ngực qua chuỗi 3 khung hình.\n";
  p += "\n";
  p += "Trả về đúng định dạng JSON:\n";
  p += "{\n";
  p += "  \"should_alert\": boolean,\n";
  p += "  \"is_real_distress\": boolean,\n";
  p += "  \"baby_state\": \"active_rem_sleep\" | \"self_soothing\" | \"physiological_fussing\" | \"hunger_crying\" | "
       "\"pain_distress_crying\" | \"false_alarm\",\n";
  p += "  \"confidence\": integer (0-100),\n";
  p += "  \"diagnosis_vi\": \"Chẩn đoán ngắn gọn 1-2 câu tiếng Việt chuyên nghiệp, giải thích rõ nguyên nhân\",\n";
  p += "  \"clinical_advice_vi\": \"Lời khuyên nhi khoa ngắn cho ba mẹ (ví dụ: 'Để bé tự ngủ lại' hoặc 'Ba mẹ nên "
       "vào kiểm tra bỉm/cữ bú')\"\n";
  p += "}\n";
  return p;
}

Record cry_verdict(bool alert, bool distress, const std::string& state, int64_t confidence, const std::string& diagnosis,
                   const std::string& advice, bool verified = false) {
  return Record{{"verified_by_gemini", verified}, {"should_alert", alert},     {"is_real_distress", distress},
                {"baby_state", state},            {"confidence", confidence}, {"diagnosis_vi", diagnosis},
                {"clinical_advice_vi", advice}};
}

}  // namespace

void GeminiHybridVerifier::set_consultation(Record r) {
  std::lock_guard<std::mutex> g(fields_m_);
  last_consultation_ = std::move(r);
}

cv::Mat GeminiHybridVerifier::_create_emergency_quad_matrix(const cv::Mat& frame_t_minus_2,
                                                            const cv::Mat& frame_t_minus_1, const cv::Mat& frame_t_0,
                                                            const cv::Mat& airway_crop) const {
  try {
    if (frame_t_0.empty()) throw std::invalid_argument("không có khung hình hiện tại");
    const int h = frame_t_0.rows, w = frame_t_0.cols;
    const cv::Mat sources[4] = {
        frame_t_minus_2.empty() ? frame_t_0 : frame_t_minus_2,
        frame_t_minus_1.empty() ? frame_t_0 : frame_t_minus_1,
        frame_t_0,
        !airway_crop.empty() ? airway_crop
                             : frame_t_0(cv::Range(static_cast<int>(0.2 * h), static_cast<int>(0.8 * h)),
                                         cv::Range(static_cast<int>(0.2 * w), static_cast<int>(0.8 * w))),
    };
    static const char* labels[4] = {"[1] T - 2.0s (2 giay truoc)", "[2] T - 1.0s (1 giay truoc)",
                                    "[3] T - 0.0s (Hien tai)", "[4] Mui-Mieng-Duong Tho (100%)"};
    cv::Mat panels[4];
    for (int i = 0; i < 4; ++i) {
      if (sources[i].type() != CV_8UC3) throw std::invalid_argument("ảnh không phải BGR 8-bit");
      cv::resize(sources[i], panels[i], cv::Size(512, 512), 0, 0, cv::INTER_LINEAR);
      draw_badge(panels[i], labels[i]);
    }
    cv::Mat top, bottom, out;
    cv::hconcat(panels[0], panels[1], top);
    cv::hconcat(panels[2], panels[3], bottom);
    cv::vconcat(top, bottom, out);
    return out;
  } catch (const std::exception& e) {
    slog(std::string("Lỗi ghép 4 ô khẩn cấp: ") + e.what());
    return frame_t_0;
  }
}

Record GeminiHybridVerifier::verify_high_risk_alert(const cv::Mat& frame_bgr, const HighRiskArgs& args) {
  const std::string& type = args.alert_type;
  const std::string& reason = args.local_reason;
  auto local = [&](const char* empty_text, int confidence) {
    return Record{{"verified_by_gemini", false},
                  {"is_dangerous", true},
                  {"diagnosis_vi", reason.empty() ? std::string(empty_text) : reason},
                  {"confidence", confidence}};
  };
  if (!is_ready() || !verify_alerts_enabled()) return local("Cảnh báo từ hệ thống AI cục bộ (Chưa bật Gemini).", 80);

  const double now = clock_->now();
  {
    std::lock_guard<std::mutex> g(lock);
    auto r = last_alert_result_.find(type);
    if (r != last_alert_result_.end()) {
      auto t = last_alert_verify_time_.find(type);
      const double last = t == last_alert_verify_time_.end() ? 0.0 : t->second;
      const double lifetime = truthy(get_value(r->second, "is_dangerous")) ? 90.0 : 45.0;
      if (now - last < lifetime) {
        Record hit = r->second;
        hit["from_cache"] = true;
        return hit;
      }
    }
  }
  if (const int n = recent_calls(now); n >= 3) {
    slog("⏱️ Global Rate Limiter: Đã có " + std::to_string(n) + " req trong 60s. Tự động chuyển Fallback an toàn!");
    return local("Cảnh báo khẩn cấp (Hệ thống bảo vệ hạn mức Quota).", 75);
  }

  const bool history = args.frame_history.size() >= 2;
  const cv::Mat composite =
      history ? _create_emergency_quad_matrix(args.frame_history[0], args.frame_history[1], frame_bgr, args.airway_crop)
              : _create_emergency_quad_matrix(frame_bgr, frame_bgr, frame_bgr, args.airway_crop);
  const std::string jpeg = _encode_frame_jpeg(composite, 1024);
  if (jpeg.empty())
    return Record{{"verified_by_gemini", false}, {"is_dangerous", true}, {"diagnosis_vi", reason}, {"confidence", 50}};
  const std::string prompt = high_risk_prompt(baby_name(), baby_age_months(), type, reason);

  try {
    set_status_text("Đang kiểm tra chéo Gemini (" + type + ")...");
    const std::string text = _call_gemini_resilient({.contents = {GeminiPart::image(jpeg), GeminiPart::text(prompt)},
                                                     .call_type = "alert_verify",
                                                     .json_mode = true,
                                                     .temperature = 0.05,
                                                     .cancel = args.cancel});
    const Record data = parse_answer(text);
    const Record polygon = clean_polygon(get_value(data, "corrected_safe_zone_polygon"));
    const bool dangerous = decisive_flag(data, "is_dangerous");
    const bool airway = data.contains("airway_clear") ? truthy(data["airway_clear"]) : !dangerous;
    const int64_t confidence = data.contains("confidence") ? py_int_value(data["confidence"]) : 90;
    const std::string diagnosis =
        data.contains("diagnosis_vi") ? py_text(data["diagnosis_vi"]) : "Đã kiểm tra chéo qua Gemini AI.";
    const Record verdict{{"verified_by_gemini", true}, {"is_dangerous", dangerous},    {"airway_clear", airway},
                         {"confidence", confidence},   {"diagnosis_vi", diagnosis}, {"corrected_safe_zone_polygon", polygon}};
    {
      std::lock_guard<std::mutex> g(lock);
      last_alert_verify_time_[type] = now;
      last_alert_result_[type] = verdict;
    }
    set_consultation(Record{{"timestamp", now_hms()},
                            {"type", type},
                            {"is_dangerous", dangerous},
                            {"summary_vi", diagnosis},
                            {"confidence", confidence}});
    set_status_text(dangerous ? "CẢNH BÁO ĐÃ XÁC THỰC" : "An toàn (Đã kiểm tra chéo)");
    slog("🩺 Double-Check (" + type + "): dangerous=" + py_bool(dangerous) + " - " + diagnosis);
    return verdict;
  } catch (const std::exception& e) {
    slog(std::string("⚠️ Lỗi gọi Gemini verify_high_risk_alert: ") + e.what() + " -> Kích hoạt FAIL-SAFE!");
    Record v = local("Cảnh báo khẩn cấp: Không thể kiểm tra chéo đám mây, tự động kích hoạt bảo vệ cục bộ!", 75);
    v["corrected_safe_zone_polygon"] = nullptr;
    return v;
  }
}

Record GeminiHybridVerifier::verify_crying_alert(const cv::Mat& mosaic_frame, const Record& cry_telemetry,
                                                 const std::string& baby_pose, const std::atomic<bool>* cancel) {
  // Telemetry of another shape is no measurement of silence: refusing it lets the caller's own
  // rule (a check that fails keeps the alarm on) decide.
  if (!cry_telemetry.is_object())
    throw std::invalid_argument("số đo tiếng khóc phải là một đối tượng JSON, nhận được: " + cry_telemetry.dump());
  const CryTelemetry t = read_telemetry(cry_telemetry);  // a value that is not a number throws
  const bool urgent = t.continuous_seconds >= 6.0 && t.volume_pct >= 2.0;
  const std::string local_state = urgent ? "distress_crying" : "physiological_fussing";

  if (!is_ready() || !verify_alerts_enabled())
    return cry_verdict(urgent, urgent, local_state, 75,
                       urgent ? "Phát hiện tiếng khóc liên tục (AI cục bộ, chưa bật Gemini)."
                              : "Bé ọ ẹ sinh lý trong giấc ngủ (AI cục bộ).",
                       "Ba mẹ quan sát bé qua camera nếu cần.");

  const double now = clock_->now();
  {
    std::lock_guard<std::mutex> g(lock);
    auto r = last_alert_result_.find("cry");
    if (r != last_alert_result_.end()) {
      auto it = last_alert_verify_time_.find("cry");
      const double last = it == last_alert_verify_time_.end() ? 0.0 : it->second;
      const Record& cached = get_value(r->second, "should_alert");
      const double lifetime = (cached.is_boolean() && !cached.get<bool>()) ? 40.0 : 60.0;
      if (now - last < lifetime) {
        Record hit = r->second;
        hit["from_cache"] = true;
        return hit;
      }
    }
  }
  if (const int n = recent_calls(now); n >= 3) {
    slog("⏱️ Global Rate Limiter: Đã có " + std::to_string(n) + " req trong 60s. Tự động chuyển Fallback an toàn!");
    return cry_verdict(urgent, urgent, local_state, 70,
                       urgent ? "Tiếng khóc duy trì (Hệ thống bảo vệ hạn mức Quota)." : "Bé ọ ẹ ngắn (Bảo vệ Quota).",
                       "Ba mẹ quan sát bé qua camera.");
  }
  const std::string jpeg = _encode_frame_jpeg(mosaic_frame, 1024);
  if (jpeg.empty()) {
    const bool long_cry = t.continuous_seconds >= 5.0;
    return cry_verdict(long_cry, long_cry, "unknown", 50, "Không mã hóa được hình ảnh đánh giá.", "Kiểm tra camera.");
  }
  const std::string prompt = crying_prompt(baby_name(), baby_age_months(), t, baby_pose);

  try {
    set_status_text("Đang thẩm định tiếng khóc (Gemini AI)...");
    const std::string text = _call_gemini_resilient({.contents = {GeminiPart::image(jpeg), GeminiPart::text(prompt)},
                                                     .call_type = "alert_verify",
                                                     .json_mode = true,
                                                     .temperature = 0.05,
                                                     .cancel = cancel});
    const Record data = parse_answer(text);
    const bool alert = decisive_flag(data, "should_alert");
    const bool distress = data.contains("is_real_distress") ? truthy(data["is_real_distress"]) : alert;
    const std::string state = data.contains("baby_state") ? py_text(data["baby_state"])
                                                          : (alert ? "distress_crying" : "physiological_fussing");
    const std::string diagnosis =
        data.contains("diagnosis_vi") ? py_text(data["diagnosis_vi"]) : "Đã kiểm tra chéo tiếng khóc qua Gemini AI.";
    const std::string advice =
        data.contains("clinical_advice_vi") ? py_text(data["clinical_advice_vi"]) : "Tiếp tục quan sát bé.";
    const int64_t confidence = data.contains("confidence") ? py_int_value(data["confidence"]) : 90;
    const Record verdict = cry_verdict(alert, distress, state, confidence, diagnosis, advice, true);
    {
      std::lock_guard<std::mutex> g(lock);
      last_alert_verify_time_["cry"] = now;
      last_alert_result_["cry"] = verdict;
    }
    set_consultation(Record{{"timestamp", now_hms()},
                            {"type", "cry"},
                            {"is_dangerous", alert},
                            {"summary_vi", diagnosis},
                            {"confidence", confidence}});
    set_status_text(alert ? "Bé khóc (Đã xác thực)" : "Bé ọ ẹ sinh lý (An toàn)");
    slog(std::string("🩺 Double-Check (cry): alert=") + py_bool(alert) + " [" + state + "] - " + diagnosis);
    return verdict;
  } catch (const std::exception& e) {
    slog(std::string("⚠️ Lỗi gọi Gemini verify_crying_alert: ") + e.what() + " -> Kích hoạt FAIL-SAFE!");
    return cry_verdict(urgent, urgent, local_state, 75,
                       urgent ? "Tiếng khóc duy trì (Không thể kết nối Gemini, kích hoạt bảo vệ an toàn)."
                              : "Bé ọ ẹ cựa mình sinh lý (Fail-safe).",
                       "Ba mẹ quan sát bé qua camera nếu tiếng khóc tiếp tục.");
  }
}

}  // namespace somnara
