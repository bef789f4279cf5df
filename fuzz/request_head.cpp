// The request head: where it ends, the strict parser, and the home-or-outside decision made from
// its relay headers and Host.
//
// Invariants: a refused head leaves the output untouched; an accepted head is exactly one head (its
// end is the end of the text), holds only clean tokens and values, and prints back to a head that
// parses to the same thing; a request is local only when no relay header is present, the peer is
// private or loopback and the Host names the hub the home's way.
#include "core_wire.hpp"
#include "fuzz_check.hpp"
#include "hubgate/access.hpp"

#include "common/ascii.hpp"

#include <httplib.h>

#include <array>
#include <cstring>

using namespace somnara;
using somnara::fuzz::bytes_of;

namespace {

bool clean_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c))))
      return false;
  return true;
}

std::string print(const RequestHead& h) {
  std::string out = h.method + " " + h.target + " " + h.version + "\r\n";
  for (const auto& [k, v] : h.headers) out += k + ": " + v + "\r\n";
  return out + "\r\n";
}

bool same(const RequestHead& a, const RequestHead& b) {
  if (a.method != b.method || a.target != b.target || a.version != b.version) return false;
  if (a.headers.size() != b.headers.size()) return false;
  for (auto i = a.headers.begin(), j = b.headers.begin(); i != a.headers.end(); ++i, ++j)
    if (i->first != j->first || i->second != j->second) return false;
  return true;
}

bool relay_named(const httplib::Headers& headers) {
  for (const auto& [k, v] : headers)
    for (const char* h : {"x-forwarded-for", "forwarded", "x-real-ip", "cf-connecting-ip", "cf-ray"})
      if (ascii_lower(k) == h) return true;
  return false;
}

void check_access(const RequestHead& h) {
  static const std::array<const char*, 6> peers = {"127.0.0.1", "192.168.1.20", "203.0.113.9", "::1",
                                                   "::ffff:10.0.0.2", ""};
  httplib::Request req;
  req.method = h.method;
  req.target = h.target;
  req.version = h.version;
  req.headers = h.headers;
  const bool relayed = relay_named(h.headers);
  const auto host = h.headers.find("Host");
  const bool home_host = host != h.headers.end() && is_home_host(host->second);
  for (const char* peer : peers) {
    req.remote_addr = peer;
    WebRequest web(req);
    FUZZ_CHECK(has_relay_header(web) == relayed);
    const bool local = is_local_request(web);
    FUZZ_CHECK(local == (!relayed && is_private_or_loopback(peer) && home_host));
    if (is_same_computer(web)) FUZZ_CHECK(local && is_loopback_address(peer));
    if (std::string_view(peer) == "203.0.113.9" || std::string_view(peer).empty()) FUZZ_CHECK(!local);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = bytes_of(data, size);
  const size_t end = head_end(text);
  FUZZ_CHECK(end == std::string_view::npos || (end >= 2 && end <= size && text[end - 1] == '\n'));

  RequestHead h;
  h.method = "unset";
  h.headers.emplace("Sentinel", "1");
  if (!parse_head(text, h)) {
    FUZZ_CHECK(h.method == "unset" && h.target.empty() && h.version.empty() && h.headers.size() == 1);
    // The host check alone, on whatever the input holds: it must not read past it or accept a
    // value with bytes no host name has.
    if (is_home_host(text)) {
      const std::string trimmed = ascii_trim(text);
      for (char c : trimmed)
        FUZZ_CHECK(std::isalnum(static_cast<unsigned char>(c)) || std::strchr("-.:[]%", c));
    }
    return 0;
  }
  FUZZ_CHECK(end == size);
  FUZZ_CHECK(clean_token(h.method));
  FUZZ_CHECK(!h.target.empty() && h.target.front() == '/');
  for (char c : h.target) FUZZ_CHECK(static_cast<unsigned char>(c) > 0x20 && c != 0x7f);
  FUZZ_CHECK(h.version == "HTTP/1.1" || h.version == "HTTP/1.0");
  for (const auto& [k, v] : h.headers) {
    FUZZ_CHECK(clean_token(k));
    for (char c : v) FUZZ_CHECK((static_cast<unsigned char>(c) >= 0x20 || c == '\t') && c != 0x7f);
    FUZZ_CHECK(v.empty() || (v.front() != ' ' && v.front() != '\t' && v.back() != ' ' && v.back() != '\t'));
  }

  RequestHead again;
  const std::string printed = print(h);
  FUZZ_CHECK(parse_head(printed, again));
  FUZZ_CHECK(same(h, again));
  FUZZ_CHECK(head_end(printed) == printed.size());

  check_access(h);
  return 0;
}
