// Gemini checks the tracker's own drawings (baby box, crib zone, awake or asleep) and, on the
// parents' demand, finds the crib in one camera picture. Nothing here installs a zone: the tracker
// and the setup routes validate and apply what these operations return.
#include "secondlook/gemini_hybrid_verifier.hpp"
#include "answers.hpp"

#include "common/coords.hpp"
#include "common/log.hpp"
#include "common/pynum.hpp"
#include "common/utf8.hpp"
#include "verifier_log.hpp"

#include <algorithm>
#include <cmath>

namespace somnara {

namespace {

// Models answer coordinates on three scales; pixel values are read against the default 1280 x 720
// frame whatever frame was sent, so every value returned here is a fraction 0.01..0.99.
constexpr double kWidth = 1280.0;
constexpr double kHeight = 720.0;
// The routine wait between automatic audits when the tracker gives no reason to hurry.
constexpr double kTrackingAuditIntervalSec = 120.0;

// float(v): numbers, booleans and texts spelling a number; anything else throws.
double answer_number(const Record& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  const auto d = coord_number(v);
  if (!d || std::isnan(*d)) throw std::invalid_argument("giá trị tọa độ không phải số: " + v.dump());
  return *d;
}

double clean_rounded(const Record& v, bool horizontal) {
  return py_round(normalize_coord(answer_number(v), horizontal ? kWidth : kHeight), 3);
}

std::string audit_prompt(const std::string& safe_zone, const std::string& norm_box, bool detected,
                         const std::string& pose) {
  std::string p = "\n";
  p += "Bạn là Giám sát viên Thị giác Máy tính (AI Tracking & Crib Auto-Calibration Supervisor) của hệ thống "
       "Somnara AI.\n";
  p += "Trên bức ảnh đính kèm, hệ thống AI Local đang vẽ:\n";
  p += "1. Khung viền lớn màu xanh lá cây (Vùng An Toàn Nôi / Tấm Đệm của bé): tọa độ hiện tại [left, top, right, "
       "bottom] = " + safe_zone + ".\n";
  p += "2. Khung chữ nhật màu xanh dương (nhãn \"EM BE\"): tọa độ hiện tại = " + norm_box + " (phát hiện = " +
       py_bool(detected) + ", tư thế = \"" + pose + "\").\n";
  p += "3. Vùng đa giác màu xanh lơ: vùng đo nhịp thở lồng ngực.\n";
  p += "\n";
  p += "QUY TẮC CỐT LÕI (CHỐNG NHẬN NHẦM NGƯỜI LỚN & VẬT DỤNG):\n";
  p += "1. Nếu trong ảnh KHÔNG CÓ EM BÉ (chỉ có người lớn đang ngồi/nằm trên giường, nôi trống có tay/chân/cơ thể "
       "người lớn thò vào, hoặc người lớn đang bế bé ra khỏi khung hình):\n";
  p += "  -> BẮT BUỘC ĐẶT baby_present = false!\n";
  p += "  -> BẮT BUỘC ĐẶT true_baby_box = null!\n";
  p += "  -> BẮT BUỘC ĐẶT true_head_box = null!\n";
  p += "  -> TUYỆT ĐỐI KHÔNG ĐƯỢC NHẬM TAY, ĐÙI, BÀN CHÂN, ĐẦU GỐI CỦA NGƯỜI LỚN THÀNH EM BÉ!\n";
  p += "  -> KHÔNG nhận nhầm gối ôm, gấu bông, chăn cuộn hay hoa văn thảm thành em bé!\n";
  p += "2. Chỉ đặt baby_present = true khi thực sự nhìn thấy đầu và cơ thể của một em bé sơ sinh đang nằm trên "
       "tấm đệm.\n";
  p += "\n";
  p += "Hãy quan sát bức ảnh và tự động kiểm tra + căn chỉnh cả 2 khung này, đồng thời phân biệt bé đang NGỦ hay "
       "đang THỨC:\n";
  p += "A. KIỂM TRA TRACKING CƠ THỂ & TRẠNG THÁI THỨC/NGỦ CỦA EM BÉ:\n";
  p += "- baby_present (boolean): Có thực sự có em bé sơ sinh đang nằm trong ảnh không?\n";
  p += "- is_baby_awake (boolean): true nếu bé đang THỨC (mắt mở nhìn xung quanh, mút tay, đạp chân, ngóc đầu, "
       "chơi đùa); false nếu bé đang NGỦ (mắt nhắm, nằm yên).\n";
  p += "- tracking_accurate (boolean): Khung xanh dương \"EM BE\" có bao đúng cơ thể thật của bé và vùng đo nhịp "
       "thở có nằm trên lồng ngực không?\n";
  p += "- accuracy_score (integer 0-100): Độ chính xác của khung theo dõi hiện tại.\n";
  p += "- true_baby_box ([xmin, ymin, xmax, ymax] từ 0.0 đến 1.0): Khung bao toàn bộ cơ thể bé, null nếu không có "
       "bé.\n";
  p += "- true_head_box ([xmin, ymin, xmax, ymax] từ 0.0 đến 1.0): Khung bao đầu bé, null nếu không có bé.\n";
  p += "- head_direction (\"right\" | \"left\" | \"up\" | \"down\"): Hướng đỉnh đầu của bé đang chỉ về phía nào.\n";
  p += "\n";
  p += "B. KIỂM TRA & TỰ ĐỘNG CĂN CHỈNH KHUNG NÔI / TẤM ĐỆM EM BÉ (SAFE ZONE 3D):\n";
  p += "- crib_zone_accurate (boolean): false nếu khung xanh lá cắt ngang đầu hoặc cổ bé, quá hẹp, hoặc lệch khỏi "
       "tấm đệm trắng của bé.\n";
  p += "- true_safe_zone_polygon: 4 đỉnh từ 0.03 đến 0.97 theo thứ tự [Top-Left, Top-Right, Bottom-Right, "
       "Bottom-Left] bao TRỌN VẸN tấm đệm theo phối cảnh 3D nghiêng. Không cạnh nào được cắt qua đầu hay cơ thể bé, "
       "cạnh trên nằm phía trên đầu và gối, không bao người lớn nằm cạnh bé.\n";
  p += "- true_safe_zone: Khung chữ nhật bao ngoài tấm đệm [left, top, right, bottom] từ 0.03 đến 0.97.\n";
  p += "\n";
  p += "QUY ĐỊNH BẮT BUỘC VỀ ĐỊNH DẠNG TỌA ĐỘ:\n";
  p += "Mọi giá trị x, y, left, top, right, bottom PHẢI là số thực chuẩn hóa từ 0.03 đến 0.97 (ví dụ 0.25, 0.75). "
       "TUYỆT ĐỐI KHÔNG trả về tọa độ pixel lớn hơn 1.0 (ví dụ 270, 750, 1000).\n";
  p += "\n";
  p += "Trả về đúng JSON:\n";
  p += "{\n";
  p += "  \"baby_present\": boolean,\n";
  p += "  \"is_baby_awake\": boolean,\n";
  p += "  \"tracking_accurate\": boolean,\n";
  p += "  \"accuracy_score\": integer,\n";
  p += "  \"true_baby_box\": [float, float, float, float] | null,\n";
  p += "  \"true_head_box\": [float, float, float, float] | null,\n";
  p += "  \"head_direction\": \"right\" | \"left\" | \"up\" | \"down\",\n";
  p += "  \"crib_zone_accurate\": boolean,\n";
  p += "  \"true_safe_zone_polygon\": [[float, float], [float, float], [float, float], [float, float]],\n";
  p += "  \"true_safe_zone\": [float, float, float, float],\n";
  p += "  \"sleep_pose_vi\": \"string\",\n";
  p += "  \"feedback_vi\": \"Nhận xét ngắn gọn 1 câu tiếng Việt về trạng thái Thức/Ngủ, khung Tracking và Khung Nôi\"\n";
  p += "}\n";
  return p;
}

const char* const kCalibrationPrompt =
    "\n"
    "Bạn là Kỹ sư Thị giác Máy tính & Chuyên gia An toàn Nôi Em Bé (AI Crib 3D Calibration Specialist).\n"
    "Hãy phân tích khung hình camera giám sát này và xác định:\n"
    "1. Tọa độ đa giác 4 đỉnh (3D Perspective Quadrilateral) bao quanh TOÀN BỘ tấm đệm / vùng nôi an toàn của em bé "
    "theo góc nhìn phối cảnh 3D nghiêng của camera.\n"
    "QUY TẮC BẮT BUỘC:\n"
    "- Toàn bộ đầu, gối, cơ thể, chăn và gối chặn của bé phải nằm 100% bên trong safe_zone_polygon.\n"
    "- TUYỆT ĐỐI KHÔNG ĐƯỢC để cạnh trên hay bất kỳ cạnh nào cắt ngang qua đầu, cổ hay cơ thể em bé!\n"
    "- Cạnh trên phải nằm cao hơn đỉnh đầu và gối của bé ít nhất 5-8% chiều cao ảnh để chừa khoảng thở an toàn.\n"
    "- Cạnh phải phải vươn qua hết toàn bộ gối và tấm đệm.\n"
    "- Nếu có người lớn nằm cạnh bé trên giường lớn, đa giác chỉ bao tấm đệm / nôi của bé, cạnh trên bám theo mép "
    "đệm và không bao người lớn.\n"
    "safe_zone_polygon: [[x_tl, y_tl], [x_tr, y_tr], [x_br, y_br], [x_bl, y_bl]] theo thứ tự:\n"
    "- Top-Left: góc trên bên trái của tấm đệm / nôi\n"
    "- Top-Right: góc trên bên phải của tấm đệm / nôi\n"
    "- Bottom-Right: góc dưới bên phải của tấm đệm / nôi\n"
    "- Bottom-Left: góc dưới bên trái của tấm đệm / nôi\n"
    "(Tất cả x, y là số float từ 0.02 đến 0.98 chuẩn hóa theo chiều rộng và chiều cao ảnh).\n"
    "2. Tọa độ khung chữ nhật bao ngoài: safe_zone_top, safe_zone_bottom, safe_zone_left, safe_zone_right.\n"
    "3. Danh sách các vật thể đang có trong nôi (gối chặn, gối chống trào, chăn, thú bông...).\n"
    "4. Nhận xét ngắn gọn bằng tiếng Việt về mức độ thông thoáng và an toàn của nôi hiện tại.\n"
    "Trả về đúng định dạng JSON:\n"
    "{\n"
    "  \"safe_zone_polygon\": [[float, float], [float, float], [float, float], [float, float]],\n"
    "  \"safe_zone_top\": float,\n"
    "  \"safe_zone_bottom\": float,\n"
    "  \"safe_zone_left\": float,\n"
    "  \"safe_zone_right\": float,\n"
    "  \"baby_present\": boolean,\n"
    "  \"objects_detected\": [\"danh sách vật thể bằng tiếng Việt\"],\n"
    "  \"safety_advice_vi\": \"Lời khuyên ngắn gọn cho ba mẹ bằng tiếng Việt\"\n"
    "}\n";

}  // namespace

bool GeminiHybridVerifier::should_run_tracking_audit(const AuditReasons& reasons) const {
  if (!is_ready()) return false;
  const double elapsed = clock_->now() - last_tracking_audit_time_.load();
  const double wait = reasons.need_initial_crib_calib ? 15.0
                      : reasons.pose_changed          ? 30.0
                      : reasons.local_uncertain       ? 90.0
                                                      : kTrackingAuditIntervalSec;
  if (elapsed < wait) return false;
  const Record stats = get_usage_stats();  // takes `lock` itself
  if (get_int(stats, "calls_last_1m", 0) >= 2) return false;
  if (get_int(stats, "healthy_models_count", 0) == 0) return false;
  return true;
}

Record GeminiHybridVerifier::last_tracking_audit() const {
  std::lock_guard<std::mutex> g(fields_m_);
  return last_tracking_audit_;
}

Record GeminiHybridVerifier::audit_local_tracking(const cv::Mat& /*raw*/, const cv::Mat& annotated,
                                                  const Record& local_info, const std::atomic<bool>* cancel) {
  // Every audit restarts the automatic wait, whatever becomes of it.
  last_tracking_audit_time_ = clock_->now();
  if (!local_info.is_object()) throw std::invalid_argument("local_info phải là một bản ghi");
  const std::string jpeg = _encode_frame_jpeg(annotated, 768);
  if (jpeg.empty()) return Record{{"audited", false}};

  const Record norm_box = local_info.contains("norm_box") ? local_info["norm_box"]
                                                          : Record::array({0, 0, 0, 0});
  const Record safe_zone = local_info.contains("safe_zone") ? local_info["safe_zone"]
                                                            : Record::array({0.05, 0.08, 0.95, 0.95});
  const bool detected = local_info.contains("baby_detected") && truthy(local_info["baby_detected"]);
  const std::string pose = local_info.contains("sleep_pose") ? py_text(local_info["sleep_pose"]) : "Chưa rõ";
  if (!safe_zone.is_array()) throw std::invalid_argument("safe_zone phải là một danh sách: " + safe_zone.dump());
  Record zone = Record::array();
  for (size_t i = 0; i < safe_zone.size(); ++i) {
    try {
      zone.push_back(clean_rounded(safe_zone[i], i % 2 == 0));
    } catch (const std::invalid_argument&) {
      zone.push_back(0.5);
    }
  }
  const std::string prompt = audit_prompt(py_text(zone), py_text(norm_box), detected, pose);

  try {
    set_status_text("Đang tự động kiểm tra Tracking & Khung Nôi...");
    const std::string text = _call_gemini_resilient({.contents = {GeminiPart::image(jpeg), GeminiPart::text(prompt)},
                                                     .call_type = "tracking_audit",
                                                     .json_mode = true,
                                                     .temperature = 0.05,
                                                     .cancel = cancel});
    const Record data = parse_answer(text);
    auto flag = [&](const char* key, bool def) { return data.contains(key) ? truthy(data[key]) : def; };
    const bool tracking_ok = flag("tracking_accurate", true);
    const bool crib_ok = flag("crib_zone_accurate", true);
    const int64_t score = data.contains("accuracy_score") ? py_int_value(data["accuracy_score"]) : 90;
    const bool present = flag("baby_present", true);
    const bool awake = flag("is_baby_awake", false);
    const std::string feedback =
        data.contains("feedback_vi") ? py_text(data["feedback_vi"]) : "Đã tự động kiểm tra & căn chỉnh khung theo dõi.";
    std::string model;
    {
      std::lock_guard<std::mutex> g(lock);
      model = active_model_;
    }
    const std::string at = now_hms();
    const bool corrected = present && (!(tracking_ok && crib_ok) || score < 78);
    {
      std::lock_guard<std::mutex> g(fields_m_);
      last_tracking_audit_ = Record{{"timestamp", at},          {"baby_present", present},
                                    {"is_baby_awake", awake},    {"tracking_accurate", tracking_ok},
                                    {"crib_zone_accurate", crib_ok}, {"accuracy_score", score},
                                    {"feedback_vi", feedback},   {"corrected", corrected},
                                    {"model_used", model}};
    }
    set_consultation(Record{{"timestamp", at},
                            {"type", "tracking_audit"},
                            {"is_dangerous", false},
                            {"summary_vi", "[Tự động Căn Nôi & Tracking • " + std::to_string(score) + "%] " + feedback},
                            {"confidence", score}});
    set_status_text(tracking_ok && crib_ok ? "Đã tự căn chuẩn (" + std::to_string(score) + "%)"
                                           : "Đã tự động hiệu chỉnh Nôi & Tracking");
    slog("🎯 Tự động Căn Nôi & Tracking (" + model + "): baby_acc=" + py_bool(tracking_ok) +
         ", crib_acc=" + py_bool(crib_ok) + ", awake=" + py_bool(awake) + " (" + std::to_string(score) + "%) -> " +
         feedback);

    Record polygon = nullptr;
    const Record& poly_in = get_value(data, "true_safe_zone_polygon");
    if (poly_in.is_array() && poly_in.size() == 4) {
      polygon = Record::array();
      for (const Record& pt : poly_in) {
        if (!pt.is_array() || pt.size() < 2) throw std::invalid_argument("điểm đa giác không hợp lệ: " + pt.dump());
        polygon.push_back(Record::array({clean_rounded(pt[0], true), clean_rounded(pt[1], false)}));
      }
    }
    Record rect = nullptr;
    const Record& rect_in = get_value(data, "true_safe_zone");
    if (rect_in.is_array() && rect_in.size() == 4) {
      rect = Record::array();
      for (size_t i = 0; i < 4; ++i) rect.push_back(clean_rounded(rect_in[i], i % 2 == 0));
    }
    auto passed = [&](const char* key, Record def) { return data.contains(key) ? data[key] : def; };
    return Record{{"audited", true},
                  {"baby_present", present},
                  {"is_baby_awake", awake},
                  {"tracking_accurate", tracking_ok},
                  {"crib_zone_accurate", crib_ok},
                  {"accuracy_score", score},
                  {"true_baby_box", passed("true_baby_box", nullptr)},
                  {"true_head_box", passed("true_head_box", nullptr)},
                  {"head_direction", passed("head_direction", "up")},
                  {"true_safe_zone", rect},
                  {"true_safe_zone_polygon", polygon},
                  {"sleep_pose_vi", passed("sleep_pose_vi", "Nằm ngửa")},
                  {"feedback_vi", feedback}};
  } catch (const std::exception& e) {
    slog(std::string("Lỗi audit_local_tracking: ") + e.what());
    return Record{{"audited", false}, {"error", e.what()}};
  }
}

Record GeminiHybridVerifier::auto_calibrate_crib(const cv::Mat& frame) {
  if (!is_ready())
    return Record{{"success", false},
                  {"error", "Vui lòng nhập Gemini API Key trong phần Cài đặt trước khi dùng tính năng AI Căn chỉnh Nôi."}};
  const std::string jpeg = _encode_frame_jpeg(frame, 800);
  if (jpeg.empty()) return Record{{"success", false}, {"error", "Không lấy được khung hình từ camera."}};

  try {
    set_status_text("Đang căn chỉnh nôi bằng AI...");
    const std::string text =
        _call_gemini_resilient({.contents = {GeminiPart::image(jpeg), GeminiPart::text(kCalibrationPrompt)},
                                .call_type = "calibration",
                                .json_mode = true,
                                .temperature = 0.1});
    const Record data = parse_answer(text);
    double top, bottom, left, right;
    Record polygon = Record::array();
    const Record& poly_in = get_value(data, "safe_zone_polygon");
    if (poly_in.is_array() && poly_in.size() == 4) {
      std::vector<double> xs, ys;
      for (const Record& pt : poly_in) {
        if (!pt.is_array() || pt.size() < 2) throw std::invalid_argument("góc nôi không hợp lệ: " + pt.dump());
        const double x = clean_rounded(pt[0], true), y = clean_rounded(pt[1], false);
        xs.push_back(x);
        ys.push_back(y);
        polygon.push_back(Record::array({x, y}));
      }
      left = *std::min_element(xs.begin(), xs.end());
      right = *std::max_element(xs.begin(), xs.end());
      top = *std::min_element(ys.begin(), ys.end());
      bottom = *std::max_element(ys.begin(), ys.end());
    } else {
      // A side the model left out or garbled keeps a usual crib's position; not rounded, so the
      // polygon carries the exact values.
      auto clean_side = [&](const char* key, double def, double pixels) {
        try {
          const Record& v = get_value(data, key);
          if (v.is_null()) return def;
          return normalize_coord(answer_number(v), pixels);
        } catch (const std::exception&) {
          return def;
        }
      };
      top = clean_side("safe_zone_top", 0.18, kHeight);
      bottom = clean_side("safe_zone_bottom", 0.95, kHeight);
      left = clean_side("safe_zone_left", 0.15, kWidth);
      right = clean_side("safe_zone_right", 0.92, kWidth);
      polygon = Record::array({Record::array({left, top}), Record::array({right, top}), Record::array({right, bottom}),
                               Record::array({left, bottom})});
    }
    set_status_text("Đã căn chỉnh nôi thành công");
    const Record zone{{"top", py_round(top, 3)},
                      {"bottom", py_round(bottom, 3)},
                      {"left", py_round(left, 3)},
                      {"right", py_round(right, 3)},
                      {"polygon", polygon}};
    return Record{{"success", true},
                  {"safe_zone", zone},
                  {"baby_present", data.contains("baby_present") ? truthy(data["baby_present"]) : true},
                  {"objects_detected", data.contains("objects_detected") ? data["objects_detected"] : Record::array()},
                  {"safety_advice_vi", data.contains("safety_advice_vi")
                                           ? py_text(data["safety_advice_vi"])
                                           : "Đã tự động căn chỉnh vùng an toàn 3D theo lòng nôi."}};
  } catch (const std::exception& e) {
    const std::string t = e.what();
    if (t.find("429") != std::string::npos || t.find("RESOURCE_EXHAUSTED") != std::string::npos)
      return Record{{"success", false},
                    {"error", "Khóa Gemini API đã chạm hạn mức Free (20 lượt/ngày). Khung 3D đã được hiệu chỉnh tối ưu "
                              "sẵn, hoặc ba mẹ có thể bấm 'Chỉnh Tay' để tinh chỉnh 4 góc."}};
    return Record{{"success", false}, {"error", "Lỗi Gemini AI: " + utf8_cut(t, 120)}};
  }
}

}  // namespace somnara
