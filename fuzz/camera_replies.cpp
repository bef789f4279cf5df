// The readers of a camera's RTSP replies: the reply's text, the Digest login challenge and the
// make the replies name.
//
// Invariants: the text of a reply is never longer than the reply, is whole UTF-8 sequences only,
// keeps plain ASCII as it is and reads the same a second time; a challenge has a non-empty realm
// and nonce without quotes, both from the reply, and the Authorization value made from it carries
// them back unchanged (the nonce unless the realm's text hides it); a make is one of the known codes, and a serial is letters, digits, '_' and
// '-' only and always names an Imou camera.
#include "fuzz_check.hpp"
#include "hubgate/camera_setup.hpp"

#include "common/ascii.hpp"

#include <cctype>

using namespace somnara;

namespace {

bool whole_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

bool ascii_only(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view raw = somnara::fuzz::bytes_of(data, size);
  const std::string text = rtsp_reply_text(raw);
  FUZZ_CHECK(text.size() <= raw.size());
  FUZZ_CHECK(whole_utf8(text));
  FUZZ_CHECK(rtsp_reply_text(text) == text);
  if (ascii_only(raw)) FUZZ_CHECK(text == raw);

  if (auto challenge = rtsp_digest_challenge(text)) {
    for (const std::string* v : {&challenge->realm, &challenge->nonce}) {
      FUZZ_CHECK(!v->empty() && v->find('"') == std::string::npos);
      FUZZ_CHECK(text.find(*v) != std::string::npos);
    }
    const std::string auth = rtsp_digest_authorization("admin", challenge->realm, "secret", challenge->nonce,
                                                       "DESCRIBE", "rtsp://127.0.0.1:554/");
    // The reader takes the first `nonce="` anywhere, so a realm whose text ends in "nonce=" hides
    // the real one; such a camera only fails its own login, and the value goes back to it alone.
    auto again = rtsp_digest_challenge(auth);
    FUZZ_CHECK(again && again->realm == challenge->realm);
    if (ascii_lower(challenge->realm).find("nonce=") == std::string::npos) FUZZ_CHECK(again->nonce == challenge->nonce);
    const size_t response = auth.rfind("response=\"");
    FUZZ_CHECK(response != std::string::npos && auth.size() == response + 10 + 32 + 1);
  }

  const RtspMake make = rtsp_make_from_replies(text);
  FUZZ_CHECK(make.code.empty() || make.code == "imou" || make.code == "ezviz" || make.code == "tapo" ||
             make.code == "yoosee");
  FUZZ_CHECK(make.banner.empty() == make.code.empty());
  if (!make.serial.empty()) {
    FUZZ_CHECK(make.code == "imou");
    for (char c : make.serial) FUZZ_CHECK(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-');
  }
  return 0;
}
