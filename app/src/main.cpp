// somnara: the host program. Builds the components from config.json in the installation folder,
// wires their callbacks and serves the dashboard until SIGINT or SIGTERM.
#include "app/host_config.hpp"

#include "common/log.hpp"
#include "common/process.hpp"
#include "common/record.hpp"
#include "common/utf8.hpp"

#include "cribeye/vision_tracker.hpp"

#include <csignal>
#include <cstdio>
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

  // ---- vision tracker (cribeye) ----
  // Without the camera side (no pose model yet, a bad setting) the rest of the monitor still runs.
  std::unique_ptr<VisionTracker> vision;
  try {
    vision = std::make_unique<VisionTracker>(VisionTrackerSettings::from_config(config), home);
  } catch (const std::exception& e) {
    log_line("Somnara", std::string("⚠️ Không khởi tạo được camera (VisionTracker): ") + e.what());
  }
  if (vision) {
    // A stream address, when chosen, replaces the device index before the capture starts.
    const std::string rtsp_url = get_string(config, "camera_rtsp_url");
    if (get_string(config, "camera_source_type", "usb") == "rtsp" && !utf8_strip(rtsp_url).empty())
      vision->switch_camera(rtsp_url);
    vision->start();
  }
  // ---- end vision tracker ----

  int sig = 0;
  sigwait(&stop_signals, &sig);
  log_line("Somnara", "🛑 Nhận tín hiệu dừng, đang tắt...");
  // ---- vision tracker (cribeye) ----
  if (vision) vision->stop();
  // ---- end vision tracker ----
  return 0;
}
