// Sleep norms by age, duration texts, the daily analysis table and the sleep summary.
#include "nap_fixture.hpp"

#include "napbook/sleep_standards.hpp"
#include "testing/support.hpp"

#include <atomic>
#include <thread>
#include <vector>

using namespace somnara;
using namespace somnara::testing;

namespace {

DailyAnalysisInput day(double sleep_h = 12.0) {
  return DailyAnalysisInput{.total_sleep_hours = sleep_h, .total_awake_hours = 3.0, .deep_pct = 55, .rem_pct = 45,
                            .longest_nap_mins = 60.0, .nap_count = 2, .rem_twitches = 3};
}

}  // namespace

TEST(SleepStandards, AgeSelectsTheRow) {
  struct Case {
    int64_t age;
    int64_t wake_max;
    const char* group;
  };
  const Case cases[] = {{-1, 90, "Sơ sinh (0 - 3 tháng)"},      {0, 90, "Sơ sinh (0 - 3 tháng)"},
                        {3, 90, "Sơ sinh (0 - 3 tháng)"},       {4, 210, "Nhũ nhi (4 - 11 tháng)"},
                        {11, 210, "Nhũ nhi (4 - 11 tháng)"},    {12, 360, "Trẻ chập chững (1 - 2 tuổi)"},
                        {35, 360, "Trẻ chập chững (1 - 2 tuổi)"}, {36, 480, "Mẫu giáo (3 - 5 tuổi)"}};
  for (const Case& c : cases) {
    const Record s = get_pediatric_standards(c.age);
    SCOPED_TRACE(s.dump());
    EXPECT_EQ(s["wake_window_max_minutes"], c.wake_max);
    EXPECT_EQ(s["age_group"], c.group);
    EXPECT_EQ(s["age_months"], c.age);
  }
  EXPECT_EQ(keys_of(get_pediatric_standards()),
            (std::vector<std::string>{"age_group", "age_months", "sleep_min_hours", "sleep_max_hours",
                                      "wake_window_min_minutes", "wake_window_max_minutes", "naps_per_day",
                                      "cycle_anchor", "clinical_notes"}));
  EXPECT_EQ(get_pediatric_standards(1)["sleep_min_hours"], 14.0);
}

TEST(SleepStandards, DurationsReadInMinutesThenHours) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0 phút 00s"},        {59, "0 phút 59s"},        {3599, "59 phút 59s"},
      {3600, "1 giờ 00 phút"},  {3725, "1 giờ 02 phút"},   {25 * 3600 + 61, "25 giờ 01 phút"}};
  for (const auto& [seconds, text] : cases) EXPECT_EQ(NapBook::_format_duration_vi(seconds), text) << seconds;
}

// ---- the daily analysis table ----------------------------------------------------------------

class TableTest : public NapTest {
 protected:
  // A record of the sleep day of `when` with the previous day's row (13.2 h, longest 80 minutes).
  NapBook& at(double when) {
    clock->set_wall(when);
    Record r = same_day("AWAKE", when - 60);
    r["today_date"] = cycle_date(when);
    r["last_updated_at"] = when - 10;
    r["daily_history"] = Record::array({Record{{"date", "2026-03-09"}, {"total_sleep_hours", 13.2},
                                               {"longest_nap_minutes", 80.0}, {"cough_count", 1}}});
    store(r);
    return make();
  }
  void store_totals(const Record& totals) {
    ASSERT_FALSE(write_json_atomic(home / "daily_delta_log.json",
                                   Record{{"cycle_date", cycle_date(clock->now())}, {"anchor", "07:00"},
                                          {"hourly_clusters", Record::object()}, {"recent_events", Record::array()},
                                          {"daily_totals", totals}, {"history", Record::object()}},
                                   2));
  }
};

