#include "testing/fake_http.hpp"

#include "common/ascii.hpp"
#include "testing/support.hpp"

#include <httplib.h>

#include <chrono>
#include <stdexcept>

namespace somnara::testing {

std::string RecordedRequest::param(const std::string& name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

bool RecordedRequest::has_param(const std::string& name) const { return params.count(name) > 0; }

std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (ascii_iequals(k, name)) return v;
  return {};
}

std::string RecordedRequest::field(const std::string& name) const {
  if (has_param(name)) return param(name);
  auto it = parts.find(name);
  if (it != parts.end()) return it->second.content;
  Record j = json();
  if (j.is_object() && j.contains(name)) {
    const Record& v = j[name];
    return v.is_string() ? v.get<std::string>() : v.dump();
  }
  return {};
}

Record RecordedRequest::json() const {
  try {
    return Record::parse(body);
  } catch (...) {
    return nullptr;
  }
}

FakeResponse FakeResponse::json(const Record& r, int status) {
  FakeResponse f;
  f.status = status;
  f.body = dump_compact(r);
  return f;
}

struct AnswerGate::State {
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
  double at_most_s = 0;
};

AnswerGate::AnswerGate(double at_most_s) : state_(std::make_shared<State>()) { state_->at_most_s = scaled(at_most_s); }

AnswerGate::~AnswerGate() { release(); }

void AnswerGate::release() {
  {
    std::lock_guard<std::mutex> l(state_->m);
    state_->released = true;
  }
  state_->cv.notify_all();
}

std::function<void()> AnswerGate::waiter() const {
  return [state = state_] {
    std::unique_lock<std::mutex> l(state->m);
    state->cv.wait_for(l, std::chrono::duration<double>(state->at_most_s), [&] { return state->released; });
  };
}

FakeHttpService::FakeHttpService() : server_(std::make_unique<httplib::Server>()) {
  auto h = [this](const httplib::Request& req, httplib::Response& res) { handle(&req, &res); };
  server_->Get(".*", h);
  server_->Post(".*", h);
  server_->Put(".*", h);
  server_->Delete(".*", h);
  server_->Patch(".*", h);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake HTTP service: cannot bind");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeHttpService::~FakeHttpService() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeHttpService::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeHttpService::on(const std::string& method, const std::string& path_regex, Handler h) {
  std::lock_guard<std::mutex> l(m_);
  routes_.push_back({method, std::regex(path_regex), std::move(h)});
}

void FakeHttpService::on_json(const std::string& method, const std::string& path_regex, const Record& answer,
                              int status) {
  on(method, path_regex, [answer, status](const RecordedRequest&) { return FakeResponse::json(answer, status); });
}

void FakeHttpService::handle(const void* rq, void* rs) {
  const auto& req = *static_cast<const httplib::Request*>(rq);
  auto& res = *static_cast<httplib::Response*>(rs);
  RecordedRequest r;
  r.method = req.method;
  r.path = req.path;
  for (const auto& [k, v] : req.params) r.params.emplace(k, v);
  for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
  for (const auto& [k, f] : req.files) r.parts[k] = FilePart{f.content, f.filename, f.content_type};
  r.body = req.body;
  r.remote_addr = req.remote_addr;
  Handler handler;
  {
    std::lock_guard<std::mutex> l(m_);
    recorded_.push_back(r);
    for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
      if (it->method == r.method && std::regex_match(r.path, it->pattern)) {
        handler = it->handler;
        break;
      }
    }
  }
  cv_.notify_all();
  FakeResponse out;
  if (handler) {
    out = handler(r);
  } else {
    out.status = 404;
    out.body = R"({"ok":false,"error_code":404,"description":"Not Found"})";
  }
  if (out.hold) out.hold();
  if (out.delay_s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(out.delay_s));
  res.status = out.status;
  res.set_content(out.body, out.content_type.c_str());
}

std::vector<RecordedRequest> FakeHttpService::requests() const {
  std::lock_guard<std::mutex> l(m_);
  return recorded_;
}

std::vector<RecordedRequest> FakeHttpService::requests_matching(const std::string& path_regex) const {
  std::regex re(path_regex);
  std::vector<RecordedRequest> out;
  std::lock_guard<std::mutex> l(m_);
  for (const auto& r : recorded_)
    if (std::regex_match(r.path, re)) out.push_back(r);
  return out;
}

size_t FakeHttpService::request_count() const {
  std::lock_guard<std::mutex> l(m_);
  return recorded_.size();
}

bool FakeHttpService::wait_for_requests(size_t n, double timeout_s) const {
  std::unique_lock<std::mutex> l(m_);
  return cv_.wait_for(l, std::chrono::duration<double>(scaled(timeout_s)), [&] { return recorded_.size() >= n; });
}

void FakeHttpService::clear() {
  std::lock_guard<std::mutex> l(m_);
  recorded_.clear();
}

}  // namespace somnara::testing
