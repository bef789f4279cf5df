#include "cryear/pcm_queue.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>

namespace somnara {

int16_t pcm16_sample(float sample) {
  if (std::isnan(sample)) return 0;
  const float clipped = sample < -1.0f ? -1.0f : (sample > 1.0f ? 1.0f : sample);
  return static_cast<int16_t>(clipped * 32767.0f);  // conversion truncates toward zero
}

std::string to_pcm16(AudioBlock block) {
  std::string bytes(block.size() * 2, '\0');
  for (size_t i = 0; i < block.size(); ++i) {
    const auto v = static_cast<uint16_t>(pcm16_sample(block[i]));
    bytes[2 * i] = static_cast<char>(v & 0xFF);
    bytes[2 * i + 1] = static_cast<char>(v >> 8);
  }
  return bytes;
}

size_t PcmQueue::size() const {
  std::lock_guard<std::mutex> lock(m_);
  return chunks_.size();
}

bool PcmQueue::full() const {
  std::lock_guard<std::mutex> lock(m_);
  return chunks_.size() >= capacity_;
}

bool PcmQueue::try_put(PcmChunk chunk) {
  {
    std::lock_guard<std::mutex> lock(m_);
    if (chunks_.size() >= capacity_) return false;
    chunks_.push_back(std::move(chunk));
  }
  cv_.notify_one();
  return true;
}

std::optional<PcmChunk> PcmQueue::get(double timeout_s) {
  std::unique_lock<std::mutex> lock(m_);
  const auto limit = std::chrono::duration<double>(timeout_s > 0 ? timeout_s : 0.0);
  if (!cv_.wait_for(lock, limit, [&] { return !chunks_.empty(); })) return std::nullopt;
  PcmChunk c = std::move(chunks_.front());
  chunks_.pop_front();
  return c;
}

}  // namespace somnara
