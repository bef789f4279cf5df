// Raising events: gate, sounds, first aid, captions and the Telegram alert delivery against a fake
// Bot API.
#include "desk_fixture.hpp"

#include "common/ascii.hpp"
#include "common/utf8.hpp"

#include <opencv2/core.hpp>

#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

using namespace somnara;
using namespace somnara::testing;

namespace {

std::string file_bytes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string bot_method(const RecordedRequest& r) { return r.path.substr(r.path.rfind('/') + 1); }

std::string link_for(const std::string& url) {
  return "\n🔗 <b><a href=\"" + url + "\">👉 BẤM XEM CAMERA NGAY (1 GIÂY)</a></b>";
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// gate, Telegram rule, sounds

TEST_F(DeskTest, GateCooldownsPerType) {
  struct Case {
    std::string type;
    Record cooldown_setting;  // null: absent
    double after;             // seconds after the type's last alert
    bool open;
  };
  const Case cases[] = {
      {"prone", nullptr, 10, false},     {"prone", nullptr, 30, true},     {"apnea", 600, 29.9, false},
      {"apnea", 600, 30, true},          {"covered_face", 5, 20, false},   {"danger_zone", nullptr, 30, true},
      {"motion", 60, 179, false},        {"motion", 60, 180, true},        {"motion", 300, 299, false},
      {"motion", 300, 300, true},        {"cry", 30, 30, true},            {"cry", nullptr, 119, false},
      // No cooldown below 30 s: a setting of 0 (or 5) is read as 30.
      {"cry", 0, 29, false},             {"cough", 5, 29, false},          {"cough", 5, 30, true},
      {"manual", 45, 44, false},         {"manual", 45, 45, true},         {"cough", "x", 120, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " after " + std::to_string(c.after));
    Record cfg = Record::object();
    if (!c.cooldown_setting.is_null()) cfg["alert_cooldown_seconds"] = c.cooldown_setting;
    make(cfg, {.start_bot_thread = false});
    EXPECT_TRUE(desk->can_alert(c.type)) << "the first event after a start passes";
    desk->trigger_event(c.type, "m");
    EXPECT_EQ(desk->last_alert_time(c.type), clock->now());
    clock->advance(c.after);
    EXPECT_EQ(desk->can_alert(c.type), c.open);
    desk.reset();
  }
}

// The computer's clock set back an hour (a time server correcting it) must not hold the next alarm
// back for an hour; one set forward does not shorten the cooldown either.
TEST_F(DeskTest, CooldownsIgnoreTheWallClockBeingSet) {
  make(Record::object(), {.start_bot_thread = false});
  desk->trigger_event("apnea", "ngưng thở");
  clock->set_wall(clock->now() - 3600);
  clock->advance(30);
  EXPECT_TRUE(desk->can_alert("apnea"));
  desk->trigger_event("apnea", "ngưng thở");
  clock->set_wall(clock->now() + 3600);
  EXPECT_FALSE(desk->can_alert("apnea"));
  EXPECT_EQ(desk->admit_repeat("apnea"), AlarmDesk::Alerting::quiet) << "stored, but no second alarm yet";
}

TEST_F(DeskTest, CooldownOfEachTypeFollowsTheCurrentSetting) {
  make(Record{{"alert_cooldown_seconds", 60}}, {.start_bot_thread = false});
  const std::pair<const char*, std::optional<double>> at_60[] = {
      {"cry", 60},  {"cough", 60},         {"choke", 60}, {"manual", 60},      {"motion", 180},
      {"prone", 30}, {"covered_face", 30}, {"apnea", 30}, {"danger_zone", 30}, {"whimper", std::nullopt}};
  for (const auto& [type, cooldown] : at_60) EXPECT_EQ(desk->alert_cooldown(type), cooldown) << type;
  desk->update_config(Record{{"alert_cooldown_seconds", 400}});
  EXPECT_EQ(desk->alert_cooldown("cough"), 400.0);
  EXPECT_EQ(desk->alert_cooldown("motion"), 400.0);
  EXPECT_EQ(desk->alert_cooldown("prone"), 30.0);
}

TEST_F(DeskTest, WhimperIsStoredButNeverAlertsAndClosedGatesKeepTheirStamp) {
  make(Record::object(), {.start_bot_thread = false});
  LogCapture logs;
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(desk->trigger_event("whimper", "ư ử"));
    clock->advance(1000);
  }
  EXPECT_EQ(logs.count("[AlarmDesk] Event logged: [WHIMPER] (Telegram/Sound cooldown active) ư ử"), 3u);
  EXPECT_EQ(desk->last_alert_time("whimper"), 0.0);
  EXPECT_EQ(desk->get_events().size(), 3u);

  // A steady stream alerts once per cooldown, measured from the last alert, not the last event.
  int alerted = 0;
  for (int i = 0; i < 7; ++i) {
    logs.clear();
    desk->trigger_event("covered_face", "che mặt");
    alerted += logs.contains("Event triggered, not sent to Telegram (Telegram is off for it): [COVERED_FACE] che mặt");
    clock->advance(10);
  }
  EXPECT_EQ(alerted, 3);  // at 0, 30 and 60 s
}

TEST_F(DeskTest, ConcurrentEventsOfOneTypeAlertOnce) {
  make(Record::object(), {.start_bot_thread = false});
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([this] { desk->trigger_event("prone", "sấp"); });
  for (auto& t : threads) t.join();
  ASSERT_TRUE(desk->flush());
  EXPECT_EQ(desk->get_events(100).size(), 8u);
  EXPECT_EQ(player->played().size(), 1u);
}

TEST_F(DeskTest, TelegramRule) {
  struct Case {
    Record cfg;
    std::string type;
    bool notify;
  };
  const Case cases[] = {
      {Record::object(), "prone", false},
      {{{"telegram_enabled", 0}}, "cry", false},
      {{{"telegram_enabled", true}}, "cry", true},  // no token needed for the rule itself
      {{{"telegram_enabled", true}}, "motion", false},
      {{{"telegram_enabled", "yes"}, {"telegram_notify_motion", 1}}, "motion", true},
      {{{"telegram_enabled", true}, {"telegram_notify_motion", ""}}, "motion", false},
  };
  for (const auto& c : cases) {
    make(c.cfg, {.start_bot_thread = false});
    EXPECT_EQ(desk->should_notify_telegram(c.type), c.notify) << c.cfg.dump() << " " << c.type;
    desk.reset();
  }
}

TEST_F(DeskTest, AlertSoundsFollowTypeAndSwitch) {
  make(Record::object(), {.start_bot_thread = false});
  for (const char* t : {"danger_zone", "prone", "covered_face", "apnea", "cry", "cough", "choke", "motion", "manual"})
    desk->play_alert_sound(t);
  desk->update_config({{"sound_alert_on_mac", false}});
  desk->play_alert_sound("prone");
  ASSERT_TRUE(desk->flush());
  std::vector<AlertSound> played = player->played();
  std::sort(played.begin(), played.end());
  EXPECT_EQ(played, (std::vector<AlertSound>{AlertSound::glass, AlertSound::sosumi, AlertSound::sosumi,
                                             AlertSound::sosumi}));
}

TEST(SoundPlayer, CommandPerPlatformAndPlayer) {
  TempDir d;
  d.write("bell.oga", "x");
  d.write("alarm-clock-elapsed.oga", "x");
  struct Case {
    AlertSound sound;
    bool macos;
    std::vector<std::string> players;
    std::vector<std::string> argv;
  };
  const std::string bell = (d / "bell.oga").string(), alarm = (d / "alarm-clock-elapsed.oga").string();
  const Case cases[] = {
      {AlertSound::glass, true, {"/usr/bin/afplay"}, {"/usr/bin/afplay", "/System/Library/Sounds/Glass.aiff"}},
      {AlertSound::sosumi, true, {"/usr/bin/afplay"}, {"/usr/bin/afplay", "/System/Library/Sounds/Sosumi.aiff"}},
      {AlertSound::sosumi, false, {"/usr/bin/paplay", "/usr/bin/ffplay"}, {"/usr/bin/paplay", alarm}},
      {AlertSound::glass, false, {"/usr/bin/aplay", "/usr/bin/ffplay"},
       {"/usr/bin/ffplay", "-nodisp", "-autoexit", "-loglevel", "quiet", bell}},
      {AlertSound::glass, false, {"/usr/bin/aplay"}, {}},  // aplay cannot read Ogg
      {AlertSound::glass, false, {}, {}},
      {AlertSound::none, true, {"/usr/bin/afplay"}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_play_command(c.sound, c.macos, c.players, d.path()).argv, c.argv);
  EXPECT_TRUE(choose_play_command(AlertSound::glass, false, {"/usr/bin/paplay"}, d / "missing").argv.empty());
  // Whatever this machine has, playing never throws or blocks for long.
  make_system_sound_player()->play(AlertSound::glass);
}

// ---------------------------------------------------------------------------------------------
// first aid

class FirstAidTest : public DeskTest {
 protected:
  void install(const std::string& json) { home.write("medical_knowledge/infant_first_aid_protocols.json", json); }
};

TEST_F(FirstAidTest, ShippedProtocolsGiveTheEssentialStepsInBothLanguages) {
  const fs::path shipped = somnara::testing::source_dir() / "medical_knowledge" / "infant_first_aid_protocols.json";
  install(file_bytes(shipped));
  make(Record::object(), {.start_bot_thread = false});
  for (const char* lang : {"vi", "en"}) {
    SCOPED_TRACE(lang);
    for (const char* type : {"cough", "prone", "apnea"}) {
      std::string g = desk->get_first_aid_guidance(type, lang);
      // Heading, two steps and one do-not: exactly four lines after the blank line.
      ASSERT_EQ(g.rfind("\n\n🏥 <b>", 0), 0u) << g;
      EXPECT_EQ(std::count(g.begin(), g.end(), '\n'), 6);
    }
    EXPECT_EQ(desk->get_first_aid_guidance("cough", lang), desk->get_first_aid_guidance("choke", lang));
    EXPECT_EQ(desk->get_first_aid_guidance("prone", lang), desk->get_first_aid_guidance("covered_face", lang));
    // What must be visible in the alert itself: the emergency number and CPR where breathing may
    // have stopped.
    for (const char* type : {"prone", "apnea"}) {
      std::string g = desk->get_first_aid_guidance(type, lang);
      EXPECT_NE(g.find("115"), std::string::npos) << g;
      EXPECT_NE(g.find("CPR"), std::string::npos) << g;
    }
  }
  std::string en = desk->get_first_aid_guidance("choke", "en");
  EXPECT_NE(en.find("back blows"), std::string::npos);
  EXPECT_NE(en.find("chest thrusts"), std::string::npos);
  EXPECT_NE(en.find("blind finger sweeps"), std::string::npos);
  EXPECT_NE(desk->get_first_aid_guidance("choke", "vi").find("móc mù"), std::string::npos);
  for (const char* t : {"cry", "whimper", "spit_up", "danger_zone", "motion", "manual", "Cough"})
    EXPECT_EQ(desk->get_first_aid_guidance(t), "") << t;
}

TEST_F(FirstAidTest, LanguageChoiceAndRecordShapes) {
  install(R"({"protocols": {
    "choking_aspiration": {"vi": {"title": "Sặc", "steps": ["A", "B", "C"], "do_not": ["X", "Y"]},
                           "en": {"title": "Choking", "steps": ["a <b> & c", "b", "c"], "do_not": ["x"]}},
    "suffocation_prone": {"vi": {"steps": ["Lật ngửa"]}},
    "respiratory_distress": {"title": "Flat", "steps": [], "do_not": []}}})");
  make(Record::object(), {.start_bot_thread = false});
  const std::string vi = "\n\n🏥 <b>Sặc</b>\n• A\n• B\n⛔ <i>X</i>\n";
  const std::string en = "\n\n🏥 <b>Choking</b>\n• a &lt;b&gt; &amp; c\n• b\n⛔ <i>x</i>\n";
  struct Case {
    Record language;  // null: absent
    std::string lang_arg;
    std::string expected;
  };
  const Case cases[] = {
      {nullptr, "", vi},   {"EN", "", en},  {" en ", "", en}, {"fr", "", vi},   {"", "", vi},
      {1, "", vi},         {true, "", en},  {false, "", vi},  {"vi", "en", en}, {"en", "", en},
  };
  for (const auto& c : cases) {
    if (!c.language.is_null()) desk->update_config({{"language", c.language}});
    EXPECT_EQ(desk->get_first_aid_guidance("choke", c.lang_arg), c.expected) << c.language.dump() << c.lang_arg;
  }
  desk->update_config({{"language", "en"}});
  EXPECT_EQ(desk->get_first_aid_guidance("prone"), "\n\n🏥 <b>FIRST AID GUIDANCE</b>\n• Lật ngửa\n");
  EXPECT_EQ(desk->get_first_aid_guidance("prone", "vi"), "\n\n🏥 <b>HƯỚNG DẪN SƠ CỨU</b>\n• Lật ngửa\n");
  EXPECT_EQ(desk->get_first_aid_guidance("apnea"), "\n\n🏥 <b>Flat</b>\n");
}

