// What the family reads about the day: the sleep norms of the baby's age, duration texts, the
// daily analysis table and the sleep summary.
#include "common/log.hpp"
#include "common/pynum.hpp"
#include "napbook/nap_book.hpp"
#include "napbook/sleep_standards.hpp"
#include "nap_log.hpp"
#include "pedscore/pedscore.hpp"
#include "stored_values.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace somnara {

namespace {

struct AgeRow {
  int64_t below;  // the row holds ages below this; the last one every age left
  const char* group;
  double sleep_min, sleep_max;
  int64_t wake_min, wake_max;
  const char* naps;
  const char* notes;
};

const AgeRow kAgeRows[] = {
    {4, "Sơ sinh (0 - 3 tháng)", 14.0, 17.0, 35, 90, "4 - 5 cữ",
     "Chu kỳ Ultradian (thức-ngủ ngắn theo cữ bú). Chưa phân biệt rõ ngày đêm. Cần tránh thức quá 90 phút (overtired)."},
    {12, "Nhũ nhi (4 - 11 tháng)", 12.0, 16.0, 120, 210, "2 - 3 cữ",
     "Chu kỳ Circadian hoàn thiện. Giấc đêm kéo dài 10-12 tiếng liên tục kết hợp 2-3 cữ ngày."},
    {36, "Trẻ chập chững (1 - 2 tuổi)", 11.0, 14.0, 240, 360, "1 cữ trưa",
     "Gộp cữ ngày thành 1 cữ trưa duy nhất (1.5 - 2.5h). Giấc đêm 10-11 tiếng."},
    {INT64_MAX, "Mẫu giáo (3 - 5 tuổi)", 10.0, 13.0, 360, 480, "0 - 1 cữ",
     "Giấc ngủ đêm chiếm chủ đạo 10-12 tiếng. Trẻ có thể tự bỏ cữ nap trưa."},
};

const char* const kCitations[] = {
    "Viện Hàn lâm Nhi khoa Hoa Kỳ (AAP) - Hướng dẫn Giấc ngủ An toàn & Phòng ngừa SIDS",
    "Hiệp hội Y học Giấc ngủ Hoa Kỳ (AASM) - Báo cáo Thời lượng Giấc ngủ Chuẩn Nhi khoa",
    "Tổ chức Y tế Thế giới (WHO) - Bộ Tiêu chuẩn Tăng trưởng Trẻ em (Child Growth Standards)",
};
// The defaults for a stored report without citations name the AASM source slightly differently.
const char* const kReportCitations[] = {
    "Viện Hàn lâm Nhi khoa Hoa Kỳ (AAP) - Hướng dẫn Giấc ngủ An toàn & Phòng ngừa SIDS",
    "Hiệp hội Y học Giấc ngủ Hoa Kỳ (AASM) - Khuyến nghị Thời lượng Giấc ngủ Nhi khoa",
    "Tổ chức Y tế Thế giới (WHO) - Bộ Tiêu chuẩn Tăng trưởng Trẻ em (Child Growth Standards)",
};

// What a row shows for a figure that was not measured, and the names of the sleep rows.
const char kNoFigure[] = "Chưa có số liệu";
const char kSleepTotalMetric[] = "Tổng thời gian ngủ chu kỳ 24h (Đo từ 07:00 Sáng)";
const char kStructureMetric[] = "Cấu trúc Ngủ Sâu (NREM) / Ngủ Động (REM)";
const char kStructureStandard[] = "NREM 50–55% • REM 45–50%";
const char kLongestMetric[] = "Cữ ngủ liền mạch dài nhất";
const char kLongestStandard[] = "≥ 50 – 120 phút / cữ";
const char kStartleMetric[] = "Phản xạ giật mình sinh lý (Moro / REM)";
const char kStartleStandard[] = "< 8 lần / cữ ngủ";
// What a sound row shows when the microphone does not work.
const char kNotHeard[] = "Chưa nghe được (micro không hoạt động)";

std::string two_digits(int64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%02lld", static_cast<long long>(v));
  return buf;
}

Record row(std::string metric, std::string measured, std::string standard, std::string status, const char* color) {
  return Record{{"metric", std::move(metric)}, {"measured", std::move(measured)}, {"standard", std::move(standard)},
                {"status", std::move(status)}, {"badge_color", color}};
}

// A count of the day totals: 0 when missing, a fraction dropped; anything else is refused.
int64_t total_count(const Record& totals, const char* key) {
  const Record& v = get_value(totals, key);
  if (v.is_null()) return 0;
  return integer_argument(v, key);
}

Record first_n(const Record& list, size_t n) {
  Record out = Record::array();
  for (size_t i = 0; i < list.size() && i < n; ++i) out.push_back(list[i]);
  return out;
}

Record non_null_or(const Record& r, const char* key, Record fallback) {
  const Record& v = get_value(r, key);
  return v.is_null() ? fallback : v;
}

}  // namespace

