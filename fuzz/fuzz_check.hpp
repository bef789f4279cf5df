#pragma once
// What every fuzz target uses: a check that stops the run with a message when an invariant fails
// (libFuzzer then saves the input that did it), and small views of the input bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#define FUZZ_CHECK(cond)                                                                            \
  do {                                                                                              \
    if (!(cond)) {                                                                                  \
      std::fprintf(stderr, "fuzz invariant failed at %s:%d: %s\n", __FILE__, __LINE__, #cond);     \
      std::abort();                                                                                 \
    }                                                                                               \
  } while (0)

namespace somnara::fuzz {

inline std::string_view bytes_of(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Splits the input at its first line feed: a small selector or parameter line, then the payload.
// Without a line feed the whole input is the payload and the line is empty.
inline std::pair<std::string_view, std::string_view> first_line_and_rest(std::string_view in) {
  size_t nl = in.find('\n');
  if (nl == std::string_view::npos) return {{}, in};
  return {in.substr(0, nl), in.substr(nl + 1)};
}

}  // namespace somnara::fuzz