TEST_F(TableTest, MissingStandardsAreTheNewbornRow) {
  NapBook& b = at(local_epoch(2026, 3, 10, 15, 0, 0));
  for (const std::optional<Record>& standards : {std::optional<Record>(), std::optional<Record>(Record::object())}) {
    DailyAnalysisInput in = day();
    in.standards = standards;
    const Record t = b._build_daily_analysis_table(in);
    EXPECT_EQ(t["rows"][0]["standard"], "14.0 – 17.0 giờ / 24h (Sơ sinh (0 - 3 tháng) - Chuẩn AAP/AASM)");
    EXPECT_EQ(t["rows"][3]["standard"], "Thức 35–90 phút giữa các cữ");
    EXPECT_EQ(t["rows"][3]["metric"], "Tổng thời gian thức chơi & vận động (Cửa sổ thức ~90p)");
    EXPECT_EQ(t["rows"][3]["measured"], "3.0 giờ (Wake Window: ~90p)");
  }
  DailyAnalysisInput in = day();
  in.standards = get_pediatric_standards(12);
  EXPECT_EQ(b._build_daily_analysis_table(in)["rows"][3]["standard"], "Thức 240–360 phút giữa các cữ");
  in.standards = Record::array();
  EXPECT_THROW(b._build_daily_analysis_table(in), std::exception);
}

TEST_F(TableTest, TheSleepTotalRowReadsTheMorningDifferently) {
  struct Case {
    int hour;
    double sleep_h;
    const char* measured;
    const char* status;
    const char* color;
  };
  const Case cases[] = {
      {8, 2.5, "2.5h (chu kỳ mới từ 07:00) • 24h trước: 13.2h", "Đang tích lũy buổi sáng", "amber"},
      {13, 2.5, "2.5 giờ (2 cữ)", "Cần ngủ thêm", "amber"},
      {13, 14.0, "14.0 giờ (2 cữ)", "Đạt chuẩn sinh lý AAP", "emerald"},
      {13, 11.0, "11.0 giờ (2 cữ)", "Đang tích lũy chu kỳ 24h", "cyan"},
      {8, 4.0, "4.0 giờ (2 cữ)", "Đang tích lũy buổi sáng", "amber"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.measured);
    NapBook& b = at(local_epoch(2026, 3, 10, c.hour, 0, 0));
    const Record t = b._build_daily_analysis_table(day(c.sleep_h));
    EXPECT_EQ(t["rows"][0]["measured"], c.measured);
    EXPECT_EQ(t["rows"][0]["status"], c.status);
    EXPECT_EQ(t["rows"][0]["badge_color"], c.color);
  }
  // The morning summary speaks of the previous day.
  NapBook& b = at(local_epoch(2026, 3, 10, 8, 0, 0));
  const Record t = b._build_daily_analysis_table(day(2.5));
  EXPECT_EQ(t["summary_vi"],
            "Tổng hợp 24h & Đêm qua (2026-03-10): Trong chu kỳ 24h hôm qua bé ngủ đạt 13.2 giờ (cữ dài nhất 80 phút). "
            "Sáng nay hệ thống đã ghi nhận thêm 2.5 giờ ngủ với tỷ lệ Ngủ sâu NREM 55% và REM 45%. Khả năng tự nối "
            "giấc của bé duy trì rất tốt.");
  EXPECT_EQ(t["generated_at"], "08:00");
  EXPECT_EQ(t["source"], "Chuẩn AAP & WHO (Hệ thống Cục Bộ)");
  EXPECT_EQ(keys_of(t), (std::vector<std::string>{"date", "generated_at", "source", "rows", "summary_vi",
                                                  "respiratory_and_reflux_vi", "growth_analysis_vi",
                                                  "schedule_advice_vi", "tips_vi", "scientific_citations_vi"}));
  EXPECT_EQ(t["date"], "2026-03-10");
  EXPECT_EQ(t["tips_vi"].size(), 3u);
  EXPECT_EQ(t["scientific_citations_vi"][1],
            "Hiệp hội Y học Giấc ngủ Hoa Kỳ (AASM) - Báo cáo Thời lượng Giấc ngủ Chuẩn Nhi khoa");
}

