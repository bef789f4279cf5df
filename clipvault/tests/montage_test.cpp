// Montage videos: selection, slides, the command line (fake encoders) and the real encoder.
#include "vault_test_support.hpp"

#include "common/process.hpp"
#include "common/truetype.hpp"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <sstream>
#include <tuple>

namespace somnara {
namespace {

using testing::LogCapture;
using testing::lines_of;
using testing::TempDir;

constexpr double kT0 = 1'741'950'000.0;  // photo times count up from here

struct MontageRig {
  TempDir home;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(local_epoch(2025, 3, 14, 20, 15, 0));
  std::unique_ptr<ClipVault> vault;

  explicit MontageRig(const std::string& encoder = "") {
    vault = std::make_unique<ClipVault>(Record::object(), home.path(),
                                        ClipVaultOptions{.clock = clock, .ffmpeg_path = encoder.empty() ? fake() : encoder});
  }
  // A fake encoder that keeps its arguments and the slide list, then writes a small video.
  std::string fake() {
    const std::string d = home.path().string();
    return testing::write_script(home, "fake-ffmpeg",
                                 "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + d + "/args.txt'\n"
                                 "prev=''\n"
                                 "for a in \"$@\"; do\n"
                                 "  if [ \"$prev\" = -i ] && [ \"${a##*/}\" = concat.txt ]; then cp \"$a\" '" + d + "/concat.txt'; fi\n"
                                 "  prev=\"$a\"; last=\"$a\"\n"
                                 "done\n"
                                 "head -c 3000 /dev/zero > \"$last\"\n")
        .string();
  }
  // A photo in the moments folder with a set time; `width` 0 writes a corrupt file.
  fs::path photo(const std::string& rel, double mtime, int width = 64, int height = 48) {
    const fs::path p = home.path() / "moments" / rel;
    fs::create_directories(p.parent_path());
    if (width == 0) {
      home.write("moments/" + rel, "not a jpeg");
    } else {
      cv::Mat img(height, width, CV_8UC3, cv::Scalar(40, 120, 200));
      cv::putText(img, rel.substr(0, 6), {2, height / 2}, cv::FONT_HERSHEY_SIMPLEX, 0.4, {255, 255, 255});
      cv::imwrite(p.string(), img);
    }
    testing::set_mtime(p, mtime);
    return p;
  }
  std::vector<std::string> args() const { return lines_of(home.read("args.txt")); }
  std::vector<std::string> concat() const { return lines_of(home.read("concat.txt")); }
  bool no_working_folder() const {
    for (const auto& e : fs::directory_iterator(vault->recordings_dir()))
      if (e.path().filename().string().rfind("_tmp_montage_", 0) == 0) return false;
    return true;
  }
  std::string error_of(const MontageOptions& o) {
    try {
      vault->create_montage_video(o);
    } catch (const MontageError& e) {
      return e.what();
    }
    return "(no error)";
  }
};

// The slide file names of a concat list, in order.
std::vector<std::string> slide_names(const std::vector<std::string>& concat) {
  std::vector<std::string> out;
  for (const auto& l : concat)
    if (l.rfind("file '", 0) == 0) out.push_back(fs::path(l.substr(6, l.size() - 7)).filename().string());
  return out;
}

TEST(ClipVaultMontage, ThirtyMomentsGiveTheTwentyFourNewestOldestFirst) {
  MontageRig rig;
  for (int i = 0; i < 30; ++i) rig.photo("2025-03-1" + std::to_string(i % 3) + "/moment_" + std::to_string(i) + ".jpg", kT0 + i);
  rig.photo("rejected_backup/moment_new.jpg", kT0 + 100);
  rig.photo("2025-03-14/moment_x.png", kT0 + 100);
  LogCapture log;
  const MontageResult r = rig.vault->create_montage_video();
  EXPECT_EQ(r.count, 24);
  EXPECT_EQ(r.duration, 60.0);
  const auto args = rig.args();
  const std::vector<std::string> tail = {"-vf", "fps=10,format=yuv420p", "-c:v", "libx264", "-preset", "veryfast",
                                         "-crf", "22", "-t", "60.0"};
  ASSERT_EQ(args.size(), 18u);  // no lullaby installed: no audio arguments
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 5),
            (std::vector<std::string>{"-y", "-f", "concat", "-safe", "0"}));
  EXPECT_EQ(std::vector<std::string>(args.begin() + 7, args.end() - 1), tail);
  // Slides numbered by position, the last one named twice.
  const auto concat = rig.concat();
  ASSERT_EQ(concat.size(), 49u);
  EXPECT_EQ(concat[1], "duration 2.5");
  auto names = slide_names(concat);
  EXPECT_EQ(names.front(), "slide_000.jpg");
  EXPECT_EQ(names[23], "slide_023.jpg");
  EXPECT_EQ(names.back(), "slide_023.jpg");
  // Photos 6..29 were used, oldest first: the middle slide (12) shows photo 18.
  const fs::path p18 = rig.home.path() / "moments" / "2025-03-10" / "moment_18.jpg";
  std::vector<uchar> encoded;
  cv::imencode(".jpg", make_montage_slide(cv::imread(p18.string()), MontageOptions{}.title, kT0 + 18), encoded,
               {cv::IMWRITE_JPEG_QUALITY, 90});
  EXPECT_EQ(testing::slurp(rig.vault->recordings_dir() / "2025-03-14" / "montage_20250314_201500.jpg"),
            std::string(encoded.begin(), encoded.end()));

