#include "app/wiring.hpp"

#include "common/guard.hpp"
#include "common/log.hpp"
#include "common/pynum.hpp"
#include "common/utf8.hpp"

#include <mutex>

namespace somnara::app {

namespace {

// One detector event: raised at the desk with the alert decision the desk's gate took, then counted
// in the sleep tracker's hourly log. A failure of the log stays on this side: the detector's thread
// goes on.
void raise(AlarmDesk& desk, NapBook* napbook, const std::string& type, const std::string& message,
           const cv::Mat& picture, const Record& extra, AlarmDesk::Alerting alerting) {
  desk.trigger_event(type, message, picture, extra, alerting);
  if (!napbook) return;
  try {
    napbook->record_health_event(type, message, extra);
  } catch (const std::exception& e) {
    log_line("Somnara", "⚠️ Không ghi được sự kiện " + type + " vào nhật ký giấc ngủ: " + e.what());
  }
}

// "14h05p09" -> "14:05:09"; anything else stays as it is.
std::string clock_text(const std::string& stamp) {
  if (stamp.size() == 8 && stamp[2] == 'h' && stamp[5] == 'p')
    return stamp.substr(0, 2) + ":" + stamp.substr(3, 2) + ":" + stamp.substr(6, 2);
  return stamp;
}

}  // namespace

std::string clip_caption(const std::string& title, const std::string& base_name) {
  const size_t slash = base_name.find('/');
  const std::string date = slash == std::string::npos ? std::string() : base_name.substr(0, slash);
  const std::string name = slash == std::string::npos ? base_name : base_name.substr(slash + 1);
  std::string span;
  if (name.size() >= 21 && name.compare(8, 5, "_den_") == 0)
    span = clock_text(name.substr(0, 8)) + " → " + clock_text(name.substr(13, 8));
  std::string caption = "🎥 <b>Video sự kiện: " + html_escape(title) + "</b>";
  if (!span.empty()) caption += "\n🕒 " + html_escape(span);
  if (!date.empty()) caption += " (" + html_escape(date) + ")";
  return caption;
}

void record_clip(ClipVault& clipvault, const std::shared_ptr<AlarmDesk>& desk, const std::string& event_type,
                 const std::string& title) {
  clipvault.trigger_recording(event_type, title,
                              [desk, event_type, title](const std::string& mp4, const std::string&, const std::string& base) {
                                desk->send_telegram_video(mp4, clip_caption(title, base), event_type);
                              });
}

VisionCallbacks vision_alert_callbacks(std::shared_ptr<AlarmDesk> desk, FrameSource frame_now,
                                       std::shared_ptr<NapBook> napbook, std::shared_ptr<ClipVault> clipvault) {
  VisionCallbacks cb;
  // The tracker calls an alert again on every frame while its condition lasts (up to 15 a second):
  // one stored event per the type's cooldown is the alarm, the rest would be copies of it. The desk
  // decides both at once, before the picture is taken, so a slow picture cannot move the alarm out
  // of its own window.
  auto alert = [desk, frame_now, napbook, clipvault](const char* type, const char* message) {
    return [desk, frame_now, napbook, clipvault, type, message] {
      const std::optional<AlarmDesk::Alerting> admitted = desk->admit_repeat(type);
      if (!admitted) return;
      raise(*desk, napbook.get(), type, message, frame_now(), nullptr, *admitted);
      if (clipvault) record_clip(*clipvault, desk, type, message);
    };
  };
  cb.on_prone_callback = alert("prone", "Phát hiện bé nằm sấp");
  cb.on_covered_face_callback = alert("covered_face", "Phát hiện mặt bé bị che");
  cb.on_danger_zone_callback = alert("danger_zone", "Bé đã ra khỏi vùng an toàn của nôi");
  cb.on_apnea_callback = alert("apnea", "Không phát hiện nhịp thở của bé");

  cb.on_motion_callback = [desk, frame_now, clipvault](double score) {
    const std::optional<AlarmDesk::Alerting> admitted = desk->admit_repeat("motion");
    if (!admitted) return;
    // Motion is no health event: the desk only.
    desk->trigger_event("motion", "Bé cử động nhiều (mức " + py_fixed(score, 1) + ")", frame_now(),
                        Record{{"motion_score", py_round(score, 2)}}, *admitted);
    // A motion clip is only stored. Motion often comes seconds before an alarm (the baby moving to
    // the crib's edge): that alarm takes the gathering clip over and is sent with it.
    if (clipvault) clipvault->trigger_recording("motion", "Bé cử động nhiều", {}, ClipPurpose::stored);
  };
  if (clipvault) {
    // The tracker hands each annotated frame over as published: never written again, so the
    // recorder reads it without a copy on the capture thread.
    cb.frame_callback = [clipvault](const cv::Mat& frame) { clipvault->take_video_frame(frame); };
  }
  return cb;
}

CryCheck::CryCheck(std::shared_ptr<GeminiHybridVerifier> verifier, PoseSource pose)
    : verifier_(std::move(verifier)), pose_(std::move(pose)) {
  worker_ = std::thread([this] { run(); });
}

CryCheck::~CryCheck() { stop(); }

void CryCheck::stop() {
  {
    std::lock_guard<std::mutex> g(m_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

bool CryCheck::submit(Record telemetry, FrameSource picture, Raise raise) {
  {
    std::lock_guard<std::mutex> g(m_);
    if (stopping_ || busy_) return false;
    busy_ = true;
    job_ = Job{std::move(telemetry), std::move(picture), std::move(raise)};
  }
  cv_.notify_all();
  return true;
}

void CryCheck::run() {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> g(m_);
      cv_.wait(g, [this] { return stopping_ || job_; });
      if (stopping_) return;
      job = std::move(*job_);
      job_.reset();
    }
    check(job);
    std::lock_guard<std::mutex> g(m_);
    busy_ = false;
  }
}

void CryCheck::check(const Job& job) {
  cv::Mat picture;
  try {
    if (job.picture) picture = job.picture();
  } catch (const std::exception& e) {
    log_line("Somnara", std::string("⚠️ Không tạo được ảnh kiểm tra tiếng khóc: ") + e.what());
  }
  bool alert = true;  // a check that cannot run lets the alarm through
  try {
    std::string pose = "Nằm ngửa";
    if (pose_) pose = pose_();
    const Record verdict = verifier_->verify_crying_alert(picture, job.telemetry, pose, &stopping_);
    alert = truthy(get_value(verdict, "should_alert"));
  } catch (const std::exception& e) {
    log_line("Somnara", std::string("⚠️ Lỗi kiểm tra tiếng khóc, vẫn báo động: ") + e.what());
  }
  if (alert && !stopping_) guarded("Somnara", "⚠️ Lỗi báo động tiếng khóc: ", job.raise, picture);
}

std::function<void(const Record&)> cry_handler(std::shared_ptr<AlarmDesk> desk, FrameSource frame_now,
                                               std::shared_ptr<NapBook> napbook, std::shared_ptr<ClipVault> clipvault,
                                               FrameSource cry_picture, std::shared_ptr<CryCheck> cry_check) {
  // A crying event without a duration counts as one minute in the sleep tracker's log.
  auto raise_cry = [desk, napbook, clipvault](const Record& telemetry, const cv::Mat& picture,
                                              AlarmDesk::Alerting alerting) {
    raise(*desk, napbook.get(), "cry", "Bé đang khóc: " + get_string(telemetry, "summary"), picture, telemetry,
          alerting);
    if (clipvault) record_clip(*clipvault, desk, "cry", "Bé đang khóc");
  };
  if (cry_check) {
    // The picture is taken on the check's worker, right before it is judged; the desk's gate counts
    // only the cries that the check lets through.
    FrameSource source = cry_picture ? cry_picture : frame_now;
    return [cry_check, source, raise_cry, desk](const Record& telemetry) {
      cry_check->submit(telemetry, source, [raise_cry, desk, telemetry](const cv::Mat& picture) {
        if (const std::optional<AlarmDesk::Alerting> admitted = desk->admit_repeat("cry"))
          raise_cry(telemetry, picture, *admitted);
      });
    };
  }
  return [frame_now, cry_picture, raise_cry, desk](const Record& telemetry) {
    const std::optional<AlarmDesk::Alerting> admitted = desk->admit_repeat("cry");
    if (!admitted) return;
    cv::Mat picture;
    try {
      picture = cry_picture ? cry_picture() : frame_now();
    } catch (const std::exception& e) {
      // The alarm matters more than its picture: it goes out without one.
      log_line("Somnara", std::string("⚠️ Không tạo được ảnh kiểm tra tiếng khóc: ") + e.what());
    }
    raise_cry(telemetry, picture, *admitted);
  };
}

void wire_audio_callbacks(AudioCryDetector& detector, std::shared_ptr<AlarmDesk> desk, FrameSource frame_now,
                          std::shared_ptr<NapBook> napbook, std::shared_ptr<ClipVault> clipvault,
                          FrameSource cry_picture, std::shared_ptr<CryCheck> cry_check) {
  detector.set_on_cry_callback(cry_handler(desk, frame_now, napbook, clipvault, cry_picture, std::move(cry_check)));
  auto score_event = [desk, frame_now, napbook, clipvault](std::string type, std::string title) {
    return [desk, frame_now, napbook, clipvault, type, title](double probability, double volume,
                                                              const std::string& label) {
      const std::optional<AlarmDesk::Alerting> admitted = desk->admit_repeat(type);
      if (!admitted) return;
      raise(*desk, napbook.get(), type,
            title + " (" + label + ", xác suất " + py_fixed(probability * 100, 0) + "%)", frame_now(),
            Record{{"probability", py_round(probability, 3)}, {"volume", py_round(volume, 4)}, {"label", label}},
            *admitted);
      if (clipvault) record_clip(*clipvault, desk, type, title);
    };
  };
  detector.set_on_cough_callback(score_event("cough", "Phát hiện tiếng ho"));
  detector.set_on_choke_callback(score_event("choke", "Nguy cơ sặc / nghẹn"));
  // A whimper is one call per finished episode and never alerts: every one is stored.
  detector.set_on_whimper_callback([desk, napbook](const Record& event) {
    raise(*desk, napbook.get(), "whimper",
          "Bé ọ ẹ " + py_fixed(get_double(event, "duration_seconds", 0), 1) + " giây", cv::Mat(), event,
          AlarmDesk::Alerting::quiet);
  });
  if (clipvault) detector.set_audio_callback([clipvault](AudioBlock block) { clipvault->add_audio_samples(block); });
}

}  // namespace somnara::app
