// The player against a real audio detector and racing callers, in real time (no manual clock).
#include "cryear/audio_cry_detector.hpp"
#include "cryear/audio_input.hpp"
#include "lullbox/lull_box.hpp"
#include "testing/support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace somnara;
using namespace somnara::testing;

namespace {

void put_noise_track(const TempDir& dir, const std::string& name) {
  std::vector<float> s(8000);
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<float>(((i * 7919) % 2000) / 1000.0 - 1.0) * 0.5f;
  ASSERT_TRUE(write_wav(dir / ("music/" + name), s, 8000));
}

}  // namespace

TEST(LullBoxLive, GainFollowsARealDetector) {
  TempDir dir;
  std::filesystem::create_directories(dir / "music");
  put_noise_track(dir, "Tieng_on_trang_White_Noise.wav");
  auto mic = std::make_shared<FakeAudioInput>();
  mic->play_tone(440, 0.5);  // RMS 0.354: the detector reads about 35 %
  auto detector = std::make_shared<AudioCryDetector>("/nonexistent/yamnet.tflite", AudioCryDetectorOptions{.input = mic});
  ASSERT_TRUE(detector->start());
  LullBox box({.music_dir = dir / "music", .make_sink = [] { return std::make_unique<NullSink>(system_clock()); },
               .audio_output = true});
  box.attach_cryear(detector);
  ASSERT_TRUE(box.play_track({}));
  // The smoothed level moves to the tone's level, inside the band around the target 32: held.
  EXPECT_TRUE(wait_until([&] { return box.get_status().measured_mic_pct > 33.0; }, 10));
  EXPECT_TRUE(wait_until(
      [&] { return box.get_status().calibration_state_vi.rfind("✅ Đã khóa ở mức vừa đủ tại nôi", 0) == 0; }, 15))
      << box.get_status().calibration_state_vi;
  EXPECT_LT(box.get_status().measured_mic_pct, 37.0);
  box.stop();
  detector->stop();
}

TEST(LullBoxLive, CallsRacingAPlayingWorker) {
  TempDir dir;
  std::filesystem::create_directories(dir / "music");
  put_noise_track(dir, "a.wav");
  put_noise_track(dir, "b.wav");
  LullBox box({.music_dir = dir / "music", .make_sink = [] { return std::make_unique<NullSink>(system_clock()); },
               .audio_output = true});
  box.attach_status_source([] { return Record{{"volume", 20.0}, {"is_crying", false}}; });
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < 12; ++i) {
      box.play_track({.filename = i % 2 ? "a.wav" : "b.wav", .loop = i % 3 != 0});
      std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; !done; ++i) {
      box.configure_adaptive({.max_volume = 0.2 + (i % 7) * 0.1, .adaptive_mic_mode = i % 2 == 0,
                              .target_mic_pct = 20.0 + i % 30});
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });
  threads.emplace_back([&] {
    while (!done) {
      const PlayerStatus s = box.get_status();
      EXPECT_LE(s.volume, 1.0);
      if (s.is_playing) box.stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  threads[0].join();
  done = true;
  threads[1].join();
  threads[2].join();
  box.stop();
  EXPECT_TRUE(wait_until([&] { return !box.get_status().is_playing; }));
}
