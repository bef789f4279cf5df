// The readers of what outside services answer: Gemini's content-generation envelope, the verdict
// fields the verifier takes from the JSON the model wrote, and the Bot API's getUpdates answer.
//
// The first input byte picks the reader (and, for a Gemini refusal, the HTTP status); the rest is
// the answer's body.
//
// Invariants: a reader returns or throws the error its caller catches, nothing else; a Gemini
// refusal's message names the status and never holds the API key; a crib polygon is null or four
// corners within 0.02..0.98; the next poll offset never goes back; a chat read from an update has a
// trimmed, non-empty id, a last text of at most 40 characters, and texts that still print as JSON.
#include "alarmdesk/alarm_desk.hpp"
#include "answers.hpp"
#include "common/pynum.hpp"
#include "common/utf8.hpp"
#include "fuzz_check.hpp"
#include "secondlook/gemini_hybrid_verifier.hpp"

#include <nlohmann/json.hpp>

using namespace somnara;

namespace {

const std::string kKey = "AIzaSyFuzzKeyThatMustNeverShow0123456789";

void gemini_envelope(int status, const std::string& body) {
  HttpResponse r;
  r.transport_ok = true;
  r.status = status;
  r.body = body;
  try {
    const std::string text = gemini_answer_text(r, kKey);
    FUZZ_CHECK(r.ok());
    (void)text;
  } catch (const GeminiError& e) {
    const std::string what = e.what();
    FUZZ_CHECK(what.find(kKey) == std::string::npos);
    if (!r.ok()) FUZZ_CHECK(what.rfind("HTTP " + std::to_string(status), 0) == 0);
  }
}

void gemini_verdict(const std::string& text) {
  Record data;
  try {
    data = parse_answer(text);
  } catch (const std::exception&) {
    return;  // the verifier's fail-safe path
  }
  FUZZ_CHECK(data.is_object());
  const Record polygon = clean_polygon(get_value(data, "corrected_safe_zone_polygon"));
  if (!polygon.is_null()) {
    FUZZ_CHECK(polygon.is_array() && polygon.size() == 4);
    for (const Record& corner : polygon) {
      FUZZ_CHECK(corner.is_array() && corner.size() == 2);
      for (const Record& v : corner) FUZZ_CHECK(v.is_number() && v.get<double>() >= 0.02 && v.get<double>() <= 0.98);
    }
  }
  try {
    (void)decisive_flag(data, "is_dangerous");
  } catch (const std::runtime_error&) {
  }
  for (const char* key : {"confidence", "aesthetic_score", "recent_whimpers_60s"}) {
    if (!data.contains(key)) continue;
    try {
      (void)py_int_value(data[key]);
    } catch (const std::invalid_argument&) {
    }
  }
  for (const char* key : {"diagnosis_vi", "caption_vi", "reason_vi"})
    if (data.contains(key)) (void)py_text(data[key]);
}

void bot_updates(const std::string& body) {
  Record updates;
  try {
    updates = bot_updates_of(body);
  } catch (const std::exception&) {
    return;  // the poll tries again after its pause
  }
  FUZZ_CHECK(updates.is_array());
  int64_t offset = 0;
  for (const Record& upd : updates) {
    const int64_t next = bot_offset_after(offset, upd);
    FUZZ_CHECK(next >= offset);
    offset = next;
    if (auto c = bot_contact_of(upd)) {
      FUZZ_CHECK(!c->chat_id.empty() && utf8_strip(c->chat_id) == c->chat_id);
      FUZZ_CHECK(utf8_length(c->last_text) <= 40);
      FUZZ_CHECK(!c->name.empty());
      // What the setup page lists goes out as JSON: every text must still be whole UTF-8.
      const Record shown{{"name", c->name}, {"username", c->username}, {"chat_id", c->chat_id}, {"last_text", c->last_text}};
      try {
        (void)shown.dump();
      } catch (const nlohmann::json::type_error&) {
        FUZZ_CHECK(!"a contact's text is not whole UTF-8");
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0: gemini_envelope(200, body); break;
    case 1: gemini_envelope(400 + data[0] / 4 % 200, body); break;
    case 2: gemini_verdict(body); break;
    case 3: bot_updates(body); break;
  }
  return 0;
}
