// The settings page's Telegram helpers, used before anything is saved: a test greeting to the
// chats typed in the form, and the list of chats that have written to the family bot so the
// family can pick chat ids without looking them up. Both talk to the Bot API directly; neither
// writes anything.
#include "hubgate/setup_api.hpp"
#include "replies.hpp"

#include "alarmdesk/alarm_desk.hpp"
#include "common/http_client.hpp"
#include "common/pynum.hpp"
#include "common/redact.hpp"
#include "common/utf8.hpp"
#include "hubgate/request_records.hpp"

#include <stdexcept>
#include <string>
#include <vector>

namespace somnara {

namespace {

constexpr double kBotTimeoutS = 8;
constexpr size_t kLastTextChars = 40;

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

}  // namespace

Record telegram_test(const AppContext& ctx, const ValidatedRecord& form) {
  const Record cfg = ctx.load_config().config;
  std::string token = form_token(form.string_or("token"), cfg);
  if (token.empty()) token = setting_text(cfg, "telegram_bot_token");
  // No bot is built into the program: without a token of the family's own nothing is sent.
  if (token.empty()) return test_refusal("Vui lòng nhập Bot Token trước.", "Vui lòng nhập Bot Token trước.");

  const std::vector<TestTarget> targets = test_targets(form);
  if (targets.empty()) return test_refusal("Chưa có Chat ID người nhận nào.", "Vui lòng nhập Telegram Chat ID.");

  const std::string url = bot_api_base(cfg) + "/bot" + token + "/sendMessage";
  int64_t reached = 0;
  std::string last_error;
  for (const TestTarget& t : targets) {
    const Record body{{"chat_id", t.chat_id}, {"text", greeting(t.name)}, {"parse_mode", "HTML"}};
    const HttpResponse r = http_post_json(url, body, {.timeout_s = kBotTimeoutS, .connect_timeout_s = kBotTimeoutS});
    if (r.transport_ok && r.status == 200)
      ++reached;
    else
      last_error = without_token(r.transport_ok ? r.body : r.error, token);
  }
  if (reached > 0)
    return Record{{"success", true},
                  {"status", "ok"},
                  {"sent_count", reached},
                  {"message", "Đã gửi chuông báo thử nghiệm thành công!"}};
  return test_refusal(last_error.empty() ? "Không gửi được tin nhắn." : last_error,
                      last_error.empty() ? "Không gửi được tin nhắn qua Telegram." : last_error);
}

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
  routes.add(Route{
      .methods = Methods::post,
      .paths = {"/api/test-telegram", "/api/test_telegram"},
      .handler = [ctx](WebRequest& req) { return WebResponse::json(telegram_test(*ctx, req.record())); },
      .record = &records::telegram_test(),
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