TEST_F(FirstAidTest, MissingOrForeignFileGivesNoGuidance) {
  {
    LogCapture logs;
    make(Record::object(), {.start_bot_thread = false});
    EXPECT_EQ(desk->get_first_aid_guidance("choke"), "");
    EXPECT_TRUE(logs.lines().empty());
    desk.reset();
  }
  for (const char* bad : {"[1, 2]", "{not json"}) {
    install(bad);
    LogCapture logs;
    make(Record::object(), {.start_bot_thread = false});
    EXPECT_EQ(logs.count("[AlarmDesk] Lỗi tải tài liệu sơ cứu y khoa: "), 1u) << bad;
    EXPECT_EQ(desk->get_first_aid_guidance("choke"), "");
    desk.reset();
  }
}

// ---------------------------------------------------------------------------------------------
// recipients, captions, chunks, link

TEST_F(DeskTest, RecipientList) {
  struct Case {
    const char* name;
    Record recipients;
    Record primary;
    std::vector<TelegramTarget> expected;
  };
  const Case cases[] = {
      {"primary only", Record::array(), "123", {{"Tài khoản chính", "123"}}},
      {"element claims the primary id", Record::array({{{"name", " Ba "}, {"chat_id", " 123 "}}}), "123", {{"Ba", "123"}}},
      {"disabled element claims nothing",
       Record::array({{{"name", "Tắt"}, {"chat_id", "123"}, {"enabled", false}}, {{"name", "Bà"}, {"chat_id", "123"}}}),
       "123",
       {{"Bà", "123"}}},
      {"duplicates keep the first", Record::array({{{"name", "A"}, {"chat_id", "5"}}, {{"name", "B"}, {"chat_id", "5"}}}),
       nullptr, {{"A", "5"}}},
      {"not a list", {{"chat_id", "5"}}, "7", {{"Tài khoản chính", "7"}}},
      {"names and switches",
       Record::array({{{"chat_id", "1"}},
                      {{"name", ""}, {"chat_id", "2"}},
                      {{"name", "x"}, {"chat_id", "3"}, {"enabled", 0}},
                      {{"name", "y"}, {"chat_id", "4"}, {"enabled", ""}},
                      {{"name", "z"}, {"chat_id", "5"}, {"enabled", nullptr}},
                      {{"name", "n"}, {"chat_id", -1001234}},
                      "not an object",
                      {{"name", "blank"}, {"chat_id", "  "}}}),
       -42,
       {{"Người nhà", "1"}, {"", "2"}, {"n", "-1001234"}, {"Tài khoản chính", "-42"}}},
  };
  for (const auto& c : cases) {
    Record cfg{{"telegram_recipients", c.recipients}};
    if (!c.primary.is_null()) cfg["telegram_chat_id"] = c.primary;
    make(cfg, {.start_bot_thread = false});
    EXPECT_EQ(desk->recipient_list(), c.expected) << c.name;
    desk.reset();
  }
}

