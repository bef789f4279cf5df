#include "core_wire.hpp"

#include "common/ascii.hpp"
#include "common/process.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>

#include <unistd.h>

namespace somnara {

namespace {

bool is_tchar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

}  // namespace

size_t head_end(std::string_view buf) {
  for (size_t i = buf.find('\n'); i != std::string_view::npos; i = buf.find('\n', i + 1)) {
    if (i + 1 < buf.size() && buf[i + 1] == '\n') return i + 2;
    if (i + 2 < buf.size() && buf[i + 1] == '\r' && buf[i + 2] == '\n') return i + 3;
  }
  return std::string_view::npos;
}

bool parse_head(std::string_view text, RequestHead& out) {
  RequestHead h;
  size_t pos = 0;
  auto next_line = [&](std::string_view& line) {
    size_t e = text.find('\n', pos);
    if (e == std::string_view::npos || e == pos || text[e - 1] != '\r') return false;
    line = text.substr(pos, e - 1 - pos);
    pos = e + 1;
    return true;
  };
  std::string_view line;
  if (!next_line(line)) return false;
  size_t s1 = line.find(' '), s2 = line.rfind(' ');
  if (s1 == std::string_view::npos || s2 == s1) return false;
  std::string_view method = line.substr(0, s1), target = line.substr(s1 + 1, s2 - s1 - 1), version = line.substr(s2 + 1);
  if (method.empty() || !std::all_of(method.begin(), method.end(), is_tchar)) return false;
  if (target.empty() || target.front() != '/') return false;
  for (char c : target)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return false;
  h.method = method;
  h.target = target;
  h.version = version;
  for (;;) {
    if (!next_line(line)) return false;
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return false;  // also a folded line's leading space
    std::string_view name = line.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), is_tchar)) return false;
    std::string_view value = line.substr(colon + 1);
    for (char c : value)
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) return false;
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    h.headers.emplace(std::string(name), std::string(value));
  }
  if (pos != text.size()) return false;
  out = std::move(h);
  return true;
}

namespace {

constexpr uint64_t kNotFound = ~uint64_t(0);

// A form in memory, as the parser reads it.
class MemoryForm {
 public:
  explicit MemoryForm(std::string_view body) : body_(body) {}
  uint64_t size() const { return body_.size(); }
  // The first needle at or after `from` that starts before `before`.
  uint64_t find(std::string_view needle, uint64_t from, uint64_t before = kNotFound) const {
    const std::string_view within = before >= body_.size() ? body_ : body_.substr(0, before + needle.size() - 1);
    const size_t at = within.find(needle, static_cast<size_t>(from));
    return at == std::string_view::npos ? kNotFound : at;
  }
  // Up to n bytes at pos (fewer at the end): `peek` for a look, `keep` for a view that lasts as
  // long as the form; nothing when they cannot be had.
  std::optional<std::string_view> peek(uint64_t pos, uint64_t n) const { return body_.substr(pos, n); }
  std::optional<std::string_view> keep(uint64_t pos, uint64_t n) const { return body_.substr(pos, n); }
  void content(UploadView& part, uint64_t start, uint64_t length) const { part.content = body_.substr(start, length); }

 private:
  std::string_view body_;
};

// A form in an open file, read a block at a time: however large its files, the parser holds one
// block and the parts' heads. The block stays while the parser moves through it, so every byte of
// the form is read once (the few bytes where a boundary could cross a block's end twice), however
// many parts it has.
class FileForm {
 public:
  FileForm(int fd, uint64_t size, std::deque<std::string>& keep, FormReads* reads)
      : fd_(fd), size_(size), keep_(keep), reads_(reads) {}
  uint64_t size() const { return size_; }
  uint64_t find(std::string_view needle, uint64_t from, uint64_t before = kNotFound) {
    if (needle.empty() || needle.size() > kBlock / 2) return kNotFound;
    before = std::min(before, size_);
    for (uint64_t at = from; at < before && size_ - at >= needle.size();) {
      if (!holds(at, needle.size()) && !load(at)) return kNotFound;
      const size_t hit = std::string_view(block_).substr(static_cast<size_t>(at - block_at_)).find(needle);
      if (hit != std::string_view::npos) return at + hit < before ? at + hit : kNotFound;
      const uint64_t end = block_at_ + block_.size();
      if (end >= size_) break;
      at = end - (needle.size() - 1);  // a needle across the block's end is found in the next one
    }
    return kNotFound;
  }
  std::optional<std::string_view> peek(uint64_t pos, uint64_t n) {
    n = pos < size_ ? std::min(n, size_ - pos) : 0;
    if (n == 0) return std::string_view();
    if (!holds(pos, n) && !load(pos)) return std::nullopt;
    return std::string_view(block_).substr(static_cast<size_t>(pos - block_at_), static_cast<size_t>(n));
  }
  std::optional<std::string_view> keep(uint64_t pos, uint64_t n) {
    n = pos < size_ ? std::min(n, size_ - pos) : 0;
    std::string& t = keep_.emplace_back();
    if (holds(pos, n)) {
      t.assign(block_, static_cast<size_t>(pos - block_at_), static_cast<size_t>(n));
    } else {
      t.resize(static_cast<size_t>(n));
      if (read(pos, t) != n) return std::nullopt;
    }
    return std::string_view(t);
  }
  void content(UploadView& part, uint64_t start, uint64_t length) const {
    part.file = fd_;
    part.offset = start;
    part.length = length;
  }

