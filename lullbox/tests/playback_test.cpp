// Playback checked on the recorded output, the fallback player, settings, stop, delete and status.
#include "player_fixture.hpp"

#include "common/process.hpp"

#include <atomic>
#include <cmath>
#include <fstream>
#include <thread>

using namespace somnara;
using namespace somnara::testing;

namespace somnara::testing {

std::string pcm_wav(const std::vector<float>& samples, int rate, int channels, int bits, bool is_float) {
  auto put = [](std::string& s, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  std::string data;
  for (float x : samples) {
    if (is_float) {
      uint32_t u;
      std::memcpy(&u, &x, 4);
      put(data, u, 4);
    } else if (bits == 8) {
      put(data, static_cast<uint8_t>(std::lround(x * 128) + 128), 1);
    } else {
      const double scale = bits == 16 ? 32768.0 : bits == 24 ? 8388608.0 : 2147483648.0;
      put(data, static_cast<uint64_t>(static_cast<int64_t>(std::llround(x * scale))), bits / 8);
    }
  }
  std::string out = "RIFF";
  put(out, 36 + data.size(), 4);
  out += "WAVEfmt ";
  put(out, 16, 4);
  put(out, is_float ? 3 : 1, 2);
  put(out, channels, 2);
  put(out, rate, 4);
  put(out, rate * channels * bits / 8, 4);
  put(out, channels * bits / 8, 2);
  put(out, bits, 2);
  out += "data";
  put(out, data.size(), 4);
  return out + data;
}

}  // namespace somnara::testing

namespace {

// A microphone reading inside the default band from the first step on (the smoothed level jumps
// to 30 and stays there), so the gain holds where it is.
std::function<Record()> steady_room() {
  auto first = std::make_shared<std::atomic<bool>>(true);
  return [first] { return Record{{"volume", first->exchange(false) ? 100.0 : 30.0}, {"is_crying", false}}; };
}

// The gain of a block: every sample is the track's sample times one factor.
double block_gain(const std::vector<float>& block, const std::vector<float>& track, size_t first_frame, int channels) {
  const size_t frames = track.size() / channels;
  const double g = block[0] / track[first_frame * channels];
  for (size_t i = 0; i < block.size(); ++i) {
    const size_t idx = ((first_frame + i / channels) % frames) * channels + i % channels;
    if (std::abs(block[i] - static_cast<float>(track[idx] * g)) > 1e-6f) return -1;
  }
  return g;
}

}  // namespace

TEST_F(PlayerTest, StreamsBlocksOfFiftyMillisecondsLoopingWithoutAGap) {
  const std::vector<float> track = ramp(22100, 2);  // ten blocks and 50 frames
  put_track("Tieng_on_trang_White_Noise.wav", track);
  make();
  box->attach_status_source(steady_room());
  rec->allow(12);
  ASSERT_TRUE(box->play_track({}));
  ASSERT_TRUE(rec->wait_count(12));
  EXPECT_EQ(rec->rate, 44100);
  EXPECT_EQ(rec->channels, 2);
  const std::vector<float> first = rec->block(0);
  ASSERT_EQ(first.size(), 2205u * 2);
  for (size_t i = 0; i < first.size(); ++i) ASSERT_EQ(first[i], track[i] * 0.04f) << i;
  // Block 11 crosses the end: the last 50 frames, then the first 2155.
  EXPECT_NEAR(block_gain(rec->block(10), track, 22050, 2), 0.04, 1e-6);
  EXPECT_NEAR(block_gain(rec->block(11), track, 2155, 2), 0.04, 1e-6) << "the next block goes on from there";
  EXPECT_TRUE(box->get_status().is_playing);
  EXPECT_EQ(box->get_status().calibration_state_vi, "✅ Đã khóa ở mức vừa đủ tại nôi (Loa 4% • Mic 30%)");
}

TEST_F(PlayerTest, ShortTracksMonoRatesAndTheEndOfATrack) {
  const std::vector<float> tiny = ramp(1000, 1);
  put_track("tiny.wav", tiny, 48000, 1);
  make();
  box->attach_status_source(steady_room());
  rec->allow(3);
  ASSERT_TRUE(box->play_track({.filename = "tiny.wav"}));
  ASSERT_TRUE(rec->wait_count(3));
  EXPECT_EQ(rec->channels, 1);
  EXPECT_EQ(rec->block(0).size(), 2400u) << "48 kHz: 2400 frames";
  EXPECT_NEAR(block_gain(rec->block(0), tiny, 0, 1), 0.04, 1e-6) << "the whole track, again and again";
  EXPECT_NEAR(block_gain(rec->block(1), tiny, 400, 1), 0.04, 1e-6);

  // Not looping: a shorter last block, then the end.
  box->stop();
  rec->allow(std::numeric_limits<size_t>::max());
  ASSERT_TRUE(wait_idle());
  const std::vector<float> track = ramp(5000, 2);
  put_track("once.WAV", track);
  const size_t before = rec->count;
  ASSERT_TRUE(box->play_track({.filename = "once.WAV", .loop = false}));
  ASSERT_TRUE(rec->wait_count(before + 3));
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(rec->count, before + 3);
  EXPECT_EQ(rec->block(before + 2).size(), (5000u - 2 * 2205) * 2);
  EXPECT_TRUE(wait_until([&] { return rec->closes == 2; }));
}

TEST_F(PlayerTest, EveryWavWidthPlaysTheSameSound) {
  std::vector<float> sound(4410 * 2);
  for (size_t i = 0; i < sound.size(); ++i) sound[i] = static_cast<float>(0.5 * std::sin(i * 0.01));
  struct Case {
    int bits;
    bool is_float;
    float tolerance;  // quantisation of the format, times the gain
  };
  const Case cases[] = {{16, false, 0.04f / 32768 * 2}, {8, false, 0.04f / 128 * 2}, {24, false, 0.04f / 8388608 * 2},
                        {32, false, 1e-7f}, {32, true, 1e-7f}};
  make();
  box->attach_status_source(steady_room());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bits);
    const std::string name = "s" + std::to_string(c.bits) + (c.is_float ? "f" : "") + ".wav";
    put_track(name, sound, 44100, 2, c.bits, c.is_float);
    const size_t at = rec->count;
    rec->allow(at + 1);
    ASSERT_TRUE(box->play_track({.filename = name}));
    ASSERT_TRUE(rec->wait_count(at + 1));
    const std::vector<float> block = rec->block(at);
    ASSERT_EQ(block.size(), 4410u);
    for (size_t i = 0; i < block.size(); ++i) ASSERT_NEAR(block[i], sound[i] * 0.04f, c.tolerance) << i;
    box->stop();
    rec->allow(std::numeric_limits<size_t>::max());
    ASSERT_TRUE(wait_idle());
  }
}

