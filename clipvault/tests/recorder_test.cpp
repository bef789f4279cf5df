// The recorder's settings, its pre-roll by time and the feeding operations.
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

// A folder that cannot be made costs the clips, not the recorder (and with it nothing of the alarms).
TEST(ClipVaultRecorder, UnusableFolderIsSaidAndTheRecorderIsBuilt) {
  TempDir home;
  home.write("blocker", "a file where the folder should go");
  testing::LogCapture log;
  ClipVault vault(Record::object(), home.path(), {.recordings_dir = home.path() / "blocker" / "rec"});
  EXPECT_TRUE(log.contains("[ClipVault] ⚠️ Không tạo được thư mục video sự kiện " +
                           (home.path() / "blocker" / "rec").string()));
  EXPECT_EQ(vault.recordings_dir(), home.path() / "blocker" / "rec");
}

// Settings outside their range (a hand-edited config.json) are clamped, so no value can make the
// pre-roll hold more than its bound.
TEST(ClipVaultRecorder, SettingsAreReadWithinTheirRanges) {
  struct Case {
    Record config;
    int64_t video_len, audio_len;
  };
  const std::vector<Case> cases = {
      {Record::object(), 201, 176000},                                          // 10 s at 15 a second
      {Record{{"pre_roll_seconds", 2}, {"fps", 4}}, 11, 48000},
      {Record{{"pre_roll_seconds", -3}}, 0, 0},                                 // 0: no pre-roll
      {Record{{"pre_roll_seconds", 600}}, 601, 31 * 16000},                     // 30 s at most
      {Record{{"pre_roll_seconds", 10}, {"fps", 1000}}, 401, 176000},           // 30 a second at most
      {Record{{"pre_roll_seconds", nullptr}, {"fps", "fast"}}, 201, 176000},    // no number: the default
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config.dump());
    TempDir home;
    ClipVault vault(c.config, home.path());
    EXPECT_EQ(vault.max_video_buffer_len(), c.video_len);
    EXPECT_EQ(vault.max_audio_buffer_len(), c.audio_len);
  }
}

// The pre-roll holds the pictures of the last pre_roll_seconds whatever rate the camera manages;
// a camera faster than the clip's rate gives the clip's rate.
TEST(ClipVaultRecorder, PreRollIsTheLastSecondsOfPictures) {
  struct Case {
    double camera_step;  // seconds between frames
    int fps;
    double pre_roll;
    size_t held;
  };
  const std::vector<Case> cases = {
      {0.25, 15, 10, 41},     // 4 a second: 40 intervals in 10 s, both ends kept
      {0.5, 15, 10, 21},      // 2 a second
      {0.03125, 16, 2, 33},   // 32 a second into a 16 a second clip: every other one
      {0.0625, 16, 2, 33},    // exactly the clip's rate
      {0.25, 15, 0, 0},       // no pre-roll
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.camera_step) + " s, fps " + std::to_string(c.fps));
    TempDir home;
    auto clock = std::make_shared<ManualClock>(1'800'000'000.0);
    ClipVault vault(Record{{"fps", c.fps}, {"pre_roll_seconds", c.pre_roll}}, home.path(), {.clock = clock});
    for (double t = 0; t < 30; t += c.camera_step) {
      vault.add_video_frame(tagged_frame(static_cast<int>(t) % 256));
      clock->advance(c.camera_step);
    }
    const std::vector<double> times = vault.video_buffer_times();
    ASSERT_EQ(times.size(), c.held);
    if (times.empty()) continue;
    EXPECT_DOUBLE_EQ(times.back() - times.front(), c.pre_roll);
    for (size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 0.75 / c.fps);
  }
}

TEST(ClipVaultRecorder, PicturesAreKeptCompressedAndCopiedOnEntry) {
  TempDir home;
  auto clock = std::make_shared<ManualClock>();
  ClipVault vault(Record::object(), home.path(), {.clock = clock});
  cv::Mat frame = tagged_frame(5, 1280, 720);
  vault.add_video_frame(frame);
  frame.setTo(cv::Scalar(99, 0, 0));
  clock->advance(1);
  vault.take_video_frame(tagged_frame(6, 1280, 720));
  const auto frames = vault.video_buffer_snapshot();
  EXPECT_EQ(tags(frames), (std::vector<int>{5, 6}));
  EXPECT_EQ(frames.at(0).size(), cv::Size(1280, 720));
  EXPECT_GT(vault.pre_roll_bytes(), 0u);
  EXPECT_LT(vault.pre_roll_bytes(), 2u * 1280 * 720 * 3 / 10);
}

TEST(ClipVaultRecorder, SoundPreRollByTime) {
  TempDir home;
  auto clock = std::make_shared<ManualClock>();
  ClipVault vault(Record::object(), home.path(), {.clock = clock});
  std::vector<float> block(4000);
  for (int b = 0; b < 60; ++b) {  // 15 s of 0.25 s blocks
    clock->advance(0.25);
    std::fill(block.begin(), block.end(), static_cast<float>(b));
    vault.add_audio_samples(block);
  }
  const auto samples = vault.audio_buffer_snapshot();
  ASSERT_EQ(samples.size(), 41u * 4000);  // the blocks that end in the last 10 s
  EXPECT_EQ(samples.front(), 19.0f);
  EXPECT_EQ(samples.back(), 59.0f);
}

TEST(ClipVaultRecorder, ShorterPreRollKeepsTheNewest) {
  TempDir home;
  auto clock = std::make_shared<ManualClock>();
  ClipVault vault(Record{{"fps", 2}, {"pre_roll_seconds", 3}}, home.path(), {.clock = clock});
  for (int i = 0; i < 6; ++i) {
    vault.add_video_frame(tagged_frame(i));
    clock->advance(0.5);
  }
  EXPECT_EQ(tags(vault.video_buffer_snapshot()), (std::vector<int>{0, 1, 2, 3, 4, 5}));
  vault.update_config(Record{{"pre_roll_seconds", 1}});
  EXPECT_EQ(tags(vault.video_buffer_snapshot()), (std::vector<int>{3, 4, 5}));
  vault.update_config(Record{{"pre_roll_seconds", 0}});
  EXPECT_TRUE(vault.video_buffer_snapshot().empty());
  // fps kept from the first record: the merge is by key.
  EXPECT_EQ(get_int(vault.config(), "fps", 0), 2);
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
