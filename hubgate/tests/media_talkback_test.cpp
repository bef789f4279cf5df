// Talkback over real connections: a real converter and a stand-in player that keeps what it was
// given, the private temporary folder, the limits and the refusals.
#include "clipvault/clip_vault.hpp"
#include "common/json_file.hpp"
#include "common/process.hpp"
#include "hubgate/app.hpp"
#include "raw_http.hpp"
#include "web_fixture.hpp"
#include "testing/support.hpp"

#include <gtest/gtest.h>

#include <fstream>

using namespace somnara;
using namespace somnara::testing;

namespace {

fs::path script(const fs::path& p, const std::string& body) {
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

std::string form(const std::string& field, const std::string& content) {
  return "--b0undary\r\nContent-Disposition: form-data; name=\"" + field +
         "\"; filename=\"voice.webm\"\r\nContent-Type: audio/webm\r\n\r\n" + content + "\r\n--b0undary--\r\n";
}

class Talkback : public ::testing::Test {
 protected:
  void SetUp() override {
    home = dir / "home";
    fs::create_directories(home);
    std::ofstream(home / "config.json") << "{\"access_key\": \"sx_0123456789abcdef0123456789abcdef\"}";
    fs::create_directories(dir / "tmp");
  }
  void start(const std::string& ffmpeg, std::vector<std::string> player, double convert_limit = 30) {
    vault = std::make_shared<ClipVault>(Record::object(), home, ClipVaultOptions{.ffmpeg_path = ffmpeg});
    app = create_app({.clipvault = vault,
                      .config_path = home / "config.json",
                      .access = {.machine_id = "test-machine"},
                      .config_pause = [](double) {},
                      .talkback = {.player = std::move(player), .temp_dir = dir / "tmp", .convert_limit_s = convert_limit}});
    port = app->start("127.0.0.1", 0);
    ASSERT_GT(port, 0);
  }
  void TearDown() override {
    if (app) app->stop();
    if (vault) vault->stop();
  }
  RawResponse post(const std::string& body, std::vector<std::string> headers = {}) {
    headers.push_back("Content-Type: multipart/form-data; boundary=b0undary");
    return raw_http(port, "POST", "/api/talkback", headers, body);
  }
  bool tmp_empty() { return fs::is_empty(dir / "tmp"); }
  bool settled() {
    return wait_until([&] { return app->context().jobs->running() == 0 && tmp_empty(); }, 10);
  }

  TempDir dir;
  fs::path home;
  std::shared_ptr<ClipVault> vault;
  std::unique_ptr<App> app;
  int port = 0;
};

TEST_F(Talkback, AVoiceMessageReachesThePlayerAsStereoWavAndLeavesNothingBehind) {
  const fs::path webm = dir / "voice.webm";
  ProcessResult made = run_process({.argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                             "sine=frequency=440:duration=2", "-c:a", "libopus", webm.string()},
                                    .timeout_s = 60});
  ASSERT_TRUE(made.success()) << made.err;
  const fs::path heard = dir / "heard.wav";
  start("ffmpeg", {"/bin/sh", script(dir / "player.sh", "cp \"$1\" '" + heard.string() + "'").string()});

  RawResponse r = post(form("audio_file", read_text_file(webm).data));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"success\":true}");
  ASSERT_TRUE(settled());
  ProcessResult probe = run_process({.argv = {"ffprobe", "-v", "error", "-show_entries", "stream=sample_rate,channels",
                                              "-of", "csv=p=0", heard.string()},
                                     .timeout_s = 30});
  ASSERT_TRUE(probe.success()) << probe.err;
  EXPECT_EQ(probe.out.substr(0, probe.out.find('\n')), "44100,2");

  // Nothing decodable, or nothing at all: refused, and nothing is left either.
  for (const std::string& bad : {std::string(), std::string("just some text, not audio")}) {
    r = post(form("audio_file", bad));
    EXPECT_EQ(r.status, 200);
    Record answer = Record::parse(r.body);
    EXPECT_EQ(answer["success"], false) << bad;
    EXPECT_TRUE(answer["error"].is_string());
    EXPECT_EQ(answer["error"].get<std::string>().find('\n'), std::string::npos) << "one line";
    EXPECT_TRUE(tmp_empty());
  }
  EXPECT_EQ(post(form("other", "x")).status, 422) << "the part is required";
  EXPECT_EQ(post(std::string(17 * 1024 * 1024, 'x')).status, 413);
  EXPECT_EQ(post(form("audio_file", "x"), {kRelay}).status, 401);
  EXPECT_TRUE(tmp_empty());
}

TEST_F(Talkback, AHangingConverterIsKilledAndAMissingPlayerStillCleansUp) {
  start(script(dir / "hang.sh", "sleep 60").string(), {(dir / "no-such-player").string()}, 1.0);
  RawResponse r = post(form("audio_file", "voice"));
  Record answer = Record::parse(r.body);
  EXPECT_EQ(answer["success"], false);
  EXPECT_TRUE(tmp_empty());
  app->stop();
  vault->stop();

  // A converter that works, a player that cannot start: the answer is given, the files still go.
  start(script(dir / "conv.sh", "for last; do :; done; echo RIFF > \"$last\"").string(),
        {(dir / "no-such-player").string()});
  r = post(form("audio_file", "voice"));
  EXPECT_EQ(r.body, "{\"success\":true}");
  EXPECT_TRUE(settled());
}

}  // namespace
