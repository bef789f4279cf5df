#pragma once
// Small pieces several route files share.
#include "common/record.hpp"

#include <string>

namespace somnara {

// The plain refusal: {"success": false, "error": text}.
inline Record error_reply(const std::string& text) { return Record{{"success", false}, {"error", text}}; }

// A stored or sent value read as text: text as is, null or absent as `if_null`, anything else in its
// compact JSON form.
inline std::string value_text(const Record& v, const std::string& if_null = {}) {
  if (v.is_null()) return if_null;
  return v.is_string() ? v.get<std::string>() : dump_compact(v);
}

// How the settings page receives a secret: these eight stars, then at most the last four characters.
// A value sent back starting with them means "keep the stored secret".
inline constexpr const char* kSecretMask = "********";
inline bool starts_with_mask(const std::string& v) { return v.rfind(kSecretMask, 0) == 0; }

}  // namespace somnara
