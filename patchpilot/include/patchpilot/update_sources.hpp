#pragma once
// Where releases are published, and reading a published manifest that the release key signed.
//
//   UpdateSites sites = UpdateSites::from_config(config);   // the settings, or the maker's hosts
//   auto found = fetch_signed_manifest(sites.manifest_urls(), {.public_key = kReleasePublicKey});
//   if (found) install from found->manifest ...
//
// Addresses: the setting "public_site_url" (the maker's site by default), the camera-view host
// "public_camera_host" over HTTPS, and the repository's raw-file root "update_repo_raw_url" (empty by
// default: skipped). Only HTTPS addresses are fetched, or plain HTTP to this computer (tests).
#include "common/http_client.hpp"
#include "common/record.hpp"
#include "patchpilot/release_key.hpp"

#include <optional>
#include <string>
#include <vector>

namespace somnara {

struct UpdateSites {
  std::string site_root;    // "https://somnara-ai.com", without a trailing "/"
  std::string camera_root;  // "https://" + the camera-view host
  std::string repo_raw;     // raw-file root of the source repository; "" when none is set

  static UpdateSites from_config(const Record& config);
  // "/version.json" on the site and the camera host, then "main/version.json" of the repository.
  std::vector<std::string> manifest_urls() const;
  // The self-update worker's packages: "/download/Somnara_AI.zip" on both hosts, then the
  // repository's "main/dist/Somnara_AI_v2.0_Commercial.zip".
  std::vector<std::string> worker_package_urls() const;
  // The dashboard's in-place update also tries the site's "/download/desktop-app" third.
  std::vector<std::string> route_package_urls() const;
  // The site's host name, as the dashboard's messages name it.
  std::string site_host() const;
};

// HTTPS, or plain HTTP to a loopback address.
bool update_address_allowed(const std::string& url);

// A manifest and its signature are small; an answer larger than this is refused as it arrives, so a
// site (or whatever answers in its place) cannot make the hub hold an answer of any size.
inline constexpr size_t kManifestMaxBytes = 64 * 1024;

// GET of a manifest or its signature: the body of a 200 answer when it is at most `max_bytes`
// long. A longer answer is abandoned while it arrives (transport_ok false, the error saying so).
HttpResponse fetch_small(const std::string& url, const HttpOptions& http, size_t max_bytes = kManifestMaxBytes);

struct SignedManifest {
  Record manifest;  // an object with "version"
  std::string raw;  // the exact bytes that were signed
  std::string url;  // where it was published
};

struct ManifestFetchOptions {
  double timeout_s = 5;
  std::string public_key = kReleasePublicKey;
  std::string log_tag = "AutoUpdate";  // the line naming an address whose signature fails
};

// The first address (in order) that answers 200 with a JSON object holding "version" whose
// "<address>.sig" verifies. An address whose signature fails counts as no manifest, with one line.
std::optional<SignedManifest> fetch_signed_manifest(const std::vector<std::string>& urls,
                                                    const ManifestFetchOptions& options = {});

}  // namespace somnara
