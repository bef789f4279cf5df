// The verifier against a scripted Gemini: rotation, error classes, key health, key tests, requests.
#include "fake_gemini.hpp"

#include "secondlook/gemini_hybrid_verifier.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

using namespace somnara;
using namespace somnara::testing;

namespace {

std::vector<std::string> pool(std::initializer_list<int> positions) {
  std::vector<std::string> out;
  for (int p : positions) out.emplace_back(FREE_MODEL_POOL[static_cast<size_t>(p)]);
  return out;
}

struct Fixture {
  FakeGemini gemini;
  TempDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::unique_ptr<GeminiHybridVerifier> make(Record extra = Record::object(), GeminiOptions o = {}) {
    if (!o.clock) o = quiet_options(clock);
    return std::make_unique<GeminiHybridVerifier>(gemini.config(std::move(extra)), dir.path(), o);
  }
};

}  // namespace

TEST(GeminiPool, RotationStartsOneFurtherEachCall) {
  for (const char* configured : {"gemini-2.5-flash", "gemini-3.5-flash"}) {
    Fixture f;
    auto v = f.make({{"gemini_model", configured}});
    for (int call = 0; call < 6; ++call) {
      f.gemini.service.clear();
      EXPECT_EQ(v->_call_gemini_resilient({.contents = "hi", .call_type = "health_probe"}), "ok");
      ASSERT_EQ(f.gemini.models().size(), 1u);
      EXPECT_EQ(f.gemini.models()[0], FREE_MODEL_POOL[static_cast<size_t>(call % 5)]) << configured << " call " << call;
    }
  }
}

TEST(GeminiPool, ModelOutsideThePoolComesFirstAndKeepsTheRotation) {
  Fixture f;
  auto v = f.make({{"gemini_model", "my-tuned-model"}});
  f.gemini.set_all(gemini_error(429, "RESOURCE_EXHAUSTED", "Quota exceeded"));
  EXPECT_THROW(v->_call_gemini_resilient({.contents = "hi", .call_type = "health_probe"}), GeminiError);
  std::vector<std::string> want{"my-tuned-model"};
  for (auto m : pool({0, 1, 2})) want.push_back(m);
  EXPECT_EQ(f.gemini.models(), want);
  EXPECT_EQ(v->rr_index(), 0);
}

TEST(GeminiPool, CoolingModelsGoToTheEndAndAtMostFourAreTried) {
  Fixture f;
  auto v = f.make();
  f.gemini.set(std::string(FREE_MODEL_POOL[1]), gemini_error(503, "UNAVAILABLE", "The model is overloaded."));
  for (int call = 0; call < 5; ++call) v->_call_gemini_resilient({.contents = "hi", .call_type = "health_probe"});
  ASSERT_GT(v->model_cooldown_until(std::string(FREE_MODEL_POOL[1])), f.clock->now());
  ASSERT_EQ(v->rr_index(), 0);

  // The second model of the rotation is cooling: the other four are tried, in rotated order.
  f.gemini.set_all(gemini_error(503, "UNAVAILABLE", "The model is overloaded."));
  f.gemini.service.clear();
  EXPECT_THROW(v->_call_gemini_resilient({.contents = "hi", .call_type = "health_probe"}), GeminiError);
  EXPECT_EQ(f.gemini.models(), pool({0, 2, 3, 4}));

  // All five cooling: still the first four of the rotation (now starting at position 1).
  f.gemini.service.clear();
  EXPECT_THROW(v->_call_gemini_resilient({.contents = "hi", .call_type = "health_probe"}), GeminiError);
  EXPECT_EQ(f.gemini.models(), pool({1, 2, 3, 4}));
}

