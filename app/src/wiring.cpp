#include "app/wiring.hpp"

#include "common/log.hpp"
#include "common/pynum.hpp"

#include <algorithm>
#include <mutex>

namespace somnara::app {

namespace {

// One detector event: raised at the desk, then counted in the sleep tracker's hourly log. A failure
// of the log stays on this side: the detector's thread goes on.
void raise(AlarmDesk& desk, NapBook* napbook, const std::string& type, const std::string& message,
           const cv::Mat& picture, const Record& extra = nullptr) {
  desk.trigger_event(type, message, picture, extra);
  if (!napbook) return;
  try {
    napbook->record_health_event(type, message, extra);
  } catch (const std::exception& e) {
    log_line("Somnara", "⚠️ Không ghi được sự kiện " + type + " vào nhật ký giấc ngủ: " + e.what());
  }
}

}  // namespace

VisionCallbacks vision_alert_callbacks(std::shared_ptr<AlarmDesk> desk, FrameSource frame_now,
                                       std::shared_ptr<Clock> clock, std::shared_ptr<NapBook> napbook) {
  if (!clock) clock = system_clock();
  VisionCallbacks cb;
  auto alert = [desk, frame_now, napbook](const char* type, const char* message) {
    return [desk, frame_now, napbook, type, message] { raise(*desk, napbook.get(), type, message, frame_now()); };
  };
  cb.on_prone_callback = alert("prone", "Phát hiện bé nằm sấp");
  cb.on_covered_face_callback = alert("covered_face", "Phát hiện mặt bé bị che");
  cb.on_danger_zone_callback = alert("danger_zone", "Bé đã ra khỏi vùng an toàn của nôi");
  cb.on_apnea_callback = alert("apnea", "Không phát hiện nhịp thở của bé");

  struct MotionGate {
    std::mutex m;
    double last = -1e18;
  };
  auto gate = std::make_shared<MotionGate>();
  cb.on_motion_callback = [desk, frame_now, clock, gate](double score) {
    // The desk's own motion cooldown: the larger of the configured one and three minutes.
    const double cooldown = std::max(get_double(desk->config(), "alert_cooldown_seconds", 120), 180.0);
    {
      std::lock_guard<std::mutex> l(gate->m);
      const double now = clock->monotonic();
      if (now - gate->last < cooldown) return;
      gate->last = now;
    }
    // Motion is no health event: the desk only.
    desk->trigger_event("motion", "Bé cử động nhiều (mức " + py_fixed(score, 1) + ")", frame_now(),
                        Record{{"motion_score", py_round(score, 2)}});
  };
  return cb;
}

void wire_audio_callbacks(AudioCryDetector& detector, std::shared_ptr<AlarmDesk> desk, FrameSource frame_now,
                          std::shared_ptr<NapBook> napbook) {
  // A crying event without a duration counts as one minute in the sleep tracker's log.
  detector.set_on_cry_callback([desk, frame_now, napbook](const Record& telemetry) {
    raise(*desk, napbook.get(), "cry", "Bé đang khóc: " + get_string(telemetry, "summary"), frame_now(), telemetry);
  });
  auto score_event = [desk, frame_now, napbook](std::string type, std::string title) {
    return [desk, frame_now, napbook, type, title](double probability, double volume, const std::string& label) {
      raise(*desk, napbook.get(), type,
            title + " (" + label + ", xác suất " + py_fixed(probability * 100, 0) + "%)", frame_now(),
            Record{{"probability", py_round(probability, 3)}, {"volume", py_round(volume, 4)}, {"label", label}});
    };
  };
  detector.set_on_cough_callback(score_event("cough", "Phát hiện tiếng ho"));
  detector.set_on_choke_callback(score_event("choke", "Nguy cơ sặc / nghẹn"));
  detector.set_on_whimper_callback([desk, napbook](const Record& event) {
    raise(*desk, napbook.get(), "whimper",
          "Bé ọ ẹ " + py_fixed(get_double(event, "duration_seconds", 0), 1) + " giây", cv::Mat(), event);
  });
}

}  // namespace somnara::app
