#include "common/redact.hpp"

#include <gtest/gtest.h>

using namespace somnara;

TEST(Redact, HidesPasswordsTokensAndKeys) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Mở camera rtsp://admin:s3cr3t@192.168.1.10:554/stream1", "Mở camera rtsp://admin:***@192.168.1.10:554/stream1"},
      {"rtsp://admin:p@ss@cam/x", "rtsp://admin:***@cam/x"},
      {"rtsp://192.168.1.10/stream", "rtsp://192.168.1.10/stream"},
      {"https://api.telegram.org/bot123456789:AAHk-abcdefghijklmnopqrstuvwxyz012/sendMessage",
       "https://api.telegram.org/bot***/sendMessage"},
      {"token 123456789:AAHk-abcdefghijklmnopqrstuvwxyz012 failed", "token *** failed"},
      {"key AIzaSyA-1234567890abcdefghijklmnopqrs used", "key *** used"},
      {"/api/status?key=sx_0123456789abcdef&x=1", "/api/status?key=***&x=1"},
      {"Lỗi 12:30 lúc 07:00", "Lỗi 12:30 lúc 07:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact(c.in), c.out) << c.in;
}
