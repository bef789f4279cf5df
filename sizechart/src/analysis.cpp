// The one stored growth commentary: made here by local rules, or handed in from outside.
#include "common/config_store.hpp"
#include "common/json_file.hpp"
#include "common/log.hpp"
#include "common/pynum.hpp"
#include "fields.hpp"
#include "sizechart/size_chart.hpp"
#include "sizechart/who_table.hpp"

#include <optional>
#include <stdexcept>

namespace somnara {

using sizechart_detail::date_text;
using sizechart_detail::real_field;
using sizechart_detail::signed_text;
using sizechart_detail::value_text;

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether `text` names this weight in kilograms: "6.5 kg", but not "16.5 kg" or "1.6.5 kg".
bool mentions_weight(const std::string& text, const std::string& weight) {
  const std::string needle = weight + " kg";
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) {
    if (pos == 0 || (!is_digit(text[pos - 1]) && text[pos - 1] != '.')) return true;
  }
  return false;
}

// The stored analysis as it is, or an empty record when there is none to show.
Record stored_or_empty(const fs::path& path) {
  JsonRead r = read_json_file(path);
  if (r.ok() && r.value.is_object()) return r.value;
  return Record::object();
}

// A name or gender from config.json: the default for anything but text (absent, null, or a hand edit
// that left a number, list or record there), as the care pages read it.
std::string config_text(const Record& cfg, const char* key, std::string_view def) {
  const Record& v = get_value(cfg, key);
  return v.is_string() ? v.get<std::string>() : std::string(def);
}

// The birth date config.json gives: "" (not known) for anything but text, as the care pages read it.
std::string config_birth_date(const Record& cfg) {
  const Record& v = get_value(cfg, "baby_birth_date");
  return v.is_string() ? v.get<std::string>() : std::string();
}

}  // namespace

void SizeChart::save_ai_analysis(const Record& analysis) {
  std::lock_guard lock(mutex_);
  save_analysis_locked(analysis);
}

void SizeChart::save_analysis_locked(const Record& analysis) {
  if (!analysis.is_object()) throw std::invalid_argument("save_ai_analysis: the analysis must be a record");
  if (analysis.empty()) return;
  // Advisory: a failed write is printed and the caller carries on.
  if (auto err = write_json_atomic(ai_path(), analysis)) log_line("SizeChart", "Lỗi lưu baby_growth_ai.json: " + *err);
}

Record SizeChart::generate_instant_ai_summary(std::string_view birth_date, std::string_view gender,
                                              std::string_view baby_name) {
  std::lock_guard lock(mutex_);
  return summary_locked(birth_date, gender, baby_name);
}

