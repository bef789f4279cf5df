// The settings page's Telegram helpers over real connections: the test greeting and the family's
// chat discovery, with the real alert desk and a scripted Bot API on 127.0.0.1 reached through the
// "telegram_api_base_url" setting.
#include "hubgate/setup_api.hpp"

#include "alarmdesk/alarm_desk.hpp"
#include "alarmdesk/sound_player.hpp"
#include "hubgate/app.hpp"
#include "raw_http.hpp"
#include "web_fixture.hpp"
#include "testing/fake_http.hpp"
#include "testing/support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>

using namespace somnara;
using namespace somnara::testing;

namespace {

const std::string kGreetHead = "👶 <b>Somnara AI:</b> Xin chào <b>";
const std::string kGreetTail =
    "</b>! Điện thoại của bạn đã được kết nối vào danh sách gia đình để nhận cảnh báo an toàn của bé.";

class Quiet final : public SoundPlayer {
 public:
  void play(AlertSound) override {}
};

// One application on a fresh installation folder. The Bot API answers sendMessage from a queue of
// scripted (status, body) pairs, 200 when the queue is empty; getUpdates of the desk's own polling
// loop (which asks with a "timeout") and of the discovery row are scripted apart.
class TelegramAssist : public ::testing::Test {
 protected:
  void start(Record stored = Record::object(), bool with_desk = false) {
    bot.on("POST", "/bot[^/]+/sendMessage", [this](const RecordedRequest&) {
      std::lock_guard<std::mutex> l(m);
      if (send_script.empty()) return FakeResponse::json({{"ok", true}});
      auto [status, body] = send_script.front();
      send_script.pop_front();
      return FakeResponse{.status = status, .body = body};
    });
    bot.on("GET", "/bot[^/]+/getUpdates", [this](const RecordedRequest& r) {
      std::lock_guard<std::mutex> l(m);
      if (r.has_param("timeout")) {
        Record batch = desk_updates;
        desk_updates = Record::array();
        return FakeResponse::json({{"ok", true}, {"result", batch}});
      }
      return discovery;
    });
    cfg = Record{{"access_key", kKey}, {"telegram_api_base_url", bot.base_url() + "/"}};
    for (auto& [k, v] : stored.items()) cfg[k] = v;
    dir.write("config.json", dump_pretty(cfg));
    if (with_desk) {
      desk = std::make_shared<AlarmDesk>(
          cfg, dir.path(),
          AlarmDeskOptions{.sound_player = std::make_shared<Quiet>(), .start_bot_thread = true, .bot_pause_scale = 0.01});
    }
    app = create_app({.alarmdesk = desk,
                      .config_path = dir / "config.json",
                      .access = {.machine_id = "test-machine"},
                      .config_pause = [](double) {},
                      .test_answer_wait_s = answer_wait_s});
    port = app->start("127.0.0.1", 0);
  }
  void TearDown() override {
    if (app) app->stop();
    if (desk) desk->stop();
  }
  RawResponse call(const std::string& target, const std::string& body, std::vector<std::string> headers = {}) {
    headers.push_back("Content-Type: application/json");
    return raw_http(port, "POST", target, headers, body);
  }
  Record post(const std::string& target, const Record& body) {
    RawResponse r = call(target, body.dump());
    EXPECT_EQ(r.status, 200) << target << " " << r.body;
    return Record::parse(r.body, nullptr, false);
  }
  void script_sends(std::vector<std::pair<int, std::string>> answers) {
    std::lock_guard<std::mutex> l(m);
    send_script.assign(answers.begin(), answers.end());
  }
  void script_discovery(FakeResponse answer) {
    std::lock_guard<std::mutex> l(m);
    discovery = std::move(answer);
  }
  std::vector<RecordedRequest> sends() const { return bot.requests_matching("/bot[^/]+/sendMessage"); }
  std::vector<RecordedRequest> discovery_polls() const {
    std::vector<RecordedRequest> out;
    for (auto& r : bot.requests_matching("/bot[^/]+/getUpdates"))
      if (!r.has_param("timeout")) out.push_back(r);
    return out;
  }

