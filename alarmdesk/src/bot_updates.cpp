// Reading the Bot API's getUpdates answers: the updates, the offset to poll from next and the chat
// each update came from.
#include "alarmdesk/alarm_desk.hpp"

#include "common/utf8.hpp"
#include "desk_internal.hpp"

#include <limits>
#include <stdexcept>

namespace somnara {

Record bot_updates_of(const std::string& body) {
  Record answer = Record::parse(body);
  Record updates = answer.is_object() && answer.contains("result") ? answer["result"] : Record::array();
  if (!updates.is_array()) throw std::runtime_error("result is not a list");
  return updates;
}

int64_t bot_offset_after(int64_t offset, const Record& update) {
  const int64_t uid = get_int(update, "update_id", 0);
  if (uid < offset) return offset;
  // The service never sends the largest id; if it did, asking from it again beats wrapping round.
  return uid < std::numeric_limits<int64_t>::max() ? uid + 1 : uid;
}

std::optional<BotContact> bot_contact_of(const Record& upd) {
  const Record* msg = &get_value(upd, "message");
  if (!truthy(*msg)) msg = &get_value(upd, "edited_message");
  const Record& chat = get_value(*msg, "chat");
  std::string cid = utf8_strip(desk::text_of(get_value(chat, "id")));
  if (cid.empty()) return std::nullopt;
  std::string first = desk::text_of(get_value(chat, "first_name"));
  std::string last = desk::text_of(get_value(chat, "last_name"));
  std::string username = desk::text_of(get_value(chat, "username"));
  std::string full = utf8_strip(first + " " + last);
  BotContact c;
  c.name = !full.empty() ? full : !username.empty() ? username : "Người nhà (" + cid + ")";
  c.username = username.empty() ? "" : "@" + username;
  c.chat_id = cid;
  c.last_text = utf8_cut(desk::text_of(get_value(*msg, "text")), 40);
  return c;
}

}  // namespace somnara
