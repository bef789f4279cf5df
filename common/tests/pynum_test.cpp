#include "common/pynum.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace somnara;

TEST(PyRound, HalfEvenOnTheBinaryValue) {
  struct Case {
    double x;
    int n;
    const char* text;
  } cases[] = {
      {35820.0 / 3600.0, 1, "9.9"},  // 9.95 is stored just below the half
      {9.95, 1, "9.9"},              // binary value 9.949999...
      {2.675, 2, "2.67"},
      {0.125, 2, "0.12"},            // exact tie: to even
      {0.375, 2, "0.38"},            // exact tie: to even
      {2.5, 0, "2"},
      {3.5, 0, "4"},
      {-2.5, 0, "-2"},
      {1.005, 2, "1"},
      {0.8333333333, 3, "0.833"},
      {14.0, 1, "14"},
  };
  for (const auto& c : cases) {
    double r = py_round(c.x, c.n);
    EXPECT_EQ(r, std::strtod(c.text, nullptr)) << c.x << " @ " << c.n;
  }
  EXPECT_EQ(py_round_int(2.5), 2);
  EXPECT_EQ(py_round_int(3.5), 4);
  EXPECT_EQ(py_round_int(-0.5), 0);
  EXPECT_EQ(py_fixed(9.95, 1), "9.9");
  EXPECT_EQ(py_fixed(0.125, 2), "0.12");
}

TEST(PyStr, MatchesPythonFloatText) {
  struct Case {
    double x;
    const char* text;
  } cases[] = {
      {14.0, "14.0"},       {0.1, "0.1"},          {0.0, "0.0"},        {-0.0, "-0.0"},
      {1.5, "1.5"},         {-3.25, "-3.25"},      {100.0, "100.0"},    {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},  {123456789012345.0, "123456789012345.0"}, {0.0001, "0.0001"},
      {0.00001, "1e-05"},   {2.5e-7, "2.5e-07"},   {0.1 + 0.2, "0.30000000000000004"},
      {1.0 / 3.0, "0.3333333333333333"},           {9.9, "9.9"},        {1e22, "1e+22"},
      {INFINITY, "inf"},    {-INFINITY, "-inf"},   {NAN, "nan"},
  };
  for (const auto& c : cases) EXPECT_EQ(py_str(c.x), c.text) << c.text;
}

TEST(PyIntAndFloor, TruncationAndSignOfDivisor) {
  EXPECT_EQ(py_int(2.9), 2);
  EXPECT_EQ(py_int(-2.9), -2);
  struct IntCase {
    int64_t a, b, q, m;
  } icases[] = {{7, 3, 2, 1}, {-7, 3, -3, 2}, {7, -3, -3, -2}, {-7, -3, 2, -1}, {-6, 3, -2, 0}, {0, 5, 0, 0}};
  for (const auto& c : icases) {
    EXPECT_EQ(py_floordiv(c.a, c.b), c.q) << c.a << "//" << c.b;
    EXPECT_EQ(py_mod(c.a, c.b), c.m) << c.a << "%" << c.b;
  }
  struct RealCase {
    double a, b, q, m;
  } rcases[] = {{7.5, 2, 3, 1.5}, {-7.5, 2, -4, 0.5}, {7.5, -2, -4, -0.5}, {-1, 60, -1, 59}, {-3600, 86400, -1, 82800}};
  for (const auto& c : rcases) {
    EXPECT_EQ(py_floordiv(c.a, c.b), c.q) << c.a << "//" << c.b;
    EXPECT_EQ(py_mod(c.a, c.b), c.m) << c.a << "%" << c.b;
  }
  EXPECT_THROW(py_mod(int64_t{1}, int64_t{0}), std::domain_error);
  EXPECT_THROW(py_int(NAN), std::domain_error);
}

// Values read out of service answers: what converts to an integer and what is refused.
TEST(PyValues, IntegerValueOfJsonValues) {
  const std::vector<std::pair<somnara::Record, int64_t>> ok = {
      {87, 87}, {87.9, 87}, {-2.5, -2}, {true, 1}, {false, 0}, {"87", 87}, {" 87 ", 87}, {"-5", -5}, {"+5", 5}};
  for (const auto& [v, want] : ok) EXPECT_EQ(somnara::py_int_value(v), want) << v.dump();
  const std::vector<somnara::Record> refused = {nullptr, "87%", "87.5", "", "  ", "abc", somnara::Record::array({1}),
                                                somnara::Record::object(), std::nan("")};
  for (const auto& v : refused) EXPECT_THROW(somnara::py_int_value(v), std::invalid_argument) << v.dump();
}

TEST(PyValues, TextFormOfJsonValues) {
  const std::vector<std::pair<somnara::Record, std::string>> cases = {
      {nullptr, "None"}, {true, "True"}, {false, "False"}, {5, "5"}, {5.0, "5.0"}, {7.25, "7.25"},
      {"chữ", "chữ"}, {somnara::Record::array({1, "a", nullptr}), "[1, a, None]"}};
  for (const auto& [v, want] : cases) EXPECT_EQ(somnara::py_text(v), want) << v.dump();
}
