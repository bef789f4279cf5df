// The HTTP server under the route table.
//
// Visitors can be hostile, so the server is built around what a slow or malicious client can hold:
// - one event loop accepts every connection and reads every request head and body, so a client
//   that trickles its bytes holds no thread; a head must be complete within head_timeout_s however
//   it is paced, and a body must keep an average rate after a short grace;
// - a body larger than its row's limit is refused by its declared length before it is read, and a
//   chunked body is cut off as soon as it grows past the limit;
// - a head that is not cleanly HTTP/1.x (bare LF, folded line, space before the colon, control
//   bytes) is refused: a header dropped quietly could make a relayed visitor look like the home;
// - complete requests go to a fixed pool of workers; a live stream moves to a thread of its own, up
//   to max_streams, so viewers never take a worker an ordinary request needs;
// - connections are counted in total and per peer address; a visitor relayed from this computer (the
//   tunnel) counts, once its head is read, against the address the relay names, so that one
//   outsider holding connections cannot use up the share of the relay's own address. An IPv6
//   visitor is counted by its /64. Visitors from outside the home, relayed or direct, together
//   hold at most half of the total, so the home always keeps the other half;
// - a large upload holds a place among the few in flight: places are counted per visitor and per
//   credential that let it in, some are kept for the home network, and its body must be whole
//   within what its size takes at a modest rate, so that slow senders cannot hold them for long;
// - a form's parts are read in one pass over the body, and the heads kept of them are bounded.
#include "core_server.hpp"
#include "core_wire.hpp"

#include "common/ascii.hpp"
#include "common/guard.hpp"
#include "common/log.hpp"
#include "common/process.hpp"
#include "hubgate/access.hpp"
#include "hubgate/http.hpp"

#include <httplib.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace somnara {

namespace {

using SteadyClock = std::chrono::steady_clock;

// What the loop reads from one connection before it works on it: past the head, a little more than
// a body it keeps in memory, so that a fast sender's upload reaches its file in pieces of this size.
constexpr size_t kReadAhead = kMemoryBodyLimit + 65536;

SteadyClock::duration seconds(double s) { return std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(s)); }

const char* reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 507: return "Insufficient Storage";
    default: return "Status";
  }
}

using Head = RequestHead;

// The address a visitor is counted under: an IPv4 address as it is, an IPv6 address by its /64
// (one household or one provider's customer holds a whole /64 and may pick any address in it for
// every connection). "" when the text is no address.
std::string counted_address(std::string text) {
  text = ascii_trim(text);
  if (text.size() > 1 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
  if (!text.empty() && text.front() == '[') {  // "[v6]" or "[v6]:port"
    const size_t close = text.find(']');
    if (close == std::string::npos) return {};
    text = text.substr(1, close - 1);
  } else if (std::count(text.begin(), text.end(), ':') == 1) {  // "v4:port"
    text.resize(text.find(':'));
  }
  if (const size_t zone = text.find('%'); zone != std::string::npos) text.resize(zone);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return text;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return {};
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  char out[INET6_ADDRSTRLEN] = "";
  if (std::memcmp(v6.s6_addr, kMapped, 12) == 0) {  // an IPv4 visitor written the IPv6 way
    ::inet_ntop(AF_INET, v6.s6_addr + 12, out, sizeof out);
    return out;
  }
  std::memset(v6.s6_addr + 8, 0, 8);
  ::inet_ntop(AF_INET6, &v6, out, sizeof out);
  return std::string(out) + "/64";
}

// Who a relay says it is passing on: "relayed <address>" for a head from this computer that
// carries a relay header (CF-Connecting-IP, else the last X-Forwarded-For entry, which the nearest
// relay added, else X-Real-IP or the last "for=" of Forwarded), "" for anything else. Only a relay
// on this computer is believed: a peer elsewhere could name a new address in every request. What
// names no address is one visitor, "relayed ?".
std::string relayed_visitor(const std::string& peer, const httplib::Headers& headers) {
  if (peer != "::1" && peer.rfind("127.", 0) != 0) return {};
  for (const char* name : {"CF-Connecting-IP", "X-Forwarded-For", "X-Real-IP", "Forwarded"}) {
    auto it = headers.find(name);
    if (it == headers.end()) continue;
    std::string v = it->second;
    if (const size_t comma = v.rfind(','); comma != std::string::npos) v = v.substr(comma + 1);
    if (ascii_iequals(name, "Forwarded")) {
      const size_t at = ascii_lower(v).find("for=");
      if (at == std::string::npos) {
        v.clear();
      } else {
        v = v.substr(at + 4);
        v = v.substr(0, v.find(';'));
      }
    }
    const std::string address = counted_address(v);
    return "relayed " + (address.empty() ? std::string("?") : address);
  }
  return {};
}

// The key a directly connected peer is counted under, and whether it is outside the home (every
// relayed visitor is).
std::string peer_key(const std::string& peer) {
  if (is_private_or_loopback(peer)) return peer;
  const std::string address = counted_address(peer);
  return address.empty() ? peer : address;
}
bool counts_as_outside(const std::string& key) {
  return key.rfind("relayed ", 0) == 0 || !is_private_or_loopback(key.substr(0, key.find('/')));
}

// A form body kept on disk while its request is answered: the open file and the parts' heads.
struct SpooledForm {
  int fd = -1;
  size_t size = 0;
  std::deque<std::string> heads;
  std::vector<UploadView> parts;
  SpooledForm(int f, size_t n) : fd(f), size(n) {}
  SpooledForm(const SpooledForm&) = delete;
  SpooledForm& operator=(const SpooledForm&) = delete;
  ~SpooledForm() {
    if (fd >= 0) ::close(fd);
  }
};

// draining: refused; what the client still sends is read and thrown away for a moment, so that
// closing does not reset the connection before the client has read the refusal.
enum class Phase { head, body_length, body_chunked, draining };

struct Conn {
  int fd = -1;
  std::string peer;
  int peer_port = 0;
  std::string counted_as;  // the key of per_peer this connection counts under
  bool outside = false;    // counted_as is a visitor from outside the home (relayed or direct)
  std::string buf;  // read but not yet used
  Phase phase = Phase::head;
  bool started = false;  // a byte of the current request has come
  SteadyClock::time_point deadline;
  size_t served = 0;
  // The request being read.
  Head head;
  const Route* row = nullptr;  // the row it goes to, null when none takes it
  size_t limit = 0;
  Record too_large;  // the row's own 413 record, null for the generic one
  size_t want = 0;  // body_length: bytes of body still missing
  std::string body;
  int spool_fd = -1;  // a large upload goes to an unnamed file instead of memory
  std::vector<std::string> upload_keys;  // the counts of uploads in flight this request holds a place in
  bool upload_outside = false;           // and the place is one of those outside visitors may hold
  // The body of an upload must be whole by then, however it is paced.
  SteadyClock::time_point upload_deadline = SteadyClock::time_point::max();
  size_t body_size = 0;
  SteadyClock::time_point body_start;
  // body_chunked: bytes left of the current chunk (+2 for its CRLF); npos while a size line is due.
  size_t chunk_left = std::string::npos;
  bool trailers = false;
  size_t drained = 0;
};

// Whether an answer of `size` bytes, `done` of them gone since `start`, keeps the rate rule.
SteadyClock::time_point rate_deadline(SteadyClock::time_point start, size_t done, const ServerOptions& o) {
  return start + seconds(o.body_grace_s + static_cast<double>(done) / std::max(1.0, o.min_body_rate));
}

}  // namespace

