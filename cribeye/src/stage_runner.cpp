#include "cribeye/stage_runner.hpp"

#include <utility>

namespace somnara {

StageRunner::StageRunner(int helpers) {
  for (int i = 0; i < helpers; ++i) threads_.emplace_back([this] { helper_loop(); });
}

StageRunner::~StageRunner() {
  {
    std::lock_guard<std::mutex> g(m_);
    stop_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void StageRunner::helper_loop() {
  uint64_t seen = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> l(m_);
      wake_.wait(l, [&] { return stop_ || round_ != seen; });
      if (stop_) return;
      seen = round_;
    }
    take_tasks();
  }
}

void StageRunner::take_tasks() {
  for (;;) {
    const std::function<void()>* task = nullptr;
    size_t index = 0;
    {
      std::lock_guard<std::mutex> g(m_);
      // A helper that wakes after its round ended finds nothing left (or the next round's tasks).
      if (!tasks_ || next_ >= tasks_->size()) return;
      index = next_++;
      task = &(*tasks_)[index];
    }
    try {
      (*task)();
    } catch (...) {
      errors_[index] = std::current_exception();
    }
    std::lock_guard<std::mutex> g(m_);
    if (--unfinished_ == 0) done_.notify_all();
  }
}

std::vector<std::exception_ptr> StageRunner::run(const std::vector<std::function<void()>>& tasks) {
  std::lock_guard<std::mutex> one_run(run_mutex_);
  if (tasks.empty()) return {};
  {
    std::lock_guard<std::mutex> g(m_);
    tasks_ = &tasks;
    errors_.assign(tasks.size(), nullptr);
    next_ = 0;
    unfinished_ = tasks.size();
    ++round_;
  }
  if (!threads_.empty()) wake_.notify_all();
  take_tasks();
  std::unique_lock<std::mutex> l(m_);
  done_.wait(l, [&] { return unfinished_ == 0; });
  tasks_ = nullptr;
  return std::exchange(errors_, {});
}

}  // namespace somnara