TEST_F(TableTest, StructureStretchAndStartleRows) {
  NapBook& b = at(local_epoch(2026, 3, 10, 15, 0, 0));
  struct Case {
    std::function<void(DailyAnalysisInput&)> set;
    size_t row;
    const char* measured;  // null: not checked
    const char* status;
    const char* color;
  };
  const Case cases[] = {
      {[](auto& in) { in.deep_pct = 45; }, 1, nullptr, "Tối ưu phát triển não bộ", "emerald"},
      {[](auto& in) { in.deep_pct = 65; }, 1, nullptr, "Tối ưu phát triển não bộ", "emerald"},
      {[](auto& in) { in.deep_pct = 44; in.rem_pct = 56; }, 1, "NREM 44% • REM 56%", "Cần theo dõi thêm", "emerald"},
      {[](auto& in) { in.deep_pct = 66; }, 1, nullptr, "Cần theo dõi thêm", "emerald"},
      {[](auto& in) { in.longest_nap_mins = 45.0; }, 2, "45 phút (0.9 chu kỳ)", "Chuyển giao chu kỳ tốt", "emerald"},
      {[](auto& in) { in.longest_nap_mins = 44.9; }, 2, nullptr, "Ngủ ngắn (Catnap)", "amber"},
      {[](auto& in) { in.longest_nap_mins = 95; }, 2, "95 phút (1.9 chu kỳ)", "Chuyển giao chu kỳ tốt", "emerald"},
      {[](auto& in) { in.longest_nap_mins = 62.5; }, 2, "62 phút (1.2 chu kỳ)", "Chuyển giao chu kỳ tốt", "emerald"},
      {[](auto& in) { in.rem_twitches = 8; }, 4, "8 lần nhẹ (Tự ngủ lại)", "Phản xạ thần kinh bình thường", "emerald"},
      {[](auto& in) { in.rem_twitches = 9; }, 4, nullptr, "Nên quấn chũn/giữ ấm", "amber"},
      // Figures that were not measured are not judged.
      {[](auto& in) { in.deep_pct.reset(); in.rem_pct.reset(); }, 1, "Chưa đo (bé không ngủ lúc này)",
       "Chưa có số liệu", "slate"},
      {[](auto& in) { in.longest_nap_mins.reset(); }, 2, "Chưa có cữ ngủ nào hôm nay", "Chưa có số liệu", "slate"},
  };
  for (const Case& c : cases) {
    DailyAnalysisInput in = day();
    c.set(in);
    const Record r = b._build_daily_analysis_table(in)["rows"][c.row];
    SCOPED_TRACE(r.dump());
    if (c.measured) { EXPECT_EQ(r["measured"], c.measured); }
    EXPECT_EQ(r["status"], c.status);
    EXPECT_EQ(r["badge_color"], c.color);
  }
}

TEST_F(TableTest, ClinicalRowsRateTheDayTotals) {
  struct Case {
    Record totals;
    size_t row;
    const char* measured;
    const char* status;
    const char* color;
  };
  const Case cases[] = {
      {Record{{"whimper_count", 40}}, 5, "40 lần (< 4s)", "Tăng nhẹ / Cần theo dõi môi trường", "amber"},
      {Record{{"whimper_count", 60}}, 5, "60 lần (< 4s)", "Tăng cao / Cần phân biệt thở rên", "rose"},
      {Record{{"cough_count", 12.7}}, 6, "12 lần", "Lưu tâm nhẹ / Theo dõi trào ngược sau bú", "amber"},
      {Record{{"choke_risk_count", 1}}, 7, "1 lần", "Báo động khẩn cấp (Nguy cơ sặc sữa)", "rose"},
      {Record::object(), 5, "0 lần (< 4s)", "Bình thường (Sinh lý REM lành tính)", "emerald"},
      {Record::object(), 6, "0 lần", "Bình thường (Phản xạ sinh lý sạch đường thở)", "emerald"},
      {Record::object(), 7, "0 lần", "An toàn tuyệt đối (0 lần)", "emerald"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.totals.dump());
    clock->set_wall(local_epoch(2026, 3, 10, 15, 0, 0));
    store_totals(c.totals);
    NapBook& b = at(clock->now());
    const Record rows = b._build_daily_analysis_table(day())["rows"];
    ASSERT_EQ(rows.size(), 8u);
    EXPECT_EQ(rows[c.row]["measured"], c.measured);
    EXPECT_EQ(rows[c.row]["status"], c.status);
    EXPECT_EQ(rows[c.row]["badge_color"], c.color);
  }
  // A damaged total: the five sleep rows and one line.
  clock->set_wall(local_epoch(2026, 3, 10, 15, 0, 0));
  store_totals(Record{{"whimper_count", 3}, {"cough_count", "nhiều"}});
  NapBook& b = at(clock->now());
  LogCapture logs;
  EXPECT_EQ(b._build_daily_analysis_table(day())["rows"].size(), 5u);
  EXPECT_EQ(logs.count("[NapBook] Lỗi gán clinical rows: "), 1u);
}

