// The story of the day against a scripted Gemini on 127.0.0.1: the prompt, the answer forms, the
// curated fallback, stored stories, refreshes, the history limit and concurrent callers.
#include "tale_fixture.hpp"

#include "fake_gemini.hpp"
#include "secondlook/gemini_hybrid_verifier.hpp"
#include "testing/read_only_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace somnara::testing {
namespace {

Record answer_object(int content_words, const std::string& title = "Cậu Bé Chăn Cừu") {
  return Record{{"title", title},          {"category", "Ngụ ngôn"},
                {"source", "Truyện Pravok"}, {"quote", "Nói thật là quý."},
                {"content", words(content_words)}, {"parenting_lesson", "1. A\n2. B"},
                {"baby_talk_prompt", "Bé ơi ngủ ngoan."}};
}

struct StoryFixture : TaleFixture {
  FakeGemini gemini;
  std::unique_ptr<GeminiHybridVerifier> verifier;
  std::unique_ptr<TaleBook> book;
  LogCapture logs;

  explicit StoryFixture(const std::string& key = kGeminiKey) {
    verifier = std::make_unique<GeminiHybridVerifier>(gemini.config({}, key), dir / "gemini", quiet_options(clock));
  }
  TaleBook& open() {
    book = make();
    logs.clear();
    return *book;
  }
  std::vector<std::string> tale_lines() const {
    std::vector<std::string> out;
    for (const auto& l : logs.lines())
      if (l.rfind("[TaleBook]", 0) == 0) out.push_back(l);
    return out;
  }
  std::string prompt_sent(size_t i = 0) const {
    return gemini.service.requests().at(i).json()["contents"][0]["parts"][0]["text"];
  }
};

TEST(TaleStory, PromptAndRequestFollowTheFixedForm) {
  StoryFixture f;
  f.write_store(Record::object(),
                Record::array({Record{{"title", "Cô Bé Quàng Khăn Đỏ"}, {"story_title", "Tên khác"}, {"source", "Cổ tích"},
                                      {"theme_name", "Lòng Dũng Cảm"}, {"theme_id", "courage"}},
                               Record{{"story_title", "Ba Chú Heo Con"}, {"source", ""}, {"theme_name", "Sự Sẻ Chia"}},
                               Record{{"title", ""}, {"story_title", ""}, {"source", "X"}, {"theme_name", "Y"}}}));
  f.gemini.answer_json(answer_object(300));
  f.open().get_today_story(f.verifier.get(), "Bé Na", "2 tháng 3 ngày");
  ASSERT_EQ(f.gemini.service.request_count(), 1u);
  const Record body = f.gemini.service.requests()[0].json();
  EXPECT_DOUBLE_EQ(body["generationConfig"]["temperature"].get<double>(), 0.35);
  EXPECT_EQ(body["generationConfig"]["responseMimeType"], "application/json");
  EXPECT_EQ(f.prompt_sent(), golden("story_prompt.txt"));
  // The client keeps per-type counts only for its own alarm and tracking calls; the story is one
  // call of the day's total.
  const Record usage = f.verifier->get_usage_stats();
  EXPECT_EQ(usage["calls_today"], 1);
  EXPECT_EQ(usage["calls_last_1h"], 1);
}

TEST(TaleStory, EmptyHistoryPromptLine) {
  for (Record history : {Record::array(), Record::array({Record{{"source", "x"}, {"theme_name", "y"}}})}) {
    StoryFixture f;
    f.write_store(Record::object(), history);
    f.gemini.answer_json(answer_object(300));
    f.open().get_today_story(f.verifier.get());
    const std::string p = f.prompt_sent();
    EXPECT_NE(p.find("các câu chuyện sau:\n(Chưa có câu chuyện nào trong tuần)\n\nLƯU Ý"), std::string::npos) << history;
    EXPECT_NE(p.find("dành cho ba mẹ của bé Bé (1 tháng 19 ngày).\n"), std::string::npos);
  }
}

TEST(TaleStory, AnswerTable) {
  const std::string obj300 = answer_object(300).dump();
  const std::string error_line = "[TaleBook] Lỗi gọi Gemini tạo truyện: ";
  Record no_content = answer_object(300);
  no_content.erase("content");
  struct Case {
    std::string name;
    std::function<void(FakeGemini&)> script;
    bool from_gemini;
    std::string printed;  // start of the one printed line, or empty for none
  } cases[] = {
      {"json fence", [&](FakeGemini& g) { g.answer_text("```json\n" + obj300 + "\n```"); }, true, ""},
      {"bare fences", [&](FakeGemini& g) { g.answer_text("```\n" + obj300 + "\n```"); }, true, ""},
      {"120 words", [](FakeGemini& g) { g.answer_json(answer_object(120)); }, true, ""},
      {"119 words", [](FakeGemini& g) { g.answer_json(answer_object(119)); }, false, ""},
      {"no content", [&](FakeGemini& g) { g.answer_json(no_content); }, false, ""},
      {"banned title", [](FakeGemini& g) { g.answer_json(answer_object(300, "Sư Tử Và Chuột Nhỏ")); }, false,
       "[TaleBook] ⚠️ Phát hiện câu chuyện bị cấm lặp (Sư Tử Và Chuột Nhỏ). Hủy bỏ và chọn tác phẩm kinh điển khác."},
      {"capital JSON fence", [&](FakeGemini& g) { g.answer_text("```JSON\n" + obj300 + "\n```"); }, false, error_line},
      {"prose around", [&](FakeGemini& g) { g.answer_text("Đây là truyện: " + obj300 + " Chúc ngủ ngon"); }, false, error_line},
      {"json array", [&](FakeGemini& g) { g.answer_text("[" + obj300 + "]"); }, false, error_line},
      {"title not text", [](FakeGemini& g) { auto a = answer_object(300); a["title"] = 7; g.answer_json(a); }, false, error_line},
      {"503 everywhere", [](FakeGemini& g) { g.set_all(gemini_error(503, "UNAVAILABLE", "overloaded")); }, false,
       error_line + "HTTP 503 UNAVAILABLE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoryFixture f;
    c.script(f.gemini);
    const Record story = f.open().get_today_story(f.verifier.get());
    const auto lines = f.tale_lines();
    if (c.printed.empty()) {
      EXPECT_TRUE(lines.empty()) << (lines.empty() ? "" : lines[0]);
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].rfind(c.printed, 0), 0u) << lines[0];
    }
    EXPECT_EQ(story["date"], "2026-11-02");
    EXPECT_EQ(story["created_at"], "09:30 - 02/11/2026");
    EXPECT_EQ(story["theme_name"], "Thứ Hai: Lòng Kiên Trì & Tinh Thần Vượt Khó");
    if (c.from_gemini) {
      std::vector<std::string> keys;
      for (auto& [k, v] : story.items()) keys.push_back(k);
      EXPECT_EQ(keys, (std::vector<std::string>{"title", "category", "source", "quote", "content", "parenting_lesson",
                                                "baby_talk_prompt", "source_type", "date", "created_at", "theme_id",
                                                "theme_name"}));
      EXPECT_EQ(story["source_type"], "Gemini AI");
      EXPECT_EQ(story["theme_id"], "perseverance");
      EXPECT_EQ(story["title"], "Cậu Bé Chăn Cừu");
    } else {
      EXPECT_EQ(story["source_type"], "Curated Library");
      EXPECT_EQ(story["id"], "story_mon_perseverance");
      EXPECT_EQ(story["title"], curated_fallback_stories()[0]["title"]);
    }
    // Stored, one history entry, one log entry of the new story.
    const Record stored = f.stored();
    EXPECT_EQ(stored["stories"]["2026-11-02"], story);
    ASSERT_EQ(stored["theme_history"].size(), 1u);
    EXPECT_EQ(stored["theme_history"][0].dump(),
              Record({{"date", "2026-11-02"}, {"day_name", "Thứ Hai"}, {"theme_id", "perseverance"},
                      {"theme_name", "Lòng Kiên Trì & Tinh Thần Vượt Khó"}, {"story_title", story["title"]},
                      {"source", story["source"]}, {"category", story["category"]}})
                  .dump());
    const std::string log = f.log_text();
    EXPECT_NE(log.find("• Phân loại nguồn: " + story["source_type"].get<std::string>() +
                       " (Ngữ cảnh: Hệ thống lưu câu chuyện mới)"),
              std::string::npos);
  }
}

