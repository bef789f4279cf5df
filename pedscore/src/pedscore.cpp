#include "pedscore/pedscore.hpp"

#include "common/pynum.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace somnara {

namespace {

// The badge of a band.
struct Band {
  const char* color;
  const char* symbol;
};

constexpr Band kGreen{"success", "🟢"};
constexpr Band kYellow{"warning", "🟡"};
constexpr Band kRed{"danger", "🔴"};
constexpr Band kGrey{"secondary", "⚪"};

ClinicalVerdict verdict(const char* value_key, Record value, const Band& band, const char* status,
                        const char* status_vi, const char* range, const char* citation, std::string meaning) {
  return Record{{value_key, std::move(value)},   {"status", status},          {"status_vi", status_vi},
                {"badge_color", band.color},     {"badge_symbol", band.symbol}, {"benchmark_range", range},
                {"citation", citation},          {"clinical_meaning_vi", std::move(meaning)}};
}

}  // namespace

ClinicalVerdict evaluate_whimper_count(int64_t count, int64_t /*age_days*/) {
  if (count < 0) count = 0;
  const std::string n = std::to_string(count);
  const char* range = "15 - 35 lần / 24h";
  const char* citation = "Chuẩn AAP & Nelson Pediatrics (Ngủ động REM sơ sinh)";
  if (count <= 35) {
    std::string meaning;
    if (count == 0)
      meaning = "Bé có chu kỳ ngủ rất êm ái hoặc cữ theo dõi ngắn. Các tiếng ọ ẹ chuyển giấc là hoàn toàn bình "
                "thường khi bé lớn dần.";
    else if (count < 15)
      meaning = "Ghi nhận " + n + " lần ọ ẹ ngắn (< 4s). Bé tự xoa dịu rất tốt, giấc ngủ ổn định và không cần ba mẹ can thiệp.";
    else
      meaning = "Ghi nhận " + n +
                " lần ọ ẹ ngắn (< 4s), nằm hoàn hảo trong ngưỡng sinh lý 15 - 35 lần/ngày. Phản ánh não bộ đang phát "
                "triển kết nối synap tích cực trong pha ngủ động REM.";
    return verdict("count", count, kGreen, "NORMAL", "Bình thường (Sinh lý REM lành tính)", range, citation, meaning);
  }
  if (count <= 50)
    return verdict("count", count, kYellow, "BORDERLINE", "Tăng nhẹ / Cần theo dõi môi trường", range, citation,
                   "Ghi nhận " + n +
                       " lần ọ ẹ. Bé cựa mình nhiều hơn trung bình, thường do đầy hơi chướng bụng, tã ướt hoặc nhiệt "
                       "độ phòng chưa tối ưu (chuẩn phòng ngủ sơ sinh: 24-26°C).");
  return verdict("count", count, kRed, "ELEVATED", "Tăng cao / Cần phân biệt thở rên", range, citation,
                 "Ghi nhận " + n +
                     " lần ọ ẹ/rên rỉ. Ba mẹ cần quan sát kỹ: nếu bé thở rên liên tục theo từng nhịp thở ra "
                     "(expiratory grunting), phập phồng cánh mũi hoặc sốt, hãy đưa bé đi khám Nhi ngay.");
}

ClinicalVerdict evaluate_cough_count(int64_t count, int64_t /*age_days*/) {
  if (count < 0) count = 0;
  const std::string n = std::to_string(count);
  const char* range = "≤ 10 lần / 24h (Rải rác)";
  const char* citation = "Chuẩn BTS (Anh) & CHEST (Hoa Kỳ)";
  if (count <= 10) {
    const std::string meaning =
        count == 0 ? "Hệ thống không ghi nhận cơn ho hay tiếng thở dốc nào. Đường thở của bé thông thoáng, hoàn toàn "
                     "khỏe mạnh."
                   : "Ghi nhận " + n +
                         " lần ho rải rác. Theo chuẩn Hội Lồng ngực Anh (BTS) và CHEST, trẻ sơ sinh ho từ 1 - 10 "
                         "lần/ngày là phản xạ sinh lý tự nhiên bình thường để làm sạch bụi và dịch hầu họng.";
    return verdict("count", count, kGreen, "NORMAL", "Bình thường (Phản xạ sinh lý sạch đường thở)", range, citation,
                   meaning);
  }
  if (count <= 20)
    return verdict("count", count, kYellow, "BORDERLINE", "Lưu tâm nhẹ / Theo dõi trào ngược sau bú", range, citation,
                   "Ghi nhận " + n +
                       " cơn ho. Tần suất ho tăng nhẹ, thường liên quan đến trào ngược dạ dày thực quản sinh lý (GER) "
                       "hoặc bú quá no/bú nhanh. Ba mẹ cần vỗ ợ hơi kỹ 15-20 phút sau bú và giữ đầu cao 15-30 độ.");
  return verdict("count", count, kRed, "ABNORMAL", "Bất thường / Cần khám Bác sĩ Nhi khoa", range, citation,
                 "Ghi nhận " + n +
                     " cơn ho (vượt ngưỡng an toàn > 20 lần/ngày). Cảnh báo nguy cơ viêm phế quản, viêm tiểu phế quản "
                     "hoặc hít sặc sữa. Cần đưa bé đi khám nếu ho thành cơn đỏ mặt, có đờm khò khè hoặc sốt.");
}

