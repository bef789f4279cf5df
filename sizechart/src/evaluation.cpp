// Judging the newest measurement against the WHO table, and the reminder to measure again.
#include "common/pynum.hpp"
#include "fields.hpp"
#include "sizechart/size_chart.hpp"
#include "sizechart/who_table.hpp"

namespace somnara {

using sizechart_detail::date_text;
using sizechart_detail::number_field;
using sizechart_detail::signed_text;

namespace {

struct Band {
  const char* status;
  const char* color;
};

// Strict comparisons: a value equal to a limit is inside the band.
Band band(double value, double lower, double upper, Band below, Band above, Band inside) {
  if (value < lower) return below;
  if (value > upper) return above;
  return inside;
}

std::string range_text(double lower, double upper, const char* unit) {
  return py_str(lower) + " - " + py_str(upper) + " " + unit;
}

}  // namespace

std::string SizeChart::growth_velocity_locked(const Record& latest) const {
  if (records_.size() < 2) return "";
  const Record& prev = records_[records_.size() - 2];
  const auto prev_date = parse_date(date_text(prev));
  const auto last_date = parse_date(date_text(latest));
  if (!prev_date || !last_date || days_between(*prev_date, *last_date) <= 0) return "";
  const int64_t gap = days_between(*prev_date, *last_date);
  const double weight_gain = number_field(latest, "weight_kg", 0.0) - number_field(prev, "weight_kg", 0.0);
  const double length_gain = number_field(latest, "height_cm", 0.0) - number_field(prev, "height_cm", 0.0);
  return "Tăng " + signed_text(py_fixed(weight_gain * 1000, 0)) + "g và " + signed_text(py_fixed(length_gain, 1)) +
         "cm trong " + std::to_string(gap) + " ngày";
}

Record SizeChart::evaluate_growth(std::string_view birth_date, std::string_view gender) {
  std::lock_guard lock(mutex_);
  const Record latest = latest_locked();
  if (latest.is_null()) return Record{{"has_data", false}};
  const std::string velocity = growth_velocity_locked(latest);
  if (!known_birth_date(birth_date, today())) {
    // The measurements as entered; bands and verdicts wait for the birth date.
    Record out = Record::object();
    out["has_data"] = true;
    out["latest_record"] = latest;
    out["needs_birth_date"] = true;
    out["growth_velocity"] = velocity;
    out["history"] = records_;
    return out;
  }

  const AgeInfo age = calculate_exact_age(birth_date, today());
  const WhoRowChoice choice = choose_who_row(age, gender);
  const WhoStandardRow& row = *choice.row;

  const double weight = number_field(latest, "weight_kg", 0.0);
  const double length = number_field(latest, "height_cm", 0.0);
  const Band w = band(weight, row.weight_lower, row.weight_upper, {"Nhẹ cân so với chuẩn WHO", "amber"},
                      {"Vượt trên chuẩn WHO (+2SD)", "cyan"}, {"Đạt chuẩn trung vị WHO (Rất tốt)", "emerald"});
  const Band l = band(length, row.length_lower, row.length_upper, {"Thấp hơn chuẩn WHO (-2SD)", "amber"},
                      {"Cao vượt trội so với chuẩn WHO", "cyan"},
                      {"Phát triển chiều cao lý tưởng (Chuẩn WHO)", "emerald"});

  Record who = Record::object();
  who["month"] = choice.month;
  who["weight_median"] = row.weight_median;
  who["weight_range"] = range_text(row.weight_lower, row.weight_upper, "kg");
  who["length_median"] = row.length_median;
  who["length_range"] = range_text(row.length_lower, row.length_upper, "cm");
  who["citation"] = "Tiêu chuẩn Tăng trưởng Trẻ em của Tổ chức Y tế Thế giới (WHO Child Growth Standards)";

  Record out = Record::object();
  out["has_data"] = true;
  out["latest_record"] = latest;
  out["age_info"] = age.to_json();
  out["gender"] = choice.sex_key == "boy" ? "Bé Trai" : "Bé Gái";
  out["who_standards"] = std::move(who);
  out["weight_status"] = w.status;
  out["weight_color"] = w.color;
  out["length_status"] = l.status;
  out["length_color"] = l.color;
  out["growth_velocity"] = velocity;
  out["history"] = records_;
  out["ai_analysis"] = latest_analysis_locked(birth_date);
  return out;
}

Record SizeChart::should_trigger_monthly_reminder() {
  std::lock_guard lock(mutex_);
  const Date now = today();
  const Record latest = latest_locked();
  if (latest.is_null()) {
    Record r = Record::object();
    r["needs_reminder"] = true;
    r["reason"] = "Chưa có thông số cân nặng chiều cao ban đầu của bé.";
    r["days_since_last"] = 999;
    return r;
  }
  const Record& stored_date = get_value(latest, "date");
  const auto last = parse_date(date_text(latest));
  const int64_t days = last ? days_between(*last, now) : 999;
  const std::string days_text = std::to_string(days);

  Record r = Record::object();
  if (static_cast<unsigned>(now.day()) == 1 && days >= 15) {
    r["needs_reminder"] = true;
    r["reason"] = "Hôm nay là mùng 1 đầu tháng (" + dmy_date(now) +
                  "). Đã đến kỳ cập nhật Chiều cao & Cân nặng tháng mới cho bé!";
  } else if (days >= 30) {
    const std::string when = stored_date.is_string() ? stored_date.get<std::string>() : "chưa rõ ngày";
    r["needs_reminder"] = true;
    r["reason"] = "Đã " + days_text + " ngày kể từ lần ghi nhận gần nhất (" + when +
                  "). Hãy cập nhật số đo mới để theo dõi tăng trưởng của bé nhé!";
  } else {
    r["needs_reminder"] = false;
    r["reason"] = "Đã cập nhật cách đây " + days_text + " ngày.";
  }
  r["days_since_last"] = days;
  r["last_date"] = stored_date;
  return r;
}

}  // namespace somnara