  FakeHttpService bot;
  double answer_wait_s = 10;
  TempDir dir{"tgassist"};
  Record cfg;
  std::shared_ptr<AlarmDesk> desk;
  std::unique_ptr<App> app;
  int port = 0;
  std::mutex m;
  std::deque<std::pair<int, std::string>> send_script;
  Record desk_updates = Record::array();
  FakeResponse discovery = FakeResponse::json({{"ok", true}, {"result", Record::array()}});
};

Record greeting_body(const std::string& chat_id, const std::string& shown_name) {
  return Record{{"chat_id", chat_id}, {"text", kGreetHead + shown_name + kGreetTail}, {"parse_mode", "HTML"}};
}

TEST_F(TelegramAssist, GreetsTheFormChatThenTheUsableRecipientsWithEscapedNames) {
  start(Record{{"telegram_bot_token", "999:stored"}});
  script_sends({{200, R"({"ok":true})"}, {400, R"({"ok":false,"description":"Bad Request: chat not found"})"}});
  const Record answer = post("/api/test-telegram",
                             Record::parse(R"({"token": " 123:abc ", "chat_id": " 111 ", "name": "",
                                 "recipients": [{"chat_id": 222, "name": "<Bà>"}, {"chat_id": ""},
                                                {"chat_id": 333, "enabled": false}, "x"]})"));
  EXPECT_EQ(answer.dump(), (Record{{"success", true},
                                   {"status", "ok"},
                                   {"sent_count", 1},
                                   {"message", "Đã gửi chuông báo thử nghiệm thành công!"}})
                               .dump());
  const auto got = sends();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].path, "/bot123:abc/sendMessage") << "the form's token, trimmed, over the stored one";
  EXPECT_EQ(got[0].json(), greeting_body("111", "Người nhận"));
  EXPECT_EQ(got[1].json(), greeting_body("222", "&lt;Bà&gt;"));
}

