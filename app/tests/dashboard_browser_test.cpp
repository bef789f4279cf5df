// The dashboard in headless Chromium, driven over the WebDriver protocol (chromedriver), against the
// real somnara, on two installations: one set up (an RTSP test camera whose baby lies face down, a
// fake Bot API and a fake Gemini on loopback, every other outside address a dead loopback port), and
// a fresh one as a new family meets it (the shipped networks, no camera, no birth date). The page's
// own console and network traffic are read back from the browser's logs.
//
// A screenshot of every section at phone and laptop width is kept for every run, in
// $SOMNARA_SCREENSHOT_DIR or else "dashboard-screenshots" in the test's working folder.
#include "common/base64.hpp"
#include "common/dates.hpp"
#include "common/http_client.hpp"
#include "common/json_file.hpp"
#include "common/process.hpp"

#include "testing/fake_http.hpp"
#include "testing/pose_networks.hpp"
#include "testing/support.hpp"
#include "testing/torchscript.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <span>
#include <thread>
#include <utility>

using namespace somnara;
using somnara::testing::TempDir;
using somnara::testing::wait_until;
namespace fs = std::filesystem;

namespace {

constexpr double kWait = 60;  // generous: the machine may be busy

// A command line run through the shell with its output in a file: the programs talk a lot and an
// undrained pipe would stop them.
std::unique_ptr<ChildProcess> spawn_logged(const std::vector<std::string>& argv, const fs::path& log,
                                           std::vector<std::string> env, std::string& why) {
  std::string line = "exec";
  for (const auto& a : argv) line += " '" + a + "'";
  line += " > '" + log.string() + "' 2>&1";
  return ChildProcess::spawn({"/bin/sh", "-c", line}, {.extra_env = std::move(env)}, &why);
}

// One Chromium session through chromedriver.
class Browser {
 public:
  bool start(const fs::path& dir, std::string& why) {
    const std::string driver = find_executable("chromedriver");
    const std::string chromium = find_executable("chromium");
    if (driver.empty() || chromium.empty()) {
      why = "chromium and chromium-driver are not installed (scripts/install-deps installs them)";
      return false;
    }
    port_ = somnara::testing::free_port();
    child_ = spawn_logged({driver, "--port=" + std::to_string(port_)}, dir / "chromedriver.log", {}, why);
    if (!child_) return false;
    base_ = "http://127.0.0.1:" + std::to_string(port_);
    if (!wait_until([&] {
          const HttpResponse r = http_get(base_ + "/status", {.timeout_s = 5});
          return r.transport_ok && r.status == 200;
        }, kWait)) {
      why = "chromedriver did not start";
      return false;
    }
    fs::create_directories(dir / "profile");
    const Record args = Record::array({"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                                       "--disable-background-networking", "--disable-component-update", "--disable-sync",
                                       "--user-data-dir=" + (dir / "profile").string(), "--window-size=1280,900",
                                       // A name that is not this computer's: the hub sees a visitor from outside.
                                       // Every other name fails without a lookup: no query leaves the machine.
                                       // The rules apply to written addresses too: 127.0.0.1 (where the hub
                                       // and the fakes listen) is let through by name.
                                       "--host-resolver-rules=MAP somnara-outside.test 127.0.0.1, MAP * ~NOTFOUND, "
                                       "EXCLUDE localhost, EXCLUDE 127.0.0.1"});
    const Record caps{{"capabilities",
                       {{"alwaysMatch",
                         {{"browserName", "chrome"},
                          {"timeouts", {{"pageLoad", 120000}, {"script", 60000}}},
                          {"goog:chromeOptions", {{"binary", chromium}, {"args", args}}},
                          {"goog:loggingPrefs", {{"browser", "ALL"}, {"performance", "ALL"}}}}}}}};
    const HttpResponse r = http_post_json(base_ + "/session", caps, {.timeout_s = kWait});
    const Record answer = r.json();
    session_ = get_string(get_value(answer, "value"), "sessionId");
    if (session_.empty()) {
      why = "no browser session: " + r.body.substr(0, 400);
      return false;
    }
    return true;
  }

  ~Browser() {
    if (!session_.empty())
      run_process({.argv = {"curl", "-s", "-X", "DELETE", base_ + "/session/" + session_}, .timeout_s = 20});
    if (child_) child_->terminate(2.0);
  }

  Record cmd(const std::string& path, const Record& body) {
    const HttpResponse r = http_post_json(base_ + "/session/" + session_ + path, body, {.timeout_s = kWait});
    return get_value(r.json(), "value");
  }
  Record cmd_get(const std::string& path) {
    const HttpResponse r = http_get(base_ + "/session/" + session_ + path, {.timeout_s = kWait});
    return get_value(r.json(), "value");
  }

  void go(const std::string& url) { cmd("/url", Record{{"url", url}}); }
  // Moves the commands into the page's first frame, or back to the top page.
  bool into_first_frame() {
    const Record el = cmd("/element", Record{{"using", "css selector"}, {"value", "iframe"}});
    if (!el.is_object() || el.empty() || el.contains("error")) return false;
    return cmd("/frame", Record{{"id", el}}).is_null();
  }
  void to_top() { cmd("/frame", Record{{"id", nullptr}}); }
  void size(int w, int h) { cmd("/window/rect", Record{{"width", w}, {"height", h}}); }

  // The value of a script's "return".
  Record js(const std::string& script) { return cmd("/execute/sync", Record{{"script", script}, {"args", Record::array()}}); }
  bool wait_js(const std::string& condition, double timeout_s = kWait) {
    return wait_until([&] { return js("return !!(" + condition + ");") == true; }, timeout_s);
  }

