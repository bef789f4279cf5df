// The multipart form parser, on a body in memory and on the same body in a file read a block at a
// time (the way large uploads are kept): both give the same parts; the heads kept of a form are
// bounded in total; and the file is read once, however many parts the form has.
#include "core_wire.hpp"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <deque>
#include <numeric>

namespace somnara {

void PrintTo(FormParse r, std::ostream* os) {
  *os << (r == FormParse::ok ? "ok" : r == FormParse::malformed ? "malformed" : "heads_too_large");
}

namespace {

constexpr char kType[] = "multipart/form-data; boundary=b0";
constexpr uint64_t kBlock = uint64_t(1) << 20;  // what the file reader reads at a time

std::string part(const std::string& head, const std::string& content) {
  return "--b0\r\n" + head + "\r\n\r\n" + content + "\r\n";
}
std::string named(const std::string& field, const std::string& content) {
  return part("Content-Disposition: form-data; name=\"" + field + "\"", content);
}
const std::string kEnd = "--b0--\r\n";

// A form of `n` parts of `content_size` bytes each (the i-th filled with its own letter).
std::string many_parts(size_t n, size_t content_size) {
  std::string form;
  for (size_t i = 0; i < n; ++i) form += named("f", std::string(content_size, static_cast<char>('a' + i % 26)));
  return form + kEnd;
}

// The body in an unnamed file.
class BodyFile {
 public:
  explicit BodyFile(const std::string& body) : fd_(::memfd_create("form", MFD_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(::write(fd_, body.data(), body.size()), static_cast<ssize_t>(body.size()));
  }
  ~BodyFile() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

std::string bytes_of(const UploadView& p) {
  if (!p.on_disk()) return std::string(p.content);
  std::string out(p.length, '\0');
  EXPECT_EQ(::pread(p.file, out.data(), out.size(), static_cast<off_t>(p.offset)), static_cast<ssize_t>(out.size()));
  return out;
}

// A body parsed both ways: the outcome and the file's parts, heads and reads.
struct Parsed {
  FormParse result;
  std::vector<UploadView> parts;
  std::deque<std::string> heads;
  FormReads reads;
  std::unique_ptr<BodyFile> file;
  uint64_t kept() const {
    return std::accumulate(heads.begin(), heads.end(), uint64_t(0),
                           [](uint64_t n, const std::string& h) { return n + h.size(); });
  }
};
// Parses `body` in memory and in a file and checks that both agree.
std::unique_ptr<Parsed> parse_both(const std::string& body) {
  auto p = std::make_unique<Parsed>();
  std::vector<UploadView> in_memory;
  const FormParse memory_result = parse_form(body, kType, in_memory);
  p->file = std::make_unique<BodyFile>(body);
  p->result = parse_form_file(p->file->fd(), body.size(), kType, p->parts, p->heads, &p->reads);
  EXPECT_EQ(p->result, memory_result);
  if (p->result == FormParse::ok) {
    EXPECT_EQ(p->parts.size(), in_memory.size());
    for (size_t i = 0; i < std::min(p->parts.size(), in_memory.size()); ++i) {
      EXPECT_EQ(p->parts[i].field, in_memory[i].field) << i;
      EXPECT_EQ(p->parts[i].filename, in_memory[i].filename) << i;
      EXPECT_EQ(bytes_of(p->parts[i]), bytes_of(in_memory[i])) << i;
    }
  }
  return p;
}

TEST(FormParser, ManySmallPartsHugeHeadsAndTheHeadBound) {
  // A head of exactly `size` bytes.
  auto head_of = [](size_t size) {
    std::string h = "Content-Disposition: form-data; name=\"f\"\r\nX-Pad: ";
    return h + std::string(size - h.size(), 'p');
  };
  // Heads that add up to the bound and `over` bytes more.
  auto up_to_the_bound = [&](size_t over) {
    constexpr size_t kHead = 64;
    const size_t n = kMaxFormHeadBytes / kHead;
    std::string f;
    for (size_t i = 0; i + 1 < n; ++i) f += part(head_of(kHead), "x");
    return f + part(head_of(kMaxFormHeadBytes - (n - 1) * kHead + over), "x") + kEnd;
  };
  struct Case {
    const char* what;
    std::string body;
    FormParse result;
    size_t parts;
  };
  const Case cases[] = {
      {"one small part", named("a", "hello") + kEnd, FormParse::ok, 1},
      {"1500 parts of 20 bytes", many_parts(1500, 20), FormParse::ok, 1500},
      {"heads just at the bound", up_to_the_bound(0), FormParse::ok, kMaxFormHeadBytes / 64},
      {"one byte past the bound", up_to_the_bound(1), FormParse::heads_too_large, 0},
      {"one huge head", part(head_of(kMaxFormHeadBytes + 10), "x") + kEnd, FormParse::heads_too_large, 0},
      {"huge heads of many parts",
       [&] {
         std::string f;
         for (int i = 0; i < 40; ++i) f += part(head_of(60 * 1024), std::string(1000, 'x'));
         return f + kEnd;
       }(),
       FormParse::heads_too_large, 0},
      {"countless small parts", many_parts(100000, 10), FormParse::heads_too_large, 0},
      {"a head that never ends, in a long body", "--b0\r\n" + std::string(200000, 'h'), FormParse::heads_too_large, 0},
      {"a head cut short", "--b0\r\nContent-Disposition: form-data; name=\"f\"\r\n", FormParse::malformed, 0},
      {"no closing boundary", named("a", "hello"), FormParse::malformed, 0},
      {"a part without a name", part("Content-Type: text/plain", "x") + kEnd, FormParse::malformed, 0},
      {"no boundary at all", "hello", FormParse::malformed, 0},
  };
  for (const Case& c : cases) {
    auto p = parse_both(c.body);
    EXPECT_EQ(p->result, c.result) << c.what;
    if (c.result == FormParse::ok) EXPECT_EQ(p->parts.size(), c.parts) << c.what;
    // Whatever the form, what is kept of its heads stays within the bound.
    EXPECT_LE(p->kept(), kMaxFormHeadBytes) << c.what;
  }
}

// Boundaries and blank lines that cross the reader's block edges are found all the same.
TEST(FormParser, BoundariesAcrossBlockEdges) {
  for (int shift = -12; shift <= 12; ++shift) {
    // The first part's content ends near the first block edge, so the next boundary (or the second
    // part's head end) straddles it.
    const size_t fill = static_cast<size_t>(static_cast<int64_t>(kBlock) + shift) - named("a", "").size();
    const std::string body = named("a", std::string(fill, 'q')) + named("b", "second") + kEnd;
    auto p = parse_both(body);
    ASSERT_EQ(p->result, FormParse::ok) << shift;
    ASSERT_EQ(p->parts.size(), 2u) << shift;
    EXPECT_EQ(p->parts[0].length, fill) << shift;
    EXPECT_EQ(bytes_of(p->parts[1]), "second") << shift;
  }
}

// Each byte of the file is read once, however many parts share a block: the form is parsed in time
// that grows with its size, not with its size times its parts. (Reading a whole block for every
// part made a 32 MB form of 50-byte parts cost most of a minute of CPU.)
TEST(FormParser, AFormInAFileIsReadOnce) {
  const std::string body = many_parts(1500, 3000);  // 4.6 MB in 1500 parts, heads within the bound
  auto p = parse_both(body);
  ASSERT_EQ(p->result, FormParse::ok);
  ASSERT_EQ(p->parts.size(), 1500u);
  const uint64_t blocks = body.size() / kBlock + 1;
  // Every block once, a few bytes again where a boundary crosses a block's edge, and at most the
  // heads once more.
  EXPECT_LE(p->reads.bytes, body.size() + blocks * 64 + kMaxFormHeadBytes);
  EXPECT_LE(p->reads.reads, 2 * blocks + 2);

  // A form past the head bound is given up at the bound, not read to its end.
  auto refused = parse_both(many_parts(200000, 30));  // 15 MB
  EXPECT_EQ(refused->result, FormParse::heads_too_large);
  EXPECT_LE(refused->reads.bytes, 2 * kBlock + kMaxFormHeadBytes);
}

}  // namespace
}  // namespace somnara
