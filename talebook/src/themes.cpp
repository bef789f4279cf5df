// The weekly themes, the banned fable, the theme rules and the word count of the story rules.
#include "common/utf8.hpp"
#include "talebook/talebook.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <ctime>
#include <set>

namespace somnara {

namespace {

Record theme(int weekday, const char* id, const char* day_name, const char* theme_name, const char* category,
             const char* description, std::vector<std::string> keywords) {
  return Record{{"weekday", weekday},          {"id", id},
                {"day_name", day_name},        {"theme_name", theme_name},
                {"category", category},        {"description", description},
                {"keywords", std::move(keywords)}};
}

bool is_story_space(UChar32 c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Code point at byte i (a malformed byte reads as one non-space character); advances i.
UChar32 next_cp(std::string_view s, int32_t& i) {
  UChar32 c;
  U8_NEXT(s.data(), i, static_cast<int32_t>(s.size()), c);
  return c;
}

}  // namespace

const Record& weekly_themes() {
  static const Record themes = Record::array({
      theme(0, "perseverance", "Thứ Hai", "Lòng Kiên Trì & Tinh Thần Vượt Khó", "Ngụ Ngôn Thế Giới & Tinh Thần Bền Bỉ",
            "Dạy con không nản lòng trước vấp ngã, từng bước nhỏ bền bỉ tích lũy để làm nên việc lớn.",
            {"kiên trì", "bền bỉ", "vượt khó", "nỗ lực", "ý chí", "nhẫn nại"}),
      theme(1, "kindness", "Thứ Ba", "Lòng Nhân Ái & Sự Tử Tế Dịu Dàng", "Bài Học Đạo Đức & Trái Tim Nhân Ái",
            "Nuôi dưỡng trái tim trắc ẩn, biết lắng nghe, nâng đỡ và trao gửi tình thương dịu dàng đến muôn loài.",
            {"nhân ái", "tử tế", "khoan dung", "yêu thương", "đồng cảm", "dịu dàng"}),
      theme(2, "integrity", "Thứ Tư", "Tính Trung Thực & Lòng Tự Trọng", "Nhân Cách Vàng & Lòng Tự Trọng",
            "Sống chân thành, giữ lời hứa, dám nhận lỗi và trân trọng giá trị ngay thẳng của bản thân.",
            {"trung thực", "ngay thẳng", "tự trọng", "giữ lời hứa", "chân thành"}),
      theme(3, "gratitude", "Thứ Năm", "Lòng Biết Ơn & Tình Cảm Gia Đình", "Cội Nguồn Yêu Thương & Tình Mẫu Tử Phụ Tử",
            "Trân trọng công ơn dưỡng dục của cha mẹ, gắn kết tình anh em và biết ơn từng giọt nắng, hạt cơm mỗi ngày.",
            {"biết ơn", "hiếu thảo", "gia đình", "tình mẹ cha", "trân trọng"}),
      theme(4, "courage", "Thứ Sáu", "Lòng Dũng Cảm & Tự Tin Bản Thân", "Nuôi Dưỡng Bản Lĩnh & Sự Tự Tin",
            "Dám bước qua nỗi sợ, tin vào vẻ đẹp độc bản của chính mình, không tự ti trước sự khác biệt.",
            {"dũng cảm", "tự tin", "bản lĩnh", "độc bản", "vượt qua sợ hãi"}),
      theme(5, "cooperation", "Thứ Bảy", "Sự Sẻ Chia & Tinh Thần Hợp Tác", "Trí Tuệ Cảm Xúc EQ & Sự Gắn Kết",
            "Sức mạnh của sự đoàn kết, sẻ chia niềm vui cùng bạn bè và thấu hiểu rằng cùng nhau sẽ đi xa hơn.",
            {"chia sẻ", "hợp tác", "đoàn kết", "cho đi", "đồng đội"}),
      theme(6, "wonder", "Chủ Nhật", "Tình Yêu Thiên Nhiên & Trí Tò Mò Sáng Tạo", "Khám Phá Thế Giới & Trí Tò Mò Khoa Học",
            "Say mê ngắm nhìn thế giới bao la với đôi mắt lấp lánh kỳ thú, trân trọng cỏ cây muôn thú và khát khao hiểu biết.",
            {"thiên nhiên", "tò mò", "khám phá", "sáng tạo", "vũ trụ", "vạn vật"}),
  });
  return themes;
}

const std::vector<std::string>& global_banned_stories() {
  static const std::vector<std::string> banned = {
      "sư tử và chuột",  "sư tử và chú chuột",  "chuột nhắt và sư tử",    "sư tử và chuột nhắt",
      "lion and mouse", "lion and the mouse", "the lion and the mouse"};
  return banned;
}

bool is_banned_story(std::string_view title, std::string_view content) {
  std::string joined(title);
  joined += ' ';
  joined += utf8_cut(content, 250);
  const std::string lower = utf8_lower(joined);
  for (const auto& phrase : global_banned_stories())
    if (lower.find(phrase) != std::string::npos) return true;
  return false;
}

size_t count_story_words(std::string_view text) {
  size_t words = 0;
  bool in_word = false;
  for (int32_t i = 0; i < static_cast<int32_t>(text.size());) {
    const bool space = is_story_space(next_cp(text, i));
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

std::string strip_story_space(std::string_view text) {
  size_t begin = text.size(), end = 0;
  for (int32_t i = 0; i < static_cast<int32_t>(text.size());) {
    const int32_t start = i;
    if (!is_story_space(next_cp(text, i))) {
      begin = std::min(begin, static_cast<size_t>(start));
      end = static_cast<size_t>(i);
    }
  }
  return begin >= end ? std::string() : std::string(text.substr(begin, end - begin));
}

Record TaleBook::recent_history_locked(int days) const {
  const Record& history = get_value(data_, "theme_history");
  Record out = Record::array();
  if (history.is_array() && !history.empty()) {
    const size_t n = history.size();
    const size_t from = n > static_cast<size_t>(std::max(days, 0)) ? n - static_cast<size_t>(days) : 0;
    for (size_t i = from; i < n; ++i) out.push_back(history[i]);
    return out;
  }
  const Record& stories = get_value(data_, "stories");
  if (!stories.is_object()) return out;
  std::vector<std::string> dates;
  for (auto it = stories.begin(); it != stories.end(); ++it) dates.push_back(it.key());
  std::sort(dates.begin(), dates.end(), std::greater<>());
  if (dates.size() > static_cast<size_t>(std::max(days, 0))) dates.resize(static_cast<size_t>(std::max(days, 0)));
  for (const auto& d : dates) {
    const Record& s = stories.at(d);
    std::string theme_name = get_string(s, "theme_name");
    if (theme_name.empty()) theme_name = get_string(s, "category");
    out.push_back(Record{{"date", d},
                         {"theme_name", theme_name},
                         {"title", get_string(s, "title")},
                         {"source", get_string(s, "source")}});
  }
  return out;
}

Record TaleBook::get_recent_history(int days) const {
  std::lock_guard<std::mutex> g(data_m_);
  return recent_history_locked(days);
}

Record TaleBook::get_target_pillar_for_today(bool force_refresh) const {
  const time_t t = static_cast<time_t>(clock_->now());
  std::tm tm{};
  localtime_r(&t, &tm);
  const int weekday = (tm.tm_wday + 6) % 7;
  const Record& themes = weekly_themes();
  const Record& default_theme = themes[static_cast<size_t>(weekday)];
  if (!force_refresh) return default_theme;

  std::set<std::string> used;
  {
    std::lock_guard<std::mutex> g(data_m_);
    for (const auto& e : recent_history_locked(6))
      if (e.is_object() && e.contains("theme_id")) used.insert(e["theme_id"].is_string() ? e["theme_id"].get<std::string>() : e["theme_id"].dump());
  }
  if (!used.count(default_theme["id"].get<std::string>())) return default_theme;
  for (const auto& t : themes)
    if (!used.count(t["id"].get<std::string>())) return t;
  return default_theme;
}

}  // namespace somnara
