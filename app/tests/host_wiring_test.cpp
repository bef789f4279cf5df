// The host program turns the detectors' callbacks into health events at the alert desk.
#include "common/json_file.hpp"
#include "common/process.hpp"

#include "testing/support.hpp"
#include "testing/torchscript.hpp"

#include <gtest/gtest.h>

#include <csignal>

using namespace somnara;
using somnara::testing::TempDir;
namespace fs = std::filesystem;

// A classifier whose infant-cry score follows the high-frequency energy of the window, a recording
// of a high tone, and the real program: the sustained "crying" must reach health_events.json.
TEST(HostWiring, CryingHeardByTheDetectorBecomesAHealthEvent) {
  TempDir d;
  const fs::path home = d / "home";
  somnara::testing::save_torchscript_module(home / "models" / "yamnet.pt", "Classifier", R"(
def forward(self, x):
    d = x[1:] - x[:-1]
    s = torch.zeros(1, 521)
    s[0, 20] = torch.clamp(torch.sqrt(torch.mean(d * d)) * 2.0, 0.0, 1.0)
    return s
)");
  ASSERT_FALSE(write_json_atomic(home / "config.json",
                                 Record{{"web_port", somnara::testing::free_port()},
                                        {"sound_alert_on_mac", false},
                                        {"camera_index", 63}},
                                 2, 0600));
  ASSERT_TRUE(somnara::testing::write_wav(d / "cry.wav", somnara::testing::sine_block(3000, 0.3, 16000 * 4)));

  std::string err;
  auto c = ChildProcess::spawn({SOMNARA_BINARY, "--home", home.string()},
                               {.pipe_stdout = true, .extra_env = {"SOMNARA_AUDIO_WAV=" + (d / "cry.wav").string()}},
                               &err);
  ASSERT_TRUE(c) << err;
  const fs::path log = home / "health_events.json";
  auto has_cry = [&] {
    JsonRead r = read_json_file(log);
    if (!r.ok() || !r.value.is_array()) return false;
    for (const auto& e : r.value)
      if (e.value("type", "") == "cry") return true;
    return false;
  };
  EXPECT_TRUE(somnara::testing::wait_until(has_cry, 30)) << "no cry event was stored";
  // The same event is counted in the sleep tracker's hourly log, one minute per crying event.
  Record totals;
  EXPECT_TRUE(somnara::testing::wait_until([&] {
    totals = get_value(read_json_file(home / "daily_delta_log.json").value, "daily_totals");
    return get_int(totals, "crying_count", 0) >= 1;
  }, 10)) << totals.dump();
  EXPECT_EQ(get_double(totals, "crying_minutes", 0), static_cast<double>(get_int(totals, "crying_count", 0)));
  c->signal(SIGTERM);
  ASSERT_TRUE(c->wait_for(20));
  EXPECT_EQ(c->exit_status(), 0);
  JsonRead r = read_json_file(log);
  ASSERT_TRUE(r.ok());
  const Record& cry = r.value[0];
  EXPECT_EQ(cry["type"], "cry");
  EXPECT_NE(cry["message"].get<std::string>().find("Bé đang khóc: Khóc duy trì"), std::string::npos) << cry.dump();
  EXPECT_EQ(cry["extra"]["top_label"], "Bé đang khóc dồn dập") << cry.dump();
}
