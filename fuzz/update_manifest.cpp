// The update manifest as the updater and the dashboard's check read it: the JSON object, its
// signature, its version, and the addresses updates may come from.
//
// The input's first line is the signature (base64) and the address the manifest came from,
// separated by a space; the rest is the manifest's bytes.
//
// Invariants: no signature made up from the input verifies under the release key, while a
// signature made with a key of our own verifies exactly the bytes it signed; the two version
// readings agree once the text is trimmed and lower-cased, and never throw; an address is allowed
// only when it is HTTPS or plain HTTP to this computer, with no user part that could move the host.
#include "common/ascii.hpp"
#include "common/http_client.hpp"
#include "fuzz_check.hpp"
#include "patchpilot/release_key.hpp"
#include "patchpilot/update_sources.hpp"
#include "patchpilot/version.hpp"

#include <cctype>

using namespace somnara;

namespace {

const ReleaseKeyPair& own_key() {
  static const ReleaseKeyPair pair = make_release_key_pair();
  return pair;
}

std::string trimmed_lower(std::string s) {
  const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && blank(s.back())) s.pop_back();
  size_t first = 0;
  while (first < s.size() && blank(s[first])) ++first;
  return ascii_lower(s.substr(first));
}

void check_address(const std::string& url) {
  if (!update_address_allowed(url)) return;
  const std::string u = ascii_lower(url);
  if (u.rfind("https://", 0) == 0) return;
  FUZZ_CHECK(u.rfind("http://", 0) == 0);
  const std::string authority = u.substr(7, u.find_first_of("/?#", 7) - 7);
  FUZZ_CHECK(authority.find('@') == std::string::npos);
  const bool v6 = authority.rfind("[::1]", 0) == 0;
  const std::string host = v6 ? "[::1]" : authority.substr(0, authority.find(':'));
  FUZZ_CHECK(host == "127.0.0.1" || host == "localhost" || host == "[::1]");
  const std::string rest = authority.substr(host.size());
  FUZZ_CHECK(rest.empty() || rest[0] == ':');
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  own_key();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [line, bytes] = somnara::fuzz::first_line_and_rest(somnara::fuzz::bytes_of(data, size));
  const size_t space = line.find(' ');
  const std::string signature(line.substr(0, space));
  const std::string url(space == std::string_view::npos ? std::string_view() : line.substr(space + 1));
  const std::string body(bytes);

  FUZZ_CHECK(!verify_release(kReleasePublicKey, body, signature));
  const std::string mine = sign_release(own_key().private_key, body);
  FUZZ_CHECK(!mine.empty() && verify_release(own_key().public_key, body, mine));
  if (!body.empty()) {
    std::string changed = body;
    changed[changed.size() / 2] ^= 1;
    FUZZ_CHECK(!verify_release(own_key().public_key, changed, mine));
  }
  check_address(url);

  HttpResponse r;
  r.transport_ok = true;
  r.status = 200;
  r.body = body;
  const Record manifest = r.json();
  if (!manifest.is_object() || !manifest.contains("version")) return 0;
  const Record& version = manifest["version"];
  const std::string text = version_text(version);
  FUZZ_CHECK(parse_version(version) == parse_version(Record(text)));
  FUZZ_CHECK(parse_version(version) == to_tuple(Record(trimmed_lower(text))));
  (void)(to_tuple(version) > to_tuple(Record("2.1.0")));
  return 0;
}
