// The track list of the music folder and the names the player accepts.
#include "lullbox/catalogue.hpp"
#include "testing/support.hpp"

#include <gtest/gtest.h>

using namespace somnara;
using somnara::testing::TempDir;

TEST(Catalogue, PlaylistOrderNamesAndSizes) {
  TempDir d;
  d.write("music/Nhac_ru_Twinkle_Chime.wav", "");
  d.write("music/a.mp3", std::string(1572864, 'x'));
  d.write("music/B.flac", "b");
  d.write("music/Tieng_on_trang_White_Noise.wav", "w");
  d.write("music/my_song.night.mp3", "m");
  for (const char* hidden : {"Lullaby.WAV", ".hidden.wav", "notes.txt", "sub/inner.wav"}) d.write(std::string("music/") + hidden, "h");
  std::filesystem::create_directories(d / "music" / "folder.wav");

  const auto list = list_tracks(d / "music");
  std::vector<std::string> files;
  for (const auto& e : list) files.push_back(e.filename);
  EXPECT_EQ(files, (std::vector<std::string>{"Tieng_on_trang_White_Noise.wav", "Nhac_ru_Twinkle_Chime.wav", "B.flac",
                                             "a.mp3", "my_song.night.mp3"}));
  EXPECT_EQ(list[0].to_json().dump(),
            R"j({"filename":"Tieng_on_trang_White_Noise.wav","name":"🌊 Tiếng Ồn Trắng (Mô phỏng buồng ối mẹ)","category":"white_noise","desc":"Che lấp tiếng động giật mình, giúp bé sơ sinh ngủ sâu","size_mb":0.0})j");
  EXPECT_EQ(list[1].name, "🎵 Nhạc Không Lời: Twinkle Music Box");
  EXPECT_EQ(list[1].category, "instrumental");
  EXPECT_EQ(list[2].name, "B");
  EXPECT_EQ(list[3].name, "a");
  EXPECT_EQ(list[3].size_mb, 1.5);
  EXPECT_EQ(list[3].category, "instrumental");
  EXPECT_EQ(list[3].desc, "Âm thanh vỗ về giấc ngủ cho bé");
  EXPECT_EQ(list[4].name, "my song.night");
  EXPECT_TRUE(list_tracks(d / "missing").empty());
  EXPECT_EQ(TRACK_CATALOG_META.size(), 9u);
  EXPECT_EQ(TRACK_CATALOG_META[3].filename, "Nhip_tim_me_Heartbeat.wav");
  EXPECT_EQ(TRACK_CATALOG_META[7].category, "instrumental");
}

TEST(Catalogue, OnlyPlainNamesInsideTheFolder) {
  TempDir d;
  d.write("music/song.wav", "x");
  d.write("secret.wav", "s");
  std::filesystem::create_symlink(d / "secret.wav", d / "music" / "link.wav");
  const auto music = d / "music";
  EXPECT_EQ(track_path_inside(music, "song.wav"), music / "song.wav");
  EXPECT_EQ(track_path_inside(music, "not_yet.wav"), music / "not_yet.wav") << "a missing plain name is allowed";
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "../secret.wav", "../config.json", "sub/x.wav", "a\\b.wav",
                                std::string("a\0b.wav", 7), "link.wav", "/etc/passwd"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(track_path_inside(music, bad).empty());
  }
}