TEST(GeminiPool, ErrorClassesSetCooldownsAndKeyHealth) {
  struct Case {
    FakeResponse error;
    double cooldown;       // of the first model; 0: none
    std::string log_part;  // "" : no fallback line
    size_t requests;       // in the call
    bool raises;
    std::string key_health;
  };
  const std::string quota_line = "chạm hạn mức Free", busy_line = "đang bận (503/500)";
  const std::vector<Case> cases = {
      {gemini_error(429, "RESOURCE_EXHAUSTED", "Quota exceeded for metric generate_content_free_tier_requests, "
                                               "limit: GenerateRequestsPerDayPerProjectPerModel-FreeTier"),
       1800, quota_line, 2, false, "valid"},
      {gemini_error(429, "RESOURCE_EXHAUSTED", "Resource has been exhausted (e.g. check quota)."), 65, quota_line, 2,
       false, "valid"},
      {gemini_error(503, "UNAVAILABLE", "The model is overloaded. Please try again later."), 45, busy_line, 2, false,
       "valid"},
      {gemini_error(404, "NOT_FOUND", "models/x is not found for API version v1beta"), 86400, "", 2, false, "valid"},
      {FakeResponse{.status = 500, .body = "<html>Internal error</html>", .content_type = "text/html"}, 45, busy_line,
       2, false, "valid"},
      // A bad request ends the call at once but says nothing about the key.
      {gemini_error(400, "INVALID_ARGUMENT", "Request contains an invalid argument."), 0, "", 1, true, "valid"},
      {gemini_error(400, "INVALID_ARGUMENT", "API key not valid. Please pass a valid API key.", "API_KEY_INVALID"), 0,
       "", 1, true, "expired_or_invalid"},
      {gemini_error(403, "PERMISSION_DENIED", "Permission denied."), 0, "", 1, true, "expired_or_invalid"},
      {FakeResponse{.status = 200, .body = "not json", .content_type = "text/plain"}, 0, "", 1, true, "valid"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    Fixture f;
    auto v = f.make();
    f.gemini.set(std::string(FREE_MODEL_POOL[0]), c.error);
    LogCapture logs;
    bool raised = false;
    try {
      v->_call_gemini_resilient({.contents = "hi", .call_type = "health_probe"});
    } catch (const GeminiError&) {
      raised = true;
    }
    SCOPED_TRACE("case " + std::to_string(i));
    EXPECT_EQ(raised, c.raises);
    EXPECT_EQ(f.gemini.service.request_count(), c.requests);
    const double until = v->model_cooldown_until(std::string(FREE_MODEL_POOL[0]));
    EXPECT_DOUBLE_EQ(c.cooldown == 0 ? 0.0 : until - f.clock->now(), c.cooldown);
    EXPECT_EQ(logs.lines().size(), c.log_part.empty() ? 0u : 1u);
    if (!c.log_part.empty()) {
      EXPECT_TRUE(logs.contains("[SecondLook] 🔄 Model gemini-2.5-flash " + c.log_part));
    }
    EXPECT_EQ(v->key_health(), c.key_health);
    EXPECT_EQ(v->is_ready(), c.key_health != "expired_or_invalid");
  }
}

TEST(GeminiPool, FourQuotaRefusalsRaiseTheFourth) {
  Fixture f;
  auto v = f.make();
  int n = 0;
  std::mutex m;
  // A quota refusal that also names an invalid key is still a quota refusal.
  f.gemini.set_all([&](const RecordedRequest&) {
    std::lock_guard<std::mutex> g(m);
    return gemini_error(429, "RESOURCE_EXHAUSTED", "quota refusal #" + std::to_string(++n), "API_KEY_INVALID");
  });
  try {
    v->_call_gemini_resilient({.contents = "hi", .call_type = "health_probe"});
    FAIL() << "no error";
  } catch (const GeminiError& e) {
    EXPECT_EQ(std::string(e.what()), "HTTP 429 RESOURCE_EXHAUSTED: quota refusal #4 [API_KEY_INVALID]");
  }
  EXPECT_EQ(f.gemini.service.request_count(), 4u);
  EXPECT_EQ(v->key_health(), "quota_exceeded");
  EXPECT_EQ(v->key_health_label(), "⚠️ Tạm hết Quota Free (Đang chờ hồi)");
  EXPECT_EQ(v->status_text(), "Các model trong Pool đang chờ hồi Quota");
  EXPECT_EQ(v->error_detail(), "HTTP 429 RESOURCE_EXHAUSTED: quota refusal #4 [API_KEY_INVALID]");
  EXPECT_TRUE(v->is_ready());
}

TEST(GeminiPool, PerDayQuotaFallsBackToTheNextModel) {
  Fixture f;
  auto v = f.make();
  f.gemini.set("gemini-2.5-flash", gemini_error(429, "RESOURCE_EXHAUSTED", "Quota exceeded: PerDay limit"));
  EXPECT_EQ(v->_call_gemini_resilient({.contents = "hi", .call_type = "alert_verify"}), "ok");
  EXPECT_EQ(f.gemini.models(), pool({0, 1}));
  EXPECT_EQ(v->key_health_label(), "✅ API Còn Hạn • Hoạt động tốt (gemini-2.5-flash-lite)");
  EXPECT_EQ(v->error_detail(), "");
  const Record usage = v->get_usage_stats();
  EXPECT_EQ(usage["healthy_models_count"], 4);
  EXPECT_EQ(usage["calls_today"], 1);
  EXPECT_EQ(usage["calls_by_type"]["alert_verify"], 1);
  EXPECT_EQ(usage["active_model"], "gemini-2.5-flash-lite");
}

TEST(GeminiRequest, CarriesModelKeyPartsAndSettings) {
  Fixture f;
  auto v = f.make();
  const std::string jpeg("\xff\xd8\xff\x01\x02", 5);
  v->_call_gemini_resilient({.contents = {GeminiPart::image(jpeg), GeminiPart::text("nhìn bé")},
                             .call_type = "alert_verify",
                             .json_mode = true,
                             .temperature = 0.05});
  v->_call_gemini_resilient({.contents = "chỉ chữ", .call_type = "health_probe", .json_mode = false});
  const auto reqs = f.gemini.service.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/v1beta/models/gemini-2.5-flash:generateContent");
  EXPECT_EQ(reqs[1].path, "/v1beta/models/gemini-2.5-flash-lite:generateContent");
  for (const auto& r : reqs) {
    EXPECT_EQ(r.header("x-goog-api-key"), kGeminiKey);
    EXPECT_TRUE(r.params.empty());
  }
  const Record b0 = reqs[0].json();
  EXPECT_EQ(b0["contents"].size(), 1u);
  EXPECT_EQ(b0["contents"][0]["role"], "user");
  const Record& parts = b0["contents"][0]["parts"];
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0]["inline_data"]["mime_type"], "image/jpeg");
  EXPECT_EQ(parts[0]["inline_data"]["data"], "/9j/AQI=");
  EXPECT_EQ(parts[1]["text"], "nhìn bé");
  EXPECT_EQ(b0["generationConfig"]["responseMimeType"], "application/json");
  EXPECT_DOUBLE_EQ(b0["generationConfig"]["temperature"].get<double>(), 0.05);
  const Record b1 = reqs[1].json();
  EXPECT_EQ(b1["contents"][0]["parts"], Record::array({Record{{"text", "chỉ chữ"}}}));
  EXPECT_EQ(b1["generationConfig"]["responseMimeType"], "text/plain");
}