struct HttpServer::Impl {
  const RouteTable& routes;
  const ServerOptions options;

  int listen_fd = -1;
  int epoll_fd = -1;
  int wake_fd = -1;  // returning keep-alive connections
  int stop_fd = -1;  // readable forever once stopping
  std::atomic<bool> open{false};
  std::atomic<int> bound_port{-1};
  std::thread loop_thread;
  std::mutex m;  // start/stop

  // Connection counts, total, from outside the home, and per peer.
  std::mutex count_m;
  size_t total = 0;
  size_t outside_total = 0;
  std::unordered_map<std::string, size_t> per_peer;

  // Uploads in flight (from the head of a spooled form until its answer): in all, from outside the
  // home, and per visitor and per credential.
  std::mutex upload_m;
  size_t uploads = 0;
  size_t outside_uploads = 0;
  std::unordered_map<std::string, size_t> uploads_per;

  // Connections handed back to the loop after an answer.
  std::mutex back_m;
  std::vector<std::unique_ptr<Conn>> back;

  // Complete requests waiting for a worker.
  struct Job {
    std::unique_ptr<Conn> conn;
    Head head;
    std::string body;
    int spool_fd = -1;
    size_t body_size = 0;
    Job() = default;
    Job(Job&& o) noexcept
        : conn(std::move(o.conn)), head(std::move(o.head)), body(std::move(o.body)), spool_fd(std::exchange(o.spool_fd, -1)),
          body_size(o.body_size) {}
    Job& operator=(Job&& o) noexcept {
      if (this != &o) {
        if (spool_fd >= 0) ::close(spool_fd);
        conn = std::move(o.conn);
        head = std::move(o.head);
        body = std::move(o.body);
        spool_fd = std::exchange(o.spool_fd, -1);
        body_size = o.body_size;
      }
      return *this;
    }
    ~Job() {
      if (spool_fd >= 0) ::close(spool_fd);
    }
  };
  std::mutex jobs_m;
  std::condition_variable jobs_cv;
  std::deque<Job> jobs;
  bool workers_stop = false;
  std::vector<std::thread> workers;

  // Live streams, each on a thread of its own.
  std::mutex streams_m;
  std::condition_variable streams_cv;
  size_t streams = 0;

  std::function<bool()> is_open;

  Impl(const RouteTable& r, ServerOptions o) : routes(r), options(o) { is_open = [this] { return open.load(); }; }

  // ---- connections ----------------------------------------------------------------------------

  void close_conn(Conn& c) {
    if (c.spool_fd >= 0) {
      ::close(c.spool_fd);
      c.spool_fd = -1;
    }
    release_upload(c);
    if (c.fd < 0) return;
    ::close(c.fd);
    c.fd = -1;
    std::lock_guard<std::mutex> l(count_m);
    --total;
    if (c.outside) --outside_total;
    auto it = per_peer.find(c.counted_as);
    if (it != per_peer.end() && --it->second == 0) per_peer.erase(it);
  }

  // Takes one place for a connection counted under `key` (count_m held): within the visitor's
  // share and, for a visitor from outside, within what all outside visitors may hold together, so
  // that the home always keeps the rest of the total (a family device answered while strangers
  // hold every connection they may). False when there is no place.
  bool take_place_locked(const std::string& key, bool outside) {
    if (outside && outside_total >= max_outside) return false;
    auto mine = per_peer.try_emplace(key, 0).first;
    if (mine->second >= options.max_connections_per_peer) return false;
    ++mine->second;
    if (outside) ++outside_total;
    return true;
  }
  void give_place_locked(const std::string& key, bool outside) {
    if (outside) --outside_total;
    auto it = per_peer.find(key);
    if (it != per_peer.end() && --it->second == 0) per_peer.erase(it);
  }

