#pragma once
// Standard base64 (the "+/" alphabet, "=" padding, no line breaks), as JSON bodies, data URLs and
// signatures carry binary data.
#include <string>
#include <string_view>

namespace somnara {

std::string base64_encode(std::string_view bytes);

}  // namespace somnara
