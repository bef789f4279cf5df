#pragma once
// A scripted Gemini on 127.0.0.1 for the verifier's tests: every model answers "ok" unless a test
// gives it another answer (an error, a held answer, a body that is not JSON).
#include "common/base64.hpp"
#include "secondlook/gemini_hybrid_verifier.hpp"

#include "testing/fake_http.hpp"
#include "testing/support.hpp"

#include <opencv2/imgcodecs.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

namespace somnara::testing {

// 39 characters, shaped like a real key so that the shared redaction knows it too.
inline const std::string kGeminiKey = "AIzaSyTestKey0123456789abcdefghijklmnopq";

inline Record gemini_answer(const std::string& text) {
  Record part{{"text", text}};
  Record content{{"role", "model"}, {"parts", Record::array({part})}};
  Record candidate{{"content", content}};
  return Record{{"candidates", Record::array({candidate})}};
}

// A picture as the fake received it (JPEG bytes).
inline cv::Mat decode_jpeg(const std::string& jpeg) {
  return cv::imdecode(std::vector<uchar>(jpeg.begin(), jpeg.end()), cv::IMREAD_COLOR);
}

inline FakeResponse gemini_error(int code, const std::string& status, const std::string& message,
                                 const std::string& reason = "") {
  Record err{{"code", code}, {"message", message}, {"status", status}};
  if (!reason.empty())
    err["details"] = Record::array({Record{{"@type", "type.googleapis.com/google.rpc.ErrorInfo"}, {"reason", reason}}});
  return FakeResponse::json(Record{{"error", err}}, code);
}

class FakeGemini {
 public:
  using Script = std::function<FakeResponse(const RecordedRequest&)>;

  FakeGemini() {
    service.on("POST", "/v1beta/models/[^/]+:generateContent", [this](const RecordedRequest& r) {
      const std::string model = model_of(r.path);
      std::lock_guard<std::mutex> g(m_);
      if (auto it = per_model_.find(model); it != per_model_.end()) return it->second(r);
      if (all_) return all_(r);
      return FakeResponse::json(gemini_answer("ok"));
    });
  }

  // Answers of one model, or of every model without an answer of its own.
  void set(const std::string& model, Script s) {
    std::lock_guard<std::mutex> g(m_);
    per_model_[model] = std::move(s);
  }
  void set(const std::string& model, FakeResponse r) {
    set(model, [r](const RecordedRequest&) { return r; });
  }
  void set_all(Script s) {
    std::lock_guard<std::mutex> g(m_);
    per_model_.clear();
    all_ = std::move(s);
  }
  void set_all(FakeResponse r) {
    set_all([r](const RecordedRequest&) { return r; });
  }
  void answer_json(const Record& answer) { set_all(FakeResponse::json(gemini_answer(answer.dump()))); }
  void answer_text(const std::string& text) { set_all(FakeResponse::json(gemini_answer(text))); }

  static std::string model_of(const std::string& path) {
    static const std::regex re("/v1beta/models/([^/:]+):generateContent");
    std::smatch m;
    return std::regex_match(path, m, re) ? m[1].str() : std::string();
  }
  // The models asked, in order.
  std::vector<std::string> models() const {
    std::vector<std::string> out;
    for (const auto& r : service.requests()) out.push_back(model_of(r.path));
    return out;
  }

  // A configuration pointing at this service.
  Record config(Record extra = Record::object(), const std::string& key = kGeminiKey) const {
    Record c{{"gemini_api_key", key}, {"gemini_api_base_url", service.base_url()}};
    for (auto& [k, v] : extra.items()) c[k] = v;
    return c;
  }

 private:
  std::mutex m_;
  std::map<std::string, Script> per_model_;
  Script all_;

 public:
  // Declared after the scripts its handler runs, so it stops (and waits for a request still being
  // answered) before they are destroyed.
  FakeHttpService service;
};

// Options for a verifier whose probe does not start during the test (unless it asks for one).
inline GeminiOptions quiet_options(std::shared_ptr<Clock> clock = nullptr) {
  return GeminiOptions{.clock = std::move(clock), .request_timeout_s = scaled(5), .probe_delay_s = 3600};
}

}  // namespace somnara::testing

namespace somnara::testing {

inline std::string base64_decode(const std::string& in) { return base64_decoded(in).value_or(std::string()); }

// The parts of a recorded request: ("image", jpeg bytes) or ("text", text), in order.
inline std::vector<std::pair<std::string, std::string>> request_parts(const RecordedRequest& r) {
  std::vector<std::pair<std::string, std::string>> out;
  const Record body = r.json();
  for (const Record& p : body["contents"][0]["parts"]) {
    if (p.contains("inline_data"))
      out.emplace_back("image", base64_decode(p["inline_data"]["data"].get<std::string>()));
    else
      out.emplace_back("text", p["text"].get<std::string>());
  }
  return out;
}

}  // namespace somnara::testing
