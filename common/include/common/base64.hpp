#pragma once
// Standard base64 (the "+/" alphabet, "=" padding, no line breaks), as JSON bodies, data URLs and
// signatures carry binary data.
#include <optional>
#include <string>
#include <string_view>

namespace somnara {

std::string base64_encode(std::string_view bytes);
// The bytes of base64 text; the padding may be left out and line breaks are passed over. Nothing
// for any other character.
std::optional<std::string> base64_decoded(std::string_view text);

}  // namespace somnara
