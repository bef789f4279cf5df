// Alarms through an outage of Telegram (no connection, 5xx answers): kept, sent once each when
// Telegram answers again, marked late; refusals are no outage; what the desk says meanwhile; and
// the switch as a hand edit may leave it.
#include "desk_fixture.hpp"

#include <opencv2/core.hpp>

#include <atomic>
#include <map>
#include <thread>

using namespace somnara;
using namespace somnara::testing;

namespace {

// A Bot API that is down while `down` holds (each call answered `down_status`), and otherwise takes
// every message and keeps what it took: per chat, the caption or text of each.
class FlakyBotApi {
 public:
  std::atomic<bool> down{true};
  int down_status = 502;
  FakeHttpService api;

  FlakyBotApi() {
    api.on("POST", "/bot[^/]+/send(Photo|Message)", [this](const RecordedRequest& r) {
      if (down) return FakeResponse::json({{"ok", false}, {"description", "Bad Gateway"}}, down_status);
      std::lock_guard<std::mutex> l(m_);
      const std::string text = r.field("caption").empty() ? r.field("text") : r.field("caption");
      taken_[r.field("chat_id")].push_back(text);
      return FakeResponse::json({{"ok", true}, {"result", {{"message_id", 7}}}});
    });
  }
  std::vector<std::string> taken(const std::string& chat) {
    std::lock_guard<std::mutex> l(m_);
    return taken_[chat];
  }
  size_t taken_in_all() {
    std::lock_guard<std::mutex> l(m_);
    size_t n = 0;
    for (const auto& [chat, texts] : taken_) n += texts.size();
    return n;
  }

 private:
  std::mutex m_;
  std::map<std::string, std::vector<std::string>> taken_;
};

size_t count_containing(const std::vector<std::string>& texts, const std::string& part) {
  return static_cast<size_t>(
      std::count_if(texts.begin(), texts.end(), [&](const std::string& t) { return t.find(part) != std::string::npos; }));
}

const std::string kLate = "⏳ <b>Gửi muộn</b> vì mất kết nối: cảnh báo lúc ";

}  // namespace

TEST(LateCaption, ALineUnderTheTitleSaysWhenTheAlarmWasRaised) {
  const double raised = local_epoch(2026, 3, 4, 23, 59, 50);
  const std::string caption = "🆘 <b>[CẢNH BÁO]</b>\n\n⏰ <b>Thời gian:</b> 23:59:50 - 04/03/2026\n";
  EXPECT_EQ(AlarmDesk::late_caption(caption, raised, raised + 5),
            "🆘 <b>[CẢNH BÁO]</b>\n" + kLate + "23:59:50\n\n⏰ <b>Thời gian:</b> 23:59:50 - 04/03/2026\n");
  EXPECT_EQ(AlarmDesk::late_caption(caption, raised, raised + 3600),
            "🆘 <b>[CẢNH BÁO]</b>\n" + kLate + "23:59:50 ngày 04/03\n\n⏰ <b>Thời gian:</b> 23:59:50 - 04/03/2026\n")
      << "sent the next day: the day is named";
  EXPECT_EQ(AlarmDesk::late_caption("x", raised, raised), "x\n" + kLate + "23:59:50");
}

