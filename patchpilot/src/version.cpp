#include "patchpilot/version.hpp"

#include "common/pynum.hpp"

#include <cctype>
#include <limits>

namespace somnara {

namespace {

VersionNumber digit_pieces(const std::string& text) {
  VersionNumber out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t dot = text.find('.', start);
    if (dot == std::string::npos) dot = text.size();
    const std::string piece = text.substr(start, dot - start);
    bool digits = !piece.empty();
    for (char c : piece) digits = digits && c >= '0' && c <= '9';
    if (digits) {
      uint64_t n = 0;
      for (char c : piece) {
        const uint64_t d = static_cast<uint64_t>(c - '0');
        if (n > (std::numeric_limits<uint64_t>::max() - d) / 10) {
          n = std::numeric_limits<uint64_t>::max();
          break;
        }
        n = n * 10 + d;
      }
      out.push_back(n);
    }
    start = dot + 1;
  }
  return out;
}

}  // namespace

std::string version_text(const Record& value) { return value.is_string() ? value.get<std::string>() : py_text(value); }

VersionNumber parse_version(const Record& value) {
  std::string text = version_text(value);
  const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && blank(text.back())) text.pop_back();
  size_t first = 0;
  while (first < text.size() && blank(text[first])) ++first;
  std::string kept;
  for (char c : text.substr(first)) {
    const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower != 'v') kept += lower;
  }
  return digit_pieces(kept);
}

VersionNumber to_tuple(const Record& value) {
  std::string kept;
  for (char c : version_text(value))
    if (c != 'v') kept += c;
  return digit_pieces(kept);
}

}  // namespace somnara
