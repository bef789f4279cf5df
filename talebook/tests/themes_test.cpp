// Weekly themes, the refresh rule, recent history, the banned fable, word counts and the library.
#include "tale_fixture.hpp"

#include "common/utf8.hpp"

#include <gtest/gtest.h>

namespace somnara::testing {
namespace {

TEST(TaleThemes, EachWeekdayHasItsTheme) {
  const char* ids[] = {"perseverance", "kindness", "integrity", "gratitude", "courage", "cooperation", "wonder"};
  TaleFixture f;
  auto book = f.make();
  for (int d = 0; d < 7; ++d) {
    // Just after midnight and just before the next one: the story day is the calendar date.
    for (auto [h, m] : {std::pair{0, 0}, std::pair{23, 59}}) {
      f.clock->set_wall(local_epoch(2026, 11, 2 + d, h, m, 0));
      const Record t = book->get_target_pillar_for_today(false);
      EXPECT_EQ(t["id"], ids[d]) << d;
      EXPECT_EQ(t["weekday"], d);
    }
  }
  const Record& themes = weekly_themes();
  ASSERT_EQ(themes.size(), 7u);
  EXPECT_EQ(themes[2]["theme_name"], "Tính Trung Thực & Lòng Tự Trọng");
  EXPECT_EQ(themes[0]["category"], "Ngụ Ngôn Thế Giới & Tinh Thần Bền Bỉ");
  EXPECT_EQ(themes[0]["keywords"].size(), 6u);
  EXPECT_EQ(themes[4]["keywords"].back(), "vượt qua sợ hãi");
}

Record history_of(std::initializer_list<const char*> ids) {
  Record h = Record::array();
  int day = 1;
  for (const char* id : ids)
    h.push_back(Record{{"date", "2026-10-" + std::to_string(10 + day++)}, {"day_name", "x"}, {"theme_id", id},
                       {"theme_name", "x"}, {"story_title", "t"}, {"source", ""}, {"category", ""}});
  return h;
}

TEST(TaleThemes, RefreshRule) {
  struct Case {
    const char* name;
    Record history;
    int day;  // of November 2026 (2 is a Monday, 8 a Sunday)
    bool refresh;
    const char* want;
  } cases[] = {
      {"every theme but kindness", history_of({"perseverance", "wonder", "cooperation", "courage", "gratitude", "integrity"}), 2, true, "kindness"},
      {"first free theme in table order", history_of({"perseverance", "courage"}), 2, true, "kindness"},
      {"only the last six entries count", history_of({"kindness", "perseverance", "wonder", "cooperation", "courage", "gratitude", "integrity"}), 2, true, "kindness"},
      {"weekday theme unused", history_of({"wonder", "courage"}), 2, true, "perseverance"},
      {"empty history", Record::array(), 2, true, "perseverance"},
      {"no refresh ignores history", history_of({"wonder", "wonder"}), 8, false, "wonder"},
  };
  for (const auto& c : cases) {
    TaleFixture f;
    f.clock->set_wall(local_epoch(2026, 11, c.day, 12, 0, 0));
    f.write_store(Record::object(), c.history);
    auto book = f.make();
    EXPECT_EQ(book->get_target_pillar_for_today(c.refresh)["id"], c.want) << c.name;
  }
}

TEST(TaleThemes, RefreshWithDerivedHistoryKeepsTheWeekday) {
  TaleFixture f;
  f.write_store(Record{{"2026-11-01", Record{{"title", "A"}, {"theme_id", "perseverance"}}}});
  auto book = f.make();
  EXPECT_EQ(book->get_target_pillar_for_today(true)["id"], "perseverance");
}

TEST(TaleHistory, StoredEntriesInStoredOrder) {
  TaleFixture f;
  f.write_store(Record::object(), history_of({"wonder", "kindness", "courage"}));
  auto book = f.make();
  const Record h = book->get_recent_history(7);
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[0]["theme_id"], "wonder");
  EXPECT_EQ(h[2]["theme_id"], "courage");
  EXPECT_EQ(book->get_recent_history(2)[0]["theme_id"], "kindness");
}

TEST(TaleHistory, DerivedFromStoriesNewestFirst) {
  TaleFixture f;
  Record stories = Record::object();
  for (int i = 0; i < 40; ++i) {
    char date[16];
    std::snprintf(date, sizeof date, "2026-%02d-%02d", 9 + i / 28, 1 + i % 28);
    stories[date] = Record{{"title", std::string("T") + date}, {"theme_name", "Chủ đề"}, {"source", "Nguồn"}};
  }
  stories["2026-10-12"] = Record{{"title", "Không chủ đề"}, {"theme_name", ""}, {"category", "Đạo đức"}};
  f.write_store(stories);
  auto book = f.make();
  const Record h = book->get_recent_history(7);
  ASSERT_EQ(h.size(), 7u);
  EXPECT_EQ(h[0].dump(), R"({"date":"2026-10-12","theme_name":"Đạo đức","title":"Không chủ đề","source":""})");
  EXPECT_EQ(h[1]["date"], "2026-10-11");
  EXPECT_EQ(h[6]["date"], "2026-10-06");
  EXPECT_EQ(h[1]["theme_name"], "Chủ đề");
  EXPECT_FALSE(h[1].contains("theme_id"));
}

TEST(TaleBanned, Table) {
  const std::string filler = words(100, "a");  // 100 words, well past 250 code points
  struct Case {
    std::string title, content;
    bool banned;
  } cases[] = {
      {"Sư Tử Và Chuột Nhỏ", "", true},
      {"The Lion and the Mouse", "", true},
      {"Lion & Mouse", "", false},
      {"Chuyện hay", filler + " sư tử và chuột", false},
      {"Chuyện hay", "Ngày xưa sư tử và chuột", true},
      {"Chuyện hay", utf8_cut(filler, 236) + " sư tử và chuột", false},  // its last letter is code point 251
      {"Chuyện hay", utf8_cut(filler, 235) + " sư tử và chuột", true},   // ends exactly at code point 250
      {"Chuyện sư tử và", "chuột nhắt kết bạn", true},
      {"Su\u031b tu\u031b\u0309 va\u0300 chuo\u0323\u0302t", "", false},  // decomposed letters
      {"", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_banned_story(c.title, c.content), c.banned) << c.title << " | " << c.content.size();
  EXPECT_FALSE(is_banned_story());
}

TEST(TaleWords, CountAndStrip) {
  struct Case {
    std::string text;
    size_t n;
  } cases[] = {
      {"một  hai\nba", 3},
      {"một\u200Bhai\u200Bba", 1},
      {"", 0},
      {" \t\u00A0\u3000 ", 0},
      {"\u2028a\u0085b\u202Fc\u205Fd\u1680e\u001Cf", 6},
  };
  for (const auto& c : cases) EXPECT_EQ(count_story_words(c.text), c.n) << c.text;
  EXPECT_EQ(strip_story_space("\u3000 \n chuyện kể\u00A0"), "chuyện kể");
  EXPECT_EQ(strip_story_space("\u200Bx\u200B"), "\u200Bx\u200B");
  EXPECT_EQ(strip_story_space(" \n "), "");
}

size_t paragraphs(const std::string& s) {
  size_t n = 1, pos = 0;
  while ((pos = s.find("\n\n", pos)) != std::string::npos) ++n, pos += 2;
  return n;
}

TEST(TaleLibrary, SevenStoriesInShape) {
  const Record& lib = curated_fallback_stories();
  ASSERT_EQ(lib.size(), 7u);
  const char* quotes0 = "Kỳ tích không thuộc về người chạy nhanh nhất, mà thuộc về người không bao giờ bỏ cuộc.";
  for (size_t i = 0; i < lib.size(); ++i) {
    const Record& s = lib[i];
    SCOPED_TRACE(i);
    std::vector<std::string> keys;
    for (auto& [k, v] : s.items()) keys.push_back(k);
    std::vector<std::string> want = {"weekday", "theme_id", "theme_name", "title", "category", "source",
                                     "quote", "content", "parenting_lesson", "baby_talk_prompt"};
    if (i == 0) want.insert(want.begin(), "id");
    EXPECT_EQ(keys, want);
    EXPECT_EQ(s["weekday"], i);
    EXPECT_EQ(s["theme_id"], weekly_themes()[i]["id"]);
    const std::string content = s["content"], lesson = s["parenting_lesson"], talk = s["baby_talk_prompt"];
    EXPECT_GE(count_story_words(content), 408u);
    EXPECT_LE(count_story_words(content), 464u);
    EXPECT_EQ(paragraphs(content), 4u);
    EXPECT_EQ(content.find("\n\n\n"), std::string::npos);
    EXPECT_GE(count_story_words(lesson), 119u);
    EXPECT_LE(count_story_words(lesson), 138u);
    const size_t nl = lesson.find('\n');
    ASSERT_NE(nl, std::string::npos);
    EXPECT_EQ(lesson.rfind("1. Về mặt tâm lý phát triển: ", 0), 0u);
    EXPECT_EQ(lesson.compare(nl + 1, std::string("2. Phương pháp nuôi dạy của ba mẹ: ").size(),
                             "2. Phương pháp nuôi dạy của ba mẹ: "), 0);
    EXPECT_EQ(lesson.find('\n', nl + 1), std::string::npos);
    EXPECT_GE(count_story_words(talk), 74u);
    EXPECT_LE(count_story_words(talk), 86u);
    EXPECT_EQ(talk.find('\n'), std::string::npos);
    EXPECT_NE(talk.find(" ơi,"), std::string::npos);
    EXPECT_FALSE(is_banned_story(s["title"].get<std::string>(), content));
  }
  EXPECT_EQ(lib[0]["id"], "story_mon_perseverance");
  EXPECT_EQ(lib[0]["quote"], quotes0);
  EXPECT_EQ(lib[0]["category"], "Ngụ Ngôn Pravok & Tinh Thần Bền Bỉ");
  EXPECT_EQ(lib[2]["theme_name"], "Thứ Tư: Lòng Trung Thực & Lòng Tự Trọng");
  EXPECT_EQ(lib[1]["baby_talk_prompt"].get<std::string>().rfind("Con yêu của ba mẹ ơi,", 0), 0u) << "no one else's baby by name";
  EXPECT_EQ(lib[3]["source"], "Giai Thoại 'The Giving Tree' (Ruvo Taldric)");
  EXPECT_EQ(lib[6]["title"], "Pimo Zandrel Và Ngọn Đèn Tò Mò Thắp Sáng Cả Thế Giới");
}

}  // namespace
}  // namespace somnara::testing
