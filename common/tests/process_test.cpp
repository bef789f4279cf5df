#include "common/process.hpp"

#include "testing/support.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <csignal>
#include <sys/wait.h>
#include <thread>

using namespace somnara;

namespace {
// Alive and not a zombie waiting for its parent (an orphan's zombie is init's business).
bool pid_alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}
}  // namespace

TEST(Process, CapturesOutputFeedsInputAndReportsExitCodes) {
  ProcessResult r = run_process({.argv = {"sh", "-c", "cat; echo err >&2; exit 3"}, .stdin_data = std::string("Bé\n")});
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "Bé\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_FALSE(r.success());

  // Arguments are passed as they are, never through a shell.
  ProcessResult echo = run_process({.argv = {"echo", "$(rm -rf /); `x`", "a b"}});
  EXPECT_TRUE(echo.success());
  EXPECT_EQ(echo.out, "$(rm -rf /); `x` a b\n");

  ProcessResult merged = run_process({.argv = {"sh", "-c", "echo a; echo b >&2"}, .merge_stderr = true});
  EXPECT_EQ(merged.out.size(), 4u);

  ProcessResult missing = run_process({.argv = {"no-such-program-somnara"}});
  EXPECT_FALSE(missing.started);
  EXPECT_NE(missing.error.find("not found"), std::string::npos);
}

TEST(Process, HangingChildIsKilledAtItsTimeLimitAndReaped) {
  // The shell starts a grandchild that would outlive a kill of the shell alone.
  ProcessResult r = run_process({.argv = {"sh", "-c", "sleep 30 & echo $!; wait"}, .timeout_s = 0.5});
  ASSERT_TRUE(r.started);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.term_signal, SIGKILL);
  pid_t grandchild = static_cast<pid_t>(std::stol(r.out));
  EXPECT_TRUE(somnara::testing::wait_until([&] { return !pid_alive(grandchild); }, 5)) << "grandchild survived";
  // Nothing is left to reap: the child was collected.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(Process, SigpipeIsIgnoredHereButDefaultInChildren) {
  ignore_sigpipe();
  // `yes` dies of SIGPIPE (status 141) when head closes the pipe: the default disposition came
  // back in the child. With SIGPIPE still ignored it would exit 1 on a write error instead.
  ProcessResult r = run_process({.argv = {"bash", "-c", "yes | head -n 1 >/dev/null; echo ${PIPESTATUS[0]}"}});
  EXPECT_TRUE(r.success());
  EXPECT_EQ(r.out, "141\n");
}

TEST(ChildProcess, LinesTerminateAndWait) {
  std::string error;
  auto c = ChildProcess::spawn({"sh", "-c", "echo first; echo second; sleep 30"},
                               {.pipe_stdout = true}, &error);
  ASSERT_TRUE(c) << error;
  std::string line;
  ASSERT_TRUE(c->read_line(line, 5));
  EXPECT_EQ(line, "first");
  ASSERT_TRUE(c->read_line(line, 5));
  EXPECT_EQ(line, "second");
  EXPECT_FALSE(c->read_line(line, 0.1)) << "no third line yet";
  EXPECT_TRUE(c->running());
  c->terminate(1.0);
  EXPECT_FALSE(c->running());
  ASSERT_TRUE(c->exit_status().has_value());
  EXPECT_EQ(*c->exit_status(), -SIGTERM);

  EXPECT_FALSE(ChildProcess::spawn({"no-such-program-somnara"}, {}, &error));
  EXPECT_NE(error.find("not found"), std::string::npos);
}

TEST(ChildProcess, DestructorKillsAndReaps) {
  pid_t pid;
  {
    auto c = ChildProcess::spawn({"sleep", "30"}, {});
    ASSERT_TRUE(c);
    pid = c->pid();
    EXPECT_TRUE(pid_alive(pid));
  }
  EXPECT_FALSE(pid_alive(pid));
}

// The child started to die with its parent is killed when the thread that started it ends; it
// still runs like any other child until then (lines, environment, working folder, a bad program).
TEST(ChildProcess, DiesWithTheThreadThatStartedIt) {
  std::unique_ptr<ChildProcess> child;
  std::string error, line;
  bool got_line = false;
  std::thread starter([&] {
    child = ChildProcess::spawn({"sh", "-c", "echo \"$PWD $X\"; exec sleep 30"},
                                {.pipe_stdout = true, .cwd = "/tmp", .extra_env = {"X=set"}, .die_with_parent = true},
                                &error);
    if (child) got_line = child->read_line(line, 10);  // alive while this thread is
  });
  starter.join();
  ASSERT_TRUE(child) << error;
  ASSERT_TRUE(got_line);
  EXPECT_EQ(line, "/tmp set");
  ASSERT_TRUE(child->wait_for(somnara::testing::scaled(10))) << "still running after its starting thread ended";
  EXPECT_EQ(child->exit_status(), -SIGKILL);

  EXPECT_EQ(ChildProcess::spawn({"/nonexistent/program"}, {.die_with_parent = true}, &error), nullptr);
  auto not_a_dir = ChildProcess::spawn({"true"}, {.cwd = "/nonexistent-dir", .die_with_parent = true}, &error);
  EXPECT_EQ(not_a_dir, nullptr);
  EXPECT_NE(error.find("cannot start"), std::string::npos) << error;
}
