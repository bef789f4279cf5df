#pragma once
// A player on a temporary music folder whose blocks go to a recording sink. The sink advances the
// test's manual clock by each block's length, so minutes of playback run in milliseconds, and it
// can hold the worker after a number of blocks so a test looks at a playback in the middle.
#include "common/wav.hpp"
#include "lullbox/lull_box.hpp"
#include "testing/support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <limits>
#include <mutex>

namespace somnara::testing {

struct Recording {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::vector<float>> blocks;  // the first `keep` blocks
  size_t count = 0;                        // every block written
  size_t keep = 200;
  size_t allowed = std::numeric_limits<size_t>::max();  // the writer waits once count reaches it
  int rate = 0, channels = 0, opens = 0, closes = 0;

  void allow(size_t n) {
    std::lock_guard l(m);
    allowed = n;
    cv.notify_all();
  }
  // Waits until n blocks were written (true) or scaled(timeout_s) runs out.
  bool wait_count(size_t n, double timeout_s = 5) {
    std::unique_lock l(m);
    return cv.wait_for(l, std::chrono::duration<double>(scaled(timeout_s)), [&] { return count >= n; });
  }
  std::vector<float> block(size_t i) {
    std::lock_guard l(m);
    return i < blocks.size() ? blocks[i] : std::vector<float>{};
  }
};

class RecordingSink : public AudioSink {
 public:
  // `wanted` tells whether the playback still runs: a held writer lets go once it is stopped, as a
  // device would, so a new request can end the old worker.
  RecordingSink(std::shared_ptr<Recording> r, std::shared_ptr<ManualClock> clock, std::function<bool()> wanted)
      : r_(std::move(r)), clock_(std::move(clock)), wanted_(std::move(wanted)) {}
  void open(int rate, int channels) override {
    std::lock_guard l(r_->m);
    r_->rate = rate;
    r_->channels = channels;
    ++r_->opens;
  }
  void write(std::span<const float> block) override {
    std::unique_lock l(r_->m);
    if (r_->blocks.size() < r_->keep) r_->blocks.emplace_back(block.begin(), block.end());
    ++r_->count;
    r_->cv.notify_all();
    clock_->advance(static_cast<double>(block.size()) / r_->channels / r_->rate);
    while (r_->count >= r_->allowed) {
      r_->cv.wait_for(l, std::chrono::milliseconds(10));
      l.unlock();
      const bool go_on = wanted_();
      l.lock();
      if (!go_on) return;
    }
  }
  void close() override {
    std::lock_guard l(r_->m);
    ++r_->closes;
    r_->cv.notify_all();
  }

 private:
  std::shared_ptr<Recording> r_;
  std::shared_ptr<ManualClock> clock_;
  std::function<bool()> wanted_;
};

// PCM WAV bytes of interleaved samples in [-1, 1]: bits 8, 16, 24, 32 integer, or 32 float.
std::string pcm_wav(const std::vector<float>& samples, int rate, int channels, int bits, bool is_float = false);

class PlayerTest : public ::testing::Test {
 protected:
  TempDir dir{"lullbox"};
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<Recording> rec = std::make_shared<Recording>();
  std::unique_ptr<LullBox> box;
  std::atomic<LullBox*> live{nullptr};

  void make(bool audio_output = true, std::optional<FallbackPlayer> fallback = FallbackPlayer{}) {
    live = nullptr;
    box = std::make_unique<LullBox>(LullBoxOptions{
        .music_dir = dir / "music",
        .clock = clock,
        .make_sink =
            [this] {
              return std::make_unique<RecordingSink>(rec, clock, [this] {
                LullBox* b = live.load();
                return b && b->get_status().is_playing;
              });
            },
        .audio_output = audio_output,
        .fallback = std::move(fallback)});
    live = box.get();
  }
  void TearDown() override {
    live = nullptr;
    if (box) box->stop();
    rec->allow(std::numeric_limits<size_t>::max());
    box.reset();
  }
  // A track of `frames` frames whose samples are all different and non-zero.
  std::vector<float> ramp(size_t frames, int channels) const {
    std::vector<float> s(frames * channels);
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<float>((static_cast<int>(i % 60000) - 30000) | 1) / 32768.0f;
    return s;
  }
  void put_track(const std::string& name, const std::vector<float>& s, int rate = 44100, int channels = 2, int bits = 16,
                 bool is_float = false) {
    dir.write("music/" + name, pcm_wav(s, rate, channels, bits, is_float));
  }
  bool wait_idle(double timeout_s = 5) {
    return wait_until([&] { return !box->get_status().is_playing; }, timeout_s);
  }
};

}  // namespace somnara::testing