  // A real click (the browser's own pointer) on the first element the selector finds, brought to
  // the middle of the window first so that the sticky alarm banner never covers it.
  bool click(const std::string& css) {
    js("const e = document.querySelector(" + Record(css).dump() + "); if (e) e.scrollIntoView({block: 'center'});");
    const Record el = cmd("/element", Record{{"using", "css selector"}, {"value", css}});
    if (!el.is_object() || el.empty() || el.contains("error")) return false;
    const std::string id = el.begin().value().get<std::string>();
    const Record r = cmd("/element/" + id + "/click", Record::object());
    return r.is_null();
  }
  bool type(const std::string& css, const std::string& text) {
    const Record el = cmd("/element", Record{{"using", "css selector"}, {"value", css}});
    if (!el.is_object() || el.empty() || el.contains("error")) return false;
    const std::string id = el.begin().value().get<std::string>();
    cmd("/element/" + id + "/clear", Record::object());
    return cmd("/element/" + id + "/value", Record{{"text", text}}).is_null();
  }
  // Presses the pointer at a point of the page (CSS pixels of the viewport).
  void tap(double x, double y) {
    const Record pointer{{"type", "pointer"},
                         {"id", "mouse"},
                         {"parameters", {{"pointerType", "mouse"}}},
                         {"actions", Record::array({Record{{"type", "pointerMove"}, {"duration", 0}, {"origin", "viewport"},
                                                           {"x", std::lround(x)}, {"y", std::lround(y)}},
                                                    Record{{"type", "pointerDown"}, {"button", 0}},
                                                    Record{{"type", "pointerUp"}, {"button", 0}}})}};
    cmd("/actions", Record{{"actions", Record::array({pointer})}});
  }

  std::vector<Record> log(const std::string& type) {
    const Record v = cmd("/se/log", Record{{"type", type}});
    std::vector<Record> out;
    if (v.is_array())
      for (const Record& e : v) out.push_back(e);
    return out;
  }

  // Console errors and failed requests since the last call, one line each.
  std::vector<std::string> problems() {
    std::vector<std::string> out;
    for (const Record& e : log("browser"))
      if (get_string(e, "level") == "SEVERE") out.push_back("console: " + get_string(e, "message"));
    for (const Record& e : log("performance")) {
      const Record m = Record::parse(get_string(e, "message"), nullptr, false);
      const Record& msg = get_value(m, "message");
      const std::string method = get_string(msg, "method");
      const Record& p = get_value(msg, "params");
      if (method == "Network.requestWillBeSent") urls_[get_string(p, "requestId")] = get_string(get_value(p, "request"), "url");
      if (method == "Network.responseReceived") {
        const Record& res = get_value(p, "response");
        if (get_int(res, "status", 0) >= 400)
          out.push_back("HTTP " + std::to_string(get_int(res, "status", 0)) + ": " + get_string(res, "url"));
      }
      // A stream the page closes itself (the live picture when another section opens) is cancelled.
      if (method == "Network.loadingFailed" && !get_bool(p, "canceled", false))
        out.push_back("failed: " + urls_[get_string(p, "requestId")] + " " + get_string(p, "errorText"));
    }
    return out;
  }

  void screenshot(const fs::path& file) {
    const Record v = cmd_get("/screenshot");
    if (!v.is_string()) return;
    std::ofstream(file, std::ios::binary) << base64_decoded(v.get<std::string>()).value_or(std::string());
  }

 private:
  int port_ = 0;
  std::string base_;
  std::string session_;
  std::unique_ptr<ChildProcess> child_;
  std::map<std::string, std::string> urls_;
};

// Everything the cases share: starting the camera, the program and the browser costs more than the
// checks, so they run once for the suite.
struct Rig {
  // A fresh installation: the files scripts/run copies, the host's default settings, no camera.
  const bool fresh;
  TempDir dir{"somnara-browser"};
  fs::path home = dir / "home";
  somnara::testing::FakeHttpService bot;
  somnara::testing::FakeHttpService gemini;
  std::unique_ptr<ChildProcess> camera;
  std::unique_ptr<ChildProcess> somnara;
  Browser browser;
  int port = 0;
  std::string base;
  std::string why;  // empty when everything runs

  explicit Rig(bool fresh_install = false) : fresh(fresh_install) {
    try {
      if (fresh) start_fresh();
      else start();
    } catch (const std::exception& e) {
      why = std::string("the test installation could not be made: ") + e.what();
    }
  }

  // Starts the host on `home` and the browser beside it.
  void start_host_and_browser() {
    somnara = spawn_logged({somnara::testing::host_binary(), "--home", home.string()}, dir / "somnara.log",
                           {"SOMNARA_NO_LAN_SCAN=1", "SOMNARA_AUDIO_OUT=null"}, why);
    if (!somnara) return;
    if (!wait_until([&] { return http_get(base + "/api/auth/status", {.timeout_s = 5}).transport_ok; }, kWait)) {
      why = "somnara did not answer: " + somnara_log();
      return;
    }
    if (!browser.start(dir.path(), why)) return;
    why.clear();
  }

