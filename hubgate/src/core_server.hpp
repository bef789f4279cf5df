#pragma once
// The HTTP server under the route table (internal to hubgate).
#include "hubgate/app.hpp"
#include "hubgate/routes.hpp"

#include <memory>
#include <string>

namespace somnara {

class HttpServer {
 public:
  HttpServer(const RouteTable& routes, ServerOptions options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and serves on a thread of its own. Port 0 picks a free port. Returns the bound port, or
  // -1 with the reason in *error.
  int start(const std::string& host, int port, std::string* error);
  // Stops accepting, ends open streams and waits for every connection thread.
  void stop();
  int port() const;
  bool running() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace somnara
