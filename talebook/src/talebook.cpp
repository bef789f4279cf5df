// The story of the day: store, Gemini story, curated fallback, history log and Telegram text.
#include "talebook/talebook.hpp"

#include "common/json_file.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "secondlook/gemini_hybrid_verifier.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace somnara {

namespace {

constexpr const char* kTag = "TaleBook";
const std::string kRule80(80, '=');
const std::string kDash80(80, '-');

std::string heavy_rule() {
  std::string s;
  for (int i = 0; i < 19; ++i) s += "━";
  return s;
}

// A story field for display: the text itself; a field that is present but not a text is refused.
std::string text_field(const Record& story, const char* key, const std::string& fallback) {
  if (!story.contains(key)) return fallback;
  const Record& v = story[key];
  if (!v.is_string()) throw std::invalid_argument(std::string("trường '") + key + "' không phải văn bản");
  return v.get<std::string>();
}

// A value as the log shows it: texts as themselves, anything else in its JSON form.
std::string plain_text(const Record& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "None";
  return v.dump();
}

std::string log_field(const Record& story, const char* key, const std::string& fallback) {
  return story.contains(key) ? plain_text(story[key]) : fallback;
}

}  // namespace

TaleBook::TaleBook(fs::path install_dir, TaleBookOptions opts)
    : clock_(opts.clock ? std::move(opts.clock) : system_clock()),
      data_file_(opts.data_file.empty() ? install_dir / kStoriesFile : std::move(opts.data_file)),
      log_file_(install_dir / "logs" / "daily_stories_history.log") {
  data_ = load_data();
  init_story_history_log();
}

Record TaleBook::data() const {
  std::lock_guard<std::mutex> g(data_m_);
  return data_;
}

std::string TaleBook::today_str() const { return local_date(clock_->now()); }

// ---------------------------------------------------------------------------------------------
// Store

Record TaleBook::load_data() {
  Record empty{{"stories", Record::object()}, {"theme_history", Record::array()}};
  JsonRead read = read_json_file(data_file_);
  if (read.status == ReadStatus::missing) return empty;
  std::string error = read.error;
  if (read.ok()) {
    Record& v = read.value;
    if (!v.is_object())
      error = "nội dung không phải đối tượng JSON";
    else if (v.contains("stories") && !v["stories"].is_object())
      error = "'stories' không phải đối tượng";
    else if (v.contains("theme_history") && !v["theme_history"].is_array())
      error = "'theme_history' không phải danh sách";
    else {
      if (!v.contains("stories")) v["stories"] = Record::object();
      if (!v.contains("theme_history")) v["theme_history"] = Record::array();
      // Only map entries are history; anything else would break the theme rules.
      Record kept = Record::array();
      for (auto& e : v["theme_history"])
        if (e.is_object()) kept.push_back(std::move(e));
      v["theme_history"] = std::move(kept);
      return std::move(v);
    }
  }
  log_line(kTag, "Lỗi đọc " + data_file_.string() + ": " + error);
  // Kept aside so that the next save does not overwrite every story the family was told.
  set_aside_corrupt(data_file_);
  return empty;
}

std::optional<std::string> TaleBook::save_data_locked() {
  std::error_code ec;
  if (data_file_.has_parent_path()) fs::create_directories(data_file_.parent_path(), ec);
  std::optional<std::string> err = ec ? std::optional<std::string>(ec.message()) : write_json_atomic(data_file_, data_);
  if (err) log_line(kTag, "Lỗi ghi " + data_file_.string() + ": " + *err);
  return err;
}

