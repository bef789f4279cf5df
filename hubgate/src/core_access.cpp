#include "hubgate/access.hpp"

#include "common/ascii.hpp"
#include "common/json_file.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <arpa/inet.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unistd.h>

namespace somnara {

namespace {

const char kTokenPrefix[] = "somnara-family:";  // marks the HMAC message as a family token

std::string to_hex(const unsigned char* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

std::string random_bytes(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("no random source: ") + std::strerror(errno));
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

std::string hmac_sha256_hex(const std::string& key, const std::string& message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &len))
    throw std::runtime_error("HMAC failed");
  return to_hex(digest, len);
}

// Parses an IPv4 or IPv6 text address (an IPv6 zone suffix is ignored) into 16 bytes; IPv4 is
// stored IPv4-mapped so that one set of rules covers both forms.
bool parse_address(std::string_view text, unsigned char out[16]) {
  std::string s(text);
  if (s.size() > 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  if (auto pct = s.find('%'); pct != std::string::npos) s.resize(pct);
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    std::memset(out, 0, 10);
    out[10] = out[11] = 0xff;
    std::memcpy(out + 12, &v4, 4);
    return true;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(out, &v6, 16);
    return true;
  }
  return false;
}

bool is_v4_mapped(const unsigned char a[16]) {
  for (int i = 0; i < 10; ++i)
    if (a[i] != 0) return false;
  return a[10] == 0xff && a[11] == 0xff;
}

}  // namespace

bool secure_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool is_loopback_address(std::string_view address) {
  unsigned char a[16];
  if (!parse_address(address, a)) return false;
  if (is_v4_mapped(a)) return a[12] == 127;
  static const unsigned char kLoop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(a, kLoop6, 16) == 0;
}

bool is_private_or_loopback(std::string_view address) {
  unsigned char a[16];
  if (!parse_address(address, a)) return false;
  if (is_loopback_address(address)) return true;
  if (is_v4_mapped(a)) {
    const unsigned char* v4 = a + 12;
    return v4[0] == 10 || (v4[0] == 172 && (v4[1] & 0xf0) == 16) || (v4[0] == 192 && v4[1] == 168) ||
           (v4[0] == 169 && v4[1] == 254);
  }
  return (a[0] & 0xfe) == 0xfc;  // fc00::/7, unique local addresses
}

bool has_relay_header(const WebRequest& req) {
  for (const char* h : {"X-Forwarded-For", "Forwarded", "X-Real-IP", "CF-Connecting-IP", "CF-Ray"})
    if (req.has_header(h)) return true;
  return false;
}

namespace {

std::string own_host_name() {
  static const std::string name = [] {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) return std::string();
    return ascii_lower(host);
  }();
  return name;
}

bool all_digits(std::string_view s) {
  return !s.empty() && s.size() <= 5 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool dns_label_chars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.';
  });
}

}  // namespace

bool is_home_host(std::string_view host_header) {
  std::string h = ascii_lower(ascii_trim(host_header));
  // The address checks below read C strings: a NUL would hide whatever follows it.
  if (h.empty() || h.find('\0') != std::string::npos) return false;
  if (h.front() == '[') {
    size_t close = h.find(']');
    if (close == std::string::npos) return false;
    std::string rest = h.substr(close + 1);
    if (!rest.empty() && (rest[0] != ':' || !all_digits(rest.substr(1)))) return false;
    in6_addr v6{};
    return ::inet_pton(AF_INET6, h.substr(1, close - 1).c_str(), &v6) == 1;
  }
  if (size_t colon = h.find(':'); colon != std::string::npos) {
    if (!all_digits(std::string_view(h).substr(colon + 1))) return false;
    h.resize(colon);
  }
  if (!h.empty() && h.back() == '.') h.pop_back();
  if (!dns_label_chars(h)) return false;
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return true;
  if (h == "localhost") return true;
  const std::string self = own_host_name();
  if (!self.empty() && (h == self || h == self.substr(0, self.find('.')))) return true;
  // Names of the home network's own multicast lookup; no outside resolver hands them out.
  return h.size() > 6 && h.compare(h.size() - 6, 6, ".local") == 0;
}

bool is_local_request(const WebRequest& req) {
  return !has_relay_header(req) && is_private_or_loopback(req.peer_address()) && is_home_host(req.header("Host"));
}

