#pragma once
// A scripted RTSP peer on one 127.0.0.x address: it records every request it reads and answers
// the n-th request of a connection with the n-th scripted reply (an empty reply: stay silent).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace somnara::testing {

class RtspResponder {
 public:
  RtspResponder(const std::string& ip, int port, std::vector<std::string> replies)
      : replies_(std::move(replies)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 64) == 0;
    if (ok_) thread_ = std::thread([this] { serve(); });
  }
  ~RtspResponder() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  bool ok() const { return ok_; }

  std::vector<std::string> requests() const {
    std::lock_guard<std::mutex> g(m_);
    return requests_;
  }
  int connections() const { return connections_.load(); }
  // Connections the client closed (or that ended) before the responder's own end.
  int closed() const { return closed_.load(); }

 private:
  static bool wait_in(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
  }
  void serve() {
    while (!stop_) {
      if (!wait_in(fd_, 20)) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++connections_;
      std::string buf;
      size_t answered = 0;
      bool open = true;
      while (open && !stop_) {
        if (!wait_in(c, 20)) continue;
        char tmp[2048];
        const ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
        if (n <= 0) break;
        buf.append(tmp, static_cast<size_t>(n));
        for (size_t end; (end = buf.find("\r\n\r\n")) != std::string::npos;) {
          const std::string req = buf.substr(0, end + 4);
          buf.erase(0, end + 4);
          {
            std::lock_guard<std::mutex> g(m_);
            requests_.push_back(req);
          }
          const std::string reply = answered < replies_.size() ? replies_[answered] : std::string();
          ++answered;
          if (!reply.empty() && ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) open = false;
        }
      }
      if (!stop_) ++closed_;
      ::close(c);
    }
  }

  int fd_ = -1;
  bool ok_ = false;
  std::vector<std::string> replies_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0}, closed_{0};
  mutable std::mutex m_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace somnara::testing
