// The multipart form parser, on a body in memory and on a body mapped from disk the way the server
// spools large uploads.
//
// The input's first line is the rest of the Content-Type after "multipart/form-data; " (the
// boundary parameter), the rest is the body.
//
// Invariants: no read past the body (in memory the sanitizer sees the exact buffer; on disk the
// body ends right at a page that cannot be read); both ways give the same parts; every part is a
// view inside the body; and an accepted form written out again with the same boundary parses to
// the same parts.
#include "core_wire.hpp"
#include "fuzz_check.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

using namespace somnara;

namespace {

bool inside(std::string_view part, std::string_view body) {
  if (part.empty()) return true;
  return part.data() >= body.data() && part.data() + part.size() <= body.data() + body.size();
}

bool same(const std::vector<UploadView>& a, const std::vector<UploadView>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].field != b[i].field || a[i].filename != b[i].filename || a[i].content_type != b[i].content_type ||
        a[i].content != b[i].content)
      return false;
  return true;
}

// The body copied to the end of a mapping whose next page is inaccessible, as a file mapped from
// disk would end; unmapped when it goes.
class GuardedCopy {
 public:
  explicit GuardedCopy(std::string_view body) {
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const size_t pages = (body.size() + page - 1) / page;
    total_ = (pages + 1) * page;
    void* m = ::mmap(nullptr, total_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    FUZZ_CHECK(m != MAP_FAILED);
    base_ = static_cast<char*>(m);
    FUZZ_CHECK(::mprotect(base_ + pages * page, page, PROT_NONE) == 0);
    char* start = base_ + pages * page - body.size();
    if (!body.empty()) std::memcpy(start, body.data(), body.size());
    FUZZ_CHECK(::mprotect(base_, pages * page, PROT_READ) == 0 || pages == 0);
    view_ = {start, body.size()};
  }
  ~GuardedCopy() { ::munmap(base_, total_); }
  std::string_view view() const { return view_; }

 private:
  char* base_ = nullptr;
  size_t total_ = 0;
  std::string_view view_;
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
  const bool ok = parse_form(body, type, in_memory);
  GuardedCopy copy(body);
  std::vector<UploadView> on_disk;
  FUZZ_CHECK(parse_form(copy.view(), type, on_disk) == ok);
  if (!ok) return 0;
  FUZZ_CHECK(same(in_memory, on_disk));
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
  FUZZ_CHECK(parse_form(again, type, reparsed));
  FUZZ_CHECK(same(in_memory, reparsed));
  return 0;
}
