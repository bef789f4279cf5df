#pragma once
// Hides secrets before text is printed: passwords in URLs, bot tokens, API keys.
#include <string>
#include <string_view>

namespace somnara {

// "rtsp://user:secret@host/..." -> "rtsp://user:***@host/...", for every URL in the text.
// Also hides Telegram bot tokens ("123456:ABC...") and Google API keys ("AIza...") anywhere, and
// the values of key=, token=, password= query parameters.
std::string redact(std::string_view text);

}  // namespace somnara