// No working microphone: a count of no sounds is no sign that all is well. The sound rows say nothing
// was heard; a count already too high (a parent's note, earlier listening) keeps its warning.
TEST_F(TableTest, WithoutAMicrophoneTheSoundRowsSayNothingWasHeard) {
  const char* unheard = "Chưa nghe được (micro không hoạt động)";
  struct Case {
    Record totals;
    size_t row;
    std::string measured;
    const char* status;
    const char* color;
  };
  const Case cases[] = {
      {Record::object(), 5, unheard, "Chưa có số liệu", "slate"},
      {Record::object(), 6, unheard, "Chưa có số liệu", "slate"},
      {Record::object(), 7, unheard, "Chưa có số liệu", "slate"},
      {Record{{"cough_count", 2}}, 6, std::string("2 lần — ") + unheard, "Chưa có số liệu", "slate"},
      {Record{{"whimper_count", 40}}, 5, "40 lần (< 4s)", "Tăng nhẹ / Cần theo dõi môi trường", "amber"},
      {Record{{"cough_count", 25}}, 6, "25 lần", "Bất thường / Cần khám Bác sĩ Nhi khoa", "rose"},
      {Record{{"choke_risk_count", 1}}, 7, "1 lần", "Báo động khẩn cấp (Nguy cơ sặc sữa)", "rose"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.totals.dump() + " row " + std::to_string(c.row));
    clock->set_wall(local_epoch(2026, 3, 10, 15, 0, 0));
    store_totals(c.totals);
    NapBook& b = at(clock->now());
    DailyAnalysisInput in = day();
    in.heard = false;
    const Record rows = b._build_daily_analysis_table(in)["rows"];
    ASSERT_EQ(rows.size(), 8u);
    EXPECT_EQ(rows[c.row]["measured"], c.measured);
    EXPECT_EQ(rows[c.row]["status"], c.status);
    EXPECT_EQ(rows[c.row]["badge_color"], c.color);
    EXPECT_EQ(rows[0], b._build_daily_analysis_table(day())["rows"][0]) << "the sleep rows do not depend on it";
    // The summary passes what the caller knows of the microphone on to its table.
    EXPECT_EQ(b.get_summary({.heard = false})["daily_analysis"]["rows"][c.row], rows[c.row]);
  }
}

TEST_F(TableTest, OnlyTodaysStoredReportIsUsed) {
  NapBook& b = at(local_epoch(2026, 3, 10, 15, 0, 0));
  b.save_daily_ai_report(Record{{"date", "2026-03-09"}, {"summary_vi", "Hôm qua"}, {"model", "M"}});
  Record t = b._build_daily_analysis_table(day());
  EXPECT_EQ(t["source"], "Chuẩn AAP & WHO (Hệ thống Cục Bộ)");
  EXPECT_NE(t["summary_vi"], "Hôm qua");

  b.save_daily_ai_report(Record{{"date", "2026-03-10"}, {"summary_vi", "Hôm nay bé ngủ ngon"}});
  t = b._build_daily_analysis_table(day());
  EXPECT_EQ(t["summary_vi"], "Hôm nay bé ngủ ngon");
  EXPECT_EQ(t["source"], "Gemini Pediatric AI");
  EXPECT_EQ(t["generated_at"], "");
  EXPECT_EQ(t["respiratory_and_reflux_vi"], "");
  EXPECT_EQ(t["tips_vi"], Record::array());
  EXPECT_EQ(t["scientific_citations_vi"][1],
            "Hiệp hội Y học Giấc ngủ Hoa Kỳ (AASM) - Khuyến nghị Thời lượng Giấc ngủ Nhi khoa");
  EXPECT_EQ(t["rows"].size(), 8u);
}