  // Moves the connection's count to the visitor its head names (see relayed_visitor), or back to
  // its peer; false when that visitor has no place left (the connection is refused).
  bool recount(Conn* c) {
    std::string key = relayed_visitor(c->peer, c->head.headers);
    if (key.empty()) key = peer_key(c->peer);
    if (key == c->counted_as) return true;
    const bool outside = counts_as_outside(key);
    {
      std::lock_guard<std::mutex> l(count_m);
      give_place_locked(c->counted_as, c->outside);
      if (take_place_locked(key, outside)) {
        c->counted_as = std::move(key);
        c->outside = outside;
        return true;
      }
      // Still counted where it was until it is closed.
      per_peer[c->counted_as]++;
      if (c->outside) ++outside_total;
    }
    refuse_watched(c, 429, "Too Many Requests");
    return false;
  }

  // A short answer sent as far as the socket takes it at once, then the connection is closed.
  void refuse(Conn& c, int status, const std::string& detail, const Record* answer = nullptr) {
    std::string body = answer ? dump_compact(*answer) : Record{{"detail", detail}}.dump();
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) +
                      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n\r\n" + body;
    (void)::send(c.fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    close_conn(c);
  }

  // A refusal from the loop: the answer goes out, the sending side is shut, and the connection
  // stays watched (draining) until the client closes, a little has been discarded, or a second passed.
  void refuse_watched(Conn* c, int status, const std::string& detail, const Record* answer = nullptr,
                      const std::string& extra_headers = {}) {
    std::string body = answer                                    ? dump_compact(*answer)
                       : status == 413 && !c->too_large.is_null() ? dump_compact(c->too_large)
                                                                  : Record{{"detail", detail}}.dump();
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) +
                      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n" + extra_headers + "Connection: close\r\n\r\n" + body;
    (void)::send(c->fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(c->fd, SHUT_WR);
    c->phase = Phase::draining;
    c->buf.clear();
    c->body.clear();
    c->started = false;  // expiry closes it quietly
    c->deadline = SteadyClock::now() + std::chrono::seconds(1);
  }