TEST(GeminiRequest, HeldAnswerPastTheLimitIsATimeOut) {
  FakeGemini gemini;
  TempDir dir;
  GeminiOptions o = quiet_options(std::make_shared<ManualClock>());
  o.request_timeout_s = 0.4;
  GeminiHybridVerifier v(gemini.config(), dir.path(), o);
  AnswerGate late;  // the answer comes only when the test ends
  gemini.set_all(FakeResponse{.status = 200, .body = gemini_answer("late").dump(), .hold = late.waiter()});
  try {
    v._call_gemini_resilient({.contents = "hi", .call_type = "health_probe"});
    FAIL() << "no error";
  } catch (const GeminiError& e) {
    EXPECT_EQ(std::string(e.what()), "Gemini: hết thời gian chờ phản hồi");
  }
  EXPECT_EQ(gemini.service.request_count(), 1u);  // not a quota or busy answer: no other model
  EXPECT_EQ(v.get_usage_stats()["calls_today"], 0);
}

TEST(GeminiRequest, DeadServiceIsAConnectionFailureWithoutNumbers) {
  TempDir dir;
  const Record config{{"gemini_api_key", kGeminiKey},
                      {"gemini_api_base_url", "http://127.0.0.1:" + std::to_string(free_port())}};
  GeminiHybridVerifier v(config, dir.path(), quiet_options(std::make_shared<ManualClock>()));
  try {
    v._call_gemini_resilient({.contents = "hi", .call_type = "health_probe"});
    FAIL() << "no error";
  } catch (const GeminiError& e) {
    EXPECT_EQ(std::string(e.what()), "Gemini: không kết nối được máy chủ");
  }
  EXPECT_EQ(v.key_health(), "valid");
  EXPECT_EQ(v.key_health_label(), "⚠️ Máy chủ AI đang bận tạm thời");
}

