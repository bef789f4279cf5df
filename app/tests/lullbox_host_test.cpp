// The lullaby player as the host builds it, and the program with a stand-in sound output.
#include "app/lullbox_host.hpp"

#include "common/json_file.hpp"
#include "common/process.hpp"
#include "testing/support.hpp"

#include <gtest/gtest.h>

#include <csignal>

using namespace somnara;
using somnara::testing::LogCapture;
using somnara::testing::TempDir;

TEST(LullBoxHost, SavedSettingsHoldAfterARestart) {
  TempDir d;
  const Record config{{"lullaby_max_volume", 0.3},
                      {"lullaby_target_mic_pct", 40},
                      {"lullaby_adaptive_mic", false},
                      {"selected_lullaby", "Nhip_tim_me_Heartbeat.wav"}};
  auto clock = std::make_shared<ManualClock>();
  auto box = app::build_lullbox(d.path(), config, nullptr,
                                {.clock = clock, .make_sink = [clock] { return std::make_unique<NullSink>(clock); }});
  ASSERT_TRUE(box);
  EXPECT_EQ(box->music_dir(), d / "music");
  EXPECT_TRUE(std::filesystem::is_directory(d / "music"));
  const Record s = box->get_status().to_json();
  EXPECT_EQ(s["max_volume_pct"], 30);
  EXPECT_EQ(s["target_mic_pct"], 40);
  EXPECT_EQ(s["adaptive_mic_mode"], false);
  EXPECT_EQ(s["current_track"], "Nhip_tim_me_Heartbeat.wav");

  // Values of another kind are left at the player's defaults; a bad name is refused.
  auto other = app::build_lullbox(d.path(), Record{{"lullaby_max_volume", "0.3"}, {"selected_lullaby", "../x.wav"}},
                                  nullptr, {.clock = clock});
  EXPECT_EQ(other->get_status().max_volume_pct, 65);
  EXPECT_EQ(other->get_status().current_track, "Tieng_on_trang_White_Noise.wav");
}

TEST(LullBoxHost, NoPlayerWhenTheMusicFolderCannotBeMade) {
  TempDir d;
  d.write("music", "a file in the way");
  LogCapture log;
  EXPECT_FALSE(app::build_lullbox(d.path(), Record::object(), nullptr));
  EXPECT_EQ(log.count("[LullBox] ⚠️ Không tạo được thư mục nhạc"), 1u);
}

TEST(LullBoxHost, ProgramWithAWavOutputStopsCleanly) {
  TempDir d;
  const auto home = d / "home";
  std::filesystem::create_directories(home);
  write_json_atomic(home / "config.json",
                    somnara::testing::offline_settings(Record{{"web_port", somnara::testing::free_port()}}), 2, 0600);
  std::string err;
  auto c = ChildProcess::spawn({somnara::testing::host_binary(), "--home", home.string()},
                               {.pipe_stdout = true, .extra_env = {"SOMNARA_AUDIO_OUT=wav:" + (d / "out.wav").string()}},
                               &err);
  ASSERT_TRUE(c) << err;
  std::vector<std::string> lines;
  ASSERT_TRUE(somnara::testing::read_until(*c, "Bảng điều khiển đang phục vụ", lines, 30));
  EXPECT_TRUE(std::filesystem::is_directory(home / "music"));
  c->signal(SIGTERM);
  ASSERT_TRUE(c->wait_for(somnara::testing::scaled(15)));
  EXPECT_EQ(c->exit_status(), 0);
}