  // The installation as scripts/run leaves it on a new computer: the page files and the shipped
  // networks, and the settings the host writes on its first start. No camera answers (the USB
  // index names none), no birth date, no measurement, no dose, no sleep.
  void start_fresh() {
    fs::create_directories(home / "models");
    for (const char* d : {"templates", "static", "medical_knowledge"})
      fs::copy(somnara::testing::source_dir() / d, home / d, fs::copy_options::recursive);
    for (const auto& f : fs::directory_iterator(somnara::testing::source_dir() / "models"))
      if (f.path().extension() != ".md") fs::copy(f.path(), home / "models" / f.path().filename());
    port = somnara::testing::free_port();
    base = "http://127.0.0.1:" + std::to_string(port);
    const std::string dead = "http://127.0.0.1:" + std::to_string(somnara::testing::free_port());
    // app::default_config(), with this test's port, a USB index no machine has, and every outside
    // address dead.
    write_json_atomic(home / "config.json",
                      somnara::testing::offline_settings(Record{{"baby_name", "Bé Yêu"},
                                                                {"camera_source_type", "usb"},
                                                                {"camera_rtsp_url", ""},
                                                                {"camera_index", 63},
                                                                {"audio_device_index", 0},
                                                                {"telegram_enabled", false},
                                                                {"sound_alert_on_mac", true},
                                                                {"language", "vi"},
                                                                {"web_port", port},
                                                                {"telegram_api_base_url", dead},
                                                                {"gemini_api_base_url", dead},
                                                                {"update_repo_raw_url", dead},
                                                                {"cloudflared_path", "/nonexistent/cloudflared"}}),
                      2, 0600);
    start_host_and_browser();
  }

  void start() {
    bot.on_json("POST", "/bot[^/]+/.*", Record{{"ok", true}, {"result", Record::object()}});
    bot.on_json("GET", "/bot[^/]+/getUpdates", Record{{"ok", true}, {"result", Record::array()}});
    gemini.on_json("POST", ".*", Record{{"error", {{"code", 400}, {"message", "API key not valid"}}}}, 400);

    const int cam_port = somnara::testing::free_port();
    const fs::path server = somnara::testing::shared_dir() / "tools" / "rtsp-test-server";
    if (!fs::exists(server)) {
      why = "no RTSP test server beside the project";
      return;
    }
    camera = ChildProcess::spawn({"/usr/bin/python3", server.string(), std::to_string(cam_port), "--size", "320x240",
                                  "--fps", "15"},
                                 {.pipe_stdout = true}, &why);
    std::string line;
    bool ready = false;
    while (camera && !ready && camera->read_line(line, 30)) ready = line.rfind("ready ", 0) == 0;
    if (!ready) {
      why = "the RTSP test server did not start";
      return;
    }

    // The installation as scripts/run leaves it: the page files from the source tree.
    fs::create_directories(home);
    for (const char* d : {"templates", "static"})
      fs::copy(somnara::testing::source_dir() / d, home / d, fs::copy_options::recursive);
    fs::create_directories(home / "models");
    somnara::testing::save_torchscript_module(home / "models" / "yolov8n-pose.pt", "PoseNet",
                                              somnara::testing::kFaceDownBabyPoseNet);
    fs::create_directories(home / "music");
    somnara::testing::write_wav(home / "music" / "Ru_em.wav", somnara::testing::sine_block(440, 0.2, 16000));

    // The family's own measurement of last week, of a baby born two months ago: the growth page has
    // something to judge.
    const Date today = local_day(system_clock()->now());
    const std::string born = iso_date(add_days(today, -61));
    write_json_atomic(home / "baby_growth.json",
                      Record::array({Record{{"date", iso_date(add_days(today, -7))}, {"weight_kg", 5.1},
                                            {"height_cm", 57.0}, {"head_circ_cm", nullptr}, {"note", ""}}}));
    port = somnara::testing::free_port();
    base = "http://127.0.0.1:" + std::to_string(port);
    write_json_atomic(home / "config.json",
                      somnara::testing::offline_settings(Record{
                          {"web_port", port},
                          {"baby_name", "Bé Na"},
                          {"baby_birth_date", born},
                          {"camera_source_type", "rtsp"},
                          {"camera_rtsp_url", "rtsp://127.0.0.1:" + std::to_string(cam_port) + "/cam"},
                          {"safe_zone_top", 0.0},
                          {"safe_zone_bottom", 1.0},
                          {"safe_zone_left", 0.0},
                          {"safe_zone_right", 1.0},
                          // The still test picture would add an apnoea alarm after 25 s.
                          {"breathing_monitor_enabled", false},
                          {"sound_alert_on_mac", false},
                          {"pre_roll_seconds", 1},
                          {"post_roll_seconds", 1},
                          {"telegram_enabled", true},
                          {"telegram_bot_token", "123456:BROWSER-TEST-TOKEN"},
                          {"telegram_chat_id", "4242"},
                          {"telegram_api_base_url", bot.base_url()},
                          {"gemini_api_base_url", gemini.base_url()},
                          // The address a family member outside reaches the hub by (the tunnel's).
                          {"remote_access_url", "http://somnara-outside.test:" + std::to_string(port)},
                          {"update_repo_raw_url", ""}}),
                      2, 0600);
    start_host_and_browser();
  }

  ~Rig() {
    if (camera) camera->terminate(1.0);
  }