TEST(PhotoCaption, CutsAtLineBreaksAndClosesOpenTags) {
  std::string s950(950, 'a');
  EXPECT_EQ(AlarmDesk::safe_photo_caption(s950), s950);
  std::string vi950;
  for (int i = 0; i < 950; ++i) vi950 += "ệ";
  EXPECT_EQ(AlarmDesk::safe_photo_caption(vi950), vi950) << "lengths are characters, not bytes";
  EXPECT_EQ(AlarmDesk::safe_photo_caption(s950 + "b"), s950);

  std::string nl401 = std::string(401, 'a') + "\n" + std::string(700, 'b');
  EXPECT_EQ(AlarmDesk::safe_photo_caption(nl401), std::string(401, 'a'));
  std::string nl400 = std::string(400, 'a') + "\n" + std::string(700, 'b');
  EXPECT_EQ(AlarmDesk::safe_photo_caption(nl400), nl400.substr(0, 950));

  std::string nested = "<b>" + std::string(100, 'x') + "<i>" + std::string(1000, 'y');
  std::string cut = AlarmDesk::safe_photo_caption(nested);
  EXPECT_EQ(cut.substr(cut.size() - 8), "</i></b>");
  EXPECT_EQ(utf8_length(cut), 950u + 8);

  std::string link = std::string(900, 'x') + "<a href=\"https://x\">" + std::string(100, 'y') + "</a>";
  EXPECT_EQ(AlarmDesk::safe_photo_caption(link).substr(950), "</a>");
  // A tag or entity cut in half is dropped rather than sent broken.
  std::string in_tag = std::string(940, 'x') + "<a href=\"https://example.com/cam\">go</a>";
  EXPECT_EQ(AlarmDesk::safe_photo_caption(in_tag), std::string(940, 'x'));
  std::string in_entity = std::string(947, 'x') + "&amp;rest";
  EXPECT_EQ(AlarmDesk::safe_photo_caption(in_entity + std::string(20, 'z')), std::string(947, 'x'));
}

