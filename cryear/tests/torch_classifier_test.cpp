// The LibTorch backend with a small TorchScript classifier made here: its scores follow the sound
// (high-frequency energy scores as infant crying, low-frequency energy as speech), so whole steps
// run from samples through the real runtime to the probabilities.
#include "cryear/audio_cry_detector.hpp"
#include "cryear/scoring.hpp"

#include "cryear_test_support.hpp"

#include <gtest/gtest.h>
#include "testing/torchscript.hpp"

#include <cmath>
#include <set>
#include <thread>

using namespace somnara;
using namespace somnara::cry_test;
using somnara::testing::LogCapture;
using somnara::testing::TempDir;

namespace {

const char* kBandModel = R"(
def forward(self, x):
    d = x[1:] - x[:-1]
    hi = torch.sqrt(torch.mean(d * d))
    al = torch.sqrt(torch.mean(x * x))
    s = torch.zeros(1, 521)
    s[0, 20] = torch.clamp(hi * 2.0, 0.0, 1.0)
    s[0, 0] = torch.clamp((al - hi) * 4.0, 0.0, 1.0)
    return s
)";

void save_model(const std::filesystem::path& file, const std::string& source) {
  somnara::testing::save_torchscript_module(file, "Classifier", source);
}

// The model's infant-cry score computed here in double precision.
double expected_infant_cry(const std::vector<float>& x) {
  double acc = 0;
  for (size_t i = 1; i < x.size(); ++i) {
    const double d = static_cast<double>(x[i]) - x[i - 1];
    acc += d * d;
  }
  return std::min(1.0, 2.0 * std::sqrt(acc / static_cast<double>(x.size() - 1)));
}

class TorchBackend : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef SOMNARA_CRYEAR_OTHER_RUNTIME
    GTEST_SKIP() << "this build classifies with " << audio_classifier_runtime();
#endif
  }
  std::unique_ptr<AudioCryDetector> detector(const std::filesystem::path& model_path) {
    return std::make_unique<AudioCryDetector>(model_path.string(),
                                              AudioCryDetectorOptions{.input = mic, .clock = clock});
  }
  void play(double hz, double amp) {
    for (int i = 0; i < 5; ++i) {
      auto b = somnara::testing::sine_block(hz, amp, 3200, 16000, 2 * M_PI * hz * 0.2 * i);
      det->handle_audio_block(b, b.size(), 1);
    }
  }
  TempDir home;
  std::shared_ptr<FakeAudioInput> mic = std::make_shared<FakeAudioInput>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::unique_ptr<AudioCryDetector> det;
};

}  // namespace

TEST_F(TorchBackend, WholeStepsThroughTheRuntime) {
  EXPECT_EQ(audio_classifier_runtime(), "LibTorch");
  save_model(home / "models" / "yamnet.pt", kBandModel);
  // The configured name is the TensorFlow Lite file; this runtime reads the export beside it, and
  // the start line names the runtime and the file it really uses.
  LogCapture log;
  det = detector(home / "models" / "yamnet.tflite");
  ASSERT_TRUE(det->has_classifier());
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[CryEar] Audio model ready (LibTorch): " +
                                                  (home / "models" / "yamnet.pt").string()});
  EXPECT_TRUE(det->get_status()["classifier_error"].is_null());

  play(3000, 0.2);  // a high cry-like tone
  det->inference_step();
  const double infant = expected_infant_cry(det->audio_buffer());
  EXPECT_GT(infant, 0.2);
  EXPECT_NEAR(det->cry_probability(), 0.8 * cry::calibrate_cry(infant), 1e-4);

  play(300, 0.2);  // a low voice: adult speech, so the cry probability falls by 0.08 + 0.06
  const double before = det->cry_probability();
  det->inference_step();
  EXPECT_NEAR(det->cry_probability(), before - 0.14, 1e-9);
}

TEST_F(TorchBackend, FilesThatAreNoModelLeaveTheDetectorWithout) {
  LogCapture log;
  det = detector(home / "models" / "yamnet.tflite");  // no file at all
  EXPECT_FALSE(det->has_classifier());
  home.write("models/broken.pt", "not a model");
  det = detector(home / "models" / "broken.pt");
  EXPECT_FALSE(det->has_classifier());
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("Could not initialize the LibTorch audio model: LibTorch: model file not found: "), std::string::npos);
  EXPECT_NE(lines[0].find("yamnet.pt"), std::string::npos);
  EXPECT_NE(lines[1].find("Could not initialize the LibTorch audio model: LibTorch: cannot load "), std::string::npos);
  for (const auto& l : lines) EXPECT_EQ(l.find('\n'), std::string::npos) << "one line: " << l;
}

