// Montage videos: moment photos become captioned 1280 x 720 slides of 2.5 s each, oldest first,
// joined by ffmpeg's concat demuxer, optionally over the looped lullaby with a fade in and out.
#include "clipvault/clip_vault.hpp"

#include "clipvault_internal.hpp"
#include "common/process.hpp"
#include "common/pynum.hpp"
#include "common/truetype.hpp"
#include "common/utf8.hpp"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>

namespace somnara {

namespace {

constexpr int kSlideWidth = 1280, kSlideHeight = 720;
constexpr int kBoxWidth = 1200, kBoxHeight = 620, kBoxTop = 24;
constexpr double kSecondsPerSlide = 2.5;
constexpr size_t kDefaultPhotos = 24;
constexpr size_t kMostGivenPhotos = 120;  // five minutes of video
constexpr const char* kTooFewPhotos = "Cần ít nhất 2 ảnh để tạo video kỷ niệm.";
constexpr const char* kTooFewReadable = "Không thể xử lý đủ ảnh hợp lệ để tạo video.";

double file_mtime(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
}

bool is_jpg_name(const fs::path& p) {
  const std::string n = p.filename().string();
  return n.size() >= 4 && n.compare(n.size() - 4, 4, ".jpg") == 0;
}

// The title font is loaded once for the process; the renderer is not safe for concurrent calls.
struct TitleFont {
  std::once_flag once;
  std::mutex m;
  cv::Ptr<cv::freetype::FreeType2> font;
};
TitleFont& title_font() {
  static TitleFont f;
  std::call_once(f.once, [] { f.font = load_truetype_font(default_font_candidates()); });
  return f;
}

// A concat-demuxer file line: '...' quoting, a quote inside written as '\''.
std::string concat_quoted(const std::string& path) {
  std::string out = "'";
  for (char c : path) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// Undecodable bytes dropped, then the first n code points.
std::string error_excerpt(const std::string& raw, size_t n) {
  std::string text = utf8_sanitize(raw);
  const std::string replacement = "\xEF\xBF\xBD";
  for (size_t pos; (pos = text.find(replacement)) != std::string::npos;) text.erase(pos, replacement.size());
  return utf8_cut(text, n);
}

// The length of a media file as ffprobe reads it; nothing when ffprobe is missing or cannot tell.
std::optional<double> media_duration(const fs::path& file) {
  const std::string ffprobe = find_executable("ffprobe");
  if (ffprobe.empty()) return std::nullopt;
  const ProcessResult r = run_process({.argv = {ffprobe, "-v", "error", "-show_entries", "format=duration", "-of",
                                                "default=noprint_wrappers=1:nokey=1", file.string()},
                                       .capture_stderr = false,
                                       .timeout_s = 20});
  if (!r.success()) return std::nullopt;
  char* end = nullptr;
  const double d = std::strtod(r.out.c_str(), &end);
  if (end == r.out.c_str() || !(d > 0)) return std::nullopt;
  return d;
}

struct RemoveOnExit {
  fs::path path;
  ~RemoveOnExit() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

}  // namespace

cv::Mat make_montage_slide(const cv::Mat& photo, const std::string& title, double photo_mtime) {
  cv::Mat canvas(kSlideHeight, kSlideWidth, CV_8UC3);
  for (int y = 0; y < kSlideHeight; ++y) {
    const int v = static_cast<int>(14 + 18.0 * y / kSlideHeight);
    canvas.row(y).setTo(cv::Scalar(v + 4, v, v));
  }
  const double scale = std::min(static_cast<double>(kBoxHeight) / photo.rows, static_cast<double>(kBoxWidth) / photo.cols);
  const int new_w = static_cast<int>(photo.cols * scale);
  const int new_h = static_cast<int>(photo.rows * scale);
  cv::Mat fitted;
  cv::resize(photo, fitted, cv::Size(new_w, new_h), 0, 0, cv::INTER_AREA);
  const int x_off = (kSlideWidth - new_w) / 2;
  const int y_off = (kBoxHeight - new_h) / 2 + kBoxTop;
  fitted.copyTo(canvas(cv::Rect(x_off, y_off, new_w, new_h)));

  cv::rectangle(canvas, cv::Point(0, 650), cv::Point(kSlideWidth, kSlideHeight), cv::Scalar(10, 10, 18), cv::FILLED);
  cv::line(canvas, cv::Point(0, 650), cv::Point(kSlideWidth, 650), cv::Scalar(124, 58, 237), 2);

  // The title is usually Vietnamese: TrueType where a font is installed, else ASCII letters.
  TitleFont& tf = title_font();
  if (tf.font) {
    std::lock_guard<std::mutex> l(tf.m);
    tf.font->putText(canvas, title, cv::Point(36, 688), 24, cv::Scalar(255, 255, 255), -1, cv::LINE_AA, true);
  } else {
    cv::putText(canvas, utf8_remove_diacritics(title), cv::Point(36, 688), cv::FONT_HERSHEY_SIMPLEX, 0.75,
                cv::Scalar(255, 255, 255), 2, cv::LINE_AA);
  }
  const std::string caption_right =
      "Khoanh khac: " + format_local(photo_mtime, "%d/%m/%Y %H:%M") + "  |  Somnara AI";
  cv::putText(canvas, caption_right, cv::Point(36, 708), cv::FONT_HERSHEY_SIMPLEX, 0.5, cv::Scalar(148, 163, 184), 1,
              cv::LINE_AA);
  return canvas;
}

Record MontageResult::to_json() const {
  return Record{{"success", success},   {"filename", filename}, {"video_url", video_url},
                {"thumbnail_url", thumbnail_url}, {"duration", duration}, {"count", count},
                {"size_mb", size_mb},   {"timestamp", timestamp}};
}

fs::path ClipVault::moments_dir() const {
  std::lock_guard<std::mutex> l(settings_m_);
  const std::string configured = get_string(config_, "moments_dir");
  return configured.empty() ? home_ / "moments" : fs::path(configured);
}

MontageResult ClipVault::create_montage_video(const MontageOptions& options) {
  const fs::path moments = moments_dir();

  // 1-2. Selection: only photos that exist, and given photos only from inside the moments folder.
  std::vector<std::pair<fs::path, double>> photos;  // path, modification time
  if (!options.image_paths || options.image_paths->empty()) {
    std::vector<std::pair<fs::path, double>> all;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(moments, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code type_ec;
      if (is_jpg_name(it->path()) && it->is_regular_file(type_ec)) all.emplace_back(it->path(), file_mtime(it->path()));
    }
    std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    for (const auto& p : all) {
      if (p.first.string().find("rejected_backup") != std::string::npos) continue;
      if (photos.size() == kDefaultPhotos) break;
      photos.push_back(p);
    }
  } else {
    std::error_code ec;
    const fs::path root = fs::weakly_canonical(moments, ec);
    for (const std::string& given : *options.image_paths) {
      if (photos.size() == kMostGivenPhotos) break;
      std::error_code pec;
      const fs::path real = fs::canonical(given, pec);
      if (pec || ec || !is_jpg_name(real) || !fs::is_regular_file(real, pec)) continue;
      const fs::path rel = real.lexically_relative(root);
      if (rel.empty() || *rel.begin() == "..") continue;
      photos.emplace_back(given, file_mtime(real));
    }
  }
  std::erase_if(photos, [](const auto& p) {
    std::error_code ec;
    return !fs::exists(p.first, ec);
  });
  if (photos.size() < 2) throw MontageError(kTooFewPhotos);
  std::stable_sort(photos.begin(), photos.end(), [](const auto& a, const auto& b) { return a.second < b.second; });

  // 5-6. A working folder of this call alone, removed whatever happens.
  const double now = clock_->now();
  const std::string ts = format_local(now, "%Y%m%d_%H%M%S");
  std::string tmpl = (recordings_dir_ / ("_tmp_montage_" + ts + "_XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("cannot create " + tmpl + ": " + std::strerror(errno));
  RemoveOnExit cleanup{tmpl};
  const fs::path work = tmpl;

  // 7-8. Slides.
  std::vector<fs::path> slides;
  for (size_t idx = 0; idx < photos.size(); ++idx) {
    const cv::Mat photo = cv::imread(photos[idx].first.string(), cv::IMREAD_COLOR);
    if (photo.empty()) continue;
    char name[32];
    std::snprintf(name, sizeof name, "slide_%03zu.jpg", idx);
    const fs::path slide = work / name;
    cv::imwrite(slide.string(), make_montage_slide(photo, options.title, photos[idx].second),
                {cv::IMWRITE_JPEG_QUALITY, 90});
    slides.push_back(slide);
  }
  if (slides.size() < 2) throw MontageError(kTooFewReadable);

  // 9. The slide list; the last slide is named again so that it lasts its full time.
  const fs::path concat = work / "concat.txt";
  {
    std::ofstream out(concat, std::ios::binary);
    for (const fs::path& s : slides) out << "file " << concat_quoted(s.string()) << "\nduration 2.5\n";
    out << "file " << concat_quoted(slides.back().string()) << "\n";
    if (!out) throw std::runtime_error("cannot write " + concat.string());
  }
  const double total = static_cast<double>(slides.size()) * kSecondsPerSlide;

  // 11-12. Outputs; a montage of the same second gets a suffix instead of replacing the first.
  const std::string date_folder = format_local(now, "%Y-%m-%d");
  const fs::path date_dir = recordings_dir_ / date_folder;
  fs::create_directories(date_dir);
  std::string stem = "montage_" + ts;
  for (int n = 2; fs::exists(date_dir / (stem + ".mp4")) || fs::exists(date_dir / (stem + ".jpg")); ++n)
    stem = "montage_" + ts + "_" + std::to_string(n);
  const fs::path video = date_dir / (stem + ".mp4");
  const fs::path thumb = date_dir / (stem + ".jpg");
  fs::copy_file(slides[slides.size() / 2], thumb);
  // A failed montage leaves neither its video nor its thumbnail.
  RemoveOnExit failed_video{video}, failed_thumb{thumb};

  // 13-15. Encode.
  const fs::path music = home_ / "music" / "Nhac_ru_Sorlen_Lullaby.wav";
  std::error_code ec;
  const bool has_music = options.include_music && fs::exists(music, ec);
  if (ffmpeg_path_.empty()) throw std::runtime_error("ffmpeg not found");
  std::vector<std::string> argv = {ffmpeg_path_, "-y", "-f", "concat", "-safe", "0", "-i", concat.string()};
  if (has_music) argv.insert(argv.end(), {"-stream_loop", "-1", "-i", music.string()});
  // The concat demuxer gives each still one timestamp; without a constant output rate the encoder
  // shows the last slide for a single frame. At 10 a second every slide lasts its 2.5 s (25 frames).
  argv.insert(argv.end(), {"-vf", "fps=10,format=yuv420p", "-c:v", "libx264", "-preset", "veryfast", "-crf", "22"});
  if (has_music) argv.insert(argv.end(), {"-c:a", "aac", "-b:a", "128k"});
  argv.insert(argv.end(), {"-t", py_str(total)});
  if (has_music)
    argv.insert(argv.end(), {"-af", "afade=t=in:st=0:d=1,afade=t=out:st=" + py_str(std::max(total - 2, 0.0)) + ":d=2"});
  argv.push_back(video.string());

  // The request thread waits, but not for ever.
  const double limit = 60 + 2.0 * static_cast<double>(slides.size());
  const ProcessResult run = run_process({.argv = argv, .capture_stdout = true, .capture_stderr = true, .timeout_s = limit});
  if (!run.started) throw std::runtime_error(run.error.empty() ? "cannot start ffmpeg" : run.error);
  if (run.timed_out)
    throw MontageError("FFmpeg error (time-out after " + py_str(limit) + " s): " + error_excerpt(run.err, 300));
  const int status = run.term_signal ? -run.term_signal : run.exit_code;
  if (status != 0 || !fs::exists(video, ec))
    throw MontageError("FFmpeg error (" + std::to_string(status) + "): " + error_excerpt(run.err, 300));

  MontageResult result;
  result.filename = date_folder + "/" + video.filename().string();
  result.video_url = "/api/recordings/" + result.filename;
  result.thumbnail_url = "/api/recordings/" + date_folder + "/" + thumb.filename().string();
  result.duration = py_round(media_duration(video).value_or(total), 1);
  result.count = static_cast<int>(slides.size());
  result.size_mb = py_round(static_cast<double>(fs::file_size(video)) / 1048576.0, 2);
  result.timestamp = display_time(now);
  failed_video.path.clear();
  failed_thumb.path.clear();
  clipvault_log("🎬 Tạo video kỷ niệm thành công: " + video.filename().string() + " (" + py_str(result.size_mb) +
                " MB, " + std::to_string(result.count) + " ảnh)");
  return result;
}

}  // namespace somnara
