// The recordings catalogue on fixture trees with set modification times and a fixed clock.
#include "vault_test_support.hpp"

#include <gtest/gtest.h>

namespace somnara {
namespace {

using testing::TempDir;

struct Catalogue {
  TempDir home;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(local_epoch(2025, 3, 14, 21, 0, 0));
  ClipVault vault{Record::object(), home.path(), {.clock = clock, .ffmpeg_path = "true"}};
  fs::path add(const std::string& rel, double mtime, size_t bytes = 10) {
    const fs::path p = home.write("recordings/" + rel, std::string(bytes, 'x'));
    testing::set_mtime(p, mtime);
    return p;
  }
};

TEST(ClipVaultCatalogue, EventClipRecordExactly) {
  Catalogue c;
  const double t = local_epoch(2025, 3, 14, 14, 5, 39);
  c.add("2025-03-14/14h05p09_den_14h05p39_prone.mp4", t, 3 * 1048576 + 5243);  // 3.00500... MB
  c.add("2025-03-14/14h05p09_den_14h05p39_prone.jpg", t);
  const auto list = c.vault.get_recordings();
  ASSERT_EQ(list.size(), 1u);
  const Record expected = Record::parse(R"json({
    "filename": "2025-03-14/14h05p09_den_14h05p39_prone.mp4",
    "name": "14h05p09_den_14h05p39_prone.mp4",
    "title": "Từ 14:05:09 đến 14:05:39 • ⚠️ Nằm sấp",
    "time_range": "Từ 14:05:09 đến 14:05:39",
    "date_folder": "2025-03-14",
    "date_display": "Hôm nay (14/03/2025)",
    "video_url": "/api/recordings/2025-03-14/14h05p09_den_14h05p39_prone.mp4",
    "thumbnail_url": "/api/recordings/2025-03-14/14h05p09_den_14h05p39_prone.jpg",
    "timestamp": "14:05:39 - 14/03/2025",
    "size_mb": 3.01,
    "event_type": "⚠️ Nằm sấp"})json");
  EXPECT_EQ(list[0].to_json().dump(), expected.dump());