TEST_F(TelegramAssist, TestRepliesForEachOutcome) {
  start(Record{{"telegram_bot_token", " 999:stored "}});
  const std::string refusal_a = R"({"ok":false,"error_code":400,"description":"Bad Request: chat not found"})";
  const std::string refusal_b = R"({"ok":false,"error_code":403,"description":"Forbidden: bot 777:own was blocked"})";
  struct Case {
    const char* what;
    const char* path;
    std::string body;
    std::vector<std::pair<int, std::string>> sends;
    Record answer;
    std::vector<Record> greeted;  // sendMessage bodies, in order
    std::string token_in_path;
  } cases[] = {
      {"both refused: the last refusal's body, token hidden",
       "/api/test-telegram",
       R"({"token": "777:own", "chat_id": "1", "recipients": [{"chat_id": "2"}]})",
       {{400, refusal_a}, {403, refusal_b}},
       Record{{"success", false},
              {"status", "error"},
              {"error", R"({"ok":false,"error_code":403,"description":"Forbidden: bot *** was blocked"})"},
              {"message", R"({"ok":false,"error_code":403,"description":"Forbidden: bot *** was blocked"})"}},
       {greeting_body("1", "Người nhà"), greeting_body("2", "Người nhà")},
       "777:own"},
      {"the other path, the stored token, a chat listed twice greeted once",
       "/api/test_telegram",
       R"({"chat_id": "5", "name": "Mẹ", "recipients": [{"chat_id": "5", "name": "Ba", "enabled": 1}]})",
       {},
       Record{{"success", true}, {"status", "ok"}, {"sent_count", 1}, {"message", "Đã gửi chuông báo thử nghiệm thành công!"}},
       {greeting_body("5", "Mẹ")},
       "999:stored"},
      {"a masked token stands for the stored one",
       "/api/test-telegram",
       R"({"token": "********ored", "chat_id": "6"})",
       {},
       Record{{"success", true}, {"status", "ok"}, {"sent_count", 1}, {"message", "Đã gửi chuông báo thử nghiệm thành công!"}},
       {greeting_body("6", "Người nhà")},
       "999:stored"},
      {"a blank chat id and no list",
       "/api/test-telegram",
       R"({"token": "777:own", "chat_id": "   "})",
       {},
       Record{{"success", false},
              {"status", "error"},
              {"error", "Chưa có Chat ID người nhận nào."},
              {"message", "Vui lòng nhập Telegram Chat ID."}},
       {},
       ""},
      {"only unusable recipients",
       "/api/test-telegram",
       R"({"recipients": [{"chat_id": 0}, {"chat_id": null}, {"chat_id": 3, "enabled": null}, {"name": "x"}, 4]})",
       {},
       Record{{"success", false},
              {"status", "error"},
              {"error", "Chưa có Chat ID người nhận nào."},
              {"message", "Vui lòng nhập Telegram Chat ID."}},
       {},
       ""},
      {"refused with an empty body: the fixed texts",
       "/api/test-telegram",
       R"({"chat_id": "8"})",
       {{500, ""}},
       Record{{"success", false},
              {"status", "error"},
              {"error", "Không gửi được tin nhắn."},
              {"message", "Không gửi được tin nhắn qua Telegram."}},
       {greeting_body("8", "Người nhà")},
       "999:stored"},
  };
  for (const auto& c : cases) {
    bot.clear();
    script_sends(c.sends);
    RawResponse r = call(c.path, c.body);
    ASSERT_EQ(r.status, 200) << c.what << " " << r.body;
    EXPECT_EQ(Record::parse(r.body).dump(), c.answer.dump()) << c.what;
    const auto got = sends();
    ASSERT_EQ(got.size(), c.greeted.size()) << c.what;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].json(), c.greeted[i]) << c.what;
      EXPECT_EQ(got[i].path, "/bot" + c.token_in_path + "/sendMessage") << c.what;
    }
  }
}

TEST_F(TelegramAssist, NoTokenAnywhereSendsNothingAndAnUnreachableApiIsAFailureWithoutTheToken) {
  start(Record{{"telegram_bot_token", "  "}});
  const Record no_token{{"success", false},
                        {"status", "error"},
                        {"error", "Vui lòng nhập Bot Token trước."},
                        {"message", "Vui lòng nhập Bot Token trước."}};
  EXPECT_EQ(post("/api/test-telegram", Record{{"token", " "}, {"chat_id", "111"}}).dump(), no_token.dump());
  EXPECT_EQ(post("/api/test_telegram", Record{{"token", "********"}, {"chat_id", "111"}}).dump(), no_token.dump());
  EXPECT_EQ(bot.request_count(), 0u);

  // A Bot API that cannot be reached: the client's own error text, which carries no address.
  cfg["telegram_api_base_url"] = "http://127.0.0.1:" + std::to_string(free_port());
  dir.write("config.json", dump_pretty(cfg));
  const Record answer = post("/api/test-telegram", Record{{"token", "4242:dead-line"}, {"chat_id", "111"}});
  EXPECT_EQ(answer["success"], false);
  EXPECT_EQ(answer["status"], "error");
  const std::string error = answer["error"];
  EXPECT_FALSE(error.empty());
  EXPECT_NE(error, "Không gửi được tin nhắn.");
  EXPECT_EQ(answer["message"], error);
  EXPECT_EQ(error.find("4242:dead-line"), std::string::npos) << error;
}

