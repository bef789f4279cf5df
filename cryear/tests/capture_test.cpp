// Construction, the rolling buffer, PCM conversion and the fan-out to live listeners.
#include "cryear/audio_cry_detector.hpp"

#include "cryear_test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

using namespace somnara;
using namespace somnara::cry_test;
using somnara::testing::LogCapture;

namespace {
// Block k (1-based) holds k + i/10000 at place i, so every sample tells where it came from.
std::vector<float> numbered_block(int k, size_t n = 3200) {
  std::vector<float> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<float>(k) + static_cast<float>(i) / 10000.0f;
  return b;
}
}  // namespace

TEST(RollingBuffer, HoldsTheNewestSamplesOldestFirst) {
  Rig rig;
  EXPECT_EQ(rig.det->audio_buffer(), std::vector<float>(15600, 0.0f));
  for (int k = 1; k <= 5; ++k) {
    rig.block(numbered_block(k));
    const auto buf = rig.det->audio_buffer();
    ASSERT_EQ(buf.size(), 15600u);
    // Expected: the blocks so far, back to back at the end, zeros in front.
    std::vector<float> expect(15600 + 3200 * 5, 0.0f);
    for (int j = 1; j <= k; ++j) {
      auto b = numbered_block(j);
      std::copy(b.begin(), b.end(), expect.end() - 3200 * (k - j + 1));
    }
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), expect.end() - 15600)) << "after " << k << " blocks";
  }
  // After the fifth block: the newest 2800 samples of the first block lead.
  EXPECT_EQ(rig.det->audio_buffer().front(), numbered_block(1)[400]);

  // A block longer than the buffer replaces it with its own last samples.
  auto long_block = numbered_block(9, 20000);
  rig.block(long_block);
  EXPECT_TRUE(std::equal(long_block.end() - 15600, long_block.end(), rig.det->audio_buffer().begin()));
}

TEST(Pcm, SampleConversionAndByteOrder) {
  struct Case {
    float in;
    int16_t out;
  } cases[] = {{1.5f, 32767},   {1.0f, 32767}, {-1.0f, -32767}, {-1.5f, -32767}, {0.5f, 16383},
               {-0.5f, -16383}, {0.0f, 0},     {1e-5f, 0},      {NAN, 0}};
  for (const Case& c : cases) EXPECT_EQ(pcm16_sample(c.in), c.out) << c.in;

  const std::string bytes = to_pcm16(std::vector<float>{0.5f, -1.0f, 1.0f});
  ASSERT_EQ(bytes.size(), 6u);
  const unsigned char expect[] = {0xFF, 0x3F, 0x01, 0x80, 0xFF, 0x7F};  // 16383, -32767, 32767, low byte first
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(static_cast<unsigned char>(bytes[i]), expect[i]) << i;
}

TEST(Listeners, EveryListenerGetsTheSameChunksInOrder) {
  Rig rig;
  auto a = rig.det->subscribe_audio();
  auto b = rig.det->subscribe_audio();
  EXPECT_EQ(rig.det->subscriber_count(), 2u);
  EXPECT_EQ(a->capacity(), 100u);

  const auto first = numbered_block(1), second = somnara::testing::sine_block(440, 1.5);  // beyond full scale
  rig.block(first);
  rig.block(second);
  for (auto& q : {a, b}) {
    auto c1 = q->get(0), c2 = q->get(0);
    ASSERT_TRUE(c1 && c2);
    EXPECT_EQ((*c1)->size(), 6400u);
    EXPECT_EQ(**c1, to_pcm16(first));
    EXPECT_EQ(**c2, to_pcm16(second));
    EXPECT_FALSE(q->get(0));
  }

  // Unsubscribing stops the feed; chunks already queued stay; a second or unknown removal is harmless.
  rig.block(first);
  rig.det->unsubscribe_audio(a);
  rig.det->unsubscribe_audio(a);
  rig.det->unsubscribe_audio(std::make_shared<PcmQueue>());
  rig.block(first);
  EXPECT_EQ(rig.det->subscriber_count(), 1u);
  EXPECT_EQ(a->size(), 1u);
  EXPECT_EQ(b->size(), 2u);
}

TEST(Listeners, AFullQueueMissesChunksWithoutHurtingOthers) {
  Rig rig;
  auto slow = rig.det->subscribe_audio();
  auto fast = rig.det->subscribe_audio();
  for (int k = 1; k <= 101; ++k) {
    rig.block(numbered_block(k));
    fast->get(0);
  }
  EXPECT_EQ(slow->size(), 100u);
  EXPECT_TRUE(slow->full());
  rig.block(numbered_block(102));  // missed as well
  EXPECT_EQ(**slow->get(0), to_pcm16(numbered_block(1)));
  rig.block(numbered_block(103));  // room again: stored
  std::optional<PcmChunk> last;
  while (auto c = slow->get(0)) last = c;
  EXPECT_EQ(**last, to_pcm16(numbered_block(103)));
  EXPECT_EQ(**fast->get(0), to_pcm16(numbered_block(102)));
}

TEST(Listeners, ConsumerWaitsForTheNextChunkWithinItsTimeLimit) {
  PcmQueue q;
  EXPECT_FALSE(q.get(0.05));  // nothing within the limit
  std::thread producer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    q.try_put(std::make_shared<const std::string>("ab"));
  });
  auto c = q.get(somnara::testing::scaled(5.0));
  producer.join();
  ASSERT_TRUE(c);
  EXPECT_EQ(**c, "ab");
}

