// Clip encoding against fake encoders: the two command lines, the bytes handed over, the hidden
// files and every failure path.
#include "vault_test_support.hpp"

#include "common/pynum.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>

namespace somnara {
namespace {

using testing::ClipRig;
using testing::Completion;
using testing::LogCapture;

// 4 clip frames a second, 1 s before and 1 s after the trigger: a camera at 2 a second from two
// seconds before, sound in 0.25 s blocks when asked. Ends past the post-roll and stops.
void two_second_clip(ClipRig& rig, Completion& done, bool with_sound, int width = 64, int height = 48) {
  const double t0 = rig.now();
  for (int i = 0; i < 8; ++i) {  // t0 .. t0 + 1.75
    if (i % 2 == 0) rig.vault->add_video_frame(testing::tagged_frame(i, width, height));
    // The last block arrives a hair before the post-roll's end: at the end itself, the recorder's
    // worker may close the clip before the block is handed over (sound that comes after a clip ends
    // is not in it), and the clip would end in silence.
    rig.clock->advance(i == 7 ? 0.25 - 1e-6 : 0.25);
    if (with_sound) rig.sound(0.25, 0.25f);
    if (i == 3) rig.vault->trigger_recording("prone", "", done.callback());  // at t0 + 1
  }
  rig.clock->set_wall(t0 + 2.5);
  rig.vault->stop();
}

const Record kSmallClip{{"fps", 4}, {"pre_roll_seconds", 1}, {"post_roll_seconds", 1}};

TEST(ClipVaultEncoder, CommandLinesAndBytesHandedToTheEncoder) {
  ClipRig rig(kSmallClip);
  LogCapture log;
  Completion done;
  two_second_clip(rig, done, true);
  ASSERT_EQ(done.count(), 1u);
  const std::string mp4 = done.calls[0][0];

  // First pass: the pictures from standard input.
  const auto video = rig.args(1);
  ASSERT_EQ(video.size(), 29u);
  const std::vector<std::string> head = {"-y", "-f", "rawvideo", "-vcodec", "rawvideo", "-s", "64x48",
                                         "-pix_fmt", "bgr24", "-r", "4", "-i", "-", "-c:v", "libx264", "-preset",
                                         "ultrafast", "-threads", "1", "-b:v", "1500k", "-pix_fmt", "yuv420p",
                                         "-movflags", "+faststart", "-an", "-f", "mp4"};
  EXPECT_EQ(std::vector<std::string>(video.begin(), video.end() - 1), head);
  const std::string partial = rig.rec(".clip.mp4.").string();
  EXPECT_EQ(video.back().rfind(partial, 0), 0u) << video.back();
  EXPECT_EQ(video.back().substr(video.back().size() - 6), ".video");
  // The pictures from t0 (the first of the pre-roll) to t0 + 2: 8 slots of a quarter second.
  EXPECT_EQ(rig.home.read("video.raw").size(), 8u * 64 * 48 * 3);

  // Second pass: the video copied, the sound added.
  const auto mux = rig.args(2);
  const std::string base = video.back().substr(0, video.back().size() - 6);
  const std::vector<std::string> expected = {"-y", "-i", base + ".video", "-f", "f32le", "-ar", "16000", "-ac", "1",
                                             "-i", base + ".audio", "-map", "0:v:0", "-map", "1:a:0", "-c:v",
                                             "copy", "-c:a", "aac", "-b:a", "128k", "-movflags", "+faststart", "-f",
                                             "mp4", base};
  EXPECT_EQ(mux, expected);
  EXPECT_EQ(rig.encoder_calls(), 2);
  EXPECT_EQ(testing::raw_samples(rig.home.read("audio.raw")), std::vector<float>(32000, 0.25f));

  EXPECT_EQ(testing::slurp(mp4), "not really a video");
  // Nothing hidden is left: the clip and its thumbnail only.
  EXPECT_EQ(rig.files(), (std::vector<std::string>{"2025-03-14/14h05p00_den_14h05p02_prone.jpg",
                                                   "2025-03-14/14h05p00_den_14h05p02_prone.mp4"}));
  EXPECT_EQ(log.count("[ClipVault] Saved clip with AUDIO (8 frames, 2.0s video, 2.0s audio): " + mp4), 1u);
}

#ifdef __linux__  // niceness is the thread's own there; elsewhere setting it would slow the whole host
// Both passes run below the caller's priority (niceness 10, or the caller's own when it is lower
// still): a clip is coded on the cores that analyse the crib and must leave the frames to them.
TEST(ClipVaultEncoder, EncodersRunAtALowerPriority) {
  ClipRig rig(kSmallClip);
  Completion done;
  errno = 0;
  const int own = ::getpriority(PRIO_PROCESS, 0);
  ASSERT_EQ(errno, 0);
  two_second_clip(rig, done, true);
  ASSERT_EQ(done.count(), 1u);
  ASSERT_EQ(rig.encoder_calls(), 2);
  for (int call : {1, 2}) EXPECT_EQ(rig.home.read("nice" + std::to_string(call) + ".txt"), std::to_string(std::max(own, 10)) + "\n");
}
#endif

TEST(ClipVaultEncoder, NoSoundOnePassAndALineThatSaysSo) {
  ClipRig rig(kSmallClip);
  LogCapture log;
  Completion done;
  two_second_clip(rig, done, false);
  ASSERT_EQ(done.count(), 1u);
  EXPECT_EQ(rig.encoder_calls(), 1);
  EXPECT_EQ(rig.files().size(), 2u);
  EXPECT_EQ(log.count("[ClipVault] Saved clip without sound (8 frames, 2.0s video): " + done.calls[0][0]), 1u);
  EXPECT_FALSE(log.contains("AUDIO"));
}

TEST(ClipVaultEncoder, FailuresKeepNoClipAndNoHiddenFile) {
  struct Case {
    const char* name;
    std::string script;  // empty: the program does not exist
    std::string expected;
  };
  const std::string write_last = "for a; do last=$a; done\necho partial > \"$last\"\n";
  // The encoders run at a lower priority than the test: on a busy machine a fake one that reads
  // its input may take a while to get to it, and must not be taken for one that hangs.
  const double limit = testing::scaled(1.0);
  const std::vector<Case> cases = {
      {"exits 1 after reading", "cat > /dev/null\n" + write_last + "exit 1\n", "ffmpeg exited with status 1"},
      {"hangs without reading", "exec sleep 30\n", "(killed)"},
      {"reads, then hangs", "cat > /dev/null\nexec sleep 30\n", "did not finish within " + py_str(limit) + " s"},
      {"quits at once", "exit 0\n", "Encoding failed: "},
      {"succeeds without writing", "cat > /dev/null\n", "ffmpeg wrote nothing"},
      {"sound pass fails", "case \" $* \" in *' - '*) cat > /dev/null;; esac\n" + write_last +
                               "case \" $* \" in *' - '*) exit 0;; esac\nexit 1\n",
       "ffmpeg exited with status 1"},
      {"missing", "", "Encoding failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir bin;
    const fs::path encoder =
        c.script.empty() ? bin.path() / "no-such-ffmpeg" : testing::write_script(bin, "enc", c.script);
    ClipRig rig(kSmallClip, encoder, local_epoch(2025, 3, 14, 14, 5, 0), limit);
    LogCapture log;
    Completion done;
    two_second_clip(rig, done, true, 640, 480);
    EXPECT_EQ(done.count(), 0u);
    EXPECT_EQ(rig.files(), std::vector<std::string>{});
    EXPECT_EQ(log.count("[ClipVault] Encoding failed: "), 1u);
    EXPECT_TRUE(log.contains(c.expected)) << (log.lines().empty() ? "" : log.lines().back());
    EXPECT_FALSE(log.contains("Saved clip"));
    EXPECT_FALSE(rig.vault->is_recording());
  }
}

// An encoder that fails while the post-roll still runs frees the recorder at once.
TEST(ClipVaultEncoder, EncoderThatDiesEndsTheClipAtOnce) {
  testing::TempDir bin;
  ClipRig rig(Record{{"post_roll_seconds", 60}}, testing::write_script(bin, "enc", "exit 3\n"));
  LogCapture log;
  rig.vault->add_video_frame(testing::tagged_frame(1, 640, 480));
  rig.vault->trigger_recording("cry");
  rig.clock->advance(3.5);  // past the encoder's late start
  rig.vault->add_video_frame(testing::tagged_frame(2, 640, 480));
  ASSERT_TRUE(testing::wait_until([&] { return !rig.vault->is_recording(); }, 60));
  ASSERT_TRUE(log.wait_for("[ClipVault] Encoding failed: "));
  rig.vault->stop();
  EXPECT_EQ(rig.files(), std::vector<std::string>{});
}

}  // namespace
}  // namespace somnara
