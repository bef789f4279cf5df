#include "common/utf8.hpp"

#include <gtest/gtest.h>

using namespace somnara;

TEST(Utf8, LengthsAndCutsCountCodePoints) {
  const std::string vi = "Bé ngủ ngoan 👶";  // é, ủ: 2 bytes / 3 bytes; the emoji 4 bytes
  EXPECT_EQ(utf8_length(vi), 14u);
  struct Case {
    size_t n;
    const char* expected;
  } cases[] = {{0, ""}, {1, "B"}, {2, "Bé"}, {6, "Bé ngủ"}, {13, "Bé ngủ ngoan "}, {14, "Bé ngủ ngoan 👶"}, {99, "Bé ngủ ngoan 👶"}};
  for (const auto& c : cases) {
    std::string cut = utf8_cut(vi, c.n);
    EXPECT_EQ(cut, c.expected) << c.n;
    EXPECT_EQ(utf8_sanitize(cut), cut) << "cut at " << c.n << " split a character";
  }
  EXPECT_EQ(utf8_substr(vi, 3, 3), "ngủ");
  // Combining marks (decomposed Vietnamese) count as their own code points.
  EXPECT_EQ(utf8_length("e\xCC\x81"), 2u);
  // A malformed byte counts as one and is replaced by sanitising.
  EXPECT_EQ(utf8_length("a\xFF" "b"), 3u);
  EXPECT_EQ(utf8_sanitize("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
}

TEST(Utf8, VietnameseCaseAndStrip) {
  EXPECT_EQ(utf8_lower("BÉ ĐANG KHÓC"), "bé đang khóc");
  EXPECT_EQ(utf8_upper("nằm sấp"), "NẰM SẤP");
  EXPECT_EQ(utf8_upper("đỏ"), "ĐỎ");
  EXPECT_EQ(utf8_strip("  \t Bé Yêu \n\u00a0"), "Bé Yêu");
  EXPECT_EQ(utf8_strip("   "), "");
}

TEST(Utf8, HtmlEscape) {
  EXPECT_EQ(html_escape(R"(<b>"Tom" & 'Jerry'</b>)"), "&lt;b&gt;&quot;Tom&quot; &amp; &#x27;Jerry&#x27;&lt;/b&gt;");
  EXPECT_EQ(html_escape("Bé ổn"), "Bé ổn");
}

TEST(Utf8, DiacriticsRemoved) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"Nằm ngửa an to", "Nam ngua an to"},
      {"Đang ngủ ngoan", "Dang ngu ngoan"},
      {"Nằm sấp (Cảnh báo nguy hiểm)", "Nam sap (Canh bao nguy hiem)"},
      {"ĂÂÊÔƠƯ ăâêôơư đĐ ỹỴ", "AAEOOU aaeoou dD yY"},
      {"e\xCC\x81 o\xCC\x9B\xCC\x80", "e o"},  // already decomposed marks go too
      {"Bé 👶 ⚠️", "Be 👶 ⚠️"},                 // no letter, nothing to take off (the emoji keeps its selector)
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_remove_diacritics(c.in), c.want) << c.in;
  // A precomposed Vietnamese text keeps its length, so labels cut from either form line up.
  EXPECT_EQ(utf8_length(utf8_remove_diacritics("Nằm nghiêng an toàn")), utf8_length("Nằm nghiêng an toàn"));
}
