// The settings page's test buttons and Telegram helper, used before anything is saved: a test
// greeting to the chats typed in the form, a Gemini key tried, and the list of chats that have
// written to the family bot so the family can pick chat ids without looking them up. They talk to
// the Bot API and Gemini directly; none writes anything.
//
// A test button cannot hold the hub: a press is refused at once when a few of its kind are under
// way, its work runs off the server's request workers, and the press waits for the answer a
// bounded time, then says the test is still under way.
#include "hubgate/setup_api.hpp"
#include "answer_wait.hpp"
#include "replies.hpp"

#include "alarmdesk/alarm_desk.hpp"
#include "common/http_client.hpp"
#include "common/pynum.hpp"
#include "common/redact.hpp"
#include "common/utf8.hpp"
#include "hubgate/request_records.hpp"
#include "secondlook/gemini_hybrid_verifier.hpp"

#include <atomic>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace somnara {

namespace {

constexpr double kBotTimeoutS = 8;
constexpr size_t kLastTextChars = 40;
// The chats one test press may greet, and the presses of one test button under way at once.
constexpr size_t kTestChatsAtMost = 5;
constexpr size_t kTestsAtOnce = 2;

std::string setting_text(const Record& cfg, const char* key) {
  const Record& v = get_value(cfg, key);
  return v.is_null() ? std::string() : utf8_strip(py_text(v));
}

// The form's token, trimmed; a masked one stands for the stored token.
std::string form_token(const std::string& typed, const Record& cfg) {
  const std::string token = utf8_strip(typed);
  return starts_with_mask(token) ? setting_text(cfg, "telegram_bot_token") : token;
}

// The Bot API endpoint, a setting shared with the alert desk so both reach the same service.
std::string bot_api_base(const Record& cfg) {
  std::string base = setting_text(cfg, "telegram_api_base_url");
  if (base.empty()) base = AlarmDesk::kDefaultApiBase;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// Text from the Bot API or the HTTP client on its way into an answer: never with the token in it,
// whatever form the token has.
std::string without_token(std::string text, const std::string& token) {
  if (!token.empty())
    for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at))
      text.replace(at, token.size(), "***");
  return redact(text);
}

Record test_refusal(const std::string& error, const std::string& message) {
  return Record{{"success", false}, {"status", "error"}, {"error", error}, {"message", message}};
}

struct TestTarget {
  std::string name;
  std::string chat_id;
};

// The form's own chat first, then every usable entry of its recipient list, duplicates kept.
std::vector<TestTarget> test_targets(const ValidatedRecord& form) {
  std::vector<TestTarget> out;
  const std::string chat = utf8_strip(form.string_or("chat_id"));
  if (!chat.empty()) {
    const std::string name = form.string_or("name", "Người nhà");
    out.push_back({name.empty() ? "Người nhận" : name, chat});
  }
  const Record& list = form["recipients"];
  if (!list.is_array()) return out;
  for (const Record& item : list) {
    if (!item.is_object()) continue;
    const Record& id = get_value(item, "chat_id");
    if (!truthy(id)) continue;
    if (item.contains("enabled") && !truthy(item["enabled"])) continue;  // missing: enabled
    const Record& name = get_value(item, "name");
    out.push_back({name.is_null() ? "Người nhà" : py_text(name), utf8_strip(py_text(id))});
  }
  return out;
}

std::string greeting(const std::string& name) {
  // The name is the family's own text; escaped so a "<" in it neither breaks the message nor adds
  // markup of its own.
  return "👶 <b>Somnara AI:</b> Xin chào <b>" + html_escape(name) +
         "</b>! Điện thoại của bạn đã được kết nối vào danh sách gia đình để nhận cảnh báo an toàn của bé.";
}

const Record& object_or_throw(const Record& v, const char* what) {
  if (!v.is_object()) throw std::runtime_error(std::string(what) + " không phải là một bản ghi");
  return v;
}

const Record& empty_object() {
  static const Record e = Record::object();
  return e;
}