TEST(TextChunks, StorySplitAndParagraphPacking) {
  const std::string numbered = "\n📖 <b>5. 1 NGÀY 1 CÂU CHUYỆN Ý NGHĨA CHO CON:</b>\n";
  const std::string heading = "📖 <b>1 NGÀY 1 CÂU CHUYỆN Ý NGHĨA CHO CON:</b>\n";
  std::string exact(3850, 'a');
  EXPECT_EQ(AlarmDesk::chunk_telegram_text(" " + exact.substr(1)), std::vector<std::string>{" " + exact.substr(1)});
  EXPECT_EQ(AlarmDesk::chunk_telegram_text(""), std::vector<std::string>{""});

  std::string report = "  Báo cáo " + std::string(2500, 'r') + "  " + numbered + std::string(2500, 's') + " ";
  EXPECT_EQ(AlarmDesk::chunk_telegram_text(report),
            (std::vector<std::string>{"Báo cáo " + std::string(2500, 'r'), heading + std::string(2500, 's')}));
  std::string story_first = "\n📖 <b>1 NGÀY 1 CÂU CHUYỆN Ý NGHĨA CHO CON:</b>\n" + std::string(4000, 's');
  auto pieces = AlarmDesk::chunk_telegram_text(story_first);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0], "");
  EXPECT_EQ(pieces[1], heading + std::string(4000, 's')) << "a single long paragraph is never cut";

  std::string p1(2000, '1'), p2(1000, '2'), p3(1500, '3');
  EXPECT_EQ(AlarmDesk::chunk_telegram_text(p1 + "\n\n" + p2 + "\n\n" + p3),
            (std::vector<std::string>{p1 + "\n\n" + p2, p3}));
  EXPECT_EQ(AlarmDesk::chunk_telegram_text(std::string(5000, 'x')), std::vector<std::string>{std::string(5000, 'x')});
  EXPECT_EQ(AlarmDesk::chunk_telegram_text(std::string(4000, '\n')), std::vector<std::string>{std::string(3850, '\n')});
  // Story part still too long: chunked again by the same rules.
  std::string long_story = std::string(100, 'r') + numbered + std::string(3000, 'a') + "\n\n" + std::string(2000, 'b');
  EXPECT_EQ(AlarmDesk::chunk_telegram_text(long_story),
            (std::vector<std::string>{std::string(100, 'r'), heading + std::string(3000, 'a'), std::string(2000, 'b')}));
}

TEST_F(DeskTest, CameraViewLink) {
  struct Case {
    Record remote;  // null: absent
    Record key;
    std::string url;
  };
  const std::string cam = std::string(AlarmDesk::kDefaultSiteRoot) + "/cam";
  const Case cases[] = {
      {nullptr, "sx_k", cam + "?k=sx_k"},
      {"https://abc-def.trycloudflare.com", " sx_k ", cam + "?k=sx_k"},
      {std::string(AlarmDesk::kDefaultSiteRoot), "sx_k", cam + "?k=sx_k"},
      {"https://cam.somnara-ai.com/x", "sx_k", cam + "?k=sx_k"},
      {std::string(AlarmDesk::kDefaultSiteRoot) + "/", "sx_k", std::string(AlarmDesk::kDefaultSiteRoot) + "/?k=sx_k"},
      {" https://baby.family.vn ", "sx_k", "https://baby.family.vn?k=sx_k"},
      {"https://baby.family.vn/?a=1", "sx_k", "https://baby.family.vn/?a=1&amp;k=sx_k"},
      {"https://baby.family.vn/?k=old", "sx_k", "https://baby.family.vn/?k=old"},
      {"https://baby.family.vn", nullptr, "https://baby.family.vn"},
      {"https://x\"><b>y", nullptr, "https://x&quot;&gt;&lt;b&gt;y"},
  };
  for (const auto& c : cases) {
    Record cfg = Record::object();
    if (!c.remote.is_null()) cfg["remote_access_url"] = c.remote;
    if (!c.key.is_null()) cfg["access_key"] = c.key;
    make(cfg, {.start_bot_thread = false});
    EXPECT_EQ(desk->compact_view_link(), link_for(c.url)) << c.remote.dump();
    desk.reset();
  }
}

// ---------------------------------------------------------------------------------------------
// raising events with the Telegram delivery