  Record config() const { return read_json_file(home / "config.json").value; }
  std::string somnara_log() const {
    std::ifstream in(dir / "somnara.log");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
};

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += x + "\n";
  return s;
}

// Where the screenshots of the sections go; every run keeps them for a person to look at.
fs::path screenshot_dir() {
  const char* env = std::getenv("SOMNARA_SCREENSHOT_DIR");
  const fs::path dir = env && *env ? fs::path(env) : fs::current_path() / "dashboard-screenshots";
  std::error_code ec;
  fs::create_directories(dir, ec);
  static bool said = false;
  if (!std::exchange(said, true)) std::printf("[ screenshots ] %s\n", dir.c_str());
  return dir;
}

struct Section {
  const char* id;
  const char* loaded;  // a condition that holds once the section shows its data
  const char* action;  // a button pressed first (optional)
};

struct Width {
  const char* name;
  int w, h;
};
constexpr Width kWidths[] = {{"laptop", 1280, 900}, {"phone", 390, 844}};

// One installation, its program and its browser for a whole suite: starting them costs more than
// the checks. Fresh: the new family's installation; else the one that is set up.
template <bool Fresh>
class BrowserSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { rig_ = new Rig(Fresh); }
  static void TearDownTestSuite() {
    delete rig_;
    rig_ = nullptr;
  }
  void SetUp() override {
    if (!rig_->why.empty()) GTEST_SKIP() << rig_->why;
  }
  Browser& b() { return rig_->browser; }
  // Opens a section of the dashboard at home in a freshly loaded page and waits until its view is
  // shown.
  void open(const std::string& section) {
    static int loads = 0;
    b().go(rig_->base + "/app?load=" + std::to_string(++loads) + "#" + section);
    ASSERT_TRUE(b().wait_js("document.querySelector('#view-" + section + "') && !document.querySelector('#view-" + section +
                            "').hidden"))
        << section;
  }
  // Opens every section at phone and laptop width: it shows what its routes answered (`loaded`), with
  // no console error, no failed request and nothing running out sideways, and `also` holds; a
  // screenshot <prefix><section>-<width>.png is kept. `before` runs before each section opens.
  void walk(std::span<const Section> sections, const std::string& prefix,
            const std::function<void(const Section&)>& before, const std::function<void(const Section&)>& also) {
    const fs::path shots = screenshot_dir();
    for (const Width& w : kWidths) {
      b().size(w.w, w.h);
      for (const Section& s : sections) {
        SCOPED_TRACE(std::string(s.id) + " at " + w.name + " width");
        b().problems();  // what came before is not this section's
        if (before) before(s);
        open(s.id);
        if (s.action) {
          ASSERT_TRUE(b().click(s.action));
        }
        EXPECT_TRUE(b().wait_js(s.loaded)) << rig_->somnara_log();
        // Lets late requests of the section (pictures, second polls) finish before the logs are read.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        const std::vector<std::string> problems = b().problems();
        EXPECT_TRUE(problems.empty()) << joined(problems);
        // Nothing runs out of the page sideways.
        EXPECT_EQ(b().js("return document.documentElement.scrollWidth <= window.innerWidth;"), true);
        if (also) also(s);
        b().screenshot(shots / (prefix + s.id + "-" + w.name + ".png"));
      }
    }
    b().size(1280, 900);
  }
  static Rig* rig_;
};
template <bool Fresh>
Rig* BrowserSuite<Fresh>::rig_ = nullptr;

using DashboardBrowser = BrowserSuite<false>;
using FreshInstallBrowser = BrowserSuite<true>;


// Every section, at phone and laptop width: it shows what its routes answered, with no console
// error and no failed request on the way.
TEST_F(DashboardBrowser, EverySectionLoadsWithoutErrorsAtPhoneAndLaptopWidth) {
  const Section sections[] = {
      // Set up: the baby's birth date stored and the camera sending pictures, so no set-up guide.
      {"live", "document.querySelectorAll('#status-line li').length > 0 && "
               "document.querySelector('#live-video').naturalWidth > 0 && "
               "document.querySelector('#mic-error') && !document.querySelector('#mic-error').hidden && "
               "document.querySelector('#setup-guide') && document.querySelector('#setup-guide').hidden",
       nullptr},
      {"events", "document.querySelector('#event-list li.event')", nullptr},
      {"recordings", "document.querySelector('#recording-list article.tile img') && "
                     "document.querySelector('#recording-list article.tile img').naturalWidth > 0",
       nullptr},
      {"sleep", "document.querySelectorAll('#analysis-table tbody tr').length > 0", nullptr},
      {"moments", "document.querySelector('#moment-gallery figure.moment img') && "
                  "document.querySelector('#moment-gallery figure.moment img').naturalWidth > 0",
       "#view-moments button"},
      {"growth", "document.querySelector('#growth-history table') && document.querySelector('#vaccines details') && "
                 "!document.querySelector('#growth-needs-birth') && document.querySelector('#growth-eval .badge')",
       nullptr},
      {"music", "document.querySelector('#track-list li[data-file=\"Ru_em.wav\"]')", nullptr},
      {"settings", "document.querySelector('#set-baby_name').value !== '' && "
                   "document.querySelector('#zone-still').naturalWidth > 0 && "
                   "document.querySelectorAll('.zonebox .handle').length === 4 && "
                   "document.querySelector('#system-version').textContent !== ''",
       nullptr},
  };
  walk(sections, "set-up-", [&](const Section& s) {
    if (std::string(s.id) != "recordings") return;
    // The alarm's first clip is written a moment after the alarm.
    ASSERT_TRUE(wait_until([&] { return !http_get(rig_->base + "/api/recordings").json().empty(); }, kWait))
        << rig_->somnara_log();
  }, nullptr);
  // Without a microphone the sound button says why instead of playing silence.
  open("live");
  EXPECT_TRUE(b().wait_js("document.querySelector('#sound-toggle').disabled"));
  EXPECT_NE(b().js("return document.querySelector('#mic-error').textContent;").get<std::string>().find("Micro gặp sự cố"),
            std::string::npos);
}

