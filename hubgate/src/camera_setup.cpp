#include "hubgate/camera_setup.hpp"

#include "common/ascii.hpp"
#include "common/http_client.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "hubgate/pages_media.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace somnara {

const std::array<std::pair<const char*, const char*>, 14> USB_VENDOR_MAP{{
    {"1133", "Logitech"},
    {"046d", "Logitech"},
    {"1452", "Apple"},
    {"05ac", "Apple"},
    {"1356", "Sony"},
    {"054c", "Sony"},
    {"3141", "Sonix / USB HD"},
    {"0c45", "Sonix / USB HD"},
    {"7119", "Sunplus"},
    {"1bcf", "Sunplus"},
    {"1118", "Microsoft"},
    {"045e", "Microsoft"},
    {"1008", "HP"},
    {"0bda", "Realtek USB"},
}};

const std::array<CameraBrand, 15> MAC_OUI_CAMERA_BRANDS{{
    {"c0:56:e3", "Ezviz / Hikvision", "ezviz"},
    {"4c:bd:8f", "Ezviz / Hikvision", "ezviz"},
    {"bc:ad:28", "Ezviz / Hikvision", "ezviz"},
    {"a4:14:37", "Ezviz / Hikvision", "ezviz"},
    {"28:57:be", "Ezviz / Hikvision", "ezviz"},
    {"e0:50:8b", "Imou / Dahua", "imou"},
    {"e4:24:6c", "Imou / Dahua / KBVision", "imou"},
    {"f4:b1:c2", "Nomi / Imou (IPC-A22E)", "imou"},
    {"3c:ef:8c", "Imou / Dahua", "imou"},
    {"90:02:a9", "Imou / Dahua", "imou"},
    {"a0:bd:1d", "Imou / Dahua", "imou"},
    {"50:c7:bf", "TP-Link Tapo", "tapo"},
    {"60:32:b1", "TP-Link Tapo", "tapo"},
    {"b0:95:75", "TP-Link Tapo", "tapo"},
    {"54:af:97", "TP-Link Tapo", "tapo"},
}};

namespace {

constexpr const char* kGenericCamera = "Camera Wi-Fi Chuẩn Quốc Tế RTSP";

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// ---- sockets: every blocking step has its own limit --------------------------------------------

class Socket {
 public:
  Socket() = default;
  ~Socket() { close(); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool connect(const std::string& ip, int port, double timeout_s) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (port <= 0 || port > 65535 || inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) return false;
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) return false;
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
    if (errno != EINPROGRESS || !wait(POLLOUT, timeout_s)) return false;
    int err = 0;
    socklen_t len = sizeof err;
    return ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  }

