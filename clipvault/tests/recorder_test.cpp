// The recorder's settings, rings and feeding operations.
#include "vault_test_support.hpp"

#include <gtest/gtest.h>

namespace somnara {
namespace {

using testing::TempDir;
using testing::tagged_frame;
using testing::frame_tag;

std::vector<int> tags(const std::vector<cv::Mat>& frames) {
  std::vector<int> out;
  for (const auto& f : frames) out.push_back(frame_tag(f));
  return out;
}

TEST(ClipVaultRecorder, RecordingsFolderFromOptionElseUnderHome) {
  TempDir home;
  {
    ClipVault vault(Record::object(), home.path() / "a" / "b");
    EXPECT_EQ(vault.recordings_dir(), home.path() / "a" / "b" / "recordings");
    EXPECT_TRUE(fs::is_directory(vault.recordings_dir()));
  }
  ClipVault vault(Record::object(), home.path(), {.recordings_dir = home.path() / "x" / "clips"});
  EXPECT_EQ(vault.recordings_dir(), home.path() / "x" / "clips");
  EXPECT_TRUE(fs::is_directory(vault.recordings_dir()));
}

TEST(ClipVaultRecorder, UnusableSettingsOrFolderFailConstruction) {
  TempDir home;
  home.write("blocker", "a file where the folder should go");
  EXPECT_ANY_THROW(ClipVault(Record::object(), home.path(), {.recordings_dir = home.path() / "blocker" / "rec"}));
  EXPECT_ANY_THROW(ClipVault(Record{{"pre_roll_seconds", -1}}, home.path()));
}

TEST(ClipVaultRecorder, DefaultRingsHold150FramesAnd160000Samples) {
  TempDir home;
  ClipVault vault(Record::object(), home.path());
  EXPECT_EQ(vault.max_video_buffer_len(), 150);
  EXPECT_EQ(vault.max_audio_buffer_len(), 160000);
  for (int i = 0; i < 151; ++i) vault.add_video_frame(tagged_frame(i));
  const auto frames = vault.video_buffer_snapshot();
  ASSERT_EQ(frames.size(), 150u);
  EXPECT_EQ(frame_tag(frames.front()), 1);  // frame 0 pushed out
  EXPECT_EQ(frame_tag(frames.back()), 150);

  std::vector<float> block(3200);
  for (int b = 0; b < 51; ++b) {
    std::fill(block.begin(), block.end(), static_cast<float>(b));
    vault.add_audio_samples(block);
  }
  const auto samples = vault.audio_buffer_snapshot();
  ASSERT_EQ(samples.size(), 160000u);
  EXPECT_EQ(samples.front(), 1.0f);
  EXPECT_EQ(samples.back(), 50.0f);
  // Nothing gathers while no clip is being recorded.
  EXPECT_EQ(vault.active_frame_count(), 0u);
  EXPECT_EQ(vault.active_sample_count(), 0u);
}

TEST(ClipVaultRecorder, PreRollChangeKeepsNewestEntries) {
  TempDir home;
  ClipVault vault(Record{{"fps", 2}, {"pre_roll_seconds", 3}}, home.path());
  EXPECT_EQ(vault.max_video_buffer_len(), 6);
  for (int i = 0; i < 6; ++i) vault.add_video_frame(tagged_frame(i));
  const std::vector<float> samples = {1, 2, 3, 4, 5};
  vault.add_audio_samples(samples);

  vault.update_config(Record{{"pre_roll_seconds", 1.5}});  // 2 x 1.5 = 3 frames, 24000 samples
  EXPECT_EQ(vault.max_video_buffer_len(), 3);
  EXPECT_EQ(vault.max_audio_buffer_len(), 24000);
  EXPECT_EQ(tags(vault.video_buffer_snapshot()), (std::vector<int>{3, 4, 5}));

  vault.update_config(Record{{"pre_roll_seconds", 0.00025}});  // 4 samples, 0 frames
  EXPECT_TRUE(vault.video_buffer_snapshot().empty());
  EXPECT_EQ(vault.audio_buffer_snapshot(), (std::vector<float>{2, 3, 4, 5}));

  vault.update_config(Record{{"pre_roll_seconds", 20}});  // longer: nothing lost
  EXPECT_EQ(vault.audio_buffer_snapshot(), (std::vector<float>{2, 3, 4, 5}));
  vault.add_video_frame(tagged_frame(9));
  EXPECT_EQ(tags(vault.video_buffer_snapshot()), (std::vector<int>{9}));
  // fps kept from the first record: the merge is by key.
  EXPECT_EQ(vault.max_video_buffer_len(), 40);
  EXPECT_EQ(get_int(vault.config(), "fps", 0), 2);
}

TEST(ClipVaultRecorder, NegativePreRollByUpdateKeepsRingsAndSaysSo) {
  TempDir home;
  testing::LogCapture log;
  ClipVault vault(Record{{"fps", 2}, {"pre_roll_seconds", 2}}, home.path());
  for (int i = 0; i < 4; ++i) vault.add_video_frame(tagged_frame(i));
  vault.update_config(Record{{"pre_roll_seconds", -3}});
  EXPECT_EQ(tags(vault.video_buffer_snapshot()), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(get_int(vault.config(), "pre_roll_seconds", 0), -3);
  EXPECT_TRUE(log.contains("[ClipVault]"));
}

TEST(ClipVaultRecorder, FramesAreCopiedOnEntryUnlessHandedOver) {
  TempDir home;
  ClipVault vault(Record::object(), home.path());
  cv::Mat frame = tagged_frame(5);
  vault.add_video_frame(frame);
  frame.setTo(cv::Scalar(99, 0, 0));
  EXPECT_EQ(frame_tag(vault.video_buffer_snapshot().at(0)), 5);

  cv::Mat handed = tagged_frame(6);
  vault.take_video_frame(handed);
  EXPECT_EQ(vault.video_buffer_snapshot().at(1).data, handed.data);  // no copy made
}

TEST(ClipVaultRecorder, EncoderResolvedOnceToAnAbsolutePath) {
  TempDir home;
  const fs::path fake = testing::write_script(home, "my-ffmpeg", "exit 0\n");
  {
    testing::LogCapture log;
    ClipVault vault(Record{{"ffmpeg_path", fake.string()}}, home.path());
    EXPECT_EQ(vault.ffmpeg_path(), fake.string());
    EXPECT_TRUE(log.lines().empty());
  }
  {
    ClipVault vault(Record{{"ffmpeg_path", fake.string()}}, home.path(), {.ffmpeg_path = "sh"});
    EXPECT_TRUE(fs::path(vault.ffmpeg_path()).is_absolute());
    EXPECT_EQ(fs::path(vault.ffmpeg_path()).filename(), "sh");
  }
  testing::LogCapture log;
  ClipVault vault(Record{{"ffmpeg_path", (home.path() / "missing").string()}}, home.path());
  EXPECT_TRUE(vault.ffmpeg_path().empty());
  EXPECT_EQ(log.lines().size(), 1u);
}

}  // namespace
}  // namespace somnara