  const Record j = r.to_json();
  EXPECT_EQ(j.dump(), Record::parse(R"json({"success": true, "filename": "2025-03-14/montage_20250314_201500.mp4",
    "video_url": "/api/recordings/2025-03-14/montage_20250314_201500.mp4",
    "thumbnail_url": "/api/recordings/2025-03-14/montage_20250314_201500.jpg", "duration": 60.0, "count": 24,
    "size_mb": 0.0, "timestamp": "20:15:00 - 14/03/2025"})json").dump());
  EXPECT_TRUE(log.contains("[ClipVault] 🎬 Tạo video kỷ niệm thành công: montage_20250314_201500.mp4 (0.0 MB, 24 ảnh)"));
  EXPECT_TRUE(rig.no_working_folder());

  // The same second again: a new name, the first montage kept.
  const MontageResult again = rig.vault->create_montage_video();
  EXPECT_EQ(again.filename, "2025-03-14/montage_20250314_201500_2.mp4");
  EXPECT_TRUE(fs::exists(rig.vault->recordings_dir() / r.filename));
}

TEST(ClipVaultMontage, SelectionOfGivenPhotos) {
  MontageRig rig;
  const fs::path a = rig.photo("d/a.jpg", kT0 + 2), b = rig.photo("d/b.jpg", kT0 + 1);
  const fs::path rejected = rig.photo("rejected_backup/c.jpg", kT0 + 3);
  const fs::path outside = rig.home.path() / "elsewhere.jpg";
  fs::copy_file(a, outside);
  const fs::path png = rig.home.path() / "moments" / "d" / "e.png";
  fs::copy_file(a, png);
  // Given out of order; a path outside the moments folder, a .png and a missing file are not used.
  const MontageResult r = rig.vault->create_montage_video(
      {.image_paths = std::vector<std::string>{a.string(), outside.string(), png.string(), rejected.string(),
                                               (rig.home.path() / "moments/d/../d/b.jpg").string(),
                                               (rig.home.path() / "moments/missing.jpg").string()}});
  EXPECT_EQ(r.count, 3);
  const auto concat = rig.concat();
  ASSERT_EQ(concat.size(), 7u);
  EXPECT_EQ(slide_names(concat), (std::vector<std::string>{"slide_000.jpg", "slide_001.jpg", "slide_002.jpg",
                                                            "slide_002.jpg"}));

  EXPECT_EQ(rig.error_of({.image_paths = std::vector<std::string>{a.string(), outside.string()}}),
            "Cần ít nhất 2 ảnh để tạo video kỷ niệm.");
}

