// The host program with the audio detector: a microphone that cannot be opened costs one line and
// nothing else; a recording played instead of the sound card is captured, at its own pitch whatever
// its rate and channels, and however long it is.
#include "common/http_client.hpp"
#include "common/json_file.hpp"
#include "common/process.hpp"
#include "common/wav.hpp"

#include "testing/support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <fstream>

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

namespace {

// A home whose dashboard answers on its own port.
struct AudioHost {
  fs::path home;
  int port = 0;
  std::unique_ptr<ChildProcess> process;
  std::vector<std::string> lines;
  AudioHost(const fs::path& h, const fs::path& wav) : home(h), port(somnara::testing::free_port()) {
    fs::create_directories(home);
    EXPECT_FALSE(write_json_atomic(home / "config.json", somnara::testing::offline_settings(Record{{"web_port", port}}),
                                   2, 0600));
    process = run_somnara(home, {"SOMNARA_AUDIO_WAV=" + wav.string()});
  }
  ~AudioHost() {
    if (!process) return;
    process->signal(SIGTERM);
    EXPECT_TRUE(process->wait_for(somnara::testing::scaled(15)));
  }
  // Waits for the detector and the dashboard.
  bool ready() {
    if (!process || !read_until(*process, "Bảng điều khiển đang phục vụ", lines, 60)) return false;
    return std::any_of(lines.begin(), lines.end(),
                       [](const std::string& l) { return l.find("[CryEar] Audio detector started.") != std::string::npos; });
  }
  bool logged(const std::string& text) const {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
  // `seconds` of what the microphone hears, from the dashboard's live sound (16-bit, 16 kHz, mono).
  std::vector<float> listen(double seconds) const {
    std::string pcm;
    const size_t want = 44 + static_cast<size_t>(seconds * 16000) * 2;
    http_get_stream("http://127.0.0.1:" + std::to_string(port) + "/api/audio_feed",
                    [&](const char* d, size_t n) {
                      pcm.append(d, n);
                      return pcm.size() < want;
                    },
                    {.timeout_s = somnara::testing::scaled(30)});
    std::vector<float> out;
    for (size_t i = 44; i + 1 < std::min(pcm.size(), want); i += 2) {
      int16_t v;
      std::memcpy(&v, pcm.data() + i, 2);
      out.push_back(v / 32768.0f);
    }
    return out;
  }
};

// The amplitude of the `hz` component of x at 16 kHz: the median over windows of 0.1 s, so that a
// block the live sound skipped on a busy machine (a jump in phase) does not count.
double tone_amplitude(const std::vector<float>& x, double hz) {
  constexpr size_t kWindow = 1600;
  std::vector<double> found;
  for (size_t at = 0; at + kWindow <= x.size(); at += kWindow) {
    double re = 0, im = 0;
    for (size_t i = 0; i < kWindow; ++i) {
      re += x[at + i] * std::cos(2 * M_PI * hz * static_cast<double>(i) / 16000);
      im -= x[at + i] * std::sin(2 * M_PI * hz * static_cast<double>(i) / 16000);
    }
    found.push_back(2 * std::hypot(re, im) / kWindow);
  }
  if (found.empty()) return 0;
  std::nth_element(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(found.size() / 2), found.end());
  return found[found.size() / 2];
}

// Resident memory of a process in MB, 0 when unknown.
double resident_mb_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

}  // namespace

// A recording made at another rate or in stereo is heard as it sounds: a 1 kHz tone stays a 1 kHz
// tone at the level of its channels' mean (a 48 kHz stereo file was once read as 16 kHz, its first
// channel only: three times slower, and a cry became a quiet room), and the log says the file is
// converted.
TEST(SomnaraAudio, RecordingsAtOtherRatesAndInStereoKeepTheirPitch) {
  TempDir d;
  struct Case {
    int rate;
    int channels;
  };
  const std::vector<Case> cases{{16000, 1}, {48000, 2}, {44100, 2}, {8000, 1}};
  std::vector<std::unique_ptr<AudioHost>> hosts;
  for (const Case& c : cases) {
    // Two seconds of 1 kHz: 0.4 in the first channel, 0.2 in the second; their mean is 0.3.
    std::vector<float> samples;
    for (int i = 0; i < 2 * c.rate; ++i) {
      const float v = static_cast<float>(std::sin(2 * M_PI * 1000.0 * i / c.rate));
      samples.push_back(0.4f * v);
      if (c.channels == 2) samples.push_back(0.2f * v);
    }
    if (c.channels == 1)
      for (float& v : samples) v *= 0.75f;
    const std::string name = std::to_string(c.rate) + "-" + std::to_string(c.channels);
    write_wav_float(d / (name + ".wav"), samples, c.rate, c.channels);
    hosts.push_back(std::make_unique<AudioHost>(d / ("home-" + name), d / (name + ".wav")));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    AudioHost& h = *hosts[i];
    SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " channel(s)");
    ASSERT_TRUE(h.ready());
    const std::vector<float> heard = h.listen(1.5);
    ASSERT_GT(heard.size(), 16000u);
    const std::vector<float> later(heard.begin() + 4000, heard.end());  // past the stream's first block
    EXPECT_NEAR(tone_amplitude(later, 1000), 0.3, 0.03);
    EXPECT_LT(tone_amplitude(later, 1000.0 * 16000 / c.rate), c.rate == 16000 ? 1.0 : 0.01)
        << "no tone at the pitch of a file read at the wrong rate";
    EXPECT_EQ(h.logged("🔁 Tệp âm thanh thử " + std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " kênh"),
              c.rate != 16000 || c.channels != 1);
  }
}

// A recording of any length is read as it plays: a WAV file of 2 GiB (sparse, so the test writes
// almost nothing) costs the program no more memory than a short one. It once read the whole file
// before the dashboard started.
TEST(SomnaraAudio, ALongRecordingIsReadAsItPlays) {
  TempDir d;
  ASSERT_TRUE(somnara::testing::write_wav(d / "short.wav", somnara::testing::sine_block(440, 0.3, 16000)));
  // 16-bit mono at 16 kHz: a header saying 2 GiB of samples, the file extended to hold them.
  const uint64_t data_bytes = uint64_t(2) << 30;
  std::string header = "RIFF";
  auto put32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) header.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  auto put16 = [&](uint16_t v) {
    for (int i = 0; i < 2; ++i) header.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  put32(static_cast<uint32_t>(36 + data_bytes));
  header += "WAVEfmt ";
  put32(16);
  put16(1);
  put16(1);
  put32(16000);
  put32(32000);
  put16(2);
  put16(16);
  header += "data";
  put32(static_cast<uint32_t>(data_bytes));
  {
    std::ofstream f(d / "long.wav", std::ios::binary);
    f << header;
  }
  ASSERT_EQ(::truncate((d / "long.wav").c_str(), static_cast<off_t>(44 + data_bytes)), 0);
  AudioHost small(d / "home-short", d / "short.wav"), large(d / "home-long", d / "long.wav");
  ASSERT_TRUE(small.ready());
  ASSERT_TRUE(large.ready());
  // Both have been playing for a moment; the long one is silence, and heard.
  EXPECT_EQ(large.listen(0.5).size(), 8000u);
  const double short_mb = resident_mb_of(small.process->pid()), long_mb = resident_mb_of(large.process->pid());
  std::printf("resident memory with a short recording: %.0f MB, with 2 GiB: %.0f MB\n", short_mb, long_mb);
  EXPECT_GT(short_mb, 0);
  EXPECT_LT(long_mb, short_mb + 50) << "the long recording is not held in memory";
}