TEST(GeminiSetup, KeyLengthsAndSources) {
  FakeGemini gemini;
  TempDir dir;
  struct Case {
    Record key;
    const char* env;
    std::string want_key_health;
    bool ready;
    bool probed;
  };
  const std::vector<Case> cases = {
      {"abcdefghi", nullptr, "missing", false, false},
      {"abcdefghij", nullptr, "valid", false, true},  // probed and answered, but too short to use
      {"abcdefghijk", nullptr, "valid", true, true},
      {"   ", "AIzaSyFromTheEnvironment0123456789abcde", "missing", false, false},
      {"", "AIzaSyFromTheEnvironment0123456789abcde", "valid", true, true},
  };
  for (const Case& c : cases) {
    if (c.env) ::setenv("GEMINI_API_KEY", c.env, 1);
    gemini.service.clear();
    Record config{{"gemini_api_key", c.key}, {"gemini_api_base_url", gemini.service.base_url()}};
    GeminiHybridVerifier v(config, dir.path(), {.request_timeout_s = 5, .probe_delay_s = 0.05});
    if (c.probed) {
      EXPECT_TRUE(wait_until([&] { return v.key_health() != "checking"; })) << c.key;
      ASSERT_EQ(gemini.service.request_count(), 1u) << c.key;
      EXPECT_EQ(gemini.service.requests()[0].header("x-goog-api-key"), c.env && c.key == "" ? std::string(c.env) : c.key.get<std::string>());
    } else {
      EXPECT_EQ(v.status_text(), "Chưa cấu hình API Key");
      EXPECT_EQ(v.key_health_label(), "Chưa gắn API Key");
    }
    EXPECT_EQ(v.key_health(), c.want_key_health) << c.key;
    EXPECT_EQ(v.is_ready(), c.ready) << c.key;
    EXPECT_EQ(v.get_status()["has_api_key"], c.ready) << c.key;
    v.stop();
    if (!c.probed) {
      EXPECT_EQ(gemini.service.request_count(), 0u) << c.key;
    }
    ::unsetenv("GEMINI_API_KEY");
  }
}

TEST(GeminiSetup, ElevenCharacterKeyIsReadyWhileChecking) {
  Fixture f;
  auto v = std::make_unique<GeminiHybridVerifier>(f.gemini.config({}, "abcdefghijk"), f.dir.path(), quiet_options());
  EXPECT_EQ(v->key_health(), "checking");
  EXPECT_EQ(v->key_health_label(), "Đang kiểm tra hạn API...");
  EXPECT_TRUE(v->is_ready());
}