Record SizeChart::summary_locked(std::string_view birth_date, std::string_view gender, std::string_view name_view) {
  const Record latest = latest_locked();
  if (latest.is_null()) return stored_or_empty(ai_path());
  // Without the baby's birth date there is no WHO row to compare with: no commentary at all.
  if (!known_birth_date(birth_date, today())) return Record::object();
  const std::string baby_name(name_view);

  const double w = real_field(latest, "weight_kg", 3.5);
  const double h = real_field(latest, "height_cm", 52.0);
  const std::string w_text = py_str(w), h_text = py_str(h);
  const std::string curr_date = get_value(latest, "date").is_string() ? date_text(latest) : iso_date(today());

  int64_t days_gap = 15;
  int64_t weight_gain_g = 0;
  double height_gain_cm = 0.0;
  std::string velocity = "Số đo ghi nhận ngày " + curr_date + ": " + w_text + " kg, " + h_text + " cm";
  if (records_.size() > 1) {
    // Each step keeps what it set; a step that fails (a previous weight of null, say) leaves the
    // rest at their defaults.
    try {
      const Record& prev = records_[records_.size() - 2];
      const Date d_c = parse_date(curr_date).value_or(today());
      const Date d_p = parse_date(date_text(prev)).value_or(add_days(d_c, -15));
      days_gap = std::max<int64_t>(1, days_between(d_p, d_c));
      const double p_w = real_field(prev, "weight_kg", w);
      const double p_h = real_field(prev, "height_cm", h);
      weight_gain_g = py_round_int((w - p_w) * 1000);
      height_gain_cm = py_round(h - p_h, 1);
      const double per_day = py_round(static_cast<double>(weight_gain_g) / static_cast<double>(days_gap), 1);
      velocity = signed_text(std::to_string(weight_gain_g)) + "g (" + py_str(per_day) + "g/ngày), " +
                 signed_text(py_str(height_gain_cm)) + "cm trong " + std::to_string(days_gap) + " ngày";
    } catch (const std::exception&) {
    }
  }

  const WhoRowChoice choice = choose_who_row(calculate_exact_age(birth_date, today()), gender);
  const WhoStandardRow& row = *choice.row;
  const std::string median = py_str(row.weight_median), lower = py_str(row.weight_lower),
                    upper = py_str(row.weight_upper);
  std::string badge, comparison;
  const bool inside = w >= row.weight_lower && w <= row.weight_upper;
  if (w < row.weight_lower) {
    badge = "⚠️ Cần theo dõi thêm (Dưới dải an toàn WHO)";
    comparison = "Cân nặng hiện tại " + w_text + " kg tiệm cận ngưỡng dưới so với trung vị WHO (" + median +
                 " kg). Dải tiêu chuẩn khuyến nghị an toàn của WHO cho độ tuổi này là từ " + lower + " đến " + upper +
                 " kg.";
  } else if (w > row.weight_upper) {
    badge = "🌟 Phát triển vượt trội so với chuẩn WHO";
    comparison = "Cân nặng hiện tại " + w_text + " kg phát triển vượt mức trung vị WHO (" + median +
                 " kg). Dải tiêu chuẩn an toàn của WHO cho độ tuổi này là từ " + lower + " đến " + upper + " kg.";
  } else {
    badge = "✅ Nằm Trong Ngưỡng An Toàn WHO";
    comparison = "Cân nặng " + w_text + " kg và chiều cao " + h_text +
                 " cm nằm trọn vẹn trong vùng an toàn theo Tiêu chuẩn Tăng trưởng Trẻ em của Tổ chức Y tế Thế giới "
                 "(WHO: " +
                 lower + " - " + upper + " kg, chiều dài " + py_str(row.length_lower) + " - " +
                 py_str(row.length_upper) + " cm, mức trung vị " + median +
                 " kg). Thể trạng của bé hoàn toàn an toàn và đạt chuẩn quốc tế.";
  }
  const int64_t milk_need = py_int(w * 150);

  Record a = Record::object();
  a["analyzed_at"] = format_local(clock_->now(), "%H:%M - %d/%m/%Y");
  a["days_gap"] = days_gap;
  a["weight_gain_g"] = weight_gain_g;
  a["height_gain_cm"] = height_gain_cm;
  a["velocity_str"] = velocity;
  a["status_badge"] = badge;
  // The texts follow the band: a weight outside it is never called safe.
  a["velocity_evaluation_vi"] = baby_name + " hiện đạt cân nặng " + w_text + " kg và chiều cao " + h_text + " cm (" +
                                velocity + ")." +
                                (inside ? " Thể trạng của bé nằm trọn trong dải phát triển sinh lý an toàn theo quy "
                                          "chuẩn WHO, hấp thu dinh dưỡng tốt và tăng trưởng đều đặn."
                                        : " Cân nặng của bé đang nằm ngoài dải an toàn của WHO cho độ tuổi này; ba mẹ "
                                          "nên đo lại và trao đổi với bác sĩ Nhi ở lần khám tới.");
  a["who_percentile_comparison_vi"] = comparison;
  a["recommendations_vi"] = Record::array({
      "Duy trì tổng lượng sữa mẹ hoặc sữa công thức khoảng " + std::to_string(milk_need) +
          " ml/ngày (140 - 160 ml/kg/ngày theo khuyến cáo dinh dưỡng Nhi khoa), chia đều các cữ bú.",
      "Tập cho bé nằm sấp có kiểm soát (Tummy Time) 3 - 5 phút mỗi ngày khi bé thức để rèn luyện cơ cổ và vai theo "
      "khuyến cáo AAP.",
      "Bổ sung đều đặn 400 IU Vitamin D3 mỗi buổi sáng để hỗ trợ hấp thu canxi và hoàn thiện khung xương.",
  });
  a["doctor_quote_vi"] = inside ? "Thể trạng của " + baby_name +
                                     " đang phát triển rất tốt trong ngưỡng an toàn chuẩn WHO. Ba mẹ hoàn toàn yên tâm "
                                     "duy trì cữ bú và nếp sinh hoạt đều đặn cho con nhé!"
                               : "Ba mẹ theo dõi sát cân nặng của " + baby_name +
                                     " và hỏi ý kiến bác sĩ Nhi để có hướng dinh dưỡng phù hợp nhé!";
  a["model_used"] = "Chuẩn Tăng Trưởng Trẻ Em WHO (World Health Organization)";
  save_analysis_locked(a);
  return a;
}

Record SizeChart::get_latest_ai_analysis() {
  std::lock_guard lock(mutex_);
  return latest_analysis_locked();
}

Record SizeChart::latest_analysis_locked(std::optional<std::string_view> birth_date) {
  const Record latest = latest_locked();
  if (latest.is_null()) return stored_or_empty(ai_path());

  // config.json is read only when needed: a caller that gives the birth date saves the read while
  // the stored analysis still stands.
  std::optional<ConfigLoad> cfg;
  auto baby = [&](const char* key, std::string_view def) {
    if (!cfg) cfg = ConfigStore::load(install_dir_ / "config.json");
    return cfg->ok() ? config_text(cfg->config, key, def) : std::string(def);
  };
  std::string birth;
  if (birth_date) {
    birth = *birth_date;
  } else {
    cfg = ConfigStore::load(install_dir_ / "config.json");
    if (cfg->ok()) birth = config_birth_date(cfg->config);
  }
  // No verdict, stored or fresh, stands for a baby whose age is not known.
  if (!known_birth_date(birth, today())) return Record::object();

  // The stored analysis stands while it still speaks of the newest weight.
  JsonRead stored = read_json_file(ai_path());
  if (stored.ok() && stored.value.is_object()) {
    const Record& said = get_value(stored.value, "velocity_evaluation_vi");
    if (said.is_string() && mentions_weight(said.get<std::string>(), value_text(latest, "weight_kg")))
      return stored.value;
  }
  const std::string name = baby("baby_name", sizechart_defaults::kBabyName);
  const std::string gender = baby("baby_gender", sizechart_defaults::kGender);
  return summary_locked(birth, gender, name);
}

}  // namespace somnara
