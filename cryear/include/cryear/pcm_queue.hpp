#pragma once
// What the microphone hands out: raw float blocks for the host, 16-bit PCM chunks for live
// listeners, and the bounded queue through which a listener receives them.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

namespace somnara {

// One block of mono microphone samples (32-bit float, nominal full scale -1..1, never clipped), in
// arrival order, 3200 samples (0.2 s) at 16 kHz. Lent for the duration of a call: copy to keep.
using AudioBlock = std::span<const float>;

// The same block as signed 16-bit little-endian mono PCM, no header: 6400 bytes for 3200 samples.
// One chunk is shared read-only by every listener.
using PcmChunk = std::shared_ptr<const std::string>;

// Sample -> 16-bit value: clipped to -1..1, times 32767 in single precision, truncated toward
// zero, so -32768 never occurs. A NaN sample becomes 0.
int16_t pcm16_sample(float sample);
// A whole block as PCM bytes, low byte first whatever the host's byte order.
std::string to_pcm16(AudioBlock block);

// A listener's first-in-first-out queue of chunks. The producer (the audio driver's thread) never
// waits: a chunk offered to a full queue is dropped. The consumer waits for the oldest chunk up to
// a time limit. Safe for any number of producer and consumer threads.
class PcmQueue {
 public:
  static constexpr size_t kDefaultCapacity = 100;  // 20 s of sound at 0.2 s blocks

  explicit PcmQueue(size_t capacity = kDefaultCapacity) : capacity_(capacity) {}
  PcmQueue(const PcmQueue&) = delete;
  PcmQueue& operator=(const PcmQueue&) = delete;

  size_t capacity() const { return capacity_; }
  size_t size() const;
  bool full() const;
  // Stores the chunk unless the queue is full; never waits. True when stored.
  bool try_put(PcmChunk chunk);
  // Takes the oldest chunk, waiting up to timeout_s seconds; empty when nothing arrived in time.
  std::optional<PcmChunk> get(double timeout_s);

 private:
  const size_t capacity_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<PcmChunk> chunks_;
};

}  // namespace somnara