// A press greets a few chats at most; from a family PIN session outside only the chats the family
// stored (a home request may try a chat before saving it, as it could save it).
TEST_F(TelegramAssist, APressGreetsAFewOfTheFamilysChatsAtMost) {
  start(Record{{"telegram_bot_token", "999:stored"},
               {"telegram_chat_id", "111"},
               {"telegram_recipients", Record::parse(R"([{"chat_id": "222", "enabled": false}])")},
               {"family_pin", "4321"}});
  RawResponse pin = raw_http(port, "POST", "/api/auth/verify-pin", {kRelay, "Content-Type: application/json"},
                             R"({"pin": "4321"})");
  ASSERT_EQ(pin.status, 200) << pin.body;
  const std::vector<std::string> outside{kRelay, "X-Family-Token: " + Record::parse(pin.body)["token"].get<std::string>()};

  Record many = Record::array();
  for (int i = 1; i <= 6; ++i) many.push_back(Record{{"chat_id", std::to_string(900 + i)}});
  RawResponse r = call("/api/test-telegram", Record{{"recipients", many}}.dump());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Record::parse(r.body)["error"], "Mỗi lần chỉ gửi thử được tới tối đa 5 Chat ID (đã nhập 6).");
  r = call("/api/test-telegram", Record{{"chat_id", "666"}, {"recipients", Record::array({{{"chat_id", "111"}}})}}.dump(),
           outside);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(Record::parse(r.body)["status"], "error");
  EXPECT_NE(Record::parse(r.body)["error"].get<std::string>().find("Chat ID 666 chưa được lưu"), std::string::npos);
  EXPECT_EQ(bot.request_count(), 0u);

  // The family's chats, a disabled entry among them, from outside; any chat from home.
  r = call("/api/test-telegram", Record{{"chat_id", "111"}, {"recipients", Record::array({{{"chat_id", "222"}}})}}.dump(),
           outside);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Record::parse(r.body)["sent_count"], 2);
  EXPECT_EQ(post("/api/test-telegram", Record{{"chat_id", "777"}})["sent_count"], 1);
}

// Presses against a Bot API that never answers: the first two wait the bounded time and say the
// greeting is still under way, the next is refused at once, and the hub's other pages answer
// meanwhile; once the sends end, a press goes through again.
TEST_F(TelegramAssist, PressesAgainstAHangingBotApiNeverHoldTheHub) {
  answer_wait_s = 0.2;
  AnswerGate gate;
  start(Record{{"telegram_bot_token", "999:stored"}, {"telegram_chat_id", "111"}});
  bot.on("POST", "/bot[^/]+/sendMessage", [&](const RecordedRequest&) {
    FakeResponse a = FakeResponse::json({{"ok", true}});
    a.hold = gate.waiter();
    return a;
  });
  const std::string press = Record{{"chat_id", "111"}}.dump();
  for (int i = 0; i < 2; ++i) {
    const Record a = post("/api/test-telegram", Record{{"chat_id", "111"}});
    EXPECT_EQ(a["success"], true) << a;
    EXPECT_EQ(a["status"], "queued") << a;
  }
  RawResponse busy = call("/api/test-telegram", press);
  EXPECT_EQ(busy.status, 429);
  EXPECT_EQ(Record::parse(busy.body),
            (Record{{"success", false},
                    {"status", "error"},
                    {"error", "Đang có lần gửi tin thử khác chưa xong; hãy đợi ít giây rồi bấm lại."},
                    {"message", "Đang có lần gửi tin thử khác chưa xong; hãy đợi ít giây rồi bấm lại."}}));
  EXPECT_EQ(busy.header("retry-after"), "10");
  EXPECT_EQ(raw_http(port, "GET", "/api/status", {}, "").status, 200);
  EXPECT_EQ(raw_http(port, "GET", "/api/config", {}, "").status, 200);
  ASSERT_TRUE(bot.wait_for_requests(2, 10));
  gate.release();
  ASSERT_TRUE(wait_until([&] { return call("/api/test-telegram", press).status == 200; }, 10));
}