TEST(TaleStory, ShortGeminiStoryIsWrittenAgainTheNextCall) {
  StoryFixture f;
  f.gemini.answer_json(answer_object(120));
  TaleBook& book = f.open();
  book.get_today_story(f.verifier.get());
  f.gemini.answer_json(answer_object(300, "Truyện Mới"));
  const Record again = book.get_today_story(f.verifier.get());
  EXPECT_EQ(f.tale_lines(),
            std::vector<std::string>{"[TaleBook] Câu chuyện 2026-11-02 quá ngắn (120 từ). Đang tự động nâng cấp..."});
  EXPECT_EQ(again["title"], "Truyện Mới");
  EXPECT_EQ(f.gemini.service.request_count(), 2u);
  // The refresh reads today's own entry, so the weekday theme counts as used.
  EXPECT_EQ(again["theme_id"], "kindness");
  EXPECT_EQ(f.stored()["theme_history"].size(), 1u);
}

TEST(TaleStory, WithoutAReadyClientNoRequest) {
  for (bool absent : {true, false}) {
    StoryFixture f(absent ? kGeminiKey : "");
    const Record story = f.open().get_today_story(absent ? nullptr : f.verifier.get());
    EXPECT_EQ(story["source_type"], "Curated Library");
    EXPECT_EQ(f.gemini.service.request_count(), 0u);
    EXPECT_TRUE(f.tale_lines().empty());
  }
}

