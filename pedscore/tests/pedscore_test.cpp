// Clinical bands of whimpers, coughs, chokes and breathing rates, the day's overall verdict, and
// arguments that arrive as JSON values.
#include "pedscore/pedscore.hpp"
#include "testing/support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

using namespace somnara;
using somnara::testing::keys_of;

namespace {

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

TEST(PedScore, CountsFallIntoTheirBands) {
  struct Case {
    std::function<Record(int64_t)> evaluate;
    int64_t count;
    const char* status;
    const char* color;
    const char* meaning_start;
  };
  auto whimper = [](int64_t n) { return evaluate_whimper_count(n); };
  auto cough = [](int64_t n) { return evaluate_cough_count(n); };
  auto choke = [](int64_t n) { return evaluate_choke_count(n); };
  const Case cases[] = {
      {whimper, 0, "NORMAL", "success", "Bé có chu kỳ ngủ rất êm ái"},
      {whimper, 14, "NORMAL", "success", "Ghi nhận 14 lần ọ ẹ ngắn (< 4s). Bé tự xoa dịu"},
      {whimper, 15, "NORMAL", "success", "Ghi nhận 15 lần ọ ẹ ngắn (< 4s), nằm hoàn hảo"},
      {whimper, 35, "NORMAL", "success", "Ghi nhận 35 lần ọ ẹ ngắn (< 4s), nằm hoàn hảo"},
      {whimper, 36, "BORDERLINE", "warning", "Ghi nhận 36 lần ọ ẹ. Bé cựa mình"},
      {whimper, 50, "BORDERLINE", "warning", "Ghi nhận 50 lần ọ ẹ. Bé cựa mình"},
      {whimper, 51, "ELEVATED", "danger", "Ghi nhận 51 lần ọ ẹ/rên rỉ."},
      {cough, 0, "NORMAL", "success", "Hệ thống không ghi nhận cơn ho"},
      {cough, 10, "NORMAL", "success", "Ghi nhận 10 lần ho rải rác."},
      {cough, 11, "BORDERLINE", "warning", "Ghi nhận 11 cơn ho. Tần suất ho tăng nhẹ"},
      {cough, 20, "BORDERLINE", "warning", "Ghi nhận 20 cơn ho. Tần suất"},
      {cough, 21, "ABNORMAL", "danger", "Ghi nhận 21 cơn ho (vượt ngưỡng an toàn > 20 lần/ngày)."},
      {cough, -3, "NORMAL", "success", "Hệ thống không ghi nhận cơn ho"},
      {choke, 0, "SAFE", "success", "Hệ thống ghi nhận 0 lần sự cố"},
      {choke, -3, "SAFE", "success", "Hệ thống ghi nhận 0 lần sự cố"},
      {choke, 1, "EMERGENCY", "danger", "Hệ thống phát hiện 1 lần bé có dấu hiệu ho sặc"},
  };
  for (const Case& c : cases) {
    const Record v = c.evaluate(c.count);
    SCOPED_TRACE(v.dump());
    EXPECT_EQ(v["count"], std::max<int64_t>(c.count, 0));
    EXPECT_EQ(v["status"], c.status);
    EXPECT_EQ(v["badge_color"], c.color);
    EXPECT_TRUE(starts_with(v["clinical_meaning_vi"], c.meaning_start));
  }
  EXPECT_NE(evaluate_whimper_count(14)["clinical_meaning_vi"], evaluate_whimper_count(15)["clinical_meaning_vi"]);
  const Record w = evaluate_whimper_count(36);
  EXPECT_EQ(keys_of(w), (std::vector<std::string>{"count", "status", "status_vi", "badge_color", "badge_symbol",
                                                  "benchmark_range", "citation", "clinical_meaning_vi"}));
  EXPECT_EQ(w["status_vi"], "Tăng nhẹ / Cần theo dõi môi trường");
  EXPECT_EQ(w["badge_symbol"], "🟡");
  EXPECT_EQ(w["benchmark_range"], "15 - 35 lần / 24h");
  EXPECT_EQ(evaluate_choke_count(1)["clinical_meaning_vi"],
            "Hệ thống phát hiện 1 lần bé có dấu hiệu ho sặc hoặc trào dịch nghi sặc sữa. Ba mẹ cần tuân thủ ngay "
            "phác đồ sơ cứu 5 lần vỗ lưng : 5 lần ấn ngực của AHA!");
}

TEST(PedScore, BreathingRatesAreRoundedBeforeTheyAreBanded) {
  struct Case {
    double bpm;
    double rounded;
    const char* status;
    const char* color;
  };
  const Case cases[] = {
      {19.94, 19.9, "UNMEASURED", "secondary"}, {19.96, 20.0, "BRADYPNEA", "warning"},
      {29.96, 30.0, "NORMAL", "success"},       {60.04, 60.0, "NORMAL", "success"},
      {60.06, 60.1, "TACHYPNEA", "danger"},     {0, 0.0, "UNMEASURED", "secondary"},
      {-5, -5.0, "UNMEASURED", "secondary"},    {45, 45.0, "NORMAL", "success"},
  };
  for (const Case& c : cases) {
    const Record v = evaluate_respiration(c.bpm);
    SCOPED_TRACE(v.dump());
    EXPECT_EQ(keys_of(v).front(), "bpm");
    // A rate that was not measured carries no figure.
    if (std::string(c.status) == "UNMEASURED") {
      EXPECT_TRUE(v["bpm"].is_null());
    } else {
      EXPECT_DOUBLE_EQ(v["bpm"].get<double>(), c.rounded);
    }
    EXPECT_EQ(v["status"], c.status);
    EXPECT_EQ(v["badge_color"], c.color);
  }
  // Not measured: said so, with no judgement and no figure in the words either.
  for (double bpm : {-5.0, 0.0, std::numeric_limits<double>::quiet_NaN()}) {
    const Record v = evaluate_respiration(bpm);
    EXPECT_EQ(v["status_vi"], "Chưa đo được");
    EXPECT_TRUE(v["bpm"].is_null());
    EXPECT_EQ(v["clinical_meaning_vi"].get<std::string>().find("BPM"), std::string::npos);
  }
  EXPECT_EQ(evaluate_respiration(45)["clinical_meaning_vi"],
            "Nhịp thở quang học đạt 45.0 BPM, nằm trong khoảng sinh lý tối ưu 30 - 60 lần/phút của trẻ sơ sinh theo "
            "chuẩn WHO.");
  EXPECT_EQ(evaluate_respiration(25)["clinical_meaning_vi"],
            "Nhịp thở 25.0 BPM khi bé đang ngủ sâu, cần đối chiếu với cử động lồng ngực thực tế.");
  EXPECT_NE(evaluate_respiration(72.34)["clinical_meaning_vi"].get<std::string>().find(" 72.3 BPM"), std::string::npos);
}

TEST(PedScore, TheDailyVerdictIsDrivenByChokesCoughsAndFastBreathing) {
  struct Case {
    DailyHealthInput in;
    const char* overall;
    const char* color;
  };
  const Case cases[] = {
      {{.whimper_count = 60, .cough_count = 0, .choke_count = 0, .avg_bpm = 45}, "TỐT", "success"},
      {{.whimper_count = 0, .cough_count = 12, .choke_count = 0, .avg_bpm = 25}, "THEO DÕI SINH LÝ", "warning"},
      {{.whimper_count = 0, .cough_count = 12, .choke_count = 1, .avg_bpm = 25}, "CẦN CHÚ Ý Y TẾ", "danger"},
      {{.whimper_count = 40, .cough_count = 0, .choke_count = 0, .avg_bpm = 0}, "THEO DÕI SINH LÝ", "warning"},
      {{.whimper_count = 0, .cough_count = 21, .choke_count = 0, .avg_bpm = 45}, "CẦN CHÚ Ý Y TẾ", "danger"},
      {{.whimper_count = 40, .cough_count = 0, .choke_count = 0, .avg_bpm = 61}, "CẦN CHÚ Ý Y TẾ", "danger"},
      {{.whimper_count = 0, .cough_count = 0, .choke_count = 0, .avg_bpm = 22}, "TỐT", "success"},
  };
  for (const Case& c : cases) {
    const Record v = evaluate_full_daily_health(c.in);
    SCOPED_TRACE(v.dump());
    EXPECT_EQ(v["overall_status"], c.overall);
    EXPECT_EQ(v["overall_color"], c.color);
  }
  const Record red_whimper = evaluate_full_daily_health({.whimper_count = 60, .avg_bpm = 45});
  EXPECT_EQ(red_whimper["whimper"]["badge_color"], "danger");
  EXPECT_EQ(keys_of(red_whimper), (std::vector<std::string>{"whimper", "cough", "choke", "respiration",
                                                            "overall_status", "overall_color"}));
  // The age changes nothing.
  for (int64_t age : {0, 34, 400}) {
    EXPECT_EQ(evaluate_full_daily_health({.whimper_count = 40, .cough_count = 12, .avg_bpm = 45, .age_days = age}),
              evaluate_full_daily_health({.whimper_count = 40, .cough_count = 12, .avg_bpm = 45}));
    EXPECT_EQ(evaluate_whimper_count(20, age), evaluate_whimper_count(20));
    EXPECT_EQ(evaluate_respiration(45, age), evaluate_respiration(45));
  }
}

TEST(PedScore, JsonArgumentsAreNumbersOrRefused) {
  EXPECT_EQ(integer_argument(Record(3.7), "count"), 3);
  EXPECT_EQ(integer_argument(Record(-3.7), "count"), -3);
  EXPECT_EQ(integer_argument(Record(true), "count"), 1);
  EXPECT_EQ(integer_argument(Record(12), "count"), 12);
  EXPECT_DOUBLE_EQ(real_argument(Record(45), "avg_bpm"), 45.0);
  EXPECT_EQ(evaluate_cough_count(integer_argument(Record(3.7), "count"))["count"], 3);
  for (const Record& bad : {Record("12"), Record(nullptr), Record::array(), Record(1e30)}) {
    SCOPED_TRACE(bad.dump());
    try {
      integer_argument(bad, "cough_count");
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find("cough_count"), std::string::npos);
    }
  }
  EXPECT_THROW(real_argument(Record("45"), "avg_bpm"), std::invalid_argument);