TEST_F(TelegramDeskTest, EventWithFrameIsStoredSoundedAndSentAsPhotoToEveryRecipient) {
  make_telegram();
  EXPECT_TRUE(desk->trigger_event("prone", "Bé nằm sấp <3 & ngủ", red_frame()));
  const fs::path snap = desk->snapshots_dir() / "2026-03-04" / "20260304_050607_prone.jpg";
  ASSERT_TRUE(fs::exists(snap));
  EXPECT_EQ(desk->get_events()[0]["snapshot_url"], "/api/snapshots/2026-03-04/20260304_050607_prone.jpg");
  EXPECT_EQ(desk->get_events()[0]["message"], "Bé nằm sấp <3 & ngủ") << "stored as given";
  // The sound plays on a task of its own beside the delivery: wait for every task, not one log line.
  ASSERT_TRUE(desk->flush());
  EXPECT_TRUE(logs.contains("[AlarmDesk] Telegram alert sent to Tài khoản chính (111) [photo=True]"));
  EXPECT_TRUE(logs.contains("[AlarmDesk] Event triggered & alerted: [PRONE] Bé nằm sấp <3 & ngủ"));
  EXPECT_TRUE(logs.contains("[AlarmDesk] Telegram alert sent to mẹ An (222) [photo=True]"));

  const std::string caption = "⛔ <b>[NGUY HIỂM: BÉ NẰM SẤP / ÚP MẶT]</b>\n\n"
                              "⏰ <b>Thời gian:</b> 05:06:07 - 04/03/2026\n"
                              "📝 <b>Chi tiết:</b> Bé nằm sấp &lt;3 &amp; ngủ\n" +
                              link_for(std::string(AlarmDesk::kDefaultSiteRoot) + "/cam?k=sx_key");
  std::vector<RecordedRequest> reqs = api.requests();
  ASSERT_EQ(reqs.size(), 2u) << "one photo per recipient, no text message";
  // Each chat has its own queue: the two photos may arrive in either order.
  if (reqs[0].field("chat_id") != "222") std::swap(reqs[0], reqs[1]);
  const char* chats[] = {"222", "111"};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(chats[i]);
    EXPECT_EQ(reqs[i].method, "POST");
    EXPECT_EQ(reqs[i].path, std::string("/bot") + kToken + "/sendPhoto");
    EXPECT_EQ(reqs[i].field("chat_id"), chats[i]);
    EXPECT_EQ(reqs[i].field("caption"), caption);
    EXPECT_EQ(reqs[i].field("parse_mode"), "HTML");
    ASSERT_TRUE(reqs[i].parts.count("photo"));
    EXPECT_EQ(reqs[i].parts.at("photo").content, file_bytes(snap));
    EXPECT_EQ(reqs[i].parts.at("photo").filename, "20260304_050607_prone.jpg");
  }
  EXPECT_EQ(player->played(), std::vector<AlertSound>{AlertSound::sosumi});

  // Ten seconds later: stored with its own image, but no sound and no Telegram.
  clock->advance(10);
  logs.clear();
  desk->trigger_event("prone", "vẫn sấp", red_frame());
  ASSERT_TRUE(desk->flush());
  EXPECT_TRUE(fs::exists(desk->snapshots_dir() / "2026-03-04" / "20260304_050617_prone.jpg"));
  EXPECT_EQ(desk->get_events().size(), 2u);
  EXPECT_EQ(api.request_count(), 2u);
  EXPECT_EQ(player->played().size(), 1u);
  EXPECT_TRUE(logs.contains("[AlarmDesk] Event logged: [PRONE] (Telegram/Sound cooldown active) vẫn sấp"));
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find("SECRET-TOKEN"), std::string::npos) << line;
}

TEST_F(TelegramDeskTest, CaptionCarriesExtrasAndFirstAid) {
  home.write("medical_knowledge/infant_first_aid_protocols.json",
             R"({"protocols": {"choking_aspiration": {"vi": {"title": "Sặc", "steps": ["A", "B"], "do_not": ["X"]}}}})");
  make_telegram({{"remote_access_url", "https://baby.family.vn"}});
  desk->trigger_event("cough", "Ho", red_frame(), {{"cough", 3}, {"ghi <chú>", "a&b"}, {"ratio", 0.5}});
  ASSERT_TRUE(desk->flush());
  ASSERT_EQ(api.request_count(), 2u);
  EXPECT_EQ(api.requests()[0].field("caption"),
            "💨 <b>[CẢNH BÁO: BÉ HO]</b>\n\n⏰ <b>Thời gian:</b> 05:06:07 - 04/03/2026\n📝 <b>Chi tiết:</b> Ho\n"
            "• cough: 3\n• ghi &lt;chú&gt;: a&amp;b\n• ratio: 0.5\n"
            "\n\n🏥 <b>Sặc</b>\n• A\n• B\n⛔ <i>X</i>\n" +
                link_for("https://baby.family.vn?k=sx_key"));
  Record stored = desk->get_events()[0];
  EXPECT_EQ(stored["title"], "💨 [CẢNH BÁO: BÉ HO]");
  EXPECT_EQ(stored["extra"]["ghi <chú>"], "a&b");
}

// No camera, or none yet: every alarm still reaches every chat, as text that says there is no
// picture. The care scheduler's cough cluster, a summary of coughs already sent, stays off Telegram.
TEST_F(TelegramDeskTest, AlarmWithoutAPictureGoesOutAsTextAndTheClusterNoticeStaysOff) {
  const std::pair<const char*, const char*> alarms[] = {
      {"cry", "🚨 <b>[CẢNH BÁO BÉ KHÓC]</b>"},
      {"cough", "💨 <b>[CẢNH BÁO: BÉ HO]</b>"},
      {"choke", "🥛 <b>[CẢNH BÁO KHẨN: NGUY CƠ SẶC SỮA / ỌC TRỚ]</b>"},
      {"apnea", "🆘 <b>[CẢNH BÁO KHẨN CẤP: NGUY CƠ NGƯNG THỞ]</b>"},
      {"prone", "⛔ <b>[NGUY HIỂM: BÉ NẰM SẤP / ÚP MẶT]</b>"},
      {"covered_face", "🚨 <b>[NGUY CƠ NGẠT: MẶT BÉ BỊ CHE KHUẤT]</b>"},
      {"danger_zone", "⛔ <b>[CẢNH BÁO: BÉ LĂN SÁT MÉP GIƯỜNG]</b>"},
  };
  make_telegram();
  for (const auto& [type, header] : alarms) {
    SCOPED_TRACE(type);
    const size_t before = api.request_count();
    logs.clear();
    EXPECT_TRUE(desk->trigger_event(type, "không có camera"));
    ASSERT_TRUE(desk->flush());
    EXPECT_TRUE(desk->get_events()[0]["snapshot_url"].is_null());
    std::vector<RecordedRequest> reqs = api.requests();
    ASSERT_EQ(reqs.size(), before + 2) << "one text per recipient";
    for (size_t i = before; i < reqs.size(); ++i) {
      EXPECT_EQ(bot_method(reqs[i]), "sendMessage");
      const std::string text = reqs[i].param("text");
      EXPECT_EQ(text.rfind(header, 0), 0u) << text;
      EXPECT_NE(text.find("📝 <b>Chi tiết:</b> không có camera"), std::string::npos) << text;
      EXPECT_NE(text.find("Không có ảnh từ camera cho cảnh báo này"), std::string::npos) << text;
    }
    EXPECT_TRUE(logs.contains(std::string("Event triggered & alerted: [") + ascii_upper(type) + "] không có camera"));
    EXPECT_TRUE(logs.contains("Telegram alert sent to mẹ An (222) [photo=False]"));
  }

  clock->advance(1000);
  const size_t before = api.request_count(), sounds = player->played().size();
  logs.clear();
  desk->trigger_event("cough", "cụm ho", cv::Mat(), {{"cough", 5}, {"source", "cluster_alert"}},
                      AlarmDesk::Alerting::by_cooldown, AlarmDesk::WithoutPicture::stay_off);
  desk->trigger_event("apnea", "ngưng thở", cv::Mat(), {}, AlarmDesk::Alerting::alert,
                      AlarmDesk::WithoutPicture::stay_off);
  ASSERT_TRUE(desk->flush());
  EXPECT_EQ(api.request_count(), before);
  EXPECT_EQ(player->played().size(), sounds + 1) << "the sound follows the gate all the same (apnoea's)";
  EXPECT_TRUE(logs.contains("Event triggered, not sent to Telegram (a notice without a picture): [COUGH] cụm ho"));
  EXPECT_FALSE(logs.contains("Event triggered & alerted"));
}