// ---- the sleep summary -----------------------------------------------------------------------

TEST_F(NapTest, TheSummaryHasThirtyKeysAndAFutureStartCountsZero) {
  for (const char* state : {"ASLEEP", "AWAKE"}) {
    SCOPED_TRACE(state);
    const Record s = start_in(state, t0 + 100).get_summary();
    EXPECT_EQ(keys_of(s), (std::vector<std::string>{
                              "today_date", "current_state", "current_state_duration_minutes", "current_nap_seconds",
                              "current_nap_minutes", "current_nap_formatted", "current_awake_formatted",
                              "state_start_time", "nap_start_time", "cycle_number", "cycle_minute",
                              "cycle_progress_pct", "deep_ratio_pct", "rem_ratio_pct", "rem_twitch_count",
                              "activity_level_pct", "total_sleep_today_hours", "total_awake_today_hours",
                              "longest_nap_minutes", "wake_count_today", "sleep_stage", "sleep_score", "cycle_anchor",
                              "cycle_anchor_display", "pediatric_standards", "delta_summary", "wake_window",
                              "daily_analysis", "daily_history", "sessions"}));
    EXPECT_EQ(s["current_state_duration_minutes"], 0.0);
    EXPECT_EQ(s[std::string(state) == "ASLEEP" ? "current_nap_formatted" : "current_awake_formatted"], "0 phút 00s");
    EXPECT_EQ(s["cycle_number"], 1);
    EXPECT_EQ(s["cycle_minute"], 0);
    EXPECT_EQ(s["cycle_progress_pct"], std::string(state) == "ASLEEP" ? 4 : 5);
    EXPECT_EQ(keys_of(s["wake_window"]), (std::vector<std::string>{"optimal_minutes", "remaining_minutes",
                                                                    "predicted_nap_time", "is_overtired",
                                                                    "status_text", "hint"}));
    EXPECT_EQ(s["delta_summary"]["cycle_date"], "2026-03-09");
    EXPECT_EQ(s["daily_analysis"]["rows"].size(), 8u);
  }
}

TEST_F(NapTest, AsleepTheCyclePositionAndStageFollowTheSleepsLength) {
  Record s = start_in("ASLEEP", t0 - 4404).get_summary();
  EXPECT_EQ(s["current_state_duration_minutes"], 73.4);
  EXPECT_EQ(s["cycle_number"], 2);
  EXPECT_EQ(s["cycle_minute"], 23);
  EXPECT_EQ(s["sleep_stage"], "Chu kỳ 2 • Ngủ sâu (NREM)");
  EXPECT_EQ(s["cycle_progress_pct"], 46);
  EXPECT_EQ(s["current_nap_seconds"], 4404);
  EXPECT_EQ(s["current_nap_minutes"], 73.4);
  EXPECT_EQ(s["current_nap_formatted"], "1 giờ 13 phút");
  EXPECT_EQ(s["current_awake_formatted"], "0 phút");
  EXPECT_EQ(s["wake_window"]["remaining_minutes"], 0);
  EXPECT_EQ(s["wake_window"]["predicted_nap_time"], format_local(t0 - 4404, "%H:%M"));
  EXPECT_EQ(s["wake_window"]["status_text"], "Đang ngủ cữ từ " + format_local(t0 - 4404, "%H:%M") + " (1 giờ 13 phút)");
  EXPECT_EQ(s["wake_window"]["hint"], "💤 Phút 23/50 của Chu kỳ 2 • Ngủ sâu: 55% | REM: 45% • Giật mình sinh lý: 0 lần.");

  s = start_in("ASLEEP", t0 - 3000).get_summary();
  EXPECT_EQ(s["cycle_number"], 2);
  EXPECT_EQ(s["cycle_minute"], 0);
  EXPECT_EQ(s["sleep_stage"], "Chu kỳ 2 • Ngủ động (REM)");
  EXPECT_EQ(s["cycle_progress_pct"], 4);
  EXPECT_EQ(start_in("ASLEEP", t0 - 46 * 60).get_summary()["sleep_stage"], "Chu kỳ 1 • Chuyển giao");

  start_in("ASLEEP", t0 - 1800);
  frame_at(t0 + 1, true, true, 20);  // a waking is pending
  EXPECT_EQ(book->get_summary()["sleep_stage"], "Ngủ động REM (Đang cựa mình)");
}