Record private_chat(int64_t id, const char* first, const char* username = nullptr) {
  Record chat{{"id", id}, {"type", "private"}};
  if (first) chat["first_name"] = first;
  if (username) chat["username"] = username;
  return chat;
}

Record message_update(int64_t update_id, const char* kind, Record chat, const std::string& text) {
  Record msg{{"message_id", update_id}, {"chat", std::move(chat)}};
  if (!text.empty()) msg["text"] = text;
  return Record{{"update_id", update_id}, {kind, msg}};
}

Record member(const std::string& name, const std::string& chat_id, const std::string& last_text) {
  return Record{{"name", name}, {"chat_id", chat_id}, {"last_text", last_text}};
}

TEST_F(TelegramAssist, DiscoveryListsTheDesksContactsFirstThenTheBotsUpdates) {
  start(Record{{"telegram_bot_token", "55:desk"}}, /*with_desk=*/true);
  {
    std::lock_guard<std::mutex> l(m);
    desk_updates = Record::array({message_update(1, "message", private_chat(500, "Bà"), "cũ"),
                                  message_update(2, "message", private_chat(700, "Ông"), "xin chào")});
  }
  ASSERT_TRUE(wait_until([&] { return desk->recent_bot_contacts().size() == 2; }));

  const std::string sixty(60, 'z');
  Record not_a_chat{{"update_id", 9}, {"callback_query", {{"id", "q"}}}};
  Record group{{"update_id", 10},
               {"my_chat_member", {{"chat", {{"id", -1001}, {"title", "Nhà mình"}, {"type", "group"}}}}}};
  Record empty_message{{"update_id", 11},
                       {"message", Record::object()},
                       {"edited_message", {{"chat", {{"id", 44}, {"first_name", "Lan"}, {"last_name", "Ng"}}}}}};
  script_discovery(FakeResponse::json(
      {{"ok", true},
       {"result", Record::array({message_update(3, "message", private_chat(500, "Bà", nullptr), "mới"),
                                 message_update(4, "edited_message", private_chat(42, "An", "an"), sixty),
                                 message_update(5, "message", private_chat(43, nullptr, "an"), ""), not_a_chat,
                                 group, empty_message,
                                 message_update(12, "message", private_chat(42, "An", "an"), "sau cùng")})}}));
  const Record answer = post("/api/telegram/discover-family", Record{{"token", " 123:abc "}});
  const Record members = Record::array({
      member("Ông", "700", "xin chào"),  // the desk's newest contact, untouched by the updates
      member("Bà", "500", "mới"),        // a contact the desk saw takes the update's values in its place
      member("An (@an)", "42", "sau cùng"),
      member("an (@an)", "43", ""),
      member("Nhà mình", "-1001", ""),
      member("Lan Ng", "44", ""),
  });
  EXPECT_EQ(answer.dump(), (Record{{"success", true}, {"members", members}, {"users", members}}).dump());
  const auto polls = discovery_polls();
  ASSERT_EQ(polls.size(), 1u);
  EXPECT_EQ(polls[0].path, "/bot123:abc/getUpdates");
  EXPECT_TRUE(polls[0].params.empty()) << "no offset, no limit: pending updates stay for the desk's loop";

  // A long text keeps its first 40 characters (not bytes).
  const std::string long_text = sixty.substr(0, 39) + "ấ" + sixty;
  script_discovery(FakeResponse::json(
      {{"ok", true}, {"result", Record::array({message_update(14, "message", private_chat(9, "Út"), long_text)})}}));
  EXPECT_EQ(post("/api/telegram/discover-family", Record{{"token", "123:abc"}})["members"].back(),
            member("Út", "9", sixty.substr(0, 39) + "ấ"));
}