// The part of an update that names a chat: a message, else an edited message, else the bot's own
// membership change (a group it was added to); null for any other kind of update.
const Record& update_message(const Record& upd) {
  object_or_throw(upd, "Cập nhật Telegram");
  for (const char* key : {"message", "edited_message"}) {
    const Record& m = get_value(upd, key);
    if (truthy(m)) return object_or_throw(m, key);
  }
  const Record& member = get_value(upd, "my_chat_member");
  return member.is_null() ? empty_object() : object_or_throw(member, "my_chat_member");
}

std::string text_or_empty(const Record& r, const char* key) {
  const Record& v = get_value(r, key);
  return v.is_null() ? std::string() : py_text(v);
}

void add_update_chat(Record& entries, const Record& upd) {
  const Record& msg = update_message(upd);
  const Record& chat_v = get_value(msg, "chat");
  const Record& chat = chat_v.is_null() ? empty_object() : object_or_throw(chat_v, "chat");
  const std::string chat_id = utf8_strip(text_or_empty(chat, "id"));
  if (chat_id.empty()) return;
  std::string name = utf8_strip(text_or_empty(chat, "first_name") + " " + text_or_empty(chat, "last_name"));
  const std::string username = text_or_empty(chat, "username");
  if (name.empty()) name = text_or_empty(chat, "title");
  if (name.empty()) name = username;
  if (name.empty()) name = "Người nhà (" + chat_id + ")";
  if (!username.empty()) name += " (@" + username + ")";
  // A chat already listed keeps its place and takes the newer values.
  entries[chat_id] = Record{
      {"name", name}, {"chat_id", chat_id}, {"last_text", utf8_cut(text_or_empty(msg, "text"), kLastTextChars)}};
}

// The chats the family stored: the primary chat and every entry of the list, switched on or not.
std::set<std::string> stored_chats(const Record& cfg) {
  std::set<std::string> out;
  if (std::string primary = setting_text(cfg, "telegram_chat_id"); !primary.empty()) out.insert(primary);
  const Record& list = get_value(cfg, "telegram_recipients");
  if (list.is_array())
    for (const Record& item : list)
      if (item.is_object() && truthy(get_value(item, "chat_id"))) out.insert(utf8_strip(py_text(item["chat_id"])));
  return out;
}

// What one press sends: the greeting to each chat with the token, or why nothing is sent.
struct TelegramTestPlan {
  std::string url;
  std::string token;
  std::vector<TestTarget> targets;
};

WebResponse test_answer(const Record& answer, int status = 200) { return WebResponse::json(answer, status); }

// The refusal of a press, or nothing with `plan` filled in. A caller who may not change where
// messages go (a family PIN session from outside) greets only the chats the family stored.
std::optional<WebResponse> plan_telegram_test(const AppContext& ctx, const ValidatedRecord& form, bool any_chat,
                                              TelegramTestPlan& plan) {
  const Record cfg = ctx.load_config().config;
  plan.token = form_token(form.string_or("token"), cfg);
  if (plan.token.empty()) plan.token = setting_text(cfg, "telegram_bot_token");
  // No bot is built into the program: without a token of the family's own nothing is sent.
  if (plan.token.empty()) return test_answer(test_refusal("Vui lòng nhập Bot Token trước.", "Vui lòng nhập Bot Token trước."));

  std::set<std::string> seen;
  for (TestTarget& t : test_targets(form))
    if (seen.insert(t.chat_id).second) plan.targets.push_back(std::move(t));
  if (plan.targets.empty())
    return test_answer(test_refusal("Chưa có Chat ID người nhận nào.", "Vui lòng nhập Telegram Chat ID."));
  if (plan.targets.size() > kTestChatsAtMost) {
    const std::string why = "Mỗi lần chỉ gửi thử được tới tối đa " + std::to_string(kTestChatsAtMost) +
                            " Chat ID (đã nhập " + std::to_string(plan.targets.size()) + ").";
    return test_answer(test_refusal(why, why), 400);
  }
  if (!any_chat) {
    const std::set<std::string> family = stored_chats(cfg);
    for (const TestTarget& t : plan.targets)
      if (!family.count(t.chat_id)) {
        const std::string why = "Chat ID " + t.chat_id +
                                " chưa được lưu trong Cài đặt: từ ngoài mạng nhà chỉ gửi thử được tới các Chat ID "
                                "gia đình đã lưu.";
        return test_answer(test_refusal(why, why), 403);
      }
  }
  plan.url = bot_api_base(cfg) + "/bot" + plan.token + "/sendMessage";
  return std::nullopt;
}