TEST(GeminiSetup, ProfileAndSwitches) {
  Fixture f;
  struct Case {
    Record extra;
    int64_t age;
    bool enabled, verify, moments;
    std::string name;
  };
  const std::vector<Case> cases = {
      {Record::object(), 3, true, true, true, "Bé Yêu"},
      {{{"baby_age_months", 4.8}, {"baby_name", " Na "}}, 4, true, true, true, " Na "},
      {{{"baby_age_months", "5"}, {"gemini_enabled", nullptr}}, 5, false, true, true, "Bé Yêu"},
      {{{"gemini_verify_alerts", nullptr}, {"gemini_filter_moments", 0}}, 3, true, false, false, "Bé Yêu"},
      {{{"gemini_enabled", "false"}}, 3, true, true, true, "Bé Yêu"},  // a non-empty text is true
      // A hand-edited age outside the months the pages know is brought to the nearer end.
      {{{"baby_age_months", -2}, {"baby_name", ""}}, 0, true, true, true, "Bé Yêu"},
      {{{"baby_age_months", 5000}}, 240, true, true, true, "Bé Yêu"},
  };
  for (const Case& c : cases) {
    auto v = f.make(c.extra);
    EXPECT_EQ(v->baby_age_months(), c.age) << c.extra.dump();
    EXPECT_EQ(v->enabled(), c.enabled) << c.extra.dump();
    EXPECT_EQ(v->verify_alerts_enabled(), c.verify) << c.extra.dump();
    EXPECT_EQ(v->filter_moments_enabled(), c.moments) << c.extra.dump();
    EXPECT_EQ(v->baby_name(), c.name);
    EXPECT_EQ(v->is_ready(), c.enabled);
  }
}

TEST(GeminiSetup, ProbeAfterConstructionAndRepeatedConfig) {
  Fixture f;
  GeminiOptions o{.request_timeout_s = 5};  // the real 0.5 s probe delay
  GeminiHybridVerifier v(f.gemini.config(), f.dir.path(), o);
  EXPECT_EQ(v.key_health(), "checking");
  ASSERT_TRUE(wait_until([&] { return v.key_health() == "valid"; }));
  EXPECT_EQ(f.gemini.service.request_count(), 1u);
  EXPECT_EQ(v.get_usage_stats()["calls_by_type"]["health_probe"], 1);

  // Same key after a recorded answer: nothing new.
  v.update_config(f.gemini.config());
  EXPECT_EQ(v.key_health(), "valid");

  // Same key while still checking: a second probe.
  FakeGemini held;
  AnswerGate answers;  // still checking until the test ends
  held.set_all(FakeResponse{.status = 200, .body = gemini_answer("ok").dump(), .hold = answers.waiter()});
  GeminiHybridVerifier w(held.config(), f.dir.path(), {.request_timeout_s = 600, .probe_delay_s = 0.05});
  w.update_config(held.config());
  EXPECT_TRUE(held.service.wait_for_requests(2));
  w.stop();
  v.stop();
  EXPECT_EQ(f.gemini.service.request_count(), 1u);
}

TEST(GeminiSetup, StopEndsAProbeWhoseAnswerIsHeld) {
  FakeGemini gemini;
  TempDir dir;
  AnswerGate probe_answer;  // held until the test ends: a stop that waited for it would not return
  gemini.set_all(FakeResponse{.status = 200, .body = gemini_answer("ok").dump(), .hold = probe_answer.waiter()});
  GeminiHybridVerifier v(gemini.config(), dir.path(), {.request_timeout_s = 600, .probe_delay_s = 0});
  ASSERT_TRUE(gemini.service.wait_for_requests(1));
  const auto t0 = std::chrono::steady_clock::now();
  v.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::duration<double>(scaled(10)));
  EXPECT_EQ(v.key_health(), "checking");
}

