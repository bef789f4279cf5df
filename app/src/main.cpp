// somnara: the host program. Builds the components from config.json in the installation folder,
// wires their callbacks and serves the dashboard until SIGINT or SIGTERM.
#include "app/host_config.hpp"
#include "app/lullbox_host.hpp"
#include "app/vision_host.hpp"
#include "app/wiring.hpp"

#include "alarmdesk/alarm_desk.hpp"
#include "clipvault/clip_vault.hpp"

#include "common/log.hpp"
#include "common/process.hpp"
#include "common/record.hpp"
#include "common/setting_ranges.hpp"
#include "common/utf8.hpp"
#include "cribeye/vision_tracker.hpp"
#include "cryear/audio_cry_detector.hpp"
#include "farlink/far_link.hpp"
#include "hubgate/app.hpp"
#include "hubgate/camera_setup.hpp"
#include "napbook/nap_book.hpp"
#include "patchpilot/auto_update_worker.hpp"
#include "patchpilot/package_installer.hpp"
#include "secondlook/gemini_hybrid_verifier.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <pthread.h>
#include <sys/stat.h>

using namespace somnara;

int main(int argc, char** argv) {
  const std::string allocator = tune_allocator();
  // Block the stop signals in every thread we start; the main thread waits for them below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  ignore_sigpipe();
  // Photos, clips and records of the baby are the family's only: every folder and file this process
  // and its children (the encoder) create is private to this account, whatever umask it was given.
  ::umask(077);

  app::fs::path home;
  std::string error;
  app::HomeTidy tidied;
  if (!app::parse_args(argc, argv, home, error) || !app::prepare_home(home, error, &tidied)) {
    std::fprintf(stderr, "somnara: %s\n", error.c_str());
    return 2;
  }
  // An update cut off by a crash is undone before anything reads the installation.
  if (PackageInstaller::recover_interrupted(home))
    log_line("AutoUpdate", "♻️ Đã khôi phục bản cài đặt sau một lần cập nhật bị gián đoạn");
  const app::fs::path config_path = home / "config.json";
  Record config = app::load_config(config_path);
  const int64_t web_port = static_cast<int64_t>(setting_number(config, "web_port"));

  // ---- alert desk: health-event log, alert sounds, Telegram delivery and the family bot ----
  // Detection callbacks of the other components are wired to it as they arrive.
  auto alarmdesk = std::make_shared<AlarmDesk>(config, home);
  // ---- end alert desk ----

  // ---- event recorder (clipvault): pre-roll of frames and sound, clips of alerts ----
  // A recordings folder that cannot be made is said by the recorder, which tries again at each clip;
  // without a recorder at all alerts still go out, only without clips.
  std::shared_ptr<ClipVault> clipvault;
  try {
    clipvault = std::make_shared<ClipVault>(config, home);
  } catch (const std::exception& e) {
    log_line("ClipVault", std::string("⚠️ Không khởi tạo được bộ ghi video sự kiện: ") + e.what());
  }
  // ---- end event recorder ----

  // ---- sleep tracker (napbook): sleep states, sleep days and the hourly health log ----
  // Restores sleep_data.json; runs on its callers' threads (capture, requests, scheduler).
  auto napbook = std::make_shared<NapBook>(home);
  // ---- end sleep tracker ----

  log_line("Somnara", "🚀 Somnara khởi động: thư mục " + home.string() + ", cổng web " + std::to_string(web_port));
  app::report_tidy(tidied, home);
  if (const std::string w = app::birth_date_warning(config, today(*system_clock())); !w.empty()) log_line("Config", w);
  if (!allocator.empty()) log_line("Somnara", "Bộ cấp phát bộ nhớ: " + allocator);

  // ---- Gemini verifier (secondlook): second opinions, reports; shared by tracker and web app ----
  std::shared_ptr<GeminiHybridVerifier> secondlook;
  try {
    secondlook = std::make_shared<GeminiHybridVerifier>(config, home);
  } catch (const std::exception& e) {
    log_line("SecondLook", std::string("⚠️ Không khởi tạo được Gemini: ") + e.what());
  }
  // ---- end Gemini verifier ----

  // ---- vision tracker (cribeye) ----
  // Without the camera side (no pose model yet, a bad setting) the rest of the monitor still runs.
  std::shared_ptr<VisionTracker> vision;
  // Events carry the camera's latest picture; the tracker is set here once it exists.
  auto camera = std::make_shared<std::weak_ptr<VisionTracker>>();
  // The networks the tracker is given, for the dashboard's system check.
  fs::path pose_model_file, face_model_file;
  std::string vision_error;  // why there is no tracker, for the dashboard and the system check
  const app::FrameSource frame_now = [camera] {
    auto v = camera->lock();
    return v ? v->get_latest_frame() : cv::Mat();
  };
  try {
    // A camera setting of the wrong kind is read as its default (with a line), and a moments folder
    // that cannot be made costs only the album; what still stops the tracker (no pose network)
    // leaves the rest of the monitor running, and the dashboard says why the camera is not watching.
    VisionTrackerSettings vision_settings = VisionTrackerSettings::from_config(config);
    const app::PoseModelChoice pose_choice = app::choose_pose_model(home, vision_settings.model_path);
    if (pose_choice.default_network) {
      vision_settings.model_path = pose_choice.model_path;
      log_line("Somnara", "🧍 Đang dùng mạng tư thế mặc định " + pose_choice.model_path +
                              "; đặt mô hình YOLOv8n-pose vào " + (home / "models" / "yolov8n-pose.pt").string() +
                              " để dùng mô hình đó.");
    }
    const app::FaceDetectorChoice face_choice = app::choose_face_detector(home);
    if (face_choice.default_detector) {
      vision_settings.face_model_path = face_choice.face_model_path;
      log_line("Somnara", "🙂 Đang dùng bộ dò khuôn mặt mặc định " + face_choice.face_model_path + "; đặt mô hình YuNet vào " +
                              (home / "models" / "face_detection_yunet.onnx").string() + " để dùng mô hình đó.");
    }
    pose_model_file = vision_settings.model_path;
    face_model_file = vision_settings.face_model_path;
    vision = std::make_shared<VisionTracker>(std::move(vision_settings), home,
                                             app::vision_alert_callbacks(alarmdesk, frame_now, napbook, clipvault),
                                             app::vision_collaborators(napbook.get(), secondlook.get(), config_path));
    vision->pose_input_size = pose_choice.input_size;
    *camera = vision;
  } catch (const std::exception& e) {
    log_line("Somnara", std::string("⚠️ Không khởi tạo được camera (VisionTracker): ") + e.what());
    vision_error = app::vision_unavailable_reason(e);
  }
  if (vision) {
    // A stream address, when chosen, replaces the device index before the capture starts.
    if (const std::string rtsp_url = configured_camera_stream(config); !rtsp_url.empty())
      vision->switch_camera(rtsp_url);
    vision->start();
  }
  // ---- end vision tracker ----

  // ---- audio cry detector (cryear) -----------------------------------------------------------
  // Settings from config.json; the model under models/ of the installation folder. Without a
  // microphone start() prints why in one line and the rest of the system keeps running; the
  // status then carries the reason under "mic_error". SOMNARA_AUDIO_WAV=<file.wav> plays a
  // recording in a loop instead of the sound card (demonstrations, machines without one), read as
  // it plays and converted to the detector's 16 kHz in one channel.
  AudioCryDetectorOptions audio_options{
      .cry_threshold = setting_number(config, "cry_threshold"),
      .cough_threshold = setting_number(config, "cough_threshold"),
      .cry_alert_enabled = get_bool(config, "cry_alert_enabled", true),
      .cough_alert_enabled = get_bool(config, "cough_alert_enabled", true),
  };
  // Without a stored index the detector picks the microphone itself.
  if (get_value(config, "audio_device_index").is_number_integer())
    audio_options.device_index = static_cast<int>(setting_number(config, "audio_device_index"));
  if (const char* wav = std::getenv("SOMNARA_AUDIO_WAV"); wav && *wav) {
    try {
      auto recording = std::make_shared<FakeAudioInput>();
      const PlayedWav played = recording->play_wav(wav, audio_options.sample_rate);
      audio_options.input = recording;
      // The detector hears one channel at its own rate; any other recording is converted as it plays.
      if (played.sample_rate != audio_options.sample_rate || played.channels != 1)
        log_line("CryEar", "🔁 Tệp âm thanh thử " + std::to_string(played.sample_rate) + " Hz, " +
                               std::to_string(played.channels) + " kênh: được trộn về 1 kênh và đổi sang " +
                               std::to_string(audio_options.sample_rate) + " Hz khi phát");
    } catch (const std::exception& e) {
      log_line("CryEar", std::string("⚠️ Không phát được tệp âm thanh thử: ") + e.what());
    }
  }
  auto cryear = std::make_shared<AudioCryDetector>((home / "models" / "yamnet.tflite").string(), std::move(audio_options));
  // ---- end of audio cry detector -------------------------------------------------------------

  // ---- detections -> alert desk ----
  // A cry goes out with the camera's four-tile picture around the sound (none without a camera).
  const app::FrameSource cry_picture = [camera] {
    auto v = camera->lock();
    return v ? v->create_cry_audit_mosaic() : cv::Mat();
  };
  // Before a cry reaches the family, Gemini looks at that picture with the sound measurements.
  std::shared_ptr<app::CryCheck> cry_check;
  if (secondlook)
    cry_check = std::make_shared<app::CryCheck>(secondlook, [camera] {
      auto v = camera->lock();
      return v ? v->sleep_pose.get() : std::string("Nằm ngửa");
    });
  app::wire_audio_callbacks(*cryear, alarmdesk, frame_now, napbook, clipvault, cry_picture, cry_check);
  cryear->start();
  // ---- end of detections -> alert desk ----

  // ---- lullaby player (lullbox): tracks of <home>/music, closed loop on the detector ----
  auto lullbox = app::build_lullbox(home, config, cryear);
  // ---- end lullaby player ----

  // ---- Web application (hubgate): the dashboard on every interface at web_port ----
  // Components are passed to create_app as they come into being; absent ones stay null.
  // ---- remote-access tunnel (farlink): started once the dashboard listens ----
  auto farlink = std::make_shared<FarLink>(
      config_path, static_cast<int>(web_port),
      [alarmdesk](const std::string& url) { alarmdesk->update_config(Record{{"remote_access_url", url}}); },
      FarLinkOptions::from_config(config));
  // ---- end remote-access tunnel ----
  std::unique_ptr<App> web;
  try {
    web = create_app({.vision_tracker = vision, .cryear = cryear, .alarmdesk = alarmdesk, .clipvault = clipvault,
                      .lullbox = lullbox, .napbook = napbook, .config_path = config_path, .secondlook = secondlook,
                      .farlink = farlink, .tunnel_url = [farlink] { return farlink->current_url(); }, .base_dir = home,
                      .pose_model_file = pose_model_file, .face_model_file = face_model_file,
                      .vision_error = vision_error});
  } catch (const std::exception& e) {
    log_line("HubGate", std::string("❌ Không khởi tạo được ứng dụng web: ") + e.what());
    return 1;
  }
  std::string web_error;
  if (web_port < 1 || web_port > 65535 || web->start("0.0.0.0", static_cast<int>(web_port), &web_error) < 0) {
    log_line("HubGate", "❌ Không mở được cổng web " + std::to_string(web_port) + ": " +
                            (web_error.empty() ? "cổng không hợp lệ" : web_error));
    return 1;
  }
  log_line("HubGate", "🌐 Bảng điều khiển đang phục vụ tại cổng " + std::to_string(web->port()));
  // ---- end of the web application block ----
  farlink->start();
  // ---- self-update worker (patchpilot): signed releases, checked every four hours ----
  auto updater = std::make_unique<AutoUpdateWorker>(home, alarmdesk);
  updater->start();
  // ---- end self-update worker ----

  // Freed memory is handed back every 5 s: the networks take and free their working blocks every
  // frame at shifting places, and the heap keeps the free pages between blocks still in use, which
  // only a trim returns (the memory in use stays at 212-224 MB; what is resident swings). On the
  // running host (crib picture, cry playing, 45 s runs, one after the other) the median resident
  // memory was 420-447 MB against 421-492 MB with a trim every half minute on 2 cores, 424-436
  // against 435-487 on 4, at the same frame rate and processor time. A trim takes 5-9 ms, and the
  // frame's working memory it gave back is faulted in again: about 3,000 page faults a second more.
  app::wait_for_stop_signal(stop_signals, std::chrono::seconds(5));
  log_line("Somnara", "🛑 Nhận tín hiệu dừng, đang tắt...");
  farlink->stop(true);  // the tunnel child goes first: nothing outside reaches a stopping dashboard
  updater->stop();      // an install under way finishes first, so the folder is never left half-done
  web->stop();
  if (lullbox) lullbox->stop();
  // ---- vision tracker (cribeye) ----
  if (vision) vision->stop();
  // ---- end vision tracker ----
  cryear->stop();
  if (cry_check) cry_check->stop();  // after the detector: no new cry arrives
  // After the feeders: a clip in its post-roll is written with what it has, then handed to the desk.
  if (clipvault) clipvault->stop();
  // ---- Gemini verifier (secondlook) ----
  if (secondlook) secondlook->stop();
  // ---- end Gemini verifier ----
  alarmdesk->stop();
  return 0;
}