  // Calendar days from midnight, not the 07:00 sleep day.
  const std::vector<std::pair<double, std::string>> days = {
      {local_epoch(2025, 3, 15, 0, 0, 1), "Hôm qua (14/03/2025)"},
      {local_epoch(2025, 3, 15, 23, 59, 59), "Hôm qua (14/03/2025)"},
      {local_epoch(2025, 3, 16, 0, 0, 0), "14/03/2025"},
      {local_epoch(2025, 3, 14, 0, 0, 0), "Hôm nay (14/03/2025)"},
  };
  for (const auto& [now, display] : days) {
    c.clock->set_wall(now);
    EXPECT_EQ(c.vault.get_recordings().at(0).date_display, display) << display;
  }
}

TEST(ClipVaultCatalogue, NamesFoldersAndLabels) {
  struct Case {
    std::string rel;
    std::string time_range, date_folder, date_display, label;
  };
  const double t = local_epoch(2025, 3, 10, 8, 9, 10);
  const std::vector<Case> cases = {
      {"2025-03-14/montage_20250314_201500.mp4", "Từ 20:14:30 đến 20:15:00", "2025-03-14", "Hôm nay (14/03/2025)",
       "🎬 Video Kỷ Niệm"},
      {"2025-03-13/montage_20250314_201500_2.mp4", "Từ 20:14:30 đến 20:15:00", "2025-03-13", "Hôm qua (13/03/2025)",
       "🎬 Video Kỷ Niệm"},
      {"2025-03-14/montage_20250314_000010.mp4", "Từ 23:59:40 đến 00:00:10", "2025-03-14", "Hôm nay (14/03/2025)",
       "🎬 Video Kỷ Niệm"},
      {"2025-02-30/montage_20250230_101112.mp4", "10:11:12", "2025-02-30", "2025-02-30", "🎬 Video Kỷ Niệm"},
      {"2025-03-14/x_20250314_256000.mp4", "25:60:00", "2025-03-14", "Hôm nay (14/03/2025)", "Sự kiện"},
      {"2025-03-14/montage_cry.mp4", "08:09:10", "2025-03-14", "Hôm nay (14/03/2025)", "🎬 Video Kỷ Niệm"},
      {"2025-03-14/cry_motion.mp4", "08:09:10", "2025-03-14", "Hôm nay (14/03/2025)", "🎙️ Tiếng khóc"},
      {"2025-03-14/a_motion.mp4", "08:09:10", "2025-03-14", "Hôm nay (14/03/2025)", "⚡ Cử động / thức giấc"},
      {"2025-03-14/a_covered_face.mp4", "08:09:10", "2025-03-14", "Hôm nay (14/03/2025)", "⚠️ Mặt bị che"},
      {"2025-03-14/a_danger_zone.mp4", "08:09:10", "2025-03-14", "Hôm nay (14/03/2025)", "⚠️ Sát mép giường"},
      {"2025-03-14/a_cough.mp4", "08:09:10", "2025-03-14", "Hôm nay (14/03/2025)", "💨 Tiếng ho"},
      {"2025-03-14/a_choke.mp4", "08:09:10", "2025-03-14", "Hôm nay (14/03/2025)", "🥛 Sặc sữa"},
      {"2025-03-14/a_spit_up.mp4", "08:09:10", "2025-03-14", "Hôm nay (14/03/2025)", "Sự kiện"},
      {"2025-03-14/a_apnea.mp4", "08:09:10", "2025-03-14", "Hôm nay (14/03/2025)", "Sự kiện"},
      {"2025-03-14/a_manual.mp4", "08:09:10", "2025-03-14", "Hôm nay (14/03/2025)", "Sự kiện"},
      {"loose_cry.mp4", "08:09:10", "2025-03-10", "10/03/2025", "🎙️ Tiếng khóc"},
      {"misc/a_CRY.mp4", "08:09:10", "2025-03-10", "10/03/2025", "Sự kiện"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.rel);
    Catalogue c;
    c.add(k.rel, t);
    const auto list = c.vault.get_recordings();
    ASSERT_EQ(list.size(), 1u);
    const RecordingEntry& e = list[0];
    EXPECT_EQ(e.filename, k.rel);
    EXPECT_EQ(e.time_range, k.time_range);
    EXPECT_EQ(e.date_folder, k.date_folder);
    EXPECT_EQ(e.date_display, k.date_display);
    EXPECT_EQ(e.event_type, k.label);
    EXPECT_EQ(e.title, k.time_range + " • " + k.label);
    EXPECT_FALSE(e.thumbnail_url.has_value());
    EXPECT_TRUE(list[0].to_json()["thumbnail_url"].is_null());
  }
}

TEST(ClipVaultCatalogue, WhatIsListedAndHowMany) {
  Catalogue c;
  EXPECT_TRUE(c.vault.get_recordings().empty());
  const double t0 = local_epoch(2025, 3, 1, 0, 0, 0);
  for (int i = 0; i < 200; ++i) c.add("2025-03-01/clip_" + std::to_string(i) + "_cry.mp4", t0 + i);
  c.add("2025-03-01/UPPER.MP4", t0 + 1000);
  c.add("2025-03-01/.hidden.mp4", t0 + 1000);
  c.add(".trash/old.mp4", t0 + 1000);
  c.add("2025-03-01/orphan.jpg", t0 + 1000);
  fs::create_symlink(c.home.path() / "nowhere.mp4", c.home.path() / "recordings" / "2025-03-01" / "gone_cry.mp4");

  const auto list = c.vault.get_recordings();
  ASSERT_EQ(list.size(), 150u);
  EXPECT_EQ(list.front().name, "clip_199_cry.mp4");
  EXPECT_EQ(list.back().name, "clip_50_cry.mp4");
  EXPECT_TRUE(c.vault.get_recordings(0).empty());
  EXPECT_TRUE(c.vault.get_recordings(-3).empty());
  EXPECT_EQ(c.vault.get_recordings(500).size(), 200u);
  fs::remove_all(c.vault.recordings_dir());
  EXPECT_TRUE(c.vault.get_recordings().empty());
}

}  // namespace
}  // namespace somnara
