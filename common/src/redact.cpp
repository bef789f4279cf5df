#include "common/redact.hpp"

#include <regex>

namespace somnara {

std::string redact(std::string_view text) {
  static const std::regex url_password(R"(([A-Za-z][A-Za-z0-9+.\-]*://[^/\s:@]*):[^\s/]*@)");
  static const std::regex bot_token(R"(\d{5,}:[A-Za-z0-9_\-]{20,})");
  static const std::regex google_key(R"(AIza[0-9A-Za-z_\-]{20,})");
  static const std::regex query_secret(R"(([?&](?:key|token|password|pass|pwd|access_key|secret)=)[^&\s#]+)",
                                       std::regex::icase);
  std::string s(text);
  s = std::regex_replace(s, url_password, "$1:***@");
  s = std::regex_replace(s, bot_token, "***");
  s = std::regex_replace(s, google_key, "***");
  s = std::regex_replace(s, query_secret, "$1***");
  return s;
}

}  // namespace somnara
