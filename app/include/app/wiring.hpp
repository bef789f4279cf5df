#pragma once
// How the host turns the detectors' callbacks into health events at the alert desk.
#include "alarmdesk/alarm_desk.hpp"
#include "clipvault/clip_vault.hpp"
#include "common/clock.hpp"
#include "cribeye/vision_tracker.hpp"
#include "cryear/audio_cry_detector.hpp"
#include "napbook/nap_book.hpp"
#include "secondlook/gemini_hybrid_verifier.hpp"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace somnara::app {

// The camera picture to attach to an event (empty when there is no camera).
using FrameSource = std::function<cv::Mat()>;

// Alert callbacks for the vision tracker: prone, covered face, danger zone and apnoea become events
// of those types with the latest picture, each type at most once per its alert cooldown (the
// tracker repeats an alert on every frame while its condition lasts); motion above the tracker's threshold becomes a "motion"
// event at most once per motion cooldown (the tracker reports it on every moving frame, and each
// event is a stored record). The desk's admit_repeat decides, on the desk's clock, both which
// repeat is stored and that it alerts. With a sleep tracker, every event but motion is also counted in its
// hourly health log.
// With a recorder, every annotated frame feeds its pre-roll and each of these events (motion once it
// passed the gate) also records a clip that goes to the desk's Telegram video sending.
VisionCallbacks vision_alert_callbacks(std::shared_ptr<AlarmDesk> desk, FrameSource frame_now,
                                       std::shared_ptr<NapBook> napbook = nullptr,
                                       std::shared_ptr<ClipVault> clipvault = nullptr);

// Gemini's second look at crying, on a worker thread of the host's own: a check can take up to four
// requests of 12 s, and the detector's inference thread must meanwhile go on hearing coughs and
// chokes. One check at a time; a cry reported while one runs is dropped (the detector repeats a
// sustained cry after its cooldown). The alert is raised only when the verdict says so; a check that
// fails outright lets it through.
//
//   auto check = std::make_shared<app::CryCheck>(verifier, [&] { return tracker->sleep_pose.get(); });
//   check->submit(telemetry, mosaic_source, [&](const cv::Mat& picture) { /* raise the event */ });
class CryCheck {
 public:
  using PoseSource = std::function<std::string()>;
  using Raise = std::function<void(const cv::Mat& picture)>;
  // `pose`: the tracker's sleeping pose ("Nằm ngửa" when empty).
  explicit CryCheck(std::shared_ptr<GeminiHybridVerifier> verifier, PoseSource pose = nullptr);
  ~CryCheck();
  CryCheck(const CryCheck&) = delete;
  CryCheck& operator=(const CryCheck&) = delete;

  // Starts a check of this cry; false when one is still running (the cry is dropped).
  bool submit(Record telemetry, FrameSource picture, Raise raise);
  // Abandons a request in flight and joins the worker. Idempotent.
  void stop();

 private:
  struct Job {
    Record telemetry;
    FrameSource picture;
    Raise raise;
  };
  void run();
  void check(const Job& job);

  std::shared_ptr<GeminiHybridVerifier> verifier_;
  PoseSource pose_;
  std::mutex m_;
  std::condition_variable cv_;
  std::optional<Job> job_;
  bool busy_ = false;
  std::atomic<bool> stopping_{false};
  std::thread worker_;
};

// Cry, cough, choke and whimper callbacks of the audio detector become events of those types, at
// the desk and (when given) in the sleep tracker's hourly health log. The detector calls back on
// every step while a sound stays probable, so each type is stored at most once per its alert
// cooldown (the desk's admit_repeat, on the desk's clock); a whimper is already one call per
// finished episode and is always stored.
// With a recorder, every microphone block feeds its pre-roll and cry, cough and choke (not whimper)
// also record a clip. A cry event carries `cry_picture` (the camera's four-tile picture of the
// moments around the sound) when it is set, else the latest picture. With `cry_check` a cry becomes
// an event only when Gemini's second look (or, without an answer, the local rule) says so.
void wire_audio_callbacks(AudioCryDetector& detector, std::shared_ptr<AlarmDesk> desk, FrameSource frame_now,
                          std::shared_ptr<NapBook> napbook = nullptr,
                          std::shared_ptr<ClipVault> clipvault = nullptr, FrameSource cry_picture = nullptr,
                          std::shared_ptr<CryCheck> cry_check = nullptr);

// The cry callback that wire_audio_callbacks installs.
std::function<void(const Record&)> cry_handler(std::shared_ptr<AlarmDesk> desk, FrameSource frame_now,
                                               std::shared_ptr<NapBook> napbook, std::shared_ptr<ClipVault> clipvault,
                                               FrameSource cry_picture, std::shared_ptr<CryCheck> cry_check);

// The Telegram caption of a finished clip: what happened and the clip's time span (from its
// relative name "<date>/<HHhMMpSS>_den_<HHhMMpSS>_<event>"), HTML-escaped.
std::string clip_caption(const std::string& title, const std::string& base_name);

// Records a clip of `event_type` and hands the finished clip to the desk.
void record_clip(ClipVault& clipvault, const std::shared_ptr<AlarmDesk>& desk, const std::string& event_type,
                 const std::string& title);

}  // namespace somnara::app
