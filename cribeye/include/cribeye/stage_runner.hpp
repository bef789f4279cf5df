#pragma once
// Runs the independent stages of one frame at once on a few threads kept for the tracker's life
// (starting threads for every frame would cost more than it saves), and how many threads the
// frame's work gets on this computer.
#include <sched.h>

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace somnara {

// The processors this process may run on (its affinity, as taskset or a container sets it).
inline int usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  return CPU_COUNT(&set) > 0 ? CPU_COUNT(&set) : 1;
}

class StageRunner {
 public:
  // `helpers` threads beside the caller's; with none, run() does every task on the caller.
  explicit StageRunner(int helpers);
  ~StageRunner();
  StageRunner(const StageRunner&) = delete;
  StageRunner& operator=(const StageRunner&) = delete;

  int helpers() const { return static_cast<int>(threads_.size()); }

  // Runs every task once, the caller taking its share, starting them in their order, and returns
  // when all have ended. What each task threw comes back at its index (null: it ended well). One
  // run at a time; the tasks must not call run() themselves.
  std::vector<std::exception_ptr> run(const std::vector<std::function<void()>>& tasks);

 private:
  void helper_loop();
  void take_tasks();

  std::mutex run_mutex_;  // one run at a time
  std::mutex m_;
  std::condition_variable wake_, done_;
  const std::vector<std::function<void()>>* tasks_ = nullptr;  // the run under way; guarded by m_
  std::vector<std::exception_ptr> errors_;                     // one slot per task, each written by its runner
  size_t next_ = 0;
  size_t unfinished_ = 0;
  uint64_t round_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace somnara