bool is_same_computer(const WebRequest& req) {
  return !has_relay_header(req) && is_loopback_address(req.peer_address()) && is_home_host(req.header("Host"));
}

std::string get_family_pin(const Record& cfg) {
  const Record& v = get_value(cfg, "family_pin");
  if (v.is_string()) return utf8_strip(v.get<std::string>());
  if (v.is_number_integer()) return v.dump();
  return {};
}

bool valid_new_pin(const std::string& pin) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(pin.data(), static_cast<int32_t>(pin.size())));
  int32_t count = u.countChar32();
  if (count < 4 || count > 8) return false;
  for (int32_t i = 0; i < u.length(); i = u.moveIndex32(i, 1)) {
    UChar32 c = u.char32At(i);
    int nt = u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE);
    if (nt != U_NT_DECIMAL && nt != U_NT_DIGIT) return false;
  }
  return true;
}

std::string load_or_create_secret(const fs::path& path, bool* persisted) {
  if (persisted) *persisted = false;
  TextRead r = read_text_file(path);
  if (r.ok() && r.data.size() == 32) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) ::chmod(path.c_str(), 0600);
    if (persisted) *persisted = true;
    return r.data;
  }
  if (r.ok() || r.status == ReadStatus::invalid) {
    fs::path aside = set_aside_corrupt(path);
    log_line("HubGate", "⚠️ Tệp khóa phiên " + path.filename().string() + " bị hỏng" +
                            (aside.empty() ? "" : ", đã lưu bản hỏng tại " + aside.filename().string()) +
                            "; tạo khóa mới (các phiên đăng nhập cũ hết hiệu lực)");
  }
  std::string secret = random_bytes(32);
  if (r.status == ReadStatus::unreadable) {
    log_line("HubGate", "⚠️ Không đọc được tệp khóa phiên (" + r.error + "); dùng khóa tạm cho lần chạy này");
    return secret;
  }
  if (auto err = write_file_atomic(path, secret, 0600)) {
    log_line("HubGate", "⚠️ Không lưu được tệp khóa phiên (" + *err + "); dùng khóa tạm cho lần chạy này");
    return secret;
  }
  if (persisted) *persisted = true;
  return secret;
}

std::string read_machine_id() {
  for (const char* p : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    TextRead r = read_text_file(p);
    if (r.ok()) {
      std::string id = ascii_trim(r.data);
      if (!id.empty()) return id;
    }
  }
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0 && host[0]) return host;
  return "somnara-hub";
}

AccessControl::AccessControl(const WebConfig& config, AccessOptions options)
    : config_(config), options_(std::move(options)) {
  clock_ = options_.clock ? options_.clock : system_clock();
  machine_id_ = options_.machine_id.empty() ? read_machine_id() : options_.machine_id;
  secret_ = load_or_create_secret(options_.secret_path, &secret_persisted_);
}

std::string AccessControl::get_access_key(const ConfigLoad& cfg) const {
  std::string stored = ascii_trim(get_string(cfg.config, "access_key"));
  if (!stored.empty() || !cfg.writable()) return stored;
  std::string made;
  ConfigUpdate u = config_.update([&](Record& r) {
    // Another request may have stored a key since this one read the file: keep that one.
    std::string current = ascii_trim(get_string(r, "access_key"));
    if (!current.empty()) {
      made = current;
      return;
    }
    std::string raw = random_bytes(16);
    made = "sx_" + to_hex(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
    r["access_key"] = made;
  });
  // A key that could not be stored would stop working on the next request; hand none out.
  return u.ok ? made : std::string();
}

std::string AccessControl::generate_session_token(const std::string& pin) const {
  auto expires = static_cast<long long>(std::floor(clock_->now() + options_.token_lifetime_s));
  std::string exp = std::to_string(expires);
  return exp + "." + hmac_sha256_hex(secret_, kTokenPrefix + machine_id_ + ":" + pin + ":" + exp);
}

bool AccessControl::check_session_token(std::string_view token, const std::string& pin) const {
  if (pin.empty()) return false;
  size_t dot = token.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot > 12) return false;
  std::string exp(token.substr(0, dot));
  for (char c : exp)
    if (c < '0' || c > '9') return false;
  double expires = std::stod(exp);
  double now = clock_->now();
  if (expires <= now || expires > now + options_.token_lifetime_s + 60) return false;
  std::string expected = hmac_sha256_hex(secret_, kTokenPrefix + machine_id_ + ":" + pin + ":" + exp);
  return secure_equals(token.substr(dot + 1), expected);
}

