// The clip trigger and worker: timing, names, the sound's place, take-over by an alarm, idle and
// gathering states, and the real encoder.
#include "vault_test_support.hpp"

#include "common/process.hpp"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

namespace somnara {
namespace {

using testing::ClipRig;
using testing::Completion;
using testing::LogCapture;
using testing::tagged_frame;

TEST(ClipVaultWorker, EventTypesBecomeSafeFileNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"cry", "cry"},           {"whimper", "whimper"}, {"covered_face", "covered_face"},
      {"danger_zone", "danger_zone"}, {"spit_up", "spit_up"}, {"../x y", "___x_y"},
      {"a/b\\c", "a_b_c"},      {"Bé", "B__"},         {"x-1", "x-1"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(safe_event_name(in), out) << in;
}

// The name holds the first picture's time and the end of the post-roll; the folder is the end's
// date; the thumbnail is the picture the event fired on.
TEST(ClipVaultWorker, NamesComeFromTheFirstPictureAndTheEnd) {
  struct Case {
    double camera_from;  // seconds before the trigger (negative: after it)
    double trigger;
    int pre_roll, post_roll;
    std::string event;
    std::string date, name;
  };
  const double t = local_epoch(2025, 3, 14, 14, 5, 19);
  const std::vector<Case> cases = {
      {30, t, 10, 20, "prone", "2025-03-14", "14h05p09_den_14h05p39_prone"},
      {8, local_epoch(2025, 3, 14, 23, 59, 55), 5, 25, "motion", "2025-03-15", "23h59p50_den_00h00p20_motion"},
      {3, t, 10, 20, "cry", "2025-03-14", "14h05p16_den_14h05p39_cry"},     // camera started 3 s before
      {-2, t, 10, 5, "cry", "2025-03-14", "14h05p21_den_14h05p24_cry"},     // no picture before the trigger
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClipRig rig(Record{{"fps", 2}, {"pre_roll_seconds", c.pre_roll}, {"post_roll_seconds", c.post_roll}}, {},
                c.trigger - std::max(c.camera_from, 0.0));
    Completion done;
    if (c.camera_from >= 0) rig.frames_until(c.trigger, 0.5, 0);
    rig.vault->trigger_recording(c.event, "mô tả", done.callback());
    if (c.camera_from < 0) rig.clock->advance(-c.camera_from);
    rig.frames_until(c.trigger + c.post_roll, 0.5, 100);
    rig.clock->advance(1);
    rig.vault->stop();
    ASSERT_EQ(done.count(), 1u);
    const fs::path mp4 = rig.rec(c.date + "/" + c.name + ".mp4");
    EXPECT_EQ(done.calls[0][0], mp4.string());
    EXPECT_EQ(done.calls[0][1], rig.rec(c.date + "/" + c.name + ".jpg").string());
    EXPECT_EQ(done.calls[0][2], c.date + "/" + c.name);
    const cv::Mat thumb = cv::imread(done.calls[0][1]);
    ASSERT_FALSE(thumb.empty());
    // The last picture at or before the trigger, else the first one after it.
    const int expected = c.camera_from >= 0 ? static_cast<int>(c.camera_from * 2) - 1 : 100;
    EXPECT_EQ(testing::frame_tag(thumb), expected % 256);
  }
}

// Each picture is shown from its own time until the next one's, at the clip's rate, whatever rate
// the camera managed; the clip lasts from its first picture to the end of the post-roll.
TEST(ClipVaultWorker, PicturesArePacedByTheirTimes) {
  struct Case {
    const char* name;
    std::vector<double> frame_times;  // seconds from the rig's start; the trigger is at 2
    std::vector<int> slots;           // the tag in each slot, tags counting frames from 0
  };
  const std::vector<Case> cases = {
      {"slow camera with a stall",
       {0.0, 0.5, 1.0, 1.5, 2.0, 2.5, 4.0},
       {0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 5, 5, 5, 5, 6, 6, 6, 6}},
      {"pre-roll only from 1 s before; uneven",
       {0.5, 1.0, 1.25, 1.75, 3.0, 3.1, 3.2, 4.9},
       // 3.1 comes too soon after 3.0 to be kept; 4.9 falls in no slot before the end
       {1, 2, 2, 3, 3, 3, 3, 3, 4, 6, 6, 6, 6, 6, 6, 6}},
      {"faster camera than the clip",
       {1.0, 1.125, 1.25, 1.375, 1.5, 1.625, 1.75, 1.875, 2.0, 2.125, 2.25, 2.375, 2.5, 2.625, 2.75, 2.875, 3.0},
       {0, 2, 4, 6, 8, 10, 12, 14, 16, 16, 16, 16, 16, 16, 16, 16}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int pre_roll = std::string(c.name).rfind("slow", 0) == 0 ? 2 : 1;
    ClipRig rig(Record{{"fps", 4}, {"pre_roll_seconds", pre_roll}, {"post_roll_seconds", 3}});
    const double t0 = rig.now();
    Completion done;
    bool triggered = false;
    for (size_t i = 0; i < c.frame_times.size(); ++i) {
      if (!triggered && c.frame_times[i] >= 2) {
        rig.clock->set_wall(t0 + 2);
        rig.vault->trigger_recording("prone", "", done.callback());
        triggered = true;
      }
      rig.clock->set_wall(t0 + c.frame_times[i]);
      rig.vault->add_video_frame(tagged_frame(static_cast<int>(i)));
    }
    rig.clock->set_wall(t0 + 6);
    rig.vault->stop();
    ASSERT_EQ(done.count(), 1u);
    EXPECT_EQ(testing::raw_frame_tags(rig.home.read("video.raw")), c.slots);
  }
}

// The encoder is left alone for the first seconds after the trigger (the frame analysis needs the
// processors most just then), then takes the waiting pictures at twice the clip's rate, and the
// clip's end hands over the rest at once.
TEST(ClipVaultWorker, TheEncoderStartsLateAndCatchesUpAtTwiceTheClipRate) {
  ClipRig rig(Record{{"fps", 4}, {"pre_roll_seconds", 5}, {"post_roll_seconds", 20}});
  const double t0 = rig.now();
  rig.frames_until(t0 + 5, 0.25);  // 20 pictures
  Completion done;
  rig.vault->trigger_recording("prone", "", done.callback());
  const double trigger = rig.now();
  const size_t frame_bytes = 32 * 24 * 3;
  const auto raw_bytes = [&] {
    std::error_code ec;
    const auto n = fs::file_size(rig.home.path() / "video.raw", ec);
    return ec ? size_t{0} : static_cast<size_t>(n);
  };

  rig.clock->set_wall(trigger + 2.9);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(rig.encoder_calls(), 0);

  // Half a second in: four pictures at eight a second; the first opens the clip, the next three
  // each close a slot.
  rig.clock->set_wall(trigger + 3.5);
  EXPECT_TRUE(testing::wait_until([&] { return raw_bytes() >= 3 * frame_bytes; }, 10)) << raw_bytes();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(raw_bytes(), 3 * frame_bytes);

  rig.clock->set_wall(trigger + 21);
  ASSERT_TRUE(testing::wait_until([&] { return done.count() == 1; }, 20));
  rig.vault->stop();
  // Every slot from the first picture to the end: 25 s at 4 a second, the pictures in order.
  const std::vector<int> tags = testing::raw_frame_tags(rig.home.read("video.raw"));
  ASSERT_EQ(tags.size(), 100u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(tags[static_cast<size_t>(i)], i);
  EXPECT_EQ(tags.back(), 19);
}

// The sound is placed by the time its samples arrived: cut at the first picture, silence where the
// microphone was late or stalled, and cut or padded to the pictures' length.
TEST(ClipVaultWorker, SoundIsPlacedByItsTime) {
  struct Block {
    double end;  // seconds from the start; 0.25 s long
    float value;
  };
  struct Case {
    const char* name;
    std::vector<Block> blocks;
    std::vector<std::pair<int, float>> runs;  // (samples, value) from the clip's start
  };
  // The clip: pictures from 1 to 4 (trigger at 2, pre-roll 1, post-roll 2), 3 s = 48000 samples.
  const std::vector<Case> cases = {
      {"from before the first picture to after the end",
       {{0.75, 1}, {1.0, 2}, {1.25, 3}, {1.5, 4}, {1.75, 5}, {2.0, 6}, {2.25, 7}, {2.5, 8}, {2.75, 9}, {3.0, 10},
        // The block that ends with the post-roll arrives a hair before it: at the end itself the
        // worker may close the clip first (sound that comes after a clip ends is not in it).
        {3.25, 11}, {3.5, 12}, {3.75, 13}, {4.0 - 1e-6, 14}, {4.25, 15}},
       {{4000, 3}, {4000, 4}, {4000, 5}, {4000, 6}, {4000, 7}, {4000, 8}, {4000, 9}, {4000, 10}, {4000, 11},
        {4000, 12}, {4000, 13}, {4000, 14}}},
      {"late microphone", {{2.5, 1}, {2.75, 2}}, {{20000, 0}, {4000, 1}, {4000, 2}, {20000, 0}}},
      {"stall of a second", {{1.25, 1}, {1.5, 2}, {2.75, 3}}, {{4000, 1}, {4000, 2}, {16000, 0}, {4000, 3}, {20000, 0}}},
      {"a short jitter is no gap", {{1.25, 1}, {1.6, 2}}, {{4000, 1}, {4000, 2}, {40000, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClipRig rig(Record{{"fps", 4}, {"pre_roll_seconds", 1}, {"post_roll_seconds", 2}});
    const double t0 = rig.now();
    Completion done;
    std::vector<std::pair<double, std::function<void()>>> events;
    for (double f = 1.0; f < 4.0; f += 0.5)
      events.emplace_back(f, [&rig, f] { rig.vault->add_video_frame(tagged_frame(static_cast<int>(f * 2))); });
    events.emplace_back(2.0, [&] { rig.vault->trigger_recording("cry", "", done.callback()); });
    for (const Block& b : c.blocks) events.emplace_back(b.end, [&rig, b] { rig.sound(0.25, b.value); });
    std::stable_sort(events.begin(), events.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [at, what] : events) {
      rig.clock->set_wall(t0 + at);
      what();
    }
    rig.clock->set_wall(t0 + 5);
    rig.vault->stop();
    ASSERT_EQ(done.count(), 1u);
    std::vector<float> expected;
    for (const auto& [n, v] : c.runs) expected.insert(expected.end(), n, v);
    const std::vector<float> got = testing::raw_samples(rig.home.read("audio.raw"));
    ASSERT_EQ(got.size(), 48000u);
    EXPECT_EQ(got, expected);
  }
}

// An alarm that comes while a motion clip gathers takes it over: the clip is the alarm's, named and
// reported as the alarm, and runs on for a post-roll from the alarm.
TEST(ClipVaultWorker, AlarmTakesOverAStoredClip) {
  ClipRig rig(Record{{"fps", 2}, {"pre_roll_seconds", 10}, {"post_roll_seconds", 20}});
  const double t0 = rig.now();  // 14:05:00
  Completion motion, alarm, later;
  LogCapture log;
  rig.frames_until(t0 + 10, 0.5);
  rig.vault->trigger_recording("motion", "", motion.callback(), ClipPurpose::stored);
  rig.frames_until(t0 + 15, 0.5, 20);
  rig.vault->trigger_recording("danger_zone", "", alarm.callback());
  EXPECT_EQ(rig.vault->recording_event(), "danger_zone");
  // Anything else is inside the alarm's clip.
  rig.vault->trigger_recording("prone", "", later.callback());
  rig.vault->trigger_recording("motion", "", later.callback(), ClipPurpose::stored);
  EXPECT_EQ(rig.vault->recording_event(), "danger_zone");
  rig.frames_until(t0 + 31, 0.5, 30);
  EXPECT_TRUE(rig.vault->is_recording());  // the motion clip alone would have ended at 30
  rig.frames_until(t0 + 36, 0.5, 62);
  rig.vault->stop();
  EXPECT_EQ(motion.count(), 0u);
  EXPECT_EQ(later.count(), 0u);
  ASSERT_EQ(alarm.count(), 1u);
  EXPECT_EQ(alarm.calls[0][2], "2025-03-14/14h05p00_den_14h05p35_danger_zone");
  EXPECT_EQ(testing::raw_frame_tags(rig.home.read("video.raw")).size(), 70u);  // 35 s at 2 a second
  EXPECT_EQ(log.count("[ClipVault] Clip motion continues as danger_zone"), 1u);
}

TEST(ClipVaultWorker, SwitchedOffOrNoFramesWritesNothing) {
  for (const Record& off : {Record(false), Record(0), Record(nullptr), Record("")}) {
    ClipRig rig(Record{{"record_on_event", off}});
    rig.vault->add_video_frame(tagged_frame(1));
    rig.vault->trigger_recording("cry");
    EXPECT_FALSE(rig.vault->is_recording()) << off.dump();
  }
  ClipRig rig(Record{{"post_roll_seconds", 1}});
  LogCapture log;
  Completion done;
  rig.vault->trigger_recording("cry", "", done.callback());
  rig.sound(0.5, 1);
  rig.clock->advance(2);
  rig.vault->stop();
  EXPECT_FALSE(rig.vault->is_recording());
  EXPECT_EQ(done.count(), 0u);
  EXPECT_EQ(rig.files(), std::vector<std::string>{});
  EXPECT_TRUE(log.lines().empty());
}

// stop() ends the post-roll where it is; the clip holds what had come, and nothing starts after.
TEST(ClipVaultWorker, StopEndsTheClipWhereItIs) {
  ClipRig rig(Record{{"fps", 2}, {"post_roll_seconds", 60}});
  const double t0 = rig.now();
  Completion done;
  rig.frames_until(t0 + 2, 0.5);
  rig.vault->trigger_recording("prone", "", done.callback());
  rig.frames_until(t0 + 5, 0.5, 4);
  rig.vault->stop();
  EXPECT_FALSE(rig.vault->is_recording());
  ASSERT_EQ(done.count(), 1u);
  EXPECT_EQ(done.calls[0][2], "2025-03-14/14h05p00_den_14h05p05_prone");
  EXPECT_EQ(testing::raw_frame_tags(rig.home.read("video.raw")), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  rig.vault->trigger_recording("cry", "", done.callback());
  EXPECT_FALSE(rig.vault->is_recording());
}

// A completion that throws is reported; a clip it started meanwhile gathers on.
TEST(ClipVaultWorker, FailingCompletionLeavesTheNextClipAlone) {
  ClipRig rig(Record{{"fps", 2}, {"post_roll_seconds", 1}});
  rig.frames_until(rig.now() + 1, 0.5);
  LogCapture log;
  std::atomic<bool> newer_started{false};
  rig.vault->trigger_recording("cry", "", [&](const std::string&, const std::string&, const std::string&) {
    rig.vault->trigger_recording("motion", "", {}, ClipPurpose::stored);
    newer_started = rig.vault->is_recording();
    throw std::runtime_error("telegram down");
  });
  rig.frames_until(rig.now() + 1, 0.5, 2);
  rig.clock->advance(0.5);
  ASSERT_TRUE(log.wait_for("[ClipVault] Error in recording worker: telegram down", 60));
  EXPECT_TRUE(newer_started);
  EXPECT_EQ(rig.vault->recording_event(), "motion");
  rig.vault->stop();
}

// One run through the real encoder on a hand-driven clock: a camera at 4 pictures a second with a
// moving marker, sound throughout. The picture and the sound last the clip's 5 s, and each moment
// of the video shows the picture of that moment.
TEST(ClipVaultWorker, RealEncoderKeepsPictureAndSoundInStep) {
  const std::string ffmpeg = find_executable("ffmpeg"), ffprobe = find_executable("ffprobe");
  if (ffmpeg.empty() || ffprobe.empty()) GTEST_SKIP() << "ffmpeg not installed";
  testing::TempDir home;
  auto clock = std::make_shared<ManualClock>(local_epoch(2025, 3, 14, 14, 5, 0));
  ClipVault vault(Record{{"pre_roll_seconds", 2}, {"post_roll_seconds", 3}}, home.path(), {.clock = clock});
  const double t0 = clock->now();
  const auto marked = [](int i) {
    cv::Mat frame(240, 320, CV_8UC3, cv::Scalar(20, 40, 60));
    cv::rectangle(frame, cv::Rect(i * 8, 100, 8, 40), cv::Scalar(255, 255, 255), cv::FILLED);
    return frame;
  };
  const auto marker_of = [](const cv::Mat& frame) {
    for (int x = 0; x < frame.cols; ++x)
      if (frame.at<cv::Vec3b>(120, x)[0] > 150) return (x + 4) / 8;
    return -1;
  };
  Completion done;
  for (int i = 0; i < 24; ++i) {  // t0 .. t0 + 5.75
    clock->set_wall(t0 + i * 0.25);
    if (i == 12) vault.trigger_recording("prone", "", done.callback());  // at t0 + 3
    vault.add_video_frame(marked(i));
    vault.add_audio_samples(testing::sine_block(440, 0.3, 4000));
  }
  clock->set_wall(t0 + 7);
  vault.stop();
  ASSERT_EQ(done.count(), 1u);
  const auto [mp4, jpg, name] = done.calls[0];
  EXPECT_EQ(name, "2025-03-14/14h05p01_den_14h05p06_prone");

  const auto durations = testing::stream_durations(ffprobe, mp4);
  ASSERT_EQ(durations.size(), 2u);
  EXPECT_NEAR(durations.at("video"), 5.0, 0.1);
  EXPECT_NEAR(durations.at("audio"), durations.at("video"), 0.1);
  // The clip starts at t0 + 1 (picture 4): at clip time s the marker is that of picture 4 + 4 s.
  for (double s : {0.1, 1.1, 2.6, 3.9, 4.4}) {
    SCOPED_TRACE(s);
    const cv::Mat frame = testing::frame_at(ffmpeg, mp4, s, 320, 240);
    ASSERT_FALSE(frame.empty());
    EXPECT_EQ(marker_of(frame), 4 + static_cast<int>(std::floor(s * 4 + 1e-6)));
  }
  EXPECT_TRUE(fs::exists(jpg));
  EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(mp4).parent_path()), fs::directory_iterator()), 2);
  EXPECT_EQ(std::distance(fs::directory_iterator(vault.recordings_dir()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace somnara