TEST(TaleStory, StoredStoryLengths) {
  struct Case {
    int words;
    bool replaced;
  } cases[] = {{150, false}, {149, true}};
  for (const auto& c : cases) {
    StoryFixture f;
    Record mine{{"title", "Của nhà"}, {"content", words(c.words)}, {"date", "2026-11-02"}};
    f.write_store(Record{{"2026-11-02", mine}});
    TaleBook& book = f.open();
    const std::string file_before = f.dir.read(TaleBook::kStoriesFile), log_before = f.log_text();
    const Record story = book.get_today_story();
    if (!c.replaced) {
      EXPECT_EQ(story, mine);
      EXPECT_EQ(f.dir.read(TaleBook::kStoriesFile), file_before);
      EXPECT_EQ(f.log_text(), log_before);
      EXPECT_TRUE(f.tale_lines().empty());
    } else {
      EXPECT_EQ(f.tale_lines(),
                std::vector<std::string>{"[TaleBook] Câu chuyện 2026-11-02 quá ngắn (149 từ). Đang tự động nâng cấp..."});
      EXPECT_EQ(story["source_type"], "Curated Library");
      EXPECT_EQ(f.stored()["stories"]["2026-11-02"], story);
    }
  }
}

TEST(TaleStory, ForceRefreshKeepsOneHistoryEntryForTheDate) {
  StoryFixture f;
  f.gemini.answer_json(answer_object(400, "Lần Một"));
  TaleBook& book = f.open();
  book.get_today_story(f.verifier.get());
  f.gemini.answer_json(answer_object(400, "Lần Hai"));
  const Record second = book.get_today_story(f.verifier.get(), "Bé A Moxi", "1 tháng 19 ngày", true);
  EXPECT_EQ(second["title"], "Lần Hai");
  const Record h = f.stored()["theme_history"];
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0]["story_title"], "Lần Hai");
  // Without a ready client the refresh gives the curated story.
  EXPECT_EQ(book.get_today_story(nullptr, "Bé", "", true)["source_type"], "Curated Library");
  EXPECT_EQ(book.get_today_story(f.verifier.get())["source_type"], "Curated Library");  // now stored, long enough
  EXPECT_EQ(f.gemini.service.request_count(), 2u);
}