bool AccessControl::presents_access_key(const WebRequest& req, const ConfigLoad& cfg) const {
  std::string key = get_access_key(cfg);
  if (key.empty()) return false;
  std::string cookie = req.cookie("somnara_auth");
  if (!cookie.empty() && secure_equals(cookie, key)) return true;
  for (const char* name : {"k", "key", "token"}) {
    std::string presented = req.query(name);
    if (presented.empty()) continue;
    return secure_equals(presented, key);  // only the first one given counts
  }
  return false;
}

bool AccessControl::is_request_authenticated(const WebRequest& req, const ConfigLoad& cfg) {
  return !credential_of(req, cfg).empty();
}

std::string AccessControl::credential_of(const WebRequest& req, const ConfigLoad& cfg) {
  if (is_local_request(req)) return "home " + req.peer_address();
  if (presents_access_key(req, cfg)) return "access key";

  std::string pin = get_family_pin(cfg.config);
  if (pin.empty()) return {};  // no PIN set yet: PIN login and tokens stay closed

  std::string session = req.cookie("somnara_family_session");
  if (!session.empty() && check_session_token(session, pin)) return "token " + session;
  std::string token = req.query("pin_token");
  if (token.empty()) token = req.header("X-Family-Token");
  if (!token.empty() && check_session_token(token, pin)) return "token " + token;

  std::string raw_pin = req.query("pin");
  if (!raw_pin.empty() && try_pin(peer_key(req), raw_pin, pin)) return "pin";
  return {};
}

bool AccessControl::is_authorised(const WebRequest& req) { return !credential_of(req).empty(); }

std::string AccessControl::credential_of(const WebRequest& req) {
  if (is_local_request(req)) return "home " + req.peer_address();
  return credential_of(req, config_.load());
}

std::string AccessControl::peer_key(const WebRequest& req) const {
  // Everything that could tell outside visitors apart is theirs to choose (a relay header, the
  // Host) or the same for all of them (the tunnel connects from this computer), so they share one
  // count. Home devices count apart from them and from one another.
  if (!is_local_request(req)) return kOutsidePeer;
  return "home:" + req.peer_address();
}

double AccessControl::pin_wait(const std::string& peer) const {
  std::lock_guard<std::mutex> l(m_);
  auto it = attempts_.find(peer);
  if (it == attempts_.end()) return 0;
  return std::max(0.0, it->second.wait_until - clock_->now());
}

bool AccessControl::try_pin(const std::string& peer, std::string_view presented, const std::string& current) {
  if (current.empty() || pin_wait(peer) > 0) return false;
  if (secure_equals(presented, current)) {
    record_pin_success(peer);
    return true;
  }
  record_pin_failure(peer);
  return false;
}

void AccessControl::record_pin_failure(const std::string& peer) {
  std::lock_guard<std::mutex> l(m_);
  double now = clock_->now();
  if (attempts_.size() >= options_.max_tracked_peers && !attempts_.count(peer)) forget_stale_locked(now);
  Attempts& a = attempts_[peer];
  // A long quiet spell forgives earlier mistakes.
  if (a.failures > 0 && a.wait_until <= now && now - a.last_failure > 2 * options_.max_wait_s) a.failures = 0;
  ++a.failures;
  a.last_failure = now;
  if (a.failures >= options_.free_pin_attempts) {
    double wait = options_.first_wait_s * std::pow(2.0, a.failures - options_.free_pin_attempts);
    a.wait_until = now + std::min(wait, options_.max_wait_s);
  }
}

void AccessControl::record_pin_success(const std::string& peer) {
  std::lock_guard<std::mutex> l(m_);
  attempts_.erase(peer);
}

void AccessControl::forget_stale_locked(double now) {
  for (auto it = attempts_.begin(); it != attempts_.end();) {
    if (it->second.wait_until <= now && now - it->second.last_failure > 2 * options_.max_wait_s) it = attempts_.erase(it);
    else ++it;
  }
  // Still full (a flood of peers): drop those not currently made to wait.
  for (auto it = attempts_.begin(); it != attempts_.end() && attempts_.size() >= options_.max_tracked_peers;) {
    if (it->second.wait_until <= now) it = attempts_.erase(it);
    else ++it;
  }
}

}  // namespace somnara
