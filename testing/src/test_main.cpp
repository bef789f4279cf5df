// Entry point of every test program: fixed time zone, SIGPIPE ignored (a peer closing a socket
// must not end the run), then GoogleTest.
#include "common/process.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

int main(int argc, char** argv) {
  if (!std::getenv("TZ")) setenv("TZ", "Asia/Ho_Chi_Minh", 1);
  tzset();
  somnara::ignore_sigpipe();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