// Telegram switched off or not set up: the alert is stored and sounds, and the log says it was not sent.
TEST_F(TelegramDeskTest, TheLogNeverClaimsAnAlertThatWasNotSent) {
  const std::pair<Record, const char*> cases[] = {
      {Record{{"telegram_enabled", false}}, "Telegram is off for it"},
      {Record{{"telegram_bot_token", ""}}, "Telegram is not set up"},
      {Record{{"telegram_chat_id", ""}, {"telegram_recipients", Record::array()}}, "Telegram is not set up"},
  };
  for (const auto& [change, why] : cases) {
    SCOPED_TRACE(why);
    make_telegram(change);
    logs.clear();
    desk->trigger_event("prone", "sấp", red_frame());
    desk->trigger_event("choke", "sặc");
    ASSERT_TRUE(desk->flush());
    EXPECT_EQ(api.request_count(), 0u);
    EXPECT_TRUE(logs.contains(std::string("Event triggered, not sent to Telegram (") + why + "): [PRONE] sấp"));
    EXPECT_TRUE(logs.contains(std::string("Event triggered, not sent to Telegram (") + why + "): [CHOKE] sặc"));
    EXPECT_FALSE(logs.contains("Event triggered & alerted"));
    desk.reset();
  }
}

// A camera picture that cannot be stored (a full or failing disk) must not cost the family the alarm:
// it is stored without a picture and goes to every chat as text that says so.
TEST_F(TelegramDeskTest, AlarmWhosePictureCannotBeStoredGoesOutAsText) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& snapshots)> break_storage;
  };
  const std::vector<Case> cases = {
      {"a folder stands at the picture's name",
       [](const fs::path& snaps) { fs::create_directories(snaps / "2026-03-04" / "20260304_050607_apnea.jpg"); }},
      {"the day's folder cannot be made",
       [](const fs::path& snaps) {
         fs::remove_all(snaps);
         std::ofstream(snaps) << "not a folder";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make_telegram();
    const size_t events = desk->get_events().size(), requests = api.request_count();
    const size_t sounds = player->played().size();
    c.break_storage(desk->snapshots_dir());
    EXPECT_TRUE(desk->trigger_event("apnea", "ngưng thở", red_frame()));
    ASSERT_TRUE(desk->flush());
    ASSERT_EQ(desk->get_events().size(), events + 1);
    EXPECT_TRUE(desk->get_events()[0]["snapshot_url"].is_null());
    std::vector<RecordedRequest> reqs = api.requests();
    ASSERT_EQ(reqs.size(), requests + 2) << "one text per recipient";
    reqs.erase(reqs.begin(), reqs.begin() + static_cast<std::ptrdiff_t>(requests));
    if (reqs[0].field("chat_id") != "111") std::swap(reqs[0], reqs[1]);
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(reqs[i].path, std::string("/bot") + kToken + "/sendMessage");
      EXPECT_EQ(reqs[i].field("chat_id"), i == 0 ? "111" : "222");
      const std::string text = reqs[i].field("text");
      EXPECT_EQ(text.rfind("🆘 <b>[CẢNH BÁO KHẨN CẤP: NGUY CƠ NGƯNG THỞ]</b>", 0), 0u) << text;
      EXPECT_NE(text.find("📝 <b>Chi tiết:</b> ngưng thở"), std::string::npos) << text;
      EXPECT_NE(text.find("Không lưu được ảnh của sự kiện này trên máy."), std::string::npos) << text;
    }
    EXPECT_EQ(player->played().size(), sounds + 1);
    desk.reset();
  }
}

TEST_F(TelegramDeskTest, RefusedHtmlFallsBackToPlainCaptionThenText) {
  // Telegram refuses every HTML photo caption; the plain one goes through for chat 222 only.
  api.on("POST", "/bot[^/]+/sendPhoto", [](const RecordedRequest& r) {
    if (r.field("parse_mode") == "HTML")
      return FakeResponse::json({{"ok", false}, {"error_code", 400}, {"description", "can't parse entities"}}, 400);
    if (r.field("chat_id") == "222") return FakeResponse::json({{"ok", true}});
    return FakeResponse::json({{"ok", false}, {"description", "Bad Request"}}, 400);
  });
  make_telegram();
  desk->trigger_event("covered_face", "che <mặt>", red_frame());
  ASSERT_TRUE(desk->flush());
  ASSERT_EQ(api.requests().size(), 5u);
  // Each chat has its own queue: the requests of the two chats may interleave.
  std::map<std::string, std::vector<RecordedRequest>> chat;
  for (const RecordedRequest& r : api.requests()) chat[r.field("chat_id")].push_back(r);
  ASSERT_EQ(chat["222"].size(), 2u);
  ASSERT_EQ(chat["111"].size(), 3u);
  const std::string plain = "🚨 [NGUY CƠ NGẠT: MẶT BÉ BỊ CHE KHUẤT]\n\n⏰ Thời gian: 05:06:07 - 04/03/2026\n"
                            "📝 Chi tiết: che <mặt>\n\n🔗 👉 BẤM XEM CAMERA NGAY (1 GIÂY)";
  std::vector<RecordedRequest>& reqs = chat["111"];
  for (const RecordedRequest* retry : {&chat["222"][1], &reqs[1]}) {
    EXPECT_EQ(retry->path, std::string("/bot") + kToken + "/sendPhoto");
    EXPECT_EQ(retry->field("caption"), plain);
    EXPECT_FALSE(retry->parts.count("parse_mode")) << "the retry has no parse mode";
  }
  // Chat 111: both photos refused, so the alert goes as a text message with the whole caption.
  EXPECT_EQ(reqs[2].path, std::string("/bot") + kToken + "/sendMessage");
  EXPECT_EQ(reqs[2].param("text"), reqs[0].field("caption"));
  EXPECT_EQ(reqs[2].param("parse_mode"), "HTML");
  EXPECT_TRUE(logs.contains("Telegram alert sent to mẹ An (222) [photo=True]"));
  EXPECT_TRUE(logs.contains("Telegram alert sent to Tài khoản chính (111) [photo=False]"));
}

