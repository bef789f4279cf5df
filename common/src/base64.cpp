#include "common/base64.hpp"

namespace somnara {

std::string base64_encode(std::string_view in) {
  static constexpr char kTable[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  auto byte = [&](size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(in[i])); };
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += {kTable[v >> 18], kTable[(v >> 12) & 63], kTable[(v >> 6) & 63], kTable[v & 63]};
  }
  if (i < in.size()) {
    const bool two = i + 1 < in.size();
    const unsigned v = byte(i) << 16 | (two ? byte(i + 1) << 8 : 0u);
    out += {kTable[v >> 18], kTable[(v >> 12) & 63], two ? kTable[(v >> 6) & 63] : '=', '='};
  }
  return out;
}

}  // namespace somnara
