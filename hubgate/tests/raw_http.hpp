#pragma once
// Plain-socket HTTP for tests: the request goes out byte for byte as written (no client-side path
// clean-up), and streams can be held open.
#include "common/ascii.hpp"
#include "testing/support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace somnara::testing {

struct RawResponse {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // lower-case names
  std::string body;                                  // chunked bodies decoded
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// A connected socket to 127.0.0.1:port, or -1.
inline int connect_local(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool send_all(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Reads what arrives until `until` appears in the data, the peer closes, or timeout_s runs out (as
// given: callers that wait for an answer pass a scaled() limit).
inline std::string read_until(int fd, const std::string& until, double timeout_s) {
  std::string data;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  while (until.empty() || data.find(until) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[8192];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

inline std::string decode_chunked(const std::string& s) {
  std::string out;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t eol = s.find("\r\n", pos);
    if (eol == std::string::npos) break;
    size_t len = std::stoul(s.substr(pos, eol - pos), nullptr, 16);
    if (len == 0) break;
    out += s.substr(eol + 2, len);
    pos = eol + 2 + len + 2;
  }
  return out;
}

inline RawResponse parse_response(const std::string& data) {
  RawResponse r;
  size_t head_end = data.find("\r\n\r\n");
  if (data.size() < 12 || head_end == std::string::npos) return r;
  r.status = std::stoi(data.substr(9, 3));
  size_t pos = data.find("\r\n") + 2;
  while (pos < head_end) {
    size_t eol = data.find("\r\n", pos);
    std::string line = data.substr(pos, eol - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.emplace(ascii_lower(line.substr(0, colon)), value);
    }
    pos = eol + 2;
  }
  r.body = data.substr(head_end + 4);
  if (ascii_lower(r.header("transfer-encoding")) == "chunked") r.body = decode_chunked(r.body);
  return r;
}

// One request on its own connection ("Connection: close" is added); the answer may take
// scaled(timeout_s). Some routes do real work (encoding pictures and videos with ffmpeg, writing
// files), which a busy machine stretches: the default limit leaves them room.
inline RawResponse raw_http(int port, const std::string& method, const std::string& target,
                            const std::vector<std::string>& headers = {}, const std::string& body = {},
                            double timeout_s = 30) {
  int fd = connect_local(port);
  if (fd < 0) return {};
  // A Host or Content-Type header among `headers` replaces the default one (a body is JSON).
  bool own_host = false, own_type = false;
  for (const auto& h : headers) {
    own_host = own_host || ascii_lower(h.substr(0, 5)) == "host:";
    own_type = own_type || ascii_lower(h.substr(0, 13)) == "content-type:";
  }
  std::string req = method + " " + target + " HTTP/1.1\r\n";
  if (!own_host) req += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  req += "Connection: close\r\n";
  if (!body.empty() && !own_type) req += "Content-Type: application/json\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  send_all(fd, req);
  std::string data = read_until(fd, "", scaled(timeout_s));
  ::close(fd);
  return parse_response(data);
}

}  // namespace somnara::testing