TEST(GeminiStatusRecord, KeysInOrderAndTexts) {
  Fixture f;
  auto v = f.make();
  std::vector<std::string> keys;
  const Record status = v->get_status();
  for (auto& [k, val] : status.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ready", "enabled", "has_api_key", "verify_alerts", "filter_moments", "model",
                                            "key_health", "key_health_label", "last_checked_at", "error_detail", "usage",
                                            "tracking_audit", "status_text", "last_consultation"}));
  EXPECT_EQ(v->get_status()["status_text"], "Đang kiểm tra hạn API...");
  EXPECT_EQ(v->get_status()["last_consultation"]["summary_vi"], "Chưa có yêu cầu đánh giá mới.");

  const Record result = v->test_connection();
  EXPECT_EQ(result["success"], true);
  EXPECT_EQ(result["message"],
            "✅ API Google Còn Hạn! Đang kích hoạt Pool 5 Model Flash miễn phí (Đã gọi 1 lần hôm nay).");
  EXPECT_EQ(result["key_health"], "valid");
  EXPECT_EQ(result["last_checked_at"], format_local(f.clock->now(), "%H:%M:%S"));
  EXPECT_EQ(v->get_status()["status_text"], "Sẵn sàng (5/5 Model Free sẵn sàng)");
  EXPECT_EQ(v->get_status()["model"], "gemini-2.5-flash");

  // Not ready (switched off): the status says so whatever the stored text holds.
  v->update_config(f.gemini.config({{"gemini_enabled", false}}));
  EXPECT_EQ(v->get_status()["status_text"], "Chưa nhập Gemini API Key");
  EXPECT_EQ(v->get_status()["ready"], false);
}

TEST(GeminiKeyTest, WrongNewKeyLeavesTheLiveKeyAlone) {
  Fixture f;
  auto v = f.make();
  v->_call_gemini_resilient({.contents = "hi", .call_type = "health_probe"});
  const std::string typed = "AIzaSyTypedWrong0123456789abcdefghijklmn";
  f.gemini.set_all([&](const RecordedRequest& r) {
    if (r.header("x-goog-api-key") == typed)
      return gemini_error(400, "INVALID_ARGUMENT", "API key not valid: " + typed, "API_KEY_INVALID");
    return FakeResponse::json(gemini_answer("ok"));
  });
  f.gemini.service.clear();
  const Record before = v->get_usage_stats();
  const std::string label_before = v->key_health_label();
  const int rr_before = v->rr_index();
  const Record result = v->test_connection(typed);
  EXPECT_EQ(result["success"], false);
  EXPECT_EQ(result["key_health"], "expired_or_invalid");
  EXPECT_EQ(result["error"].get<std::string>().rfind("❌ API Key Hết Hạn / Không hợp lệ: HTTP 400 INVALID_ARGUMENT", 0), 0u)
      << result["error"];
  EXPECT_EQ(result["error"].get<std::string>().find(typed), std::string::npos);
  // The live key is untouched.
  EXPECT_TRUE(v->is_ready());
  EXPECT_EQ(v->key_health(), "valid");
  EXPECT_EQ(v->key_health_label(), label_before);
  EXPECT_EQ(v->get_usage_stats()["calls_today"], before["calls_today"]);
  EXPECT_EQ(v->rr_index(), rr_before);
  ASSERT_EQ(f.gemini.service.request_count(), 1u);
  EXPECT_EQ(f.gemini.service.requests()[0].header("x-goog-api-key"), typed);
  EXPECT_EQ(f.gemini.service.requests()[0].path.find(typed), std::string::npos);
  // The live key still works.
  EXPECT_EQ(v->_call_gemini_resilient({.contents = "hi", .call_type = "health_probe"}), "ok");

  // A good new key answers with the live counters and leaves them as they were.
  const std::string good = "AIzaSyTypedGood01234567890abcdefghijklmn";
  const Record ok = v->test_connection(good);
  EXPECT_EQ(ok["success"], true);
  EXPECT_EQ(ok["key_health"], "valid");
  EXPECT_EQ(ok["usage"]["calls_today"], 2);
}

