// Telegram texts (tags, pieces, pins, per-chat order), videos and the family bot's reply loop,
// against a fake Bot API.
#include "desk_fixture.hpp"

#include "common/utf8.hpp"

#include <limits>

using namespace somnara;
using namespace somnara::testing;

namespace {

std::string method_of(const RecordedRequest& r) { return r.path.substr(r.path.rfind('/') + 1); }

std::vector<RecordedRequest> for_chat(const std::vector<RecordedRequest>& reqs, const std::string& chat) {
  std::vector<RecordedRequest> out;
  for (const auto& r : reqs)
    if (r.field("chat_id") == chat) out.push_back(r);
  return out;
}

std::vector<std::string> methods(const std::vector<RecordedRequest>& reqs) {
  std::vector<std::string> out;
  for (const auto& r : reqs) out.push_back(method_of(r));
  return out;
}

}  // namespace

TEST_F(TelegramDeskTest, TextGatesAndReadiness) {
  struct Case {
    const char* name;
    Record change;
    bool ready;
  };
  const Case cases[] = {
      {"set up", Record::object(), true},
      {"switched off", {{"telegram_enabled", false}}, false},
      {"blank token", {{"telegram_bot_token", "  "}}, false},
      {"no recipient", {{"telegram_chat_id", " "}, {"telegram_recipients", Record::array()}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make_telegram(c.change);
    EXPECT_EQ(desk->is_configured(), c.ready);
    EXPECT_EQ(desk->send_telegram_text("hello"), c.ready);
    desk->send_telegram_video((home / "clip.mp4").string(), "v", "cry", true);
    ASSERT_TRUE(desk->flush());
    if (!c.ready) {
      EXPECT_EQ(api.request_count(), 0u);
    }
    desk.reset();
    api.clear();
  }
}

TEST_F(TelegramDeskTest, TextGoesAsJsonWithTheViewLinkUnlessItHasOne) {
  make_telegram({{"telegram_recipients", Record::array()}});
  ASSERT_TRUE(desk->send_telegram_text("<b>Báo cáo</b> sáng"));
  ASSERT_TRUE(desk->send_telegram_text("xem: <a href=\"https://x\">👉 Mở Camera</a>"));
  ASSERT_TRUE(desk->flush());
  std::vector<RecordedRequest> reqs = api.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/bot" + kToken + "/sendMessage");
  EXPECT_EQ(reqs[0].body, dump_compact(Record{{"chat_id", "111"},
                                              {"text", "<b>Báo cáo</b> sáng" + desk->compact_view_link()},
                                              {"parse_mode", "HTML"},
                                              {"disable_web_page_preview", false}}));
  EXPECT_EQ(reqs[1].json()["text"], "xem: <a href=\"https://x\">👉 Mở Camera</a>");
}

TEST_F(TelegramDeskTest, LongTaggedTextIsChunkedAndItsFirstPiecePinnedPerChat) {
  make_telegram({{"telegram_recipients", Record::array({{{"name", "mẹ An"}, {"chat_id", "222"}},
                                                        {{"name", ""}, {"chat_id", "333"}}})}});
  std::string p(3000, 'p');
  std::string text = p + "\n\n" + p + "\n\n" + p;
  ASSERT_TRUE(desk->send_telegram_text(text, /*pin=*/true, /*tag=*/true, /*unpin_old=*/true));
  ASSERT_TRUE(desk->flush());
  std::vector<RecordedRequest> reqs = api.requests();
  for (const std::string chat : {"222", "333", "111"}) {
    SCOPED_TRACE(chat);
    std::vector<RecordedRequest> mine = for_chat(reqs, chat);
    ASSERT_EQ(methods(mine), (std::vector<std::string>{"sendMessage", "unpinAllChatMessages", "unpinChatMessage",
                                                       "pinChatMessage", "sendMessage", "sendMessage"}));
    EXPECT_EQ(mine[1].body, dump_compact({{"chat_id", chat}}));
    EXPECT_EQ(mine[3].json()["message_id"], mid_of(mine[0])) << "the first piece is the one pinned";
    EXPECT_EQ(mine[3].json()["disable_notification"], false);
    EXPECT_EQ(mine[5].json()["text"], p + desk->compact_view_link());
  }
  EXPECT_EQ(for_chat(reqs, "222")[0].json()["text"], "🔔 <b>[GỬI TỚI MẸ AN]</b>\n" + p);
  EXPECT_EQ(for_chat(reqs, "333")[0].json()["text"], "🔔 <b>[GỬI TỚI ]</b>\n" + p);
  EXPECT_EQ(for_chat(reqs, "111")[0].json()["text"], "🔔 <b>[GỬI TỚI TÀI KHOẢN CHÍNH]</b>\n" + p);
  EXPECT_EQ(logs.count("[AlarmDesk] 📌 Đã ghim tin #"), 3u);
  EXPECT_TRUE(logs.contains(" trên Telegram của mẹ An (unpin_old=True)"));
}

TEST_F(TelegramDeskTest, PinWithoutUnpinAndRefusedPieces) {
  int sends = 0;
  std::mutex m;
  api.on("POST", "/bot[^/]+/sendMessage", [&](const RecordedRequest&) {
    std::lock_guard<std::mutex> l(m);
    if (++sends == 1) return FakeResponse::json({{"ok", false}, {"description", std::string(300, 'e')}}, 400);
    if (sends == 3) return FakeResponse::json({{"ok", true}, {"result", Record::object()}});  // no id
    return FakeResponse::json({{"ok", true}, {"result", {{"message_id", 55}}}});
  });
  make_telegram({{"telegram_recipients", Record::array()}});
  std::string p(3000, 'p');
  desk->send_telegram_text(p + "\n\n" + p, true, false, false);  // first piece refused
  ASSERT_TRUE(desk->flush());
  desk->send_telegram_text("short", true, false, false);  // accepted without a message id
  ASSERT_TRUE(desk->flush());
  desk->send_telegram_text("again", true, false, false);
  ASSERT_TRUE(desk->flush());
  EXPECT_EQ(methods(api.requests()),
            (std::vector<std::string>{"sendMessage", "sendMessage", "sendMessage", "sendMessage", "pinChatMessage"}));
  EXPECT_EQ(api.requests()[4].json()["message_id"], 55);
  const std::string body = dump_compact({{"ok", false}, {"description", std::string(300, 'e')}});
  EXPECT_TRUE(logs.contains("[AlarmDesk] Telegram sendMessage error: 400 - " + body.substr(0, 120)));
  EXPECT_FALSE(logs.contains(body.substr(0, 121))) << "at most 120 characters of the answer";
  EXPECT_TRUE(logs.contains("(unpin_old=False)"));
}

TEST_F(TelegramDeskTest, SendsForOneChatKeepTheirOrder) {
  // Slow answers widen any window in which a later call could overtake an earlier one.
  api.on("POST", "/bot[^/]+/(pin|unpinAll|unpin)Chat[A-Za-z]*", [](const RecordedRequest&) {
    FakeResponse r = FakeResponse::json({{"ok", true}, {"result", true}});
    r.delay_s = 0.05;
    return r;
  });
  make_telegram();
  ASSERT_TRUE(desk->send_telegram_text("Báo cáo", true, true, true));
  ASSERT_TRUE(desk->send_telegram_text("Câu chuyện", true, true, false));
  ASSERT_TRUE(desk->flush());
  for (const std::string chat : {"222", "111"}) {
    std::vector<RecordedRequest> mine = for_chat(api.requests(), chat);
    EXPECT_EQ(methods(mine), (std::vector<std::string>{"sendMessage", "unpinAllChatMessages", "unpinChatMessage",
                                                       "pinChatMessage", "sendMessage", "pinChatMessage"}))
        << chat;
  }
}

TEST_F(TelegramDeskTest, TransportFailureDropsTheRestForThatChatOnly) {
  api.on("POST", "/bot[^/]+/sendMessage", [](const RecordedRequest& r) {
    if (r.field("chat_id") == "222") return FakeResponse{.status = 200, .body = "not json"};
    return FakeResponse::json({{"ok", true}, {"result", {{"message_id", 1}}}});
  });
  make_telegram();
  std::string p(3000, 'p');
  desk->send_telegram_text(p + "\n\n" + p);
  ASSERT_TRUE(desk->flush());
  EXPECT_EQ(for_chat(api.requests(), "222").size(), 1u);
  EXPECT_EQ(for_chat(api.requests(), "111").size(), 2u);
  EXPECT_TRUE(logs.contains("[AlarmDesk] Failed to send Telegram text to mẹ An: "));
}

// What a text's sender is told: per chat, only what the Bot API accepted. Chat 222 refuses the
// message, chat 111 takes it but refuses the pin; a text still waiting for its chat's turn when the
// desk stops is told as not delivered.
TEST_F(TelegramDeskTest, TheOutcomeOfATextCountsOnlyWhatTelegramAccepted) {
  api.on("POST", "/bot[^/]+/sendMessage", [](const RecordedRequest& r) {
    if (r.field("chat_id") == "222")
      return FakeResponse::json({{"ok", false}, {"error_code", 403}, {"description", "bot was blocked"}}, 403);
    return FakeResponse::json({{"ok", true}, {"result", {{"message_id", 8}}}});
  });
  api.on_json("POST", "/bot[^/]+/pinChatMessage", {{"ok", false}, {"description", "not enough rights"}}, 400);
  pacing.private_chat_s = 30;  // the second text waits for its turn
  make_telegram();
  std::mutex m;
  std::vector<TextDelivery> told;
  auto tell = [&](const TextDelivery& d) {
    std::lock_guard<std::mutex> l(m);
    told.push_back(d);
  };
  ASSERT_TRUE(desk->send_telegram_text("Báo cáo", true, true, false, tell));
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard<std::mutex> l(m);
    return !told.empty();
  }));
  ASSERT_TRUE(desk->send_telegram_text("Câu chuyện", true, true, false, tell));
  desk->stop();
  std::lock_guard<std::mutex> l(m);
  ASSERT_EQ(told.size(), 2u) << "told once each, the second when the desk stopped";
  EXPECT_EQ(told[0].chats, 2u);
  EXPECT_EQ(told[0].delivered, 1u);
  EXPECT_EQ(told[0].pinned, 0u);
  EXPECT_EQ(told[1].chats, 2u);
  EXPECT_EQ(told[1].delivered, 0u);
  EXPECT_EQ(api.requests_matching(".*/sendMessage").size(), 2u);
}

