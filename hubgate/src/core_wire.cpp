#include "core_wire.hpp"

#include "common/ascii.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>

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

bool parse_form(std::string_view body, const std::string& content_type, std::vector<UploadView>& parts) {
  size_t b = content_type.find("boundary=");
  if (b == std::string::npos) return false;
  std::string boundary = content_type.substr(b + 9);
  if (size_t semi = boundary.find(';'); semi != std::string::npos) boundary.resize(semi);
  if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"') boundary = boundary.substr(1, boundary.size() - 2);
  if (boundary.empty()) return false;
  const std::string dash = "--" + boundary;
  const std::string next_dash = "\r\n" + dash;
  size_t pos = body.find(dash);
  if (pos == std::string_view::npos) return false;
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
  for (;;) {
    pos += dash.size();
    if (body.substr(pos, 2) == "--") return true;
    if (body.substr(pos, 2) != "\r\n") return false;
    pos += 2;
    size_t hend = body.find("\r\n\r\n", pos);
    if (hend == std::string_view::npos) return false;
    UploadView part;
    std::string_view heads = body.substr(pos, hend - pos);
    bool named = false;
    while (!heads.empty()) {
      size_t eol = heads.find("\r\n");
      std::string_view h = heads.substr(0, eol);
      heads = eol == std::string_view::npos ? std::string_view() : heads.substr(eol + 2);
      size_t colon = h.find(':');
      if (colon == std::string_view::npos) return false;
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
    if (!named) return false;
    size_t start = hend + 4;
    size_t next = body.find(next_dash, start);
    if (next == std::string_view::npos) return false;
    part.content = body.substr(start, next - start);
    parts.push_back(part);
    pos = next + 2;
  }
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