  bool send_all(std::string_view data, double timeout_s) {
    while (!data.empty()) {
      if (!wait(POLLOUT, timeout_s)) return false;
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      talked_ = true;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // One read of at most max bytes; nothing when the peer stays silent, closes or fails.
  std::optional<std::string> read_once(size_t max, double timeout_s) {
    if (!wait(POLLIN, timeout_s)) return std::nullopt;
    std::string buf(max, '\0');
    const ssize_t n = ::recv(fd_, buf.data(), max, 0);
    if (n <= 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return rtsp_reply_text(buf);
  }

  // An orderly end: our side says it is done, and what the camera still sends is read until it
  // closes too (briefly). Closing with unread data resets the connection, and some cameras then
  // refuse the next session for a moment.
  void close() {
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_WR);
    char sink[1024];
    for (int i = 0; talked_ && i < 64 && wait(POLLIN, 0.1) && ::recv(fd_, sink, sizeof sink, 0) > 0; ++i) {
    }
    ::close(fd_);
    fd_ = -1;
  }

 private:
  bool wait(short events, double timeout_s) {
    pollfd p{fd_, events, 0};
    int r;
    do r = ::poll(&p, 1, static_cast<int>(timeout_s * 1000));
    while (r < 0 && errno == EINTR);
    return r > 0 && (p.revents & events);
  }
  int fd_ = -1;
  bool talked_ = false;
};

std::string rtsp_request(const std::string& method, const std::string& uri, int cseq,
                         const std::string& authorization = {}) {
  std::string r = method + " " + uri + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n";
  if (!authorization.empty()) r += "Authorization: " + authorization + "\r\n";
  return r + "User-Agent: SomnaraAI\r\n\r\n";
}

// RFC 3986 userinfo: everything but the unreserved characters is percent-encoded, so an "@", ":"
// or "/" in a password can never change the host contacted.
std::string userinfo_encode(const std::string& s) { return url_encode(s); }

std::optional<std::array<int, 4>> ipv4_octets(const std::string& ip) {
  in_addr a{};
  if (inet_pton(AF_INET, ip.c_str(), &a) != 1) return std::nullopt;
  const uint32_t v = ntohl(a.s_addr);
  return std::array<int, 4>{int(v >> 24), int((v >> 16) & 255), int((v >> 8) & 255), int(v & 255)};
}

bool no_lan_scan() {
  const char* v = std::getenv("SOMNARA_NO_LAN_SCAN");
  return v && *v && std::string(v) != "0";
}

// The neighbour-table text in which the hardware-address prefixes are looked for, and the host's
// name when the table gives one.
struct Neighbour {
  std::string text;
  std::string hostname;
};

Neighbour neighbour_of(const std::string& ip, const CameraSetupOptions& opts) {
  Neighbour n;
#if defined(__APPLE__)
  ProcessSpec spec{.argv = {"arp", ip}, .capture_stderr = false, .timeout_s = 1.0};
  const ProcessResult r = opts.run ? opts.run(spec) : run_process(spec);
  if (!r.success()) return n;
  const std::string out = utf8_strip(r.out);
  n.text = ascii_lower(out);
  const std::string first = utf8_strip(out.substr(0, out.find(' ')));
  if (!first.empty() && first != "?" && first[0] != '(') {
    std::string h = first;
    for (const char* cut : {".lan", ".local"})
      for (size_t at; (at = h.find(cut)) != std::string::npos;) h.erase(at, std::string_view(cut).size());
    n.hostname = ascii_upper(h);
  }
#else
  // Linux keeps the table in a file; no host name (a name lookup would ask the network's resolver).
  std::ifstream in(opts.arp_table);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string first;
    fields >> first;
    if (first == ip) {
      n.text = ascii_lower(line);
      break;
    }
  }
#endif
  return n;
}

}  // namespace

bool is_camera_stream_address(std::string_view address) {
  return address.rfind("rtsp://", 0) == 0 || address.rfind("rtsps://", 0) == 0;
}