TEST_F(NapTest, TheDeepShareComesFromTheEstimateOnceItExceeds30Seconds) {
  for (auto [minute, deep] : {std::pair{10, 35}, std::pair{30, 55}}) {
    clock->set_wall(t0);
    start_in("ASLEEP", t0 - minute * 60);
    for (int t = 1; t <= 20; ++t) frame_at(t0 + t, true, false);
    const Record s = book->get_summary();
    ASSERT_DOUBLE_EQ(book->snapshot().current_deep_seconds + book->snapshot().current_rem_seconds, 20.0);
    EXPECT_EQ(s["deep_ratio_pct"], deep) << minute;
    EXPECT_EQ(s["rem_ratio_pct"], 100 - deep) << minute;
  }
  // 600 s of deep sleep (minutes 30 to 40), then 200 s of REM (from minute 45).
  clock->set_wall(t0);
  start_in("ASLEEP", t0 - 1800);
  for (int t = 1; t <= 600; ++t) frame_at(t0 + t, true, false);
  for (int t = 900; t <= 1098; ++t) frame_at(t0 + t, true, false);  // the jump counts 2 s
  const NapBookSnapshot snap = book->snapshot();
  ASSERT_DOUBLE_EQ(snap.current_deep_seconds, 600);
  ASSERT_DOUBLE_EQ(snap.current_rem_seconds, 200);
  EXPECT_EQ(book->get_summary()["deep_ratio_pct"], 75);
}

TEST_F(NapTest, AwakeTheWakeWindowPredictsTheNextSleep) {
  struct Case {
    double awake_s;
    bool crying;
    int64_t remaining;
    const char* stage;
    const char* hint_start;
    bool overtired;
  };
  const Case cases[] = {
      {3600, false, 30, "☀️ Đang thức tỉnh táo (Quan sát)", "☀️ Đang theo dõi bé thức chơi (1 giờ 00 phút) • Mức vận động: 0% • Dự kiến buồn ngủ lúc ", false},
      {4500, false, 15, "🥱 Đang thức (Sắp buồn ngủ)", "⏰ Đã thức 75/90p — Sắp đến cữ ngủ (dự kiến ", false},
      {6306, false, 0, "🥱 Đang thức (Sắp buồn ngủ)", "⚠️ Bé đã thức 105 phút (quá Cửa sổ thức 90p)! Hãy ru bé ngủ ngay tránh gắt ngủ (overtired).", true},
      {3600, true, 30, "☀️ Đang thức (Quấy khóc)", "😭 Bé đang thức và quấy khóc! Hãy kiểm tra tã bỉm, nhiệt độ phòng hoặc cho bé bú.", false},
      {4500, true, 15, "☀️ Đang thức (Quấy khóc)", "⏰ Đã thức 75/90p", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.awake_s);
    const Record s = start_in("AWAKE", t0 - c.awake_s).get_summary({.is_crying = c.crying});
    EXPECT_EQ(s["wake_window"]["optimal_minutes"], 90);
    EXPECT_EQ(s["wake_window"]["remaining_minutes"], c.remaining);
    EXPECT_EQ(s["wake_window"]["is_overtired"], c.overtired);
    EXPECT_EQ(s["sleep_stage"], c.stage);
    EXPECT_EQ(s["wake_window"]["hint"].get<std::string>().rfind(c.hint_start, 0), 0u) << s["wake_window"]["hint"];
    EXPECT_EQ(s["wake_window"]["predicted_nap_time"], format_local(t0 + c.remaining * 60, "%H:%M"));
  }
  const Record s = start_in("AWAKE", t0 - 3600).get_summary();
  EXPECT_EQ(s["cycle_progress_pct"], 66);
  EXPECT_EQ(s["cycle_minute"], 60);
  EXPECT_EQ(s["wake_window"]["status_text"], "Bé đã thức 1 giờ 00 phút");
  EXPECT_EQ(s["total_awake_today_hours"], 1.0);

  // A moving baby that is awake plays.
  start_in("AWAKE", t0 - 600);
  for (int i = 1; i <= 10; ++i) frame_at(t0 + i * 0.1, true, true, 8);
  EXPECT_EQ(book->get_summary()["sleep_stage"], "☀️ Đang thức chơi (Vận động mạnh)");
}