TEST_F(TelegramAssist, DiscoveryRefusals) {
  start();  // no alert desk: no contacts
  struct Case {
    const char* what;
    Record form;
    FakeResponse api;
    Record answer;  // null: a failure whose text is checked below
    size_t polls;
  } cases[] = {
      {"nothing anywhere", Record{{"token", "123:abc"}}, FakeResponse::json({{"ok", true}, {"result", Record::array()}}),
       Record{{"success", true}, {"members", Record::array()}, {"users", Record::array()}}, 1},
      {"no result list", Record{{"token", "123:abc"}}, FakeResponse::json({{"ok", true}}),
       Record{{"success", true}, {"members", Record::array()}, {"users", Record::array()}}, 1},
      {"blank token", Record{{"token", "  "}}, FakeResponse::json({{"ok", true}}),
       Record{{"success", false}, {"error", "Vui lòng nhập Telegram Bot Token trước."}}, 0},
      {"masked token and none stored", Record{{"token", "********1234"}}, FakeResponse::json({{"ok", true}}),
       Record{{"success", false}, {"error", "Vui lòng nhập Telegram Bot Token trước."}}, 0},
      {"token refused", Record{{"token", "123:abc"}},
       FakeResponse::json({{"ok", false}, {"error_code", 401}, {"description", "Unauthorized"}}, 401),
       Record{{"success", false}, {"error", "Bot Token không hợp lệ hoặc không kết nối được Telegram."}}, 1},
      {"not JSON", Record{{"token", "123:abc"}}, FakeResponse{.status = 200, .body = "<html>123:abc</html>"}, nullptr, 1},
      {"result not a list", Record{{"token", "123:abc"}}, FakeResponse::json({{"ok", true}, {"result", "x"}}), nullptr, 1},
      {"an update that is not a record", Record{{"token", "123:abc"}},
       FakeResponse::json({{"ok", true}, {"result", Record::array({7})}}), nullptr, 1},
      {"a chat that is not a record", Record{{"token", "123:abc"}},
       FakeResponse::json({{"ok", true}, {"result", Record::array({Record{{"message", {{"chat", "c"}}}}})}}), nullptr,
       1},
  };
  for (const auto& c : cases) {
    bot.clear();
    script_discovery(c.api);
    const Record answer = post("/api/telegram/discover-family", c.form);
    if (c.answer.is_null()) {
      EXPECT_EQ(answer["success"], false) << c.what;
      ASSERT_TRUE(answer["error"].is_string()) << c.what << " " << answer.dump();
      const std::string error = answer["error"];
      EXPECT_FALSE(error.empty()) << c.what;
      EXPECT_EQ(error.find("123:abc"), std::string::npos) << c.what << ": " << error;
      EXPECT_EQ(answer.size(), 2u) << c.what;
    } else {
      EXPECT_EQ(answer.dump(), c.answer.dump()) << c.what;
    }
    EXPECT_EQ(discovery_polls().size(), c.polls) << c.what;
  }
  // The token is the one field the form must carry.
  EXPECT_EQ(call("/api/telegram/discover-family", "{}").status, 422);
}

TEST_F(TelegramAssist, RelayedCallersWithoutTheKeyAreRefusedAndSendNothing) {
  start(Record{{"telegram_bot_token", "999:stored"}});
  const std::string body = R"({"token": "123:abc", "chat_id": "111"})";
  for (const char* target : {"/api/test-telegram", "/api/test_telegram", "/api/telegram/discover-family"}) {
    RawResponse r = call(target, body, {kRelay});
    EXPECT_EQ(r.status, 401) << target;
    EXPECT_EQ(r.body, R"({"status":"forbidden","message":"Yêu cầu mã PIN bảo vệ gia đình để truy cập."})");
  }
  EXPECT_EQ(bot.request_count(), 0u);
  for (const char* target : {"/api/test-telegram", "/api/telegram/discover-family"})
    EXPECT_EQ(call(target, body, {kRelay, "Cookie: somnara_auth=" + kKey}).status, 200) << target;
  EXPECT_EQ(bot.request_count(), 2u);
}

}  // namespace
