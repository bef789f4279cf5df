#pragma once
// The web application's own rhythm, without any request. Every pass (15 s apart):
//   - the sleep tracker rolls its sleep day over once 07:00 has passed;
//   - at the first pass at or after 07:00 with Gemini ready, once per sleep day, the night's summary
//     goes to a report job: enrich, ask Gemini for the paediatric morning report, send it pinned to
//     the family's chats, store it, and 2 s later pin the story of the day under it;
//   - every 90 s the health events of the last 30 minutes are checked for a dangerous cluster, and
//     a CRITICAL or HIGH one raises one "cough" alert at the desk (once per cluster).
//
//   auto scheduler = std::make_shared<PaediatricScheduler>(*ctx);
//   scheduler->start();        // or, in tests, scheduler->run_pass() under a manual clock
//   ...
//   scheduler->stop();         // ends every wait at once and joins both threads
//
// Wall time comes only from the context's clock; the pauses between passes and before the story
// are real time and end at once on stop().
#include "hubgate/context.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace somnara {

class PaediatricScheduler {
 public:
  static constexpr double kClusterCheckEvery = 90.0;
  static constexpr int kClusterWindowMinutes = 30;
  static constexpr int kMorningHour = 7;

  // What the scheduler and its report job share. `generating` is set by the scheduler when it
  // starts a job and cleared by the job when it ends; `last_auto_date` is the sleep day a morning
  // report was last started for (it holds the scheduler back for the rest of that day).
  struct AiSleepState {
    std::atomic<bool> generating{false};
    std::string last_auto_date() const {
      std::lock_guard<std::mutex> l(m);
      return last_auto_date_;
    }
    void set_last_auto_date(std::string d) {
      std::lock_guard<std::mutex> l(m);
      last_auto_date_ = std::move(d);
    }

   private:
    mutable std::mutex m;
    std::string last_auto_date_;
  };

  // The context must outlive the scheduler (App::stop() stops it first).
  explicit PaediatricScheduler(AppContext& ctx, double interval_s = 15.0, double story_delay_s = 2.0);
  ~PaediatricScheduler();
  PaediatricScheduler(const PaediatricScheduler&) = delete;
  PaediatricScheduler& operator=(const PaediatricScheduler&) = delete;

  // Starts the thread: a pause, then a pass, for ever. Once only.
  void start();
  void stop();

  // One pass: rollover, morning report, cluster check. Errors end the pass with one printed line.
  void run_pass();
  // Starts the report job for this summary, unless one is running or Gemini cannot be used.
  void _trigger_morning_ai_sleep_report(Record summary_snapshot);

  // When the day's sleep is still under 2 h (just after the rollover), the report is about the
  // night that closed: total sleep, awake time, longest nap and score come from the newest
  // archived day; a figure it lacks stays the summary's (score 85 when neither has one).
  static void night_fallback(Record& snapshot, const Record& history);

  AiSleepState& state() { return state_; }
  // Waits until no report job runs (true) or the time runs out.
  bool wait_report_idle(double timeout_s) const;

 private:
  void loop();
  void report_job(const Record& snapshot);
  void check_clusters(double now_t);
  bool pause(double seconds);  // false once stopping

  AppContext& ctx_;
  const double interval_s_;
  const double story_delay_s_;
  AiSleepState state_;
  double last_anomaly_check_time_ = 0.0;  // scheduler thread (or the test driving passes) only
  Record alerted_counts_;                 // the cluster counts last alerted for; null when none

  mutable std::mutex m_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread thread_;
  std::thread report_thread_;
};

}  // namespace somnara
