// Starting and stopping, microphone choice and switching, and the status record.
#include "cryear/audio_cry_detector.hpp"

#include "common/pynum.hpp"
#include "cryear_test_support.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

using namespace somnara;
using namespace somnara::cry_test;
using somnara::testing::LogCapture;
using somnara::testing::wait_until;

namespace {

AudioDeviceInfo dev(int index, std::string name, int inputs, int outputs = 0) {
  return {.index = index, .name = std::move(name), .max_input_channels = inputs, .max_output_channels = outputs};
}

// A detector whose inference thread steps every 20 ms on a fake microphone.
struct Live {
  std::shared_ptr<FakeAudioInput> mic;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<ClassifierScript> script = std::make_shared<ClassifierScript>();
  std::unique_ptr<AudioCryDetector> det;

  explicit Live(std::optional<std::vector<AudioDeviceInfo>> devices = std::nullopt, AudioCryDetectorOptions o = {})
      : mic(std::make_shared<FakeAudioInput>(std::move(devices))) {
    o.input = mic;
    o.clock = clock;
    o.load_classifier = scripted_loader(script);
    o.step_seconds = 0.02;
    o.min_pause_seconds = 0.005;
    det = std::make_unique<AudioCryDetector>("models/yamnet.tflite", std::move(o));
  }
  void deliver_loud() {
    for (int i = 0; i < 5; ++i) mic->deliver(somnara::testing::noise_block(0.2, 3200, static_cast<uint32_t>(i + 1)));
  }
};

}  // namespace

TEST(Lifecycle, StartCapturesAndClassifiesStopEndsBoth) {
  LogCapture log;
  Live live;
  std::vector<std::string> blocks;
  live.det->set_audio_callback([&](AudioBlock b) { blocks.push_back(std::to_string(b.size())); });
  ASSERT_TRUE(live.det->start());
  EXPECT_TRUE(live.det->is_running());
  ASSERT_EQ(live.mic->opened().size(), 1u);
  const AudioStreamParams p = live.mic->opened()[0];
  EXPECT_EQ(p.device, std::nullopt);  // no index configured and no Brio: the system default
  EXPECT_EQ(p.channels, 1);
  EXPECT_EQ(p.sample_rate, 16000);
  EXPECT_EQ(p.frames_per_block, 3200u);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[CryEar] Starting audio stream on device None at 16000Hz...",
                                                   "[CryEar] Audio detector started."}));

  live.script->set(scores({{42, 0.48f}}));
  live.deliver_loud();
  EXPECT_EQ(blocks.size(), 5u);
  ASSERT_TRUE(wait_until([&] { return live.det->cough_probability() > 0.8; }));

  // A second start logs nothing and opens nothing.
  log.clear();
  EXPECT_TRUE(live.det->start());
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(live.mic->opened().size(), 1u);

  live.det->stop();
  EXPECT_FALSE(live.det->is_running());
  EXPECT_EQ(live.mic->open_streams(), 0);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[CryEar] Audio detector stopped."});
  const int calls = live.script->call_count();
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(live.script->call_count(), calls);  // the thread has ended
  EXPECT_EQ(live.mic->deliver(std::vector<float>(3200, 0.1f)), 0);

  live.det->stop();  // again: harmless
  EXPECT_EQ(log.count("Audio detector stopped."), 2u);
}

TEST(Lifecycle, RestartRunsOneLoop) {
  Live live;
  std::mutex m;
  std::set<std::thread::id> threads;
  int in_flight = 0, most = 0;
  live.det->set_on_cough_callback([&](double, double, const std::string&) {
    std::lock_guard<std::mutex> l(m);
    threads.insert(std::this_thread::get_id());
    most = std::max(most, ++in_flight);
    --in_flight;
  });
  live.script->set(scores({{42, 0.48f}}));
  for (int round = 0; round < 5; ++round) {
    ASSERT_TRUE(live.det->start());
    live.deliver_loud();
    live.det->stop();
  }
  ASSERT_TRUE(live.det->start());
  live.deliver_loud();
  {
    std::lock_guard<std::mutex> l(m);
    threads.clear();
  }
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard<std::mutex> l(m);
    return !threads.empty();
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  live.det->stop();
  std::lock_guard<std::mutex> l(m);
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(most, 1);
}

