// Reading Gemini's answers: the envelope of a content-generation answer, and the values the
// verifier's checks take from the JSON the model wrote.
#include "answers.hpp"

#include "common/coords.hpp"
#include "common/pynum.hpp"
#include "common/redact.hpp"
#include "common/utf8.hpp"
#include "secondlook/gemini_hybrid_verifier.hpp"

#include <algorithm>
#include <cmath>

namespace somnara {

std::string scrub_key(std::string text, const std::string& key) {
  text = redact(text);
  if (key.size() >= 4) {
    for (size_t p = text.find(key); p != std::string::npos; p = text.find(key, p + 3)) text.replace(p, key.size(), "***");
  }
  return text;
}

std::string gemini_answer_text(const HttpResponse& r, const std::string& key) {
  const Record j = r.json();
  if (!r.ok()) {
    const Record& err = get_value(j, "error");
    std::string text = "HTTP " + std::to_string(r.status);
    const std::string status = get_string(err, "status");
    if (!status.empty()) text += " " + status;
    std::string message = get_string(err, "message");
    if (message.empty() && !err.is_object()) message = utf8_cut(utf8_sanitize(r.body), 200);
    text += ": " + message;
    const Record& details = get_value(err, "details");
    if (details.is_array()) {
      for (const Record& d : details) {
        const std::string reason = get_string(d, "reason");
        if (!reason.empty()) {
          text += " [" + reason + "]";
          break;
        }
      }
    }
    throw GeminiError(scrub_key(text, key));
  }
  const Record& cands = get_value(j, "candidates");
  if (!cands.is_array() || cands.empty()) throw GeminiError("Gemini: phản hồi không có nội dung");
  const Record& answer_parts = get_value(get_value(cands[0], "content"), "parts");
  if (!answer_parts.is_array()) throw GeminiError("Gemini: phản hồi không có nội dung");
  std::string text;
  for (const Record& p : answer_parts) text += get_string(p, "text");
  return text;
}

bool decisive_flag(const Record& data, const char* key) {
  const Record& v = get_value(data, key);
  if (!v.is_boolean()) throw std::runtime_error(std::string("câu trả lời thiếu \"") + key + "\" dạng true/false");
  return v.get<bool>();
}

Record clean_polygon(const Record& value) {
  try {
    if (!value.is_array() || value.size() != 4) return nullptr;
    Record out = Record::array();
    for (const Record& corner : value) {
      if (!corner.is_array() || corner.size() < 2) return nullptr;
      const auto x = coord_number(corner[0]);
      const auto y = coord_number(corner[1]);
      if (!x || !y || !std::isfinite(*x) || !std::isfinite(*y)) return nullptr;
      auto fit = [](double v, double pixels) {
        return py_round(std::clamp(normalize_coord(v, pixels), 0.02, 0.98), 3);
      };
      out.push_back(Record::array({fit(*x, 1280), fit(*y, 720)}));
    }
    return out;
  } catch (...) {
    return nullptr;
  }
}

}  // namespace somnara
