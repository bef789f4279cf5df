// Background work of the media rows, joined when the application stops.
#include "hubgate/media_jobs.hpp"

#include "common/log.hpp"

namespace somnara {

bool BackgroundJobs::start(std::function<void(const std::atomic<bool>& stopping)> job) {
  std::lock_guard<std::mutex> l(m_);
  if (stopping_) return false;
  reap_locked();
  Job& j = jobs_.emplace_back();
  try {
    j.thread = std::thread([this, &j, job = std::move(job)] {
      try {
        job(stopping_);
      } catch (const std::exception& e) {
        log_line("HubGate", std::string("❌ Lỗi công việc nền: ") + e.what());
      } catch (...) {
        log_line("HubGate", "❌ Lỗi công việc nền không xác định");
      }
      j.done = true;
    });
  } catch (...) {
    jobs_.pop_back();
    throw;
  }
  return true;
}

void BackgroundJobs::reap_locked() {
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    if (it->done) {
      it->thread.join();
      it = jobs_.erase(it);
    } else {
      ++it;
    }
  }
}

void BackgroundJobs::stop() {
  std::list<Job> jobs;
  {
    std::lock_guard<std::mutex> l(m_);
    stopping_ = true;
    jobs.splice(jobs.end(), jobs_);
  }
  for (Job& j : jobs)
    if (j.thread.joinable()) j.thread.join();
}

size_t BackgroundJobs::running() {
  std::lock_guard<std::mutex> l(m_);
  reap_locked();
  return jobs_.size();
}

}  // namespace somnara
