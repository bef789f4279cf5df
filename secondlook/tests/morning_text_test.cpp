// The Telegram text of the morning report: one golden message and a table of its variations.
#include "secondlook/reports.hpp"
#include "text_checks.hpp"

#include "common/json_file.hpp"
#include "testing/support.hpp"

#include <gtest/gtest.h>

namespace somnara::testing {
namespace {

MorningReportFacts full_facts() {
  MorningReportFacts f;
  f.baby_name = "Bé Na";
  f.age_display = "2 tháng 3 ngày";
  f.total_sleep = 9.0;
  f.total_awake = 3.5;
  f.camera_offline = 11.5;
  f.longest_nap = 120.0;
  f.sleep_score = 92;
  f.deep_ratio_pct = 45;
  f.rem_ratio_pct = 55.5;
  f.avg_bpm = 42;
  f.whimper_count = 20;
  f.cough_count = 2;
  f.choke_count = 0;
  f.crying_count = 4;
  f.rp_eval = Record{{"badge_symbol", "🟢"}, {"status_vi", "Bình thường"}};
  f.wh_eval = Record{{"badge_symbol", "🟢"}, {"status_vi", "Sinh lý"}};
  f.cg_eval = Record{{"badge_symbol", "🟢"}, {"status_vi", "An toàn"}};
  f.notable_clusters = {"  • Khung 02:00 - 03:00: 4 lần quấy khóc (6.5p)", "  • Khung 20:00 - 21:00: 2 lần ho"};
  f.growth = Record{{"weight_kg", 5.2}, {"height_cm", 58.0}};
  f.summary_vi = "Bé ngủ tốt & sâu.";
  f.reflux_vi = "Hô hấp ổn định.";
  f.growth_vi = "Tăng trưởng đều.";
  f.schedule_vi = "Thức 60-90 phút.";
  f.tips_vi = Record::array({"Cho bé nằm sấp.", "Tắm nắng sáng."});
  f.citations = Record::array({"AAP 2022", "WHO 2006", "BTS 2019", "CHEST 2020"});
  f.daily_story = Record{{"title", "Rùa Và Thỏ"},          {"category", "Ngụ ngôn"},
                         {"source", "Truyện Ngụ Ngôn Pravok"}, {"content", "Ngày xưa có chú Thỏ."},
                         {"parenting_lesson", "Kiên trì."},  {"baby_talk_prompt", "Ngủ ngoan nhé."}};
  f.vaccine_alert_text = "💉 <b>Nhắc lịch tiêm</b>: Mũi 6 trong 1";
  return f;
}

TEST(MorningText, GoldenMessage) {
  EXPECT_EQ(compose_morning_telegram_text(full_facts()),
            read_text_file(source_dir() / "secondlook" / "tests" / "golden" / "morning_report.txt").data);
}

TEST(MorningText, Variations) {
  const std::string rule = "━━━━━━━━━━━━━━━━━━━";
  struct Case {
    const char* name;
    std::function<void(MorningReportFacts&)> change;
    std::vector<std::string> present, absent;
  } cases[] = {
      {"computer off 0.5", [](auto& f) { f.camera_offline = 0.5; }, {}, {"máy tính tắt"}},
      {"computer off 0.6", [](auto& f) { f.camera_offline = 0.6; },
       {"\n• Thời gian máy tính tắt / không theo dõi: <b>~0.6h</b>\n"}, {}},
      {"five clusters show three", [](auto& f) { f.notable_clusters = {"c1", "c2", "c3", "c4", "c5"}; },
       {"biến động:</i>\nc1\nc2\nc3\n👉"}, {"c4"}},
      {"no clusters", [](auto& f) { f.notable_clusters.clear(); }, {"lần</b>\n👉 <i>Hô hấp"}, {"biến động"}},
      {"story without source or category",
       [](auto& f) { f.daily_story.erase("source"); f.daily_story["category"] = ""; },
       {"✨ <b>Rùa Và Thỏ</b> <i>(Bài học cuộc sống)</i>"}, {}},
      {"story source falls back to category", [](auto& f) { f.daily_story["source"] = ""; },
       {"<i>(Ngụ ngôn)</i>"}, {}},
      {"empty talk prompt", [](auto& f) { f.daily_story["baby_talk_prompt"] = ""; }, {"🌱"}, {"💬"}},
      {"no content, no story", [](auto& f) { f.daily_story.erase("content"); }, {}, {"📖", "🌱"}},
      {"no story at all", [](auto& f) { f.daily_story = nullptr; }, {" 2. Tắm nắng sáng.\n\n📚"}, {"📖"}},
      {"no vaccine reminder", [](auto& f) { f.vaccine_alert_text.clear(); }, {}, {"💉"}},
      {"no tips", [](auto& f) { f.tips_vi = Record::array(); }, {"CHO BA MẸ:</b>\n\n📖"}, {" 1. "}},
      {"name Bé", [](auto& f) { f.baby_name = "Bé"; }, {"(07:00) — BÉ</b>\n"}, {}},
      {"rate 38.5", [](auto& f) { f.avg_bpm = 38.5; }, {"<b>38.5 BPM</b>"}, {}},
      {"rate 20.0 is measured", [](auto& f) { f.avg_bpm = 20.0; }, {"<b>20.0 BPM</b>"}, {}},
      {"rate 0 was not measured", [](auto& f) { f.avg_bpm = 0.0; },
       {"• Nhịp thở khi ngủ: <b>chưa đo được</b> (Chuẩn WHO: 30 - 60 BPM • "}, {"0.0 BPM"}},
      {"no growth values", [](auto& f) { f.growth = Record::object(); }, {"<b>N/A kg</b> | <b>N/A cm</b>"}, {}},
      {"comment markup escaped", [](auto& f) { f.schedule_vi = "<a href=x>&"; },
       {"👉 <i>&lt;a href=x&gt;&amp;</i>"}, {"<a href"}},
      {"null comment", [](auto& f) { f.summary_vi = nullptr; }, {"👉 <i>None</i>"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MorningReportFacts f = full_facts();
    c.change(f);
    const std::string t = compose_morning_telegram_text(f);
    for (const auto& p : c.present) EXPECT_TRUE(mentions(t, p)) << p << "\n" << t;
    for (const auto& a : c.absent) EXPECT_FALSE(mentions(t, a)) << a;
    EXPECT_EQ(t.back(), '\n');
  }
  MorningReportFacts f = full_facts();
  f.vaccine_alert_text.clear();
  EXPECT_EQ(compose_morning_telegram_text(f).rfind("🩺 <b>BÁO CÁO", 0), 0u);
  EXPECT_EQ(compose_morning_telegram_text(full_facts()).rfind("💉 <b>Nhắc lịch tiêm</b>: Mũi 6 trong 1\n" + rule + "\n\n🩺", 0), 0u);
}

TEST(MorningText, RefusedValues) {
  MorningReportFacts f = full_facts();
  f.citations = Record::array({"a", "b"});
  EXPECT_THROW(compose_morning_telegram_text(f), std::invalid_argument);
  f = full_facts();
  f.tips_vi = "một mẹo";
  EXPECT_THROW(compose_morning_telegram_text(f), std::invalid_argument);
}

}  // namespace
}  // namespace somnara::testing
