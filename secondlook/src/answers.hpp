#pragma once
// Reading Gemini's answers, shared by the verifier's checks, audits and moment reviews.
#include "common/http_client.hpp"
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

// Hides the key wherever a text might carry it: the known key shapes, then the exact key string.
std::string scrub_key(std::string text, const std::string& key);

// The text of a content-generation answer (its first candidate's parts). Throws GeminiError for a
// refusal ("HTTP <code> <status>: <message>[ [<reason>]]", the key hidden) or an answer without
// content.
std::string gemini_answer_text(const HttpResponse& r, const std::string& key);

// The decisive flag of an answer: a missing or non-boolean value makes the answer unreadable, so the
// caller's fail-safe verdict applies instead of a silent "safe".
bool decisive_flag(const Record& data, const char* key);

// The model's crib polygon, cleaned: four [x, y] corners as fractions within 0.02..0.98, three
// decimals. Pixel values are read against a 1280 x 720 frame, as the prompt's pictures are. Anything
// else gives null; the rest of the verdict stands.
Record clean_polygon(const Record& value);

// A flag as the verifier's log lines print it.
inline const char* py_bool(bool b) { return b ? "True" : "False"; }

}  // namespace somnara
