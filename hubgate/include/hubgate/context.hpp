#pragma once
// What every route handler of the dashboard shares: the host's components, the installation's
// folders, the configuration store and access control. Built once by create_app; no member is
// replaced afterwards, so handlers read it from many threads without a lock.
#include "common/log.hpp"
#include "hubgate/access.hpp"
#include "hubgate/camera_setup.hpp"
#include "hubgate/live_media.hpp"
#include "hubgate/media_jobs.hpp"
#include "hubgate/web_config.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace somnara {

class VisionTracker;
class AudioCryDetector;
class AlarmDesk;
class ClipVault;
class LullBox;
class NapBook;
class SizeChart;
class ShotCard;
class TaleBook;
class GeminiHybridVerifier;
class FarLink;
class PaediatricScheduler;

struct AppContext {
  // The host's components; any of them may be absent.
  std::shared_ptr<VisionTracker> vision_tracker;
  std::shared_ptr<AudioCryDetector> cryear;
  std::shared_ptr<AlarmDesk> alarmdesk;
  std::shared_ptr<ClipVault> clipvault;
  std::shared_ptr<LullBox> lullbox;
  std::shared_ptr<NapBook> napbook;
  fs::path config_path;
  std::shared_ptr<GeminiHybridVerifier> secondlook;
  std::shared_ptr<FarLink> farlink;
  // The remote-access tunnel's current public base URL ("" while none is known); may be called
  // from any thread at any time. Unset when the host runs no tunnel.
  std::function<std::string()> tunnel_url;
  // The growth records of the installation folder, built by create_app.
  std::shared_ptr<SizeChart> sizechart;
  // The vaccination book of the installation folder, built by create_app.
  std::shared_ptr<ShotCard> shotcard;
  // The story of the day of the installation folder, built by create_app.
  std::shared_ptr<TaleBook> talebook;
  // Background work of the care pages (story pins, growth consultations) and the paediatric
  // scheduler; both made by create_app and stopped by App::stop().
  std::shared_ptr<PaediatricScheduler> care_scheduler;
  double story_pin_delay_s = 2.0;  // between a pinned report and the story pinned under it
  double telegram_answer_wait_s = 20.0;  // a pin route's wait for Telegram's answer
  double test_answer_wait_s = 10.0;      // a test button's wait for Telegram's or Gemini's answer

  // The installation folder and the folders below it.
  fs::path base_dir;
  fs::path templates_dir;
  fs::path snapshots_dir;
  fs::path recordings_dir;
  fs::path music_dir;
  fs::path static_dir;
  fs::path moments_dir;  // moment photos; made by create_app, with or without a camera
  fs::path pose_model_file;  // the networks the vision tracker was built with (see AppParams)
  fs::path face_model_file;
  std::string vision_error;  // why the host has no vision tracker (see AppParams)

  std::unique_ptr<WebConfig> config;
  std::unique_ptr<AccessControl> access;
  std::shared_ptr<Clock> clock;
  LiveMediaOptions live;  // pacing and encoder of the live picture and sound
  CameraSetupOptions camera_setup;  // limits, paths and tools of camera discovery
  TalkbackOptions talkback;
  std::shared_ptr<BackgroundJobs> jobs;  // work left running after an answer; joined by App::stop()
  // What the disk under a folder has free (nothing when unknown): the file system's own figure
  // unless the host gave another (AppParams::disk_free).
  std::function<std::optional<uint64_t>(const fs::path&)> disk_free;
  Logger log{"HubGate"};

  // The one way a route finds a file of the installation to send: the first (folder, name) pair
  // that names a regular file whose real path, links followed, still lies inside that folder and
  // is none of the files holding the hub's secrets. Folders are base_dir or folders below it.
  std::optional<fs::path> installed_file(std::initializer_list<std::pair<fs::path, std::string_view>> candidates) const;

  ConfigLoad load_config() const { return config->load(); }
  ConfigUpdate update_config(const std::function<void(Record&)>& fn) const { return config->update(fn); }
  bool is_local_request(const WebRequest& req) const { return somnara::is_local_request(req); }
  bool is_authorised(const WebRequest& req) const { return access->is_authorised(req); }
  // The home network or the access key: what may change where messages, pictures, keys and the
  // camera's credentials go. A family PIN session from outside is not enough.
  bool may_change_destinations(const WebRequest& req) const {
    return is_local_request(req) || access->presents_access_key(req, load_config());
  }
};

}  // namespace somnara