TEST_F(TorchBackend, OutputShapes) {
  // A tuple (scores, embeddings) gives its first element; a 1-D output is the scores themselves;
  // a model with too few classes fails the step with one line.
  struct Case {
    const char* name;
    const char* source;
    bool classifies;
  } cases[] = {
      {"tuple.pt", "def forward(self, x):\n    s = torch.zeros(2, 521)\n    s[0, 42] = 0.48\n    s[1, 42] = 0.0\n"
                   "    return (s, torch.zeros(1, 1024))\n", true},
      {"flat.pt", "def forward(self, x):\n    s = torch.zeros(521)\n    s[42] = 0.48\n    return s\n", true},
      {"short.pt", "def forward(self, x):\n    return torch.zeros(1, 100)\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    save_model(home / "models" / c.name, c.source);
    det = detector(home / "models" / c.name);
    ASSERT_TRUE(det->has_classifier());
    play(1000, 0.2);
    det->inference_step();
    if (c.classifies) {
      EXPECT_NEAR(det->cough_probability(), 0.85, 1e-6);
      EXPECT_EQ(log.count("Inference error"), 0u);
    } else {
      EXPECT_EQ(log.count("[CryEar] Inference error: model output has 100 classes"), 1u);
    }
  }
}

// The audio-event model that ships in models/, on the LibTorch runtime.
class ShippedModel : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef SOMNARA_CRYEAR_OTHER_RUNTIME
    GTEST_SKIP() << "this build classifies with " << audio_classifier_runtime();
#endif
    model = somnara::testing::source_dir() / "models" / "yamnet.pt";
    ASSERT_TRUE(std::filesystem::exists(model)) << model;
  }
  std::filesystem::path model;
};

namespace {
size_t threads_of_this_process() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}
}  // namespace

// A window is classified on the thread that asks and on no other: LibTorch would otherwise start a
// pool of workers as large as the machine, which spin between layers and take the camera's cores.
TEST_F(ShippedModel, ClassifiesOnTheAskingThreadAlone) {
  std::unique_ptr<AudioClassifier> c = load_audio_classifier(model.string());
  ASSERT_TRUE(c);
  std::vector<float> window(AudioClassifier::kInputSamples);
  for (size_t i = 0; i < window.size(); ++i)
    window[i] = static_cast<float>(0.3 * std::sin(0.35 * static_cast<double>(i)) * std::sin(0.0007 * static_cast<double>(i)));
  const size_t before = threads_of_this_process();
  size_t during = 0;
  std::vector<float> scores;
  std::thread asker([&] {
    for (int i = 0; i < 3; ++i) scores = c->classify(window);
    during = threads_of_this_process();
  });
  asker.join();
  EXPECT_EQ(scores.size(), AudioClassifier::kClasses);
  EXPECT_EQ(during, before + 1) << "the asking thread and no worker of its own";
}

// The synthetic infant cry, every window the microphone's blocks can make of it: a crying baby and
// the cry callback, and no choke from the breath drawn between two cries (class 39, "Gasp", scores
// up to 0.19 in one of these windows). Steps follow every block here, so no window is skipped.
TEST_F(ShippedModel, TheSyntheticCryIsCryingNotChoking) {
  const std::filesystem::path wav = somnara::testing::shared_dir() / "models" / "sounds" / "synthetic_infant_cry.wav";
  if (!std::filesystem::exists(wav)) GTEST_SKIP() << "no " << wav;
  const WavData cry = read_wav(wav);
  ASSERT_EQ(cry.sample_rate, 16000);
  std::vector<Record> cries;
  std::vector<std::string> chokes;
  auto clock = std::make_shared<ManualClock>();
  AudioCryDetector det(model.string(),
                       {.on_cry_callback = [&](const Record& t) { cries.push_back(t); },
                        .on_choke_callback = [&](double, double, const std::string& label) { chokes.push_back(label); },
                        .input = std::make_shared<FakeAudioInput>(),
                        .clock = clock});
  ASSERT_TRUE(det.has_classifier());
  std::set<std::string> labels;
  size_t pos = 0;
  std::vector<float> block(3200);
  for (int b = 0; b < 2 * static_cast<int>(cry.samples.size() / block.size()); ++b) {
    for (float& x : block) {
      x = cry.samples[pos];
      pos = (pos + 1) % cry.samples.size();
    }
    det.handle_audio_block(block, block.size(), 1);
    clock->advance(0.2);
    if (b >= 4) {
      det.inference_step();
      labels.insert(det.top_sound_label());
    }
  }
  ASSERT_FALSE(cries.empty());
  EXPECT_EQ(cries[0]["top_label"], "Bé đang khóc dồn dập");
  EXPECT_GT(cries[0]["infant_cry"].get<double>(), 0.14);
  EXPECT_TRUE(chokes.empty()) << chokes.size() << " choke calls, the first labelled " << chokes[0];
  EXPECT_EQ(det.choke_probability(), 0.0);
  const Record status = det.get_status();
  EXPECT_EQ(status["top_sound"], "Bé đang khóc dồn dập");
  EXPECT_TRUE(status["is_crying"].get<bool>());
  EXPECT_GE(status["cry_probability"].get<double>(), 30.0);
  EXPECT_TRUE(labels.count("Bé đang khóc dồn dập")) << "labels seen: " << labels.size();
}
