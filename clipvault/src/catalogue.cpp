// The recordings catalogue: every clip and montage under the recordings folder, newest first, with
// its event label and time span read back from its file name.
#include "clipvault/clip_vault.hpp"

#include "common/pynum.hpp"

#include <algorithm>
#include <ctime>
#include <regex>

namespace somnara {

namespace {

struct Label {
  const char* keyword;
  const char* text;
};
// The first keyword found in the name wins; some emoji carry the variation selector U+FE0F.
constexpr Label kLabels[] = {
    {"montage", "🎬 Video Kỷ Niệm"},
    {"cry", "🎙\uFE0F Tiếng khóc"},
    {"motion", "⚡ Cử động / thức giấc"},
    {"prone", "⚠\uFE0F Nằm sấp"},
    {"covered", "⚠\uFE0F Mặt bị che"},
    {"danger", "⚠\uFE0F Sát mép giường"},
    {"cough", "💨 Tiếng ho"},
    {"choke", "🥛 Sặc sữa"},
};

std::string slashes(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// "YYYY-MM-DD" of a real calendar date -> day, month, year; false otherwise.
bool parse_date(const std::string& text, int& y, int& m, int& d) {
  static const std::regex pattern(R"(^(\d{4})-(\d{2})-(\d{2})$)");
  std::smatch mt;
  if (!std::regex_match(text, mt, pattern)) return false;
  y = std::stoi(mt[1]);
  m = std::stoi(mt[2]);
  d = std::stoi(mt[3]);
  if (y < 1 || m < 1 || m > 12 || d < 1) return false;
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= days[m - 1] + (m == 2 && leap ? 1 : 0);
}

std::string two(int v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

// The local date one calendar day before `epoch`'s date.
std::string previous_date(double epoch) {
  std::time_t t = static_cast<std::time_t>(epoch);
  std::tm tm{};
  localtime_r(&t, &tm);
  tm.tm_mday -= 1;
  tm.tm_hour = 12;  // clear of any daylight-saving jump
  tm.tm_min = tm.tm_sec = 0;
  tm.tm_isdst = -1;
  return local_date(static_cast<double>(std::mktime(&tm)));
}

}  // namespace

std::string recording_event_label(const std::string& file_name) {
  for (const Label& l : kLabels)
    if (file_name.find(l.keyword) != std::string::npos) return l.text;
  return "Sự kiện";
}

Record RecordingEntry::to_json() const {
  return Record{{"filename", filename},
                {"name", name},
                {"title", title},
                {"time_range", time_range},
                {"date_folder", date_folder},
                {"date_display", date_display},
                {"video_url", video_url},
                {"thumbnail_url", thumbnail_url ? Record(*thumbnail_url) : Record(nullptr)},
                {"timestamp", timestamp},
                {"size_mb", size_mb},
                {"event_type", event_type}};
}

std::vector<RecordingEntry> ClipVault::get_recordings(int limit) const {
  std::vector<RecordingEntry> out;
  if (limit <= 0) return out;
  std::vector<RecordingFile> files = scan_recordings(recordings_dir_);
  std::stable_sort(files.begin(), files.end(),
                   [](const RecordingFile& a, const RecordingFile& b) { return a.mtime > b.mtime; });
  if (files.size() > static_cast<size_t>(limit)) files.resize(static_cast<size_t>(limit));

  const double now = clock_->now();
  const std::string today = local_date(now);
  const std::string yesterday = previous_date(now);
  static const std::regex interval(R"((\d{2})h(\d{2})p(\d{2})_den_(\d{2})h(\d{2})p(\d{2}))");
  static const std::regex stamp(R"(\d{8}_(\d{2})(\d{2})(\d{2}))");

  out.reserve(files.size());
  for (const RecordingFile& f : files) {
    RecordingEntry e;
    e.filename = slashes(f.path.lexically_relative(recordings_dir_).generic_string());
    e.name = f.path.filename().string();
    e.size_mb = py_round(static_cast<double>(f.size) / 1048576.0, 2);

    const std::string parent = f.path.parent_path().filename().string();
    int y = 0, m = 0, d = 0;
    static const std::regex date_folder(R"(^\d{4}-\d{2}-\d{2}$)");
    e.date_folder = std::regex_match(parent, date_folder) ? parent : local_date(f.mtime);
    const bool real_date = parse_date(e.date_folder, y, m, d);
    const std::string d_formatted = real_date ? two(d) + "/" + two(m) + "/" + std::to_string(y) : e.date_folder;
    if (e.date_folder == today) e.date_display = "Hôm nay (" + d_formatted + ")";
    else if (e.date_folder == yesterday) e.date_display = "Hôm qua (" + d_formatted + ")";
    else e.date_display = d_formatted;

    std::string thumb = f.path.string();
    for (size_t pos = 0; (pos = thumb.find(".mp4", pos)) != std::string::npos; pos += 4) thumb.replace(pos, 4, ".jpg");
    std::error_code ec;
    if (fs::exists(thumb, ec))
      e.thumbnail_url = "/api/recordings/" + slashes(fs::path(thumb).lexically_relative(recordings_dir_).generic_string());

    e.event_type = recording_event_label(e.name);
    std::smatch mt;
    if (std::regex_search(e.name, mt, interval)) {
      e.time_range = "Từ " + mt.str(1) + ":" + mt.str(2) + ":" + mt.str(3) + " đến " + mt.str(4) + ":" + mt.str(5) +
                     ":" + mt.str(6);
    } else if (std::regex_search(e.name, mt, stamp)) {
      const int h = std::stoi(mt.str(1)), mi = std::stoi(mt.str(2)), s = std::stoi(mt.str(3));
      if (real_date && h < 24 && mi < 60 && s < 60) {
        // The stamp is read as the end of the video; its start is 30 s earlier (maybe the day before).
        const int end = h * 3600 + mi * 60 + s;
        const int start = (end - 30 + 86400) % 86400;
        e.time_range = "Từ " + two(start / 3600) + ":" + two(start / 60 % 60) + ":" + two(start % 60) + " đến " +
                       mt.str(1) + ":" + mt.str(2) + ":" + mt.str(3);
      } else {
        e.time_range = mt.str(1) + ":" + mt.str(2) + ":" + mt.str(3);
      }
    } else {
      e.time_range = format_local(f.mtime, "%H:%M:%S");
    }
    e.title = e.time_range + " • " + e.event_type;
    e.video_url = "/api/recordings/" + e.filename;
    e.timestamp = display_time(f.mtime);
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace somnara