ClinicalVerdict evaluate_choke_count(int64_t count) {
  if (count < 0) count = 0;
  const char* range = "0 lần";
  const char* citation = "Chuẩn an toàn cấp cứu AHA & AAP";
  if (count == 0)
    return verdict("count", count, kGreen, "SAFE", "An toàn tuyệt đối (0 lần)", range, citation,
                   "Hệ thống ghi nhận 0 lần sự cố tắc nghẽn đường thở do sặc sữa. Phản xạ nuốt và đường thở của bé "
                   "được bảo vệ tối ưu.");
  return verdict("count", count, kRed, "EMERGENCY", "Báo động khẩn cấp (Nguy cơ sặc sữa)", range, citation,
                 "Hệ thống phát hiện " + std::to_string(count) +
                     " lần bé có dấu hiệu ho sặc hoặc trào dịch nghi sặc sữa. Ba mẹ cần tuân thủ ngay phác đồ sơ cứu "
                     "5 lần vỗ lưng : 5 lần ấn ngực của AHA!");
}

ClinicalVerdict evaluate_respiration(double bpm, int64_t /*age_months*/) {
  const double rate = py_round(bpm, 1);
  const std::string r = py_fixed(rate, 1);
  const char* range = "30 - 60 BPM (Chuẩn sơ sinh WHO)";
  const char* citation = "Tổ chức Y tế Thế giới (WHO IMCI) & AAP";
  // Below 20 (the tracker's 0) or not a number at all, the rate was not measured: no figure and no
  // judgement on it.
  if (!(rate >= 20))
    return verdict("bpm", Record(nullptr), kGrey, "UNMEASURED", "Chưa đo được", range, citation,
                   "Nhịp thở chưa đo được: camera chưa đo được vùng ngực của bé (góc quay, bé nằm ngoài khoảng quét "
                   "hoặc camera không theo dõi), nên không có đánh giá về hô hấp.");
  if (rate >= 30 && rate <= 60)
    return verdict("bpm", rate, kGreen, "NORMAL", "Nhịp thở chuẩn sơ sinh (30 - 60 BPM)", range, citation,
                   "Nhịp thở quang học đạt " + r +
                       " BPM, nằm trong khoảng sinh lý tối ưu 30 - 60 lần/phút của trẻ sơ sinh theo chuẩn WHO.");
  if (rate > 60)
    return verdict("bpm", rate, kRed, "TACHYPNEA", "Thở nhanh (Tachypnea > 60 BPM)", range, citation,
                   "Nhịp thở quang học đo được " + r +
                       " BPM (vượt ngưỡng 60 lần/phút). Theo WHO, thở nhanh liên tục khi ngủ yên là dấu hiệu chỉ điểm "
                       "viêm phế quản phổi hoặc sốt, cần theo dõi sát.");
  return verdict("bpm", rate, kYellow, "BRADYPNEA", "Nhịp thở chậm sinh lý", range, citation,
                 "Nhịp thở " + r + " BPM khi bé đang ngủ sâu, cần đối chiếu với cử động lồng ngực thực tế.");
}

DailyHealthVerdict evaluate_full_daily_health(const DailyHealthInput& in) {
  Record whimper = evaluate_whimper_count(in.whimper_count, in.age_days);
  Record cough = evaluate_cough_count(in.cough_count, in.age_days);
  Record choke = evaluate_choke_count(in.choke_count);
  Record respiration = evaluate_respiration(in.avg_bpm);
  const auto is = [](const Record& v, const char* status) { return v["status"] == status; };
  const char* overall = "TỐT";
  const char* color = "success";
  if (is(choke, "EMERGENCY") || is(cough, "ABNORMAL") || is(respiration, "TACHYPNEA")) {
    overall = "CẦN CHÚ Ý Y TẾ";
    color = "danger";
  } else if (is(whimper, "BORDERLINE") || is(cough, "BORDERLINE")) {
    overall = "THEO DÕI SINH LÝ";
    color = "warning";
  }
  return Record{{"whimper", std::move(whimper)}, {"cough", std::move(cough)}, {"choke", std::move(choke)},
                {"respiration", std::move(respiration)}, {"overall_status", overall}, {"overall_color", color}};
}

int64_t integer_argument(const Record& value, const char* name) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) {
    const double v = value.get<double>();
    // Beyond what a count can be: refused rather than wrapped.
    if (!std::isfinite(v) || std::fabs(v) >= 9.2e18)
      throw std::invalid_argument(std::string(name) + " is out of range");
    return py_int(v);
  }
  throw std::invalid_argument(std::string(name) + " must be a number, got " + dump_compact(value));
}

double real_argument(const Record& value, const char* name) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  throw std::invalid_argument(std::string(name) + " must be a number, got " + dump_compact(value));
}

DailyHealthInput daily_health_input(const Record& args) {
  if (!args.is_object()) throw std::invalid_argument("the daily verdict's arguments must be a JSON object");
  const auto required = [&](const char* name) -> const Record& {
    auto it = args.find(name);
    if (it == args.end()) throw std::invalid_argument(std::string("missing argument ") + name);
    return *it;
  };
  for (auto it = args.begin(); it != args.end(); ++it) {
    const std::string& key = it.key();
    if (key != "whimper_count" && key != "cough_count" && key != "choke_count" && key != "avg_bpm" &&
        key != "age_days")
      throw std::invalid_argument("unknown argument " + key);
  }
  DailyHealthInput in;
  in.whimper_count = integer_argument(required("whimper_count"), "whimper_count");
  in.cough_count = integer_argument(required("cough_count"), "cough_count");
  in.choke_count = integer_argument(required("choke_count"), "choke_count");
  // null: the rate was not measured.
  const Record& bpm = required("avg_bpm");
  in.avg_bpm = bpm.is_null() ? std::numeric_limits<double>::quiet_NaN() : real_argument(bpm, "avg_bpm");
  if (auto it = args.find("age_days"); it != args.end()) in.age_days = integer_argument(*it, "age_days");
  return in;
}

}  // namespace somnara
