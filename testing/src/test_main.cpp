// Entry point of every test program: the allocator tuned as the host tunes it, fixed time zone,
// SIGPIPE ignored (a peer closing a socket must not end the run), then GoogleTest.
#include "common/process.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

int main(int argc, char** argv) {
  // Tests that run the networks in-process frame after frame (the varied crib scenes, the pipeline)
  // fault their working memory in anew every frame without it: a third of their processor time.
  // (Those that use OpenCV also reuse its large pictures under the sanitizers: testing/src/mat_buffers.cpp.)
  somnara::tune_allocator();
  if (!std::getenv("TZ")) setenv("TZ", "Asia/Ho_Chi_Minh", 1);
  tzset();
  somnara::ignore_sigpipe();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
