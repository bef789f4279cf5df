#pragma once
// Test doubles of the detector's seams: a scripted classifier and a rig that builds a detector on a
// fake microphone and a manual clock.
#include "common/clock.hpp"
#include "cryear/audio_cry_detector.hpp"
#include "testing/support.hpp"

#include <deque>
#include <initializer_list>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace somnara::cry_test {

// 521 class scores, all zero except the given ones.
inline std::vector<float> scores(std::initializer_list<std::pair<int, float>> set, size_t n = 521) {
  std::vector<float> v(n, 0.0f);
  for (auto [i, x] : set) v[static_cast<size_t>(i)] = x;
  return v;
}

// Plays a script of score vectors (the last one repeats); records every input it was given.
struct ClassifierScript {
  std::mutex m;
  std::deque<std::vector<float>> queue;
  std::vector<float> repeat = scores({});
  std::string fail;  // when set, classify throws this
  int calls = 0;
  std::vector<float> last_input;

  void push(std::vector<float> s) {
    std::lock_guard<std::mutex> l(m);
    queue.push_back(std::move(s));
  }
  void set(std::vector<float> s) {
    std::lock_guard<std::mutex> l(m);
    queue.clear();
    repeat = std::move(s);
  }
  int call_count() {
    std::lock_guard<std::mutex> l(m);
    return calls;
  }
};

class ScriptedClassifier final : public AudioClassifier {
 public:
  explicit ScriptedClassifier(std::shared_ptr<ClassifierScript> s) : s_(std::move(s)) {}
  std::vector<float> classify(std::span<const float> waveform) override {
    std::lock_guard<std::mutex> l(s_->m);
    ++s_->calls;
    s_->last_input.assign(waveform.begin(), waveform.end());
    if (!s_->fail.empty()) throw std::runtime_error(s_->fail);
    if (s_->queue.empty()) return s_->repeat;
    std::vector<float> out = std::move(s_->queue.front());
    s_->queue.pop_front();
    if (s_->queue.empty()) s_->repeat = out;
    return out;
  }

 private:
  std::shared_ptr<ClassifierScript> s_;
};

inline AudioClassifierLoader scripted_loader(std::shared_ptr<ClassifierScript> s) {
  return [s](const std::string&) { return std::make_unique<ScriptedClassifier>(s); };
}

// A detector on a fake microphone, a manual clock and a scripted classifier.
struct Rig {
  std::shared_ptr<FakeAudioInput> mic = std::make_shared<FakeAudioInput>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<ClassifierScript> script = std::make_shared<ClassifierScript>();
  std::unique_ptr<AudioCryDetector> det;

  explicit Rig(AudioCryDetectorOptions o = {}, bool with_classifier = true) {
    o.input = mic;
    o.clock = clock;
    if (with_classifier) {
      o.load_classifier = scripted_loader(script);
    } else {
      o.load_classifier = [](const std::string&) { return std::unique_ptr<AudioClassifier>(); };
    }
    det = std::make_unique<AudioCryDetector>("/nonexistent/models/yamnet.tflite", std::move(o));
  }

  void block(const std::vector<float>& b) { det->handle_audio_block(b, b.size(), 1); }
  // Fills the whole rolling buffer with sound that is loud in the filter's band.
  void loud() {
    for (int i = 0; i < 5; ++i) block(somnara::testing::noise_block(0.2, 3200, static_cast<uint32_t>(i + 1)));
  }
  void silent() {
    for (int i = 0; i < 5; ++i) block(somnara::testing::silence_block());
  }
  // One step 0.5 s after the previous one.
  void step() {
    clock->advance(0.5);
    det->inference_step();
  }
};

}  // namespace somnara::cry_test
