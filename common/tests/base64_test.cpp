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
  for (const Case& c : cases) {
    EXPECT_EQ(base64_encode(c.in), c.out) << c.in.size() << " bytes";
    EXPECT_EQ(base64_decoded(c.out), c.in) << c.out;
    std::string bare = c.out;  // as session descriptions often write it
    while (!bare.empty() && bare.back() == '=') bare.pop_back();
    EXPECT_EQ(base64_decoded(bare), c.in) << bare;
  }
  EXPECT_EQ(base64_decoded("Zm9v\r\nYmFy\n"), "foobar") << "line breaks are passed over";
  for (const char* bad : {"Zm9v YmFy", "Zm9v-mFy", "Zm=9v", "\xc3\xa9"}) EXPECT_FALSE(base64_decoded(bad)) << bad;
  // Both ends of the alphabet, and no line break where MIME would put one (after 76 characters).
  std::string want;
  for (int k = 0; k < 20; ++k) want += "+/v7";
  EXPECT_EQ(base64_encode(std::string(60, '\xfb')), want);
}