bool camera_setting_allowed(std::string_view address) {
  const std::string text = utf8_strip(std::string(address));
  if (text.empty() || is_camera_stream_address(text)) return true;
  return text.size() <= 9 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string configured_camera_stream(const Record& config) {
  const Record& type = get_value(config, "camera_source_type");
  const Record& stored = get_value(config, "camera_rtsp_url");
  if (!type.is_string() || type.get<std::string>() != "rtsp" || !stored.is_string()) return {};
  const std::string url = utf8_strip(stored.get<std::string>());
  if (url.empty()) return {};
  if (!camera_setting_allowed(url)) {
    log_line("Camera", std::string("⚠️ camera_rtsp_url trong config.json không được mở: ") + kCameraSchemeRule);
    return {};
  }
  return url;
}

std::string usb_vendor_for_model(const std::string& model_id) {
  const std::string low = ascii_lower(model_id);
  for (const auto& [key, maker] : USB_VENDOR_MAP)
    if (contains(model_id, std::string("VendorID_") + key) || contains(low, key)) return maker;
  return {};
}

std::string camera_connection_type(const std::string& model_id, const std::string& maker) {
  return contains(ascii_lower(model_id), "apple") || maker == "Apple" ? "iPhone Continuity / Apple" : "USB UVC";
}

std::string camera_full_title(const std::string& raw_name, const std::string& maker) {
  if (maker.empty() || contains(ascii_lower(raw_name), ascii_lower(maker))) return raw_name;
  return utf8_strip(maker + " " + raw_name);
}

std::string usb_model_id(unsigned vendor, unsigned product) {
  char hex[32];
  std::snprintf(hex, sizeof hex, "(%04x:%04x)", vendor & 0xFFFF, product & 0xFFFF);
  return "VendorID_" + std::to_string(vendor) + " ProductID_" + std::to_string(product) + " " + hex;
}

std::vector<std::pair<std::string, CameraDescription>> parse_camera_report(const std::string& json_text) {
  std::vector<std::pair<std::string, CameraDescription>> out;
  try {
    const Record report = Record::parse(json_text);
    const Record& items = get_value(report, "SPCameraDataType");
    if (!items.is_array()) return out;
    for (const Record& item : items) {
      if (!item.is_object()) break;
      std::string raw = get_string(item, "_name");
      if (raw.empty()) raw = "USB Camera";
      const std::string model = get_string(item, "spcamera_model-id");
      const std::string maker = usb_vendor_for_model(model);
      CameraDescription d{camera_full_title(raw, maker), camera_connection_type(model, maker)};
      auto same = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == raw; });
      if (same != out.end())
        same->second = d;
      else
        out.emplace_back(raw, d);
    }
  } catch (const std::exception&) {
  }
  return out;
}

std::vector<std::pair<int, std::string>> parse_avfoundation_listing(const std::string& text) {
  std::vector<std::pair<int, std::string>> out;
  std::istringstream in(text);
  std::string line;
  bool video = false;
  while (std::getline(in, line)) {
    if (contains(line, "AVFoundation video devices:")) {
      video = true;
      continue;
    }
    if (contains(line, "AVFoundation audio devices:")) break;
    if (!video || !contains(line, "[") || !contains(line, "]")) continue;
    std::vector<std::string> pieces;
    size_t from = 0;
    for (size_t at; (at = line.find(']', from)) != std::string::npos; from = at + 1) pieces.push_back(line.substr(from, at - from));
    pieces.push_back(line.substr(from));
    if (pieces.size() < 3) continue;
    const std::string& idx_piece = pieces[pieces.size() - 2];
    const std::string idx = utf8_strip(idx_piece.substr(idx_piece.rfind('[') == std::string::npos ? 0 : idx_piece.rfind('[') + 1));
    const std::string name = utf8_strip(pieces.back());
    if (idx.empty() || !std::all_of(idx.begin(), idx.end(), [](unsigned char c) { return std::isdigit(c); })) continue;
    if (ascii_lower(name).rfind("capture screen", 0) == 0) continue;
    try {
      out.emplace_back(std::stoi(idx), name);
    } catch (const std::exception&) {
    }
  }
  return out;
}

bool camera_probe_allowed(const std::string& ip) {
  const auto o = ipv4_octets(ip);
  if (!o) return false;
  const auto [a, b, c, d] = *o;
  (void)c;
  (void)d;
  if (a == 127) return true;
  if (no_lan_scan()) return false;
  return a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) || (a == 169 && b == 254);
}

