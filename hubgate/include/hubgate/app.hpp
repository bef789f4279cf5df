#pragma once
// The one HTTP application of the monitor: create_app builds it from the host's components and the
// path of config.json; the returned App serves it on a host and port until stopped.
#include "hubgate/care_api.hpp"
#include "hubgate/context.hpp"
#include "hubgate/routes.hpp"
#include "hubgate/system_routes.hpp"

#include <cstddef>
#include <memory>
#include <string>

namespace somnara {

struct ServerOptions {
  // One event loop reads every request head, so a client that trickles its head holds no worker.
  // Ordinary requests and live streams have workers of their own: viewers can never take a
  // worker an ordinary request needs, and a stream past max_streams is answered 503.
  size_t max_workers = 32;  // ordinary requests answered at once
  size_t max_streams = 64;  // live streams at once
  size_t max_connections = 1000;          // open connections at once, idle ones included; visitors
                                          // from outside the home hold at most half of them together
  size_t max_connections_per_peer = 256;  // from one address (the tunnel is one address; a visitor
                                          // it relays counts as its own; IPv6 by the /64)
  double head_timeout_s = 10;             // for a whole request head, however it is paced
  size_t max_head_bytes = 16 * 1024;
  // A body must keep coming: after the grace, at min_body_rate bytes a second on average.
  double body_grace_s = 10;
  double min_body_rate = 1024;
  // Idle keep-alive connections are closed quickly.
  double keep_alive_s = 2;
  size_t keep_alive_max_requests = 100;
  double write_timeout_s = 10;  // for each piece of an answer to leave
  // Where large uploaded forms are kept while their request is answered, for rows that name no
  // folder of their own (empty: the system's temporary folder). The files are unlinked as soon as
  // they are made and vanish with the request.
  std::string spool_dir;
  // Large uploads (forms that go to disk) in flight at once: in all, and from one visitor or one
  // credential (a family session token, the access key, the PIN, a home device). Each holds a
  // temporary file and a worker while it is stored; the next is answered 503 or 429 before its body
  // is read. home_upload_places of them are kept for requests from the home network: visitors from
  // outside together hold at most the rest, so the family at home can always upload.
  size_t max_uploads = 6;
  size_t home_upload_places = 2;
  size_t max_uploads_per_session = 2;
  // However it is paced, an upload must be whole within upload_grace_s plus what its declared size
  // (one sent in chunks: the row's limit) takes at upload_min_rate bytes a second; past that it is
  // refused (408) and its place freed. 32 KiB/s (about 260 kbit/s) is a weak mobile uplink, several
  // times below what a phone on 3G, 4G or home Wi-Fi sends, so a family's upload does not meet the
  // limit; a sender that trickles just fast enough for the average-rate rule above holds a place
  // for as long as the body would take at that rate (a 5 MB lullaby: 3 minutes; 100 MB: 51 minutes),
  // no longer for as long as it goes on (100 MB at 1.5 KB/s: 18 hours). The grace covers the
  // connection's start and a short stall.
  double upload_min_rate = 32 * 1024;
  double upload_grace_s = 30;
};

// The parameters of create_app, in the order the host passes them.
struct AppParams {
  std::shared_ptr<VisionTracker> vision_tracker;
  std::shared_ptr<AudioCryDetector> cryear;
  std::shared_ptr<AlarmDesk> alarmdesk;
  std::shared_ptr<ClipVault> clipvault;
  std::shared_ptr<LullBox> lullbox;
  std::shared_ptr<NapBook> napbook;
  fs::path config_path;  // required
  std::shared_ptr<GeminiHybridVerifier> secondlook;
  std::shared_ptr<FarLink> farlink;
  // Reads the tunnel's current public base URL ("" while none is known); the host wires it to its
  // tunnel object. Used by the pairing information.
  std::function<std::string()> tunnel_url;

  fs::path base_dir;  // the installation folder; empty: the folder of config_path
  // The network files the host gave its vision tracker (empty: the tracker's own defaults under
  // base_dir/models), so the system check names the models that actually run.
  fs::path pose_model_file;
  fs::path face_model_file;
  // Why the host has no vision tracker (it could not be built), in the family's words; the status
  // and the system check say it. Empty when there is a tracker, or when none was asked for.
  std::string vision_error;
  ServerOptions server;
  AccessOptions access;  // clock, token lifetime, PIN waits; the secret lives in base_dir
  std::function<void(double)> config_pause;  // between config read attempts; tests pass a no-op
  LiveMediaOptions live;                     // pacing and encoder of the live picture and sound
  CameraSetupOptions setup;                  // camera discovery: networks, ports, limits, tools
  CareOptions care;                          // the paediatric scheduler and the story pin's pause
  UpdateRouteOptions update;                 // the in-place update's release key and time limits
  TalkbackOptions talkback;                  // the talkback player and its limits
  // How long a test button (Telegram greeting, Gemini key) waits for the answer before it says the
  // test is still under way; the work goes on in the background.
  double test_answer_wait_s = 10.0;
  // What the disk under a folder has free, for uploads; empty: the file system's own figure.
  std::function<std::optional<uint64_t>(const fs::path&)> disk_free;
};

class HttpServer;

class App {
 public:
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Serves on a thread of its own (port 0 picks a free port). Returns the bound port, or -1 with
  // the reason in *error. The route table is fixed from here on.
  int start(const std::string& host, int port, std::string* error = nullptr);
  // Stops accepting, ends open streams, waits for every connection. Safe to call twice.
  void stop();
  int port() const;
  bool running() const;

  AppContext& context() { return *context_; }
  const AppContext& context() const { return *context_; }
  RouteTable& routes() { return *routes_; }

 private:
  friend std::unique_ptr<App> create_app(AppParams params);
  App() = default;
  std::shared_ptr<AppContext> context_;
  std::unique_ptr<RouteTable> routes_;
  std::unique_ptr<HttpServer> server_;
  ServerOptions server_options_;
};

// Builds the application: folders, the static mounts, the configuration store, access control
// (making the token secret on first start) and every route row. Throws when a folder it needs
// cannot be made.
std::unique_ptr<App> create_app(AppParams params);

// The family authentication rows: auth status, PIN verification, PIN change.
void register_auth_routes(RouteTable& routes, const std::shared_ptr<AppContext>& ctx);

// Whether a browser origin belongs to this hub: the address the request was sent to when that is a
// home-style name, the stored remote-access address, the tunnel's current address or the camera
// host. Only those may read answers with credentials or send state-changing requests.
bool is_own_origin(const WebRequest& req, const std::string& origin, const Record& cfg,
                   const std::string& tunnel_url = {});

}  // namespace somnara