// The face-down baby on the test camera is an alarm: it is listed with its snapshot and the banner
// goes up in every section until the family dismisses it.
TEST_F(DashboardBrowser, AnAlarmFromTheCameraIsListedAndRaisesTheBanner) {
  open("events");
  ASSERT_TRUE(b().wait_js("document.querySelector('#event-list li.event.danger[data-type=\"prone\"]') && "
                          "document.querySelector('#event-list li.event.danger[data-type=\"covered_face\"]')"))
      << rig_->somnara_log();
  EXPECT_TRUE(b().wait_js("document.querySelector('#event-list li.event.danger[data-type=\"prone\"] img')"));
  // The list shows what the hub stored.
  const JsonRead stored = read_json_file(rig_->home / "health_events.json");
  ASSERT_TRUE(stored.ok());
  bool prone = false;
  for (const Record& e : stored.value) prone = prone || get_string(e, "type") == "prone";
  EXPECT_TRUE(prone);

  EXPECT_TRUE(b().wait_js("!document.querySelector('#alarm-banner').hidden"));
  const std::string banner = b().js("return document.querySelector('#alarm-banner').textContent;").get<std::string>();
  EXPECT_TRUE(banner.find("NẰM SẤP") != std::string::npos || banner.find("MẶT BÉ BỊ CHE") != std::string::npos) << banner;
  // The "danger" filter keeps the alarms and leaves the parents' own entries out.
  ASSERT_TRUE(b().click("#view-events button[data-log=\"diaper\"]"));
  ASSERT_TRUE(b().wait_js("document.querySelector('#event-list li.event[data-type=\"diaper\"]')"));
  ASSERT_TRUE(b().click("#view-events .chip[data-kind=\"danger\"]"));
  EXPECT_TRUE(b().wait_js("!document.querySelector('#event-list li.event[data-type=\"diaper\"]') && "
                          "document.querySelector('#event-list li.event[data-type=\"prone\"]')"));
  open("sleep");
  EXPECT_TRUE(b().wait_js("!document.querySelector('#alarm-banner').hidden"));
  ASSERT_TRUE(b().click("#alarm-banner button"));
  EXPECT_TRUE(b().wait_js("document.querySelector('#alarm-banner').hidden"));
  EXPECT_TRUE(b().problems().empty());
}

// Settings typed into the page land in config.json, switches included, and a Telegram test goes to
// the (fake) Bot API with the stored token that the page never saw.
TEST_F(DashboardBrowser, SettingsChangedOnThePageReachConfigJson) {
  open("settings");
  ASSERT_TRUE(b().wait_js("document.querySelector('#set-baby_name').value === 'Bé Na'"));
  ASSERT_TRUE(b().type("#set-baby_name", "Bé Mây"));
  ASSERT_TRUE(b().click("#save-baby"));
  EXPECT_TRUE(wait_until([&] { return get_string(rig_->config(), "baby_name") == "Bé Mây"; }, kWait));

  ASSERT_TRUE(b().type("#set-cry_threshold", "0.45"));
  ASSERT_TRUE(b().click("#save-thresholds"));
  EXPECT_TRUE(wait_until([&] { return get_double(rig_->config(), "cry_threshold", 0) == 0.45; }, kWait));

  ASSERT_FALSE(get_bool(rig_->config(), "telegram_notify_motion", false));
  ASSERT_TRUE(b().click("#set-telegram_notify_motion"));
  EXPECT_TRUE(wait_until([&] { return get_bool(rig_->config(), "telegram_notify_motion", false); }, kWait));

  // The stored secrets stay out of the page: the fields are empty and show only the mask.
  const std::string html = b().js("return document.documentElement.outerHTML;").get<std::string>();
  EXPECT_EQ(html.find("BROWSER-TEST-TOKEN"), std::string::npos);
  EXPECT_EQ(b().js("return document.querySelector('#set-telegram_bot_token').value;"), "");
  EXPECT_NE(b().js("return document.querySelector('#set-telegram_bot_token').placeholder;").get<std::string>().find("********"),
            std::string::npos);

  // Saving the Telegram card with the token field left empty keeps the stored token.
  ASSERT_TRUE(b().click("#save-telegram"));
  EXPECT_TRUE(b().wait_js("document.querySelector('#telegram-result').textContent === 'Đã lưu.'"));
  EXPECT_EQ(get_string(rig_->config(), "telegram_bot_token"), "123456:BROWSER-TEST-TOKEN");

  rig_->bot.clear();
  ASSERT_TRUE(b().click("#telegram-test"));
  // The camera's alarms reach the same fake meanwhile: wait for the test message itself.
  EXPECT_TRUE(wait_until([&] { return !rig_->bot.requests_matching("/bot123456:BROWSER-TEST-TOKEN/sendMessage").empty(); },
                         kWait));
  EXPECT_TRUE(b().wait_js("document.querySelector('#telegram-result').classList.contains('ok')"));

  // A refusal is shown in the route's own words: a wrong Gemini key, judged by the fake service.
  ASSERT_TRUE(b().type("#set-gemini_api_key", "AIza-not-a-real-key-0000"));
  ASSERT_TRUE(b().click("#gemini-test"));
  EXPECT_TRUE(b().wait_js("document.querySelector('#gemini-result').classList.contains('err') && "
                          "document.querySelector('#gemini-result').textContent.length > 0"));
  EXPECT_TRUE(b().problems().empty());
}