CameraIdentity inspect_rtsp_and_mac(const std::string& ip, int port, const CameraSetupOptions& opts) {
  std::string banner;
  std::string code = "auto";
  std::string serial;
  std::string hostname;
  try {
    const Neighbour n = neighbour_of(ip, opts);
    hostname = n.hostname;
    for (const CameraBrand& row : MAC_OUI_CAMERA_BRANDS)
      if (contains(n.text, row.prefix)) {
        banner = std::string("Camera ") + row.label;
        code = row.code;
        break;
      }
  } catch (const std::exception&) {
  }
  const bool rtsp_port = std::find(opts.rtsp_ports.begin(), opts.rtsp_ports.end(), port) != opts.rtsp_ports.end();
  if (rtsp_port && camera_probe_allowed(ip)) {
    std::string replies;
    {
      Socket s;
      const std::string uri = "rtsp://" + ip + ":" + std::to_string(port) + "/";
      const double t = opts.identify_timeout_s;
      if (s.connect(ip, port, t) && s.send_all(rtsp_request("OPTIONS", uri, 1), t)) {
        if (auto r = s.read_once(512, t)) {
          replies = *r;
          // Many cameras answer OPTIONS to anyone and ask for the login (naming the device) only
          // for the stream description.
          if (!contains(*r, "WWW-Authenticate") && s.send_all(rtsp_request("DESCRIBE", uri, 2), t))
            if (auto d = s.read_once(512, t)) replies += "\n" + *d;
        }
      }
    }
    const RtspMake make = rtsp_make_from_replies(replies);
    if (!make.serial.empty()) {
      serial = make.serial;
      if (banner.empty()) banner = make.banner;
      code = make.code;
    } else if (!make.code.empty()) {
      banner = make.banner;
      code = make.code;
    }
  }
  std::vector<std::string> details;
  if (!hostname.empty()) details.push_back(hostname);
  if (!serial.empty()) details.push_back("Mã máy: " + utf8_cut(serial, 8) + "...");
  std::string label = banner.empty() ? kGenericCamera : banner;
  if (!details.empty()) {
    label += " (";
    for (size_t i = 0; i < details.size(); ++i) label += (i ? " • " : "") + details[i];
    label += ")";
  }
  return {label, code, serial};
}

bool fast_rtsp_auth_match(const std::string& ip, int port, const std::string& user, const std::string& pwd,
                          const CameraSetupOptions& opts) {
  if (pwd.empty() || !camera_probe_allowed(ip)) return false;
  const std::string uri = "rtsp://" + ip + ":" + std::to_string(port) + "/";
  const double t = opts.auth_timeout_s;
  Socket s;
  if (!s.connect(ip, port, t) || !s.send_all(rtsp_request("OPTIONS", uri, 1), t)) return false;
  auto challenge = s.read_once(1024, t);
  if (!challenge) return false;
  std::string method = "OPTIONS";
  int cseq = 2;
  if (contains(*challenge, "200 OK") && !contains(*challenge, "WWW-Authenticate")) {
    // OPTIONS is often open to anyone: the stream description tells whether the login is needed.
    if (!s.send_all(rtsp_request("DESCRIBE", uri, 2), t)) return true;
    auto described = s.read_once(1024, t);
    if (!described || !contains(*described, "WWW-Authenticate")) return true;
    challenge = described;
    method = "DESCRIBE";
    cseq = 3;
  }
  const auto digest = rtsp_digest_challenge(*challenge);
  if (!digest) return false;
  const std::string auth = rtsp_digest_authorization(user, digest->realm, pwd, digest->nonce, method, uri);
  if (!s.send_all(rtsp_request(method, uri, cseq, auth), t)) return false;
  const auto answer = s.read_once(1024, t);
  return answer && contains(*answer, "200 OK");
}

std::vector<std::string> build_rtsp_candidates(const std::string& brand, const std::string& user,
                                               const std::string& pwd, const std::string& ip,
                                               const std::string& raw_url) {
  if (brand == "custom" && !raw_url.empty()) return {raw_url};
  if (ip.empty() && !raw_url.empty()) return {raw_url};
  static const std::array<std::pair<const char*, const char*>, 6> layouts{{
      {"imou", ":554/cam/realmonitor?channel=1&subtype=0"},
      {"ezviz", ":554/h264/ch1/main/av_stream"},
      {"hikvision", ":554/Streaming/Channels/101"},
      {"tapo", ":554/stream1"},
      {"yoosee", ":554/onvif1"},
      {"viettel", ":554/live/ch0"},
  }};
  const std::string base = "rtsp://" + userinfo_encode(user) + ":" + userinfo_encode(pwd) + "@" + ip;
  std::vector<std::string> out;
  for (const auto& [code, path] : layouts)
    if (brand == code) out.push_back(base + path);
  for (const auto& [code, path] : layouts)
    if (brand != code) out.push_back(base + path);
  return out;
}