  const DailyHealthInput in = daily_health_input(
      Record{{"whimper_count", 40.9}, {"cough_count", true}, {"choke_count", 0}, {"avg_bpm", 45}, {"age_days", 12}});
  EXPECT_EQ(in.whimper_count, 40);
  EXPECT_EQ(in.cough_count, 1);
  EXPECT_EQ(in.age_days, 12);
  // A rate that was not measured arrives as null and is judged as not measured.
  const DailyHealthInput unmeasured =
      daily_health_input(Record{{"whimper_count", 1}, {"cough_count", 1}, {"choke_count", 0}, {"avg_bpm", nullptr}});
  EXPECT_TRUE(std::isnan(unmeasured.avg_bpm));
  EXPECT_EQ(evaluate_full_daily_health(unmeasured)["respiration"]["status"], "UNMEASURED");
  EXPECT_EQ(daily_health_input(Record{{"whimper_count", 1}, {"cough_count", 1}, {"choke_count", 0}, {"avg_bpm", 40}})
                .age_days,
            34);
  // A bad value anywhere, a missing or an unknown argument: nothing comes back.
  const Record refused[] = {
      Record{{"whimper_count", 1}, {"cough_count", 1}, {"choke_count", 0}, {"avg_bpm", "fast"}},
      Record{{"whimper_count", 1}, {"cough_count", 1}, {"avg_bpm", 40}},
      Record{{"whimper_count", 1}, {"cough_count", 1}, {"choke_count", 0}, {"avg_bpm", 40}, {"weight", 3}},
      Record{{"whimper_count", "many"}, {"cough_count", 1}, {"choke_count", 0}, {"avg_bpm", 40}},
  };
  for (const Record& args : refused) EXPECT_THROW(daily_health_input(args), std::invalid_argument) << args.dump();
}
