// Finding the Drive folder and the status the settings page shows, in a home folder made by the test.
#include "cloudmirror/cloud_mirror.hpp"

#include "testing/support.hpp"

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

TEST(DriveStatus, NothingFoundShowsNotConnected) {
  FakeHome home;
  const Record s = get_google_drive_status(Record{{"google_drive_enabled", "yes"}});
  EXPECT_EQ(s["enabled"], true);
  EXPECT_EQ(s["is_detected"], false);
  EXPECT_EQ(s["active_path"], "");
  EXPECT_EQ(s["is_valid"], false);
  EXPECT_EQ(s["example_file_path"], "Chưa kết nối");
}

}  // namespace