TEST(ClipVaultMontage, FailuresLeaveNothingBehind) {
  MontageRig rig;
  EXPECT_EQ(rig.error_of({}), "Cần ít nhất 2 ảnh để tạo video kỷ niệm.");
  EXPECT_TRUE(fs::is_empty(rig.vault->recordings_dir()));  // not even a working folder

  rig.photo("d/bad1.jpg", kT0, 0);
  rig.photo("d/bad2.jpg", kT0 + 1, 0);
  EXPECT_EQ(rig.error_of({}), "Không thể xử lý đủ ảnh hợp lệ để tạo video.");
  EXPECT_TRUE(fs::is_empty(rig.vault->recordings_dir()));

  rig.photo("d/good1.jpg", kT0 + 2);
  rig.photo("d/good2.jpg", kT0 + 3);
  const std::string noise(400, 'e');
  MontageRig failing(testing::write_script(rig.home, "bad-ffmpeg",
                                           "printf '\\377%s' '" + noise + "' >&2\nfor a; do last=$a; done\n"
                                           "echo partial > \"$last\"\nexit 1\n")
                         .string());
  failing.photo("d/p1.jpg", kT0);
  failing.photo("d/p2.jpg", kT0 + 1);
  EXPECT_EQ(failing.error_of({}), "FFmpeg error (1): " + noise.substr(0, 300));
  size_t files = 0;
  for (auto& e : fs::recursive_directory_iterator(failing.vault->recordings_dir())) files += e.is_regular_file();
  EXPECT_EQ(files, 0u);
  EXPECT_TRUE(failing.no_working_folder());
}