TEST_F(TelegramDeskTest, VideoGates) {
  fs::path clip = home.write("recordings/2026-03-04/a_cry.mp4", "MP4DATA");
  struct Case {
    bool force;
    Record send_video;  // null: absent
    std::string event_type;
    bool sent;
  };
  const Case cases[] = {
      {true, nullptr, "motion", true},  {true, false, "montage", true}, {false, nullptr, "cry", false},
      {false, false, "cry", false},     {false, true, "motion", false}, {false, true, "cry", true},
      {false, 1, "danger", true},
  };
  for (const auto& c : cases) {
    Record change = Record::object();
    if (!c.send_video.is_null()) change["telegram_send_video"] = c.send_video;
    make_telegram(change);
    desk->send_telegram_video(clip.string(), "<b>Clip</b>", c.event_type, c.force);
    ASSERT_TRUE(desk->flush());
    EXPECT_EQ(api.request_count(), c.sent ? 2u : 0u) << c.event_type << " force=" << c.force;
    desk.reset();
    api.clear();
  }
}

TEST_F(TelegramDeskTest, VideoUploadToEveryRecipientAndItsFailures) {
  fs::path clip = home.write("recordings/2026-03-04/a_cry.mp4", "MP4DATA");
  make_telegram({{"telegram_send_video", true}});
  desk->send_telegram_video(clip.string(), "<b>Clip</b> khóc");
  ASSERT_TRUE(desk->flush());
  std::vector<RecordedRequest> reqs = api.requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(reqs[i].path, "/bot" + kToken + "/sendVideo");
    EXPECT_EQ(reqs[i].parts.at("video").content, "MP4DATA");
    EXPECT_EQ(reqs[i].field("caption"), "<b>Clip</b> khóc");
    EXPECT_EQ(reqs[i].field("parse_mode"), "HTML");
  }
  EXPECT_EQ(reqs[0].field("chat_id"), "222");
  EXPECT_TRUE(logs.contains("[AlarmDesk] Telegram video sent to mẹ An: a_cry.mp4"));

  api.clear();
  desk->send_telegram_video((home / "gone.mp4").string(), "x");
  ASSERT_TRUE(desk->flush());
  EXPECT_EQ(api.request_count(), 0u);
  EXPECT_EQ(logs.count("[AlarmDesk] Failed to send Telegram video to "), 2u);

  api.on_json("POST", "/bot[^/]+/sendVideo", {{"ok", false}, {"description", "file too big"}}, 413);
  desk->send_telegram_video(clip.string(), "x");
  ASSERT_TRUE(desk->flush());
  EXPECT_EQ(logs.count("[AlarmDesk] Telegram video error (413): {\"ok\":false,\"description\":\"file too big\"}"), 2u);
}

