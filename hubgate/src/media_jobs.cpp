// Background work of the routes, joined when the application stops.
#include "hubgate/media_jobs.hpp"

#include "common/guard.hpp"
#include "common/log.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>

namespace somnara {

BackgroundJobs::~BackgroundJobs() { stop(); }

void BackgroundJobs::reap_locked(std::list<Worker>& finished) {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done->load()) {
      finished.splice(finished.end(), workers_, it++);
    } else {
      ++it;
    }
  }
}

bool BackgroundJobs::start(std::function<void()> job, std::string error_prefix) {
  std::list<Worker> finished;
  bool started = false;
  {
    std::lock_guard<std::mutex> l(m_);
    reap_locked(finished);
    if (!stopping_) {
      auto done = std::make_shared<std::atomic<bool>>(false);
      try {
        std::thread t([job = std::move(job), done, prefix = std::move(error_prefix)] {
          guarded("HubGate", prefix, job);
          done->store(true);
        });
        workers_.push_back(Worker{std::move(t), done});
        started = true;
      } catch (const std::system_error& e) {
        log_line("HubGate", std::string("Không khởi động được tác vụ nền: ") + e.what());
      }
    }
  }
  for (auto& w : finished) w.thread.join();
  return started;
}

bool BackgroundJobs::start_latest(std::function<void()> job, std::string error_prefix) {
  {
    std::lock_guard<std::mutex> l(m_);
    if (stopping_) return false;
    if (latest_busy_) {
      latest_waiting_ = std::move(job);  // an older waiting job is no longer worth running
      return true;
    }
    latest_busy_ = true;
  }
  bool ok = start(
      [this, first = std::move(job), error_prefix] {
        std::function<void()> next = first;
        for (;;) {
          guarded("HubGate", error_prefix, next);
          std::lock_guard<std::mutex> l(m_);
          if (!latest_waiting_ || stopping_) {
            latest_waiting_ = nullptr;
            latest_busy_ = false;
            return;
          }
          next = std::move(latest_waiting_);
          latest_waiting_ = nullptr;
        }
      },
      error_prefix);
  if (!ok) {
    std::lock_guard<std::mutex> l(m_);
    latest_busy_ = false;
    latest_waiting_ = nullptr;
  }
  return ok;
}

bool BackgroundJobs::wait(double seconds) {
  std::unique_lock<std::mutex> l(m_);
  return !cv_.wait_for(l, std::chrono::duration<double>(std::max(0.0, seconds)), [this] { return stopping_.load(); });
}

bool BackgroundJobs::stopping() const { return stopping_.load(); }

size_t BackgroundJobs::running() const {
  std::lock_guard<std::mutex> l(m_);
  return static_cast<size_t>(std::count_if(workers_.begin(), workers_.end(), [](const Worker& w) { return !w.done->load(); }));
}

void BackgroundJobs::stop() {
  std::list<Worker> all;
  {
    std::lock_guard<std::mutex> l(m_);
    stopping_ = true;
    all.swap(workers_);
  }
  cv_.notify_all();
  for (auto& w : all)
    if (w.thread.joinable()) w.thread.join();
}

}  // namespace somnara