TEST_F(NapTest, ADayNobodyWatchedHasNoFiguresAndNothingToReport) {
  const Record s = make().get_summary();
  EXPECT_EQ(s.size(), 30u);
  for (const char* key : {"current_state", "current_state_duration_minutes", "state_start_time", "nap_start_time",
                          "deep_ratio_pct", "rem_ratio_pct", "total_sleep_today_hours", "total_awake_today_hours",
                          "longest_nap_minutes", "sleep_score"})
    EXPECT_TRUE(s[key].is_null()) << key << ": " << s[key].dump();
  EXPECT_EQ(s["sleep_stage"], "");
  EXPECT_TRUE(s["wake_window"]["remaining_minutes"].is_null());
  EXPECT_TRUE(s["wake_window"]["predicted_nap_time"].is_null());
  EXPECT_EQ(s["wake_window"]["status_text"], "");
  const Record& t = s["daily_analysis"];
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(t["rows"][i]["measured"], "Chưa có số liệu") << i;
    EXPECT_EQ(t["rows"][i]["badge_color"], "slate") << i;
  }
  EXPECT_EQ(t["summary_vi"], "Chưa có gì để báo cáo: hôm nay camera chưa ghi nhận được giấc ngủ hay nhịp thở nào của bé.");
  EXPECT_EQ(t["respiratory_and_reflux_vi"], "");
  EXPECT_EQ(t["tips_vi"], Record::array());

  // Once the baby has been seen awake, the day has figures, but still no sleep to measure.
  for (int t = 0; t <= 7; ++t) frame_at(t0 + t, true, true, 20);
  ASSERT_EQ(book->current_state(), "AWAKE");
  const Record seen = book->get_summary();
  EXPECT_EQ(seen["sleep_score"], 80);
  EXPECT_TRUE(seen["longest_nap_minutes"].is_null());
  EXPECT_TRUE(seen["deep_ratio_pct"].is_null());
  EXPECT_EQ(seen["daily_analysis"]["summary_vi"],
            "Tổng hợp dữ liệu sinh học ngày 2026-03-09: hôm nay camera chưa ghi nhận giấc ngủ nào của bé.");
  EXPECT_EQ(seen["daily_analysis"]["respiratory_and_reflux_vi"].get<std::string>().find("30-50 BPM"),
            std::string::npos)
      << "no breathing verdict the book never measured";
}

