// Finding the Drive folder and the status the settings page shows, in a home folder made by the test.
#include "cloudmirror/cloud_mirror.hpp"

#include "common/clock.hpp"
#include "testing/read_only_dir.hpp"
#include "testing/support.hpp"

#include <opencv2/imgcodecs.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

using namespace somnara;
using namespace somnara::testing;

namespace {

// Points $HOME at a fresh folder for one test and puts the old value back.
class FakeHome {
 public:
  FakeHome() {
    if (const char* h = std::getenv("HOME")) old_ = h;
    ::setenv("HOME", dir.path().c_str(), 1);
  }
  ~FakeHome() {
    if (old_)
      ::setenv("HOME", old_->c_str(), 1);
    else
      ::unsetenv("HOME");
  }
  fs::path mkdir(const std::string& rel) const {
    fs::create_directories(dir / rel);
    return dir / rel;
  }
  TempDir dir;

 private:
  std::optional<std::string> old_;
};

TEST(DriveFolder, FoundInTheOrderTheDesktopProgramsLayItOut) {
  struct Case {
    std::vector<std::string> dirs;
    std::vector<std::string> files;
    std::string want;  // relative to home; "" for none
  } cases[] = {
      {{}, {}, ""},
      {{"Library/CloudStorage/GoogleDrive-a@b.vn/My Drive"}, {}, "Library/CloudStorage/GoogleDrive-a@b.vn/My Drive"},
      // An account folder without "My Drive" is used itself.
      {{"Library/CloudStorage/GoogleDrive-a@b.vn"}, {}, "Library/CloudStorage/GoogleDrive-a@b.vn"},
      // Other cloud programs' folders are not Drive.
      {{"Library/CloudStorage/Dropbox/My Drive"}, {}, ""},
      {{"Google Drive"}, {}, "Google Drive"},
      {{"Google Drive/My Drive"}, {}, "Google Drive/My Drive"},
      // The account folder comes before the older "Google Drive" layout.
      {{"Google Drive/My Drive", "Library/CloudStorage/GoogleDrive-x"}, {}, "Library/CloudStorage/GoogleDrive-x"},
      // A file of the right name is no folder.
      {{}, {"Google Drive"}, ""},
  };
  for (const auto& c : cases) {
    FakeHome home;
    for (const auto& d : c.dirs) home.mkdir(d);
    for (const auto& f : c.files) home.dir.write(f, "x");
    const std::string want = c.want.empty() ? "" : (home.dir / c.want).string();
    EXPECT_EQ(detect_macos_google_drive_path(), want) << (c.dirs.empty() ? "(empty)" : c.dirs[0]);
  }
}

TEST(DriveStatus, ChosenFolderWinsAndTheSwitchDefaultsToValidity) {
  FakeHome home;
  const std::string detected = home.mkdir("Google Drive").string();
  const std::string chosen = home.mkdir("Sync/Photos").string();

  Record s = get_google_drive_status(Record::object());
  EXPECT_EQ(s, (Record{{"enabled", true},
                       {"is_detected", true},
                       {"detected_path", detected},
                       {"configured_path", ""},
                       {"active_path", detected},
                       {"is_valid", true},
                       {"folder_name", "Somnara_Moments"},
                       {"example_file_path", detected + "/Somnara_Moments/YYYY/MM/DD/HH-MM-SS.jpg"}}));
  EXPECT_EQ(s.begin().key(), "enabled") << "keys in the page's order";

  s = get_google_drive_status(Record{{"google_drive_path", "  " + chosen + " \n"}, {"google_drive_enabled", false}});
  EXPECT_EQ(s["configured_path"], chosen);
  EXPECT_EQ(s["active_path"], chosen);
  EXPECT_EQ(s["is_valid"], true);
  EXPECT_EQ(s["enabled"], false);

  // A chosen folder that does not exist still wins and makes the status invalid.
  s = get_google_drive_status(Record{{"google_drive_path", chosen + "/gone"}});
  EXPECT_EQ(s["active_path"], chosen + "/gone");
  EXPECT_EQ(s["is_valid"], false);
  EXPECT_EQ(s["enabled"], false) << "a missing switch follows validity";
  EXPECT_EQ(s["is_detected"], true);

  EXPECT_THROW(get_google_drive_status(Record::array()), std::invalid_argument);
}

// Copying switched on to a folder that is missing (a drive not mounted) or takes no files: the
// status says why, for the system check; otherwise it carries no "problem".
TEST(DriveStatus, CopyingOnToAnUnusableFolderSaysWhy) {
  FakeHome home;
  const fs::path drive = home.mkdir("Drive");
  const Record on{{"google_drive_enabled", true}, {"google_drive_path", drive.string()}};
  EXPECT_FALSE(get_google_drive_status(on).contains("problem"));
  EXPECT_FALSE(get_google_drive_status(Record{{"google_drive_path", (drive / "gone").string()}}).contains("problem"))
      << "not switched on";
  const Record gone = get_google_drive_status(Record{{"google_drive_enabled", true},
                                                     {"google_drive_path", (drive / "gone").string()}});
  EXPECT_EQ(gone["problem"], "Không có thư mục " + (drive / "gone").string() + " (ổ đĩa chưa gắn hoặc đường dẫn sai)");
  ReadOnlyDir read_only(drive);
  if (!read_only.active()) GTEST_SKIP() << "the folder could not be made read-only here";
  const Record locked = get_google_drive_status(on);
  EXPECT_EQ(locked["is_valid"], true);
  ASSERT_TRUE(locked["problem"].is_string()) << locked;
  EXPECT_EQ(locked["problem"].get<std::string>().rfind("Không ghi được vào " + drive.string() + ": ", 0), 0u) << locked;
}

TEST(DriveStatus, NothingFoundShowsNotConnected) {
  FakeHome home;
  const Record s = get_google_drive_status(Record{{"google_drive_enabled", "yes"}});
  EXPECT_EQ(s["enabled"], true);
  EXPECT_EQ(s["is_detected"], false);
  EXPECT_EQ(s["active_path"], "");
  EXPECT_EQ(s["is_valid"], false);
  EXPECT_EQ(s["example_file_path"], "Chưa kết nối");
}

double local_epoch(const std::string& iso) {
  double t = 0;
  EXPECT_TRUE(parse_iso_local(iso, t)) << iso;
  return t;
}

cv::Mat picture(int w = 64, int h = 48) {
  cv::Mat m(h, w, CV_8UC3);
  cv::randu(m, 0, 255);
  return m;
}

TEST(DriveCopy, WrittenByDateWhenOnAndTheFolderExists) {
  FakeHome home;
  const fs::path drive = home.mkdir("Google Drive");
  const fs::path chosen = home.mkdir("Sync");
  const double t = local_epoch("2026-12-31T23:59:59");
  struct Case {
    const char* name;
    Record config;
    std::optional<fs::path> root;  // where the copy goes; none: nothing written
  } cases[] = {
      {"switch missing, detected folder", Record::object(), drive},
      {"switch on, chosen folder with blanks", Record{{"google_drive_enabled", true}, {"google_drive_path", " " + chosen.string() + "\t"}}, chosen},
      {"switch off", Record{{"google_drive_enabled", false}}, std::nullopt},
      {"chosen folder missing", Record{{"google_drive_enabled", true}, {"google_drive_path", (chosen / "gone").string()}}, std::nullopt},
  };
  for (const auto& c : cases) {
    fs::remove_all(drive / "Somnara_Moments");
    fs::remove_all(chosen / "Somnara_Moments");
    LogCapture log;
    const cv::Mat frame = picture(80, 60);
    const auto got = save_moment_to_google_drive(frame, c.config, t);
    if (!c.root) {
      EXPECT_FALSE(got) << c.name;
      EXPECT_FALSE(fs::exists(drive / "Somnara_Moments")) << c.name;
      EXPECT_TRUE(log.lines().empty()) << c.name;
      continue;
    }
    const fs::path want = *c.root / "Somnara_Moments/2026/12/31/23-59-59.jpg";
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, want.string()) << c.name;
    const cv::Mat back = cv::imread(want.string());
    ASSERT_FALSE(back.empty()) << c.name;
    EXPECT_EQ(back.size(), frame.size()) << c.name;
    EXPECT_TRUE(log.contains("[CloudMirror] ☁️ Đã đồng bộ ảnh khoảnh khắc lên Google Drive: " + want.string()))
        << c.name;
  }
}