Record send_test_greetings(const TelegramTestPlan& plan, const std::atomic<bool>& cancel) {
  int64_t reached = 0;
  std::string last_error;
  for (const TestTarget& t : plan.targets) {
    if (cancel) break;
    const Record body{{"chat_id", t.chat_id}, {"text", greeting(t.name)}, {"parse_mode", "HTML"}};
    const HttpResponse r =
        http_post_json(plan.url, body, {.timeout_s = kBotTimeoutS, .connect_timeout_s = kBotTimeoutS, .cancel = &cancel});
    if (r.transport_ok && r.status == 200)
      ++reached;
    else
      last_error = without_token(r.transport_ok ? r.body : r.error, plan.token);
  }
  if (reached > 0)
    return Record{{"success", true},
                  {"status", "ok"},
                  {"sent_count", reached},
                  {"message", "Đã gửi chuông báo thử nghiệm thành công!"}};
  return test_refusal(last_error.empty() ? "Không gửi được tin nhắn." : last_error,
                      last_error.empty() ? "Không gửi được tin nhắn qua Telegram." : last_error);
}

// Runs one press's work on a background job, holding one of the button's places until it is done,
// and answers with its result, or "queued" when it is not done within the wait. No place free, or
// no job: refused at once (429, 503) in the route's own shape.
WebResponse run_test(const AppContext& ctx, Places& presses, const char* busy_text, const std::string& queued_text,
                     const std::string& log_what, std::function<Record(const std::atomic<bool>& cancel)> work) {
  std::shared_ptr<void> place = presses.take();
  if (!place) {
    const std::string why = busy_text;
    return test_answer(test_refusal(why, why), 429).set_header("Retry-After", "10");
  }
  auto told = std::make_shared<AnswerWait<Record>>();
  auto answered = std::make_shared<std::atomic<bool>>(false);
  const std::atomic<bool>& cancel = ctx.jobs->stop_flag();
  const Logger log = ctx.log;
  const bool started = ctx.jobs->start(
      [place, told, answered, &cancel, work = std::move(work), log_what, log]() mutable {
        const Record result = work(cancel);
        told->tell(result);
        // A press answered "queued" learns the end here.
        if (answered->load())
          log(log_what + ": " + (get_value(result, "success") == true ? std::string("xong") : std::string("không được")) +
              " (" + py_text(get_value(result, "message")) + ")");
        place.reset();
      },
      "Lỗi " + log_what + ": ");
  if (!started) {
    const std::string why = "Máy đang dừng, không thử được lúc này.";
    return test_answer(test_refusal(why, why), 503);
  }
  const auto until = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(std::max(0.0, ctx.test_answer_wait_s)));
  if (std::optional<Record> result = told->wait_until(until)) return test_answer(*result);
  answered->store(true);
  return test_answer(Record{{"success", true}, {"status", "queued"}, {"message", queued_text}});
}

}  // namespace