TEST_F(NapTest, OutOfViewIsNeitherSleepNorAwakeTime) {
  start_in("AWAKE", t0 - 600);
  for (int t = 0; t <= 6; ++t) frame_at(t0 + t, false, false);
  ASSERT_EQ(book->current_state(), "OUT");
  clock->set_wall(t0 + 600);
  Record s = book->get_summary({.adult_holding = true});
  EXPECT_EQ(s["sleep_stage"], "Ngoài giường / Đang được bế");
  EXPECT_EQ(s["wake_window"]["hint"], "🤱 Ba mẹ đang bế bé (10 phút 00s). Cữ ngủ tiếp theo dự kiến lúc " +
                                          format_local(t0 + 600 + 80 * 60, "%H:%M") + ".");
  EXPECT_EQ(s["cycle_minute"], 0);
  EXPECT_EQ(s["cycle_progress_pct"], 0);
  EXPECT_TRUE(s["deep_ratio_pct"].is_null()) << "no sleep under way: no split";
  EXPECT_TRUE(s["rem_ratio_pct"].is_null());
  EXPECT_EQ(book->get_summary()["sleep_stage"], "Ngoài giường");
  clock->set_wall(t0 + 7200);
  s = book->get_summary({.adult_holding = true});
  EXPECT_EQ(s["total_awake_today_hours"], 0.5) << "two hours out of view add nothing";
  EXPECT_EQ(s["total_sleep_today_hours"], 0.0);
  EXPECT_TRUE(s["wake_window"]["is_overtired"]);
}

TEST_F(NapTest, TheScoreFollowsTheDaysSleepAndWakes) {
  struct Case {
    double hours;
    int wakes;
    int score;
  };
  const Case cases[] = {{14.0, 0, 97}, {11.0, 0, 93}, {7.0, 0, 88}, {6.9, 0, 80}, {14.0, 8, 91}, {0.0, 20, 65}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hours);
    Record r = same_day("AWAKE", t0 - 60);
    r["total_sleep_today"] = static_cast<int64_t>(c.hours * 3600);
    r["wake_count_today"] = c.wakes;
    Record sessions = Record::array();
    for (int i = 0; i < c.wakes; ++i) sessions.push_back(session(3.0));
    r["sessions"] = sessions;
    store(r);
    const Record s = make().get_summary();
    EXPECT_EQ(s["total_sleep_today_hours"], c.hours);
    EXPECT_EQ(s["sleep_score"], c.score);
  }
}

TEST_F(NapTest, NapsCountTheRunningSleep) {
  Record s = start_in("AWAKE", t0 - 60).get_summary();
  EXPECT_TRUE(s["longest_nap_minutes"].is_null()) << "no sleep today: no longest one";
  EXPECT_EQ(s["daily_analysis"]["rows"][2]["measured"], "Chưa có cữ ngủ nào hôm nay");
  EXPECT_EQ(s["daily_analysis"]["rows"][0]["measured"], "0.0 giờ (1 cữ)");
  EXPECT_EQ(s["total_awake_today_hours"], 0.5);

  Record r = same_day("ASLEEP", t0 - 720);
  r["sessions"] = Record::array({session(32.5)});
  r["wake_count_today"] = 1;
  store(r);
  s = make().get_summary();
  EXPECT_EQ(s["longest_nap_minutes"], 32.5);
  EXPECT_EQ(s["daily_analysis"]["rows"][0]["measured"], "0.2 giờ (2 cữ)");
  EXPECT_EQ(s["sessions"], Record::array({session(32.5)}));

  for (auto [age, optimal] : {std::pair{4, 210}, std::pair{3, 90}, std::pair{36, 480}})
    EXPECT_EQ(book->get_summary({.age_months = age})["wake_window"]["optimal_minutes"], optimal) << age;
}

TEST_F(NapTest, SummariesRunBesideTheFrameStepAndTheRollover) {
  clock->set_wall(local_epoch(2026, 3, 10, 6, 59, 55));
  NapBook& b = make();
  std::atomic<bool> stop{false};
  std::atomic<int> summaries{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; !stop; ++i) {
      clock->advance(1.0 / 15);
      b.update_state(true, i % 7 == 0, 3.0);
    }
  });
  threads.emplace_back([&] {
    while (!stop) b.check_cycle_rollover();
  });
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&] {
      while (!stop) {
        const Record s = b.get_summary({.is_crying = true});
        EXPECT_EQ(s.size(), 30u);
        ++summaries;
      }
    });
  EXPECT_TRUE(wait_until([&] { return summaries > 50 && b.today_date() == "2026-03-10"; }, 20));
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(b.daily_history().size(), 1u);
}
