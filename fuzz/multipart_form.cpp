// The multipart form parser, on a body in memory and on the same body in a file read a block at a
// time, the way the server keeps large uploads.
//
// The input's first line is the rest of the Content-Type after "multipart/form-data; " (the
// boundary parameter), the rest is the body.
//
// Invariants: no read past the body (in memory the sanitizer sees the exact buffer); both ways give
// the same outcome and parts, the file's parts as ranges of the file that hold the same bytes; the
// heads kept stay within their bound; every part is a view inside the body; and an accepted form
// written out again with the same boundary parses to the same parts.
#include "core_wire.hpp"
#include "fuzz_check.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <deque>

using namespace somnara;

namespace {

bool inside(std::string_view part, std::string_view body) {
  if (part.empty()) return true;
  return part.data() >= body.data() && part.data() + part.size() <= body.data() + body.size();
}

// A part's bytes, wherever they are held.
std::string bytes_of(const UploadView& p) {
  if (!p.on_disk()) return std::string(p.content);
  std::string out(p.length, '\0');
  FUZZ_CHECK(::pread(p.file, out.data(), out.size(), static_cast<off_t>(p.offset)) == static_cast<ssize_t>(out.size()));
  return out;
}

bool same(const std::vector<UploadView>& a, const std::vector<UploadView>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].field != b[i].field || a[i].filename != b[i].filename || a[i].content_type != b[i].content_type ||
        a[i].size() != b[i].size() || bytes_of(a[i]) != bytes_of(b[i]))
      return false;
  return true;
}

// The body in an unnamed file, closed when it goes.
class BodyFile {
 public:
  explicit BodyFile(std::string_view body) : fd_(::memfd_create("form", MFD_CLOEXEC)) {
    FUZZ_CHECK(fd_ >= 0);
    FUZZ_CHECK(::write(fd_, body.data(), body.size()) == static_cast<ssize_t>(body.size()));
  }
  ~BodyFile() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

std::string boundary_of(const std::string& type) {
  std::string b = type.substr(type.find("boundary=") + 9);
  if (size_t semi = b.find(';'); semi != std::string::npos) b.resize(semi);
  if (b.size() >= 2 && b.front() == '"' && b.back() == '"') b = b.substr(1, b.size() - 2);
  return b;
}

// A part's names print back only when they cannot be mistaken for another parameter.
bool printable(std::string_view s) {
  return s.find('"') == std::string_view::npos && s.find('=') == std::string_view::npos &&
         s.find("\r\n") == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [params, body] = somnara::fuzz::first_line_and_rest(somnara::fuzz::bytes_of(data, size));
  const std::string type = "multipart/form-data; " + std::string(params);

  std::vector<UploadView> in_memory;
  const FormParse result = parse_form(body, type, in_memory);
  BodyFile file(body);
  std::vector<UploadView> on_disk;
  std::deque<std::string> heads;
  FUZZ_CHECK(parse_form_file(file.fd(), body.size(), type, on_disk, heads) == result);
  size_t kept = 0;
  for (const std::string& h : heads) kept += h.size();
  FUZZ_CHECK(kept <= kMaxFormHeadBytes);
  if (result != FormParse::ok) return 0;
  FUZZ_CHECK(same(in_memory, on_disk));
  for (const UploadView& p : on_disk)
    FUZZ_CHECK(p.file == file.fd() && p.offset <= body.size() && p.length <= body.size() - p.offset);
  for (const UploadView& p : in_memory) {
    FUZZ_CHECK(inside(p.field, body) && inside(p.filename, body) && inside(p.content_type, body) &&
               inside(p.content, body));
    FUZZ_CHECK(p.field.find('"') == std::string_view::npos && p.filename.find('"') == std::string_view::npos);
  }

  const std::string boundary = boundary_of(type);
  bool plain = true;
  for (const UploadView& p : in_memory)
    plain = plain && printable(p.field) && printable(p.filename) && p.content_type.find("\r\n") == std::string_view::npos;
  if (!plain) return 0;
  std::string again;
  for (const UploadView& p : in_memory) {
    again += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + std::string(p.field) + "\"";
    if (!p.filename.empty()) again += "; filename=\"" + std::string(p.filename) + "\"";
    again += "\r\n";
    if (!p.content_type.empty()) again += "Content-Type: " + std::string(p.content_type) + "\r\n";
    again += "\r\n" + std::string(p.content) + "\r\n";
  }
  again += "--" + boundary + "--\r\n";
  std::vector<UploadView> reparsed;
  const FormParse reread = parse_form(again, type, reparsed);
  if (reread == FormParse::heads_too_large) return 0;  // written out with longer heads than it came with
  FUZZ_CHECK(reread == FormParse::ok);
  FUZZ_CHECK(same(in_memory, reparsed));
  return 0;
}