Record telegram_discover_family(const AppContext& ctx, const std::string& typed_token) {
  const Record cfg = ctx.load_config().config;
  const std::string token = form_token(typed_token, cfg);
  if (token.empty()) return Record{{"success", false}, {"error", "Vui lòng nhập Telegram Bot Token trước."}};
  try {
    const HttpResponse r = http_get(bot_api_base(cfg) + "/bot" + token + "/getUpdates",
                                    {.timeout_s = kBotTimeoutS, .connect_timeout_s = kBotTimeoutS});
    if (!r.transport_ok) throw std::runtime_error(r.error);
    if (r.status != 200)
      return Record{{"success", false}, {"error", "Bot Token không hợp lệ hoặc không kết nối được Telegram."}};
    const Record answer = object_or_throw(Record::parse(r.body), "Câu trả lời của Telegram");

    // Keyed by chat id in insertion order: the chats the desk's bot loop has met come first, newest
    // first, then chats seen only in these updates. The desk hands out a copy of its list, so the
    // loop replacing it meanwhile cannot tear what is read here.
    Record entries = Record::object();
    if (ctx.alarmdesk)
      for (const BotContact& c : ctx.alarmdesk->recent_bot_contacts()) {
        const std::string chat_id = utf8_strip(c.chat_id);
        if (chat_id.empty()) continue;
        entries[chat_id] = Record{{"name", c.name}, {"chat_id", chat_id}, {"last_text", c.last_text}};
      }
    const Record& updates = get_value(answer, "result");
    if (!updates.is_null() && !updates.is_array()) throw std::runtime_error("Danh sách cập nhật Telegram không hợp lệ");
    if (updates.is_array())
      for (const Record& upd : updates) add_update_chat(entries, upd);

    Record members = Record::array();
    for (auto& [id, entry] : entries.items()) members.push_back(entry);
    return Record{{"success", true}, {"members", members}, {"users", members}};
  } catch (const std::exception& e) {
    return Record{{"success", false}, {"error", without_token(e.what(), token)}};
  }
}

void register_setup_assist_routes(RouteTable& routes, const std::shared_ptr<AppContext>& ctx) {
  auto telegram_presses = std::make_shared<Places>(kTestsAtOnce);
  routes.add(Route{
      .methods = Methods::post,
      .paths = {"/api/test-telegram", "/api/test_telegram"},
      .handler =
          [ctx, telegram_presses](WebRequest& req) {
            TelegramTestPlan plan;
            if (auto refusal = plan_telegram_test(*ctx, req.record(), ctx->may_change_destinations(req), plan))
              return std::move(*refusal);
            return run_test(*ctx, *telegram_presses,
                            "Đang có lần gửi tin thử khác chưa xong; hãy đợi ít giây rồi bấm lại.",
                            "Đang gửi tin thử: Telegram chưa trả lời sau " + py_str(ctx->test_answer_wait_s) +
                                " giây. Hãy xem điện thoại, hoặc bấm lại sau ít phút.",
                            "Gửi tin thử Telegram",
                            [plan](const std::atomic<bool>& cancel) { return send_test_greetings(plan, cancel); });
          },
      .record = &records::telegram_test(),
  });

  auto gemini_presses = std::make_shared<Places>(kTestsAtOnce);
  routes.add(Route{
      .methods = Methods::post,
      .paths = {"/api/test-gemini", "/api/test_gemini"},
      .handler =
          [ctx, gemini_presses](WebRequest& req) {
            const std::string key = utf8_strip(req.record().string_or("api_key"));
            // The refusals that need no answer from Gemini come at once.
            const Record first = gemini_key_test(*ctx, key, /*try_it=*/false);
            if (!first.is_null()) return test_answer(first);
            return run_test(*ctx, *gemini_presses,
                            "Đang có lần kiểm tra khóa khác chưa xong; hãy đợi ít giây rồi bấm lại.",
                            "Đang kiểm tra khóa: Gemini chưa trả lời sau " + py_str(ctx->test_answer_wait_s) +
                                " giây. Kết quả sẽ ghi vào nhật ký; hãy bấm lại sau ít phút.",
                            "Kiểm tra khóa Gemini",
                            [ctx, key](const std::atomic<bool>&) { return gemini_key_test(*ctx, key); });
          },
      .record = &records::gemini_test_request(),
  });

  routes.add(Route{
      .methods = Methods::post,
      .paths = {"/api/telegram/discover-family"},
      .handler =
          [ctx](WebRequest& req) {
            return WebResponse::json(telegram_discover_family(*ctx, req.record().string_or("token")));
          },
      .record = &records::telegram_discover_request(),
  });
}

}  // namespace somnara
