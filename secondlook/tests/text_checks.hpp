#pragma once
// Checks on composed texts (prompts, Telegram messages) shared by the report tests.
#include <string>

namespace somnara::testing {

// Whether `part` appears anywhere in `text`.
inline bool mentions(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace somnara::testing
