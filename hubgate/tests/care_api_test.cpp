// The care pages: the enriched sleep summary (in process, table by table), the routes end to end
// over real connections, the growth consultation's previous measurement, access and body limits.
#include "care_fixture.hpp"
#include "testing/read_only_dir.hpp"

#include "cryear/audio_classifier.hpp"
#include "cryear/audio_input.hpp"
#include "hubgate/care_scheduler.hpp"
#include "shotcard/shot_card.hpp"
#include "sizechart/size_chart.hpp"
#include "talebook/talebook.hpp"
#include "web_fixture.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace somnara;
using namespace somnara::testing;

namespace {

// A write that was not kept is refused in the route's error shape, naming what was not saved.
void expect_refused(const RawResponse& r, const std::string& reason) {
  EXPECT_EQ(r.status, 500) << r.body;
  const Record a = Record::parse(r.body);
  EXPECT_EQ(a.value("success", true), false) << r.body;
  EXPECT_EQ(a.value("error", std::string()).rfind(reason, 0), 0u) << r.body;
}

const char* const kCounts[] = {"whimper_count", "crying_count", "cough_count", "choke_risk_count", "apnea_count"};

Record history_row(Record date, Record avg_bpm) {
  Record row = Record::object();
  if (!date.is_null()) row["date"] = date;
  row["total_sleep_hours"] = 11.0;
  if (!avg_bpm.is_null()) row["avg_bpm"] = avg_bpm;
  return row;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Enrichment

TEST(CareEnrichment, AddsTheKeysInOrderOnTheRealComponents) {
  CareFixture f;
  f.measured({{"2026-09-05", 3.35, 50.0}, {"2026-10-05", 4.6, 54.8}});
  f.napbook->check_cycle_rollover(local_epoch(2026, 11, 3, 7, 30, 0));  // one archived day
  f.clock->set_wall(local_epoch(2026, 11, 3, 10, 0, 0));
  Record summary = f.napbook->get_summary();
  const Record before = summary;
  Record out = f.enrich(summary);
  std::vector<std::string> keys = keys_of(out);
  const std::vector<std::string> added(keys.begin() + static_cast<long>(before.size()), keys.end());
  EXPECT_EQ(added, (std::vector<std::string>{"baby_name", "age_display", "age_stage", "growth_data", "whimper_count",
                                             "crying_count", "cough_count", "choke_risk_count", "apnea_count",
                                             "avg_bpm", "clinical_benchmarks", "yesterday_sleep",
                                             "delta_summary_yesterday", "yesterday_counts", "vaccine_alert_text",
                                             "daily_story"}));
  EXPECT_EQ(out["baby_name"], "Bin");
  EXPECT_EQ(out["growth_data"], (Record{{"weight_kg", 4.6},
                                        {"height_cm", 54.8},
                                        {"weight_status", out["growth_data"]["weight_status"]},
                                        {"length_status", out["growth_data"]["length_status"]},
                                        {"growth_velocity", out["growth_data"]["growth_velocity"]}}));
  EXPECT_TRUE(out["growth_data"]["weight_status"].is_string());
  EXPECT_TRUE(out["avg_bpm"].is_null()) << "no camera: no rate";
  EXPECT_EQ(out["clinical_benchmarks"]["overall_status"], "TỐT");
  EXPECT_EQ(out["yesterday_sleep"]["date"], "2026-11-02");
  EXPECT_EQ(out["delta_summary_yesterday"]["cycle_date"], "2026-11-02");
  EXPECT_EQ(out["daily_story"]["title"], "Chú Thỏ Biết Chờ");
  EXPECT_NE(out["vaccine_alert_text"].get<std::string>().find("<b>"), std::string::npos);
  EXPECT_EQ(out["delta_summary"]["cycle_date"], "2026-11-03") << "the sleep tracker's own key is replaced";
}

TEST(CareEnrichment, BreathingRate) {
  // The tracker reports the median of the rates it measured lately (at least three), else its
  // current rate within 25..65 measured moments ago; else the rate is null (not measured) and its
  // verdict says so. Nothing stands in for it: not an archived day's row, not a typical value.
  struct Case {
    const char* name;
    bool tracker;
    double tracker_bpm;
    double measured_ago;        // seconds since the tracker's current rate was measured
    std::vector<double> night;  // accepted rates the tracker kept for the report, measured now
    Record history;             // null: no history
    std::optional<double> want;
  };
  const Record row_44 = Record::array({history_row("2026-11-01", 44.4)});
  const Case cases[] = {
      {"nothing known", false, 0, 0, {}, nullptr, std::nullopt},
      {"an archived row is no measurement of today", false, 0, 0, {},
       Record::array({history_row("2026-11-01", 44.4), history_row("2026-10-31", 50.0)}), std::nullopt},
      {"a fresh tracker has measured nothing", true, 0, 0, {}, nullptr, std::nullopt},
      {"rounded up", true, 41.26, 1, {}, nullptr, 41.3},
      {"exact tie to even", true, 41.25, 1, {}, nullptr, 41.2},
      {"a rate measured 6 s ago is not current", true, 41.26, 6, {}, row_44, std::nullopt},
      {"the night's median, not the moment's rate", true, 60.0, 1, {30.0, 40.0, 45.0}, nullptr, 40.0},
      {"the night's median while the baby moves", true, 0.0, 1, {30.0, 40.0, 45.0, 50.0}, row_44, 42.5},
      {"two rates are too few", true, 50.0, 1, {30.0, 40.0}, nullptr, 50.0},
      {"no usable rate at all", true, 0.0, 1, {}, row_44, std::nullopt},
      {"a rate of 20 is no report rate", true, 20.0, 1, {}, row_44, std::nullopt},
  };
  CareFixture plain;
  for (const auto& c : cases) {
    // A fresh tracker per case: the night's rates only ever grow.
    std::optional<CareFixture> own;
    if (c.tracker) own.emplace(CareParts{.tracker = true});
    CareFixture& f = c.tracker ? *own : plain;
    if (c.tracker && (c.tracker_bpm > 0 || !c.night.empty())) {
      const double now = f.tracker->clock().now();
      f.tracker->breathing_bpm.store(c.tracker_bpm);
      f.tracker->breathing_bpm_time.store(now - c.measured_ago);
      for (double r : c.night) f.tracker->add_sleep_breathing_sample(r, now);
    }
    Record summary = Record::object();
    if (!c.history.is_null()) summary["daily_history"] = c.history;
    const Record out = f.enrich(summary);
    EXPECT_EQ(out["avg_bpm"], c.want ? Record(*c.want) : Record(nullptr)) << c.name;
    const Record& respiration = out["clinical_benchmarks"]["respiration"];
    EXPECT_EQ(respiration["status"] == "UNMEASURED", !c.want) << c.name << ": " << respiration.dump();
    if (!c.want) {
      EXPECT_TRUE(respiration["bpm"].is_null()) << c.name;
    }
  }
}

TEST(CareEnrichment, CountsTakeTheLargerSource) {
  struct Case {
    const char* name;
    bool desk;
    int desk_coughs;   // parent-logged at the desk only
    int delta_coughs;  // recorded in the delta log only
    int want;
  };
  const Case cases[] = {
      {"delta log larger", true, 3, 5, 5},
      {"desk larger", true, 5, 3, 5},
      {"no desk", false, 4, 2, 2},
  };
  for (const auto& c : cases) {
    CareFixture f(CareParts{.desk = c.desk});
    for (int i = 0; i < c.desk_coughs && f.desk; ++i) f.desk->log_manual_health_event("cough", "ho");
    for (int i = 0; i < c.delta_coughs; ++i) f.napbook->record_health_event("cough", "ho");
    f.napbook->record_health_event("choke", "sặc");
    Record out = f.enrich(Record::object());
    EXPECT_EQ(out["cough_count"], c.want) << c.name;
    EXPECT_EQ(out["choke_risk_count"], 1) << c.name;
    for (const char* k : kCounts) EXPECT_TRUE(out[k].is_number_integer()) << c.name << " " << k;
  }
}

TEST(CareEnrichment, KeysLeftOutWhenThereIsNothingToShow) {
  CareFixture f(CareParts{}, Record{{"baby_name", nullptr}});
  // An empty growth store, nothing due in the vaccination book.
  for (const char* d : {"2026-09-05", "2026-10-05"}) f.app->context().sizechart->delete_record(d);
  ShotCard& book = *f.app->context().shotcard;
  const Record due = book.get_schedule("2026-09-05")["due_or_overdue_vaccines"];
  for (const Record& v : due) book.update_record(v["id"].get<std::string>(), true);
  ASSERT_TRUE(book.get_schedule("2026-09-05")["due_or_overdue_vaccines"].empty());

  Record out = f.enrich(Record::object());
  EXPECT_EQ(out["baby_name"], "Bé");
  for (const char* k : {"growth_data", "vaccine_alert_text", "yesterday_sleep", "delta_summary_yesterday",
                        "yesterday_counts"})
    EXPECT_FALSE(out.contains(k)) << k;
  EXPECT_NE(prompt_of(f.gemini_requests("Kể Chuyện").at(0)).find("Bé"), std::string::npos);

  // A newest row without a date: the row, five zeros, no summary of a day.
  Record summary{{"daily_history", Record::array({history_row(nullptr, 40.0)})}};
  out = f.enrich(summary);
  EXPECT_EQ(out["yesterday_sleep"], history_row(nullptr, 40.0));
  EXPECT_EQ(out["yesterday_counts"], (Record{{"whimper_count", 0}, {"crying_count", 0}, {"cough_count", 0},
                                            {"choke_risk_count", 0}, {"apnea_count", 0}}));
  EXPECT_FALSE(out.contains("delta_summary_yesterday"));
}

TEST(CareEnrichment, ErrorsOutsideTheGuardedStepsReachTheCaller) {
  CareFixture f;
  Record not_a_record = nullptr;
  EXPECT_THROW(f.enrich(not_a_record), std::invalid_argument);
  // Gemini failing is not an error of the summary: the weekday's curated story stands in.
  f.gemini_status = 500;
  // An archived row's rate is not read for today's figure: a damaged one is passed on as it is.
  Record bad_row{{"daily_history", Record::array({history_row("2026-11-01", "nhanh")})}};
  const Record with_bad_row = f.enrich(bad_row);
  EXPECT_TRUE(with_bad_row["avg_bpm"].is_null());
  EXPECT_EQ(with_bad_row["yesterday_sleep"]["avg_bpm"], "nhanh");
  Record out = f.enrich(Record::object());
  EXPECT_TRUE(out.contains("clinical_benchmarks"));
  EXPECT_EQ(out["daily_story"]["title"], curated_fallback_stories()[0]["title"]);
}

// ---------------------------------------------------------------------------------------------
// Routes

TEST(CareRoutes, HealthEventsAreLoggedTwiceAndListed) {
  CareFixture f;
  Record r = f.json_call("POST", "/api/health/log-event", Record{{"event_type", " FEED "}});
  EXPECT_EQ(r["message"], "Đã ghi nhận thành công: Cữ bú sữa");
  EXPECT_EQ(r["event"]["type"], "feed");
  const Record stored = f.file("health_events.json");
  ASSERT_TRUE(stored.is_array() && !stored.empty()) << stored;
  EXPECT_EQ(stored[0]["type"], "feed");
  EXPECT_EQ(stored[0]["title"], "🍼 [CỬ BÚ SỮA]");
  EXPECT_EQ(stored[0]["message"], "Ba mẹ ghi nhận: Cữ bú sữa");
  EXPECT_EQ(stored[0]["extra"], (Record{{"source", "manual_parent_log"}}));
  EXPECT_NE(f.file("daily_delta_log.json").dump().find("Ba mẹ ghi nhận: Cữ bú sữa"), std::string::npos);

  struct Case {
    std::string body;
    std::string type, message, label;
  };
  const Case cases[] = {
      {"", "cough", "Ba mẹ ghi nhận: Bé ho", "Bé ho"},
      {R"({"event_type": "cough", "note": "  ho khan  "})", "cough", "ho khan", "Bé ho"},
      {R"({"event_type": 7, "note": null})", "7", "Ba mẹ ghi nhận: Sự kiện sức khỏe", "Sự kiện sức khỏe"},
      {R"({"event_type": "Tắm", "extra": {"duration_minutes": 10}})", "tắm", "Ba mẹ ghi nhận: Sự kiện sức khỏe",
       "Sự kiện sức khỏe"},
  };
  for (const auto& c : cases) {
    RawResponse res = f.call("POST", "/api/health/log-event", c.body);
    ASSERT_EQ(res.status, 200) << c.body << res.body;
    Record a = Record::parse(res.body);
    EXPECT_EQ(a["message"], "Đã ghi nhận thành công: " + c.label) << c.body;
    EXPECT_EQ(a["event"]["type"], c.type) << c.body;
    EXPECT_EQ(a["event"]["message"], c.message) << c.body;
  }
  EXPECT_EQ(f.file("health_events.json")[0]["extra"],
            (Record{{"duration_minutes", 10}, {"source", "manual_parent_log"}}));

  Record one = f.json_call("GET", "/api/health/events?limit=1");
  ASSERT_EQ(one["events"].size(), 1u);
  EXPECT_EQ(one["events"][0]["type"], "tắm");
  EXPECT_EQ(f.json_call("GET", "/api/health/events?event_type=feed")["events"].size(), 1u);
  EXPECT_EQ(f.json_call("GET", "/api/health/events?event_type=")["events"].size(), 5u);
  EXPECT_EQ(f.json_call("GET", "/api/health/events?limit=0")["events"].size(), 0u);
  EXPECT_EQ(f.call("GET", "/api/health/events?limit=ten").status, 422);
}

// A parent's note is marked as one by the hub, whatever the caller sends as its extra: a note typed
// "prone" with an extra of its own once stood in the log without the mark, indistinguishable from
// the camera's alarm, and put the red banner up on every open dashboard.
TEST(CareRoutes, ANoteAlwaysCarriesTheParentMark) {
  CareFixture f;
  const Record marked{{"source", "manual_parent_log"}};
  struct Case {
    std::string body;
    Record extra;
  };
  const Case cases[] = {
      {R"({"event_type": "prone", "extra": {"source": "camera", "confidence": 0.97}})",
       Record{{"source", "manual_parent_log"}, {"confidence", 0.97}}},
      {R"({"event_type": "choke", "extra": {"note": "sau bữa bú"}})",
       Record{{"note", "sau bữa bú"}, {"source", "manual_parent_log"}}},
      {R"({"event_type": "covered_face", "extra": "camera"})", marked},
      {R"({"event_type": "apnea", "extra": {}})", marked},
  };
  for (const Case& c : cases) {
    RawResponse res = f.call("POST", "/api/health/log-event", c.body);
    ASSERT_EQ(res.status, 200) << c.body << res.body;
    EXPECT_EQ(Record::parse(res.body)["event"]["extra"], c.extra) << c.body;
    EXPECT_EQ(f.file("health_events.json")[0]["extra"], c.extra) << c.body;
    // What every dashboard reads for its banner.
    EXPECT_EQ(f.json_call("GET", "/api/events")[0]["extra"]["source"], "manual_parent_log") << c.body;
  }
}

// A body that is not an object is nobody's note: before, `[1, 2]` logged a cough that then counted
// toward the cough cluster and the paediatric verdict.
TEST(CareRoutes, ANoteOfTheWrongShapeIsRefusedAndNothingIsStored) {
  CareFixture f;
  for (const char* body : {"[1, 2]", "\"cough\"", "42", "null", "{\"event_type\": \"cough\""}) {
    RawResponse res = f.call("POST", "/api/health/log-event", body);
    EXPECT_EQ(res.status, 400) << body;
    EXPECT_EQ(Record::parse(res.body)["success"], false) << body << res.body;
  }
  EXPECT_EQ(f.file("health_events.json"), Record()) << "nothing was logged";
  EXPECT_EQ(f.napbook->get_health_cluster_summary()["daily_totals"].value("cough_count", 0), 0);
}

// With the home folder full or read-only a note is refused in the route's error shape, is not
// listed, is not counted by the sleep record, and is not there after a restart.
TEST(CareRoutes, ANoteThatCannotBeSavedIsRefused) {
  CareFixture f;
  f.json_call("POST", "/api/health/log-event", Record{{"event_type", "feed"}});
  {
    ReadOnlyDir locked(f.dir.path());
    if (!locked.active()) GTEST_SKIP() << "the folder cannot be made read-only here";
    RawResponse r = f.call("POST", "/api/health/log-event", R"({"event_type": "cough", "note": "ho khan"})");
    expect_refused(r, "Không lưu được ghi nhận sức khỏe: ");
  }
  EXPECT_EQ(f.json_call("GET", "/api/health/events")["events"].size(), 1u);
  EXPECT_EQ(f.napbook->get_health_cluster_summary()["daily_totals"].value("cough_count", 0), 0);
  const AlarmDesk restarted(Record::object(), f.dir.path(), AlarmDeskOptions{.clock = f.clock, .start_bot_thread = false});
  ASSERT_EQ(restarted.get_events().size(), 1u);
  EXPECT_EQ(restarted.get_events()[0]["type"], "feed");
}

TEST(CareRoutes, WithoutTheDeskEventsAreKeptInTheSleepRecordOnly) {
  CareFixture f(CareParts{.desk = false});
  Record r = f.json_call("POST", "/api/health/log-event", Record{{"event_type", "choke"}});
  EXPECT_TRUE(r["event"].is_null());
  EXPECT_EQ(f.json_call("GET", "/api/health/events")["events"], Record::array());
  EXPECT_EQ(f.napbook->get_health_cluster_summary()["daily_totals"]["choke_risk_count"], 1);
}

TEST(CareRoutes, GrowthMeasurementGetsTheLocalAnalysisThenGemini) {
  CareFixture f;
  Record page = f.json_call("GET", "/api/growth");
  EXPECT_EQ(keys_of(page), (std::vector<std::string>{"success", "baby_name", "baby_birth_date", "baby_gender", "age_info",
                                                     "growth_evaluation", "ai_analysis", "monthly_reminder"}));
  Record r = f.json_call("POST", "/api/growth", Record{{"weight_kg", 5.8}, {"height_cm", 60.0}});
  EXPECT_EQ(keys_of(r), (std::vector<std::string>{"success", "record", "growth_evaluation", "ai_analysis",
                                                  "monthly_reminder"}));
  EXPECT_EQ(r["record"]["date"], "2026-11-02");
  EXPECT_EQ(f.file("baby_growth.json").back()["weight_kg"], 5.8);
  EXPECT_FALSE(r["ai_analysis"].empty());
  ASSERT_TRUE(wait_until([&] {
    return f.file("baby_growth_ai.json").dump().find("Tăng đều theo Gemini") != std::string::npos;
  })) << f.file("baby_growth_ai.json");
  EXPECT_EQ(f.json_call("GET", "/api/growth")["ai_analysis"]["velocity_evaluation_vi"], "Tăng đều theo Gemini, nay 5.8 kg");

  const Record before = f.json_call("GET", "/api/growth");
  Record del = f.json_call("DELETE", "/api/growth/02-11-2026");
  EXPECT_EQ(del["success"], false);
  EXPECT_EQ(del["growth_evaluation"], before["growth_evaluation"]);
  EXPECT_EQ(f.json_call("DELETE", "/api/growth/2026-11-02")["success"], true);
  EXPECT_EQ(f.call("POST", "/api/growth", R"({"height_cm": 60})").status, 422);
}

TEST(CareRoutes, VaccineBookRoundTrip) {
  CareFixture f(CareParts{}, Record{{"baby_name", nullptr}});
  Record list = f.json_call("GET", "/api/vaccines");
  EXPECT_EQ(list["baby_name"], "Bé") << "no one else's name";
  EXPECT_TRUE(list.contains("due_or_overdue_vaccines"));
  const std::string id = list["due_or_overdue_vaccines"][0]["id"];

  Record up = f.json_call("POST", "/api/vaccines/update",
                          Record{{"vaccine_id", id}, {"completed", true}, {"injected_date", "2026-11-01"}, {"note", "ok"}});
  EXPECT_EQ(up["success"], true);
  EXPECT_TRUE(up["schedule"].contains("due_or_overdue_vaccines"));
  EXPECT_EQ(f.file("baby_vaccines.json")["records"][id]["completed"], true);

  Record add = f.json_call("POST", "/api/vaccines/add", Record{{"name", "Cúm mũi 2"}});
  EXPECT_EQ(add["success"], true);
  const std::string custom = add["item"]["id"];
  EXPECT_EQ(add["item"]["milestone_id"], "milestone_2m");
  EXPECT_EQ(f.file("baby_vaccines.json")["custom_vaccines"].size(), 1u);

  EXPECT_EQ(f.json_call("DELETE", "/api/vaccines/" + custom)["success"], true);
  EXPECT_EQ(f.json_call("DELETE", "/api/vaccines/" + custom)["success"], false);
  EXPECT_EQ(f.file("baby_vaccines.json")["custom_vaccines"].size(), 0u);
  EXPECT_EQ(f.call("POST", "/api/vaccines/update", R"({"vaccine_id": "x", "completed": "perhaps"})").status, 422);
}

TEST(CareRoutes, StoryOfTheDayAndItsRefresh) {
  CareFixture f;
  Record r = f.json_call("GET", "/api/daily-story");
  EXPECT_EQ(r["story"]["title"], "Chú Thỏ Biết Chờ");
  f.gemini_status = 503;
  Record again = f.json_call("POST", "/api/daily-story/refresh");
  // A refresh moves to the next theme; with Gemini down its curated story is stored.
  bool curated = false;
  for (const Record& c : curated_fallback_stories()) curated |= c["title"] == again["story"]["title"];
  EXPECT_TRUE(curated) << again["story"]["title"];
  EXPECT_EQ(f.file(TaleBook::kStoriesFile)["stories"]["2026-11-02"]["title"], again["story"]["title"]);
}

// A refresh that cannot be saved is refused in the route's error shape and the family keeps the
// story they had, now and after a restart.
TEST(CareRoutes, AStoryRefreshThatCannotBeSavedIsRefused) {
  CareFixture f;
  const Record first = f.json_call("GET", "/api/daily-story")["story"];
  ASSERT_EQ(first["title"], "Chú Thỏ Biết Chờ");
  f.gemini_status = 503;  // the refresh takes the next theme's curated story
  {
    ReadOnlyDir locked(f.dir.path());
    if (!locked.active()) GTEST_SKIP() << "the folder cannot be made read-only here";
    RawResponse r = f.call("POST", "/api/daily-story/refresh");
    expect_refused(r, "Không lưu được câu chuyện mới: ");
  }
  EXPECT_EQ(f.json_call("GET", "/api/daily-story")["story"], first);
  EXPECT_EQ(f.file(TaleBook::kStoriesFile)["stories"]["2026-11-02"], first);
}

TEST(CareRoutes, ReportIsMadeSentAndPinnedWithTheStoryAfterIt) {
  CareFixture f;
  f.seen_asleep();
  Record r = f.json_call("POST", "/api/sleep/analyze-ai");
  ASSERT_EQ(r["success"], true) << r;
  EXPECT_FALSE(r["report"].contains("telegram_sent"));
  EXPECT_EQ(f.file("sleep_data.json")["daily_ai_report"], r["report"]);
  ASSERT_TRUE(f.desk->flush());
  EXPECT_EQ(bot_methods(f.bot_api.requests()),
            (std::vector<std::string>{"sendMessage", "unpinAllChatMessages", "unpinChatMessage", "pinChatMessage"}));
  EXPECT_NE(f.bot_api.requests()[0].json()["text"].get<std::string>().find(r["report"]["telegram_text"].get<std::string>()),
            std::string::npos);

  f.bot_api.clear();
  const size_t gemini_before = f.gemini_api.request_count();
  Record pin = f.json_call("POST", "/api/sleep/pin-telegram");
  EXPECT_EQ(pin, (Record{{"success", true},
                         {"status", "sent"},
                         {"message", "Đã gửi và ghim Báo cáo Giấc ngủ & Câu chuyện Hôm nay lên Telegram!"},
                         {"telegram", {{"chats", 1}, {"delivered", 1}, {"pinned", 1}}}}));
  ASSERT_TRUE(wait_until([&] { return f.bot_api.request_count() >= 6; }, 10)) << f.bot_api.request_count();
  EXPECT_EQ(f.gemini_api.request_count(), gemini_before) << "the stored report is reused";
  const auto reqs = f.bot_api.requests();
  EXPECT_EQ(bot_methods(reqs), (std::vector<std::string>{"sendMessage", "unpinAllChatMessages", "unpinChatMessage",
                                                         "pinChatMessage", "sendMessage", "pinChatMessage"}));
  EXPECT_NE(reqs[4].json()["text"].get<std::string>().find("CHÚ THỎ BIẾT CHỜ"), std::string::npos);
  ASSERT_TRUE(wait_until([&] { return f.dir.read("logs/daily_stories_history.log").find("Manual Sleep Pin API") != std::string::npos; }));
}

namespace {

// The Telegram state the story log gives for the newest story pinned under `context`.
std::string story_log_state(const std::string& log, const std::string& context) {
  const size_t at = log.rfind("(Ngữ cảnh: " + context + ")");
  if (at == std::string::npos) return "";
  const std::string key = "• Trạng thái Telegram: ";
  const size_t line = log.find(key, at);
  return line == std::string::npos ? "" : log.substr(line + key.size(), log.find('\n', line) - line - key.size());
}

const char kRefusedByTelegram[] =
    "Không gửi được qua Telegram. Vui lòng kiểm tra lại Bot Token và Chat ID trong Cài đặt.";

}  // namespace

// A Bot API that refuses the bot (a revoked token: 401 to every call): neither pin route says
// "pinned", the story log says the story was only kept, and a report made for the pin stays marked
// as not sent, so the morning run sends it again. Once Telegram takes it, it is pinned and marked.
TEST(CareRoutes, APinThatTelegramRefusedIsNotCalledPinned) {
  CareFixture f;
  f.bot_api.on_json("POST", "/bot[^/]+/.*", {{"ok", false}, {"error_code", 401}, {"description", "Unauthorized"}},
                    401);
  f.seen_asleep();
  const Record none{{"chats", 1}, {"delivered", 0}, {"pinned", 0}};
  EXPECT_EQ(f.json_call("POST", "/api/daily-story/pin-telegram"),
            (Record{{"success", false}, {"error", kRefusedByTelegram}, {"telegram", none}}));
  EXPECT_EQ(story_log_state(f.dir.read("logs/daily_stories_history.log"), "Direct Daily Story Pin API"),
            "💾 ĐÃ LƯU HỆ THỐNG");

  EXPECT_EQ(f.json_call("POST", "/api/sleep/pin-telegram"),
            (Record{{"success", false}, {"error", kRefusedByTelegram}, {"telegram", none}}));
  const Record made = f.file("sleep_data.json")["daily_ai_report"];
  ASSERT_TRUE(made.is_object());
  EXPECT_EQ(get_value(made, "telegram_sent"), false) << made;
  ASSERT_TRUE(wait_until([&] {
    return !story_log_state(f.dir.read("logs/daily_stories_history.log"), "Manual Sleep Pin API").empty();
  }));
  EXPECT_EQ(story_log_state(f.dir.read("logs/daily_stories_history.log"), "Manual Sleep Pin API"),
            "💾 ĐÃ LƯU HỆ THỐNG");

  // The token is set right: the same report goes out, pinned, and is marked sent.
  f.bot_api.on_json("POST", "/bot[^/]+/sendMessage", {{"ok", true}, {"result", {{"message_id", 9}}}});
  f.bot_api.on_json("POST", "/bot[^/]+/(pin|unpinAll|unpin)Chat[A-Za-z]*", {{"ok", true}, {"result", true}});
  Record pin = f.json_call("POST", "/api/sleep/pin-telegram");
  EXPECT_EQ(pin["success"], true) << pin;
  EXPECT_EQ(pin["status"], "sent") << pin;
  Record marked = made;
  marked["telegram_sent"] = true;
  EXPECT_EQ(f.file("sleep_data.json")["daily_ai_report"], marked);
}

namespace {
// Telegram takes every text (as message 5) but answers only once `gate` is released.
void hold_texts(CareFixture& f, const AnswerGate& gate) {
  f.bot_api.on("POST", "/bot[^/]+/sendMessage", [hold = gate.waiter()](const RecordedRequest&) {
    FakeResponse r = FakeResponse::json({{"ok", true}, {"result", {{"message_id", 5}}}});
    r.hold = hold;
    return r;
  });
}
}  // namespace

// Telegram has not answered within the route's wait: the route says the text is queued, not
// pinned; once Telegram accepts it the report the route made is marked sent.
TEST(CareRoutes, APinTelegramHasNotAnsweredIsQueuedAndMarkedWhenItIs) {
  CareFixture f;
  AnswerGate gate;
  hold_texts(f, gate);
  f.app->context().telegram_answer_wait_s = 0.2;
  f.seen_asleep();
  EXPECT_EQ(f.json_call("POST", "/api/sleep/pin-telegram"),
            (Record{{"success", true},
                    {"status", "queued"},
                    {"message", "Đã xếp hàng gửi Báo cáo Giấc ngủ lên Telegram; Telegram chưa xác nhận."}}));
  const Record made = f.file("sleep_data.json")["daily_ai_report"];
  ASSERT_TRUE(made.is_object()) << made;
  EXPECT_EQ(get_value(made, "telegram_sent"), false);
  gate.release();
  ASSERT_TRUE(wait_until([&] { return f.file("sleep_data.json")["daily_ai_report"]["telegram_sent"] == true; }))
      << f.file("sleep_data.json")["daily_ai_report"];
}

// The desk's request for a text waits longer than the route does: when Telegram never answers, the
// route says "queued" before the desk gives up, never that Telegram refused a text it may still
// deliver. Here the desk gives up after 2 s while the route is set to wait 20 s.
TEST(CareRoutes, APinIsNeverCalledRefusedWhileTelegramMayStillTakeIt) {
  CareFixture f(CareParts{.text_answer_timeout_s = 2});
  AnswerGate gate;
  hold_texts(f, gate);
  ASSERT_EQ(f.app->context().telegram_answer_wait_s, 20.0);
  const Record story = f.json_call("POST", "/api/daily-story/pin-telegram");
  EXPECT_EQ(story.value("success", false), true) << story;
  EXPECT_EQ(story.value("status", std::string()), "queued") << story;
  ASSERT_FALSE(f.napbook->save_daily_ai_report(Record{{"date", "2026-11-02"}, {"telegram_text", "Báo cáo"}}));
  const Record report = f.json_call("POST", "/api/sleep/pin-telegram");
  EXPECT_EQ(report.value("success", false), true) << report;
  EXPECT_EQ(report.value("status", std::string()), "queued") << report;
}

// The route's wait runs from the moment the text is queued. Here the story to pin under the report is
// still being written by Gemini when the desk's request for the report gives up on a silent Telegram:
// measured from after the story, the wait outlasted that request and the press was told Telegram had
// refused a text it may still deliver.
TEST(CareRoutes, APinWaitsFromWhenItsTextIsQueued) {
  CareFixture f(CareParts{.text_answer_timeout_s = 2});
  AnswerGate telegram;
  hold_texts(f, telegram);
  AnswerGate story;
  f.gemini_hold = story.waiter();
  ASSERT_FALSE(f.napbook->save_daily_ai_report(Record{{"date", "2026-11-02"}, {"telegram_text", "Báo cáo"}}));
  Record report;
  std::thread press([&] { report = f.json_call("POST", "/api/sleep/pin-telegram"); });
  // The desk is done with the report (its request gave up) while the story is still held.
  ASSERT_TRUE(wait_until([&] { return f.bot_api.requests().size() >= 1; }, 30));
  ASSERT_TRUE(f.desk->flush(60));
  story.release();
  press.join();
  EXPECT_EQ(report.value("success", false), true) << report;
  EXPECT_EQ(report.value("status", std::string()), "queued") << report;
  telegram.release();
}

// A report the analysis route stored (and sent) is pinned by hand: it goes out but is not marked
// sent, since it is not the morning report. A scheduler that starts afresh (as after a restart)
// still makes the morning report, pins it and marks that one.
TEST(CareRoutes, APinnedAnalysisReportLeavesTheMorningReportToBeMade) {
  CareFixture f;
  f.seen_asleep();
  const Record analysed = f.json_call("POST", "/api/sleep/analyze-ai")["report"];
  ASSERT_TRUE(analysed.is_object());
  const Record pin = f.json_call("POST", "/api/sleep/pin-telegram");
  EXPECT_EQ(pin["status"], "sent") << pin;
  ASSERT_TRUE(f.desk->flush());
  EXPECT_EQ(f.file("sleep_data.json")["daily_ai_report"], analysed);

  const size_t reports_before = f.gemini_requests("Giấc ngủ Trẻ em đối chiếu").size();
  PaediatricScheduler& fresh = *f.app->context().care_scheduler;  // it has never run a pass
  fresh.run_pass();
  ASSERT_TRUE(fresh.wait_report_idle(15));
  EXPECT_EQ(f.gemini_requests("Giấc ngủ Trẻ em đối chiếu").size(), reports_before + 1);
  ASSERT_TRUE(wait_until([&] { return f.file("sleep_data.json")["daily_ai_report"]["telegram_sent"] == true; }))
      << f.file("sleep_data.json")["daily_ai_report"];
}

// Forty pin presses while the Bot API takes the messages and never answers (a hanging service; a
// group chat's pace looks the same from here). A few presses wait for Telegram; the others are
// answered "queued" at once, and the dashboard's status and page answer while those few still
// wait, long before any of their waits could end. Once Telegram answers, the waiting presses hear it.
TEST(CareRoutes, PinPressesByTheDozenLeaveTheDashboardAnswering) {
  constexpr int kPresses = 40;
  constexpr size_t kWaiting = 4;
  CareFixture f(CareParts{
      .gemini = false, .telegram_pacing = {.private_chat_s = 0, .group_chat_s = 0}, .text_answer_timeout_s = 3600});
  AnswerGate telegram(3600);
  f.bot_api.on("POST", "/bot[^/]+/sendMessage", [&f, hold = telegram.waiter()](const RecordedRequest&) {
    FakeResponse r = FakeResponse::json({{"ok", true}, {"result", {{"message_id", ++f.message_id}}}});
    r.hold = hold;
    return r;
  });
  f.app->context().telegram_answer_wait_s = 3600;
  ASSERT_FALSE(f.napbook->save_daily_ai_report(Record{{"date", "2026-11-02"}, {"telegram_text", "Báo cáo"}}));
  f.dir.write("templates/index.html", read_file(source_dir() / "templates" / "index.html"));
  const int port = f.serve();

  std::mutex m;
  std::vector<Record> answers;
  auto answered = [&] {
    std::lock_guard<std::mutex> l(m);
    return answers.size();
  };
  std::vector<std::thread> presses;
  for (int i = 0; i < kPresses; ++i)
    presses.emplace_back([&, i] {
      const RawResponse r =
          raw_http(port, "POST", i % 2 ? "/api/sleep/pin-telegram" : "/api/daily-story/pin-telegram", {}, {}, 120);
      Record a = r.status == 200 ? Record::parse(r.body, nullptr, false) : Record();
      std::lock_guard<std::mutex> l(m);
      answers.push_back(a.is_object() ? a : Record{{"http_status", r.status}, {"body", r.body}});
    });

  EXPECT_TRUE(wait_until([&] { return answered() >= kPresses - kWaiting; }, 60)) << answered();
  EXPECT_TRUE(f.bot_api.wait_for_requests(1, 60)) << "Telegram holds the first message";
  const RawResponse status = f.call("GET", "/api/status");
  const RawResponse page = f.call("GET", "/app");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(answered(), kPresses - kWaiting) << "the page and the status answered while the presses waited";
  {
    std::lock_guard<std::mutex> l(m);
    for (const Record& a : answers) {
      EXPECT_EQ(a.value("success", false), true) << a;
      EXPECT_EQ(a.value("status", std::string()), "queued") << a;
    }
  }

  telegram.release();
  for (std::thread& t : presses) t.join();
  ASSERT_EQ(answers.size(), static_cast<size_t>(kPresses));
  size_t sent = 0;
  for (const Record& a : answers) sent += a.value("status", std::string()) == "sent";
  EXPECT_EQ(sent, kWaiting) << "the presses that waited hear what Telegram did";
}

// The day's sound rows judge a count only when the microphone listened: with no detector, a
// microphone that cannot be opened, no sound classifier, or a detector that is not running, a count
// of none says nothing was heard; a running detector with its classifier gives the verdicts.
TEST(CareRoutes, SoundRowsGiveAVerdictOnlyWhenTheMicrophoneListens) {
  struct Quiet final : AudioClassifier {
    std::vector<float> classify(std::span<const float>) override { return std::vector<float>(521, 0.0f); }
  };
  enum class Mic { none, working, cannot_open, no_classifier, stopped };
  const std::pair<Mic, const char*> cases[] = {{Mic::none, "no detector"},
                                               {Mic::working, "working"},
                                               {Mic::cannot_open, "cannot be opened"},
                                               {Mic::no_classifier, "no classifier"},
                                               {Mic::stopped, "not running"}};
  for (const auto& [mic, name] : cases) {
    SCOPED_TRACE(name);
    TempDir models;
    std::shared_ptr<AudioCryDetector> detector;
    if (mic != Mic::none) {
      auto input = std::make_shared<FakeAudioInput>();
      if (mic == Mic::cannot_open) input->fail_open(std::nullopt, "Device unavailable");
      AudioCryDetectorOptions options{.input = input, .clock = std::make_shared<ManualClock>()};
      if (mic != Mic::no_classifier)
        options.load_classifier = [](const std::string&) { return std::make_unique<Quiet>(); };
      detector = std::make_shared<AudioCryDetector>((models / "yamnet.tflite").string(), options);
      if (mic != Mic::stopped) {
        EXPECT_EQ(detector->start(), mic != Mic::cannot_open);
      }
    }
    CareFixture f(CareParts{.microphone = detector});
    const Record rows = f.json_call("GET", "/api/sleep_summary")["daily_analysis"]["rows"];
    ASSERT_EQ(rows.size(), 8u);
    const Record status_rows = f.json_call("GET", "/api/status")["sleep"]["daily_analysis"]["rows"];
    for (size_t i = 5; i < 8; ++i) {
      if (mic == Mic::working) {
        EXPECT_EQ(rows[i]["measured"].get<std::string>().rfind("0 lần", 0), 0u) << rows[i];
        EXPECT_EQ(rows[i]["badge_color"], "emerald") << rows[i];
      } else {
        EXPECT_EQ(rows[i]["measured"], "Chưa nghe được (micro không hoạt động)") << rows[i];
        EXPECT_EQ(rows[i]["status"], "Chưa có số liệu") << rows[i];
        EXPECT_EQ(rows[i]["badge_color"], "slate") << rows[i];
      }
      EXPECT_EQ(status_rows[i], rows[i]) << "the status route's summary says the same";
    }
    if (detector) detector->stop();
  }
}

// With the home folder full or read-only a new report is refused in the route's error shape, is not
// sent to the family's chat, and the previous report stays the stored and the shown one.
TEST(CareRoutes, AReportThatCannotBeSavedIsRefusedAndNotSent) {
  CareFixture f;
  const Record old{{"date", "2026-11-01"}, {"telegram_text", "Báo cáo cũ"}};
  f.seen_asleep();
  ASSERT_FALSE(f.napbook->save_daily_ai_report(old));
  {
    ReadOnlyDir locked(f.dir.path());
    if (!locked.active()) GTEST_SKIP() << "the folder cannot be made read-only here";
    RawResponse r = f.call("POST", "/api/sleep/analyze-ai");
    expect_refused(r, "Không lưu được báo cáo AI: ");
  }
  EXPECT_FALSE(f.gemini_requests("Giấc ngủ Trẻ em đối chiếu").empty()) << "the report was made, then not kept";
  ASSERT_TRUE(f.desk->flush());
  EXPECT_EQ(f.bot_api.request_count(), 0u);
  EXPECT_EQ(f.napbook->daily_ai_report(), old);
  EXPECT_EQ(f.file("sleep_data.json")["daily_ai_report"], old);
}

// A camera that measured no breathing: the summary stores null, the report's prompt, its stored
// text and the Telegram message say "chưa đo được" with no figure and no verdict; once the camera
// measures, the figure goes through.
TEST(CareRoutes, ABreathingRateNobodyMeasuredIsNeitherShownNorJudged) {
  CareFixture f(CareParts{.tracker = true});
  const Record summary = f.json_call("GET", "/api/sleep_summary");
  EXPECT_TRUE(summary["avg_bpm"].is_null()) << summary["avg_bpm"];
  EXPECT_EQ(summary["clinical_benchmarks"]["respiration"]["status"], "UNMEASURED");
  EXPECT_TRUE(f.json_call("GET", "/api/status")["vision"]["breathing_bpm"].is_null());

  f.seen_asleep();
  Record r = f.json_call("POST", "/api/sleep/analyze-ai");
  ASSERT_EQ(r["success"], true) << r;
  const std::vector<RecordedRequest> asked = f.gemini_requests("Giấc ngủ Trẻ em đối chiếu");
  ASSERT_EQ(asked.size(), 1u);
  const std::string prompt = prompt_of(asked[0]);
  EXPECT_NE(prompt.find("Nhịp thở quang học lồng ngực trung bình: chưa đo được"), std::string::npos) << prompt;
  EXPECT_EQ(prompt.find(" BPM (Cảnh báo"), std::string::npos) << prompt;
  const std::string text = r["report"]["telegram_text"].get<std::string>();
  EXPECT_NE(text.find("Nhịp thở khi ngủ: <b>chưa đo được</b> (Chuẩn WHO: 30 - 60 BPM • ⚪ Chưa đo được)"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("🟢 Nhịp thở chuẩn"), std::string::npos) << text;
  ASSERT_TRUE(f.desk->flush());
  ASSERT_FALSE(f.bot_api.requests().empty());
  EXPECT_NE(f.bot_api.requests()[0].json()["text"].get<std::string>().find("<b>chưa đo được</b>"), std::string::npos);

  // Measured just now: the rate and its verdict.
  f.tracker->breathing_bpm = 36.0;
  f.tracker->breathing_bpm_time = f.clock->now();
  const Record measured = f.json_call("GET", "/api/sleep_summary");
  EXPECT_EQ(measured["avg_bpm"], 36.0);
  EXPECT_EQ(measured["clinical_benchmarks"]["respiration"]["status"], "NORMAL");
  EXPECT_EQ(f.json_call("GET", "/api/status")["vision"]["breathing_bpm"], 36.0);
}

TEST(CareRoutes, PinsWithTelegramOffOrWithoutGemini) {
  {
    CareFixture f(CareParts{.telegram = false});
    f.napbook->save_daily_ai_report(Record{{"date", "2026-11-01"}, {"telegram_text", "Báo cáo cũ"}});
    Record pin = f.json_call("POST", "/api/sleep/pin-telegram");
    EXPECT_EQ(pin, (Record{{"success", false},
                           {"error", "Không gửi được qua Telegram. Vui lòng kiểm tra lại Bot Token và Chat ID trong Cài đặt."}}));
    Record story = f.json_call("POST", "/api/daily-story/pin-telegram");
    EXPECT_EQ(story["success"], false);
    f.app->stop();
    EXPECT_EQ(f.bot_api.request_count(), 0u);
    EXPECT_NE(f.dir.read("logs/daily_stories_history.log").find("Direct Daily Story Pin API"), std::string::npos);
  }
  {
    CareFixture f(CareParts{.gemini = false});
    f.seen_asleep();
    EXPECT_EQ(f.json_call("POST", "/api/sleep/pin-telegram"),
              (Record{{"success", false}, {"error", "Chưa có báo cáo và chưa cấu hình Gemini API Key"}}));
    EXPECT_EQ(f.json_call("POST", "/api/sleep/analyze-ai"),
              (Record{{"success", false}, {"error", "Chưa cấu hình hoặc chưa sẵn sàng Gemini API Key"}}));
    Record story = f.json_call("POST", "/api/daily-story/pin-telegram");
    EXPECT_EQ(story["success"], true) << story;
    EXPECT_EQ(story["message"], "Đã ghim câu chuyện '" + curated_fallback_stories()[0]["title"].get<std::string>() +
                                    "' lên Telegram!");
  }
  {
    CareFixture f(CareParts{.desk = false});
    EXPECT_EQ(f.json_call("POST", "/api/sleep/pin-telegram"),
              (Record{{"success", false}, {"error", "Chưa khởi tạo Alarm Desk"}}));
  }
}

// Nothing measured (a fresh install, no camera): neither report route asks Gemini for a report
// about nobody; they say there is nothing to report yet. The local analysis says the same.
TEST(CareRoutes, NothingMeasuredIsNothingToReport) {
  CareFixture f;
  const std::string nothing =
      "Chưa có gì để báo cáo: camera chưa ghi nhận được giấc ngủ hay nhịp thở nào của bé.";
  EXPECT_EQ(f.json_call("POST", "/api/sleep/analyze-ai"), (Record{{"success", false}, {"error", nothing}}));
  EXPECT_EQ(f.json_call("POST", "/api/sleep/pin-telegram"), (Record{{"success", false}, {"error", nothing}}));
  EXPECT_TRUE(f.gemini_requests("Giấc ngủ Trẻ em đối chiếu").empty());
  ASSERT_TRUE(f.desk->flush());
  EXPECT_EQ(f.bot_api.request_count(), 0u);
  const Record s = f.json_call("GET", "/api/sleep_summary");
  EXPECT_TRUE(s["sleep_score"].is_null());
  EXPECT_EQ(s["daily_analysis"]["summary_vi"].get<std::string>().rfind("Chưa có gì để báo cáo", 0), 0u);
  EXPECT_EQ(s["daily_analysis"]["respiratory_and_reflux_vi"], "");

  // Once the camera has seen the baby, there is a day to report on.
  f.seen_asleep();
  EXPECT_EQ(f.json_call("POST", "/api/sleep/analyze-ai")["success"], true);
}

// Before the parents enter the birth date nothing that depends on the baby's age is shown: no age,
// no WHO verdict, no commentary, no due or overdue dose; the measurements and doses they entered
// are shown as entered.
TEST(CareRoutes, WithoutABirthDateNothingDependsOnAMadeUpAge) {
  CareFixture f(CareParts{}, Record{{"baby_birth_date", nullptr}});
  f.measured({{"2026-10-05", 4.0, 54.0}});
  const Record s = f.json_call("GET", "/api/sleep_summary");
  EXPECT_TRUE(s["age_display"].is_null());
  EXPECT_TRUE(s["age_stage"].is_null());
  EXPECT_EQ(s["growth_data"], (Record{{"weight_kg", 4.0}, {"height_cm", 54.0}, {"growth_velocity", ""}}));
  EXPECT_FALSE(s.contains("vaccine_alert_text"));

  const Record g = f.json_call("GET", "/api/growth");
  EXPECT_TRUE(g["baby_birth_date"].is_null());
  EXPECT_TRUE(g["age_info"].is_null());
  EXPECT_EQ(g["growth_evaluation"]["needs_birth_date"], true);
  EXPECT_FALSE(g["growth_evaluation"].contains("weight_status"));
  EXPECT_EQ(g["ai_analysis"], Record::object());
  const Record added = f.json_call("POST", "/api/growth", Record{{"weight_kg", 4.5}, {"height_cm", 56.0}});
  EXPECT_EQ(added["ai_analysis"], Record::object());
  EXPECT_FALSE(fs::exists(f.dir / "baby_growth_ai.json"));

  const Record v = f.json_call("GET", "/api/vaccines");
  EXPECT_EQ(v["needs_birth_date"], true);
  EXPECT_TRUE(v["due_or_overdue_vaccines"].empty());
  EXPECT_EQ(v["total_completed"], 0) << "a new book holds no dose";
  const Record st = f.json_call("GET", "/api/status");
  EXPECT_EQ(st["vaccine_alert"]["has_urgent_due"], false);
  EXPECT_EQ(st["vaccine_alert"]["due_count"], 0);
  f.app->stop();
  EXPECT_TRUE(f.gemini_requests("Tiêu Chuẩn Tăng Trưởng").empty()) << "no consultation for an unknown age";
}

// A birth date hand-edited into config.json as something other than text reads as not known, like
// a text that is no date: the four pages answer without an age, and a measurement entered meanwhile
// is stored and answered.
TEST(CareRoutes, ABirthDateThatIsNotTextIsNotKnown) {
  CareFixture f;
  f.measured({{"2026-10-05", 4.0, 54.0}});
  const Record values[] = {5, Record::array({"2026-09-05"}), Record{{"date", "2026-09-05"}}, true, nullptr};
  for (const Record& v : values) {
    SCOPED_TRACE(v.dump());
    Record cfg = f.config;
    cfg["baby_birth_date"] = v;
    f.dir.write("config.json", dump_pretty(cfg));
    const Record g = f.json_call("GET", "/api/growth");
    EXPECT_TRUE(g["age_info"].is_null());
    EXPECT_TRUE(g["baby_birth_date"].is_null());
    EXPECT_EQ(g["growth_evaluation"]["needs_birth_date"], true);
    EXPECT_EQ(g["ai_analysis"], Record::object());
    EXPECT_EQ(f.json_call("GET", "/api/vaccines")["needs_birth_date"], true);
    const Record s = f.json_call("GET", "/api/sleep_summary");
    EXPECT_TRUE(s["age_display"].is_null());
    EXPECT_EQ(f.json_call("GET", "/api/daily-story")["success"], true);
    const Record added = f.json_call("POST", "/api/growth", Record{{"weight_kg", 4.5}, {"height_cm", 56.0}});
    EXPECT_EQ(added["success"], true);
    EXPECT_EQ(added["record"]["weight_kg"], 4.5);
    EXPECT_EQ(added["growth_evaluation"]["needs_birth_date"], true);
  }
}

TEST(CareRoutes, SummaryRouteAnswersTheEnrichedRecord) {
  CareFixture f(CareParts{}, Record{{"baby_age_months", "3"}});
  Record s = f.json_call("GET", "/api/sleep_summary");
  EXPECT_EQ(s["baby_name"], "Bin");
  EXPECT_TRUE(s["avg_bpm"].is_null());
  EXPECT_TRUE(s.contains("today_date"));
  EXPECT_EQ(s["pediatric_standards"]["age_months"], 3);

  // A hand-edited age past the range is read as the range's end, with one line.
  LogCapture log;
  f.dir.write("config.json", dump_pretty(Record{{"baby_age_months", 5000}}));
  EXPECT_EQ(f.json_call("GET", "/api/sleep_summary")["pediatric_standards"]["age_months"], 240);
  EXPECT_EQ(log.count("baby_age_months = 5000"), 1u);
}

// The baby's profile hand-edited into config.json with values of another kind: an age that is no
// whole number, a gender or name that is not text. Each reads as not known, as an absent one does
// (the summary's own age, a boy's WHO rows, the default name), and the pages answer.
TEST(CareRoutes, AProfileValueOfAnotherKindIsNotKnown) {
  CareFixture f;
  f.measured({{"2026-10-05", 4.0, 54.0}, {"2026-11-01", 4.6, 56.0}});
  const Record ages[] = {nullptr, "abc", "", "NaN", "3.5", Record::array({3}), Record{{"months", 3}}, 1e308, -1e308,
                         true};
  for (const Record& age : ages) {
    SCOPED_TRACE("baby_age_months " + age.dump());
    Record cfg = f.config;
    cfg["baby_age_months"] = age;
    f.dir.write("config.json", dump_pretty(cfg));
    const RawResponse r = f.call("GET", "/api/sleep_summary");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Record::parse(r.body)["pediatric_standards"]["age_months"], 1) << "the summary's own default";
  }
  // The growth page of a profile without gender and name, its commentary made afresh from
  // config.json (as it is after each hand edit below).
  auto growth_page = [&](const Record& cfg) {
    f.dir.write("config.json", dump_pretty(cfg));
    fs::remove(f.dir / "baby_growth_ai.json");
    const RawResponse g = f.call("GET", "/api/growth");
    EXPECT_EQ(g.status, 200) << g.body;
    return g.status == 200 ? Record::parse(g.body) : Record();
  };
  Record absent = f.config;
  absent.erase("baby_gender");
  absent.erase("baby_name");
  const Record unnamed = growth_page(absent);
  EXPECT_EQ(unnamed["baby_gender"], "boy");
  EXPECT_EQ(unnamed["baby_name"], "Bé");
  const std::string said = unnamed["ai_analysis"]["velocity_evaluation_vi"].get<std::string>();
  EXPECT_EQ(said.rfind("Bé hiện đạt cân nặng 4.6", 0), 0u) << said;
  const Record others[] = {5, 2.5, Record::array({"girl"}), Record{{"g", "girl"}}, true, nullptr};
  for (const Record& v : others) {
    SCOPED_TRACE("baby_gender and baby_name " + v.dump());
    Record cfg = f.config;
    cfg["baby_gender"] = v;
    cfg["baby_name"] = v;
    EXPECT_EQ(growth_page(cfg), unnamed);
    const RawResponse added = f.call("POST", "/api/growth", R"({"weight_kg": 4.7, "height_cm": 56.5})");
    ASSERT_EQ(added.status, 200) << added.body;
    EXPECT_EQ(Record::parse(added.body)["record"]["weight_kg"], 4.7);
    const std::string date = Record::parse(added.body)["record"]["date"].get<std::string>();
    EXPECT_EQ(f.call("DELETE", "/api/growth/" + date).status, 200);
    const RawResponse s = f.call("GET", "/api/sleep_summary");
    ASSERT_EQ(s.status, 200) << s.body;
    EXPECT_EQ(Record::parse(s.body)["baby_name"], "Bé");
    EXPECT_EQ(f.json_call("GET", "/api/daily-story")["success"], true);
  }
}

// ---------------------------------------------------------------------------------------------
// Growth consultation

TEST(CareGrowthConsult, PreviousMeasurementAndGender) {
  struct Case {
    const char* name;
    bool empty_store;
    const char* date;
    const char* gender;
    std::string prev;  // "" when none
    std::string gender_label;
  };
  const Case cases[] = {
      {"first measurement", true, "2026-10-20", "boy", "", "Bé Trai"},
      {"between two", false, "2026-09-20", "girl", "Lần đo trước ngày 2026-09-05", "Bé Gái"},
      {"newest", false, "2026-11-01", "other", "Lần đo trước ngày 2026-10-05", "Bé Gái"},
      {"older than all", false, "2026-09-01", "boy", "", "Bé Trai"},
  };
  for (const auto& c : cases) {
    CareFixture f(CareParts{}, Record{{"baby_gender", c.gender}});
    if (!c.empty_store) f.measured({{"2026-09-05", 3.35, 50.0}, {"2026-10-05", 4.6, 54.8}});
    f.json_call("POST", "/api/growth", Record{{"weight_kg", 4.0}, {"height_cm", 52.0}, {"date", c.date}});
    ASSERT_TRUE(wait_until([&] { return !f.gemini_requests("Tiêu Chuẩn Tăng Trưởng").empty(); })) << c.name;
    f.app->stop();
    const std::string p = prompt_of(f.gemini_requests("Tiêu Chuẩn Tăng Trưởng")[0]);
    if (c.prev.empty())
      EXPECT_EQ(p.find("Lần đo trước ngày"), std::string::npos) << c.name;
    else
      EXPECT_NE(p.find(c.prev), std::string::npos) << c.name;
    EXPECT_NE(p.find("- Tên bé: Bin (" + c.gender_label + ", "), std::string::npos) << c.name;
  }
}

TEST(CareGrowthConsult, NoGeminiNoConsultationAndTheNewestWins) {
  {
    CareFixture f(CareParts{.gemini = false});
    f.json_call("POST", "/api/growth", Record{{"weight_kg", 5.0}, {"height_cm", 58.0}});
    EXPECT_EQ(f.app->context().jobs->running(), 0u);
    EXPECT_EQ(f.gemini_api.request_count(), 0u);
  }
  CareFixture f;
  AnswerGate first_answer;  // the first consultation waits while the next two measurements come in
  f.gemini_hold = first_answer.waiter();
  f.json_call("POST", "/api/growth", Record{{"weight_kg", 5.0}, {"height_cm", 58.0}, {"date", "2026-10-25"}});
  ASSERT_TRUE(f.gemini_api.wait_for_requests(1));
  f.json_call("POST", "/api/growth", Record{{"weight_kg", 5.2}, {"height_cm", 58.5}, {"date", "2026-10-28"}});
  f.json_call("POST", "/api/growth", Record{{"weight_kg", 5.4}, {"height_cm", 59.0}, {"date", "2026-11-01"}});
  first_answer.release();
  ASSERT_TRUE(wait_until([&] {
    return f.gemini_requests("Tiêu Chuẩn Tăng Trưởng").size() >= 2 && f.app->context().jobs->running() == 0;
  }, 10));
  const auto asked = f.gemini_requests("Tiêu Chuẩn Tăng Trưởng");
  ASSERT_EQ(asked.size(), 2u) << "the middle one was replaced while it waited";
  EXPECT_NE(prompt_of(asked[1]).find("(2026-11-01)"), std::string::npos);
  EXPECT_EQ(f.file("baby_growth_ai.json")["velocity_evaluation_vi"], "Tăng đều theo Gemini, nay 5.8 kg");
}

// ---------------------------------------------------------------------------------------------
// Access and body size

TEST(CareAccess, EveryRowNeedsTheFamilyAndBodiesAreSmall) {
  CareFixture f;
  const std::pair<const char*, const char*> rows[] = {
      {"GET", "/api/sleep_summary"},          {"POST", "/api/sleep/analyze-ai"},
      {"POST", "/api/sleep/pin-telegram"},     {"POST", "/api/daily-story/pin-telegram"},
      {"POST", "/api/health/log-event"},       {"GET", "/api/health/events"},
      {"GET", "/api/growth"},                  {"POST", "/api/growth"},
      {"DELETE", "/api/growth/2026-10-05"},    {"GET", "/api/vaccines"},
      {"POST", "/api/vaccines/update"},        {"POST", "/api/vaccines/add"},
      {"DELETE", "/api/vaccines/custom_1"},    {"GET", "/api/daily-story"},
      {"POST", "/api/daily-story/refresh"},
  };
  for (const auto& [method, path] : rows) {
    RawResponse r = f.call(method, path, std::string(method) == "POST" ? "{}" : "", {"X-Forwarded-For: 203.0.113.5"});
    EXPECT_EQ(r.status, 401) << method << " " << path;
    EXPECT_EQ(Record::parse(r.body), forbidden_record("Yêu cầu mã PIN bảo vệ gia đình để truy cập.")) << path;
  }
  EXPECT_EQ(f.file("health_events.json"), Record()) << "nothing was logged";
  EXPECT_EQ(f.gemini_api.request_count(), 0u);

  const std::string big = R"({"event_type": "feed", "note": ")" + std::string(17 * 1024, 'a') + R"("})";
  for (const char* path : {"/api/health/log-event", "/api/growth"}) {
    RawResponse r = f.call("POST", path, big);
    EXPECT_EQ(r.status, 413) << path;
    EXPECT_EQ(Record::parse(r.body), (Record{{"success", false}, {"error", "Nội dung quá lớn."}})) << path;
  }
}

// A family PIN session from outside cannot point the family's messages somewhere else: its change of
// the bot, the chat or the remote address is refused, and what the family pins afterwards still goes
// to the family's own chat, with links to the family's own address.
TEST(CareRoutes, AnOutsideSessionCannotRedirectThePinnedMessages) {
  CareFixture f(CareParts{}, Record{{"family_pin", "4321"},
                                    {"access_key", kKey},
                                    {"remote_access_url", "https://family.example/live"}});
  f.serve();
  RawResponse login = raw_http(f.port, "POST", "/api/auth/verify-pin", {kRelay, "Content-Type: application/json"},
                               R"({"pin": "4321"})");
  ASSERT_EQ(login.status, 200) << login.body;
  const std::vector<std::string> session{kRelay,
                                         "X-Family-Token: " + Record::parse(login.body)["token"].get<std::string>()};
  const std::string before = f.dir.read("config.json");
  for (const Record& change : {Record{{"telegram_bot_token", "999:ATTACKER-TOKEN"}},
                               Record{{"telegram_chat_id", "-100666"}},
                               Record{{"remote_access_url", "https://evil.example/x"}}}) {
    EXPECT_EQ(f.call("POST", "/api/config", change.dump(), session).status, 403) << change;
    EXPECT_EQ(f.dir.read("config.json"), before);
  }
  RawResponse pinned = f.call("POST", "/api/daily-story/pin-telegram", {}, session);
  ASSERT_EQ(pinned.status, 200) << pinned.body;
  ASSERT_TRUE(f.desk->flush());
  const auto reqs = f.bot_api.requests();
  ASSERT_FALSE(reqs.empty());
  for (const auto& r : reqs) {
    EXPECT_EQ(r.path.rfind("/bot" + kCareBotToken + "/", 0), 0u) << r.path;
    EXPECT_EQ(r.field("chat_id"), "111") << r.path;
    EXPECT_EQ(r.body.find("evil.example"), std::string::npos);
    EXPECT_EQ(r.body.find("ATTACKER"), std::string::npos);
  }
}
