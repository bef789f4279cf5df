// Usage counters and the daily usage file, driven by a manual clock (TZ is fixed by the test main).
#include "fake_gemini.hpp"

#include "common/json_file.hpp"
#include "secondlook/gemini_hybrid_verifier.hpp"

#include <gtest/gtest.h>

using namespace somnara;
using namespace somnara::testing;

namespace {

struct Usage {
  FakeGemini gemini;
  TempDir dir;
  std::shared_ptr<ManualClock> clock;
  std::unique_ptr<GeminiHybridVerifier> v;
  explicit Usage(double wall = local_epoch(2027, 3, 14, 14, 0, 0)) : clock(std::make_shared<ManualClock>(wall)) {}
  GeminiHybridVerifier& make() {
    v = std::make_unique<GeminiHybridVerifier>(gemini.config(), dir.path(), quiet_options(clock));
    return *v;
  }
  void call(const std::string& type) { v->_call_gemini_resilient({.contents = "hi", .call_type = type}); }
  Record file() const { return read_json_file(dir / "logs/gemini_usage.json").value; }
};

}  // namespace

TEST(GeminiUsage, WindowsOfTheStatistics) {
  Usage u;
  auto& v = u.make();
  Record s = v.get_usage_stats();
  EXPECT_EQ(s["calls_last_1h"], 0);
  EXPECT_EQ(s["seconds_since_last_call"].get<double>(), 999.0);
  u.call("alert_verify");
  struct Step {
    double advance;
    int m1, m10, h1;
    double since;
  };
  for (const Step& st : std::vector<Step>{{60, 1, 1, 1, 60.0}, {0.5, 0, 1, 1, 60.5}, {4939.5, 0, 0, 1, 5000.0}}) {
    u.clock->advance(st.advance);
    s = v.get_usage_stats();
    EXPECT_EQ(s["calls_last_1m"], st.m1) << st.since;
    EXPECT_EQ(s["calls_last_10m"], st.m10) << st.since;
    EXPECT_EQ(s["calls_last_1h"], st.h1) << st.since;
    EXPECT_DOUBLE_EQ(s["seconds_since_last_call"].get<double>(), st.since);
  }
  // The next answered request prunes the entry of 5000 s ago.
  u.call("moment_judge");
  EXPECT_EQ(v.get_usage_stats()["calls_last_1h"], 1);
  std::vector<std::string> keys;
  const Record stats = v.get_usage_stats();
  for (auto& [k, val] : stats.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"calls_last_1m", "calls_last_10m", "calls_last_1h", "calls_today",
                                            "calls_by_type", "seconds_since_last_call", "active_model",
                                            "healthy_models_count", "total_models_pool", "free_rpm_pool_limit",
                                            "free_rpd_pool_limit"}));
  EXPECT_EQ(s["total_models_pool"], 5);
  EXPECT_EQ(s["free_rpm_pool_limit"], 50);
  EXPECT_EQ(s["free_rpd_pool_limit"], 100);
}

TEST(GeminiUsage, FileAndTypesCounted) {
  Usage u;
  auto& v = u.make();
  u.call("alert_verify");
  u.call("sleep_doctor_report");  // counted in the day, without a counter of its own
  const Record f = u.file();
  std::vector<std::string> keys;
  for (auto& [k, val] : f.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"date", "calls_today", "calls_by_type", "updated_at"}));
  EXPECT_EQ(f["date"], "2027-03-14");
  EXPECT_EQ(f["calls_today"], 2);
  EXPECT_EQ(f["calls_by_type"].dump(),
            R"({"tracking_audit":0,"alert_verify":1,"moment_judge":0,"calibration":0,"health_probe":0})");
  EXPECT_EQ(f["updated_at"], "14:00:00 - 14/03/2027");
  EXPECT_NE(u.dir.read("logs/gemini_usage.json").find("{\n  \"date\": \"2027-03-14\",\n  \"calls_today\": 2"),
            std::string::npos);  // two-space indent
  EXPECT_EQ(v.get_usage_stats()["calls_today"], 2);
}

TEST(GeminiUsage, DayTurnsAtLocalMidnightOnTheNextAnswer) {
  Usage u(local_epoch(2027, 3, 14, 23, 59, 0));
  auto& v = u.make();
  u.call("moment_judge");
  u.call("health_probe");
  u.clock->set_wall(local_epoch(2027, 3, 15, 0, 0, 5));
  EXPECT_EQ(v.get_usage_stats()["calls_today"], 2);  // no answer yet on the new day
  u.call("alert_verify");
  const Record s = v.get_usage_stats();
  EXPECT_EQ(s["calls_today"], 1);
  EXPECT_EQ(s["calls_by_type"].dump(),
            R"({"tracking_audit":0,"alert_verify":1,"moment_judge":0,"calibration":0,"health_probe":0})");
  EXPECT_EQ(u.file()["date"], "2027-03-15");
}

TEST(GeminiUsage, RestartRestoresTheSameDayOnly) {
  struct Case {
    Record file;
    int64_t calls_today;
    std::string by_type;
  };
  const std::string zero = R"({"tracking_audit":0,"alert_verify":0,"moment_judge":0,"calibration":0,"health_probe":0})";
  const std::vector<Case> cases = {
      {{{"date", "2027-03-14"},
        {"calls_today", 37},
        {"calls_by_type",
         {{"tracking_audit", 3}, {"alert_verify", 20}, {"moment_judge", 4}, {"health_probe", 2}, {"extra", 9}}}},
       37,
       R"({"tracking_audit":3,"alert_verify":20,"moment_judge":4,"calibration":0,"health_probe":2})"},
      {{{"date", "2027-03-13"}, {"calls_today", 37}, {"calls_by_type", {{"alert_verify", 20}}}}, 0, zero},
      {{{"date", "2027-03-14"}, {"calls_today", 12.0}}, 12, zero},
  };
  for (const Case& c : cases) {
    Usage u;
    u.dir.write("logs/gemini_usage.json", c.file.dump(2));
    auto& v = u.make();
    EXPECT_EQ(v.get_usage_stats()["calls_today"], c.calls_today) << c.file.dump();
    EXPECT_EQ(v.get_usage_stats()["calls_by_type"].dump(), c.by_type);
    u.call("calibration");
    EXPECT_EQ(u.file()["calls_today"], c.calls_today + 1);
  }
}

TEST(GeminiUsage, DamagedFileIsReportedAndSetAside) {
  for (const char* bad : {"{not json", R"({"date": "2027-03-14", "calls_today": "nhiều"})", "[1, 2]"}) {
    Usage u;
    u.dir.write("logs/gemini_usage.json", bad);
    LogCapture logs;
    auto& v = u.make();
    ASSERT_EQ(logs.lines().size(), 1u) << bad;
    EXPECT_EQ(logs.lines()[0].rfind("[SecondLook] Lỗi đọc gemini_usage.json: ", 0), 0u) << logs.lines()[0];
    EXPECT_EQ(v.get_usage_stats()["calls_today"], 0);
    EXPECT_EQ(u.dir.read("logs/gemini_usage.json.corrupt"), bad);
    EXPECT_FALSE(fs::exists(u.dir / "logs/gemini_usage.json"));
    u.call("alert_verify");
    EXPECT_EQ(u.file()["calls_today"], 1);
  }
}