// Four corners placed on the still picture are stored as the crib polygon, in fractions of the
// picture.
TEST_F(DashboardBrowser, ACribZoneDrawnOnThePageIsStoredAsThePolygon) {
  open("settings");
  ASSERT_TRUE(b().wait_js("document.querySelector('#zone-still').naturalWidth > 0"));
  b().js("document.querySelector('#zone-overlay').scrollIntoView({block: 'center'});");
  ASSERT_TRUE(b().click("#zone-redraw"));
  b().js("document.querySelector('#zone-overlay').scrollIntoView({block: 'center'});");
  const Record rect = b().js("const r = document.querySelector('#zone-overlay').getBoundingClientRect();"
                             "return [r.left, r.top, r.width, r.height];");
  ASSERT_TRUE(rect.is_array() && rect.size() == 4) << rect.dump();
  const double left = rect[0].get<double>(), top = rect[1].get<double>();
  const double width = rect[2].get<double>(), height = rect[3].get<double>();
  ASSERT_GT(width, 100);
  const double corners[4][2] = {{0.2, 0.25}, {0.8, 0.2}, {0.85, 0.9}, {0.15, 0.85}};
  for (const auto& c : corners) b().tap(left + c[0] * width, top + c[1] * height);
  ASSERT_TRUE(b().click("#zone-save"));
  Record polygon;
  EXPECT_TRUE(wait_until([&] {
    polygon = get_value(rig_->config(), "safe_zone_polygon");
    return polygon.is_array() && polygon.size() == 4 && std::fabs(polygon[0][0].get<double>() - 0.2) < 0.02;
  }, kWait)) << polygon.dump();
  ASSERT_TRUE(polygon.is_array() && polygon.size() == 4) << polygon.dump();
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_NEAR(polygon[i][0].get<double>(), corners[i][0], 0.02) << polygon.dump();
    EXPECT_NEAR(polygon[i][1].get<double>(), corners[i][1], 0.02) << polygon.dump();
  }
  // The running tracker took the zone too.
  Record zone;
  EXPECT_TRUE(wait_until([&] {
    zone = get_value(get_value(http_get(rig_->base + "/api/status").json(), "vision"), "safe_zone");
    return std::fabs(get_double(zone, "left", -1) - 0.15) < 0.02;
  }, kWait)) << zone.dump();
  EXPECT_TRUE(b().problems().empty());
}

// A page of another origin, opened on a device at home, frames the dashboard out of sight under its
// own content: the browser refuses to show the hub inside it, so there is nothing a parent's click
// could reach (before, one real click in such a frame switched the prone alarm off).
TEST_F(DashboardBrowser, AnotherSiteCannotFrameTheDashboard) {
  somnara::testing::FakeHttpService other;
  const std::string page = "<!DOCTYPE html><html><body><p>Trò chơi cho bé</p>"
                           "<iframe src=\"" + rig_->base + "/app#settings\" width=\"1000\" height=\"800\" "
                           "style=\"opacity:0.05\"></iframe></body></html>";
  other.on("GET", "/game", [&](const somnara::testing::RecordedRequest&) {
    return somnara::testing::FakeResponse{200, page, "text/html; charset=utf-8"};
  });
  b().go(other.base_url() + "/game");
  ASSERT_TRUE(b().wait_js("document.querySelector('iframe') && document.readyState === 'complete'"));
  ASSERT_TRUE(b().into_first_frame());
  // The frame holds the browser's own error page, not the hub: no dashboard, no settings, no switch.
  ASSERT_TRUE(b().wait_js("document.readyState === 'complete'"));
  EXPECT_EQ(b().js("return location.href.startsWith('http');"), false) << b().js("return location.href;").dump();
  EXPECT_EQ(b().js("return document.querySelector('#app');"), nullptr);
  EXPECT_EQ(b().js("return document.querySelector('#set-prone_alert_enabled');"), nullptr);
  b().to_top();
  b().problems();  // the refusal is logged by the browser as an error of the other page
}

// A visitor from outside gets the pairing face: PIN entry and the key field, never the key. The
// family PIN opens the dashboard in that browser.
TEST_F(DashboardBrowser, ThePairingFaceFromOutsideNeverShowsTheKey) {
  const std::string key = get_string(rig_->config(), "access_key");
  ASSERT_FALSE(key.empty());
  const std::string outside = "http://somnara-outside.test:" + std::to_string(rig_->port);
  b().problems();
  b().go(outside + "/app");
  ASSERT_TRUE(b().wait_js("document.querySelector('#pin-form') && document.querySelector('#pair-form')"));
  std::string html = b().js("return document.documentElement.outerHTML;").get<std::string>();
  EXPECT_EQ(html.find(key), std::string::npos);
  EXPECT_EQ(b().js("return document.querySelector('#view-live');"), nullptr) << "no dashboard before the PIN";
  // Not even as a cookie the page cannot read.
  EXPECT_EQ(b().cmd_get("/cookie").dump().find(key), std::string::npos);
  b().screenshot(screenshot_dir() / "pairing-laptop.png");
  EXPECT_TRUE(b().problems().empty());

  // A wrong PIN is refused in the hub's words; the family's PIN (set at home) lets the browser in.
  ASSERT_EQ(http_post_json(rig_->base + "/api/auth/change-pin", Record{{"old_pin", ""}, {"new_pin", "2468"}},
                           {.headers = {{"Origin", rig_->base}}})
                .status,
            200);
  ASSERT_TRUE(b().type("#pin-input", "1111"));
  ASSERT_TRUE(b().click("#pin-form button"));
  EXPECT_TRUE(b().wait_js("document.querySelector('#pin-result').textContent.includes('không chính xác')"));
  b().problems();  // the refusal itself answers 401
  ASSERT_TRUE(b().type("#pin-input", "2468"));
  ASSERT_TRUE(b().click("#pin-form button"));
  ASSERT_TRUE(b().wait_js("document.querySelector('#view-live') && !document.querySelector('#view-live').hidden && "
                          "document.querySelectorAll('#status-line li').length > 0"));
  html = b().js("return document.documentElement.outerHTML;").get<std::string>();
  EXPECT_EQ(html.find(key), std::string::npos);
  EXPECT_TRUE(b().problems().empty());
}

// ---- a fresh installation, as a new family meets it ---------------------------------------------

