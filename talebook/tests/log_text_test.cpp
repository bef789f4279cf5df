// The story history log, the Telegram message and the store file's damage handling.
#include "tale_fixture.hpp"

#include "testing/read_only_dir.hpp"

#include <gtest/gtest.h>

namespace somnara::testing {
namespace {

const std::string kEq(80, '=');

Record fixture_story() {
  return Record{{"title", "Cây Tre Trăm Đốt"},
                {"category", "Cổ tích"},
                {"source", "Truyện cổ tích Việt Nam"},
                {"quote", "  Thật thà là cha quỷ quái.  "},
                {"content", "Ngày xưa có anh Khoai.\n\nAnh chăm chỉ làm lụng."},
                {"parenting_lesson", "1. Về mặt tâm lý phát triển: a.\n2. Phương pháp nuôi dạy của ba mẹ: b."},
                {"baby_talk_prompt", "Bé cưng ơi, ngủ ngon nhé."},
                {"source_type", "Curated Library"},
                {"date", "2026-11-02"},
                {"theme_name", "Thứ Hai: Lòng Kiên Trì & Tinh Thần Vượt Khó"}};
}

TEST(TaleLog, FirstStartWritesHeaderAndStoredStoriesInDateOrder) {
  TaleFixture f;
  Record stories = Record::object();
  for (const char* d : {"2026-11-03", "2026-11-01", "2026-11-02"})
    stories[d] = Record{{"title", std::string("Truyện ") + d}, {"date", d}, {"source_type", "Gemini AI"}};
  f.write_store(stories);
  f.make();
  EXPECT_EQ(f.log_text(), golden("first_start.log"));
}

TEST(TaleLog, ShortFileIsRestartedLongerOneKept) {
  for (size_t size : {49u, 50u}) {
    TaleFixture f;
    const std::string old(size, 'x');
    f.dir.write("logs/daily_stories_history.log", old);
    f.make();
    if (size == 50u)
      EXPECT_EQ(f.log_text(), old);
    else
      EXPECT_EQ(f.log_text().rfind(kEq + "\n         NHẬT KÝ", 0), 0u);
  }
}

TEST(TaleLog, EntryShapes) {
  TaleFixture f;
  auto book = f.make();
  const std::string header = f.log_text();
  struct Case {
    Record story;
    std::string context;
    bool pinned;
    std::string want;  // the entry after the header
  } cases[] = {
      {Record{{"title", "Truyện"}, {"date", "2026-10-30"}}, "System", false,
       kEq + "\n[2026-11-02 09:30:00] 📖 CÂU CHUYỆN NGÀY 2026-10-30 — TRUYỆN\n• Chủ đề nhân cách: Đạo đức\n"
             "• Nguồn tác phẩm: Văn học kinh điển\n• Phân loại nguồn: Unknown (Ngữ cảnh: System)\n"
             "• Trạng thái Telegram: 💾 ĐÃ LƯU HỆ THỐNG\n" + kEq + "\n\n"},
      {Record{{"quote", "   "}, {"theme_name", ""}, {"category", "Bỏ qua"}}, "Morning Pin 07:00", true,
       kEq + "\n[2026-11-02 09:30:00] 📖 CÂU CHUYỆN NGÀY 2026-11-02 — KHÔNG RÕ TIÊU ĐỀ\n• Chủ đề nhân cách: \n"
             "• Nguồn tác phẩm: Văn học kinh điển\n• Phân loại nguồn: Unknown (Ngữ cảnh: Morning Pin 07:00)\n"
             "• Trạng thái Telegram: 📌 ĐÃ GHIM LÊN TELEGRAM\n• Câu đúc kết: \"   \"\n" + kEq + "\n\n"},
      {Record{{"title", "ả"}, {"category", "Đạo lý"}, {"parenting_lesson", "1. x\n2. y"}}, "c", false,
       kEq + "\n[2026-11-02 09:30:00] 📖 CÂU CHUYỆN NGÀY 2026-11-02 — Ả\n• Chủ đề nhân cách: Đạo lý\n"
             "• Nguồn tác phẩm: Văn học kinh điển\n• Phân loại nguồn: Unknown (Ngữ cảnh: c)\n"
             "• Trạng thái Telegram: 💾 ĐÃ LƯU HỆ THỐNG\n" + std::string(80, '-') + "\n[Bài học nuôi dạy con]:\n1. x\n2. y\n" +
             kEq + "\n\n"},
  };
  for (const auto& c : cases) {
    f.dir.write("logs/daily_stories_history.log", header);
    book->log_story_history(c.story, c.context, c.pinned);
    EXPECT_EQ(f.log_text().substr(header.size()), c.want);
  }
  // A title that is not a text cannot be written: the line is printed, nothing appended.
  LogCapture logs;
  book->log_story_history(Record{{"title", 5}});
  EXPECT_TRUE(logs.contains("[TaleBook] Lỗi ghi daily_stories_history.log: "));
  EXPECT_THROW(book->log_story_history(Record::array()), std::invalid_argument);
}

TEST(TaleLog, ReadOnlyLogsFolderStillStoresTheStory) {
  TaleFixture f;
  fs::create_directories(f.dir / "logs");
  ReadOnlyDir ro(f.dir / "logs");
  if (!ro.active()) GTEST_SKIP() << "the folder could not be made read-only";
  LogCapture start;
  auto book = f.make();
  EXPECT_TRUE(start.contains("[TaleBook] Lỗi khởi tạo story log: "));
  LogCapture logs;
  const Record story = book->get_today_story();
  EXPECT_TRUE(logs.contains("[TaleBook] Lỗi ghi daily_stories_history.log: "));
  EXPECT_EQ(f.stored()["stories"]["2026-11-02"], story);
}

TEST(TaleTelegram, GoldenMessage) {
  TaleFixture f;
  auto book = f.make();
  EXPECT_EQ(book->format_telegram_story(fixture_story()), golden("story_message.txt"));
}

TEST(TaleTelegram, Shapes) {
  TaleFixture f;
  auto book = f.make();
  const std::string rule = [] {
    std::string s;
    for (int i = 0; i < 19; ++i) s += "━";
    return s;
  }();
  // Title, source and content only: the heading, an empty line, the content, the closing rule.
  EXPECT_EQ(book->format_telegram_story(Record{{"title", "Tre"}, {"source", "Cổ tích"}, {"content", "Nội dung."}}, "Bé Na"),
            "📖 <b>1 NGÀY 1 CÂU CHUYỆN Ý NGHĨA CHO CON — BÉ NA</b>\n"
            "📅 <i>Ngày: 2026-11-02 | Trụ cột: Nhân Cách &amp; Đạo Đức</i>\n" +
                rule + "\n\n✨ <b>TRE</b>\n🏛 <i>Nguồn: Cổ tích</i>\n\nNội dung.\n\n" + rule + "\n");
  // Inserted texts are escaped; the fixed tags stay.
  Record risky = fixture_story();
  risky["content"] = "Mèo <b>to</b> & chuột";
  risky["title"] = "<a href=x>";
  risky["quote"] = "   ";
  const std::string m = book->format_telegram_story(risky, "<Bé>");
  EXPECT_NE(m.find("Mèo &lt;b&gt;to&lt;/b&gt; &amp; chuột"), std::string::npos);
  EXPECT_NE(m.find("✨ <b>&lt;A HREF=X&gt;</b>"), std::string::npos);
  EXPECT_NE(m.find("— &lt;BÉ&gt;</b>"), std::string::npos);
  EXPECT_EQ(m.find("💬"), std::string::npos);  // a quote of spaces is left out
  EXPECT_EQ(m.find("<b>to"), std::string::npos);
  // A field present but not a text is refused.
  EXPECT_ANY_THROW(book->format_telegram_story(Record{{"title", 3}}));
  // No title: the stand-in title in capitals.
  EXPECT_NE(book->format_telegram_story(Record::object()).find("✨ <b>1 NGÀY 1 CÂU CHUYỆN</b>"), std::string::npos);
}

TEST(TaleStore, DamagedFilesAreSetAsideAndTheStoreStartsEmpty) {
  struct Case {
    const char* name;
    std::string text;
    bool damaged;
  } cases[] = {
      {"not json", "{oops", true},
      {"a list", "[]", true},
      {"stories a list", R"({"stories": [], "theme_history": []})", true},
      {"history an object", R"({"stories": {}, "theme_history": {}})", true},
      {"only stories", R"({"stories": {}, "extra": 1})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TaleFixture f;
    f.dir.write(TaleBook::kStoriesFile, c.text);
    LogCapture logs;
    auto book = f.make();
    const Record d = book->data();
    EXPECT_TRUE(d["stories"].is_object() && d["stories"].empty());
    EXPECT_TRUE(d["theme_history"].is_array() && d["theme_history"].empty());
    EXPECT_EQ(logs.contains("[TaleBook] Lỗi đọc " + (f.dir / TaleBook::kStoriesFile).string() + ": "), c.damaged);
    EXPECT_EQ(fs::exists(f.dir / (std::string(TaleBook::kStoriesFile) + ".corrupt")), c.damaged);
    if (c.damaged) { EXPECT_EQ(f.dir.read(std::string(TaleBook::kStoriesFile) + ".corrupt"), c.text); }
    if (!c.damaged) { EXPECT_EQ(d["extra"], 1); }
  }
  // History entries that are not maps are skipped.
  TaleFixture f;
  f.dir.write(TaleBook::kStoriesFile, R"({"stories": {}, "theme_history": [1, {"date": "2026-10-01", "theme_id": "wonder"}]})");
  EXPECT_EQ(f.make()->get_recent_history()[0]["theme_id"], "wonder");
}

TEST(TaleStore, FailedSaveStillReturnsAndKeepsTheStory) {
  TaleFixture f;
  auto book = std::make_unique<TaleBook>(f.dir.path(), TaleBookOptions{.clock = f.clock, .data_file = f.dir / "blocker" / "s.json"});
  f.dir.write("blocker", "a file where a folder should be");
  LogCapture logs;
  const Record first = book->get_today_story();
  EXPECT_TRUE(logs.contains("[TaleBook] Lỗi ghi " + (f.dir / "blocker" / "s.json").string() + ": "));
  EXPECT_EQ(book->get_today_story(), first);
}

}  // namespace
}  // namespace somnara::testing
