#pragma once
// Routes that hand work to another thread (the alert desk's queue, a background job) and wait for
// its answer a bounded time, on a bounded number of the server's request workers.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

namespace somnara {

// The answer of work done elsewhere. The route waits for it a bounded time; the work tells it on
// its own thread, maybe after the route has answered.
template <class T>
class AnswerWait {
 public:
  void tell(T value) {
    {
      std::lock_guard<std::mutex> l(m_);
      result_ = std::move(value);
      told_at_ = std::chrono::steady_clock::now();
    }
    cv_.notify_all();
  }
  // The answer, or none when it has not come by `until`. An answer told after `until` is none too,
  // however late this thread wakes: a route whose wait ends before the work's own time limit then
  // never calls refused what may still succeed.
  std::optional<T> wait_until(std::chrono::steady_clock::time_point until) {
    std::unique_lock<std::mutex> l(m_);
    cv_.wait_until(l, until, [this] { return result_.has_value(); });
    if (result_ && told_at_ <= until) return result_;
    return std::nullopt;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::optional<T> result_;
  std::chrono::steady_clock::time_point told_at_;
};

// A fixed number of places: presses of one button under way, or requests waiting at once. A
// place is held as long as the token take() gave (a route's scope, or a job that outlives it).
class Places : public std::enable_shared_from_this<Places> {
 public:
  explicit Places(size_t at_once) : at_once_(at_once) {}
  // A place, given back when the last copy of the token goes; null when every place is taken.
  std::shared_ptr<void> take() {
    {
      std::lock_guard<std::mutex> l(m_);
      if (taken_ >= at_once_) return nullptr;
      ++taken_;
    }
    auto self = shared_from_this();
    return std::shared_ptr<void>(static_cast<void*>(this), [self](void*) {
      std::lock_guard<std::mutex> l(self->m_);
      --self->taken_;
    });
  }

 private:
  const size_t at_once_;
  std::mutex m_;
  size_t taken_ = 0;
};

}  // namespace somnara