// The texts of a section that would be figures the monitor never measured or the parents never
// entered: a sleep state or stage, a score, a weight, a breathing rate, an overdue or given dose,
// another family's baby, a verdict on breathing. One line per kind found.
const char kMadeUp[] = R"js(
  const view = document.querySelector('#view-' + arguments[0]);
  const text = view.innerText + '\n' + document.querySelector('#alarm-banner').innerText;
  const found = [/Đang ngủ/, /Đang thức/, /Chu kỳ \d/, /\d ?kg\b/, /\d+ lần\/phút/, /\d ?BPM/, /quá hạn/i, /Moxi/,
                 /ổn định/, /Điểm giấc ngủ/, /Giấc ngủ:/, /Nhịp thở: \d/, /Cữ dài nhất/]
                  .filter((r) => r.test(text)).map(String);
  if ([...view.querySelectorAll('.badge')].some((b) => b.textContent.trim() === 'Đã tiêm')) found.push('a dose shown as given');
  // The measured column of the day's table: nothing for the sleep rows.
  [...view.querySelectorAll('#analysis-table tbody tr')].slice(0, 5).forEach((tr) => {
    if (tr.cells[1].innerText.trim() !== 'Chưa có số liệu') found.push('sleep row: ' + tr.cells[1].innerText);
  });
  // The sound rows, with no microphone: nothing heard and no verdict (no "safe", no "normal").
  [...view.querySelectorAll('#analysis-table tbody tr')].slice(5).forEach((tr) => {
    if (tr.cells[1].innerText.trim() !== 'Chưa nghe được (micro không hoạt động)' ||
        tr.cells[3].innerText.trim() !== 'Chưa có số liệu') found.push('sound row: ' + tr.innerText);
  });
  return found;)js";

// Every section at phone and laptop width on a new installation with no camera and no microphone:
// nothing shown that the monitor did not measure or hear or the parents did not enter, no console
// error, no failed request, nothing running out sideways. The routes the page reads answer the
// same: null, not a stand-in.
TEST_F(FreshInstallBrowser, NothingMadeUpInAnySectionAtPhoneAndLaptopWidth) {
  const Section sections[] = {
      {"live", "document.querySelectorAll('#status-line li').length > 0 && "
               "document.querySelectorAll('#setup-steps li').length === 2", nullptr},
      {"events", "document.querySelector('#event-list .empty')", nullptr},
      {"recordings", "document.querySelector('#recording-list .empty')", nullptr},
      {"sleep", "document.querySelector('#sleep-unwatched') && document.querySelector('#sleep-report .para') && "
                "document.querySelectorAll('#analysis-table tbody tr').length > 0", nullptr},
      {"moments", "document.querySelector('#moment-gallery .empty')", nullptr},
      {"growth", "document.querySelector('#growth-needs-birth') && document.querySelector('#vaccines-needs-birth') && "
                 "document.querySelectorAll('#vaccines details').length === 8", nullptr},
      {"music", "document.querySelector('#track-list .empty')", nullptr},
      // The system check in the family's words: each network the host loaded, by name.
      {"settings", "document.querySelector('#set-baby_name').value === 'Bé Yêu' && "
                   "document.querySelectorAll('#system-audit li.sub').length === 3", "#system-check"},
  };
  walk(sections, "fresh-", nullptr, [&](const Section& s) {
    const Record made_up = b().cmd("/execute/sync", Record{{"script", kMadeUp}, {"args", Record::array({s.id})}});
    EXPECT_EQ(made_up, Record::array()) << made_up.dump();
    if (std::string(s.id) == "settings") b().js("document.querySelector('#system-audit').scrollIntoView({block: 'center'});");
  });
  const std::string audit = b().js("return document.querySelector('#system-audit').innerText;").get<std::string>();
  for (const char* english : {"online", "offline", "missing", "not_configured", "configured", "ready", "unpaired"})
    EXPECT_EQ(audit.find(std::string(": ") + english), std::string::npos) << english << "\n" << audit;
  EXPECT_NE(audit.find("Mạng nhận dạng tư thế: đã nạp (models/nanodet_movenet_two_stage_pose.pt)"), std::string::npos) << audit;
  EXPECT_NE(audit.find("Mô hình AI: đã nạp"), std::string::npos) << audit;

  // The answers of the routes the sections read.
  auto get = [&](const std::string& path) {
    const HttpResponse r = http_get(rig_->base + path, {.timeout_s = kWait});
    EXPECT_EQ(r.status, 200) << path;
    const std::string body = r.body;
    for (const char* stand_in : {"Moxi", "2026-09-05", "30-50 BPM", "ổn định"})
      EXPECT_EQ(body.find(stand_in), std::string::npos) << path << " says " << stand_in;
    return r.json();
  };
  const Record summary = get("/api/sleep_summary");
  for (const char* key : {"current_state", "current_state_duration_minutes", "state_start_time", "deep_ratio_pct",
                          "rem_ratio_pct", "total_sleep_today_hours", "total_awake_today_hours", "longest_nap_minutes",
                          "sleep_score", "avg_bpm", "age_display"})
    EXPECT_TRUE(get_value(summary, key).is_null()) << key << ": " << get_value(summary, key).dump();
  EXPECT_FALSE(summary.contains("growth_data"));
  EXPECT_FALSE(summary.contains("vaccine_alert_text"));
  const Record status = get("/api/status");
  EXPECT_TRUE(get_value(get_value(status, "sleep"), "current_state").is_null());
  EXPECT_TRUE(get_value(get_value(status, "vision"), "breathing_bpm").is_null());
  EXPECT_EQ(get_value(get_value(status, "vaccine_alert"), "due_count"), 0);
  const Record growth = get("/api/growth");
  EXPECT_EQ(get_value(get_value(growth, "growth_evaluation"), "has_data"), false);
  EXPECT_TRUE(get_value(growth, "age_info").is_null());
  EXPECT_EQ(get_value(growth, "ai_analysis"), Record::object());
  const Record vaccines = get("/api/vaccines");
  EXPECT_EQ(get_value(vaccines, "total_completed"), 0);
  EXPECT_EQ(get_value(vaccines, "due_or_overdue_vaccines"), Record::array());
  EXPECT_EQ(get_value(vaccines, "needs_birth_date"), true);
  EXPECT_FALSE(fs::exists(rig_->home / "baby_growth.json")) << "no one's measurements written";
  EXPECT_FALSE(fs::exists(rig_->home / "baby_vaccines.json")) << "no dose written";
}

