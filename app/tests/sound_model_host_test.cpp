// The host program with the audio-event model that ships in models/, installed the way scripts/run
// installs it: a crying baby reaches the family, adults talking beside the crib and a quiet room
// raise nothing, and the status reports what the model heard.
#include "common/http_client.hpp"
#include "common/json_file.hpp"
#include "common/process.hpp"
#include "common/wav.hpp"

#include "testing/fake_http.hpp"
#include "testing/support.hpp"
#include "testing/torchscript.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <set>
#include <thread>

using namespace somnara;
using somnara::testing::TempDir;
namespace fs = std::filesystem;

namespace {

class ShippedSoundModel : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path model = somnara::testing::source_dir() / "models" / "yamnet.pt";
    ASSERT_TRUE(fs::exists(model)) << model;
    fs::create_directories(home / "models");
    fs::copy_file(model, home / "models" / "yamnet.pt");
    // A pose network that sees nobody: the camera side exists (a camera that cannot be opened), so
    // a cry has its four-tile picture and may go to Telegram.
    somnara::testing::save_torchscript_module(home / "models" / "yolov8n-pose.pt", "PoseNet",
                                              "def forward(self, x):\n    return torch.zeros(1, 56, 1)\n");
    bot.on_json("POST", "/bot.*", Record{{"ok", true}, {"result", Record{{"message_id", 1}}}});
  }
  void TearDown() override {
    if (!host) return;
    host->signal(SIGTERM);
    EXPECT_TRUE(host->wait_for(somnara::testing::scaled(20)));
    EXPECT_EQ(host->exit_status(), 0);
  }

  void start(const fs::path& wav) {
    ASSERT_FALSE(write_json_atomic(home / "config.json",
                                   somnara::testing::offline_settings(Record{{"web_port", port},
                                                                             {"sound_alert_on_mac", false},
                                                                             {"record_on_event", false},
                                                                             {"camera_index", 63},
                                                                             {"telegram_enabled", true},
                                                                             {"telegram_bot_token", "123456:TEST"},
                                                                             {"telegram_chat_id", "7"},
                                                                             {"telegram_api_base_url", bot.base_url()}}),
                                   2, 0600));
    std::string err;
    host = ChildProcess::spawn({somnara::testing::host_binary(), "--home", home.string()},
                               {.extra_env = {"SOMNARA_AUDIO_WAV=" + wav.string()}}, &err);
    ASSERT_TRUE(host) << err;
  }

  // The detector's part of the status, or null while the program does not answer.
  Record audio_status() const {
    const HttpResponse r = http_get("http://127.0.0.1:" + std::to_string(port) + "/api/status");
    if (r.status != 200) return nullptr;
    const Record status = Record::parse(r.body, nullptr, false);
    return status.is_object() && status.contains("audio") ? status["audio"] : Record(nullptr);
  }

  std::vector<Record> events() const {
    JsonRead r = read_json_file(home / "health_events.json");
    return r.ok() && r.value.is_array() ? std::vector<Record>(r.value.begin(), r.value.end()) : std::vector<Record>{};
  }

  TempDir dir;
  fs::path home = dir / "home";
  int port = somnara::testing::free_port();
  somnara::testing::FakeHttpService bot;
  std::unique_ptr<ChildProcess> host;
};

// Sentences spoken by espeak-ng, at the microphone's rate, one after another with a short pause.
std::vector<float> spoken(const std::vector<std::pair<std::string, std::string>>& sentences, const fs::path& work,
                          std::string& why) {
  std::vector<float> out;
  for (size_t i = 0; i < sentences.size(); ++i) {
    const fs::path raw = work / ("s" + std::to_string(i) + ".wav");
    const fs::path pcm = work / ("s" + std::to_string(i) + "-16k.wav");
    const ProcessResult say =
        run_process({.argv = {"espeak-ng", "-v", sentences[i].first, "-w", raw.string(), sentences[i].second},
                     .timeout_s = somnara::testing::scaled(30)});
    const ProcessResult resample =
        say.success() ? run_process({.argv = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", raw.string(), "-ac", "1",
                                              "-ar", "16000", "-c:a", "pcm_s16le", pcm.string()},
                                     .timeout_s = somnara::testing::scaled(30)})
                      : say;
    if (!resample.success()) {
      why = "espeak-ng or ffmpeg failed: " + resample.error + resample.err;
      return {};
    }
    const WavAudio wav = read_wav_file(pcm);
    out.insert(out.end(), wav.samples.begin(), wav.samples.end());
    out.resize(out.size() + 8000, 0.0f);
  }
  return out;
}

}  // namespace