// A long track is read as it plays, a block at a time: a 256 MB recording (silence, a file with no
// disk behind its samples) plays at once with a few blocks of memory. Read whole it took 256 MB
// and twice that again as floats for as long as it played.
TEST_F(PlayerTest, ALongTrackIsReadAsItPlays) {
  const uint64_t data_bytes = uint64_t{256} << 20;
  std::string head = pcm_wav({}, 44100, 2, 16);
  for (int i = 0; i < 4; ++i) head[40 + i] = static_cast<char>((data_bytes >> (8 * i)) & 0xFF);
  const fs::path track = dir.write("music/long.wav", head);
  fs::resize_file(track, head.size() + data_bytes);
  make();
  box->attach_status_source(steady_room());
  rec->keep = 0;
  rec->allow(20);
  const size_t before = resident_mb();
  ASSERT_TRUE(box->play_track({.filename = "long.wav", .loop = false}));
  ASSERT_TRUE(rec->wait_count(20, 30));
  const size_t during = resident_mb();
  EXPECT_EQ(rec->rate, 44100);
  EXPECT_EQ(rec->channels, 2);
  EXPECT_TRUE(box->get_status().is_playing);
  EXPECT_LT(during, before + 64) << "MB resident while it plays";
}

// A header that claims an absurd rate, channel count or frame is refused before any block is sized
// from it (a rate of 2e9 once made a 400 MB block, 65535 channels a 100 MB one): the device is never
// opened with it.
TEST_F(PlayerTest, AHeaderWithAnAbsurdFormatIsRefused) {
  struct Case {
    const char* what;
    uint32_t rate;
    uint16_t channels;
    uint16_t block_align;  // 0: the real one
  };
  const Case cases[] = {{"rate of 2e9", 2000000000u, 2, 0},
                        {"rate of 2^31 - 1", 2147483647u, 1, 0},
                        {"65535 channels", 8000, 65535, 0},
                        {"frames of 65535 bytes", 44100, 2, 65535},
                        {"rate of 10 Hz", 10, 1, 0}};
  LogCapture log;
  make(true, FallbackPlayer{});  // no process player to fall back on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = pcm_wav(std::vector<float>(64, 0.25f), 44100, 2, 16);
    for (int i = 0; i < 4; ++i) bytes[24 + i] = static_cast<char>((c.rate >> (8 * i)) & 0xFF);
    for (int i = 0; i < 2; ++i) bytes[22 + i] = static_cast<char>((c.channels >> (8 * i)) & 0xFF);
    if (c.block_align)
      for (int i = 0; i < 2; ++i) bytes[32 + i] = static_cast<char>((c.block_align >> (8 * i)) & 0xFF);
    dir.write("music/odd.wav", bytes);
    log.clear();
    ASSERT_TRUE(box->play_track({.filename = "odd.wav", .loop = false}));
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(rec->opens, 0);
    EXPECT_TRUE(log.contains("damaged header"));
  }
}