// ---------------------------------------------------------------------------------------------
// the family bot

class BotLoopTest : public TelegramDeskTest {
 protected:
  std::mutex m;
  std::vector<Record> batches;  // handed out one per poll, then empty answers
  std::vector<std::string> offsets;

  void SetUp() override {
    TelegramDeskTest::SetUp();
    api.on("GET", "/bot[^/]+/getUpdates", [this](const RecordedRequest& r) {
      std::lock_guard<std::mutex> l(m);
      offsets.push_back(r.has_param("offset") ? r.param("offset") : "-");
      Record result = Record::array();
      if (!batches.empty()) {
        result = batches.front();
        batches.erase(batches.begin());
      }
      return FakeResponse::json({{"ok", true}, {"result", result}});
    });
  }
  void start(Record change = Record::object()) {
    change["baby_name"] = "Bin <3";
    Record cfg = telegram_config();
    for (auto it = change.begin(); it != change.end(); ++it) cfg[it.key()] = it.value();
    make(cfg, {.telegram_api_base = api.base_url(), .start_bot_thread = true, .bot_pause_scale = 0.002});
  }
  static Record msg(int64_t uid, const Record& chat, const std::string& text, const char* kind = "message") {
    Record m{{"message_id", uid * 10}, {"chat", chat}};
    if (!text.empty()) m["text"] = text;
    return Record{{"update_id", uid}, {kind, m}};
  }
  size_t polls() {
    std::lock_guard<std::mutex> l(m);
    return offsets.size();
  }
  std::vector<RecordedRequest> replies() { return api.requests_matching("/bot[^/]+/sendMessage"); }
};

