// The desk's object and settings, the health-event log (load, bounds, file), the back-fill from
// recordings, manual entries, listing and the daily counts.
#include "desk_fixture.hpp"

#include "common/json_file.hpp"
#include "common/utf8.hpp"
#include "testing/read_only_dir.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

using namespace somnara;
using namespace somnara::testing;

namespace {

std::vector<int64_t> ids(const std::vector<Record>& events) {
  std::vector<int64_t> out;
  for (const auto& e : events) out.push_back(e["id"].get<int64_t>());
  return out;
}

}  // namespace

TEST_F(DeskTest, ConstructionMakesFoldersAndWritesNothing) {
  make();
  EXPECT_TRUE(fs::is_directory(home / "snapshots"));
  EXPECT_FALSE(fs::exists(home / "health_events.json")) << "an empty log with nothing to back-fill is not saved";
  EXPECT_TRUE(desk->get_events().empty());
  EXPECT_TRUE(desk->recent_bot_contacts().empty());
  EXPECT_EQ(desk->bot_update_offset(), 0);
  EXPECT_EQ(desk->last_alert_time("prone"), 0.0);
  desk.reset();

  // A given folder that does not exist yet is made with its parents; an existing one is fine.
  for (int round = 0; round < 2; ++round) {
    make(Record::object(), {.snapshots_dir = home / "elsewhere" / "snaps"});
    EXPECT_TRUE(fs::is_directory(home / "elsewhere" / "snaps"));
    EXPECT_EQ(desk->snapshots_dir(), home / "elsewhere" / "snaps");
    desk.reset();
  }
}

TEST_F(DeskTest, UpdateConfigIsAShallowMergeThatNeverRemoves) {
  make(Record{{"baby_name", "Na"},
              {"telegram_recipients", Record::array({{{"chat_id", "1"}}, {{"chat_id", "2"}}})},
              {"access_key", "k"}});
  desk->update_config({{"remote_access_url", "https://home.example"}});
  Record c = desk->config();
  EXPECT_EQ(c["remote_access_url"], "https://home.example");
  EXPECT_EQ(c["baby_name"], "Na");
  EXPECT_EQ(c["access_key"], "k");
  // A whole record without a key leaves that key; a new list replaces the old one whole.
  desk->update_config({{"baby_name", "Bin"}, {"telegram_recipients", Record::array({{{"chat_id", "9"}}})}});
  c = desk->config();
  EXPECT_EQ(c["baby_name"], "Bin");
  EXPECT_EQ(c["remote_access_url"], "https://home.example");
  EXPECT_EQ(c["telegram_recipients"], Record::array({{{"chat_id", "9"}}}));
}

