#include "common/guard.hpp"
#include "common/log.hpp"
#include "common/record.hpp"

#include "testing/support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <thread>

using namespace somnara;
namespace fs = std::filesystem;

TEST(Record, TruthAndSafeGetters) {
  struct Case {
    Record v;
    bool truth;
  } cases[] = {{nullptr, false}, {false, false}, {0, false}, {0.0, false}, {"", false},
               {Record::array(), false}, {Record::object(), false}, {true, true}, {-1, true},
               {0.5, true}, {"0", true}, {Record::array({0}), true}};
  for (const auto& c : cases) EXPECT_EQ(truthy(c.v), c.truth) << c.v.dump();

  Record r = {{"n", 3}, {"f", 2.5}, {"s", "x"}, {"b", true}};
  EXPECT_EQ(get_int(r, "n", 0), 3);
  EXPECT_EQ(get_int(r, "f", 0), 2);
  EXPECT_EQ(get_double(r, "n", 0), 3.0);
  EXPECT_EQ(get_string(r, "n", "def"), "def");
  EXPECT_EQ(get_bool(r, "s", false), false);
  EXPECT_EQ(get_string(Record::array(), "s", "d"), "d");

  // A real number past the integer range (from a peer's answer, say) saturates instead of being
  // cast undefined; one that is not a number gives the default.
  Record far = {{"big", 1e30}, {"small", -1e30}, {"edge", -9223372036854775808.0}, {"nan", std::nan("")}};
  EXPECT_EQ(get_int(far, "big", 0), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(get_int(far, "small", 0), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(get_int(far, "edge", 0), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(get_int(far, "nan", 7), 7);
}

TEST(Log, LinesAreTaggedAndNeverInterleave) {
  somnara::testing::LogCapture cap;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([t] {
      Logger log("T" + std::to_string(t));
      for (int i = 0; i < 100; ++i) log("dòng " + std::to_string(i));
    });
  for (auto& t : ts) t.join();
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 400u);
  for (const auto& l : lines) EXPECT_TRUE(l.rfind("[T", 0) == 0 && l.find("] dòng ") == 3) << l;
}

TEST(Guard, ExceptionsBecomeOneLine) {
  somnara::testing::LogCapture cap;
  EXPECT_TRUE(guarded("CryEar", "Lỗi callback: ", [](int x) { EXPECT_EQ(x, 7); }, 7));
  EXPECT_FALSE(guarded("CryEar", "Lỗi callback: ", [] { throw std::runtime_error("hỏng"); }));
  EXPECT_FALSE(guarded("CryEar", "Lỗi callback: ", [] { throw 42; }));
  EXPECT_EQ(cap.lines(), (std::vector<std::string>{"[CryEar] Lỗi callback: hỏng", "[CryEar] Lỗi callback: unknown error"}));
}

TEST(TestSupport, SourceDirHoldsTheProject) {
  EXPECT_TRUE(fs::exists(somnara::testing::source_dir() / "common" / "include" / "common" / "record.hpp"));
}