TEST_F(BotLoopTest, FirstBatchIsAbsorbedThenEachMessageAnsweredOnce) {
  batches = {
      Record::array({msg(5, {{"id", 1001}, {"first_name", "Ba"}, {"last_name", "Minh"}}, "hi"),
                     msg(7, {{"id", -2002}, {"username", "an_ba"}}, "chào")}),
      Record::array({msg(8, {{"id", -555}, {"last_name", "Lan"}}, std::string(100, 'x')),
                     msg(9, {{"id", 111}, {"first_name", "Me"}}, "sửa", "edited_message"),
                     Record{{"update_id", 10}, {"my_chat_member", {{"chat", {{"id", 9}}}}}},
                     msg(11, {{"id", 1001}, {"first_name", "Ba"}, {"last_name", "Minh"}}, ""),
                     msg(12, {{"id", 77}}, "ảnh")}),
  };
  start();
  ASSERT_TRUE(wait_until([&] { return polls() >= 4; }));
  desk->stop();
  {
    std::lock_guard<std::mutex> l(m);
    EXPECT_EQ(offsets[0], "-");
    EXPECT_EQ(offsets[1], "8");
    EXPECT_EQ(offsets[2], "13");
  }
  EXPECT_EQ(desk->bot_update_offset(), 13);

  std::vector<RecordedRequest> sent = replies();
  ASSERT_EQ(sent.size(), 4u) << "one answer per new message, none for the absorbed batch or other updates";
  std::vector<std::string> chats;
  for (const auto& r : sent) chats.push_back(r.json()["chat_id"]);
  EXPECT_EQ(chats, (std::vector<std::string>{"-555", "111", "1001", "77"}));
  const std::string instructions =
      "\n\n👉 <i>Hãy copy mã số trên và nhập vào ô <b>Chat ID</b> trong mục Cài đặt của Somnara AI để nhận cảnh báo "
      "cùng gia đình nhé!</i>";
  // A stranger learns only its own chat id; a chat that already receives alerts is greeted fully.
  EXPECT_EQ(sent[0].body, dump_compact({{"chat_id", "-555"},
                                        {"text", "🤖 <b>Somnara AI — Hệ Thống Trông Trẻ</b>\n\n👋 Xin chào!\n🔑 Mã "
                                                 "<b>Telegram Chat ID</b> của bạn là:\n<code>-555</code>" +
                                                     instructions},
                                        {"parse_mode", "HTML"}}));
  EXPECT_EQ(sent[1].json()["text"], "🤖 <b>Somnara AI — Hệ Thống Trông Trẻ (Bin &lt;3)</b>\n\n👋 Xin chào <b>Me</b>!\n"
                                    "🔑 Mã <b>Telegram Chat ID</b> của bạn là:\n<code>111</code>" +
                                        instructions);
  for (const auto& r : sent)
    if (r.json()["chat_id"] != "111") {
      EXPECT_EQ(r.body.find("Bin"), std::string::npos) << r.body;
    }

  std::vector<BotContact> contacts = desk->recent_bot_contacts();
  std::vector<Record> got;
  for (const auto& c : contacts) got.push_back(c.to_json());
  std::vector<Record> expected = {
      {{"name", "Người nhà (77)"}, {"username", ""}, {"chat_id", "77"}, {"last_text", "ảnh"}},
      {{"name", "Ba Minh"}, {"username", ""}, {"chat_id", "1001"}, {"last_text", ""}},
      {{"name", "Me"}, {"username", ""}, {"chat_id", "111"}, {"last_text", "sửa"}},
      {{"name", "Lan"}, {"username", ""}, {"chat_id", "-555"}, {"last_text", std::string(40, 'x')}},
      {{"name", "an_ba"}, {"username", "@an_ba"}, {"chat_id", "-2002"}, {"last_text", "chào"}},
  };
  EXPECT_EQ(got, expected);
}