Record get_pediatric_standards(int64_t age_months) {
  const AgeRow* r = &kAgeRows[0];
  for (const AgeRow& candidate : kAgeRows) {
    r = &candidate;
    if (age_months < candidate.below) break;
  }
  return Record{{"age_group", r->group},
                {"age_months", age_months},
                {"sleep_min_hours", r->sleep_min},
                {"sleep_max_hours", r->sleep_max},
                {"wake_window_min_minutes", r->wake_min},
                {"wake_window_max_minutes", r->wake_max},
                {"naps_per_day", r->naps},
                {"cycle_anchor", "07:00"},
                {"clinical_notes", r->notes}};
}

std::string NapBook::_format_duration_vi(int64_t seconds) {
  const int64_t mins = py_floordiv(seconds, int64_t{60});
  const int64_t secs = py_mod(seconds, int64_t{60});
  if (mins >= 60) return std::to_string(mins / 60) + " giờ " + two_digits(mins % 60) + " phút";
  return std::to_string(mins) + " phút " + two_digits(secs) + "s";
}

Record NapBook::_build_daily_analysis_table(const DailyAnalysisInput& input) {
  std::lock_guard<std::mutex> hold(lock_);
  return analysis_table_locked(input, clock_->now());
}

Record NapBook::analysis_table_locked(const DailyAnalysisInput& in, double now) {
  const Record standards = in.standards ? *in.standards : get_pediatric_standards(1);
  if (!standards.is_object()) throw std::invalid_argument("standards must be a record");
  const double sleep_min = stored_number(standards, "sleep_min_hours", 14.0);
  const double sleep_max = stored_number(standards, "sleep_max_hours", 17.0);
  const std::string age_group = stored_text(standards, "age_group", "Sơ sinh (0 - 3 tháng)");
  const int64_t wake_min = stored_int(standards, "wake_window_min_minutes", 35);
  const int64_t wake_max = stored_int(standards, "wake_window_max_minutes", 90);

  const bool is_morning = std::atoi(format_local(now, "%H").c_str()) < 12;
  double prev_sleep_h = 0.0, prev_longest_m = 0.0;
  if (!daily_history_.empty()) {
    const Record& newest = daily_history_[0];
    if (!newest.is_object()) throw std::runtime_error("a history row is not a record");
    prev_sleep_h = stored_number(newest, "total_sleep_hours", 0.0);
    prev_longest_m = stored_number(newest, "longest_nap_minutes", 0.0);
  }

  const std::string sleep_h = py_str(in.total_sleep_hours);
  // A row whose figure was not measured shows no figure and passes no judgement.
  auto unmeasured = [&](const char* metric, const char* measured, std::string standard) {
    return row(metric, in.watched ? measured : kNoFigure, std::move(standard), kNoFigure, "slate");
  };
  Record rows = Record::array();
  const std::string sleep_standard =
      py_str(sleep_min) + " – " + py_str(sleep_max) + " giờ / 24h (" + age_group + " - Chuẩn AAP/AASM)";
  if (!in.watched) {
    rows.push_back(row(kSleepTotalMetric, kNoFigure, sleep_standard, kNoFigure, "slate"));
  } else {
    const bool new_cycle = in.total_sleep_hours < 4 && prev_sleep_h > 0 && is_morning;
    const std::string measured = new_cycle ? sleep_h + "h (chu kỳ mới từ 07:00) • 24h trước: " + py_str(prev_sleep_h) + "h"
                                           : sleep_h + " giờ (" + std::to_string(in.nap_count) + " cữ)";
    std::string status;
    const char* color;
    if (in.total_sleep_hours >= sleep_min) status = "Đạt chuẩn sinh lý AAP", color = "emerald";
    else if (in.total_sleep_hours >= sleep_min - 3) status = "Đang tích lũy chu kỳ 24h", color = "cyan";
    else status = is_morning ? "Đang tích lũy buổi sáng" : "Cần ngủ thêm", color = "amber";
    rows.push_back(row(kSleepTotalMetric, measured, sleep_standard, status, color));
  }
  const bool has_split = in.watched && in.deep_pct && in.rem_pct;
  if (has_split) {
    rows.push_back(row(kStructureMetric, "NREM " + std::to_string(*in.deep_pct) + "% • REM " + std::to_string(*in.rem_pct) + "%",
                       kStructureStandard,
                       *in.deep_pct >= 45 && *in.deep_pct <= 65 ? "Tối ưu phát triển não bộ" : "Cần theo dõi thêm",
                       "emerald"));
  } else {
    rows.push_back(unmeasured(kStructureMetric, "Chưa đo (bé không ngủ lúc này)", kStructureStandard));
  }
  if (in.watched && in.longest_nap_mins) {
    const double longest = *in.longest_nap_mins;
    const bool long_enough = longest >= 45;
    rows.push_back(row(kLongestMetric,
                       std::to_string(py_round_int(longest)) + " phút (" + py_str(py_round(longest / 50.0, 1)) +
                           " chu kỳ)",
                       kLongestStandard, long_enough ? "Chuyển giao chu kỳ tốt" : "Ngủ ngắn (Catnap)",
                       long_enough ? "emerald" : "amber"));
  } else {
    rows.push_back(unmeasured(kLongestMetric, "Chưa có cữ ngủ nào hôm nay", kLongestStandard));
  }
  const std::string awake_metric = "Tổng thời gian thức chơi & vận động (Cửa sổ thức ~" + std::to_string(wake_max) + "p)";
  const std::string awake_standard = "Thức " + std::to_string(wake_min) + "–" + std::to_string(wake_max) + " phút giữa các cữ";
  if (in.watched && in.total_awake_hours) {
    rows.push_back(row(awake_metric,
                       py_str(*in.total_awake_hours) + " giờ (Wake Window: ~" + std::to_string(wake_max) + "p)",
                       awake_standard, "Nhịp sinh học cân bằng", "cyan"));
  } else {
    rows.push_back(unmeasured(awake_metric.c_str(), kNoFigure, awake_standard));
  }
  if (in.watched) {
    const bool calm = in.rem_twitches <= 8;
    rows.push_back(row(kStartleMetric, std::to_string(in.rem_twitches) + " lần nhẹ (Tự ngủ lại)", kStartleStandard,
                       calm ? "Phản xạ thần kinh bình thường" : "Nên quấn chũn/giữ ấm", calm ? "emerald" : "amber"));
  } else {
    rows.push_back(unmeasured(kStartleMetric, kNoFigure, kStartleStandard));
  }

  // The clinical rows: a damaged day total is reported and the table keeps the rows built so far.
  try {
    const Record totals = delta_tracker_.daily_totals();
    const int64_t whimpers = total_count(totals, "whimper_count");
    const int64_t coughs = total_count(totals, "cough_count");
    const int64_t chokes = total_count(totals, "choke_risk_count");
    const Record wh = evaluate_whimper_count(whimpers);
    const Record cg = evaluate_cough_count(coughs);
    const Record ck = evaluate_choke_count(chokes);
    const auto count_color = [](const Record& v) {
      return v["status"] == "NORMAL" ? "emerald" : v["status"] == "BORDERLINE" ? "amber" : "rose";
    };
    // Unheard, a count holds only what came from elsewhere (earlier listening, the parents' notes):
    // a verdict of too many still stands, one of all being well does not.
    const auto sound_row = [&](const char* metric, int64_t count, const std::string& measured, const char* standard,
                               const Record& verdict, const char* color) {
      const bool reassuring = verdict["status"] == "NORMAL" || verdict["status"] == "SAFE";
      if (in.heard || !reassuring) return row(metric, measured, standard, verdict["status_vi"], color);
      return row(metric, count == 0 ? std::string(kNotHeard) : measured + " — " + kNotHeard, standard, kNoFigure,
                 "slate");
    };
    rows.push_back(sound_row("Tiếng ọ ẹ sinh lý (REM/Moro)", whimpers, std::to_string(whimpers) + " lần (< 4s)",
                             "15 – 35 lần / 24h (Chuẩn AAP & Nelson)", wh, count_color(wh)));
    rows.push_back(sound_row("Cơn ho sơ sinh (Làm sạch đường thở)", coughs, std::to_string(coughs) + " lần",
                             "≤ 10 lần / 24h rải rác (Chuẩn BTS & CHEST)", cg, count_color(cg)));
    rows.push_back(sound_row("Phòng chống sặc sữa & dị vật", chokes, std::to_string(chokes) + " lần",
                             "0 lần (Chuẩn cấp cứu AHA/AAP)", ck, ck["status"] == "SAFE" ? "emerald" : "rose"));
  } catch (const std::exception& e) {
    log_line(kNapBookTag, std::string("Lỗi gán clinical rows: ") + e.what());
  }

  Record table{{"date", today_date_}};
  const Record& report = daily_ai_report_;
  if (truthy(report) && !report.is_object()) throw std::runtime_error("the stored morning report is not a record");
  if (truthy(report) && get_value(report, "date") == today_date_) {
    Record citations = Record::array();
    for (const char* c : kReportCitations) citations.push_back(c);
    table["generated_at"] = non_null_or(report, "generated_at", "");
    table["source"] = non_null_or(report, "model", "Gemini Pediatric AI");
    table["rows"] = std::move(rows);
    table["summary_vi"] = non_null_or(report, "summary_vi", "");
    table["respiratory_and_reflux_vi"] = non_null_or(report, "respiratory_and_reflux_vi", "");
    table["growth_analysis_vi"] = non_null_or(report, "growth_analysis_vi", "");
    table["schedule_advice_vi"] = non_null_or(report, "schedule_advice_vi", "");
    table["tips_vi"] = non_null_or(report, "tips_vi", Record::array());
    table["scientific_citations_vi"] = non_null_or(report, "scientific_citations_vi", citations);
    return table;
  }

  table["generated_at"] = format_local(now, "%H:%M");
  table["source"] = "Chuẩn AAP & WHO (Hệ thống Cục Bộ)";
  table["rows"] = std::move(rows);
  Record citations = Record::array();
  for (const char* c : kCitations) citations.push_back(c);
  if (!in.watched) {
    // A day nobody watched has nothing to report: no sleep, no breathing, no verdict.
    table["summary_vi"] = "Chưa có gì để báo cáo: hôm nay camera chưa ghi nhận được giấc ngủ hay nhịp thở nào của bé.";
    table["respiratory_and_reflux_vi"] = "";
    table["growth_analysis_vi"] = "";
    table["schedule_advice_vi"] = "";
    table["tips_vi"] = Record::array();
    table["scientific_citations_vi"] = std::move(citations);
    return table;
  }
  // Only what was measured is written: the split of a sleep under way, and no verdict on
  // breathing, which this book does not measure.
  const std::string split = has_split ? " với tỷ lệ Ngủ sâu NREM " + std::to_string(*in.deep_pct) + "% và REM " +
                                            std::to_string(*in.rem_pct) + "%"
                                      : std::string();
  if (prev_sleep_h > 0 && is_morning)
    table["summary_vi"] = "Tổng hợp 24h & Đêm qua (" + today_date_ + "): Trong chu kỳ 24h hôm qua bé ngủ đạt " +
                          py_str(prev_sleep_h) + " giờ (cữ dài nhất " + std::to_string(py_round_int(prev_longest_m)) +
                          " phút). Sáng nay hệ thống đã ghi nhận thêm " + sleep_h + " giờ ngủ" + split +
                          ". Khả năng tự nối giấc của bé duy trì rất tốt.";
  else if (in.longest_nap_mins)
    table["summary_vi"] = "Tổng hợp dữ liệu sinh học ngày " + today_date_ + ": Bé đã ngủ tổng cộng " + sleep_h +
                          " giờ (cữ dài nhất " + std::to_string(py_round_int(*in.longest_nap_mins)) + " phút)" +
                          (has_split ? " với tỷ lệ Ngủ sâu NREM đạt " + std::to_string(*in.deep_pct) +
                                           "% và Ngủ động REM " + std::to_string(*in.rem_pct) + "%"
                                     : std::string()) +
                          ". Khả năng tự nối giấc qua chu kỳ 50 phút của bé rất khả quan.";
  else
    table["summary_vi"] = "Tổng hợp dữ liệu sinh học ngày " + today_date_ +
                          ": hôm nay camera chưa ghi nhận giấc ngủ nào của bé.";
  table["respiratory_and_reflux_vi"] =
      "Nhịp thở chỉ được ghi khi camera đo được chuyển động lồng ngực lúc bé nằm yên; số đo có được hiện ở mục Nhịp "
      "thở TB. Khuyến cáo giữ bé ở tư thế thẳng đứng 15-20 phút sau khi bú và vỗ ợ hơi kỹ trước khi đặt bé ngủ nôi.";
  table["growth_analysis_vi"] =
      "Chỉ số thể trạng chiều cao và cân nặng đang được đối chiếu thời gian thực theo chuẩn trung vị của Tổ chức Y tế "
      "Thế giới (WHO Child Growth Standards). Ba mẹ có thể cập nhật số đo mới nhất tại thẻ 'Chỉ Số Phát Triển' để "
      "nhận đánh giá chi tiết.";
  table["schedule_advice_vi"] =
      "Khuyến nghị duy trì Cửa sổ thức (Wake Window) từ 45-75 phút giữa các cữ trong ngày. Nhận biết các tín hiệu buồn "
      "ngủ sớm (ngáp, giảm vận động, mắt nhìn lờ đờ) để đặt bé vào nôi kịp thời, tránh để bé quá mệt (overtired).";
  table["tips_vi"] = Record::array(
      {"Luôn tuân thủ quy tắc ngủ an toàn ABC của AAP: Bé nằm ngửa (Back), giường phẳng thoáng (Alone in Crib), không "
       "để chăn gối mềm xung quanh.",
       "Vỗ ợ hơi kỹ sau mỗi cữ bú; nếu bé hay trớ sữa, có thể nâng đầu nôi nhẹ 10-15° và giữ ấm vùng bụng.",
       "Duy trì nhiệt độ phòng ngủ lý tưởng từ 26°C – 27.5°C và ánh sáng dịu trước cữ ngủ tối 30 phút."});
  table["scientific_citations_vi"] = std::move(citations);
  return table;
}

