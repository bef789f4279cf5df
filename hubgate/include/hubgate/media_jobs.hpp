#pragma once
// The web application's background jobs, and how a talkback message reaches the speaker.
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace somnara {

// Work the routes leave running after their answer (a report's story pin, a growth consultation, a
// talkback message playing, a snapshot's judgement), owned by the web application so that
// App::stop() ends and joins it: nothing outlives the application. Every job runs on a thread of
// its own; stop() ends every wait() at once, refuses new jobs and joins the running ones. Finished
// threads are joined as new jobs start, so the set never grows with the number of requests served.
class BackgroundJobs {
 public:
  BackgroundJobs() = default;
  ~BackgroundJobs();
  BackgroundJobs(const BackgroundJobs&) = delete;
  BackgroundJobs& operator=(const BackgroundJobs&) = delete;

  // Starts `job` on a new thread; errors it throws are printed with `error_prefix`. False when
  // stopping or when no thread could be made (the job then never runs).
  bool start(std::function<void()> job, std::string error_prefix = "Lỗi tác vụ nền: ");
  // A job that only the newest request needs: while one runs, the newest waiting one replaces any
  // older waiting one and runs after it. False when it could not be queued or started.
  bool start_latest(std::function<void()> job, std::string error_prefix);
  // Waits `seconds` (real time); false at once when stop() is called.
  bool wait(double seconds);
  bool stopping() const;
  // True from stop() on: a job hands it to work it should abandon then (a Gemini request in flight).
  // It lives as long as this object, which joins every job before it goes.
  const std::atomic<bool>& stop_flag() const { return stopping_; }
  // Jobs started and not yet finished (queued latest-only jobs not included).
  size_t running() const;
  void stop();

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reap_locked(std::list<Worker>& finished);
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::atomic<bool> stopping_{false};  // written under m_
  std::list<Worker> workers_;
  bool latest_busy_ = false;
  std::function<void()> latest_waiting_;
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
