// Reading a camera's RTSP replies: the text of a reply, the login challenge and the make it names.
// Apart from the sockets so that each reader can be driven alone with arbitrary replies.
#include "hubgate/camera_setup.hpp"

#include "common/ascii.hpp"

#include <openssl/evp.h>

#include <cctype>

namespace somnara {

namespace {

// The value of the first `name="<one or more non-quote characters>"` in the text, the name in any
// case.
std::optional<std::string> challenge_param(const std::string& text, const std::string& name) {
  const std::string low = ascii_lower(text);
  const std::string key = name + "=\"";
  for (size_t at = low.find(key); at != std::string::npos; at = low.find(key, at + 1)) {
    const size_t start = at + key.size();
    const size_t end = text.find('"', start);
    if (end == std::string::npos) return std::nullopt;
    if (end > start) return text.substr(start, end - start);
  }
  return std::nullopt;
}

// The serial in a realm `realm="Login to <letters, digits, _ or ->"`, the words in any case.
std::string login_realm_serial(const std::string& text) {
  const std::string low = ascii_lower(text);
  const std::string key = "realm=\"login to ";
  for (size_t at = low.find(key); at != std::string::npos; at = low.find(key, at + 1)) {
    size_t i = at + key.size();
    const size_t start = i;
    while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '_' || text[i] == '-')) ++i;
    if (i > start && i < text.size() && text[i] == '"') return text.substr(start, i - start);
  }
  return {};
}

std::string md5_hex(const std::string& s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

}  // namespace

std::string rtsp_reply_text(std::string_view in) {
  std::string out;
  size_t i = 0;
  while (i < in.size()) {
    const unsigned char c = static_cast<unsigned char>(in[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = n > 0 && i + n <= in.size();
    for (size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(in[i + k]) & 0xC0) == 0x80;
    if (ok) {
      out.append(in, i, n);
      i += n;
    } else {
      ++i;
    }
  }
  return out;
}

std::optional<DigestChallenge> rtsp_digest_challenge(const std::string& reply) {
  auto realm = challenge_param(reply, "realm");
  auto nonce = challenge_param(reply, "nonce");
  if (!realm || !nonce) return std::nullopt;
  return DigestChallenge{std::move(*realm), std::move(*nonce)};
}

RtspMake rtsp_make_from_replies(const std::string& replies) {
  const std::string low = ascii_lower(replies);
  auto says = [&low](std::string_view word) { return low.find(word) != std::string::npos; };
  if (std::string found = login_realm_serial(replies); !found.empty()) return {"Camera Imou / Dahua / Nomi", "imou", found};
  if (says("hikvision") || says("ezviz") || says("dnvrs"))
    return {"Camera Ezviz / Hikvision", "ezviz", {}};
  if (says("dahua") || says("imou")) return {"Camera Imou / Dahua", "imou", {}};
  if (says("tp-link") || says("tapo")) return {"Camera TP-Link Tapo", "tapo", {}};
  if (says("yoosee") || says("gwell")) return {"Camera Yoosee / CareCam", "yoosee", {}};
  return {};
}

std::string rtsp_digest_authorization(const std::string& user, const std::string& realm, const std::string& pwd,
                                      const std::string& nonce, const std::string& method, const std::string& uri) {
  const std::string ha1 = md5_hex(user + ":" + realm + ":" + pwd);
  const std::string ha2 = md5_hex(method + ":" + uri);
  const std::string response = md5_hex(ha1 + ":" + nonce + ":" + ha2);
  return "Digest username=\"" + user + "\", realm=\"" + realm + "\", nonce=\"" + nonce + "\", uri=\"" + uri +
         "\", response=\"" + response + "\"";
}

}  // namespace somnara