// The home's internet down (Telegram refuses the connection) or Telegram failing (502): a
// covered-face, a face-down, a cough and a choke alarm raised meanwhile reach every chat once
// Telegram answers, once each and marked late; an alarm of another kind is not kept; the desk says
// Telegram cannot be reached for as long as it cannot.
TEST_F(DeskTest, AlarmsRaisedInAnOutageArriveAfterItOnceEachMarkedLate) {
  for (const bool refused : {true, false}) {
    SCOPED_TRACE(refused ? "connection refused" : "502 answers");
    FlakyBotApi bot;
    LogCapture logs;
    const std::string dead = "http://127.0.0.1:" + std::to_string(free_port());
    make(Record{{"telegram_enabled", true},
                {"telegram_bot_token", kToken},
                {"telegram_chat_id", "111"},
                {"telegram_recipients", Record::array({{{"name", "mẹ An"}, {"chat_id", "222"}}})},
                {"telegram_api_base_url", refused ? dead : bot.api.base_url()}},
         {.start_bot_thread = false,
          .telegram_pacing = {.private_chat_s = 0, .group_chat_s = 0},
          .telegram_retry = {.first_wait_s = 0.05, .longest_wait_s = 0.2}});
    ASSERT_EQ(desk->telegram_health().state, TelegramState::ready);

    const std::pair<const char*, bool> alarms[] = {
        {"covered_face", true}, {"prone", true}, {"cough", false}, {"choke", false}, {"manual", false}};
    std::vector<std::string> raised;
    for (const auto& [type, with_picture] : alarms) {
      raised.push_back(format_local(clock->now(), "%H:%M:%S"));
      desk->trigger_event(type, std::string("sự cố ") + type, with_picture ? red_frame() : cv::Mat());
      clock->advance(30);
    }
    ASSERT_TRUE(logs.wait_for("NOT delivered to mẹ An", 30)) << "the last one was tried";
    ASSERT_TRUE(logs.wait_for("NOT delivered to Tài khoản chính", 30));
    EXPECT_EQ(desk->telegram_health().waiting, 8u) << "four kept for each chat";
    const TelegramHealth down = desk->telegram_health();
    EXPECT_EQ(down.state, TelegramState::unreachable);
    EXPECT_GT(down.unreachable_since, 0);
    EXPECT_FALSE(down.error.empty());
    EXPECT_EQ(down.error.find("SECRET"), std::string::npos);
    EXPECT_EQ(bot.taken_in_all(), 0u);

    // Telegram answers again.
    bot.down = false;
    if (refused) desk->update_config({{"telegram_api_base_url", bot.api.base_url()}});
    ASSERT_TRUE(wait_until([&] { return bot.taken_in_all() >= 8; }, 30));
    ASSERT_TRUE(desk->flush());
    // A few more retry periods: nothing more comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    for (const char* chat : {"111", "222"}) {
      SCOPED_TRACE(chat);
      const std::vector<std::string> got = bot.taken(chat);
      ASSERT_EQ(got.size(), 4u);
      for (size_t i = 0; i < 4; ++i) {
        const std::string detail = std::string("sự cố ") + alarms[i].first;
        ASSERT_EQ(count_containing(got, detail), 1u) << detail;
        const std::string& text = *std::find_if(got.begin(), got.end(), [&](const std::string& t) {
          return t.find(detail) != std::string::npos;
        });
        // The title, the late line, then the alarm as it was.
        EXPECT_NE(text.find("</b>\n" + kLate + raised[i] + "\n\n⏰ <b>Thời gian:</b> " + raised[i] + " - 04/03/2026\n"),
                  std::string::npos)
            << text;
      }
      EXPECT_EQ(count_containing(got, "sự cố manual"), 0u) << "only the danger alarms, the cough and the cry wait";
    }
    EXPECT_EQ(desk->telegram_health().state, TelegramState::ready);
    EXPECT_EQ(desk->telegram_health().waiting, 0u);
    EXPECT_EQ(logs.count("📨 Đã gửi muộn cảnh báo"), 8u);
    EXPECT_TRUE(logs.contains("❌ Telegram alert NOT delivered to Tài khoản chính (111)")) << "the manual one";
    desk.reset();
  }
}

// A refusal (a 401: a wrong token) is Telegram answering: nothing is kept or sent again, and the
// desk does not call Telegram unreachable.
TEST_F(DeskTest, ARefusalIsNoOutage) {
  FlakyBotApi bot;
  bot.down_status = 401;
  make(Record{{"telegram_enabled", true}, {"telegram_bot_token", kToken}, {"telegram_chat_id", "111"}},
       {.telegram_api_base = bot.api.base_url(),
        .start_bot_thread = false,
        .telegram_pacing = {.private_chat_s = 0, .group_chat_s = 0},
        .telegram_retry = {.first_wait_s = 0.05, .longest_wait_s = 0.05}});
  LogCapture logs;
  desk->trigger_event("apnea", "ngưng thở", red_frame());
  ASSERT_TRUE(desk->flush());
  const size_t calls = bot.api.request_count();
  EXPECT_EQ(calls, 3u) << "HTML photo, plain photo, text";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(bot.api.request_count(), calls);
  EXPECT_EQ(desk->telegram_health().state, TelegramState::ready);
  EXPECT_EQ(desk->telegram_health().waiting, 0u);
  EXPECT_TRUE(logs.contains("❌ Telegram alert NOT delivered to Tài khoản chính (111)"));
}

