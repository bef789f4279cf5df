// Runs the real somnara program.
#include "common/process.hpp"

#include "testing/support.hpp"

#include <gtest/gtest.h>

#include <csignal>

using namespace somnara;
using somnara::testing::TempDir;
namespace fs = std::filesystem;

TEST(SomnaraProgram, StartsPrintsOneLineAndStopsOnSignals) {
  for (int sig : {SIGTERM, SIGINT}) {
    TempDir d;
    std::string err;
    auto c = ChildProcess::spawn({SOMNARA_BINARY, "--home", (d / "home").string()}, {.pipe_stdout = true}, &err);
    ASSERT_TRUE(c) << err;
    std::string line;
    ASSERT_TRUE(c->read_line(line, 30));
    EXPECT_NE(line.find("[Somnara] 🚀 Somnara khởi động"), std::string::npos) << line;
    EXPECT_TRUE(fs::exists(d / "home" / "config.json"));
    c->signal(sig);
    ASSERT_TRUE(c->wait_for(15));
    EXPECT_EQ(c->exit_status(), 0);
  }
}

TEST(SomnaraProgram, RefusesUnknownArguments) {
  ProcessResult r = run_process({.argv = {SOMNARA_BINARY, "--bogus"}, .timeout_s = 10});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("--bogus"), std::string::npos);
}
