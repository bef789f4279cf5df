#pragma once
// Signed releases. Every published version.json comes with "version.json.sig" beside it: the
// base64 text of the 64-byte Ed25519 signature over the exact bytes of version.json. The program
// trusts one public key, built in; tests make their own pair and hand their public key to the
// installer's options (no setting, file or environment variable can replace it).
//
//   ReleaseKeyPair pair = make_release_key_pair();               // release tooling and tests
//   std::string sig = sign_release(pair.private_key, bytes);       // base64 text
//   verify_release(pair.public_key, bytes, sig) == true;
#include "common/base64.hpp"

#include <string>
#include <string_view>

namespace somnara {

// The public half of the project's release key (base64 of the 32 raw Ed25519 bytes).
inline constexpr const char* kReleasePublicKey = "S7I8fuKYu21NptCAhNTfPczL3A3VIxU1P3vFjt70gFQ=";

struct ReleaseKeyPair {
  std::string public_key;   // base64 of the 32 raw bytes
  std::string private_key;  // base64 of the 32 raw bytes
};

ReleaseKeyPair make_release_key_pair();
// Base64 signature of `data`; empty when the key is not a valid Ed25519 private key.
std::string sign_release(const std::string& private_key_b64, std::string_view data);
// True only when `signature_b64` (surrounding blanks allowed) is a valid signature of `data`.
bool verify_release(const std::string& public_key_b64, std::string_view data, std::string_view signature_b64);

// SHA-256 as 64 lower-case hex digits, computed in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, size_t n);
  std::string hex();  // ends the computation

 private:
  void* ctx_;
};
std::string sha256_hex(std::string_view data);

// False when `text` (surrounding blanks allowed) is not valid base64.
bool base64_decode(std::string_view text, std::string& out);

}  // namespace somnara