TEST_F(TelegramDeskTest, ApiErrorsAreFailuresNotSuccesses) {
  // HTTP 200 but "ok": false everywhere: nothing was delivered, whatever the status said.
  api.on_json("POST", "/bot[^/]+/send(Photo|Message)", {{"ok", false}, {"description", "chat not found"}});
  make_telegram({{"telegram_recipients", Record::array()}});
  desk->trigger_event("danger_zone", "mép giường", red_frame());
  ASSERT_TRUE(desk->flush());
  std::vector<RecordedRequest> reqs = api.requests();
  ASSERT_EQ(reqs.size(), 3u) << "HTML photo, plain photo, text";
  EXPECT_TRUE(logs.contains("[AlarmDesk] Telegram sendMessage error: 200 - {\"ok\":false,\"description\":\"chat not found\"}"));
  EXPECT_TRUE(logs.contains("[AlarmDesk] ❌ Telegram alert NOT delivered to Tài khoản chính (111)"));
  EXPECT_FALSE(logs.contains("Telegram alert sent to"));
  EXPECT_EQ(player->played(), std::vector<AlertSound>{AlertSound::glass});
}

TEST_F(TelegramDeskTest, RefusedHtmlTextIsRetriedAsPlainText) {
  api.on("POST", "/bot[^/]+/sendPhoto", [](const RecordedRequest&) {
    return FakeResponse::json({{"ok", false}}, 400);
  });
  api.on("POST", "/bot[^/]+/sendMessage", [](const RecordedRequest& r) {
    return r.param("parse_mode") == "HTML" ? FakeResponse::json({{"ok", false}}, 400) : FakeResponse::json({{"ok", true}});
  });
  make_telegram({{"telegram_recipients", Record::array()}});
  desk->trigger_event("choke", "sặc & ho", red_frame());
  ASSERT_TRUE(desk->flush());
  std::vector<RecordedRequest> reqs = api.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_FALSE(reqs[3].has_param("parse_mode"));
  EXPECT_NE(reqs[3].param("text").find("Chi tiết: sặc & ho"), std::string::npos) << reqs[3].param("text");
  EXPECT_TRUE(logs.contains("Telegram alert sent to Tài khoản chính (111) [photo=False]"));
}

TEST_F(TelegramDeskTest, LongCaptionSendsShortenedPhotoThenWholeText) {
  make_telegram({{"telegram_recipients", Record::array()}});
  std::string message;
  for (int i = 0; i < 12; ++i) {
    message.append(90, static_cast<char>('a' + i));
    message += '\n';
  }
  desk->trigger_event("cry", message, red_frame());
  ASSERT_TRUE(desk->flush());
  std::vector<RecordedRequest> reqs = api.requests();
  ASSERT_EQ(reqs.size(), 2u);
  std::string whole = reqs[1].param("text");
  EXPECT_GT(utf8_length(whole), 950u);
  EXPECT_EQ(reqs[0].field("caption"), AlarmDesk::safe_photo_caption(whole));
  EXPECT_LE(utf8_length(reqs[0].field("caption")), 950u + 4);
  EXPECT_TRUE(logs.contains("[photo=True]"));
}

TEST_F(TelegramDeskTest, GatesOfTheAlertSender) {
  struct Case {
    const char* name;
    Record change;
  };
  const Case cases[] = {
      {"switched off", {{"telegram_enabled", false}}},
      {"blank token", {{"telegram_bot_token", "   "}}},
      {"no recipient", {{"telegram_chat_id", ""}, {"telegram_recipients", Record::array()}}},
  };
  for (const auto& c : cases) {
    make_telegram(c.change);
    desk->send_telegram_alert("", "x");
    desk->trigger_event("prone", "sấp", red_frame());
    ASSERT_TRUE(desk->flush());
    EXPECT_EQ(api.request_count(), 0u) << c.name;
    desk.reset();
  }
  // An empty photo path: the text message alone.
  make_telegram({{"telegram_recipients", Record::array()}});
  desk->send_telegram_alert("", "<b>x</b>");
  ASSERT_TRUE(desk->flush());
  ASSERT_EQ(api.request_count(), 1u);
  EXPECT_EQ(api.requests()[0].param("text"), "<b>x</b>");
  EXPECT_TRUE(logs.contains("[photo=False]"));
}

