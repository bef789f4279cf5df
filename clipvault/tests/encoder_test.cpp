// Clip encoding against fake encoders: the command line, the bytes handed over, the raw-audio file
// and every failure path.
#include "vault_test_support.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace somnara {
namespace {

using testing::LogCapture;
using testing::lines_of;
using testing::TempDir;

struct EncoderRig {
  TempDir dir;
  TempDir tmp{"clipvault-tmp"};
  fs::path out_dir = dir.path() / "rec" / "2025-03-14";
  fs::path mp4 = out_dir / "clip.mp4";

  std::unique_ptr<ClipVault> vault(const fs::path& encoder, double limit = 20) {
    fs::create_directories(out_dir);
    return std::make_unique<ClipVault>(Record::object(), dir.path(),
                                       ClipVaultOptions{.recordings_dir = dir.path() / "rec",
                                                        .ffmpeg_path = encoder.string(),
                                                        .encoder_time_limit_s = limit,
                                                        .temp_dir = tmp.path()});
  }
  // Everything left beside the clip or in the temporary folder.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(out_dir))
      if (e.path() != mp4) out.push_back(e.path().filename().string());
    for (const auto& e : fs::directory_iterator(tmp.path())) out.push_back(e.path().filename().string());
    return out;
  }
};

TEST(ClipVaultEncoder, CommandLineAndBytesHandedToTheEncoder) {
  EncoderRig rig;
  LogCapture log;
  auto vault = rig.vault(testing::recording_encoder(rig.dir));
  const std::vector<cv::Mat> frames(3, testing::tagged_frame(1, 1280, 720));
  const std::vector<float> samples(32000, 0.25f);
  vault->_encode_video_and_audio(frames, samples, rig.mp4);

  const auto args = lines_of(rig.dir.read("args.txt"));
  ASSERT_EQ(args.size(), 38u);
  const std::vector<std::string> head = {"-y", "-f", "rawvideo", "-vcodec", "rawvideo", "-s", "1280x720",
                                         "-pix_fmt", "bgr24", "-r", "15", "-i", "-", "-f", "f32le", "-ar",
                                         "16000", "-ac", "1", "-i"};
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 20), head);
  const fs::path raw_audio = args[20];
  EXPECT_EQ(raw_audio.parent_path(), rig.tmp.path());
  const std::vector<std::string> tail = {"-c:a", "aac", "-b:a", "128k", "-c:v", "libx264", "-preset",
                                         "veryfast", "-b:v", "1500k", "-pix_fmt", "yuv420p", "-movflags",
                                         "+faststart", "-f", "mp4"};
  EXPECT_EQ(std::vector<std::string>(args.begin() + 21, args.end() - 1), tail);
  // The encoder writes to a hidden name beside the clip.
  EXPECT_EQ(fs::path(args.back()).parent_path(), rig.out_dir);
  EXPECT_EQ(fs::path(args.back()).filename().string().rfind(".clip.mp4.", 0), 0u);

  EXPECT_EQ(std::stoll(rig.dir.read("stdin_bytes.txt")), 3LL * 1280 * 720 * 3);
  EXPECT_EQ(std::stoll(rig.dir.read("audio_bytes.txt")), 128000);
  EXPECT_EQ(testing::slurp(rig.mp4), "not really a video");
  EXPECT_TRUE(rig.leftovers().empty());
  EXPECT_EQ(log.count("[ClipVault] Saved clip with AUDIO (3 frames, 2.0s audio): " + rig.mp4.string()), 1u);
}

TEST(ClipVaultEncoder, NoSamplesNoAudioInput) {
  EncoderRig rig;
  LogCapture log;
  auto vault = rig.vault(testing::recording_encoder(rig.dir));
  vault->update_config(Record{{"fps", 12.5}});
  vault->_encode_video_and_audio({testing::tagged_frame(1, 64, 48)}, {}, rig.mp4);
  const auto args = lines_of(rig.dir.read("args.txt"));
  ASSERT_EQ(args.size(), 26u);
  EXPECT_EQ(args[6], "64x48");
  EXPECT_EQ(args[10], "12.5");
  EXPECT_EQ(args[13], "-c:v");
  EXPECT_FALSE(fs::exists(rig.dir.path() / "audio_bytes.txt"));
  EXPECT_TRUE(log.contains("(1 frames, 0.0s audio)"));
}

TEST(ClipVaultEncoder, NoFramesStartsNothing) {
  EncoderRig rig;
  LogCapture log;
  auto vault = rig.vault(testing::recording_encoder(rig.dir));
  vault->_encode_video_and_audio({}, std::vector<float>(100, 0.f), rig.mp4);
  EXPECT_FALSE(fs::exists(rig.dir.path() / "args.txt"));
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(rig.leftovers().empty());
}

TEST(ClipVaultEncoder, FailuresKeepNoClipAndNoTemporaryFile) {
  struct Case {
    const char* name;
    std::string script;  // empty: the program does not exist
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"exits 1 after reading", "cat > /dev/null\nfor a; do last=$a; done\necho partial > \"$last\"\nexit 1\n",
       "ffmpeg exited with status 1"},
      {"hangs without reading", "exec sleep 30\n", "(killed)"},
      {"reads, then hangs", "cat > /dev/null\nexec sleep 30\n", "did not finish within 0.3 s"},
      {"quits at once", "exit 0\n", "Encoding failed: "},
      {"succeeds without writing", "cat > /dev/null\n", "ffmpeg wrote nothing"},
      {"missing", "", "Encoding failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EncoderRig rig;
    const fs::path encoder =
        c.script.empty() ? rig.dir.path() / "no-such-ffmpeg" : testing::write_script(rig.dir, "enc", c.script);
    auto vault = rig.vault(encoder, 0.3);
    LogCapture log;
    vault->_encode_video_and_audio(std::vector<cv::Mat>(4, testing::tagged_frame(1, 640, 480)),
                                   std::vector<float>(1600, 0.5f), rig.mp4);
    EXPECT_FALSE(fs::exists(rig.mp4));
    EXPECT_TRUE(rig.leftovers().empty());
    EXPECT_EQ(log.count("[ClipVault] Encoding failed: "), 1u);
    EXPECT_TRUE(log.contains(c.expected)) << (log.lines().empty() ? "" : log.lines().back());
    EXPECT_FALSE(log.contains("Saved clip"));
  }
}

}  // namespace
}  // namespace somnara
