#pragma once
// A scriptable HTTP service on 127.0.0.1 at a free port. It records every request and answers from
// handlers registered per method and path pattern (ECMAScript regex matched against the whole path);
// unmatched requests get 404. Used in place of Telegram, Gemini and the update server.
#include "common/record.hpp"

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace somnara::testing {

struct FilePart {
  std::string content;
  std::string filename;
  std::string content_type;
};

struct RecordedRequest {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> params;  // query and URL-encoded form fields
  std::multimap<std::string, std::string> headers;
  std::map<std::string, FilePart> parts;           // multipart fields by name
  std::string body;
  std::string remote_addr;

  std::string param(const std::string& name) const;  // first value or ""
  bool has_param(const std::string& name) const;
  std::string header(const std::string& name) const;  // case-insensitive, first value or ""
  // A field from the query, URL-encoded form, multipart or a JSON body, as text.
  std::string field(const std::string& name) const;
  Record json() const;  // body parsed, or null
};

// An answer held back for as long as the test needs, however slow the machine: a fake's handler
// calls the function from waiter() (or answers with it as FakeResponse::hold) and returns once the
// test calls release() or the gate goes, or at the latest after scaled(at_most_s), so that a fault
// which waits for the answer gets it late (and shows) instead of hanging the test.
// Declare the gate after the fake whose handlers wait at it, so that it goes (and releases) first.
class AnswerGate {
 public:
  explicit AnswerGate(double at_most_s = 60);
  ~AnswerGate();
  AnswerGate(const AnswerGate&) = delete;
  AnswerGate& operator=(const AnswerGate&) = delete;
  void release();
  // What a handler calls to wait; it keeps what it needs alive on its own.
  std::function<void()> waiter() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct FakeResponse {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  double delay_s = 0;  // wait before answering
  // Called before answering, outside the service's locks: an AnswerGate's waiter holds the answer
  // until the test releases it.
  std::function<void()> hold;
  static FakeResponse json(const Record& r, int status = 200);
};

class FakeHttpService {
 public:
  using Handler = std::function<FakeResponse(const RecordedRequest&)>;
  FakeHttpService();
  ~FakeHttpService();
  FakeHttpService(const FakeHttpService&) = delete;
  FakeHttpService& operator=(const FakeHttpService&) = delete;

  int port() const { return port_; }
  std::string base_url() const;

  // Later registrations win over earlier ones for the same request.
  void on(const std::string& method, const std::string& path_regex, Handler h);
  void on_json(const std::string& method, const std::string& path_regex, const Record& answer, int status = 200);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_matching(const std::string& path_regex) const;
  size_t request_count() const;
  // Waits until at least n requests were recorded (true) or scaled(timeout_s) runs out (false).
  bool wait_for_requests(size_t n, double timeout_s = 5.0) const;
  void clear();

 private:
  struct Route {
    std::string method;
    std::regex pattern;
    Handler handler;
  };
  void handle(const void* req, void* res);
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::vector<Route> routes_;
  std::vector<RecordedRequest> recorded_;
};

}  // namespace somnara::testing
