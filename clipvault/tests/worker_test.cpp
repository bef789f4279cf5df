// The clip trigger and worker: names, folders, idle/gathering states and the real encoder.
#include "vault_test_support.hpp"

#include "common/process.hpp"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <cmath>

namespace somnara {
namespace {

using testing::LogCapture;
using testing::TempDir;
using testing::tagged_frame;

struct Completion {
  std::mutex m;
  std::vector<std::array<std::string, 3>> calls;
  ClipVault::CompletionCallback callback() {
    return [this](const std::string& mp4, const std::string& jpg, const std::string& name) {
      std::lock_guard<std::mutex> l(m);
      calls.push_back({mp4, jpg, name});
    };
  }
  size_t count() {
    std::lock_guard<std::mutex> l(m);
    return calls.size();
  }
};

struct WorkerRig {
  TempDir home;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(local_epoch(2025, 3, 14, 14, 5, 39));
  std::unique_ptr<ClipVault> make(Record config, std::string encoder = {}) {
    if (encoder.empty()) encoder = testing::recording_encoder(home).string();
    return std::make_unique<ClipVault>(std::move(config), home.path(),
                                       ClipVaultOptions{.clock = clock, .ffmpeg_path = encoder});
  }
  fs::path rec(const std::string& rel) const { return home.path() / "recordings" / rel; }
  size_t recording_files() const {
    size_t n = 0;
    for (auto& e : fs::recursive_directory_iterator(home.path() / "recordings"))
      n += e.is_regular_file() ? 1 : 0;
    return n;
  }
};

TEST(ClipVaultWorker, EventTypesBecomeSafeFileNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"cry", "cry"},           {"whimper", "whimper"}, {"covered_face", "covered_face"},
      {"danger_zone", "danger_zone"}, {"spit_up", "spit_up"}, {"../x y", "___x_y"},
      {"a/b\\c", "a_b_c"},      {"Bé", "B__"},         {"x-1", "x-1"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(safe_event_name(in), out) << in;
}

TEST(ClipVaultWorker, NamesCarryStartEndAndEvent) {
  struct Case {
    double end;
    int frames;
    double fps, pre_roll;
    std::string event;
    std::string date, name;
  };
  const std::vector<Case> cases = {
      {local_epoch(2025, 3, 14, 14, 5, 39), 450, 15, 30, "prone", "2025-03-14", "14h05p09_den_14h05p39_prone"},
      {local_epoch(2025, 3, 15, 0, 0, 20), 450, 15, 30, "motion", "2025-03-15", "23h59p50_den_00h00p20_motion"},
      {local_epoch(2025, 3, 14, 14, 5, 9) + 0.5, 1, 15, 10, "cry", "2025-03-14", "14h05p09_den_14h05p09_cry"},
      {local_epoch(2025, 3, 14, 14, 5, 39), 3, 0.5, 6, "cry", "2025-03-14", "14h05p36_den_14h05p39_cry"},  // fps < 1 counts as 1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerRig rig;
    rig.clock->set_wall(c.end);
    auto vault = rig.make(Record{{"fps", c.fps}, {"pre_roll_seconds", c.pre_roll}, {"post_roll_seconds", 0}});
    for (int i = 0; i < c.frames; ++i) vault->add_video_frame(tagged_frame(i));
    Completion done;
    vault->trigger_recording(c.event, "mô tả", done.callback());
    vault->stop();
    ASSERT_EQ(done.count(), 1u);
    const fs::path mp4 = rig.rec(c.date + "/" + c.name + ".mp4");
    EXPECT_EQ(done.calls[0][0], mp4.string());
    EXPECT_EQ(done.calls[0][1], rig.rec(c.date + "/" + c.name + ".jpg").string());
    EXPECT_EQ(done.calls[0][2], c.date + "/" + c.name);
    // The thumbnail is the middle frame.
    const cv::Mat thumb = cv::imread(done.calls[0][1]);
    ASSERT_FALSE(thumb.empty());
    EXPECT_NEAR(thumb.at<cv::Vec3b>(0, 0)[0], c.frames / 2 % 256, 3);
  }
}

TEST(ClipVaultWorker, SwitchedOffOrNoFramesWritesNothing) {
  WorkerRig rig;
  auto vault = rig.make(Record{{"record_on_event", false}, {"post_roll_seconds", 0}});
  vault->add_video_frame(tagged_frame(1));
  Completion done;
  vault->trigger_recording("cry", "", done.callback());
  EXPECT_FALSE(vault->is_recording());

  for (const Record& off : {Record(0), Record(nullptr), Record("")}) {
    auto other = rig.make(Record{{"record_on_event", off}, {"post_roll_seconds", 0}});
    other->add_video_frame(tagged_frame(1));
    other->trigger_recording("cry", "", done.callback());
    EXPECT_FALSE(other->is_recording()) << off.dump();
  }

  auto empty = rig.make(Record{{"post_roll_seconds", 0}});
  LogCapture log;
  empty->trigger_recording("cry", "", done.callback());
  empty->stop();
  vault->stop();
  EXPECT_FALSE(empty->is_recording());
  EXPECT_EQ(done.count(), 0u);
  EXPECT_EQ(rig.recording_files(), 0u);
  EXPECT_TRUE(log.lines().empty());
}

TEST(ClipVaultWorker, TriggerWhileGatheringIsDropped) {
  WorkerRig rig;
  auto vault = rig.make(Record{{"post_roll_seconds", 600}});
  for (int i = 0; i < 3; ++i) vault->add_video_frame(tagged_frame(i));
  Completion first, second;
  vault->trigger_recording("prone", "", first.callback());
  EXPECT_TRUE(vault->is_recording());
  vault->add_video_frame(tagged_frame(3));
  vault->add_audio_samples(std::vector<float>(10, 0.1f));
  EXPECT_EQ(vault->active_frame_count(), 4u);
  EXPECT_EQ(vault->active_sample_count(), 10u);

  vault->trigger_recording("cry", "", second.callback());
  EXPECT_EQ(vault->active_frame_count(), 4u);
  // stop() ends the post-roll early and the clip holds what had arrived.
  vault->stop();
  EXPECT_FALSE(vault->is_recording());
  ASSERT_EQ(first.count(), 1u);
  EXPECT_EQ(second.count(), 0u);
  EXPECT_NE(first.calls[0][2].find("_prone"), std::string::npos);
  EXPECT_EQ(std::stoll(rig.home.read("stdin_bytes.txt")), 4LL * 32 * 24 * 3);
  // After stop nothing new starts.
  vault->trigger_recording("cry", "", second.callback());
  EXPECT_FALSE(vault->is_recording());
}

TEST(ClipVaultWorker, NegativePostRollFailsBackToIdle) {
  WorkerRig rig;
  auto vault = rig.make(Record{{"post_roll_seconds", -1}});
  vault->add_video_frame(tagged_frame(1));
  LogCapture log;
  Completion done;
  vault->trigger_recording("cry", "", done.callback());
  ASSERT_TRUE(testing::wait_until([&] { return !vault->is_recording(); }));
  vault->stop();
  EXPECT_TRUE(log.contains("[ClipVault] Error in recording worker: "));
  EXPECT_EQ(vault->active_frame_count(), 0u);
  EXPECT_EQ(done.count(), 0u);
}

TEST(ClipVaultWorker, FailingOlderWorkerLeavesNewerClipAlone) {
  WorkerRig rig;
  auto vault = rig.make(Record{{"post_roll_seconds", 0}});
  for (int i = 0; i < 2; ++i) vault->add_video_frame(tagged_frame(i));
  LogCapture log;
  std::atomic<bool> newer_started{false};
  vault->trigger_recording("cry", "", [&](const std::string&, const std::string&, const std::string&) {
    vault->update_config(Record{{"post_roll_seconds", 600}});
    vault->trigger_recording("motion");
    newer_started = vault->is_recording();
    throw std::runtime_error("telegram down");
  });
  ASSERT_TRUE(log.wait_for("[ClipVault] Error in recording worker: telegram down"));
  EXPECT_TRUE(newer_started);
  EXPECT_TRUE(vault->is_recording());
  EXPECT_EQ(vault->active_frame_count(), 2u);
  vault->add_video_frame(tagged_frame(7));
  EXPECT_EQ(vault->active_frame_count(), 3u);
  vault->stop();
  EXPECT_FALSE(vault->is_recording());
}

TEST(ClipVaultWorker, FailedEncodingLeavesNoThumbnailAndNoCallback) {
  WorkerRig rig;
  const fs::path failing = testing::write_script(rig.home, "bad-ffmpeg", "cat >/dev/null\nexit 1\n");
  auto vault = rig.make(Record{{"post_roll_seconds", 0}}, failing.string());
  vault->add_video_frame(tagged_frame(1));
  LogCapture log;
  Completion done;
  vault->trigger_recording("cry", "", done.callback());
  vault->stop();
  EXPECT_EQ(done.count(), 0u);
  EXPECT_EQ(rig.recording_files(), 0u);
  EXPECT_EQ(log.count("[ClipVault] Encoding failed: "), 1u);
}

// One run through the real encoder: the clip plays, has sound, and nothing temporary is left.
TEST(ClipVaultWorker, RealEncoderWritesPlayableClipWithSound) {
  const std::string ffmpeg = find_executable("ffmpeg"), ffprobe = find_executable("ffprobe");
  if (ffmpeg.empty() || ffprobe.empty()) GTEST_SKIP() << "ffmpeg not installed";
  TempDir home, tmp{"clipvault-tmp"};
  ClipVault vault(Record{{"post_roll_seconds", 1}}, home.path(), {.temp_dir = tmp.path()});
  for (int i = 0; i < 30; ++i) {
    cv::Mat frame(720, 1280, CV_8UC3, cv::Scalar(20, 40, 60));
    cv::rectangle(frame, cv::Rect(i * 40, 300, 80, 80), cv::Scalar(255, 255, 255), cv::FILLED);
    vault.add_video_frame(frame);
  }
  for (int b = 0; b < 10; ++b) vault.add_audio_samples(testing::sine_block(440, 0.3, 3200, 16000, b * 3200));
  LogCapture log;
  Completion done;
  vault.trigger_recording("prone", "", done.callback());
  ASSERT_TRUE(testing::wait_until([&] { return done.count() == 1; }, 60));
  vault.stop();

  const auto [mp4, jpg, name] = done.calls[0];
  EXPECT_TRUE(fs::exists(jpg));
  const fs::path date_dir = fs::path(mp4).parent_path();
  EXPECT_EQ(name, date_dir.filename().string() + "/" + fs::path(mp4).stem().string());
  EXPECT_NE(name.find("_den_"), std::string::npos);
  EXPECT_EQ(name.substr(name.size() - 6), "_prone");
  EXPECT_EQ(std::distance(fs::directory_iterator(date_dir), fs::directory_iterator()), 2);
  EXPECT_TRUE(fs::is_empty(tmp.path()));
  EXPECT_EQ(log.count("[ClipVault] Saved clip with AUDIO (30 frames, 2.0s audio): " + mp4), 1u);

  const ProcessResult probe = run_process({.argv = {ffprobe, "-v", "error", "-show_entries",
                                                    "stream=codec_type,codec_name,r_frame_rate,duration", "-of",
                                                    "json", mp4},
                                           .timeout_s = 30});
  ASSERT_TRUE(probe.success()) << probe.err;
  const Record streams = Record::parse(probe.out).at("streams");
  ASSERT_EQ(streams.size(), 2u);
  int video = 0, audio = 0;
  for (const Record& s : streams) {
    if (s.at("codec_type") == "video") {
      ++video;
      EXPECT_EQ(s.at("codec_name"), "h264");
      EXPECT_EQ(s.at("r_frame_rate"), "15/1");
      EXPECT_NEAR(std::stod(s.at("duration").get<std::string>()), 2.0, 1.0 / 15);
    } else {
      ++audio;
      EXPECT_EQ(s.at("codec_name"), "aac");
      EXPECT_NEAR(std::stod(s.at("duration").get<std::string>()), 30 / 15.0, 1.0 / 15);
    }
  }
  EXPECT_EQ(video, 1);
  EXPECT_EQ(audio, 1);
}

}  // namespace
}  // namespace somnara
