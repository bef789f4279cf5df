// The retention policy on fixture trees with set modification times and a hand-driven clock.
#include "vault_test_support.hpp"

#include <gtest/gtest.h>

#include <set>

namespace somnara {
namespace {

using testing::LogCapture;
using testing::TempDir;

constexpr double kNow = 1'742'000'000.0;  // the run's clock
constexpr double kDay = 86400.0;
constexpr uint64_t kGB = 1024ULL * 1024 * 1024;

struct FixtureFile {
  std::string rel;
  double age_days;
  uint64_t size = 10;  // bytes; large sizes are sparse files
};

struct Case {
  const char* name;
  Record config;
  std::vector<FixtureFile> files;
  std::set<std::string> kept;  // every path still there afterwards (files and folders)
  std::vector<std::string> lines;
};

std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    out.insert(fs::relative(it->path(), root).string());
  return out;
}

TEST(ClipVaultRetention, AgeAndSizePasses) {
  const std::vector<Case> cases = {
      {"old clip goes with thumbnail and emptied folder",
       Record::object(),
       {{"2025-01-01/a.mp4", 15}, {"2025-01-01/a.jpg", 15}, {"2025-03-01/b.mp4", 13}, {"2025-03-01/b.jpg", 15}},
       {"2025-03-01", "2025-03-01/b.mp4", "2025-03-01/b.jpg"},
       {"[ClipVault] Đã xóa video hết hạn (> 14 ngày): a.mp4"}},
      {"exactly at the cut-off stays; a fraction of a day is cut off",
       Record{{"max_retention_days", 2.5}},
       {{"x/at.mp4", 2}, {"x/older.mp4", 2 + 1.0 / kDay}},
       {"x", "x/at.mp4"},
       {"[ClipVault] Đã xóa video hết hạn (> 2 ngày): older.mp4"}},
      {"folder holding another file stays; recordings folder itself stays",
       Record::object(),
       {{"d/old.mp4", 21}, {"d/orphan.jpg", 20}, {"top.mp4", 20}, {"top.jpg", 20}},
       {"d", "d/orphan.jpg"},
       {"[ClipVault] Đã xóa video hết hạn (> 14 ngày): old.mp4",
        "[ClipVault] Đã xóa video hết hạn (> 14 ngày): top.mp4"}},
      {"upper-case and dot names are not recordings",
       Record::object(),
       {{"d/OLD.MP4", 30}, {"d/.hidden.mp4", 30}, {".cache/x.mp4", 30}, {"d/notes.txt", 30}},
       {"d", "d/OLD.MP4", "d/.hidden.mp4", ".cache", ".cache/x.mp4", "d/notes.txt"},
       {}},
      {"a clip being written counts towards the size but is not deleted for it",
       Record::object(),
       {{"s/new.mp4", 1, 12 * kGB}, {".clip.mp4.Ab12Cd.video", 0.001, 12 * kGB}, {"s/old.mp4", 3, 12 * kGB}},
       {"s", "s/new.mp4", ".clip.mp4.Ab12Cd.video"},
       {"[ClipVault] Quấn chiếu: Xóa old.mp4 để giữ dưới 30.0GB."}},
      {"a clip file left older than the age limit goes, silently",
       Record::object(),
       {{".clip.mp4.Ab12Cd.audio", 20}, {"d/.a_den_b_cry.mp4.Qw34Er", 20}, {"d/b.mp4", 1}},
       {"d", "d/b.mp4"},
       {}},
      {"size pass deletes oldest first until under the limit",
       Record::object(),
       {{"s/new.mp4", 1, 12 * kGB}, {"s/mid.mp4", 2, 12 * kGB}, {"s/mid.jpg", 2}, {"s/old.mp4", 3, 12 * kGB}},
       {"s", "s/new.mp4", "s/mid.mp4", "s/mid.jpg"},
       {"[ClipVault] Quấn chiếu: Xóa old.mp4 để giữ dưới 30.0GB."}},
      {"total exactly at the limit deletes nothing; thumbnails do not count",
       Record::object(),
       {{"s/a.mp4", 1, 15 * kGB}, {"s/b.mp4", 2, 15 * kGB}, {"s/b.jpg", 2, 5 * kGB}},
       {"s", "s/a.mp4", "s/b.mp4", "s/b.jpg"},
       {}},
      {"a zero size limit reads as the smallest one",
       Record{{"max_storage_gb", 0}},
       {{"p/a.mp4", 1, kGB / 16}, {"q/b.mp4", 2, kGB / 16}},
       {"p", "p/a.mp4"},
       {"[Config] ⚠️ max_storage_gb = 0 trong config.json nằm ngoài khoảng 0.1..10000, dùng 0.1",
        "[ClipVault] Quấn chiếu: Xóa b.mp4 để giữ dưới 0.1GB."}},
      {"a null limit reads as the default, one too large as the largest",
       Record{{"max_storage_gb", nullptr}, {"max_retention_days", 99999}},
       {{"d/a.mp4", 30}, {"d/b.mp4", 4000}},
       {"d", "d/a.mp4"},
       {"[Config] ⚠️ max_retention_days = 99999 trong config.json nằm ngoài khoảng 1..3650, dùng 3650",
        "[ClipVault] Đã xóa video hết hạn (> 3650 ngày): b.mp4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    const fs::path root = home.path() / "recordings";
    auto clock = std::make_shared<ManualClock>(kNow);
    LogCapture log;
    // Made first: its start would remove the hidden clip files of the fixture.
    ClipVault vault(c.config, home.path(), {.clock = clock});
    for (const FixtureFile& f : c.files) {
      const fs::path p = home.write("recordings/" + f.rel, "x");
      if (f.size != 1) fs::resize_file(p, f.size);
      testing::set_mtime(p, kNow - f.age_days * kDay);
    }
    vault.enforce_retention_policy();
    EXPECT_EQ(tree(root), c.kept);
    EXPECT_EQ(log.lines(), c.lines);
    EXPECT_TRUE(fs::is_directory(root));
  }
}

TEST(ClipVaultRetention, RecordingThatVanishesDuringTheRunIsSkipped) {
  TempDir home;
  const fs::path root = home.path() / "recordings";
  // Listed by the scan but gone by the time its time is read (a link to nothing).
  fs::create_directories(root / "d");
  fs::create_symlink(root / "d" / "deleted-elsewhere.mp4.gone", root / "d" / "gone.mp4");
  testing::set_mtime(home.write("recordings/d/old.mp4", "x"), kNow - 20 * kDay);
  ClipVault vault(Record::object(), home.path(), {.clock = std::make_shared<ManualClock>(kNow)});
  LogCapture log;
  vault.enforce_retention_policy();
  EXPECT_FALSE(fs::exists(root / "d" / "old.mp4"));
  EXPECT_FALSE(log.contains("Retention error"));
  EXPECT_TRUE(log.contains("old.mp4"));
}

TEST(ClipVaultRetention, MissingOrEmptyFolderIsQuiet) {
  TempDir home;
  ClipVault vault(Record::object(), home.path());
  LogCapture log;
  vault.enforce_retention_policy();
  fs::remove_all(vault.recordings_dir());
  vault.enforce_retention_policy();
  EXPECT_TRUE(log.lines().empty());
}

TEST(ClipVaultRetention, ScanListsRecordingsAtAnyDepth) {
  TempDir home;
  for (const char* rel : {"a.mp4", "d/b.mp4", "d/e/c.mp4", "d/c.jpg", "d/x.mp4.part", ".h/y.mp4", "d/.z.mp4"})
    home.write(std::string("r/") + rel, "abc");
  std::set<std::string> found;
  for (const RecordingFile& f : scan_recordings(home.path() / "r")) {
    found.insert(fs::relative(f.path, home.path() / "r").string());
    EXPECT_EQ(f.size, 3u);
    EXPECT_GT(f.mtime, 1e9);
  }
  EXPECT_EQ(found, (std::set<std::string>{"a.mp4", "d/b.mp4", "d/e/c.mp4"}));
  // A linked folder is not entered (retention would otherwise delete outside the recordings).
  home.write("outside/x.mp4", "abc");
  fs::create_directory_symlink(home.path() / "outside", home.path() / "r" / "linked");
  found.clear();
  for (const RecordingFile& f : scan_recordings(home.path() / "r")) found.insert(fs::relative(f.path, home.path() / "r").string());
  EXPECT_EQ(found, (std::set<std::string>{"a.mp4", "d/b.mp4", "d/e/c.mp4"}));
  EXPECT_TRUE(scan_recordings(home.path() / "missing").empty());

  // With the hidden files of clips being written.
  home.write("r/.clip.mp4.Ab12Cd", "abc");
  home.write("r/d/.clip.mp4.Ab12Cd.audio", "abc");
  std::set<std::string> partials;
  for (const RecordingFile& f : scan_recordings(home.path() / "r", true))
    if (f.partial) partials.insert(fs::relative(f.path, home.path() / "r").string());
  EXPECT_EQ(partials, (std::set<std::string>{".clip.mp4.Ab12Cd", "d/.clip.mp4.Ab12Cd.audio"}));
}

// A crash during an encode leaves the clip's hidden files (this version's and an older one's
// names); the next start removes them and nothing else.
TEST(ClipVaultRetention, StartRemovesTheFilesOfAnInterruptedClip) {
  TempDir home;
  const std::vector<std::string> left = {".clip.mp4.Ab12Cd", ".clip.mp4.Ab12Cd.video", ".clip.mp4.Ab12Cd.audio",
                                         "2025-03-14/.14h05p09_den_14h05p39_prone.mp4.Xy9Zq1"};
  const std::vector<std::string> kept = {"2025-03-14/14h05p09_den_14h05p39_prone.mp4",
                                         "2025-03-14/14h05p09_den_14h05p39_prone.jpg", "2025-03-14/.notes",
                                         "2025-03-14/.hidden.mp4"};
  for (const auto& rel : left) home.write("recordings/" + rel, "x");
  for (const auto& rel : kept) home.write("recordings/" + rel, "x");
  LogCapture log;
  ClipVault vault(Record::object(), home.path());
  std::set<std::string> now;
  for (auto& e : fs::recursive_directory_iterator(vault.recordings_dir()))
    if (e.is_regular_file()) now.insert(fs::relative(e.path(), vault.recordings_dir()).string());
  EXPECT_EQ(now, std::set<std::string>(kept.begin(), kept.end()));
  EXPECT_EQ(log.count("[ClipVault] Đã xóa tệp video dở dang"), 4u);
}

}  // namespace
}  // namespace somnara