TEST_F(BotLoopTest, NoTokenNoPollUntilOneIsSetAndEmptyFirstBatch) {
  start({{"telegram_bot_token", ""}});
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(api.request_count(), 0u);
  desk->update_config({{"telegram_bot_token", kToken}});
  ASSERT_TRUE(wait_until([&] { return polls() >= 2; }));  // the empty first batch is absorbed
  {
    std::lock_guard<std::mutex> l(m);
    batches.push_back(Record::array({msg(3, {{"id", 42}, {"first_name", "Bà"}}, "alo")}));
  }
  ASSERT_TRUE(wait_until([&] { return replies().size() == 1; }));
  EXPECT_EQ(replies()[0].json()["chat_id"], "42");
  desk->stop();
}

TEST_F(BotLoopTest, MalformedAnswersAreRetriedAndStopEndsAHeldPoll) {
  // The held request may still be inside its handler when the test body ends, so what the handler
  // touches lives as long as the handler needs it.
  struct Seen {
    std::atomic<int> calls{0};
    std::atomic<bool> answered{false};
  };
  auto seen = std::make_shared<Seen>();
  // The third poll is held like a real long poll until the test lets go (at the latest after 20 s,
  // so that a stop() that waited for it fails rather than hangs).
  AnswerGate long_poll(20);
  api.on("GET", "/bot[^/]+/getUpdates", [seen, hold = long_poll.waiter()](const RecordedRequest&) {
    int n = ++seen->calls;
    if (n == 1) return FakeResponse{.status = 200, .body = "<html>proxy</html>"};
    if (n == 2) return FakeResponse::json({{"ok", false}}, 502);
    hold();
    seen->answered = true;
    return FakeResponse::json({{"ok", true}, {"result", Record::array()}});
  });
  start();
  ASSERT_TRUE(wait_until([&] { return seen->calls >= 3; }));
  desk->stop();
  EXPECT_FALSE(seen->answered) << "stop() must not wait for Telegram to answer the held poll";
  long_poll.release();
  EXPECT_TRUE(replies().empty());
}

// The poll's reading of the Bot API's answers on its own: hostile ids never make the offset wrap
// (or go back), and shapes the poll cannot use are refused so it simply tries again.
TEST(BotUpdates, HostileAnswersNeitherWrapTheOffsetNorPassAsUpdates) {
  struct Case {
    int64_t offset;
    Record update;
    int64_t next;
  };
  const int64_t top = std::numeric_limits<int64_t>::max();
  const Case cases[] = {
      {0, {{"update_id", 5}}, 6},       {10, {{"update_id", 5}}, 10},  {10, {{"update_id", 10}}, 11},
      {0, {{"update_id", top}}, top},   {0, {{"update_id", 1e300}}, top}, {7, {{"update_id", -1e300}}, 7},
      {3, {{"message", {}}}, 3},        {0, {{"update_id", "12"}}, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(bot_offset_after(c.offset, c.update), c.next) << c.update.dump();

  EXPECT_EQ(bot_updates_of(R"({"ok":true,"result":[{"update_id":1}]})").size(), 1u);
  EXPECT_TRUE(bot_updates_of(R"({"ok":true})").empty());
  EXPECT_THROW(bot_updates_of(R"({"result":{"update_id":1}})"), std::runtime_error);
  EXPECT_ANY_THROW(bot_updates_of("<html>"));

  EXPECT_FALSE(bot_contact_of({{"message", {{"chat", {{"id", "  "}}}}}}));
  auto c = bot_contact_of({{"edited_message", {{"chat", {{"id", 42}, {"username", "ba"}}}, {"text", "chào"}}}});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->chat_id, "42");
  EXPECT_EQ(c->name, "ba");
  EXPECT_EQ(c->username, "@ba");
  EXPECT_EQ(c->last_text, "chào");
}
