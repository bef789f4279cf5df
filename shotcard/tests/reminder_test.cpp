// The Telegram reminder of due and overdue doses.
#include "book_fixture.hpp"

using namespace somnara;
using namespace somnara::testing;

namespace {
constexpr const char* kNote =
    "\n\n💡 <i>Lưu ý: Ba mẹ kiểm tra bé không sốt, không bú quá no trước khi đi tiêm. Sau khi tiêm xong, nhớ vào Web "
    "tích 'Đã chích' thì hệ thống mới tắt thông báo nhắc nhở này nhé!</i>";
}  // namespace

TEST_F(BookTest, ReminderOfTheTwoMonthDoses) {
  set_today(2026, 11, 10);
  auto book = make_with(birth_doses());
  const std::string want = std::string(
                               "🚨 <b>LỊCH TIÊM CHỦNG ĐẾN HẠN — BA MẸ ĐỪNG QUÊN!</b>\n"
                               "⚠️ <b>Mốc 2: Đủ 2 tháng tuổi (Mốc quan trọng nhất năm đầu) (Dự kiến: 05/11/2026):</b>\n"
                               "• 💉 <b>Vắc-xin 6 trong 1 (hoặc 5 trong 1) — Mũi 1</b> (🔴 Quá hạn)\n"
                               "• 💉 <b>Vắc-xin Rota Virus — Liều 1</b> (🔴 Quá hạn)\n"
                               "• 💉 <b>Vắc-xin Phế cầu khuẩn — Mũi 1</b> (🔴 Quá hạn)") +
                           kNote;
  EXPECT_EQ(book->format_telegram_alert("05/09/2026"), want);
  EXPECT_EQ(book->format_telegram_alert("05/09/2026", "Bé Na"), want) << "the name changes nothing";
  // Without a birth date nothing is due: no reminder rather than one for a made-up age.
  EXPECT_EQ(book->format_telegram_alert(""), "");
  EXPECT_EQ(make()->format_telegram_alert("chưa nhập"), "");
}

TEST_F(BookTest, ReminderLinesMarksAndEmptyCases) {
  // Five due doses (2 and 3 months, one given): four lines.
  set_today(2026, 12, 10);
  auto book = make_with(all_given_except({"6in1_m1", "rota_m1", "pneumo_m1", "6in1_m2", "rota_m2"}));
  const std::string five = book->format_telegram_alert("2026-09-05");
  EXPECT_EQ(std::count(five.begin(), five.end(), '\n'), 7) << five;
  EXPECT_EQ(five.find("Liều 2"), std::string::npos) << "the fifth is left out";
  EXPECT_NE(five.find("Mũi 2</b> (🔴 Quá hạn)"), std::string::npos);

  // A dose due within 14 days is "due", whatever its count of days.
  set_today(2026, 10, 25);
  const std::string soon = make_with(all_given_except({"rota_m1"}))->format_telegram_alert("2026-09-05");
  EXPECT_NE(soon.find("• 💉 <b>Vắc-xin Rota Virus — Liều 1</b> (⏰ Đến hạn)"), std::string::npos) << soon;
  EXPECT_EQ(soon.find("11 ngày"), std::string::npos);

  // Nothing due, or only a vaccine of the parents' own: no text.
  set_today(2026, 9, 5);
  EXPECT_EQ(make_with(all_given_except({"rota_m1"}))->format_telegram_alert("2026-09-05"), "");
  const Record custom = Record::array(
      {Record{{"id", "custom_1"}, {"milestone_id", "milestone_birth"}, {"name", "Thêm"}, {"completed", false}}});
  auto own = make_with(all_given_except({"rota_m1"}), custom);
  EXPECT_EQ(own->get_schedule("2026-09-05")["milestones"][0]["status"], "due");
  EXPECT_EQ(own->format_telegram_alert("2026-09-05"), "");
}

TEST_F(BookTest, ReminderNamesAreEscapedForTelegram) {
  // The one dose name with "&" arrives as an entity, which Telegram shows as "&".
  set_today(2027, 9, 10);
  auto book = make_with(all_given_except({"je_jevax"}));
  const std::string text = book->format_telegram_alert("2026-09-05");
  EXPECT_NE(text.find("• 💉 <b>Viêm não Nhật Bản B (Jevax) — Mũi 1 &amp; 2 (Nếu dùng vắc-xin TCMR)</b> (🔴 Quá hạn)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("⚠️ <b>Mốc 7: Đủ 12 tháng tuổi (1 tuổi) (Dự kiến: 05/09/2027):</b>"), std::string::npos);
}