// The Bot API takes about one message a second per private chat and twenty a minute per group, and
// refuses more with 429. A steady alarm with many alerts queued keeps each chat's pace (here a
// shortened one), in the order the alerts came.
TEST_F(TelegramDeskTest, AlertsKeepEachChatsPace) {
  pacing = {.private_chat_s = 0.4, .group_chat_s = 1.0};
  std::mutex m;
  std::map<std::string, std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>>> seen;
  api.on("POST", "/bot[^/]+/sendPhoto", [&](const RecordedRequest& r) {
    std::lock_guard<std::mutex> l(m);
    seen[r.field("chat_id")].emplace_back(std::chrono::steady_clock::now(), r.field("caption"));
    return FakeResponse::json({{"ok", true}, {"result", {{"message_id", 7}}}});
  });
  make_telegram({{"telegram_recipients", Record::array({{{"name", "nhóm nhà"}, {"chat_id", "-100222"}}})}});
  constexpr int kAlerts = 5;
  for (int i = 0; i < kAlerts; ++i)
    desk->trigger_event("cough", "ho " + std::to_string(i), red_frame(), {}, AlarmDesk::Alerting::alert);
  ASSERT_TRUE(desk->flush());
  std::lock_guard<std::mutex> l(m);
  for (const auto& [chat, gap] : {std::pair<std::string, double>{"111", 0.4}, {"-100222", 1.0}}) {
    SCOPED_TRACE(chat);
    const auto& got = seen[chat];
    ASSERT_EQ(got.size(), size_t{kAlerts});
    auto apart = [&](size_t a, size_t b) { return std::chrono::duration<double>(got[b].first - got[a].first).count(); };
    // Measured where the requests arrive, so a slow machine may bring two a little closer; never
    // by half the pace, and never all together.
    for (size_t i = 1; i < got.size(); ++i) EXPECT_GE(apart(i - 1, i), gap / 2) << i;
    EXPECT_GE(apart(0, got.size() - 1), (kAlerts - 1) * gap - 0.2);
    for (size_t i = 0; i < got.size(); ++i)
      EXPECT_NE(got[i].second.find("ho " + std::to_string(i)), std::string::npos) << "in the order raised";
  }
}

// A 429 answer names how long to wait: the same request goes again after that, as it was (the
// alarm still gets through with its formatting), and nothing else is sent to that chat meanwhile.
TEST_F(TelegramDeskTest, ATooManyRequestsAnswerIsWaitedOutAndTheAlertStillGoesOut) {
  std::mutex m;
  std::vector<std::pair<std::chrono::steady_clock::time_point, RecordedRequest>> to_111;
  api.on("POST", "/bot[^/]+/send(Photo|Message)", [&](const RecordedRequest& r) {
    std::lock_guard<std::mutex> l(m);
    if (r.field("chat_id") != "111") return FakeResponse::json({{"ok", true}, {"result", {{"message_id", 7}}}});
    to_111.emplace_back(std::chrono::steady_clock::now(), r);
    if (to_111.size() == 1)
      return FakeResponse::json({{"ok", false},
                                 {"error_code", 429},
                                 {"description", "Too Many Requests: retry after 1"},
                                 {"parameters", {{"retry_after", 1}}}},
                                429);
    return FakeResponse::json({{"ok", true}, {"result", {{"message_id", 8}}}});
  });
  make_telegram();
  desk->trigger_event("apnea", "ngưng thở", red_frame());
  ASSERT_TRUE(desk->flush());
  std::lock_guard<std::mutex> l(m);
  ASSERT_EQ(to_111.size(), 2u);
  EXPECT_GE(std::chrono::duration<double>(to_111[1].first - to_111[0].first).count(), 1.0);
  for (const auto& [when, r] : to_111) {
    EXPECT_EQ(bot_method(r), "sendPhoto");
    EXPECT_EQ(r.field("parse_mode"), "HTML");
    EXPECT_EQ(r.field("caption"), to_111[0].second.field("caption"));
  }
  EXPECT_TRUE(logs.contains("[AlarmDesk] Telegram alert sent to Tài khoản chính (111) [photo=True]"));
  EXPECT_TRUE(logs.contains("[AlarmDesk] Telegram alert sent to mẹ An (222) [photo=True]"));
}

// Alerts of a steady sound are queued behind the one in flight; a danger alarm raised after them
// goes out next, before them.
TEST_F(TelegramDeskTest, ADangerAlarmGoesBeforeQueuedAlerts) {
  std::mutex m;
  std::vector<std::string> order;
  AnswerGate gate;
  api.on("POST", "/bot[^/]+/sendPhoto", [&](const RecordedRequest& r) {
    size_t n;
    {
      std::lock_guard<std::mutex> l(m);
      order.push_back(r.field("caption"));
      n = order.size();
    }
    FakeResponse a = FakeResponse::json({{"ok", true}, {"result", {{"message_id", 7}}}});
    if (n == 1) a.hold = gate.waiter();
    return a;
  });
  make_telegram({{"telegram_recipients", Record::array()}});
  desk->trigger_event("cough", "ho 0", red_frame(), {}, AlarmDesk::Alerting::alert);
  ASSERT_TRUE(api.wait_for_requests(1, 30));  // the first is in flight, held
  for (int i = 1; i <= 3; ++i)
    desk->trigger_event("cough", "ho " + std::to_string(i), red_frame(), {}, AlarmDesk::Alerting::alert);
  desk->trigger_event("prone", "bé nằm sấp", red_frame());
  gate.release();
  ASSERT_TRUE(desk->flush());
  std::lock_guard<std::mutex> l(m);
  ASSERT_EQ(order.size(), 5u);
  EXPECT_NE(order[0].find("ho 0"), std::string::npos);
  EXPECT_NE(order[1].find("bé nằm sấp"), std::string::npos) << order[1];
  for (int i = 1; i <= 3; ++i) EXPECT_NE(order[1 + i].find("ho " + std::to_string(i)), std::string::npos) << i;
}

TEST_F(TelegramDeskTest, UnreachableApiIsLoggedWithoutTheToken) {
  make(telegram_config(), {.telegram_api_base = "http://127.0.0.1:" + std::to_string(free_port()),
                           .start_bot_thread = false,
                           .telegram_pacing = pacing});
  desk->trigger_event("prone", "sấp", red_frame());
  ASSERT_TRUE(desk->flush());
  EXPECT_TRUE(logs.contains("[AlarmDesk] Lỗi gửi ảnh: "));
  EXPECT_TRUE(logs.contains("[AlarmDesk] Failed to send Telegram to mẹ An: "));
  EXPECT_TRUE(logs.contains("[AlarmDesk] Failed to send Telegram to Tài khoản chính: "));
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find("SECRET-TOKEN"), std::string::npos) << line;
}
