#pragma once
// The byte-level readers of the HTTP server (internal to hubgate): where a request head ends, the
// strict head parser, and the multipart form parser. Kept apart from the event loop so that each
// can be driven alone with arbitrary bytes.
#include "hubgate/http.hpp"

#include <httplib.h>

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace somnara {

struct RequestHead {
  std::string method, target, version;
  httplib::Headers headers;
};

// The end of a request head in buf (just past its blank line), or npos. A bare LF also ends it, so
// that such a head is refused at once instead of waiting for a CRLF that never comes.
size_t head_end(std::string_view buf);

// Parses a whole head strictly; false for anything that is not clean HTTP/1.x, and then `h` is
// left as it was.
bool parse_head(std::string_view text, RequestHead& h);

// What the parts' heads of one form (its names, file names and types) may take together: a form
// of a few hundred files with long names fits; past it the form is refused (413) before its heads
// are kept, so that a form of countless small parts or huge heads costs no more memory than this.
inline constexpr uint64_t kMaxFormHeadBytes = 64 * 1024;

enum class FormParse { ok, malformed, heads_too_large };

// The parts of a multipart/form-data body, as views into it; anything but ok when the body is not
// such a form or its heads pass kMaxFormHeadBytes (`parts` may then hold the parts read before).
FormParse parse_form(std::string_view body, const std::string& content_type, std::vector<UploadView>& parts);

// What parse_form_file read of its file.
struct FormReads {
  size_t reads = 0;
  uint64_t bytes = 0;
};
// The same for a body of `size` bytes in the open file `fd`, read a block at a time and each block
// once: the parts' files are ranges of that file, their names views into `heads` (which must
// outlive them).
FormParse parse_form_file(int fd, uint64_t size, const std::string& content_type, std::vector<UploadView>& parts,
                          std::deque<std::string>& heads, FormReads* reads = nullptr);

// The first and last byte of a `size`-byte body that one range of a Range header names, the range
// as httplib reads it (-1 for a missing end: "a-", "-n"). Only for ranges known to be satisfiable.
std::pair<size_t, size_t> range_span(long long first, long long last, size_t size);

}  // namespace somnara