// On a phone every section has a control the parent can see: in the bar, or in the "Thêm" menu the
// bar shows. Nothing needs a swipe along the bar.
TEST_F(FreshInstallBrowser, EverySectionIsReachableOnAPhone) {
  b().problems();  // what came before (the browser's own start page, when this case runs first)
  b().size(390, 844);
  open("live");
  EXPECT_EQ(b().js("const n = document.querySelector('nav.tabs'); return n.scrollWidth <= n.clientWidth;"), true);
  // A control is visible when it lies inside the window and nothing else covers its middle.
  const std::string visible =
      "const e = document.querySelector(arguments[0]); if (!e) return false;"
      "const r = e.getBoundingClientRect(); if (r.width < 24 || r.height < 24) return false;"
      "if (r.left < 0 || r.top < 0 || r.right > window.innerWidth || r.bottom > window.innerHeight) return false;"
      "const at = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);"
      "return !!at && (at === e || e.contains(at));";
  auto shown = [&](const std::string& css) {
    return b().cmd("/execute/sync", Record{{"script", visible}, {"args", Record::array({css})}}) == true;
  };
  for (const char* id : {"events", "recordings", "sleep", "moments", "growth", "music", "settings", "live"}) {
    SCOPED_TRACE(id);
    const std::string in_bar = std::string("nav.tabs > a[href='#") + id + "']";
    const std::string in_menu = std::string("#more-menu a[href='#") + id + "']";
    std::string control = in_bar;
    if (!shown(in_bar)) {
      ASSERT_TRUE(shown("#more-button")) << "neither the section nor the \"Thêm\" button is in view";
      ASSERT_TRUE(b().click("#more-button"));
      ASSERT_TRUE(wait_until([&] { return shown(in_menu); }, kWait));
      if (std::string(id) == "recordings") b().screenshot(screenshot_dir() / "fresh-more-menu-phone.png");
      control = in_menu;
    }
    ASSERT_TRUE(b().click(control));
    EXPECT_TRUE(b().wait_js(std::string("!document.querySelector('#view-") + id + "').hidden && "
                            "document.querySelector('#more-menu').hidden"));
  }
  // Cài đặt, where the README sends a parent first, is in the bar itself.
  EXPECT_TRUE(shown("nav.tabs > a[href='#settings']"));
  const std::vector<std::string> problems = b().problems();
  EXPECT_TRUE(problems.empty()) << joined(problems);
}

// The first page says what is not set up yet and takes the parent to it, and stops saying it once
// it is set up.
TEST_F(FreshInstallBrowser, TheFirstPageSaysWhatIsNotSetUpAndLeadsThere) {
  b().problems();  // what came before this case is not its own
  b().size(390, 844);
  // Each step opens its card in Cài đặt, in view.
  const char* in_view = "const r = document.querySelector('#card-%s').getBoundingClientRect();"
                        "return r.top > -2 && r.top < window.innerHeight / 2 && "
                        "document.querySelector('#card-%s').contains(document.activeElement);";
  for (const char* step : {"camera", "baby"}) {
    SCOPED_TRACE(step);
    open("live");
    // Both steps are listed (the guide reads the settings after the page has opened).
    ASSERT_TRUE(b().wait_js("document.querySelector('#setup-steps li[data-step=\"baby\"]') && "
                            "document.querySelector('#setup-steps li[data-step=\"camera\"]')"));
    ASSERT_TRUE(b().click(std::string("#setup-steps li[data-step='") + step + "'] a"));
    char check[512];
    std::snprintf(check, sizeof check, in_view, step, step);
    EXPECT_TRUE(b().wait_js("!document.querySelector('#view-settings').hidden"));
    EXPECT_TRUE(wait_until([&] { return b().js(check) == true; }, kWait))
        << b().js(std::string("const c = document.querySelector('#card-") + step +
                  "'); return [c.getBoundingClientRect().top, window.innerHeight, document.activeElement.id, "
                  "location.hash];")
               .dump();
  }
  // The baby's birth date entered on that card: the step is gone, the camera's stays.
  const std::string born = iso_date(add_days(local_day(system_clock()->now()), -61));
  b().js("document.querySelector('#set-baby_birth_date').value = '" + born + "';");
  ASSERT_TRUE(b().click("#save-baby"));
  ASSERT_TRUE(wait_until([&] { return get_string(rig_->config(), "baby_birth_date") == born; }, kWait));
  ASSERT_TRUE(b().click("nav.tabs > a[href='#live']"));
  EXPECT_TRUE(b().wait_js("document.querySelectorAll('#setup-steps li').length === 1 && "
                          "document.querySelector('#setup-steps li[data-step=\"camera\"]')"));
  b().screenshot(screenshot_dir() / "fresh-live-after-birth-date-phone.png");
  // The growth page no longer asks for it.
  open("growth");
  EXPECT_TRUE(b().wait_js("document.querySelector('#vaccines details') && !document.querySelector('#growth-needs-birth') && "
                          "!document.querySelector('#vaccines-needs-birth')"));
  EXPECT_TRUE(b().problems().empty());
  // The installation is fresh again for any case after this one.
  Record cfg = rig_->config();
  cfg.erase("baby_birth_date");
  EXPECT_FALSE(write_json_atomic(rig_->home / "config.json", cfg, 2, 0600));
}

}  // namespace