TEST(Lifecycle, DeviceChoice) {
  // Index 0 a built-in microphone, 1 an output-only Brio, 2 a Brio with inputs, 3 a "BRIO" in
  // capitals: the first Brio that can record is chosen, for this stream only.
  LogCapture log;
  Live live(std::vector<AudioDeviceInfo>{dev(0, "Built-in Microphone", 1), dev(1, "Logi Brio Speaker", 0, 2),
                                         dev(2, "Brio 500: USB Audio", 2), dev(3, "BRIO 4K", 2)});
  ASSERT_TRUE(live.det->start());
  EXPECT_EQ(live.mic->opened().back().device, 2);
  EXPECT_EQ(log.lines()[0], "[CryEar] Starting audio stream on device 2 at 16000Hz...");
  EXPECT_EQ(live.det->device_index(), std::nullopt);
  live.det->stop();

  // Letter case counts: no match opens the system default.
  live.mic->set_devices({dev(0, "brio", 1), dev(1, "BRIO", 1)});
  log.clear();
  ASSERT_TRUE(live.det->start());
  EXPECT_EQ(live.mic->opened().back().device, std::nullopt);
  EXPECT_EQ(log.lines()[0], "[CryEar] Starting audio stream on device None at 16000Hz...");
  live.det->stop();

  // A configured index is used as it is.
  Live fixed(std::vector<AudioDeviceInfo>{dev(0, "Brio", 1), dev(1, "USB mic", 1)}, {.device_index = 1});
  ASSERT_TRUE(fixed.det->start());
  EXPECT_EQ(fixed.mic->opened().back().device, 1);
}

TEST(Lifecycle, AMicrophoneThatWillNotOpenLeavesTheDetectorStoppedAndStartable) {
  struct Case {
    const char* what;
    std::function<void(FakeAudioInput&)> fail;
    const char* error;
  } cases[] = {
      {"no device", [](FakeAudioInput& m) { m.set_devices({}); }, "no default input device"},
      {"open fails", [](FakeAudioInput& m) { m.fail_open(std::nullopt, "Device unavailable"); }, "Device unavailable"},
      {"start fails", [](FakeAudioInput& m) { m.fail_start("Stream start failed"); }, "Stream start failed"},
      {"listing fails", [](FakeAudioInput& m) { m.fail_devices("Host error"); }, "Host error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    Live live;
    c.fail(*live.mic);
    EXPECT_FALSE(live.det->start());
    EXPECT_FALSE(live.det->is_running());
    EXPECT_EQ(live.mic->open_streams(), 0);  // nothing half-open
    EXPECT_EQ(log.count("[CryEar] ⚠️ Không mở được micro: " + std::string(c.error)), 1u);
    EXPECT_EQ(live.det->get_status()["mic_error"], c.error);

    live.mic->clear_failures();
    live.mic->set_devices({dev(0, "USB mic", 1)});
    EXPECT_TRUE(live.det->start());
    EXPECT_TRUE(live.det->get_status()["mic_error"].is_null());
    live.det->stop();
  }
}

TEST(Lifecycle, SwitchDevice) {
  LogCapture log;
  Live live(std::vector<AudioDeviceInfo>{dev(0, "Built-in", 1), dev(1, "USB mic", 1), dev(2, "Headset", 1)},
            {.device_index = 0});
  ASSERT_TRUE(live.det->start());
  log.clear();

  live.det->switch_device(0);  // the index in use: nothing happens
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(live.mic->started_streams(), 1);

  live.det->switch_device(1);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[CryEar] 🔄 Chuyển cổng Micro sang thiết bị số 1...",
                                                   "[CryEar] ✅ Đã kết nối Micro số 1 thành công!"}));
  EXPECT_EQ(live.det->device_index(), 1);
  EXPECT_EQ(live.mic->opened().back().device, 1);
  EXPECT_EQ(live.mic->started_streams(), 1);
  EXPECT_TRUE(live.det->is_running());

  // A device that fails keeps the old index and goes back to the old microphone; asking again
  // tries again.
  live.mic->fail_open(2, "Device unavailable");
  log.clear();
  live.det->switch_device(2);
  EXPECT_EQ(log.count("[CryEar] ⚠️ Lỗi chuyển cổng Micro (2): Device unavailable"), 1u);
  EXPECT_EQ(live.det->device_index(), 1);
  EXPECT_EQ(live.mic->opened().back().device, 1);
  EXPECT_EQ(live.mic->started_streams(), 1);
  EXPECT_EQ(live.det->get_status()["mic_error"], nullptr);  // the old microphone works
  live.mic->clear_failures();
  live.det->switch_device(2);
  EXPECT_EQ(live.det->device_index(), 2);
  live.det->stop();
  EXPECT_EQ(live.mic->open_streams(), 0);
}

TEST(Lifecycle, SwitchOnAStoppedDetectorCapturesWithoutInference) {
  Live live;
  auto q = live.det->subscribe_audio();
  live.det->switch_device(0);
  EXPECT_EQ(live.det->device_index(), 0);
  EXPECT_FALSE(live.det->is_running());
  live.deliver_loud();
  EXPECT_EQ(q->size(), 5u);
  const Record s = live.det->get_status();
  EXPECT_GT(s["volume"].get<double>(), 0.0);
  EXPECT_EQ(s["cry_probability"], 0.0);
  EXPECT_EQ(live.script->call_count(), 0);
  // start then takes over with one stream of its own.
  ASSERT_TRUE(live.det->start());
  EXPECT_EQ(live.mic->open_streams(), 1);
  live.det->stop();
}

