// The host program with the audio detector: a microphone that cannot be opened costs one line and
// nothing else; a recording played instead of the sound card is captured.
#include "common/json_file.hpp"
#include "common/process.hpp"

#include "testing/support.hpp"

#include <gtest/gtest.h>

#include <csignal>

using namespace somnara;
using somnara::testing::read_until;
using somnara::testing::TempDir;
namespace fs = std::filesystem;

namespace {

std::unique_ptr<ChildProcess> run_somnara(const fs::path& home, std::vector<std::string> env = {}) {
  std::string err;
  auto c = ChildProcess::spawn({somnara::testing::host_binary(), "--home", home.string()},
                               {.pipe_stdout = true, .pipe_stderr = true, .extra_env = std::move(env)}, &err);
  EXPECT_TRUE(c) << err;
  return c;
}

}  // namespace

TEST(SomnaraAudio, AMissingMicrophoneIsOneLineAndTheProcessKeepsRunning) {
  TempDir d;
  const fs::path home = d / "home";
  fs::create_directories(home);
  ASSERT_FALSE(write_json_atomic(home / "config.json",
                                 somnara::testing::offline_settings(Record{{"audio_device_index", 4242},
                                                                           {"web_port", somnara::testing::free_port()}}),
                                 2,
                                 0600));
  auto c = run_somnara(home);
  ASSERT_TRUE(c);
  std::vector<std::string> lines;
  ASSERT_TRUE(read_until(*c, "Không mở được micro", lines));
  const std::string& last = lines.back();
  EXPECT_EQ(last.rfind("[CryEar] ⚠️ Không mở được micro: ", 0), 0u) << last;
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[CryEar] Starting audio stream on device 4242 at 16000Hz..."),
            lines.end());
  // Still running a moment later, and stops cleanly.
  EXPECT_FALSE(c->wait_for(1.0));
  c->signal(SIGTERM);
  ASSERT_TRUE(c->wait_for(somnara::testing::scaled(15)));
  EXPECT_EQ(c->exit_status(), 0);
  // The sound libraries printed nothing on the way.
  std::string rest, line;
  while (c->read_line(line, 1)) rest += line + "\n";
  EXPECT_EQ(rest.find("ALSA"), std::string::npos) << rest;
  char buf[4096];
  const ssize_t n = read(c->stderr_fd(), buf, sizeof buf);
  EXPECT_LE(n, 0) << std::string(buf, static_cast<size_t>(std::max<ssize_t>(n, 0)));
}

TEST(SomnaraAudio, ARecordingStandsInForTheMicrophone) {
  TempDir d;
  ASSERT_TRUE(somnara::testing::write_wav(d / "room.wav", somnara::testing::sine_block(440, 0.3, 16000)));
  fs::create_directories(d / "home");
  ASSERT_FALSE(write_json_atomic(d / "home" / "config.json",
                                 somnara::testing::offline_settings(Record{{"web_port", somnara::testing::free_port()}}), 2,
                                 0600));
  auto c = run_somnara(d / "home", {"SOMNARA_AUDIO_WAV=" + (d / "room.wav").string()});
  ASSERT_TRUE(c);
  std::vector<std::string> lines;
  ASSERT_TRUE(read_until(*c, "[CryEar] Audio detector started.", lines));
  c->signal(SIGINT);
  ASSERT_TRUE(read_until(*c, "[CryEar] Audio detector stopped.", lines, 15));
  ASSERT_TRUE(c->wait_for(somnara::testing::scaled(15)));
  EXPECT_EQ(c->exit_status(), 0);
}
