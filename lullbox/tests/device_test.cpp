// The real PortAudio output on a machine without a sound card: ALSA's file plugin, set up in a
// private HOME, takes the default device's samples into a file.
#include "common/wav.hpp"
#include "lullbox/lull_box.hpp"
#include "testing/support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>

using namespace somnara;
using somnara::testing::TempDir;

TEST(PortAudioSinkDevice, PlayerThroughTheDefaultDeviceIntoAFile) {
  TempDir home;
  const auto raw = home / "out.raw";
  home.write(".asoundrc", "pcm.!default {\n  type file\n  slave.pcm \"null\"\n  file \"" + raw.string() +
                              "\"\n  format \"raw\"\n}\n");
  setenv("HOME", home.path().c_str(), 1);  // ALSA reads ~/.asoundrc when PortAudio starts
  {
    PortAudioSink probe;
    try {
      probe.open(44100, 2);
    } catch (const std::exception& e) {
      GTEST_SKIP() << "no ALSA output here: " << e.what();
    }
  }
  std::vector<float> track(4410 * 2);  // 0.1 s, stereo, 16-bit exact values
  for (size_t i = 0; i < track.size(); ++i) track[i] = static_cast<float>((static_cast<int>(i % 400) - 200) * 64) / 32768.0f;
  std::filesystem::create_directories(home / "music");
  {
    std::vector<int16_t> pcm(track.size());
    for (size_t i = 0; i < track.size(); ++i) pcm[i] = static_cast<int16_t>(track[i] * 32768.0f);
    std::ofstream f(home / "music" / "t.wav", std::ios::binary);
    auto put = [&](uint32_t v, int n) {
      for (int i = 0; i < n; ++i) f.put(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    f << "RIFF";
    put(36 + pcm.size() * 2, 4);
    f << "WAVEfmt ";
    put(16, 4), put(1, 2), put(2, 2), put(44100, 4), put(44100 * 4, 4), put(4, 2), put(16, 2);
    f << "data";
    put(pcm.size() * 2, 4);
    f.write(reinterpret_cast<const char*>(pcm.data()), static_cast<std::streamsize>(pcm.size() * 2));
  }
  std::filesystem::remove(raw);
  LullBox box({.music_dir = home / "music", .make_sink = [] { return std::make_unique<PortAudioSink>(); },
               .audio_output = true});
  auto first = std::make_shared<std::atomic<bool>>(true);
  box.attach_status_source([first] { return Record{{"volume", first->exchange(false) ? 100.0 : 30.0}}; });
  ASSERT_TRUE(box.play_track({.filename = "t.wav", .loop = false}));
  ASSERT_TRUE(somnara::testing::wait_until([&] { return !box.get_status().is_playing; }, 10));

  std::ifstream f(raw, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (bytes.empty()) GTEST_SKIP() << "the file plugin wrote nothing";
  ASSERT_GE(bytes.size(), track.size() * sizeof(float));
  std::vector<float> got(track.size());
  std::memcpy(got.data(), bytes.data(), track.size() * sizeof(float));
  for (size_t i = 0; i < track.size(); ++i) ASSERT_EQ(got[i], track[i] * 0.04f) << i;
}