CameraSetupOptions camera_options_with_settings(CameraSetupOptions opts, const Record& config) {
  if (opts.subnet.empty()) {
    const Record& s = get_value(config, "camera_scan_subnet");
    if (s.is_string()) opts.subnet = utf8_strip(s.get<std::string>());
  }
  if (opts.ports.empty()) {
    const Record& p = get_value(config, "camera_scan_ports");
    if (p.is_array())
      for (const Record& v : p)
        if (v.is_number_integer() && v.get<int64_t>() > 0 && v.get<int64_t>() <= 65535) opts.ports.push_back(v.get<int>());
  }
  return opts;
}

Record scan_wifi_cameras(const CameraSetupOptions& opts) {
  std::string local_ip = opts.local_ip;
  if (local_ip.empty()) {
    local_ip = probe_local_ipv4();
    // The loopback answer means no route: the address was not learnt.
    if (local_ip.empty() || local_ip == "127.0.0.1") local_ip = "192.168.1.1";
  }
  std::string subnet = opts.subnet;
  if (subnet.empty()) {
    const auto o = ipv4_octets(local_ip);
    subnet = o ? std::to_string((*o)[0]) + "." + std::to_string((*o)[1]) + "." + std::to_string((*o)[2]) : "192.168.1";
  }
  Record reply{{"success", true}, {"local_ip", local_ip}, {"subnet", subnet + ".x"}, {"cameras", Record::array()}};
  if (!ipv4_octets(subnet + ".1") || std::count(subnet.begin(), subnet.end(), '.') != 2) {
    log_line("HubGate", "Bỏ qua quét camera: mạng không hợp lệ " + subnet);
    return reply;
  }
  if (!camera_probe_allowed(subnet + ".1")) {
    log_line("HubGate", "Bỏ qua quét camera: chỉ quét mạng nội bộ, không quét " + subnet + ".x");
    return reply;
  }
  std::vector<int> ports = opts.ports;
  if (ports.empty()) ports.assign(kDefaultCameraScanPorts.begin(), kDefaultCameraScanPorts.end());

  constexpr int kFirst = 2, kLast = 254;
  std::vector<std::optional<Record>> found(kLast + 1);
  std::atomic<int> next{kFirst};
  auto work = [&] {
    for (int host; (host = next.fetch_add(1)) <= kLast;) {
      const std::string ip = subnet + "." + std::to_string(host);
      if (ip == local_ip) continue;
      for (int port : ports) {
        bool open = false;
        {
          Socket s;
          open = s.connect(ip, port, opts.connect_timeout_s);
        }
        if (!open) continue;
        const CameraIdentity id = inspect_rtsp_and_mac(ip, port, opts);
        found[host] = Record{{"ip", ip},
                             {"port", port},
                             {"brand_hint", id.final_label},
                             {"brand_code", id.brand_code},
                             {"serial", id.device_serial}};
        break;
      }
    }
  };
  std::vector<std::thread> pool;
  const int n = std::max(1, std::min(opts.workers, kLast - kFirst + 1));
  pool.reserve(n);
  try {
    for (int i = 0; i < n; ++i) pool.emplace_back(work);
  } catch (...) {
    next = kLast + 1;  // the started workers stop after their current host
    for (auto& t : pool) t.join();
    throw;
  }
  for (auto& t : pool) t.join();

  std::set<std::string> seen;
  for (int host = kFirst; host <= kLast; ++host) {
    if (!found[host]) continue;
    const std::string sn = (*found[host])["serial"].get<std::string>();
    if (!sn.empty() && !seen.insert(sn).second) continue;  // the same device on a second address
    reply["cameras"].push_back(std::move(*found[host]));
  }
  return reply;
}

}  // namespace somnara