// The synthetic infant cry becomes a stored cry event and a Telegram alert with its picture, and the
// status says what the model heard: crying, with its probability.
TEST_F(ShippedSoundModel, ACryReachesTheFamily) {
  const fs::path cry = somnara::testing::shared_dir() / "models" / "sounds" / "synthetic_infant_cry.wav";
  if (!fs::exists(cry)) GTEST_SKIP() << "no " << cry;
  start(cry);
  Record heard;
  // Without a Gemini key the crying must have lasted 6 s when the detector asks, which it does after
  // 3-4 s of crying and then every 15 s: the alarm comes about 19 s after the crying began.
  ASSERT_TRUE(somnara::testing::wait_until(
      [&] {
        for (const auto& r : bot.requests_matching(".*/sendPhoto"))
          if (r.field("caption").find("[CẢNH BÁO BÉ KHÓC]") != std::string::npos) return true;
        heard = audio_status();
        return false;
      },
      60))
      << "no cry alarm reached the Bot API; last status: " << heard.dump();
  const auto sent = bot.requests_matching(".*/sendPhoto");
  EXPECT_EQ(sent.front().field("chat_id"), "7");
  EXPECT_GT(sent.front().parts.count("photo"), 0u);

  std::vector<Record> cries;
  for (const auto& e : events())
    if (e.value("type", "") == "cry") cries.push_back(e);
  ASSERT_EQ(cries.size(), 1u);
  EXPECT_EQ(cries[0]["extra"]["top_label"], "Bé đang khóc dồn dập") << cries[0].dump();
  EXPECT_GT(cries[0]["extra"]["infant_cry"].get<double>(), 0.14) << cries[0].dump();
  for (const auto& e : events()) EXPECT_NE(e.value("type", ""), "choke") << e.dump();

  const Record a = audio_status();
  ASSERT_TRUE(a.is_object());
  EXPECT_TRUE(a["classifier_error"].is_null()) << a.dump();
  EXPECT_EQ(a["top_sound"], "Bé đang khóc dồn dập") << a.dump();
  EXPECT_TRUE(a["is_crying"].get<bool>()) << a.dump();
  EXPECT_GE(a["cry_probability"].get<double>(), 30.0) << a.dump();
  EXPECT_GT(a["continuous_cry_seconds"].get<double>(), 4.0) << a.dump();
}

// No camera picture (the camera cannot be opened): the synthetic cough still reaches the family,
// its cough and choke alarms as text that says no camera picture was available.
TEST_F(ShippedSoundModel, CoughAndChokeWithoutACameraReachTheFamilyAsText) {
  const fs::path cough = somnara::testing::shared_dir() / "models" / "sounds" / "synthetic_cough.wav";
  if (!fs::exists(cough)) GTEST_SKIP() << "no " << cough;
  start(cough);
  const std::pair<const char*, const char*> alarms[] = {{"cough", "[CẢNH BÁO: BÉ HO]"},
                                                        {"choke", "[CẢNH BÁO KHẨN: NGUY CƠ SẶC SỮA / ỌC TRỚ]"}};
  auto text_of = [&](const char* header) {
    for (const auto& r : bot.requests_matching(".*/sendMessage"))
      if (r.param("text").find(header) != std::string::npos) return r.param("text");
    return std::string();
  };
  for (const auto& [type, header] : alarms) {
    SCOPED_TRACE(type);
    ASSERT_TRUE(somnara::testing::wait_until([&] { return !text_of(header).empty(); }, 60))
        << "no " << type << " alarm reached the Bot API; events: " << Record(events()).dump();
    const std::string text = text_of(header);
    EXPECT_NE(text.find("Không có ảnh từ camera cho cảnh báo này"), std::string::npos) << text;
    bool stored = false;
    for (const auto& e : events()) stored = stored || (e.value("type", "") == type && e["snapshot_url"].is_null());
    EXPECT_TRUE(stored) << Record(events()).dump();
  }
  EXPECT_TRUE(bot.requests_matching(".*/sendPhoto").empty()) << "there was no picture to send";
  for (const auto& r : bot.requests_matching(".*/sendMessage")) EXPECT_EQ(r.param("chat_id"), "7");
}

// Parents talking beside the crib, then the room falls quiet: the model names both, and nothing is
// stored or sent for a whole round of the recording after that.
TEST_F(ShippedSoundModel, TalkAndQuietRaiseNothing) {
  if (find_executable("espeak-ng").empty()) GTEST_SKIP() << "espeak-ng is not installed (scripts/install-deps)";
  std::string why;
  std::vector<float> sound = spoken({{"vi", "Em ơi, con ngủ chưa? Hôm nay con bú được bao nhiêu rồi?"},
                                     {"vi+f3", "Con bú hết một trăm hai mươi mi li lúc tám giờ, rồi ngủ ngay."},
                                     {"vi-vn-x-south", "Để anh đi pha sữa, em nghỉ một lát đi."}},
                                    dir.path(), why);
  ASSERT_FALSE(sound.empty()) << why;
  const size_t talk = sound.size();
  const std::vector<float> room = somnara::testing::noise_block(0.001, 16000 * 6, 3);  // under the level gate
  sound.insert(sound.end(), room.begin(), room.end());
  ASSERT_TRUE(somnara::testing::write_wav(dir / "room.wav", sound));
  const double round_s = static_cast<double>(sound.size()) / 16000.0;
  ASSERT_GT(static_cast<double>(talk) / 16000.0, 6.0);
  start(dir / "room.wav");

  std::set<std::string> labels;
  auto look = [&] {
    const Record a = audio_status();
    if (!a.is_object()) return;
    EXPECT_TRUE(a["classifier_error"].is_null()) << a.dump();
    EXPECT_FALSE(a.value("is_crying", false)) << a.dump();
    labels.insert(a.value("top_sound", ""));
  };
  auto heard = [&](const std::string& label) {
    look();
    return labels.count(label) > 0;
  };
  ASSERT_TRUE(somnara::testing::wait_until([&] { return heard("Tiếng trò chuyện"); }, 60)) << "the talk was not named";
  ASSERT_TRUE(somnara::testing::wait_until([&] { return heard("Yên tĩnh"); }, 2 * round_s)) << "the quiet was not named";
  // One more whole round: a wait that shows nothing happens, so it does not scale.
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(round_s + 1.0);
  while (std::chrono::steady_clock::now() < end) {
    look();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  for (const auto& e : events()) ADD_FAILURE() << "stored: " << e.dump();
  for (const auto& r : bot.requests())
    EXPECT_EQ(r.path.find("/send"), std::string::npos) << r.path << " " << r.field("caption") << r.field("text");
}