TEST_F(PlayerTest, LoweredCeilingIsHeardWithinOneBlock) {
  put_track("Tieng_on_trang_White_Noise.wav", ramp(44100, 2));
  make();
  box->attach_status_source(steady_room());
  rec->allow(2);
  ASSERT_TRUE(box->play_track({.volume = 1.0, .adaptive_mic = false}));
  ASSERT_TRUE(rec->wait_count(2));
  box->configure_adaptive({.max_volume = 0.8});  // fixed mode: heard at once
  box->configure_adaptive({.adaptive_mic_mode = true});
  box->configure_adaptive({.max_volume = 0.3});  // closed loop, gain 0.8 above it
  EXPECT_EQ(box->get_status().current_volume_pct, 80);
  rec->allow(3);
  ASSERT_TRUE(rec->wait_count(3));
  const std::vector<float> b = rec->block(2);
  float peak = 0;
  for (float x : b) peak = std::max(peak, std::abs(x));
  EXPECT_LE(peak, 0.3f * 30000 / 32768 + 1e-6f);
  EXPECT_EQ(box->get_status().current_volume_pct, 30);
}

TEST_F(PlayerTest, FadesOutAfterFourQuietMinutes) {
  put_track("Tieng_on_trang_White_Noise.wav", ramp(8000, 1), 8000, 1);  // one second, looping
  make();
  box->attach_status_source(steady_room());
  rec->keep = 0;
  ASSERT_TRUE(box->play_track({}));
  ASSERT_TRUE(wait_idle(30));
  // 240 s of steady play, then 18 s of fade: one block per 50 ms.
  EXPECT_NEAR(static_cast<double>(rec->count), 258.0 / 0.05, 2);
  const PlayerStatus s = box->get_status();
  EXPECT_FALSE(s.is_playing);
  EXPECT_EQ(s.calibration_state_vi, "Đang dừng (Sẵn sàng kích hoạt mềm từ 4%)");
  EXPECT_EQ(s.current_volume_pct, 2) << "faded to the floor";
}

TEST_F(PlayerTest, ChoosingTheTrack) {
  make();
  LogCapture log;
  EXPECT_FALSE(box->play_track({}));
  EXPECT_TRUE(log.contains("[LullBox] File not found: " + (dir / "music" / "Tieng_on_trang_White_Noise.wav").string()));

  put_track("rain.wav", ramp(44100, 2));
  box->attach_status_source(steady_room());
  rec->allow(1);
  ASSERT_TRUE(box->play_track({.filename = "rain.wav"}));
  ASSERT_TRUE(rec->wait_count(1));
  // Missing, and no default either: the rain goes on.
  EXPECT_FALSE(box->play_track({.filename = "missing.wav"}));
  EXPECT_TRUE(box->get_status().is_playing);
  EXPECT_EQ(box->get_status().current_track, "rain.wav");
  // A refused name counts as a missing file.
  EXPECT_FALSE(box->play_track({.filename = "../config.json"}));

  // With the default present, a missing track stops the rain and plays the default.
  put_track("Tieng_on_trang_White_Noise.wav", ramp(44100, 2));
  rec->allow(std::numeric_limits<size_t>::max());
  rec->allow(rec->count + 1);
  ASSERT_TRUE(box->play_track({.filename = "missing.wav"}));
  EXPECT_EQ(box->get_status().current_track, "Tieng_on_trang_White_Noise.wav");

  // The selection takes effect at the next request without a name.
  box->configure_adaptive({.selected_track = "rain.wav"});
  box->configure_adaptive({.selected_track = "../config.json"});
  EXPECT_EQ(box->get_status().current_track, "rain.wav") << "shown at once";
  EXPECT_TRUE(box->get_status().is_playing) << "the default goes on";
  rec->allow(std::numeric_limits<size_t>::max());
  ASSERT_TRUE(box->play_track({}));
  EXPECT_EQ(box->get_status().current_track, "rain.wav");
}

