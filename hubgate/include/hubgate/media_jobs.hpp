#pragma once
// Work the media rows leave running after their answer (a talkback message playing), owned by the
// web application so that App::stop() ends and joins it: nothing outlives the application.
#include <atomic>
#include <filesystem>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace somnara {

class BackgroundJobs {
 public:
  BackgroundJobs() = default;
  ~BackgroundJobs() { stop(); }
  BackgroundJobs(const BackgroundJobs&) = delete;
  BackgroundJobs& operator=(const BackgroundJobs&) = delete;

  // Runs the job on a thread of its own; it should end soon after `stopping` turns true. False, and
  // nothing runs, once stop() was called.
  bool start(std::function<void(const std::atomic<bool>& stopping)> job);
  // Tells every job to end and joins them. Safe to call twice.
  void stop();
  size_t running();

 private:
  struct Job {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void reap_locked();
  std::mutex m_;
  std::list<Job> jobs_;
  std::atomic<bool> stopping_{false};
};

// How a talkback message reaches the speaker.
struct TalkbackOptions {
  // The player, the WAV file's path appended as its last argument; empty: this computer's player
  // (afplay on macOS; paplay, aplay or ffplay on Linux).
  std::vector<std::string> player;
  std::filesystem::path temp_dir;  // each message's private folder goes here; empty: the system's
  double convert_limit_s = 30;     // the converter is killed past this
  double play_limit_s = 120;       // and the player past this
};

}  // namespace somnara
