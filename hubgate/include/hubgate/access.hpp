#pragma once
// Who may see the nursery. A request is local only when its TCP peer is this computer or the home
// network, no relay (the tunnel, a proxy) forwarded it, and it names the hub by a home-style host
// (an address, localhost, this computer's name or a .local name): a public name or a domain that a
// web page points at a home address makes it outside. Anyone else needs the access key, a family
// session token, or the family PIN. There is no built-in PIN: PIN login stays closed until a PIN
// has been set from a local request, and failed PIN attempts make the sender wait longer and longer.
#include "common/clock.hpp"
#include "hubgate/http.hpp"
#include "hubgate/web_config.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace somnara {

// Equal length and equal bytes, in a time that does not depend on where they differ.
bool secure_equals(std::string_view a, std::string_view b);

// Loopback (127/8, ::1) or a private range (10/8, 172.16/12, 192.168/16, 169.254/16, fc00::/7),
// IPv4-mapped IPv6 included. Anything unparsable is not.
bool is_private_or_loopback(std::string_view address);
bool is_loopback_address(std::string_view address);
// X-Forwarded-For, Forwarded, X-Real-IP, CF-Connecting-IP or CF-Ray, in any letter case.
bool has_relay_header(const WebRequest& req);
// A Host header value (port allowed) that names the hub the way only the home network does: an
// IPv4 or bracketed IPv6 literal, localhost, this computer's host name, or a name under .local.
bool is_home_host(std::string_view host_header);
// The home-network rule: a private or loopback peer, no relay header and a home-style Host.
bool is_local_request(const WebRequest& req);
// Only this computer itself: a loopback peer, no relay header and a home-style Host.
bool is_same_computer(const WebRequest& req);

// The stored PIN as text, trimmed (a number stored there becomes its digits); "" when none is set.
std::string get_family_pin(const Record& cfg);
// 4 to 8 characters, each a decimal digit of any script.
bool valid_new_pin(const std::string& pin);

// The 32-byte session-token secret kept at `path` (mode 0600), made from a random source on first
// use. A damaged file (wrong size) is set aside as "<name>.corrupt" and replaced. When the file
// can neither be read nor written, a random secret for this run is used and `persisted` is false.
std::string load_or_create_secret(const fs::path& path, bool* persisted = nullptr);
// A stable identifier of this computer (/etc/machine-id, else the host name).
std::string read_machine_id();

struct AccessOptions {
  std::shared_ptr<Clock> clock;  // none: the system clock
  fs::path secret_path;          // the token secret's file
  std::string machine_id;        // none: read_machine_id()
  double token_lifetime_s = 2592000;  // 30 days, the same as the cookie's
  int free_pin_attempts = 5;          // failures a peer may make before it has to wait
  double first_wait_s = 30;           // the first wait; each further failure doubles it
  double max_wait_s = 900;
  size_t max_tracked_peers = 4096;
};

class AccessControl {
 public:
  AccessControl(const WebConfig& config, AccessOptions options);

  // The stored access key ("sx_" + 32 hex digits). When none is stored and `cfg` came from a sound
  // read, a new key is made and stored (requests racing here share one key). "" when none can be
  // had (the configuration cannot be read or written).
  std::string get_access_key(const ConfigLoad& cfg) const;

  // "<expiry epoch seconds>.<64 hex digits>": an HMAC-SHA256, keyed with the secret, over this
  // computer's identifier, the PIN and the expiry. A PIN change voids every earlier token.
  std::string generate_session_token(const std::string& pin) const;
  bool check_session_token(std::string_view token, const std::string& pin) const;

  // The request check of every guarded route: local; else the access key (cookie "somnara_auth" or
  // the first non-empty of the queries k, key, token); else a session token (cookie
  // "somnara_family_session", else the query pin_token or the header X-Family-Token); else the
  // query "pin" equal to the family PIN (a PIN attempt, so it counts towards the peer's wait).
  bool is_request_authenticated(const WebRequest& req, const ConfigLoad& cfg);
  // The same check, answering with the name of the credential that passed it, which is the
  // session the request belongs to: "home <peer address>" (each home device its own), "access
  // key", "token <token>" (the same token by cookie, query or header is one session), "pin" (the
  // PIN sent itself); "" when nothing passed. A value that did not pass (a made-up cookie beside a
  // valid token) never names the session.
  std::string credential_of(const WebRequest& req, const ConfigLoad& cfg);
  // Whether the request carries the access key itself (cookie "somnara_auth" or the first
  // non-empty of the queries k, key, token); a session token or the PIN never counts here.
  bool presents_access_key(const WebRequest& req, const ConfigLoad& cfg) const;
  // The same with a fresh read of config.json (none for a local request).
  bool is_authorised(const WebRequest& req);
  std::string credential_of(const WebRequest& req);

  // PIN attempts. Every request that is not local counts under kOutsidePeer; a local one under its
  // TCP peer, so failures from outside never hold up the home.
  static constexpr const char* kOutsidePeer = "outside";
  std::string peer_key(const WebRequest& req) const;
  // Seconds this peer must still wait before another PIN attempt (0: it may try now).
  double pin_wait(const std::string& peer) const;
  // Compares a presented PIN with the current one, counting the outcome. False while the peer
  // must wait, whatever it sent.
  bool try_pin(const std::string& peer, std::string_view presented, const std::string& current);
  void record_pin_failure(const std::string& peer);
  void record_pin_success(const std::string& peer);

  const std::string& machine_id() const { return machine_id_; }
  bool secret_persisted() const { return secret_persisted_; }
  Clock& clock() const { return *clock_; }

 private:
  struct Attempts {
    int failures = 0;
    double wait_until = 0;
    double last_failure = 0;
  };
  void forget_stale_locked(double now);

  const WebConfig& config_;
  AccessOptions options_;
  std::shared_ptr<Clock> clock_;
  std::string secret_;
  bool secret_persisted_ = false;
  std::string machine_id_;
  mutable std::mutex m_;
  std::map<std::string, Attempts> attempts_;
};

}  // namespace somnara
