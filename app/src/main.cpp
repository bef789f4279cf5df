// somnara: the host program. Builds the components from config.json in the installation folder,
// wires their callbacks and serves the dashboard until SIGINT or SIGTERM.
#include "app/host_config.hpp"

#include "common/log.hpp"
#include "common/process.hpp"
#include "common/record.hpp"
#include "cryear/audio_cry_detector.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <pthread.h>

using namespace somnara;

int main(int argc, char** argv) {
  // Block the stop signals in every thread we start; the main thread waits for them below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  ignore_sigpipe();

  app::fs::path home;
  std::string error;
  if (!app::parse_args(argc, argv, home, error) || !app::prepare_home(home, error)) {
    std::fprintf(stderr, "somnara: %s\n", error.c_str());
    return 2;
  }
  const app::fs::path config_path = home / "config.json";
  Record config = app::load_config(config_path);
  const int64_t web_port = get_int(config, "web_port", 8080);

  log_line("Somnara", "🚀 Somnara khởi động: thư mục " + home.string() + ", cổng web " + std::to_string(web_port));

  // ---- audio cry detector (cryear) -----------------------------------------------------------
  // Settings from config.json; the model under models/ of the installation folder. Without a
  // microphone start() prints why in one line and the rest of the system keeps running; the
  // status then carries the reason under "mic_error". SOMNARA_AUDIO_WAV=<file.wav> plays a
  // recording in a loop instead of the sound card (demonstrations, machines without one).
  AudioCryDetectorOptions audio_options{
      .cry_threshold = get_double(config, "cry_threshold", 0.3),
      .cough_threshold = get_double(config, "cough_threshold", 0.25),
      .cry_alert_enabled = get_bool(config, "cry_alert_enabled", true),
      .cough_alert_enabled = get_bool(config, "cough_alert_enabled", true),
  };
  if (const Record& dev = get_value(config, "audio_device_index"); dev.is_number_integer())
    audio_options.device_index = dev.get<int>();
  if (const char* wav = std::getenv("SOMNARA_AUDIO_WAV"); wav && *wav) {
    try {
      auto recording = std::make_shared<FakeAudioInput>();
      recording->play_wav(wav);
      audio_options.input = recording;
    } catch (const std::exception& e) {
      log_line("CryEar", std::string("⚠️ Không phát được tệp âm thanh thử: ") + e.what());
    }
  }
  auto cryear = std::make_unique<AudioCryDetector>((home / "models" / "yamnet.tflite").string(), std::move(audio_options));
  cryear->start();
  // ---- end of audio cry detector -------------------------------------------------------------

  int sig = 0;
  sigwait(&stop_signals, &sig);
  log_line("Somnara", "🛑 Nhận tín hiệu dừng, đang tắt...");
  return 0;
}
