#include "common/plugin.hpp"

#include "testing/support.hpp"

#include <gtest/gtest.h>

#include <filesystem>

using namespace somnara;
namespace fs = std::filesystem;

namespace somnara::testing {
// Where the build put the fixture module (a generated source).
const char* plugin_fixture_file();
}  // namespace somnara::testing

namespace {
using Answer = int (*)(int);
const std::string kBuilt = somnara::testing::plugin_fixture_file();
}  // namespace

TEST(Plugin, FindsTheEntryPointWhereTheBuildPutTheModuleOrBesideTheProgram) {
  // The fixture module is built in this test program's folder, so a stale build path (an installed
  // copy, a moved build folder) still finds it under its file name beside the program.
  const std::string moved = "/nonexistent-somnara-build/" + fs::path(kBuilt).filename().string();
  for (const std::string& path : {kBuilt, moved}) {
    std::string why = "untouched";
    void* p = plugin_symbol(path, "somnara_plugin_fixture_answer", &why);
    ASSERT_NE(p, nullptr) << path << ": " << why;
    EXPECT_EQ(reinterpret_cast<Answer>(p)(20), 41) << path;
    EXPECT_EQ(why, "untouched") << "no reason is given on success";
  }
}

TEST(Plugin, ReportsWhyNothingWasFound) {
  somnara::testing::TempDir d;
  const fs::path not_a_module = d.write("libnot_a_module.so", "plain text, not a shared object\n");
  struct Case {
    std::string path;
    const char* symbol;
    std::string reason_part;
  };
  for (const Case& c : {Case{(d / "libabsent_plugin.so").string(), "anything", "libabsent_plugin.so"},
                        Case{not_a_module.string(), "anything", "libnot_a_module.so"},
                        Case{kBuilt, "somnara_no_such_entry", "somnara_no_such_entry"}}) {
    std::string why;
    EXPECT_EQ(plugin_symbol(c.path, c.symbol, &why), nullptr) << c.path;
    EXPECT_NE(why.find(c.reason_part), std::string::npos) << c.path << ": " << why;
  }
  EXPECT_EQ(plugin_symbol(kBuilt, "somnara_no_such_entry", nullptr), nullptr) << "a null reason is allowed";
}