 private:
  static constexpr size_t kBlock = size_t(1) << 20;
  bool holds(uint64_t pos, uint64_t n) const { return pos >= block_at_ && pos + n <= block_at_ + block_.size(); }
  // The block from pos on; false when the file ends early or cannot be read.
  bool load(uint64_t pos) {
    block_.resize(static_cast<size_t>(std::min<uint64_t>(kBlock, size_ - pos)));
    block_at_ = pos;
    const size_t want = block_.size();
    if (read(pos, block_) == want) return true;
    block_.clear();
    return false;
  }
  size_t read(uint64_t pos, std::string& out) const {
    out.resize(pread_all(fd_, out.data(), out.size(), pos));
    if (reads_) {
      ++reads_->reads;
      reads_->bytes += out.size();
    }
    return out.size();
  }
  int fd_;
  uint64_t size_;
  std::deque<std::string>& keep_;
  FormReads* reads_;
  std::string block_;
  uint64_t block_at_ = 0;
};

template <class Form>
FormParse parse_form_in(Form& body, const std::string& content_type, std::vector<UploadView>& parts) {
  size_t b = content_type.find("boundary=");
  if (b == std::string::npos) return FormParse::malformed;
  std::string boundary = content_type.substr(b + 9);
  if (size_t semi = boundary.find(';'); semi != std::string::npos) boundary.resize(semi);
  if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"') boundary = boundary.substr(1, boundary.size() - 2);
  if (boundary.empty()) return FormParse::malformed;
  const std::string dash = "--" + boundary;
  const std::string next_dash = "\r\n" + dash;
  uint64_t pos = body.find(dash, 0);
  if (pos == kNotFound) return FormParse::malformed;
  auto param = [](std::string_view header, std::string_view key) -> std::optional<std::string_view> {
    std::string needle = std::string(key) + "=\"";
    for (size_t p = header.find(needle); p != std::string_view::npos; p = header.find(needle, p + 1)) {
      if (p > 0 && header[p - 1] != ' ' && header[p - 1] != ';') continue;
      size_t start = p + needle.size(), end = header.find('"', start);
      if (end == std::string_view::npos) return std::nullopt;
      return header.substr(start, end - start);
    }
    return std::nullopt;
  };
  uint64_t heads_left = kMaxFormHeadBytes;
  for (;;) {
    pos += dash.size();
    auto after = body.peek(pos, 2);
    if (!after) return FormParse::malformed;
    if (*after == "--") return FormParse::ok;
    if (*after != "\r\n") return FormParse::malformed;
    pos += 2;
    // The head ends at its blank line, within what the bound leaves; a form that goes on past that
    // point without one is over the bound, whatever else is wrong with it.
    const uint64_t hend = body.find("\r\n\r\n", pos, pos + heads_left + 1);
    if (hend == kNotFound)
      return body.size() - pos >= heads_left + 4 ? FormParse::heads_too_large : FormParse::malformed;
    heads_left -= hend - pos;
    UploadView part;
    auto head_text = body.keep(pos, hend - pos);
    if (!head_text) return FormParse::malformed;
    std::string_view heads = *head_text;
    bool named = false;
    while (!heads.empty()) {
      size_t eol = heads.find("\r\n");
      std::string_view h = heads.substr(0, eol);
      heads = eol == std::string_view::npos ? std::string_view() : heads.substr(eol + 2);
      size_t colon = h.find(':');
      if (colon == std::string_view::npos) return FormParse::malformed;
      std::string_view name = h.substr(0, colon), value = h.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      if (ascii_iequals(name, "Content-Type")) {
        part.content_type = value;
      } else if (ascii_iequals(name, "Content-Disposition")) {
        if (auto n = param(value, "name")) {
          part.field = *n;
          named = true;
        }
        if (auto f = param(value, "filename")) part.filename = *f;
      }
    }
    if (!named) return FormParse::malformed;
    uint64_t start = hend + 4;
    uint64_t next = body.find(next_dash, start);
    if (next == kNotFound) return FormParse::malformed;
    body.content(part, start, next - start);
    parts.push_back(part);
    pos = next + 2;
  }
}

}  // namespace

FormParse parse_form(std::string_view body, const std::string& content_type, std::vector<UploadView>& parts) {
  MemoryForm form(body);
  return parse_form_in(form, content_type, parts);
}

FormParse parse_form_file(int fd, uint64_t size, const std::string& content_type, std::vector<UploadView>& parts,
                          std::deque<std::string>& heads, FormReads* reads) {
  FileForm form(fd, size, heads, reads);
  return parse_form_in(form, content_type, parts);
}

std::pair<size_t, size_t> range_span(long long first, long long last, size_t size) {
  if (first < 0) {
    size_t n = std::min<size_t>(static_cast<size_t>(last), size);
    return {size - n, size - 1};
  }
  size_t to = last < 0 ? size - 1 : std::min<size_t>(static_cast<size_t>(last), size - 1);
  return {static_cast<size_t>(first), to};
}

}  // namespace somnara
