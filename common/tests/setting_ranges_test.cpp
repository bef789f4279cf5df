#include "common/setting_ranges.hpp"

#include "testing/support.hpp"

#include <gtest/gtest.h>

using namespace somnara;

TEST(SettingRanges, EveryRowIsUsable) {
  for (const auto& r : setting_ranges()) {
    EXPECT_LT(r.min, r.max) << r.key;
    EXPECT_GE(r.fallback, r.min) << r.key;
    EXPECT_LE(r.fallback, r.max) << r.key;
    EXPECT_EQ(find_setting_range(r.key), &r);
  }
  EXPECT_EQ(find_setting_range("baby_name"), nullptr);
}

TEST(SettingRanges, ValuesSentToBeStored) {
  struct Case {
    const char* key;
    Record value;
    bool accepted;
  } cases[] = {
      {"pre_roll_seconds", 10, true},         {"pre_roll_seconds", 0, true},
      {"pre_roll_seconds", 30, true},         {"pre_roll_seconds", 31, false},
      {"pre_roll_seconds", -1, false},        {"pre_roll_seconds", 10.5, false},
      {"pre_roll_seconds", "10", false},      {"pre_roll_seconds", true, false},
      {"post_roll_seconds", 0, false},        {"max_storage_gb", 0.5, true},
      {"max_storage_gb", 2, true},            {"max_storage_gb", 0.0, false},
      {"max_storage_gb", 1e9, false},         {"pre_roll_seconds", nullptr, true},
      {"baby_name", "anything", true},
      // No cooldown between alerts below 30 s (a flood of messages otherwise).
      {"alert_cooldown_seconds", 0, false},   {"alert_cooldown_seconds", 29, false},
      {"alert_cooldown_seconds", 30, true},
  };
  for (const auto& c : cases) {
    const std::string err = setting_value_error(c.key, c.value);
    EXPECT_EQ(err.empty(), c.accepted) << c.key << " = " << c.value.dump() << ": " << err;
    if (!c.accepted) {
      EXPECT_NE(err.find(c.key), std::string::npos) << err;
    }
  }
}

TEST(SettingRanges, StoredValuesAreClampedWithOneLine) {
  somnara::testing::LogCapture cap;
  const Record cfg = {{"pre_roll_seconds", 600}, {"post_roll_seconds", 12.9}, {"fps", "fast"}};
  EXPECT_EQ(setting_number(cfg, "pre_roll_seconds"), 30);
  EXPECT_EQ(setting_number(cfg, "pre_roll_seconds"), 30);
  EXPECT_EQ(setting_number(cfg, "post_roll_seconds"), 12);
  EXPECT_EQ(setting_number(cfg, "fps"), 15);
  EXPECT_EQ(setting_number(Record::object(), "max_retention_days"), 14);
  EXPECT_EQ(setting_number(Record::object(), "max_retention_days", 7.0), 7);
  const auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("pre_roll_seconds"), std::string::npos) << lines[0];
  EXPECT_THROW(setting_number(cfg, "no_such_key"), std::invalid_argument);
}

// Every row, read from a hand-edited file: missing gives its default, a value past either end the
// end itself, a value inside the range stays (an integer row's cut toward zero).
TEST(SettingRanges, EveryRowClampsWhatAHandEditLeftOutsideIt) {
  somnara::testing::LogCapture cap;
  for (const auto& r : setting_ranges()) {
    const std::string key(r.key);
    EXPECT_EQ(setting_number(Record::object(), r.key), r.fallback) << key;
    EXPECT_EQ(setting_number(Record{{key, r.max + 1000}}, r.key), r.max) << key;
    EXPECT_EQ(setting_number(Record{{key, r.min - 1000}}, r.key), r.min) << key;
    EXPECT_EQ(setting_number(Record{{key, r.fallback}}, r.key), r.fallback) << key;
    EXPECT_TRUE(setting_value_error(r.key, Record(r.max + 1000)).find(key) != std::string::npos) << key;
    const Record in_range = r.kind == SettingKind::integer ? Record(static_cast<long long>(r.fallback)) : Record(r.fallback);
    EXPECT_TRUE(setting_value_error(r.key, in_range).empty()) << key;
  }
  EXPECT_EQ(cap.lines().size(), 2 * setting_ranges().size()) << "one line for each value read outside its range";
  EXPECT_EQ(setting_value_error("cry_threshold", Record(0.5), "volume"), "");
  EXPECT_NE(setting_value_error("cry_threshold", Record(2), "volume").find("volume"), std::string::npos);
}

// A whole-number setting as a hand edit may leave it: what reads as a whole number is brought into
// the range; anything else is not known (none), never an exception that stops the reader.
TEST(SettingRanges, AWholeNumberOfAnotherKindIsNotKnown) {
  somnara::testing::LogCapture cap;
  struct Case {
    Record value;
    std::optional<int64_t> read;
  } cases[] = {
      {5, 5},         {4.8, 4},          {"7", 7},       {" +8 ", 8},      {-3, 0},
      {5000, 240},    {1e6, 240},        {"3.5", {}},    {"abc", {}},      {"", {}},
      {"NaN", {}},    {nullptr, {}},     {true, {}},     {false, {}},      {Record::array({3}), {}},
      {Record{{"m", 3}}, {}},            {1e308, {}},    {-1e308, {}},     {"99999999999999999999", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(setting_whole_number(Record{{"baby_age_months", c.value}}, "baby_age_months"), c.read) << c.value.dump();
  EXPECT_EQ(setting_whole_number(Record::object(), "baby_age_months"), std::nullopt);
  EXPECT_EQ(setting_whole_number(Record("not a record"), "baby_age_months"), std::nullopt);
  EXPECT_THROW(setting_whole_number(Record::object(), "max_storage_gb"), std::invalid_argument) << "a real row";
  EXPECT_THROW(setting_whole_number(Record::object(), "no_such_key"), std::invalid_argument);
}
