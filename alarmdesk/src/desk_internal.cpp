// The small helpers of desk_internal.hpp, shared by the alert desk's source files.
#include "desk_internal.hpp"

#include "common/pynum.hpp"
#include "common/utf8.hpp"

#include <regex>
#include <set>

namespace somnara {

namespace desk {

std::string text_of(const Record& v) {
  switch (v.type()) {
    case Record::value_t::string: return v.get<std::string>();
    case Record::value_t::null: return {};
    case Record::value_t::boolean: return v.get<bool>() ? "True" : "False";
    case Record::value_t::number_integer: return std::to_string(v.get<int64_t>());
    case Record::value_t::number_unsigned: return std::to_string(v.get<uint64_t>());
    case Record::value_t::number_float: return py_str(v.get<double>());
    default: return dump_compact(v);
  }
}

std::string setting_text(const Record& cfg, std::string_view key, std::string_view def, bool trim) {
  const Record& v = get_value(cfg, key);
  std::string s = v.is_null() ? std::string(def) : text_of(v);
  return trim ? utf8_strip(s) : s;
}

bool setting_on(const Record& cfg, std::string_view key, bool def) {
  if (!cfg.is_object() || !cfg.contains(key)) return def;
  return truthy(cfg.at(std::string(key)));
}

double epoch_or(const Record& event, double def) {
  const Record& v = get_value(event, "epoch");
  return v.is_number() ? v.get<double>() : def;
}

std::vector<TelegramTarget> recipients_of(const Record& c) {
  std::vector<TelegramTarget> out;
  std::set<std::string> seen;
  const Record& list = get_value(c, "telegram_recipients");
  if (list.is_array()) {
    for (const auto& item : list) {
      if (!item.is_object()) continue;
      std::string cid = setting_text(item, "chat_id");
      std::string name = item.contains("name") ? setting_text(item, "name") : std::string("Người nhà");
      bool on = setting_on(item, "enabled", true);
      if (cid.empty() || !on || seen.count(cid)) continue;
      seen.insert(cid);
      out.push_back({name, cid});
    }
  }
  std::string primary = setting_text(c, "telegram_chat_id");
  if (!primary.empty() && !seen.count(primary)) out.push_back({"Tài khoản chính", primary});
  return out;
}

bool telegram_set_up(const Record& c) {
  return !setting_text(c, "telegram_bot_token").empty() && !recipients_of(c).empty();
}

bool telegram_switch_of(const Record& c) {
  const Record& v = get_value(c, "telegram_enabled");
  if (v.is_boolean()) return v.get<bool>();
  if (!c.is_object() || !c.contains("telegram_enabled")) return false;
  // A hand edit that left no switch there does not silence the alarms of a Telegram set up.
  return truthy(v) || telegram_set_up(c);
}

std::string strip_html(const std::string& html) {
  static const std::regex tag("<[^>]+>");
  std::string s = std::regex_replace(html, tag, "");
  static const std::pair<const char*, const char*> entities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#x27;", "'"}, {"&#39;", "'"}, {"&amp;", "&"}};
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    bool hit = false;
    if (s[i] == '&') {
      for (const auto& [from, to] : entities) {
        size_t n = std::char_traits<char>::length(from);
        if (s.compare(i, n, from) == 0) {
          out += to;
          i += n;
          hit = true;
          break;
        }
      }
    }
    if (!hit) out += s[i++];
  }
  return out;
}

}  // namespace desk

}  // namespace somnara