  // Waits until fd is ready for `events` or the deadline; false on timeout, error or stop.
  bool wait_fd(int fd, short events, SteadyClock::time_point deadline) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
      if (left <= 0) return false;
      pollfd p[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
      int n = ::poll(p, 2, static_cast<int>(std::min<long long>(left, 1000)));
      if (n < 0 && errno != EINTR) return false;
      if (p[1].revents) return false;
      if (p[0].revents & (POLLERR | POLLNVAL)) return false;
      if (p[0].revents) return true;
    }
  }

  bool send_all(int fd, const char* data, size_t size, const std::function<SteadyClock::time_point()>& deadline) {
    size_t off = 0;
    while (off < size) {
      ssize_t n = ::send(fd, data + off, size - off, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        off += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!wait_fd(fd, POLLOUT, deadline())) return false;
        continue;
      }
      return false;
    }
    return true;
  }

  // ---- the event loop -------------------------------------------------------------------------

  std::unordered_map<Conn*, std::unique_ptr<Conn>> watched;

  void watch(std::unique_ptr<Conn> c) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = c.get();
    if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, c->fd, &ev) != 0) {
      close_conn(*c);
      return;
    }
    Conn* raw = c.get();
    watched.emplace(raw, std::move(c));
  }

  std::unique_ptr<Conn> unwatch(Conn* c) {
    ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, c->fd, nullptr);
    auto it = watched.find(c);
    std::unique_ptr<Conn> owned = std::move(it->second);
    watched.erase(it);
    return owned;
  }

  void drop(Conn* c) {
    auto owned = unwatch(c);
    close_conn(*owned);
  }

  size_t max_connections = 0;  // options.max_connections within what the descriptor limit allows
  size_t max_outside = 0;      // the part of it visitors from outside may hold together: half
  SteadyClock::time_point accept_paused_until{};

  void pause_accepting() {
    epoll_event ev{};
    ev.data.ptr = &listen_fd;
    ::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, listen_fd, &ev);
    accept_paused_until = SteadyClock::now() + std::chrono::milliseconds(100);
  }

  void resume_accepting() {
    if (accept_paused_until == SteadyClock::time_point{} || SteadyClock::now() < accept_paused_until) return;
    accept_paused_until = {};
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &listen_fd;
    ::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, listen_fd, &ev);
  }

  void accept_all() {
    for (;;) {
      sockaddr_storage addr{};
      socklen_t len = sizeof addr;
      int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        // Out of descriptors: the waiting connection would wake the loop again at once, so stop
        // listening for a moment instead of spinning.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) pause_accepting();
        return;
      }
      char host[NI_MAXHOST] = "";
      char serv[NI_MAXSERV] = "";
      ::getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, host, sizeof host, serv, sizeof serv,
                    NI_NUMERICHOST | NI_NUMERICSERV);
      auto c = std::make_unique<Conn>();
      c->fd = fd;
      c->peer = host;
      if (c->peer.rfind("::ffff:", 0) == 0 && c->peer.find('.') != std::string::npos) c->peer = c->peer.substr(7);
      c->peer_port = std::atoi(serv);
      c->counted_as = peer_key(c->peer);
      c->outside = counts_as_outside(c->counted_as);
      {
        std::lock_guard<std::mutex> l(count_m);
        if (total >= max_connections || !take_place_locked(c->counted_as, c->outside)) {
          ::close(fd);
          continue;
        }
        ++total;
      }
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      c->deadline = SteadyClock::now() + seconds(options.head_timeout_s);
      watch(std::move(c));
    }
  }

  // Takes in what the socket has; false once the peer has closed its side (or the socket failed).
  bool read_into(Conn* c) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(c->fd, buf, sizeof buf, 0);
      if (n > 0) {
        c->buf.append(buf, static_cast<size_t>(n));
        if (c->buf.size() > options.max_head_bytes + std::min(c->limit, kReadAhead)) return true;  // enough to work on
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      return false;
    }
  }

  // Moves a connection on as far as its bytes allow.
  void advance(Conn* c) {
    if (c->phase == Phase::draining) {
      c->drained += c->buf.size();
      c->buf.clear();
      if (c->drained > 256 * 1024) drop(c);
      return;
    }
    if (c->phase == Phase::head) {
      if (!c->started) {
        size_t skip = c->buf.find_first_not_of("\r\n");  // stray line ends between requests
        c->buf.erase(0, skip == std::string::npos ? c->buf.size() : skip);
        if (c->buf.empty()) return;
        c->started = true;
        if (c->served > 0) c->deadline = SteadyClock::now() + seconds(options.head_timeout_s);
      }
      size_t end = head_end(c->buf);
      if (end == std::string::npos) {
        if (c->buf.size() > options.max_head_bytes) {
          refuse_watched(c, 431, "Request Header Fields Too Large");
        }
        return;
      }
      if (end > options.max_head_bytes) {
        refuse_watched(c, 431, "Request Header Fields Too Large");
        return;
      }
      c->head = Head{};
      bool ok = parse_head(std::string_view(c->buf).substr(0, end), c->head);
      c->buf.erase(0, end);
      if (!ok) {
        refuse_watched(c, 400, "Bad Request");
        return;
      }
      if (!recount(c)) return;
      if (!start_body(c)) return;
    }
    if (c->phase == Phase::body_length) {
      size_t take = std::min(c->want, c->buf.size());
      if (!keep_body(c, take)) return;
      c->want -= take;
      if (c->want > 0) {
        c->deadline = std::min(rate_deadline(c->body_start, c->body_size, options), c->upload_deadline);
        return;
      }
    } else if (c->phase == Phase::body_chunked) {
      int r = read_chunks(c);
      if (r < 0) return;  // refused and dropped
      if (r == 0) {
        c->deadline = std::min(rate_deadline(c->body_start, c->body_size, options), c->upload_deadline);
        return;
      }
    }
    // The whole request is here: a worker answers it.
    auto owned = unwatch(c);
    Job job;
    job.head = std::move(owned->head);
    job.body = std::move(owned->body);
    owned->body.clear();
    job.spool_fd = std::exchange(owned->spool_fd, -1);
    job.body_size = owned->body_size;
    owned->phase = Phase::head;
    owned->started = false;
    if (owned->buf.capacity() > 65536) owned->buf.shrink_to_fit();  // an upload's read-ahead is not kept
    job.conn = std::move(owned);
    {
      std::lock_guard<std::mutex> l(jobs_m);
      jobs.push_back(std::move(job));
    }
    jobs_cv.notify_one();
  }

  // Checks the declared body against the row's limit, and a form that will go to disk against the
  // row's access and the uploads in flight; false when the connection was refused.
  bool start_body(Conn* c) {
    const Head& h = c->head;
    const std::string path = httplib::detail::decode_url(h.target.substr(0, h.target.find('?')), false);
    const Route* row = routes.row_for(h.method, path);
    c->row = row;
    c->upload_deadline = SteadyClock::time_point::max();
    c->limit = row ? row->max_body_bytes : kDefaultBodyLimit;
    c->too_large = row ? row->too_large_answer : Record(nullptr);
    c->body.clear();
    c->body_size = 0;
    c->body_start = SteadyClock::now();
    auto type = h.headers.find("Content-Type");
    const bool form = type != h.headers.end() && type->second.rfind("multipart/form-data", 0) == 0;
    // Only a form's files go to disk: any other body must fit in memory.
    if (!form) c->limit = std::min(c->limit, kMemoryBodyLimit);
    auto te = h.headers.equal_range("Transfer-Encoding");
    auto cl = h.headers.equal_range("Content-Length");
    bool has_te = te.first != te.second, has_cl = cl.first != cl.second;
    if (has_te && has_cl) {  // two ways to find the end of one body: refuse rather than guess
      refuse_watched(c, 400, "Bad Request");
      return false;
    }
    if (has_te) {
      if (std::next(te.first) != te.second || !ascii_iequals(te.first->second, "chunked")) {
        refuse_watched(c, 501, "Not Implemented");
        return false;
      }
      c->phase = Phase::body_chunked;
      c->chunk_left = std::string::npos;
      c->trailers = false;
    } else if (has_cl) {
      const std::string& v = cl.first->second;
      if (std::next(cl.first) != cl.second || v.empty() || v.size() > 19 ||
          !std::all_of(v.begin(), v.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
        refuse_watched(c, 400, "Bad Request");
        return false;
      }
      size_t len = std::stoull(v);
      if (len > c->limit) {
        refuse_watched(c, 413, "Payload Too Large");
        return false;
      }
      c->phase = Phase::body_length;
      c->want = len;
    } else {
      c->phase = Phase::body_length;  // no body
      c->want = 0;
    }
    // A form on a row that takes large files goes to disk as it arrives, so that uploads cost disk
    // rather than memory; before a byte of it is read, the caller must be let in and have a place
    // among the uploads in flight, and the destination room for what it declares.
    if (row && form && (has_te || c->want > kMemoryBodyLimit) && c->limit > kMemoryBodyLimit &&
        !admit_upload(c, *row, has_te))
      return false;
    auto ex = h.headers.find("Expect");
    if (ex != h.headers.end() && ascii_iequals(ex->second, "100-continue") && (has_te || c->want > 0)) {
      static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      (void)::send(c->fd, kContinue, sizeof kContinue - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    return true;
  }

  // A row's refusal record for `reason` (null refusal_answer: {"detail": reason}).
  static Record row_refusal(const Route& row, const std::string& reason) {
    return row.refusal_answer ? row.refusal_answer(reason) : Record{{"detail", reason}};
  }

  // The checks and the temporary file of a form that goes to disk; false when refused.
  bool admit_upload(Conn* c, const Route& row, bool chunked) {
    httplib::Request head;
    fill_request(c->head, *c, head);
    head.headers = c->head.headers;  // still needed for the whole request
    const WebRequest req(head);
    auto refuse_with = [&](int status, const std::string& reason, const std::string& headers = {}) {
      const Record answer = row_refusal(row, reason);
      refuse_watched(c, status, reason, &answer, headers);
      return false;
    };
    // The visitor's count, and the count of the credential that let the request in: a session is
    // what was checked, so that no value sent beside it makes each request a session of its own.
    std::vector<std::string> keys{"visitor " + c->counted_as};
    if (row.access != Access::open) {
      const std::string credential = routes.credential(req);
      if (credential.empty()) {
        const Record answer = forbidden_record(row.refusal_message);
        refuse_watched(c, 401, "Unauthorized", &answer);
        return false;
      }
      keys.push_back("session " + credential);
    }
    const bool outside = !is_local_request(req);
    const size_t outside_places = options.max_uploads - std::min(options.home_upload_places, options.max_uploads);
    {
      std::lock_guard<std::mutex> l(upload_m);
      if (uploads >= options.max_uploads)
        return refuse_with(503,
                           "Máy đang nhận tối đa " + std::to_string(options.max_uploads) +
                               " tệp tải lên cùng lúc; hãy thử lại sau ít phút.",
                           "Retry-After: 30\r\n");
      if (outside && outside_uploads >= outside_places)
        return refuse_with(503,
                           "Máy đang nhận tối đa " + std::to_string(outside_places) +
                               " tệp tải lên từ ngoài mạng nhà cùng lúc; hãy thử lại sau ít phút (trong mạng nhà "
                               "vẫn tải lên được).",
                           "Retry-After: 30\r\n");
      for (const std::string& k : keys) {
        auto it = uploads_per.find(k);
        if (it != uploads_per.end() && it->second >= options.max_uploads_per_session)
          return refuse_with(429,
                             "Bạn đang tải lên " + std::to_string(options.max_uploads_per_session) +
                                 " tệp cùng lúc; hãy đợi một tệp tải xong rồi gửi tệp tiếp theo.",
                             "Retry-After: 10\r\n");
      }
      ++uploads;
      if (outside) ++outside_uploads;
      for (const std::string& k : keys) ++uploads_per[k];
      c->upload_keys = std::move(keys);
      c->upload_outside = outside;
    }
    if (row.admit_upload) {
      std::optional<std::string> no_room;
      guarded("HubGate", "❌ Lỗi kiểm tra chỗ cho tệp tải lên: ", [&] { no_room = row.admit_upload(c->want); });
      if (no_room) {
        release_upload(*c);
        return refuse_with(507, *no_room);
      }
    }
    std::string folder;
    if (row.spool_folder) guarded("HubGate", "❌ Lỗi chọn thư mục tạm: ", [&] { folder = row.spool_folder().string(); });
    c->spool_fd = open_spool(folder.empty() ? options.spool_dir : folder);
    if (c->spool_fd < 0) {
      release_upload(*c);
      return refuse_with(507, "Không tạo được tệp tạm để nhận tệp tải lên: " + std::string(std::strerror(errno)));
    }
    // However it is paced, the body has what its size takes at the least upload rate, and a grace.
    const double declared = static_cast<double>(chunked ? c->limit : c->want);
    c->upload_deadline =
        c->body_start + seconds(options.upload_grace_s + declared / std::max(1.0, options.upload_min_rate));
    return true;
  }

  void release_upload(Conn& c) {
    if (c.upload_keys.empty()) return;
    std::lock_guard<std::mutex> l(upload_m);
    --uploads;
    if (c.upload_outside) --outside_uploads;
    for (const std::string& k : c.upload_keys) {
      auto it = uploads_per.find(k);
      if (it != uploads_per.end() && --it->second == 0) uploads_per.erase(it);
    }
    c.upload_keys.clear();
    c.upload_outside = false;
  }

  // An unnamed file in `dir` (the system's temporary folder when empty): it vanishes with its
  // descriptor, whatever happens to the request. Where the file system has O_TMPFILE the route may
  // still give it a name (link_unnamed_file) and so store an upload without copying it; elsewhere
  // it is a file from mkstemp, unlinked at once.
  static int open_spool(const std::string& dir) {
    const std::string folder = dir.empty() ? std::filesystem::temp_directory_path().string() : dir;
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    std::string name = folder + "/.upload.tmp.XXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(name.c_str());
    return fd;
  }

  // Moves n bytes from the front of the buffer into the body; false when the connection was refused.
  bool keep_body(Conn* c, size_t n) {
    if (c->spool_fd >= 0) {
      size_t off = 0;
      while (off < n) {
        ssize_t w = ::write(c->spool_fd, c->buf.data() + off, n - off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          // Most often a disk that filled up: said in the row's own words, with what had come.
          const int err = w < 0 ? errno : ENOSPC;
          const std::string why = "Ổ đĩa không còn chỗ cho tệp tải lên: chỉ nhận được " +
                                  std::to_string((c->body_size + off) >> 20) + " MB (" + std::strerror(err) +
                                  "). Hãy giải phóng chỗ trên ổ đĩa rồi tải lại.";
          const Record answer = c->row ? row_refusal(*c->row, why) : Record{{"detail", why}};
          refuse_watched(c, 507, why, &answer);
          return false;
        }
        off += static_cast<size_t>(w);
      }
    } else {
      c->body.append(c->buf, 0, n);
    }
    c->body_size += n;
    c->buf.erase(0, n);
    return true;
  }

  // Decodes chunks from the buffer: 1 when the body is complete, 0 when more is needed, -1 when
  // the connection was refused.
  int read_chunks(Conn* c) {
    for (;;) {
      if (c->chunk_left == std::string::npos || c->trailers) {
        size_t eol = c->buf.find("\r\n");
        if (eol == std::string::npos) {
          if (c->buf.size() > 4096) {
            refuse_watched(c, 400, "Bad Request");
            return -1;
          }
          return 0;
        }
        std::string line = c->buf.substr(0, eol);
        c->buf.erase(0, eol + 2);
        if (c->trailers) {
          if (line.empty()) return 1;
          continue;
        }
        std::string digits = line.substr(0, line.find(';'));
        while (!digits.empty() && (digits.back() == ' ' || digits.back() == '\t')) digits.pop_back();
        if (digits.empty() || digits.size() > 15 || !std::all_of(digits.begin(), digits.end(), [](char ch) {
              return std::isxdigit(static_cast<unsigned char>(ch));
            })) {
          refuse_watched(c, 400, "Bad Request");
          return -1;
        }
        size_t size = std::stoull(digits, nullptr, 16);
        if (size == 0) {
          c->trailers = true;
          continue;
        }
        if (size > c->limit || c->body_size + size > c->limit) {
          refuse_watched(c, 413, "Payload Too Large");
          return -1;
        }
        c->chunk_left = size + 2;
      }
      size_t data_left = c->chunk_left > 2 ? c->chunk_left - 2 : 0;
      size_t take = std::min(data_left, c->buf.size());
      if (!keep_body(c, take)) return -1;
      c->chunk_left -= take;
      if (c->chunk_left > 2) return 0;
      if (c->buf.size() < 2) return 0;
      if (c->buf.compare(0, 2, "\r\n") != 0) {
        refuse_watched(c, 400, "Bad Request");
        return -1;
      }
      c->buf.erase(0, 2);
      c->chunk_left = std::string::npos;
    }
  }

  void take_back() {
    uint64_t v;
    (void)!::read(wake_fd, &v, sizeof v);
    std::vector<std::unique_ptr<Conn>> got;
    {
      std::lock_guard<std::mutex> l(back_m);
      got.swap(back);
    }
    for (auto& c : got) {
      c->deadline = SteadyClock::now() + seconds(options.keep_alive_s);
      Conn* raw = c.get();
      watch(std::move(c));
      if (watched.count(raw)) advance(raw);  // a pipelined request may already be here
    }
  }

  void expire() {
    auto now = SteadyClock::now();
    std::vector<Conn*> late;
    for (auto& [raw, c] : watched)
      if (now >= c->deadline) late.push_back(raw);
    for (Conn* c : late) {
      if (c->started && !c->upload_keys.empty() && c->row) {
        // An upload out of time is told so in its row's words (what it still sends is drained, so
        // that the answer is read), and its place is free at once.
        const Record answer =
            row_refusal(*c->row,
                        "Tệp tải lên đến quá chậm nên đã bị dừng; hãy thử lại khi mạng ổn định hơn (cần "
                        "trung bình ít nhất " +
                            std::to_string(static_cast<long long>(options.upload_min_rate / 1024)) + " KB mỗi giây).");
        refuse_watched(c, 408, "Request Timeout", &answer);
        release_upload(*c);
        continue;
      }
      auto owned = unwatch(c);
      if (owned->started)
        refuse(*owned, 408, "Request Timeout");
      else
        close_conn(*owned);
    }
  }

  void loop() {
    epoll_event events[256];
    while (open) {
      int n = ::epoll_wait(epoll_fd, events, 256, accept_paused_until == SteadyClock::time_point{} ? 200 : 50);
      resume_accepting();
      for (int i = 0; i < n; ++i) {
        void* p = events[i].data.ptr;
        if (p == &listen_fd) {
          accept_all();
        } else if (p == &wake_fd) {
          take_back();
        } else if (p == &stop_fd) {
          break;
        } else {
          Conn* c = static_cast<Conn*>(p);
          if (!watched.count(c)) continue;  // dropped earlier in this round
          // A client may close its side right after a complete request: still answer it.
          bool more = read_into(c);
          advance(c);
          if (!more && watched.count(c)) drop(c);
        }
      }
      expire();
    }
    for (auto& [raw, c] : watched) close_conn(*c);
    watched.clear();
  }

  // ---- workers --------------------------------------------------------------------------------

  void work() {
    for (;;) {
      Job job;
      {
        std::unique_lock<std::mutex> l(jobs_m);
        jobs_cv.wait(l, [this] { return workers_stop || !jobs.empty(); });
        if (jobs.empty()) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      guarded("HubGate", "❌ Lỗi luồng phục vụ: ", [&] { answer(job); });
      if (job.conn) close_conn(*job.conn);
    }
  }

  // The head's part of the request the route table reads (its headers are moved in by the caller).
  static void fill_request(const Head& h, const Conn& c, httplib::Request& req) {
    req.method = h.method;
    req.version = h.version;
    req.target = h.target;
    size_t q = h.target.find('?');
    req.path = httplib::detail::decode_url(h.target.substr(0, q), false);
    if (q != std::string::npos) httplib::detail::parse_query_text(h.target.substr(q + 1), req.params);
    req.remote_addr = c.peer;
    req.remote_port = c.peer_port;
  }

  // Builds the request the route table reads; false with the refusal when it cannot be built.
  bool make_request(Job& job, httplib::Request& req, std::shared_ptr<SpooledForm>& spooled, int& refusal,
                    Record& refusal_answer) {
    Head& h = job.head;
    fill_request(h, *job.conn, req);
    req.headers = std::move(h.headers);
    if (req.method == "GET" || req.method == "HEAD") {
      if (req.has_header("Range") && !httplib::detail::parse_range_header(req.get_header_value("Range"), req.ranges)) {
        refusal = 416;
        return false;
      }
    }
    // A form that is no form, or whose parts' heads pass the bound, is refused in its row's words.
    auto refuse_form = [&](FormParse got) {
      refusal = got == FormParse::heads_too_large ? 413 : 400;
      const std::string reason =
          got == FormParse::heads_too_large
              ? "Biểu mẫu tải lên có quá nhiều phần hoặc phần đầu quá dài (tên và thông tin các tệp tối đa " +
                    std::to_string(kMaxFormHeadBytes / 1024) + " KB)."
              : std::string("Biểu mẫu tải lên không đúng định dạng multipart/form-data.");
      refusal_answer = job.conn->row ? row_refusal(*job.conn->row, reason) : Record{{"detail", reason}};
      return false;
    };
    std::string type = req.get_header_value("Content-Type");
    if (job.spool_fd >= 0) {
      spooled = std::make_shared<SpooledForm>(std::exchange(job.spool_fd, -1), job.body_size);
      if (FormParse got = parse_form_file(spooled->fd, spooled->size, type, spooled->parts, spooled->heads);
          got != FormParse::ok)
        return refuse_form(got);
    } else if (type.rfind("multipart/form-data", 0) == 0) {
      std::vector<UploadView> parts;
      if (FormParse got = parse_form(job.body, type, parts); got != FormParse::ok) return refuse_form(got);
      for (const UploadView& p : parts)
        req.files.emplace(std::string(p.field), httplib::MultipartFormData{std::string(p.field), std::string(p.content),
                                                                           std::string(p.filename),
                                                                           std::string(p.content_type)});
    } else {
      req.body = std::move(job.body);
    }
    return true;
  }

  void answer(Job& job) {
    httplib::Request req;
    std::shared_ptr<SpooledForm> spooled;
    int refusal = 0;
    Record refusal_answer;
    if (!make_request(job, req, spooled, refusal, refusal_answer)) {
      refuse(*job.conn, refusal, reason_phrase(refusal), refusal_answer.is_null() ? nullptr : &refusal_answer);
      return;
    }
    WebRequest web(req);
    if (spooled) web.set_spooled_uploads(spooled, spooled->parts);
    WebResponse res = routes.dispatch(web);
    release_upload(*job.conn);  // the handler is done with the upload
    if (res.is_stream()) {
      {
        std::lock_guard<std::mutex> l(streams_m);
        if (streams < options.max_streams) {
          ++streams;
          std::thread([this, conn = std::shared_ptr<Conn>(std::move(job.conn)), req = std::move(req),
                       res = std::move(res)]() mutable {
            {
              // The answer's close actions run here, before stop() can see the stream gone.
              auto mine = std::move(conn);
              auto request = std::move(req);
              auto answer = std::move(res);
              guarded("HubGate", "❌ Lỗi luồng phục vụ: ", [&] { write_answer(*mine, request, answer, true); });
              close_conn(*mine);
            }
            std::lock_guard<std::mutex> l2(streams_m);
            --streams;
            streams_cv.notify_all();
          }).detach();
          return;
        }
      }
      res = WebResponse::json(Record{{"detail", "Service Unavailable"}}, 503);
    }
    if (write_answer(*job.conn, req, res, false) && keep_alive(*job.conn, req)) {
      {
        std::lock_guard<std::mutex> l(back_m);
        back.push_back(std::move(job.conn));
      }
      uint64_t one = 1;
      (void)!::write(wake_fd, &one, sizeof one);
    }
  }

  bool keep_alive(const Conn& c, const httplib::Request& req) const {
    if (!open || req.version != "HTTP/1.1") return false;
    if (c.served >= options.keep_alive_max_requests) return false;
    auto range = req.headers.equal_range("Connection");
    for (auto it = range.first; it != range.second; ++it)
      if (ascii_iequals(it->second, "close")) return false;
    return true;
  }

  // Sends one answer; true when all of it left and the connection may carry another request.
  bool write_answer(Conn& c, const httplib::Request& req_in, const WebResponse& answer, bool stream) {
    httplib::Request& req = const_cast<httplib::Request&>(req_in);
    httplib::Response res;
    answer.apply(req, res, is_open);
    ++c.served;
    bool keep = !stream && keep_alive(c, req);
    const bool head_only = req.method == "HEAD";

    // What goes out: a whole body, a sized provider (maybe one byte range of it), or chunks.
    size_t offset = 0, length = res.body.size();
    const bool provider = static_cast<bool>(res.content_provider_);
    const bool chunked = provider && (res.is_chunked_content_provider_ || res.content_length_ == 0);
    if (provider && !chunked) {
      length = res.content_length_;
      if (res.status == 206 && req.ranges.size() == 1) {
        auto [first, last] = req.ranges.front();
        size_t size = res.content_length_;
        auto [from, to] = range_span(first, last, size);
        offset = from;
        length = to - from + 1;
        res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" + std::to_string(size));
      } else if (res.status == 206) {
        res.status = 200;  // several ranges: the whole file instead
      }
    }

    std::string out = "HTTP/1.1 " + std::to_string(res.status) + " " + reason_phrase(res.status) + "\r\n";
    for (const auto& [k, v] : res.headers) {
      if (ascii_iequals(k, "Content-Length") || ascii_iequals(k, "Transfer-Encoding") || ascii_iequals(k, "Connection")) continue;
      out += k + ": " + v + "\r\n";
    }
    const bool no_body = res.status == 204 || res.status == 304 || res.status < 200;
    if (!no_body) {
      if (chunked)
        out += "Transfer-Encoding: chunked\r\n";
      else
        out += "Content-Length: " + std::to_string(length) + "\r\n";
    }
    out += keep ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";

    // Ordinary answers must keep leaving at the minimum rate; a stream only needs each piece to go.
    const SteadyClock::time_point began = SteadyClock::now();
    size_t sent = 0;
    std::function<SteadyClock::time_point()> deadline;
    if (stream)
      deadline = [this] { return SteadyClock::now() + seconds(options.write_timeout_s); };
    else
      deadline = [&] { return rate_deadline(began, sent, options); };
    auto put = [&](const char* data, size_t size) {
      if (!send_all(c.fd, data, size, deadline)) return false;
      sent += size;
      return true;
    };
    if (!put(out.data(), out.size())) return false;
    if (head_only || no_body) return keep;
    if (!provider) return put(res.body.data(), res.body.size()) && keep;

    bool ok = true, done = false;
    httplib::DataSink sink;
    sink.is_writable = [&] { return ok && open; };
    if (chunked) {
      sink.write = [&](const char* d, size_t n) {
        if (!ok) return false;
        if (n == 0) return true;
        char size_line[32];
        int len = std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
        ok = put(size_line, static_cast<size_t>(len)) && put(d, n) && put("\r\n", 2);
        return ok;
      };
      sink.done = [&] {
        if (!done && ok) ok = put("0\r\n\r\n", 5);
        done = true;
      };
      size_t pieces = 0;
      while (ok && !done) {
        if (!res.content_provider_(pieces++, 0, sink)) ok = false;
      }
      res.content_provider_success_ = ok && done;
      return ok && done && keep;
    }
    size_t end = offset + length;
    size_t at = offset;
    sink.write = [&](const char* d, size_t n) {
      if (!ok) return false;
      n = std::min(n, end - at);
      ok = put(d, n);
      at += n;
      return ok;
    };
    sink.done = [&] { done = true; };
    while (ok && at < end) {
      size_t before = at;
      if (!res.content_provider_(at, end - at, sink) || (at == before && !done)) ok = false;
      if (done) break;
    }
    res.content_provider_success_ = ok && at == end;
    return ok && at == end && keep;
  }

  // ---- start and stop -------------------------------------------------------------------------

  void close_fds() {
    for (int* fd : {&listen_fd, &epoll_fd, &wake_fd, &stop_fd})
      if (*fd >= 0) {
        ::close(*fd);
        *fd = -1;
      }
  }
};

HttpServer::HttpServer(const RouteTable& routes, ServerOptions options)
    : impl_(std::make_unique<Impl>(routes, options)) {}

HttpServer::~HttpServer() { stop(); }

int HttpServer::start(const std::string& host, int port, std::string* error) {
  std::lock_guard<std::mutex> l(impl_->m);
  Impl& im = *impl_;
  if (im.loop_thread.joinable()) {
    if (error) *error = "already serving";
    return -1;
  }
  ignore_sigpipe();
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    im.close_fds();
    return -1;
  };
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string where = host + ":" + std::to_string(port);
  if (::getaddrinfo(host.empty() ? nullptr : host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found)
    return fail("cannot listen on " + where);
  for (addrinfo* a = found; a && im.listen_fd < 0; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    // Quick restarts may reuse the port, but a second program must never share it: no SO_REUSEPORT.
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 1024) == 0)
      im.listen_fd = fd;
    else
      ::close(fd);
  }
  ::freeaddrinfo(found);
  if (im.listen_fd < 0) return fail("cannot listen on " + where);
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  ::getsockname(im.listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int bound = addr.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port)
                                         : ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);

  im.epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  im.wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  im.stop_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (im.epoll_fd < 0 || im.wake_fd < 0 || im.stop_fd < 0) return fail("cannot listen on " + where);
  for (int* fd : {&im.listen_fd, &im.wake_fd, &im.stop_fd}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = fd;
    ::epoll_ctl(im.epoll_fd, EPOLL_CTL_ADD, *fd, &ev);
  }
  // Each connection is a descriptor: stay within the process's limit and keep a reserve for files,
  // the camera and the rest of the program. (The limit is not raised: code elsewhere may still
  // use select(), which breaks on descriptors past 1024.)
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) lim.rlim_cur = 1024;
  const size_t reserve = 256;
  const size_t fds = lim.rlim_cur == RLIM_INFINITY ? SIZE_MAX : static_cast<size_t>(lim.rlim_cur);
  im.max_connections = std::min(im.options.max_connections, fds > 2 * reserve ? fds - reserve : fds / 2);
  im.max_outside = im.max_connections / 2;
  im.accept_paused_until = {};
  im.bound_port = bound;
  im.open = true;
  im.workers_stop = false;
  for (size_t i = 0; i < std::max<size_t>(1, im.options.max_workers); ++i) im.workers.emplace_back([&im] { im.work(); });
  im.loop_thread = std::thread([&im] { guarded("HubGate", "❌ Máy chủ web dừng bất thường: ", [&im] { im.loop(); }); });
  return bound;
}

void HttpServer::stop() {
  std::lock_guard<std::mutex> l(impl_->m);
  Impl& im = *impl_;
  if (!im.loop_thread.joinable()) return;
  im.open = false;
  uint64_t one = 1;
  (void)!::write(im.stop_fd, &one, sizeof one);
  im.loop_thread.join();
  {
    std::lock_guard<std::mutex> jl(im.jobs_m);
    im.workers_stop = true;
  }
  im.jobs_cv.notify_all();
  for (auto& t : im.workers) t.join();
  im.workers.clear();
  {
    std::unique_lock<std::mutex> sl(im.streams_m);
    im.streams_cv.wait(sl, [&im] { return im.streams == 0; });
  }
  {
    std::lock_guard<std::mutex> bl(im.back_m);
    for (auto& c : im.back) im.close_conn(*c);
    im.back.clear();
  }
  im.close_fds();
}

int HttpServer::port() const { return impl_->bound_port; }
bool HttpServer::running() const { return impl_->open && impl_->loop_thread.joinable(); }

}  // namespace somnara
