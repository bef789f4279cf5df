// The small helpers of desk_internal.hpp, shared by the alert desk's source files.
#include "desk_internal.hpp"

#include "common/pynum.hpp"
#include "common/utf8.hpp"

#include <regex>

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