TEST(Capture, TwoChannelBlocksUseTheFirstChannelEverywhere) {
  std::vector<float> seen;
  Rig rig({.audio_callback = [&](AudioBlock b) { seen.assign(b.begin(), b.end()); }});
  auto q = rig.det->subscribe_audio();
  std::vector<float> stereo;
  for (int i = 0; i < 3200; ++i) {
    stereo.push_back(0.25f);  // first channel
    stereo.push_back(-0.9f);  // second channel, ignored
  }
  rig.det->handle_audio_block(stereo, 3200, 2, /*overflow*/ 2);
  EXPECT_EQ(seen, std::vector<float>(3200, 0.25f));
  EXPECT_EQ(rig.det->audio_buffer().back(), 0.25f);
  EXPECT_EQ(**q->get(0), to_pcm16(std::vector<float>(3200, 0.25f)));
  EXPECT_DOUBLE_EQ(rig.det->current_volume(), 0.25);
}

TEST(Capture, HostCallbackGetsRawSamplesAndVolumeIsTheRawLevel) {
  std::vector<float> seen;
  Rig rig({.audio_callback = [&](AudioBlock b) { seen.assign(b.begin(), b.end()); }}, /*with_classifier*/ false);
  auto q = rig.det->subscribe_audio();
  std::vector<float> loud(3200, 1.5f);
  rig.block(loud);
  EXPECT_EQ(seen, loud);  // not clipped
  EXPECT_EQ(rig.det->audio_buffer().back(), 1.5f);
  EXPECT_DOUBLE_EQ(rig.det->current_volume(), 1.5);
  EXPECT_EQ(q->size(), 1u);  // listeners are served without a classifier too
}

TEST(Capture, AFailingHostCallbackIsReportedOnceAndCaptureGoesOn) {
  LogCapture log;
  int calls = 0;
  Rig rig({.audio_callback = [&](AudioBlock) {
    ++calls;
    throw std::runtime_error("recorder full");
  }});
  auto q = rig.det->subscribe_audio();
  for (int k = 1; k <= 3; ++k) rig.block(numbered_block(k));
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(q->size(), 3u);
  EXPECT_EQ(rig.det->audio_buffer().back(), numbered_block(3).back());
  EXPECT_EQ(log.count("[CryEar] Lỗi xử lý khối âm thanh: recorder full"), 1u);
  rig.clock->advance(10.0);
  rig.block(numbered_block(4));
  EXPECT_EQ(log.count("recorder full"), 2u);
}

TEST(Construction, DefaultsAndAClassifierThatCannotLoad) {
  {
    LogCapture log;
    AudioCryDetector det("/nonexistent/models/yamnet.tflite",
                         {.input = std::make_shared<FakeAudioInput>(), .load_classifier = [](const std::string& path) {
                            throw std::runtime_error("cannot read " + path);
                            return std::unique_ptr<AudioClassifier>();
                          }});
    EXPECT_FALSE(det.has_classifier());
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0],
              "[CryEar] Warning: Could not initialize the custom audio model: cannot read /nonexistent/models/yamnet.tflite");
    EXPECT_EQ(det.classifier_problem(),
              "không tải được mô hình âm thanh (custom): cannot read /nonexistent/models/yamnet.tflite");
    EXPECT_EQ(det.sample_rate(), 16000);
    EXPECT_EQ(det.block_frames(), 3200u);
    EXPECT_EQ(det.cry_threshold(), 0.3);
    EXPECT_EQ(det.cough_threshold(), 0.25);
    EXPECT_EQ(det.choke_threshold(), 0.2);
    EXPECT_TRUE(det.cry_alert_enabled() && det.cough_alert_enabled() && det.choke_alert_enabled());
    EXPECT_EQ(det.top_sound_label(), "Chưa phân loại âm thanh");
    EXPECT_EQ(det.current_volume(), 0.0);
    EXPECT_EQ(det.cry_probability(), 0.0);
  }
  {
    // The build's own loader on a missing file: the one line names the runtime this build really
    // has and says why, or that there is none.
    LogCapture log;
    AudioCryDetector det("/nonexistent/models/yamnet.tflite", {.input = std::make_shared<FakeAudioInput>()});
    EXPECT_FALSE(det.has_classifier());
    ASSERT_EQ(log.lines().size(), 1u);
    if (audio_classifier_runtime().empty()) {
      EXPECT_EQ(log.lines()[0], "[CryEar] Warning: this build has no audio model runtime: sounds are not classified");
    } else {
      EXPECT_EQ(log.lines()[0].rfind("[CryEar] Warning: Could not initialize the " + audio_classifier_runtime() +
                                         " audio model: ",
                                     0),
                0u)
          << log.lines()[0];
      if (audio_classifier_runtime() != "TensorFlow Lite") {
        EXPECT_EQ(log.lines()[0].find("TFLite"), std::string::npos) << "the runtime it does not have is not named";
      }
    }
    EXPECT_NE(det.get_status()["classifier_error"], nullptr);
  }
  EXPECT_THROW(AudioCryDetector("m", {.sample_rate = 7600, .input = std::make_shared<FakeAudioInput>()}),
               std::invalid_argument);
}