TEST_F(DeskTest, LoadingTellsEmptyDamagedAndForeignFilesApart) {
  struct Case {
    const char* name;
    std::string contents;
    bool message;     // the read-error line
    bool set_aside;   // kept as health_events.json.corrupt
  };
  const Case cases[] = {
      {"empty array", "[]", false, false},
      {"object", R"({"events": []})", false, true},
      {"not JSON", "[{\"id\": 1,", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(home / "health_events.json.corrupt");
    home.write("health_events.json", c.contents);
    LogCapture logs;
    make();
    EXPECT_TRUE(desk->get_events().empty());
    EXPECT_EQ(logs.contains("[AlarmDesk] Lỗi đọc health_events.json: "), c.message);
    EXPECT_EQ(fs::exists(home / "health_events.json.corrupt"), c.set_aside);
    if (c.set_aside) EXPECT_EQ(home.read("health_events.json.corrupt"), c.contents) << "never lost";
    else EXPECT_EQ(home.read("health_events.json"), c.contents) << "nothing to back-fill: not rewritten";
    desk.reset();
  }
}

TEST_F(DeskTest, LoadingKeepsTwentyRecordsAsStoredAndCutsLongFiles) {
  // 20 records out of order: taken as they are, file untouched.
  Record twenty = Record::array();
  for (int i = 0; i < 20; ++i) twenty.push_back(event_record(i + 1, "cry", t0 - (i % 2 ? 100 : 50) - i));
  std::string compact = dump_compact(twenty);
  home.write("health_events.json", compact);
  make();
  EXPECT_EQ(ids(desk->get_events(100)), ids(std::vector<Record>(twenty.begin(), twenty.end())));
  EXPECT_EQ(home.read("health_events.json"), compact);
  desk.reset();

  // 2000 records: the first 1500 in memory; the next save writes 1500 with the new one first.
  Record many = Record::array();
  for (int i = 0; i < 2000; ++i) many.push_back(event_record(i + 1, "cough", t0 - 1 - i));
  write_log(many);
  make();
  EXPECT_EQ(desk->get_events(-1).size(), 1499u);
  EXPECT_EQ(desk->get_events(5000).back()["id"], 1500);
  desk->log_manual_health_event("feed", "bú 90ml");
  Record saved = read_log();
  ASSERT_EQ(saved.size(), 1500u);
  EXPECT_EQ(saved[0]["type"], "feed");
  EXPECT_EQ(saved[0]["id"], 1501);
  EXPECT_EQ(saved[1499]["id"], 1499);
}

TEST(EventBounds, KeepNewestClinicalAndMotionSeparately) {
  std::vector<Record> events;
  const double base = 1'800'000'000;
  // Newest first: one new clinical record, one new motion record, then 4000 clinical and 120
  // motion records interleaved in time.
  events.push_back(event_record(-1, "cry", base + 10));
  events.push_back(event_record(-2, "motion", base + 9));
  for (int i = 0; i < 4120; ++i) events.push_back(event_record(i, i % 34 == 0 && i / 34 < 120 ? "motion" : "cough", base - i));
  size_t motion_before = 0;
  for (const auto& e : events) motion_before += e["type"] == "motion";
  ASSERT_EQ(motion_before, 121u);
  AlarmDesk::bound_events(events);
  size_t clinical = 0, motion = 0;
  for (const auto& e : events) (e["type"] == "motion" ? motion : clinical)++;
  EXPECT_EQ(clinical, 4000u);
  EXPECT_EQ(motion, 120u);
  EXPECT_EQ(events.front()["id"], -1);
  // The oldest clinical record went; the oldest motion record (id 4046, i = 34*119) went too.
  for (const auto& e : events) {
    EXPECT_NE(e["id"], 4119);
    EXPECT_NE(e["id"], 34 * 119);
  }

  // A record without type is clinical; without epoch it sorts last; equal times keep their order.
  std::vector<Record> odd = {Record{{"id", 1}}, event_record(2, "motion", base), event_record(3, "cry", base),
                             Record{{"id", 4}, {"epoch", base}}};
  AlarmDesk::bound_events(odd);
  EXPECT_EQ(ids(odd), (std::vector<int64_t>{3, 4, 2, 1})) << "clinical before motion at equal times";
}

TEST_F(DeskTest, BackfillTurnsRecentClipsIntoEvents) {
  const double cutoff = t0 - 604800;
  struct Clip {
    std::string rel;
    double mtime;
  };
  const std::vector<Clip> clips = {
      {"2026-03-03/08h15p30_den_08h16p00_cry.mp4", t0 - 3600},
      {"2026-03-03/09h00p00_den_09h00p30_covered_face.mp4", t0 - 3000},
      {"2026-03-03/10h00p00_den_10h00p30_danger_zone.mp4", t0 - 2000},
      {"2026-03-03/11h00p00_den_11h00p30_None.mp4", t0 - 1000},
      {"2026-03-03/montage_20260303_120000.mp4", t0 - 900},
      {"2026-03-02/cry_and_cough.mp4", t0 - 800},
      {"loose_prone_covered.mp4", t0 - 700},
      {"2026-02-25/at_cutoff_choke.mp4", cutoff},
      {"2026-02-25/too_old_cough.mp4", cutoff - 0.5},
      {"2026-03-03/upper_cry.MP4", t0 - 10},
      {".hidden/secret_cry.mp4", t0 - 10},
      {"2026-03-03/.dot_cry.mp4", t0 - 10},
  };
  for (const auto& c : clips) set_mtime(home.write("recordings/" + c.rel, "x"), c.mtime);
  home.write("recordings/2026-03-03/08h15p30_den_08h16p00_cry.jpg", "thumb");

  make();
  std::vector<Record> events = desk->get_events(100);
  std::vector<std::string> types;
  for (const auto& e : events) types.push_back(e["type"]);
  EXPECT_EQ(types, (std::vector<std::string>{"prone", "cry", "motion", "motion", "danger", "covered_face", "cry",
                                             "choke"}));
  // One record in full, keys in the stored order.
  const Record& cry = events[6];
  Record expected{
      {"id", cry["id"]},
      {"type", "cry"},
      {"title", "CẢNH BÁO BÉ KHÓC"},
      {"message", "Ghi nhận video sự kiện cảnh báo bé khóc"},
      {"timestamp", display_time(t0 - 3600)},
      {"epoch", t0 - 3600},
      {"snapshot_url", "/api/recordings/2026-03-03/08h15p30_den_08h16p00_cry.jpg"},
      {"video_url", "/api/recordings/2026-03-03/08h15p30_den_08h16p00_cry.mp4"},
      {"extra", {{"source", "video_recording"}}},
  };
  EXPECT_EQ(dump_compact(cry), dump_compact(expected));
  EXPECT_EQ(events[2]["snapshot_url"], "/api/recordings/2026-03-03/montage_20260303_120000.jpg");
  EXPECT_EQ(events[0]["video_url"], "/api/recordings/loose_prone_covered.mp4");
  // Ids count the clips kept, 1 to 8 in search order.
  std::vector<int64_t> got = ids(events);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(read_log().size(), 8u) << "a back-fill that found clips is saved";
}

TEST_F(DeskTest, BackfillMergesWithAShortLogBySecond) {
  Record stored = Record::array();
  stored.push_back(event_record(1, "feed", t0 - 100.4));  // same second as the first clip
  stored.push_back(event_record(2, "feed", t0 - 5000));
  write_log(stored);
  set_mtime(home.write("recordings/d/a_cry.mp4", "x"), t0 - 100.2);
  set_mtime(home.write("recordings/d/b_cough.mp4", "x"), t0 - 200);
  make();
  std::vector<Record> events = desk->get_events();
  std::vector<std::string> types;
  for (const auto& e : events) types.push_back(e["type"]);
  EXPECT_EQ(types, (std::vector<std::string>{"feed", "cough", "feed"}));
  EXPECT_EQ(read_log().size(), 3u);
}

TEST_F(DeskTest, ManualEntriesTitlesExtrasAndNoAlert) {
  struct Case {
    std::string type;
    const char* title;
  };
  const Case cases[] = {{"feed", "🍼 [CỬ BÚ SỮA]"},        {"spit_up", "🥛 [BÉ TRỚ SỮA / ỌC SỮA]"},
                        {"choke", "⚠️ [BÉ SẶC SỮA]"},        {"cough", "💨 [BÉ HO]"},
                        {"burp", "👶 [VỖ Ợ HƠI]"},           {"diaper", "🧷 [THAY TÃ / ĐI VỆ SINH]"},
                        {"FEED", "📝 [GHI CHÚ SỨC KHỎE]"},    {"", "📝 [GHI CHÚ SỨC KHỎE]"},
                        {"other", "📝 [GHI CHÚ SỨC KHỎE]"}};
  FakeHttpService api;
  make(Record{{"telegram_enabled", true}, {"telegram_bot_token", "1:x"}, {"telegram_chat_id", "5"}},
       {.telegram_api_base = api.base_url(), .start_bot_thread = false});
  LogCapture logs;
  for (const auto& c : cases) {
    Record r = desk->log_manual_health_event(c.type, "ghi <chú> & ok");
    EXPECT_EQ(r["title"], c.title) << c.type;
  }
  Record r = desk->log_manual_health_event("feed", "bú", {{"ml", 90}});
  Record expected{{"id", 10},
                  {"type", "feed"},
                  {"title", "🍼 [CỬ BÚ SỮA]"},
                  {"message", "bú"},
                  {"timestamp", "05:06:07 - 04/03/2026"},
                  {"epoch", t0},
                  {"snapshot_url", nullptr},
                  {"extra", {{"ml", 90}, {"source", "manual_parent_log"}}}};
  EXPECT_EQ(dump_compact(r), dump_compact(expected));
  EXPECT_EQ(desk->log_manual_health_event("x", "y", Record::object())["extra"], Record({{"source", "manual_parent_log"}}));
  EXPECT_EQ(desk->get_events(1)[0]["type"], "x") << "the newest entry is listed first";
  EXPECT_TRUE(logs.contains("[AlarmDesk] Manual health event logged: [feed] bú"));
  EXPECT_EQ(read_log().size(), 11u);
  EXPECT_TRUE(player->played().empty());
  EXPECT_EQ(api.request_count(), 0u);
}

// A parent's note in a home that takes no files (full or read-only) is refused, and nothing of it
// stays behind: not in the list, not in a later save, not after a restart.
TEST_F(DeskTest, ANoteThatCannotBeSavedIsRefusedAndForgotten) {
  make();
  desk->log_manual_health_event("feed", "bú 90ml");
  {
    ReadOnlyDir locked(home.path());
    if (!locked.active()) GTEST_SKIP() << "the folder cannot be made read-only here";
    EXPECT_THROW(desk->log_manual_health_event("cough", "ho khan"), std::runtime_error);
    ASSERT_EQ(desk->get_events().size(), 1u);
    EXPECT_EQ(desk->get_events()[0]["type"], "feed");
  }
  clock->advance(1);
  desk->log_manual_health_event("diaper", "thay tã");
  std::vector<std::string> kept;
  for (const Record& e : read_log()) kept.push_back(e["type"]);
  EXPECT_EQ(kept, (std::vector<std::string>{"diaper", "feed"}));
  make();
  EXPECT_EQ(desk->get_events().size(), 2u) << "a restart finds what the family was told is kept";
}

TEST_F(DeskTest, GetEventsSlicesLikeAListAndFiltersExactly) {
  make();
  const char* types[] = {"cough", "cry", "cough", "Cough", "cough", "cry", "cough", "feed"};
  for (const char* t : types) {
    clock->advance(1);
    desk->log_manual_health_event(t, "m");
  }
  // Newest first: ids 8 (feed) .. 1 (cough).
  struct Case {
    int64_t limit;
    std::string type;
    std::vector<int64_t> expected;
  };
  const Case cases[] = {
      {50, "", {8, 7, 6, 5, 4, 3, 2, 1}}, {0, "", {}},           {-5, "", {8, 7, 6}}, {-8, "", {}},
      {-20, "", {}},                       {2, "cough", {7, 5}}, {50, "cough", {7, 5, 3, 1}},
      {-1, "cough", {7, 5, 3}},            {50, "Cough", {4}},   {50, "none", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(desk->get_events(c.limit, c.type)), c.expected) << c.limit << " " << c.type;
  // The result is a copy.
  auto copy = desk->get_events();
  desk->log_manual_health_event("feed", "later");
  EXPECT_EQ(copy.size(), 8u);
}

TEST(EventCycleDate, SevenOClockStartsTheSleepDay) {
  struct Case {
    double epoch;
    const char* date;
  };
  const Case cases[] = {
      {local_epoch(2026, 9, 5, 6, 59, 59), "2026-09-04"},
      {local_epoch(2026, 9, 5, 7, 0, 0), "2026-09-05"},
      {local_epoch(2026, 3, 1, 3, 0, 0), "2026-02-28"},
      {local_epoch(2026, 12, 31, 23, 59, 0), "2026-12-31"},
      {local_epoch(2027, 1, 1, 6, 0, 0), "2026-12-31"},
  };
  for (const auto& c : cases) EXPECT_EQ(AlarmDesk::get_event_cycle_date(c.epoch), c.date);
}

class DailyCountsTest : public DeskTest {
 protected:
  // Seeds the log directly (the file is read at construction).
  void seed(const std::vector<std::pair<std::string, Record>>& entries) {
    Record arr = Record::array();
    int64_t id = 1;
    for (const auto& [type, epoch] : entries) {
      Record e{{"id", id++}};
      if (!type.empty()) e["type"] = type;
      if (!epoch.is_null()) e["epoch"] = epoch;
      arr.push_back(e);
    }
    // Pad to 20 records of a kind that counts nowhere, so the back-fill stays out of it.
    while (arr.size() < 20) arr.push_back(Record{{"id", id++}, {"type", "feed"}, {"epoch", t0}});
    write_log(arr);
    make();
  }
  void delta(const Record& r) { ASSERT_FALSE(write_json_atomic(home / "daily_delta_log.json", r, 2)); }
};

TEST_F(DailyCountsTest, InMemoryCountsByWindowAndTable) {
  seed({{"cry", t0 - 86400},     // exactly a day old: counts
        {"cry", t0 - 86400.5},   // older: does not
        {"whimper", t0 + 50},    // in the future: counts
        {"Spit_Up", t0 - 10},    // lower-cased: spit-up and choke risk
        {"choke", t0 - 10},
        {"covered", t0 - 10},
        {"covered_face", t0 - 10},
        {"prone", t0 - 10},
        {"apnea", nullptr},      // no epoch: now
        {"danger_zone", t0},
        {"motion", t0},
        {"", t0}});
  Record c = desk->get_daily_event_counts();
  Record expected{{"crying_count", 1}, {"whimper_count", 1}, {"cough_count", 0},       {"choke_risk_count", 2},
                  {"spit_up_count", 1}, {"apnea_count", 1},  {"prone_count", 1},       {"covered_face_count", 2}};
  EXPECT_EQ(dump_compact(c), dump_compact(expected));
  // By sleep day: 05:06 on 4 March belongs to 3 March; the day-old cry (05:06 on 3 March) to 2 March.
  EXPECT_EQ(desk->get_daily_event_counts("2026-03-02")["crying_count"], 2);
  EXPECT_EQ(desk->get_daily_event_counts("2026-03-03")["choke_risk_count"], 2);
  EXPECT_EQ(desk->get_daily_event_counts("2026-03-03")["apnea_count"], 1) << "no epoch: the current sleep day";
  EXPECT_EQ(desk->get_daily_event_counts("")["whimper_count"], 1) << "empty date: the last 24 hours";
}

TEST_F(DailyCountsTest, DeltaLogRaisesFiveCounters) {
  seed({{"cough", t0 - 10}, {"cough", t0 - 20}, {"cry", t0 - 30}, {"prone", t0 - 40}});
  struct Case {
    const char* name;
    Record file;
    std::string date;
    Record expected;  // the counters that differ from the in-memory counts
  };
  const Record in_memory{{"crying_count", 1}, {"cough_count", 2}, {"prone_count", 1}};
  const Case cases[] = {
      {"current totals raise", {{"cycle_date", "2026-03-03"}, {"daily_totals", {{"cough_count", 5}, {"crying_count", 0}, {"whimper_count", 3.9}, {"prone_count", 9}, {"covered_face_count", 9}, {"spit_up_count", 9}}}},
       "", {{"cough_count", 5}, {"whimper_count", 3}}},
      {"lower totals keep the log's", {{"daily_totals", {{"cough_count", 1}}}}, "", Record::object()},
      {"older day still merged without a date", {{"cycle_date", "2026-02-01"}, {"daily_totals", {{"apnea_count", "4"}}}}, "", {{"apnea_count", 4}}},
      {"text stops the merge", {{"daily_totals", {{"cough_count", 6}, {"choke_risk_count", "abc"}, {"crying_count", 9}, {"apnea_count", 9}}}}, "", {{"cough_count", 6}}},
      {"matching date", {{"cycle_date", "2026-03-03"}, {"daily_totals", {{"whimper_count", 2}}}}, "2026-03-03", {{"whimper_count", 2}}},
      {"history date", {{"cycle_date", "2026-03-04"}, {"daily_totals", {{"whimper_count", 8}}}, {"history", {{"2026-03-03", {{"daily_totals", {{"choke_risk_count", 3}}}}}}}}, "2026-03-03", {{"choke_risk_count", 3}}},
      {"unknown date", {{"cycle_date", "2026-03-04"}, {"daily_totals", {{"whimper_count", 8}}}}, "2026-03-03", Record::object()},
      {"not an object", Record::array({1, 2}), "", Record::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    delta(c.file);
    Record expected{{"crying_count", 0}, {"whimper_count", 0}, {"cough_count", 0}, {"choke_risk_count", 0},
                    {"spit_up_count", 0}, {"apnea_count", 0}, {"prone_count", 0}, {"covered_face_count", 0}};
    for (auto it = in_memory.begin(); it != in_memory.end(); ++it) expected[it.key()] = it.value();
    for (auto it = c.expected.begin(); it != c.expected.end(); ++it) expected[it.key()] = it.value();
    EXPECT_EQ(dump_compact(desk->get_daily_event_counts(c.date)), dump_compact(expected));
  }
  home.write("daily_delta_log.json", "{\"daily_totals\": {\"cough_count\": 9");  // half written
  EXPECT_EQ(desk->get_daily_event_counts()["cough_count"], 2);
}

TEST_F(DeskTest, SavedLogMatchesTheGoldenFile) {
  set_mtime(home.write("recordings/2026-03-03/08h15p30_den_08h16p00_cry.mp4", "x"), t0 - 3600.5);
  make(Record{{"access_key", "sx_key"}}, {.start_bot_thread = false});
  clock->advance(0.25);
  desk->log_manual_health_event("feed", "Bú 90ml \"sữa mẹ\"", {{"ml", 90}, {"ghi chú", "ngủ ngon"}});
  clock->advance(60);
  desk->trigger_event("cough", "Ho 3 lần", cv::Mat(), {{"cough", 3}, {"choke", 1}});
  const fs::path golden = somnara::testing::source_dir() / "alarmdesk" / "tests" / "golden" / "health_events.json";
  if (std::getenv("SOMNARA_UPDATE_GOLDEN")) fs::copy_file(home / "health_events.json", golden, fs::copy_options::overwrite_existing);
  std::ifstream f(golden, std::ios::binary);
  ASSERT_TRUE(f) << golden;
  std::stringstream ss;
  ss << f.rdbuf();
  EXPECT_EQ(home.read("health_events.json"), ss.str());
}