TEST(DriveCopy, SameSecondReplacesAndFailuresAnswerNothing) {
  FakeHome home;
  const fs::path drive = home.mkdir("Google Drive");
  const double t = local_epoch("2026-09-05T07:03:09");
  ASSERT_TRUE(save_moment_to_google_drive(picture(), Record::object(), t));
  ASSERT_TRUE(save_moment_to_google_drive(picture(32, 32), Record::object(), t + 0.4));
  const fs::path day = drive / "Somnara_Moments/2026/09/05";
  EXPECT_EQ(std::distance(fs::directory_iterator(day), fs::directory_iterator()), 1);
  EXPECT_EQ(cv::imread((day / "07-03-09.jpg").string()).cols, 32) << "the later copy replaces the earlier";

  {
    LogCapture log;
    EXPECT_FALSE(save_moment_to_google_drive(cv::Mat(), Record::object(), t));
    EXPECT_TRUE(log.contains("[CloudMirror] ❌ Lỗi đồng bộ Google Drive: "));
  }
  {
    // A file where the year folder belongs (permissions would not stop a root test).
    home.dir.write("Google Drive/Somnara_Moments/2027", "x");
    LogCapture log;
    EXPECT_FALSE(save_moment_to_google_drive(picture(), Record::object(), local_epoch("2027-01-01T00:00:00")));
    EXPECT_TRUE(log.contains("[CloudMirror] ❌ Lỗi đồng bộ Google Drive: "));
  }
  EXPECT_THROW(save_moment_to_google_drive(picture(), Record::array(), t), std::invalid_argument);
}

}  // namespace