TEST(Lifecycle, AMicrophoneThatFallsSilentIsReported) {
  LogCapture log;
  Live live;
  ASSERT_TRUE(live.det->start());
  live.deliver_loud();
  EXPECT_TRUE(live.det->get_status()["mic_error"].is_null());
  live.clock->advance(3.5);
  EXPECT_EQ(live.det->get_status()["mic_error"], "Không nhận được âm thanh từ micro");
  EXPECT_TRUE(log.wait_for("[CryEar] ⚠️ Không nhận được âm thanh từ micro"));
  live.deliver_loud();
  EXPECT_TRUE(live.det->get_status()["mic_error"].is_null());
  live.det->stop();
  live.clock->advance(10);
  EXPECT_TRUE(live.det->get_status()["mic_error"].is_null());  // stopped on purpose
  EXPECT_EQ(log.count("Không nhận được âm thanh"), 1u);
}

TEST(Status, OfANewDetector) {
  Rig rig;
  const Record s = rig.det->get_status();
  EXPECT_EQ(s.dump(), R"({"volume":0.0,"cry_probability":0.0,"is_crying":false,"is_fussing":false,)"
                      R"("continuous_cry_seconds":0.0,"recent_whimpers_60s":0,"cough_probability":0.0,)"
                      R"("is_coughing":false,"choke_probability":0.0,"is_choking":false,"top_sound":"Yên tĩnh",)"
                      R"("acoustic_events":[],"mic_error":null,"classifier_error":null})");
  rig.det->set_cough_threshold(0.0);
  EXPECT_TRUE(rig.det->get_status()["is_coughing"].get<bool>());  // at the threshold, even in silence
}

TEST(Status, ValuesAndRounding) {
  Rig rig;
  rig.block(std::vector<float>(3200, 0.01234f));
  EXPECT_EQ(rig.det->get_status()["volume"].get<double>(), 1.2);
  rig.block(std::vector<float>(3200, 1.5f));
  EXPECT_EQ(rig.det->get_status()["volume"].get<double>(), 150.0);  // no clamp

  rig.loud();
  rig.script->set(scores({{22, 0.29f}}));  // calibrated 0.57, smoothed 0.456
  rig.step();
  EXPECT_EQ(rig.det->get_status()["cry_probability"].get<double>(), 45.6);
}

TEST(Status, CryingAndFussingFromTheEpisodeLength) {
  // (span of sound-active steps, is_crying, is_fussing)
  for (auto [span, crying, fussing] : {std::tuple{4.0, true, false}, {3.9, false, true}, {0.0, false, false}}) {
    Rig rig;
    rig.loud();
    rig.script->set(scores({{21, 0.13f}}));  // whimper-like sound: opens an episode
    rig.step();
    if (span > 0) {
      rig.clock->advance(span);
      rig.det->inference_step();
    }
    // A quiet step leaves the open episode and sets the label "Yên tĩnh", so only the length speaks.
    rig.silent();
    rig.clock->advance(0.1);
    rig.det->inference_step();
    const Record s = rig.det->get_status();
    EXPECT_EQ(s["is_crying"], crying) << span;
    EXPECT_EQ(s["is_fussing"], fussing) << span;
    EXPECT_EQ(s["continuous_cry_seconds"].get<double>(), py_round(span, 1)) << span;
  }
  // The label alone makes fussing, also beside crying.
  Rig rig;
  rig.loud();
  rig.script->set(scores({{34, 0.13f}}));  // a grunt at the episode's first step: "Bé ọ ẹ / rặn sinh lý"
  rig.step();
  EXPECT_EQ(rig.det->continuous_cry_seconds(), 0.0);
  EXPECT_EQ(rig.det->top_sound_label(), "Bé ọ ẹ / rặn sinh lý");
  EXPECT_TRUE(rig.det->get_status()["is_fussing"].get<bool>());
}

TEST(Status, RecentWhimpersCountTheLastMinute) {
  Rig rig;
  rig.loud();
  auto whimper = [&] {
    rig.script->set(scores({{21, 0.13f}}));
    rig.step();
    rig.step();
    rig.script->set(scores({}));
    rig.clock->advance(1.0);
    rig.step();
  };
  whimper();
  const double t = rig.det->whimper_history().back();
  rig.clock->set_wall(t + 60.0);
  EXPECT_EQ(rig.det->get_status()["recent_whimpers_60s"], 1);
  rig.clock->set_wall(t + 60.1);
  EXPECT_EQ(rig.det->get_status()["recent_whimpers_60s"], 0);
}

TEST(PortAudio, UnknownDevicesAreRefusedWithAnError) {
  auto pa = portaudio_input();
  const auto devices = pa->devices();
  for (size_t i = 0; i < devices.size(); ++i) EXPECT_EQ(devices[i].index, static_cast<int>(i));
  EXPECT_THROW(pa->open({.device = 100000}, [](auto, auto, auto, auto) {}), AudioDeviceError);
  EXPECT_THROW(pa->open({.device = -5}, [](auto, auto, auto, auto) {}), AudioDeviceError);
}