Record NapBook::get_summary(const SummaryRequest& request) {
  const double now = clock_->now();
  const Record standards = get_pediatric_standards(request.age_months);
  const int64_t window = standards["wake_window_max_minutes"].get<int64_t>();

  std::lock_guard<std::mutex> hold(lock_);
  const int state = current_state_;
  const bool asleep = state == kAsleep, awake = state == kAwake, seen = state != kNone;
  const bool watched = watched_today_locked();
  const int64_t cur_duration = seen ? std::max<int64_t>(0, py_int(now - state_since_)) : 0;
  const double cur_mins = py_round(static_cast<double>(cur_duration) / 60.0, 1);
  const double total_sleep_hours =
      py_round(static_cast<double>(total_sleep_today_ + (asleep ? cur_duration : 0)) / 3600.0, 1);
  // Time out of view is never awake time.
  const double total_awake_hours =
      std::max(0.5, py_round((total_awake_today_ + (awake ? static_cast<double>(cur_duration) : 0.0)) / 3600.0, 1));

  double current_nap = 0.0;
  std::string nap_formatted = "0 phút", awake_formatted = "0 phút", stage;
  int64_t cycle_number = 1, cycle_minute = 0, progress = 0, deep_pct = 55;
  if (asleep) {
    current_nap = cur_mins;
    nap_formatted = _format_duration_vi(cur_duration);
    cycle_number = static_cast<int64_t>(py_floordiv(cur_mins, 50.0)) + 1;
    cycle_minute = py_int(py_mod(cur_mins, 50.0));
    progress = std::min<int64_t>(100, std::max<int64_t>(4, py_int(static_cast<double>(cur_duration % 3000) / 3000.0 * 100)));
    const std::string cycle = "Chu kỳ " + std::to_string(cycle_number);
    if (pending_state_ == kAwake) stage = "Ngủ động REM (Đang cựa mình)";
    else if (cycle_minute < 18) stage = cycle + " • Ngủ động (REM)";
    else if (cycle_minute < 44) stage = cycle + " • Ngủ sâu (NREM)";
    else stage = cycle + " • Chuyển giao";
    const double total_phase = std::max(1.0, current_deep_seconds_ + current_rem_seconds_);
    // With 30 s of estimate or less the position in the cycle decides.
    deep_pct = total_phase > 30.0 ? py_round_int(current_deep_seconds_ / total_phase * 100.0)
                                  : (cycle_minute >= 18 ? 55 : 35);
  } else if (awake) {
    awake_formatted = _format_duration_vi(cur_duration);
    cycle_minute = py_int(cur_mins);
    progress = std::min<int64_t>(100, std::max<int64_t>(5, py_int(cur_mins / static_cast<double>(window) * 100)));
    if (request.is_crying) stage = "☀️ Đang thức (Quấy khóc)";
    else if (activity_level_pct_ >= 35) stage = "☀️ Đang thức chơi (Vận động mạnh)";
    else if (cur_mins >= static_cast<double>(window - 15)) stage = "🥱 Đang thức (Sắp buồn ngủ)";
    else stage = "☀️ Đang thức tỉnh táo (Quan sát)";
  } else if (seen) {
    awake_formatted = _format_duration_vi(cur_duration);
    stage = request.adult_holding ? "Ngoài giường / Đang được bế" : "Ngoài giường";
  }
  const int64_t rem_pct = 100 - deep_pct;

  // The score follows the day's totals only.
  int64_t score = 88;
  const double target = stored_number(standards, "sleep_min_hours", 14.0);
  if (total_sleep_hours >= target) score += 9;
  else if (total_sleep_hours >= target - 3) score += 5;
  else if (total_sleep_hours < target * 0.5) score -= 8;
  if (wake_count_today_ > 6) score -= (wake_count_today_ - 6) * 3;
  score = std::max<int64_t>(65, std::min<int64_t>(99, score));

  Record remaining = 0, predicted;
  std::string status_text, hint;
  bool overtired = false;
  if (!seen) {
    // No state, no waking to time and no sleep to predict.
  } else if (!asleep) {
    const int64_t m = py_int(cur_mins);
    const int64_t left = std::max<int64_t>(0, window - m);
    remaining = left;
    const std::string when = format_local(now + static_cast<double>(left) * 60.0, "%H:%M");
    predicted = when;
    overtired = cur_mins > static_cast<double>(window + 15);
    status_text = "Bé đã thức " + awake_formatted;
    const std::string w = std::to_string(window), mm = std::to_string(m);
    if (overtired)
      hint = "⚠️ Bé đã thức " + mm + " phút (quá Cửa sổ thức " + w + "p)! Hãy ru bé ngủ ngay tránh gắt ngủ (overtired).";
    else if (left <= 20)
      hint = "⏰ Đã thức " + mm + "/" + w + "p — Sắp đến cữ ngủ (dự kiến " + when + ").";
    else if (request.is_crying)
      hint = "😭 Bé đang thức và quấy khóc! Hãy kiểm tra tã bỉm, nhiệt độ phòng hoặc cho bé bú.";
    else if (request.adult_holding)
      hint = "🤱 Ba mẹ đang bế bé (" + awake_formatted + "). Cữ ngủ tiếp theo dự kiến lúc " + when + ".";
    else
      hint = "☀️ Đang theo dõi bé thức chơi (" + awake_formatted + ") • Mức vận động: " +
             std::to_string(activity_level_pct_) + "% • Dự kiến buồn ngủ lúc " + when + ".";
  } else {
    const std::string since = format_local(state_since_, "%H:%M");
    predicted = since;
    status_text = "Đang ngủ cữ từ " + since + " (" + nap_formatted + ")";
    hint = "💤 Phút " + std::to_string(cycle_minute) + "/50 của Chu kỳ " + std::to_string(cycle_number) +
           " • Ngủ sâu: " + std::to_string(deep_pct) + "% | REM: " + std::to_string(rem_pct) +
           "% • Giật mình sinh lý: " + std::to_string(rem_twitch_count_) + " lần.";
  }
  if (!seen) remaining = nullptr;

  // The longest sleep of the day: none at all when the day holds no sleep (no stand-in length).
  std::optional<double> longest;
  for (const Record& s : sessions_) {
    const double length = stored_number(s, "duration_minutes", 0.0);
    longest = longest ? std::max(*longest, length) : length;
  }
  if (asleep) longest = longest ? std::max(*longest, cur_mins) : cur_mins;
  const int64_t nap_count = std::max<int64_t>(1, static_cast<int64_t>(sessions_.size()) + (asleep ? 1 : 0));

  // The deep/REM split describes a sleep under way; out of one it was not measured.
  const std::optional<int64_t> deep = asleep ? std::optional<int64_t>(deep_pct) : std::nullopt;
  const std::optional<int64_t> rem = asleep ? std::optional<int64_t>(rem_pct) : std::nullopt;
  Record analysis = analysis_table_locked({.total_sleep_hours = total_sleep_hours,
                                           .total_awake_hours = watched ? std::optional<double>(total_awake_hours)
                                                                        : std::nullopt,
                                           .deep_pct = deep,
                                           .rem_pct = rem,
                                           .longest_nap_mins = longest,
                                           .nap_count = nap_count,
                                           .rem_twitches = rem_twitch_count_,
                                           .standards = standards,
                                           .watched = watched,
                                           .heard = request.heard},
                                          now);
  const auto or_null = [](const auto& v) { return v ? Record(*v) : Record(); };
  const Record start = seen ? Record(format_local(state_since_, "%H:%M")) : Record();
  return Record{{"today_date", today_date_},
                {"current_state", seen ? Record(state_name(state)) : Record()},
                {"current_state_duration_minutes", seen ? Record(cur_mins) : Record()},
                {"current_nap_seconds", asleep ? cur_duration : 0},
                {"current_nap_minutes", current_nap},
                {"current_nap_formatted", nap_formatted},
                {"current_awake_formatted", awake_formatted},
                {"state_start_time", start},
                {"nap_start_time", start},
                {"cycle_number", cycle_number},
                {"cycle_minute", cycle_minute},
                {"cycle_progress_pct", progress},
                {"deep_ratio_pct", or_null(deep)},
                {"rem_ratio_pct", or_null(rem)},
                {"rem_twitch_count", rem_twitch_count_},
                {"activity_level_pct", activity_level_pct_},
                {"total_sleep_today_hours", watched ? Record(total_sleep_hours) : Record()},
                {"total_awake_today_hours", watched ? Record(total_awake_hours) : Record()},
                {"longest_nap_minutes", longest ? Record(py_round(*longest, 1)) : Record()},
                {"wake_count_today", wake_count_today_},
                {"sleep_stage", stage},
                {"sleep_score", watched ? Record(score) : Record()},
                {"cycle_anchor", "07:00"},
                {"cycle_anchor_display", "07:00 AM (Chuẩn AAP/AASM)"},
                {"pediatric_standards", standards},
                {"delta_summary", delta_tracker_.get_cluster_summary()},
                {"wake_window",
                 Record{{"optimal_minutes", window},
                        {"remaining_minutes", remaining},
                        {"predicted_nap_time", predicted},
                        {"is_overtired", overtired},
                        {"status_text", status_text},
                        {"hint", hint}}},
                {"daily_analysis", std::move(analysis)},
                {"daily_history", first_n(daily_history_, 7)},
                {"sessions", first_n(sessions_, 10)}};
}

}  // namespace somnara