TEST_F(PlayerTest, SettingsClampAndTheStartGain) {
  put_track("Tieng_on_trang_White_Noise.wav", ramp(44100, 2));
  make();
  struct Case {
    double volume;
    int64_t max_pct;
  };
  for (const Case c : {Case{0.01, 5}, {2, 100}, {1, 100}}) {
    SCOPED_TRACE(c.volume);
    rec->allow(rec->count);  // hold the worker before its first block
    ASSERT_TRUE(box->play_track({.volume = c.volume}));
    const PlayerStatus s = box->get_status();
    EXPECT_EQ(s.max_volume_pct, c.max_pct);
    EXPECT_EQ(s.volume, 0.04);
    box->stop();
    rec->allow(std::numeric_limits<size_t>::max());
    ASSERT_TRUE(wait_idle());
  }
  struct Target {
    double in;
    int out;
  };
  for (const Target t : {Target{10, 15}, {80, 65}, {40.9, 40}}) {
    box->configure_adaptive({.target_mic_pct = t.in});
    EXPECT_EQ(box->get_status().target_mic_pct, t.out);
  }
  box->configure_adaptive({.max_volume = 1.7});
  EXPECT_EQ(box->get_status().max_volume_pct, 100);
  box->configure_adaptive({.max_volume = 0.3});
  EXPECT_EQ(box->get_status().volume, 0.04) << "idle: the gain stays";
  box->configure_adaptive({.selected_track = ""});
  box->configure_adaptive({});
  EXPECT_EQ(box->get_status().current_track, "Tieng_on_trang_White_Noise.wav");
}

TEST_F(PlayerTest, TwoRequestsAtOnceLeaveOneWorker) {
  put_track("a.wav", ramp(44100, 2));
  put_track("b.wav", ramp(44100, 2));
  make();
  std::atomic<int> started{0};
  std::thread t1([&] { started += box->play_track({.filename = "a.wav"}); });
  std::thread t2([&] { started += box->play_track({.filename = "b.wav"}); });
  t1.join();
  t2.join();
  EXPECT_EQ(started, 2);
  EXPECT_TRUE(rec->wait_count(rec->count + 20));
  EXPECT_EQ(rec->opens - rec->closes, 1) << "exactly one stream open";
  EXPECT_LE(rec->opens, 2);
  const std::string winner = box->get_status().current_track;
  EXPECT_TRUE(winner == "a.wav" || winner == "b.wav");
}

TEST_F(PlayerTest, StatusStopAndDelete) {
  make();
  EXPECT_EQ(box->get_status().to_json().dump(),
            R"j({"is_playing":false,"current_track":"Tieng_on_trang_White_Noise.wav","current_track_label":"🌊 Tiếng Ồn Trắng (Mô phỏng buồng ối mẹ)","loop":true,"volume":0.04,"current_volume_pct":4,"max_volume_pct":65,"adaptive_mic_mode":true,"target_mic_pct":32,"measured_mic_pct":0.0,"estimated_db":32,"calibration_state_vi":"Đang dừng (Sẵn sàng kích hoạt mềm từ 4%)"})j");
  box->stop();
  box->stop();

  put_track("ru_con_2.wav", ramp(44100, 2));
  box->attach_status_source([] { return Record{{"volume", 150.0}}; });
  rec->allow(1);
  ASSERT_TRUE(box->play_track({.filename = "ru_con_2.wav", .adaptive_mic = false}));
  ASSERT_TRUE(rec->wait_count(1));
  box->configure_adaptive({.max_volume = 0.125});  // fixed mode, playing: heard at once
  PlayerStatus s = box->get_status();
  EXPECT_EQ(s.current_track_label, "ru con 2");
  EXPECT_EQ(s.volume, 0.12);
  EXPECT_EQ(s.current_volume_pct, 12);
  EXPECT_EQ(s.measured_mic_pct, 45.0);
  EXPECT_EQ(s.estimated_db, 51);

  EXPECT_FALSE(box->delete_track("other.wav"));
  EXPECT_TRUE(box->get_status().is_playing);
  EXPECT_FALSE(box->delete_track("../lullbox"));
  EXPECT_TRUE(box->delete_track("ru_con_2.wav"));
  EXPECT_FALSE(box->get_status().is_playing);
  EXPECT_FALSE(std::filesystem::exists(dir / "music" / "ru_con_2.wav"));
  rec->allow(std::numeric_limits<size_t>::max());
  ASSERT_TRUE(wait_idle());

  // A missing file under the playing name: stopped, false.
  put_track("x.wav", ramp(44100, 2));
  rec->allow(rec->count + 1);
  ASSERT_TRUE(box->play_track({.filename = "x.wav"}));
  std::filesystem::remove(dir / "music" / "x.wav");
  EXPECT_FALSE(box->delete_track("x.wav"));
  EXPECT_FALSE(box->get_status().is_playing);
}

