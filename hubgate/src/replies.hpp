#pragma once
// Small pieces several route files answer with.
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

}  // namespace somnara
