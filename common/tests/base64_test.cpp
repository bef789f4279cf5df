#include "common/base64.hpp"

#include <gtest/gtest.h>

using namespace somnara;

TEST(Base64, KnownAnswersAndEveryPaddingLength) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\x00\x80", 4), "//4AgA=="},  // high bytes and a zero byte
  };
  for (const Case& c : cases) EXPECT_EQ(base64_encode(c.in), c.out) << c.in.size() << " bytes";
  // Both ends of the alphabet, and no line break where MIME would put one (after 76 characters).
  std::string want;
  for (int k = 0; k < 20; ++k) want += "+/v7";
  EXPECT_EQ(base64_encode(std::string(60, '\xfb')), want);
}