TEST(GeminiKeyTest, RefusalsBeforeAnyRequest) {
  Fixture f;
  auto v = f.make();
  EXPECT_EQ(v->test_connection("short"), (Record{{"success", false}, {"error", "API Key không hợp lệ hoặc để trống."}}));
  EXPECT_EQ(v->key_health(), "checking");  // a typed key that is not the live one changes nothing
  EXPECT_EQ(f.gemini.service.request_count(), 0u);

  GeminiOptions o = quiet_options();
  o.client_support = false;
  GeminiHybridVerifier without(f.gemini.config(), f.dir.path(), o);
  EXPECT_EQ(without.test_connection(),
            (Record{{"success", false}, {"error", "Chưa cài đặt thư viện kết nối Gemini."}}));
  EXPECT_FALSE(without.is_ready());
  try {
    without._call_gemini_resilient({.contents = "hi", .call_type = "health_probe"});
    FAIL() << "no error";
  } catch (const GeminiError& e) {
    EXPECT_EQ(std::string(e.what()), "Chưa khởi tạo được Gemini Client.");
  }
  EXPECT_EQ(without.key_health(), "checking");
  EXPECT_EQ(without.get_status()["status_text"], "Chưa nhập Gemini API Key");
  EXPECT_EQ(f.gemini.service.request_count(), 0u);
}

// The key is echoed back by the service in several ways; none of it may reach a log, a stored text,
// a result or a request path.
TEST(GeminiSecrets, KeyNeverLeavesTheHeader) {
  for (const std::string& key : {kGeminiKey, std::string("plain-secret-key-0123456789")}) {
    FakeGemini gemini;
    TempDir dir;
    LogCapture logs;
    GeminiHybridVerifier v(gemini.config({}, key), dir.path(), quiet_options(std::make_shared<ManualClock>()));
    gemini.set_all(gemini_error(503, "UNAVAILABLE", "overloaded for key " + key));
    std::string raised;
    try {
      v._call_gemini_resilient({.contents = "hi", .call_type = "health_probe"});
    } catch (const GeminiError& e) {
      raised = e.what();
    }
    gemini.set_all(gemini_error(400, "INVALID_ARGUMENT", "API key not valid: " + key, "API_KEY_INVALID"));
    const Record tested = v.test_connection();
    const std::string status = v.get_status().dump();
    EXPECT_FALSE(raised.empty());
    for (const std::string& text : {raised, tested.dump(), status, v.error_detail()})
      EXPECT_EQ(text.find(key), std::string::npos) << text;
    for (const std::string& line : logs.lines()) EXPECT_EQ(line.find(key), std::string::npos) << line;
    for (const auto& r : gemini.service.requests()) {
      EXPECT_EQ(r.path.find(key), std::string::npos);
      EXPECT_TRUE(r.params.empty());
      EXPECT_EQ(r.body.find(key), std::string::npos);
    }
    EXPECT_EQ(v.key_health(), "expired_or_invalid");
  }
}

// Probe threads race configuration changes, status reads and requests (run under the sanitizers).
TEST(GeminiConcurrency, ProbesConfigStatusAndRequestsTogether) {
  FakeGemini gemini;
  TempDir dir;
  GeminiHybridVerifier v(gemini.config(), dir.path(), {.request_timeout_s = 5, .probe_delay_s = 0.01});
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) {
      v.update_config(gemini.config({{"baby_name", "Na " + std::to_string(i)}},
                                    i % 2 ? kGeminiKey : "AIzaSyOther0123456789abcdefghijklmnopqrs"));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  threads.emplace_back([&] {
    while (!done) (void)v.get_status();
  });
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        try {
          v._call_gemini_resilient({.contents = "hi", .call_type = "alert_verify"});
        } catch (const GeminiError&) {
        }
      }
    });
  for (size_t i = 0; i < threads.size(); ++i)
    if (i != 1) threads[i].join();
  done = true;
  threads[1].join();
  v.stop();
  EXPECT_GE(v.get_usage_stats()["calls_by_type"]["alert_verify"].get<int>(), 20);
}
