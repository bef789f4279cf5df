#pragma once
// Release fixtures the tests build themselves: ZIP packages made with libzip, manifests signed with
// a key pair made for the test, and a fake update site on 127.0.0.1 that publishes them.
#include "common/record.hpp"
#include "patchpilot/release_key.hpp"
#include "testing/fake_http.hpp"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace somnara::testing {

struct ZipMember {
  enum Kind { file, folder, symlink };
  std::string name;
  std::string content;  // file bytes, or the link's target
  Kind kind = file;
};

// The ZIP archive's bytes.
std::string make_zip(const std::vector<ZipMember>& members);

// Every entry below `root`: relative path -> type, mode and (for files) SHA-256 of the content.
std::map<std::string, std::string> tree_state(const std::filesystem::path& root);

// The manifest of a release of `package`: version, features and the package's SHA-256.
Record release_manifest(const std::string& version, const std::string& package,
                        Record features = Record::array({"A", "B"}));

// A fake update site: "/version.json" with its ".sig", and "/download/Somnara_AI.zip".
struct UpdateSite {
  FakeHttpService http;
  ReleaseKeyPair key = make_release_key_pair();
  // Publishes the manifest signed with `key` (or with `sign_with` when given).
  void publish(const Record& manifest, const std::string& package, const std::string& sign_with = {});
  std::string base() const { return http.base_url(); }
};

}  // namespace somnara::testing