std::optional<std::string> TaleBook::_record_story(const std::string& today, const Record& story,
                                                   const Record& target_pillar, bool undo_unsaved) {
  {
    std::lock_guard<std::mutex> g(data_m_);
    const Record before = undo_unsaved ? data_ : Record();
    if (!data_["stories"].is_object()) data_["stories"] = Record::object();
    if (!data_["theme_history"].is_array()) data_["theme_history"] = Record::array();
    data_["stories"][today] = story;
    Record entry{{"date", today},
                 {"day_name", get_string(target_pillar, "day_name")},
                 {"theme_id", get_string(target_pillar, "id")},
                 {"theme_name", get_string(target_pillar, "theme_name")},
                 {"story_title", get_string(story, "title")},
                 {"source", get_string(story, "source")},
                 {"category", get_string(story, "category")}};
    Record history = Record::array();
    for (auto& e : data_["theme_history"])
      if (get_string(e, "date") != today) history.push_back(std::move(e));
    history.push_back(std::move(entry));
    if (history.size() > kHistoryLimit) history.erase(history.begin(), history.end() - kHistoryLimit);
    data_["theme_history"] = std::move(history);
    if (std::optional<std::string> err = save_data_locked(); err && undo_unsaved) {
      data_ = before;
      return err;
    }
  }
  log_story_history(story, "Hệ thống lưu câu chuyện mới", false);
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Story of the day

Record TaleBook::get_today_story(GeminiHybridVerifier* secondlook, const std::string& baby_name,
                                 const std::string& age_display, bool force_refresh, std::string* save_error) {
  std::lock_guard<std::mutex> whole(story_m_);
  const std::string today = today_str();
  if (!force_refresh) {
    Record existing;
    {
      std::lock_guard<std::mutex> g(data_m_);
      const Record& stories = get_value(data_, "stories");
      if (stories.is_object() && stories.contains(today)) existing = stories[today];
    }
    if (truthy(existing)) {
      const size_t n = count_story_words(get_string(existing, "content"));
      if (n >= static_cast<size_t>(kMinStoredWords)) return existing;
      log_line(kTag, "Câu chuyện " + today + " quá ngắn (" + std::to_string(n) + " từ). Đang tự động nâng cấp...");
      force_refresh = true;
    }
  }
  const Record target_pillar = get_target_pillar_for_today(force_refresh);
  const Record recent_history = get_recent_history(7);
  const std::string theme_label =
      get_string(target_pillar, "day_name") + ": " + get_string(target_pillar, "theme_name");

  if (secondlook && secondlook->is_ready()) {
    try {
      std::optional<Record> story =
          _generate_with_gemini(*secondlook, baby_name, age_display, target_pillar, recent_history);
      if (story && story->is_object() && !story->empty()) {
        const Record& content = get_value(*story, "content");
        if (truthy(content) && !content.is_string())
          throw std::invalid_argument("'content' không phải văn bản");
        if (content.is_string() &&
            count_story_words(content.get<std::string>()) >= static_cast<size_t>(kMinGeminiWords)) {
          Record& s = *story;
          s["date"] = today;
          s["created_at"] = format_local(clock_->now(), "%H:%M - %d/%m/%Y");
          s["theme_id"] = target_pillar.at("id");
          s["theme_name"] = theme_label;
          s["source_type"] = "Gemini AI";
          if (auto err = _record_story(today, s, target_pillar, save_error != nullptr)) {
            *save_error = *err;
            return Record();
          }
          return s;
        }
      }
    } catch (const std::exception& e) {
      log_line(kTag, std::string("Lỗi gọi Gemini tạo truyện: ") + e.what());
    }
  }

  const Record& library = curated_fallback_stories();
  Record story = library.at(0);
  for (const auto& c : library)
    if (c.contains("weekday") && c["weekday"] == target_pillar.at("weekday")) {
      story = c;
      break;
    }
  story["date"] = today;
  story["created_at"] = format_local(clock_->now(), "%H:%M - %d/%m/%Y");
  story["source_type"] = "Curated Library";
  story["theme_name"] = theme_label;
  if (auto err = _record_story(today, story, target_pillar, save_error != nullptr)) {
    *save_error = *err;
    return Record();
  }
  return story;
}

// ---------------------------------------------------------------------------------------------
// Gemini story

std::string TaleBook::build_story_prompt(const std::string& baby_name, const std::string& age_display,
                                         const Record& target_pillar, const Record& recent_history) {
  auto theme_text = [&](const char* key) {
    const Record& v = target_pillar.at(key);  // a missing theme key is an error of the attempt
    return v.is_string() ? v.get<std::string>() : v.dump();
  };
  std::string excluded;
  for (const auto& e : recent_history) {
    std::string title = get_string(e, "title");
    if (title.empty()) title = get_string(e, "story_title");
    if (title.empty()) continue;
    if (!excluded.empty()) excluded += "\n";
    excluded += "- Tác phẩm: \"" + title + "\" (" + get_string(e, "source") + ") - Chủ đề: " +
                get_string(e, "theme_name");
  }
  if (excluded.empty()) excluded = "(Chưa có câu chuyện nào trong tuần)";

  std::string keywords;
  for (const auto& k : target_pillar.at("keywords")) {
    if (!keywords.empty()) keywords += ", ";
    keywords += k.is_string() ? k.get<std::string>() : k.dump();
  }
  const std::string day_name = theme_text("day_name");
  const std::string theme_name = theme_text("theme_name");
  const std::string description = theme_text("description");
  const std::string category = theme_text("category");

  std::string p;
  p += "\n";
  p += "Bạn là Chuyên gia Giáo Dục Nhân Cách & Kể Chuyện Thiếu Nhi Hàng Đầu của Hệ thống Somnara AI.\n";
  p += "Nhiệm vụ của bạn là sáng tác hoặc chuyển thể \"1 NGÀY 1 CÂU CHUYỆN Ý NGHĨA & PHƯƠNG PHÁP NUÔI DẠY CON THÔNG "
       "MINH\" dành cho ba mẹ của bé " + baby_name + " (" + age_display + ").\n";
  p += "\n";
  p += kRule80 + "\n";
  p += "1. CHỦ ĐỀ BẮT BUỘC HÔM NAY (" + day_name + "):\n";
  p += "Trụ cột: " + theme_name + "\n";
  p += "Ý nghĩa cốt lõi: " + description + "\n";
  p += "Từ khóa định hướng: " + keywords + "\n";
  p += "\n";
  p += kRule80 + "\n";
  p += "2. DANH SÁCH BẮT BUỘC LOẠI TRỪ (TUYỆT ĐỐI KHÔNG ĐƯỢC LẶP LẠI TRONG 7 NGÀY QUA):\n";
  p += "Trong 7 ngày vừa qua, hệ thống ĐÃ KỂ các câu chuyện sau:\n";
  p += excluded + "\n";
  p += "\n";
  p += "LƯU Ý NGHIÊM NGẶT:\n";
  p += "- TUYỆT ĐỐI KHÔNG CHỌN LẠI bất kỳ câu chuyện nào đã nêu ở danh sách trên!\n";
  p += "- ĐẶC BIỆT: Không được dùng lại truyện \"Sư Tử Và Chuột Nhỏ\" hay các câu chuyện vừa kể.\n";
  p += "- Hãy chọn một câu chuyện kinh điển HOÀN TOÀN MỚI phù hợp với chủ đề " + theme_name + ".\n";
  p += "- Gợi ý kho tàng văn học phong phú: Ngụ ngôn Pravok, truyện cổ Ostrevik, truyện Ezro Kaldane, ngụ ngôn "
       "Morvaux, Thần thoại Hy Lạp, Hạt giống tâm hồn, truyện cổ tích Việt Nam, giai thoại vĩ nhân thế giới "
       "(Zandrel, Galbrek, Ilvane Droun, Temuvar...).\n";
  p += "\n";
  p += kRule80 + "\n";
  p += "3. YÊU CẦU ĐỘ DÀI & ĐẲNG CẤP VĂN HỌC BẮT BUỘC:\n";
  p += "- ĐỘ DÀI: Phần kể chuyện (content) phải đạt từ 350 ĐẾN 550 TỪ (tuyệt đối không được viết tóm tắt 3-5 câu "
       "hời hợt!).\n";
  p += "- BỐ CỤC NARRATIVE (content): Chia làm 3 ĐẾN 4 ĐOẠN VĂN RÕ RÀNG bằng ký tự xuống dòng (\\n\\n):\n";
  p += "  + Đoạn 1 (Bối cảnh): Giới thiệu không gian, thời gian nên thơ, nhân vật và tình huống ban đầu.\n";
  p += "  + Đoạn 2 (Xung đột & Thử thách): Cao trào kịch tính nơi nhân vật phải đối mặt với khó khăn hoặc thử thách "
       "đạo đức.\n";
  p += "  + Đoạn 3 (Hành động & Khúc quanh): Nhân vật đưa ra lựa chọn can đảm/tử tế/kiên định dẫn đến kết quả bất ngờ "
       "giàu tính nhân văn.\n";
  p += "  + Đoạn 4 (Đúc kết triết lý): Thông điệp ngân vang như một nốt nhạc êm đềm đọng lại trong tâm trí.\n";
  p += "- BÀI HỌC DẠY CON (parenting_lesson): 120 - 180 từ, chia làm 2 ý rõ ràng (1. Cơ sở tâm lý học phát triển EQ; "
       "2. Hành động thực tế ba mẹ nêu gương hàng ngày).\n";
  p += "- LỜI THỦ THỈ BÊN NÔI (baby_talk_prompt): 60 - 90 từ, êm ái, thơ mộng như một bài hát ru thì thầm bên tai bé " +
       baby_name + ".\n";
  p += "\n";
  p += kRule80 + "\n";
  p += "Yêu cầu định dạng JSON bắt buộc (không chứa markdown backticks thừa ngoài JSON):\n";
  p += "{\n";
  p += "  \"title\": \"Tiêu đề câu chuyện kinh điển đầy đủ, lôi cuốn (dưới 15 chữ)\",\n";
  p += "  \"category\": \"" + category + "\",\n";
  p += "  \"source\": \"Tên nguồn kinh điển cụ thể (ví dụ: 'Truyện ngụ ngôn Pravok', 'Truyện cổ Ostrevik', 'Ezro "
       "Kaldane')\",\n";
  p += "  \"quote\": \"Một câu đúc kết nhân cách sâu sắc, giàu hình ảnh (dưới 25 chữ)\",\n";
  p += "  \"content\": \"Lời kể câu chuyện đầy đủ 3-4 đoạn văn (350-550 từ, dùng \\n\\n phân đoạn). Văn phong trong "
       "sáng, giàu cảm xúc, chuẩn mực văn học.\",\n";
  p += "  \"parenting_lesson\": \"Phân tích 2 ý cụ thể: 1. Tâm lý học trẻ nhỏ; 2. Phương pháp ba mẹ làm gương và tương "
       "tác thực tế.\",\n";
  p += "  \"baby_talk_prompt\": \"Lời thủ thỉ dịu dàng ba mẹ nói bên nôi trước giờ ngủ, gọi tên " + baby_name +
       "...\"\n";
  p += "}\n";
  return p;
}

std::optional<Record> TaleBook::_generate_with_gemini(GeminiHybridVerifier& secondlook, const std::string& baby_name,
                                                      const std::string& age_display, const Record& target_pillar,
                                                      const Record& recent_history) {
  const std::string prompt = build_story_prompt(baby_name, age_display, target_pillar, recent_history);
  const std::string answer = secondlook._call_gemini_resilient(
      GeminiCall{.contents = prompt, .call_type = "daily_story", .json_mode = true, .temperature = 0.35});
  if (answer.empty()) return std::nullopt;
  // The answer is data: it is only parsed and tested, never run or shown as markup.
  std::string text = strip_story_space(answer);
  if (text.rfind("```json", 0) == 0) text.erase(0, 7);
  if (text.rfind("```", 0) == 0) text.erase(0, 3);
  if (text.size() >= 3 && text.compare(text.size() - 3, 3, "```") == 0) text.erase(text.size() - 3);
  text = strip_story_space(text);
  Record story = Record::parse(text);  // throws the parser's error
  if (!story.is_object()) throw std::invalid_argument("câu trả lời không phải đối tượng JSON");
  auto text_or_empty = [&](const char* key) {
    if (!story.contains(key)) return std::string();
    if (!story[key].is_string()) throw std::invalid_argument(std::string("'") + key + "' không phải văn bản");
    return story[key].get<std::string>();
  };
  if (is_banned_story(text_or_empty("title"), text_or_empty("content"))) {
    log_line(kTag, "⚠️ Phát hiện câu chuyện bị cấm lặp (" + (story.contains("title") ? plain_text(story["title"]) : "None") +
                       "). Hủy bỏ và chọn tác phẩm kinh điển khác.");
    return std::nullopt;
  }
  story["source_type"] = "Gemini AI";
  return story;
}

// ---------------------------------------------------------------------------------------------
// Story history log

void TaleBook::init_story_history_log() {
  try {
    fs::create_directories(log_file_.parent_path());
    std::error_code ec;
    const bool exists = fs::exists(log_file_, ec);
    const auto size = exists ? fs::file_size(log_file_, ec) : 0;
    if (exists && !ec && size >= 50) return;
    std::string header = kRule80 + "\n";
    header += "         NHẬT KÝ 1 NGÀY 1 CÂU CHUYỆN Ý NGHĨA & DẠY CON — SOMNARA AI         \n";
    header += "   Hệ thống tự động theo dõi, ghi vết và chống lặp nội dung cho bé              \n";
    header += kRule80 + "\n\n";
    {
      std::lock_guard<std::mutex> g(log_m_);
      const int fd = ::open(log_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) throw std::runtime_error(std::strerror(errno));
      const ssize_t n = ::write(fd, header.data(), header.size());
      const int werr = errno;
      ::close(fd);
      if (n != static_cast<ssize_t>(header.size())) throw std::runtime_error(std::strerror(werr));
    }
    const Record stories = [&] {
      std::lock_guard<std::mutex> g(data_m_);
      return get_value(data_, "stories");
    }();
    if (stories.is_null()) return;
    if (!stories.is_object()) throw std::runtime_error("'stories' không phải đối tượng");
    std::vector<std::string> dates;
    for (auto it = stories.begin(); it != stories.end(); ++it) dates.push_back(it.key());
    std::sort(dates.begin(), dates.end());
    for (const auto& d : dates) {
      if (!stories[d].is_object()) throw std::runtime_error("câu chuyện ngày " + d + " không phải đối tượng");
      // The story of that one date was already pinned when the log began.
      log_story_history(stories[d], "Lịch sử đồng bộ ban đầu", d == "2026-11-02");
    }
  } catch (const std::exception& e) {
    log_line(kTag, std::string("Lỗi khởi tạo story log: ") + e.what());
  }
}

void TaleBook::log_story_history(const Record& story, const std::string& context, bool telegram_pinned) {
  if (!story.is_object()) throw std::invalid_argument("log_story_history: story phải là đối tượng");
  try {
    std::error_code ec;
    fs::create_directories(log_file_.parent_path(), ec);
    if (ec) throw std::runtime_error(ec.message());
    const double now = clock_->now();
    const std::string t_now = format_local(now, "%Y-%m-%d %H:%M:%S");
    const std::string d_str = story.contains("date") ? plain_text(story["date"]) : local_date(now);
    const std::string title = utf8_upper(text_field(story, "title", "Không rõ tiêu đề"));
    const std::string theme = story.contains("theme_name") ? plain_text(story["theme_name"])
                              : story.contains("category") ? plain_text(story["category"])
                                                           : "Đạo đức";
    const std::string source = log_field(story, "source", "Văn học kinh điển");
    const std::string src_type = log_field(story, "source_type", "Unknown");
    const std::string quote = log_field(story, "quote", "");
    const std::string lesson = log_field(story, "parenting_lesson", "");

    std::string entry = kRule80 + "\n";
    entry += "[" + t_now + "] 📖 CÂU CHUYỆN NGÀY " + d_str + " — " + title + "\n";
    entry += "• Chủ đề nhân cách: " + theme + "\n";
    entry += "• Nguồn tác phẩm: " + source + "\n";
    entry += "• Phân loại nguồn: " + src_type + " (Ngữ cảnh: " + context + ")\n";
    entry += std::string("• Trạng thái Telegram: ") + (telegram_pinned ? "📌 ĐÃ GHIM LÊN TELEGRAM" : "💾 ĐÃ LƯU HỆ THỐNG") + "\n";
    if (!quote.empty()) entry += "• Câu đúc kết: \"" + quote + "\"\n";
    if (!lesson.empty()) entry += kDash80 + "\n[Bài học nuôi dạy con]:\n" + lesson + "\n";
    entry += kRule80 + "\n\n";

    std::lock_guard<std::mutex> g(log_m_);
    const int fd = ::open(log_file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error(std::strerror(errno));
    const ssize_t n = ::write(fd, entry.data(), entry.size());
    const int werr = errno;
    ::close(fd);
    if (n != static_cast<ssize_t>(entry.size()))
      throw std::runtime_error(n < 0 ? std::strerror(werr) : "ghi thiếu dữ liệu");
  } catch (const std::exception& e) {
    log_line(kTag, std::string("Lỗi ghi daily_stories_history.log: ") + e.what());
  }
}

// ---------------------------------------------------------------------------------------------
// Telegram text

std::string TaleBook::format_telegram_story(const Record& story, const std::string& baby_name) const {
  const std::string title = strip_story_space(text_field(story, "title", "1 Ngày 1 Câu Chuyện"));
  const std::string cat = strip_story_space(text_field(story, "category", "Nhân Cách & Đạo Đức"));
  const std::string src = strip_story_space(text_field(story, "source", "Kho tàng Văn học"));
  const std::string quote = strip_story_space(text_field(story, "quote", ""));
  const std::string content = strip_story_space(text_field(story, "content", ""));
  const std::string lesson = strip_story_space(text_field(story, "parenting_lesson", ""));
  const std::string prompt = strip_story_space(text_field(story, "baby_talk_prompt", ""));
  const std::string date_str = story.contains("date") ? text_field(story, "date", "") : local_date(clock_->now());
  const std::string theme_name = strip_story_space(story.contains("theme_name") ? text_field(story, "theme_name", "") : cat);
  // Every inserted text is escaped: a model's "<" or "&" must neither add markup to the family
  // chat nor make Telegram refuse the message.
  const std::string name = html_escape(utf8_upper(baby_name));
  const std::string rule = heavy_rule();

  std::string m;
  m += "📖 <b>1 NGÀY 1 CÂU CHUYỆN Ý NGHĨA CHO CON — " + name + "</b>\n";
  m += "📅 <i>Ngày: " + html_escape(date_str) + " | Trụ cột: " + html_escape(theme_name) + "</i>\n";
  m += rule + "\n\n";
  m += "✨ <b>" + html_escape(utf8_upper(title)) + "</b>\n";
  m += "🏛 <i>Nguồn: " + html_escape(src) + "</i>\n";
  if (!quote.empty())
    m += "💬 <i>\"" + html_escape(quote) + "\"</i>\n\n";
  else
    m += "\n";
  m += html_escape(content) + "\n\n";
  m += rule + "\n";
  if (!lesson.empty()) m += "🌱 <b>BÀI HỌC NUÔI DẠY CON DÀNH CHO BA MẸ:</b>\n" + html_escape(lesson) + "\n\n";
  if (!prompt.empty())
    m += "🤱 <b>LỜI THỦ THỈ BÊN NÔI CHO " + name + ":</b>\n<i>\"" + html_escape(prompt) + "\"</i>\n";
  return m;
}

}  // namespace somnara