// ---------------------------------------------------------------------------------------------
// The fallback player, with a stub that logs its arguments.

namespace {

size_t lines_of(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

FallbackPlayer stub_player(const TempDir& dir, const std::string& body, FallbackPlayer::Form form) {
  const auto path = dir.write("stub.sh", "#!/bin/sh\necho \"$@\" >> " + (dir / "runs.log").string() + "\n" + body + "\n");
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return FallbackPlayer{path.string(), form};
}

}  // namespace

TEST(FallbackPlayer, VolumeTexts) {
  EXPECT_EQ(fallback_volume_text(0.123), "0.12");
  EXPECT_EQ(fallback_volume_text(0.01), "0.04");
  EXPECT_EQ(fallback_volume_text(1.0), "1.0");
  EXPECT_EQ(fallback_volume_text(0.3), "0.3");
  const FallbackPlayer mac{"afplay", FallbackPlayer::Form::afplay};
  EXPECT_EQ(mac.argv(0.65, "/m/a.mp3"), (std::vector<std::string>{"afplay", "-v", "0.65", "/m/a.mp3"}));
  const FallbackPlayer linux{"ffplay", FallbackPlayer::Form::ffplay};
  EXPECT_EQ(linux.argv(0.123, "/m/a.mp3"), (std::vector<std::string>{"ffplay", "-nodisp", "-autoexit", "-loglevel",
                                                                     "error", "-volume", "12", "/m/a.mp3"}));
}

TEST_F(PlayerTest, FallbackRunsRepeatUntilStopped) {
  dir.write("music/a.mp3", "not really mp3");
  make(true, stub_player(dir, "sleep 0.2", FallbackPlayer::Form::afplay));
  ASSERT_TRUE(box->play_track({.filename = "a.mp3"}));
  ASSERT_TRUE(wait_until([&] { return lines_of(dir.read("runs.log")) >= 2; }));
  box->stop();
  ASSERT_TRUE(wait_idle());
  const std::string runs = dir.read("runs.log");
  EXPECT_EQ(runs.substr(0, runs.find('\n')), "-v 0.06 " + (dir / "music" / "a.mp3").string()) << "one step of 1 s";
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(dir.read("runs.log"), runs) << "no run after the stop";
  EXPECT_EQ(rec->opens, 0);
}

TEST_F(PlayerTest, FallbackThatFailsAtOnceEndsThePlayback) {
  put_track("Tieng_on_trang_White_Noise.wav", ramp(4410, 2));
  make(false, stub_player(dir, "exit 3", FallbackPlayer::Form::ffplay));  // no audio output: every track
  LogCapture log;
  ASSERT_TRUE(box->play_track({}));
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(lines_of(dir.read("runs.log")), 1);
  EXPECT_TRUE(log.contains("[LullBox] Không phát được Tieng_on_trang_White_Noise.wav: "));
  EXPECT_EQ(rec->opens, 0);

  // A WAV the reader refuses takes the stream's error path to the fallback.
  dir.write("music/broken.wav", "RIFF....WAVEjunk");
  make(true, stub_player(dir, "exit 3", FallbackPlayer::Form::ffplay));
  ASSERT_TRUE(box->play_track({.filename = "broken.wav"}));
  ASSERT_TRUE(wait_idle());
  EXPECT_TRUE(log.contains("[LullBox] Stream fallback ("));
  EXPECT_EQ(lines_of(dir.read("runs.log")), 2);
}