// A caller that must answer "saved" asks to hear of a failed save: the new story is then not kept
// and the day's story stays the stored one, for a Gemini story and a curated one alike. A caller
// that does not ask keeps the unsaved story in memory for the day, as before.
TEST(TaleStory, AStoryThatCannotBeSavedIsTakenBackWhenTheCallerAsks) {
  StoryFixture f;
  f.gemini.answer_json(answer_object(400, "Lần Một"));
  TaleBook& book = f.open();
  const Record first = book.get_today_story(f.verifier.get());
  ASSERT_EQ(first["title"], "Lần Một");
  f.gemini.answer_json(answer_object(400, "Lần Hai"));
  Record unsaved;
  {
    ReadOnlyDir locked(f.dir.path());
    if (!locked.active()) GTEST_SKIP() << "the folder cannot be made read-only here";
    for (GeminiHybridVerifier* client : {static_cast<GeminiHybridVerifier*>(f.verifier.get()),
                                          static_cast<GeminiHybridVerifier*>(nullptr)}) {
      std::string error;
      const Record refused = book.get_today_story(client, "Bé", "", true, &error);
      EXPECT_TRUE(refused.is_null()) << refused;
      EXPECT_FALSE(error.empty());
      EXPECT_EQ(book.get_today_story(f.verifier.get()), first);
    }
    unsaved = book.get_today_story(f.verifier.get(), "Bé", "", true);
    EXPECT_EQ(unsaved["title"], "Lần Hai");
    EXPECT_EQ(book.get_today_story(f.verifier.get()), unsaved);
  }
  EXPECT_EQ(f.stored()["stories"]["2026-11-02"], first);
  ASSERT_EQ(f.stored()["theme_history"].size(), 1u);
  EXPECT_EQ(f.stored()["theme_history"][0]["story_title"], "Lần Một");
  EXPECT_EQ(f.log_text().find("Lần Hai"), std::string::npos) << "only a kept story is logged";
}

TEST(TaleStory, ThirtyFirstDateDropsTheOldestEntry) {
  StoryFixture f;
  Record history = Record::array();
  for (int d = 1; d <= 30; ++d) {
    char date[16];
    std::snprintf(date, sizeof date, "2026-10-%02d", d);
    history.push_back(Record{{"date", date}, {"theme_id", "wonder"}});
  }
  f.write_store(Record::object(), history);
  f.open().get_today_story();
  const Record h = f.stored()["theme_history"];
  ASSERT_EQ(h.size(), 30u);
  EXPECT_EQ(h[0]["date"], "2026-10-02");
  EXPECT_EQ(h[29]["date"], "2026-11-02");
}

TEST(TaleStory, ConcurrentCallersOnANewDayShareOneRequest) {
  StoryFixture f;
  f.gemini.set_all([](const RecordedRequest&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    return FakeResponse::json(gemini_answer(answer_object(300).dump()));
  });
  TaleBook& book = f.open();
  std::vector<Record> got(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { got[i] = book.get_today_story(f.verifier.get()); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(f.gemini.service.request_count(), 1u);
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
  EXPECT_EQ(got[0]["source_type"], "Gemini AI");
}

TEST(TaleStory, ReturnedStoryIsACopy) {
  StoryFixture f;
  TaleBook& book = f.open();
  Record s = book.get_today_story();
  s["title"] = "đổi";
  EXPECT_NE(book.get_today_story()["title"], "đổi");
}

}  // namespace
}  // namespace somnara::testing