TEST(ClipVaultMontage, PhotosAreFittedIntoTheBox) {
  struct Case {
    int w, h;
    cv::Rect placed;
  };
  const std::vector<Case> cases = {
      {1080, 1920, {466, 24, 348, 620}},
      {1920, 1080, {89, 24, 1102, 620}},
      {320, 240, {227, 24, 826, 620}},
      {2400, 620, {40, 179, 1200, 310}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    const cv::Mat photo(c.h, c.w, CV_8UC3, cv::Scalar(0, 255, 0));
    const cv::Mat slide = make_montage_slide(photo, "T", kT0);
    ASSERT_EQ(slide.size(), cv::Size(1280, 720));
    cv::Mat green;
    cv::inRange(slide, cv::Scalar(0, 250, 0), cv::Scalar(5, 255, 5), green);
    EXPECT_EQ(cv::boundingRect(green), c.placed);
  }
  // Gradient rows and the caption band.
  const cv::Mat slide = make_montage_slide(cv::Mat(10, 10, CV_8UC3, cv::Scalar(0, 255, 0)), "T", kT0);
  EXPECT_EQ(slide.at<cv::Vec3b>(0, 0), cv::Vec3b(18, 14, 14));
  EXPECT_EQ(slide.at<cv::Vec3b>(640, 0), cv::Vec3b(34, 30, 30));
  EXPECT_EQ(slide.at<cv::Vec3b>(650, 5), cv::Vec3b(124, 58, 237));
  EXPECT_EQ(slide.at<cv::Vec3b>(719, 1279), cv::Vec3b(10, 10, 18));
}

TEST(ClipVaultMontage, TitleIsDrawnWithTheTrueTypeFont) {
  const std::string title = "Bé A Moxi - Hành Trình Khôn Lớn";
  const cv::Mat photo(10, 10, CV_8UC3, cv::Scalar(0, 255, 0));
  const cv::Mat slide = make_montage_slide(photo, title, kT0);
  const cv::Rect band(0, 655, 1280, 40);  // the title line, above the time caption
  // The same band without the title, then with the font's own rendering or the ASCII fallback.
  cv::Mat expected = make_montage_slide(photo, "", kT0);
  auto font = load_truetype_font(default_font_candidates());
  if (font) {
    font->putText(expected, title, cv::Point(36, 688), 24, cv::Scalar(255, 255, 255), -1, cv::LINE_AA, true);
  } else {
    cv::putText(expected, "Be A Moxi - Hanh Trinh Khon Lon", cv::Point(36, 688), cv::FONT_HERSHEY_SIMPLEX, 0.75,
                cv::Scalar(255, 255, 255), 2, cv::LINE_AA);
  }
  EXPECT_EQ(cv::norm(slide(band), expected(band), cv::NORM_INF), 0);
  EXPECT_GT(cv::norm(slide(band), make_montage_slide(photo, "", kT0)(band), cv::NORM_INF), 100);
}

// One run through the real encoder with a lullaby: a corrupt middle photo, two slides, sound.
TEST(ClipVaultMontage, RealEncoderWithLullaby) {
  const std::string ffmpeg = find_executable("ffmpeg"), ffprobe = find_executable("ffprobe");
  if (ffmpeg.empty() || ffprobe.empty()) GTEST_SKIP() << "ffmpeg not installed";
  MontageRig rig(ffmpeg);
  const fs::path first = rig.photo("d/one.jpg", kT0, 320, 240);
  rig.photo("d/two.jpg", kT0 + 1, 0);
  const fs::path third = rig.photo("d/three.jpg", kT0 + 2, 240, 320);
  fs::create_directories(rig.home.path() / "music");
  ASSERT_TRUE(testing::write_wav(rig.home.path() / "music" / "Nhac_ru_Sorlen_Lullaby.wav",
                                 testing::sine_block(330, 0.2, 8000)));
  const MontageResult r = rig.vault->create_montage_video();
  EXPECT_EQ(r.count, 2);
  EXPECT_EQ(r.duration, 5.0);
  EXPECT_TRUE(rig.no_working_folder());
  // The thumbnail is the third photo's slide, byte for byte.
  std::vector<uchar> encoded;
  cv::imencode(".jpg", make_montage_slide(cv::imread(third.string()), MontageOptions{}.title, kT0 + 2), encoded,
               {cv::IMWRITE_JPEG_QUALITY, 90});
  EXPECT_EQ(testing::slurp(rig.vault->recordings_dir() / "2025-03-14" / "montage_20250314_201500.jpg"),
            std::string(encoded.begin(), encoded.end()));

  const fs::path video = rig.vault->recordings_dir() / r.filename;
  const ProcessResult probe = run_process({.argv = {ffprobe, "-v", "error", "-show_entries",
                                                    "stream=codec_type,codec_name:format=duration", "-of", "json",
                                                    video.string()},
                                           .timeout_s = 30});
  ASSERT_TRUE(probe.success()) << probe.err;
  const Record info = Record::parse(probe.out);
  std::vector<std::string> codecs;
  for (const Record& s : info["streams"]) codecs.push_back(s["codec_name"]);
  std::sort(codecs.begin(), codecs.end());
  EXPECT_EQ(codecs, (std::vector<std::string>{"aac", "h264"}));
  EXPECT_NEAR(std::stod(info["format"]["duration"].get<std::string>()), 5.0, 0.2);

  // The pictures last as long as the sound, and each slide is on screen for its 2.5 s.
  EXPECT_NEAR(testing::stream_durations(ffprobe, video)["video"], 5.0, 0.1);
  const cv::Mat slide_one = make_montage_slide(cv::imread(first.string()), MontageOptions{}.title, kT0);
  const cv::Mat slide_two = make_montage_slide(cv::imread(third.string()), MontageOptions{}.title, kT0 + 2);
  for (const auto& [at, shown, other] : {std::tuple{1.0, &slide_one, &slide_two}, std::tuple{2.2, &slide_one, &slide_two},
                                         std::tuple{2.8, &slide_two, &slide_one}, std::tuple{4.8, &slide_two, &slide_one}}) {
    SCOPED_TRACE(at);
    const cv::Mat frame = testing::frame_at(ffmpeg, video, at, 1280, 720);
    ASSERT_FALSE(frame.empty());
    EXPECT_LT(cv::norm(frame, *shown, cv::NORM_L1), cv::norm(frame, *other, cv::NORM_L1));
  }
}

TEST(ClipVaultMontage, LullabyArgumentsWithFades) {
  MontageRig rig;
  rig.photo("d/a.jpg", kT0);
  rig.photo("d/b.jpg", kT0 + 1);
  const fs::path music = rig.home.path() / "music" / "Nhac_ru_Sorlen_Lullaby.wav";
  fs::create_directories(music.parent_path());
  ASSERT_TRUE(testing::write_wav(music, testing::sine_block(330, 0.2, 800)));
  rig.vault->create_montage_video();
  const auto args = rig.args();
  ASSERT_EQ(args.size(), 28u);
  EXPECT_EQ(std::vector<std::string>(args.begin() + 7, args.begin() + 11),
            (std::vector<std::string>{"-stream_loop", "-1", "-i", music.string()}));
  EXPECT_EQ(std::vector<std::string>(args.begin() + 19, args.end() - 1),
            (std::vector<std::string>{"-c:a", "aac", "-b:a", "128k", "-t", "5.0", "-af",
                                      "afade=t=in:st=0:d=1,afade=t=out:st=3.0:d=2"}));
  rig.vault->create_montage_video({.include_music = false});
  EXPECT_EQ(rig.args().size(), 18u);
}

}  // namespace
}  // namespace somnara
