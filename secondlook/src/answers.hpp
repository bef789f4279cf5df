#pragma once
// Reading Gemini's answers, shared by the verifier's checks, audits and moment reviews.
#include "common/record.hpp"

#include <stdexcept>
#include <string>

namespace somnara {

// The answer's text as a JSON object; throws when it is not JSON or not an object.
inline Record parse_answer(const std::string& text) {
  Record data = Record::parse(text);  // throws on text that is not JSON
  if (!data.is_object()) throw std::runtime_error("câu trả lời không phải một đối tượng JSON");
  return data;
}

// A flag as the verifier's log lines print it.
inline const char* py_bool(bool b) { return b ? "True" : "False"; }

}  // namespace somnara