// Kept alarms are bounded: of one kind the newest few, a few dozen in all, oldest first out. The
// first answer of Telegram (here to a new alarm) sends what waits at once, without waiting out the
// back-off.
TEST_F(DeskTest, KeptAlarmsAreBoundedAndGoAsSoonAsTelegramAnswers) {
  FlakyBotApi bot;
  LogCapture logs;
  make(Record{{"telegram_enabled", true}, {"telegram_bot_token", kToken}, {"telegram_chat_id", "111"}},
       {.telegram_api_base = bot.api.base_url(),
        .start_bot_thread = false,
        .telegram_pacing = {.private_chat_s = 0, .group_chat_s = 0},
        .telegram_retry = {.first_wait_s = 3600, .longest_wait_s = 3600, .per_kind = 2, .in_all = 3}});
  for (const char* type : {"cough", "cough", "cough", "choke", "choke"}) {
    desk->trigger_event(type, std::string(type) + " lúc " + format_local(clock->now(), "%H:%M:%S"), cv::Mat(), {},
                        AlarmDesk::Alerting::alert);
    clock->advance(10);
  }
  ASSERT_TRUE(desk->flush());
  EXPECT_EQ(desk->telegram_health().waiting, 3u);
  EXPECT_TRUE(logs.contains("⚠️ Bỏ cảnh báo [COUGH] lúc 05:06:07 đang chờ gửi tới Tài khoản chính"));
  EXPECT_TRUE(logs.contains("⚠️ Bỏ cảnh báo [COUGH] lúc 05:06:17 đang chờ gửi tới Tài khoản chính"));

  bot.down = false;
  desk->trigger_event("cry", "bé khóc", cv::Mat(), {}, AlarmDesk::Alerting::alert);
  ASSERT_TRUE(wait_until([&] { return bot.taken_in_all() == 4; }, 30)) << "well before the hour of back-off";
  ASSERT_TRUE(desk->flush());
  const std::vector<std::string> got = bot.taken("111");
  ASSERT_EQ(got.size(), 4u);
  EXPECT_NE(got[0].find("bé khóc"), std::string::npos) << "the new alarm first";
  EXPECT_EQ(got[0].find("Gửi muộn"), std::string::npos);
  const char* kept[] = {"cough lúc 05:06:27", "choke lúc 05:06:37", "choke lúc 05:06:47"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_NE(got[1 + i].find(kept[i]), std::string::npos) << got[1 + i];
    EXPECT_NE(got[1 + i].find("Gửi muộn"), std::string::npos);
  }
}

// A switch a hand edit left without true or false: with a bot token and a chat set it reads as on
// (the alarms go out), and one line names the key; a value that reads as true stays on.
TEST_F(DeskTest, ATelegramSwitchOfAnotherKindIsReadAsTheFamilySetItUp) {
  struct Case {
    const char* value;  // as written in config.json; null: absent
    bool set_up;
    bool on;
    bool line;
  };
  const Case cases[] = {
      {nullptr, true, false, false}, {"false", true, false, false}, {"true", true, true, false},
      {"null", true, true, true},    {"\"\"", true, true, true},    {"0", true, true, true},
      {"\"yes\"", true, true, true}, {"1", false, true, true},       {"\"\"", false, false, true},
      {"null", false, false, true},
  };
  for (const Case& c : cases) {
    Record cfg{{"telegram_bot_token", c.set_up ? kToken : ""}, {"telegram_chat_id", "111"}};
    if (c.value) cfg["telegram_enabled"] = Record::parse(c.value);
    SCOPED_TRACE(cfg.dump());
    LogCapture logs;
    make(cfg, {.start_bot_thread = false});
    EXPECT_EQ(desk->telegram_switched_on(), c.on);
    EXPECT_EQ(desk->is_configured(), c.on && c.set_up);
    EXPECT_EQ(desk->should_notify_telegram("prone"), c.on);
    EXPECT_EQ(logs.count("[Config] ⚠️ telegram_enabled = "), c.line ? 1u : 0u);
    const TelegramState want =
        !c.set_up ? TelegramState::not_set_up : c.on ? TelegramState::ready : TelegramState::off;
    EXPECT_EQ(desk->telegram_health().state, want);
    desk.reset();
  }
}
