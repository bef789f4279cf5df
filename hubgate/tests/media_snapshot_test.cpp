// The snapshot button over real connections: a real tracker (stand-in pose model) holding the
// frames, the real verifier against a scripted Gemini, the real alert desk against a fake Bot API,
// the cloud copy into a test folder.
#include "alarmdesk/alarm_desk.hpp"
#include "alarmdesk/sound_player.hpp"
#include "common/clock.hpp"
#include "common/json_file.hpp"
#include "cribeye/vision_tracker.hpp"
#include "fake_gemini.hpp"
#include "hubgate/app.hpp"
#include "lullbox/lull_box.hpp"
#include "raw_http.hpp"
#include "web_fixture.hpp"
#include "secondlook/gemini_hybrid_verifier.hpp"
#include "testing/fake_http.hpp"
#include "testing/read_only_dir.hpp"
#include "testing/support.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

using namespace somnara;
using namespace somnara::testing;

namespace {

const std::string kDay = "2026-12-12";
const std::string kStem = "moment_20261212_140327";
const std::string kCaption = "Khoảnh khắc kỷ niệm của bé (14:03:27)";

class Silent final : public SoundPlayer {
 public:
  void play(AlertSound) override {}
};

cv::Mat noise(int seed) {
  cv::Mat m(240, 320, CV_8UC3);
  cv::RNG rng(seed);
  rng.fill(m, cv::RNG::UNIFORM, 0, 255);
  return m;
}

// A Gemini answer that can be held back until the test lets it go.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = true;
  void close() {
    std::lock_guard<std::mutex> l(m);
    open = false;
  }
  void release() {
    {
      std::lock_guard<std::mutex> l(m);
      open = true;
    }
    cv.notify_all();
  }
  void pass() {
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [this] { return open; });
  }
};

enum class Verifier { none, ready, not_ready };

class SnapshotRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    home = dir / "home";
    fs::create_directories(home);
    clock = std::make_shared<ManualClock>(local_epoch(2026, 12, 12, 14, 3, 27));
    bot.on_json("POST", "/bot[^/]+/send.*", {{"ok", true}, {"result", {{"message_id", 1}}}});
    gemini.set_all([this](const RecordedRequest&) {
      gate.pass();
      return FakeResponse::json(gemini_answer(answer.dump()));
    });
  }
  void start(Verifier v, bool with_tracker = true, Record extra = Record::object(), bool with_player = false) {
    Record cfg{{"access_key", kKey},
               {"telegram_enabled", true},
               {"telegram_bot_token", kToken},
               {"telegram_chat_id", "111"},
               {"gemini_api_key", kGeminiKey},
               {"gemini_api_base_url", gemini.service.base_url()}};
    if (v == Verifier::not_ready) cfg["gemini_enabled"] = false;
    for (auto& [k, val] : extra.items()) cfg[k] = val;
    std::ofstream(home / "config.json") << cfg.dump(2);
    desk = std::make_shared<AlarmDesk>(cfg, home,
                                       AlarmDeskOptions{.clock = clock,
                                                        .telegram_api_base = bot.base_url(),
                                                        .sound_player = std::make_shared<Silent>(),
                                                        .start_bot_thread = false});
    if (v != Verifier::none) verifier = std::make_shared<GeminiHybridVerifier>(cfg, home, quiet_options(clock));
    if (with_tracker) {
      fs::create_directories(home / "models");
      std::ofstream(home / "models" / "yolov8n-pose.pt") << "stand-in";
      VisionRuntime runtime;
      runtime.pose_loader = [](const fs::path&, const std::string&) { return std::make_unique<StandInPose>(); };
      tracker = std::make_shared<VisionTracker>(
          VisionTrackerSettings{.width = 320, .height = 240}, home,
          VisionCallbacks{}, VisionCollaborators{}, std::move(runtime));
    }
    if (with_player) {
      fs::create_directories(home / "music");
      ASSERT_TRUE(write_wav(home / "music" / "Tieng_on_trang_White_Noise.wav", sine_block(440, 0.5, 16000)));
      box = std::make_shared<LullBox>(LullBoxOptions{
          .music_dir = home / "music",
          .make_sink = [] { return std::make_unique<NullSink>(system_clock()); },
          .audio_output = true});
    }
    app = create_app({.vision_tracker = tracker,
                      .alarmdesk = desk,
                      .lullbox = box,
                      .config_path = home / "config.json",
                      .secondlook = verifier,
                      .access = {.clock = clock, .machine_id = "test-machine"},
                      .config_pause = [](double) {}});
    port = app->start("127.0.0.1", 0);
    ASSERT_GT(port, 0);
  }
  void TearDown() override {
    gate.release();
    if (app) app->stop();
    if (box) box->stop();
    if (desk) desk->stop();
    if (verifier) verifier->stop();
  }
  RawResponse snap(std::vector<std::string> headers = {}) { return raw_http(port, "POST", "/api/take-snapshot", headers); }
  Record get(const std::string& target) { return Record::parse(raw_http(port, "GET", target).body, nullptr, false); }
  Record moment(const std::string& rel) {
    for (const Record& m : get("/api/moments"))
      if (m["filename"] == rel) return m;
    return nullptr;
  }
  std::vector<Record> manual_events() {
    std::vector<Record> out;
    for (const Record& e : get("/api/events"))
      if (e["type"] == "manual") out.push_back(e);
    return out;
  }
  bool background_done() { return wait_until([&] { return app->context().jobs->running() == 0; }); }
  Record stored_meta() {
    JsonRead r = read_json_file(home / "moments" / "moments_meta.json");
    return r.ok() ? r.value : Record(nullptr);
  }

  TempDir dir;
  fs::path home;
  std::shared_ptr<ManualClock> clock;
  // Before the fakes: a held Gemini handler still reads them while the fake shuts down.
  Gate gate;
  Record answer{{"baby_present", true}, {"no_dominant_adults", true}, {"aesthetic_score", 7},
                {"approved", false},    {"caption_vi", "Bé cười với mẹ"}};
  FakeHttpService bot;
  FakeGemini gemini;
  std::shared_ptr<AlarmDesk> desk;
  std::shared_ptr<GeminiHybridVerifier> verifier;
  std::shared_ptr<VisionTracker> tracker;
  std::shared_ptr<LullBox> box;
  std::unique_ptr<App> app;
  int port = 0;
};

// The answer comes before the judgement: the gallery first shows the provisional entry, then the
// verdict; the "manual" event follows with the verdict's caption and its photo reaches Telegram.
TEST_F(SnapshotRoute, StoresThePhotoAtOnceAndTheVerdictAfterwards) {
  start(Verifier::ready);
  const cv::Mat raw = noise(1);
  tracker->_publish_frames(raw, noise(2));
  gate.close();

  RawResponse r = snap();
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string rel = kDay + "/" + kStem + ".jpg";
  EXPECT_EQ(Record::parse(r.body, nullptr, false).dump(), Record({{"success", true},
                            {"filename", rel},
                            {"url", "/api/moments/" + rel},
                            {"caption_vi", kCaption},
                            {"checked_by_gemini", false},
                            {"auto_cropped", false}})
                        .dump());
  // The raw frame, encoded once, in both folders.
  const std::string bytes = read_text_file(home / "moments" / rel).data;
  EXPECT_EQ(bytes, jpeg_of(raw));
  EXPECT_EQ(read_text_file(home / "snapshots" / rel).data, bytes);

  Record m = moment(rel);
  EXPECT_EQ(m["caption_vi"], kCaption);
  EXPECT_EQ(m["aesthetic_score"], 9);
  EXPECT_EQ(m["has_other_person"], true);
  EXPECT_EQ(m["checked_by_gemini"], false);
  EXPECT_TRUE(manual_events().empty());

  gate.release();
  ASSERT_TRUE(background_done());
  m = moment(rel);
  EXPECT_EQ(m["caption_vi"], "Bé cười với mẹ");
  EXPECT_EQ(m["aesthetic_score"], 8);  // a photo the parents chose scores at least 8
  EXPECT_EQ(m["has_other_person"], false);
  EXPECT_EQ(m["checked_by_gemini"], true);
  // The dated entry keeps the provisional values; the verdict goes under the bare name only.
  Record meta = stored_meta();
  EXPECT_EQ(meta[rel]["caption_vi"], kCaption);
  EXPECT_EQ(meta[rel]["checked_by_gemini"], false);
  EXPECT_EQ(meta[kStem + ".jpg"]["caption_vi"], "Bé cười với mẹ");

  std::vector<Record> events = manual_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["message"], "Bé cười với mẹ");
  EXPECT_EQ(events[0]["snapshot_url"], "/api/snapshots/" + kDay + "/20261212_140327_manual.jpg");
  ASSERT_TRUE(bot.wait_for_requests(1));
  auto photos = bot.requests_matching("/bot[^/]+/sendPhoto");
  ASSERT_EQ(photos.size(), 1u);
  EXPECT_NE(photos[0].field("caption").find("Bé cười với mẹ"), std::string::npos);
}

// Without a ready verifier the provisional entry stays and nothing is announced; without any
// verifier nothing is stored about the photo at all. The cloud copy is made either way.
TEST_F(SnapshotRoute, WithoutAReadyVerifierNothingIsJudgedOrAnnounced) {
  struct Case {
    Verifier verifier;
    const char* caption;
    Record score;
  };
  for (const Case& c : {Case{Verifier::not_ready, kCaption.c_str(), 9},
                        Case{Verifier::none, "Khoảnh khắc đáng yêu của bé", nullptr}}) {
    SCOPED_TRACE(static_cast<int>(c.verifier));
    TearDown();
    app.reset();
    verifier.reset();
    tracker.reset();
    fs::remove_all(home);
    fs::create_directories(home);
    const fs::path drive = dir / ("drive" + std::to_string(static_cast<int>(c.verifier)));
    fs::create_directories(drive);
    start(c.verifier, true, Record{{"google_drive_enabled", true}, {"google_drive_path", drive.string()}});
    tracker->_publish_frames(noise(3), noise(4));

    RawResponse r = snap();
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_TRUE(background_done());
    const std::string rel = kDay + "/" + kStem + ".jpg";
    Record m = moment(rel);
    EXPECT_EQ(m["caption_vi"], c.caption);
    EXPECT_EQ(m["aesthetic_score"], c.score);
    EXPECT_EQ(m["checked_by_gemini"], false);
    EXPECT_EQ(fs::exists(home / "moments" / "moments_meta.json"), c.verifier != Verifier::none);
    EXPECT_TRUE(manual_events().empty());
    EXPECT_EQ(gemini.service.request_count(), 0u);
    EXPECT_EQ(bot.request_count(), 0u);

    size_t copies = 0;
    for (const auto& e : fs::recursive_directory_iterator(drive / "Somnara_Moments"))
      if (e.is_regular_file() && e.path().extension() == ".jpg") ++copies;
    EXPECT_EQ(copies, 1u);
  }
}

// What the verdict says about the caption reaches the gallery and the event unchanged, an empty
// one too; a rejecting verdict still keeps the photo the parents took.
TEST_F(SnapshotRoute, TheVerdictsCaptionIsTakenAsItIs) {
  start(Verifier::ready);
  tracker->_publish_frames(noise(5), cv::Mat());
  struct Case {
    Record answer;
    std::string caption;
  };
  const std::vector<Case> cases = {
      {Record{{"approved", false}, {"privacy_safe", false}, {"caption_vi", "Bé ngủ ngon"}}, "Bé ngủ ngon"},
      {Record{{"caption_vi", ""}}, ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    answer = cases[i].answer;
    clock->advance(60);
    Record reply = Record::parse(snap().body, nullptr, false);
    ASSERT_EQ(reply["success"], true);
    ASSERT_TRUE(background_done());
    const std::string rel = reply["filename"];
    EXPECT_TRUE(fs::exists(home / "moments" / rel));
    EXPECT_EQ(moment(rel)["caption_vi"], cases[i].caption);
    std::vector<Record> events = manual_events();
    ASSERT_EQ(events.size(), i + 1);
    EXPECT_EQ(events[0]["message"], cases[i].caption);
  }
}

// A Gemini request that fails is no judgement: the provisional entry keeps its caption, nothing is
// announced, and the failure is printed.
TEST_F(SnapshotRoute, AFailedJudgementKeepsTheProvisionalEntryAndRaisesNoEvent) {
  start(Verifier::ready);
  tracker->_publish_frames(noise(13), noise(14));
  gemini.set_all([](const RecordedRequest&) { return FakeResponse::json({{"error", "overloaded"}}, 503); });
  ::testing::internal::CaptureStdout();
  Record reply = Record::parse(snap().body, nullptr, false);
  ASSERT_EQ(reply["success"], true);
  ASSERT_TRUE(background_done());
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[Snapshot BG] Lỗi xử lý nền: "), std::string::npos) << out;
  EXPECT_GE(gemini.service.request_count(), 1u);
  const std::string rel = reply["filename"];
  Record m = moment(rel);
  EXPECT_EQ(m["caption_vi"], kCaption);
  EXPECT_EQ(m["checked_by_gemini"], false);
  EXPECT_EQ(stored_meta()[kStem + ".jpg"]["caption_vi"], kCaption);
  EXPECT_TRUE(manual_events().empty());
  EXPECT_EQ(bot.request_count(), 0u);
}

// Photos of the same second never replace one another, even when taken at once.
TEST_F(SnapshotRoute, PhotosOfTheSameSecondAllKeepTheirOwnFiles) {
  start(Verifier::not_ready);
  tracker->_publish_frames(noise(6), noise(7));
  std::vector<std::string> names(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (size_t k = 0; k < 2; ++k) names[t * 2 + k] = Record::parse(snap().body, nullptr, false).value("filename", "");
    });
  for (auto& t : threads) t.join();
  ASSERT_TRUE(background_done());

  std::set<std::string> distinct(names.begin(), names.end());
  EXPECT_EQ(distinct.size(), 8u);
  EXPECT_TRUE(distinct.count(kDay + "/" + kStem + ".jpg"));
  EXPECT_TRUE(distinct.count(kDay + "/" + kStem + "_2.jpg"));
  Record meta = stored_meta();
  for (const std::string& rel : distinct) {
    EXPECT_TRUE(fs::exists(home / "moments" / rel)) << rel;
    EXPECT_TRUE(fs::exists(home / "snapshots" / rel)) << rel;
    EXPECT_TRUE(meta.contains(rel)) << rel;
    EXPECT_TRUE(meta.contains(fs::path(rel).filename().string())) << rel;
  }
}

// Snapshots beside music requests while a track plays: every request is answered and every photo
// kept.
TEST_F(SnapshotRoute, SnapshotsAndMusicRequestsAtOnceWhileATrackPlays) {
  start(Verifier::not_ready, true, Record::object(), /*with_player=*/true);
  tracker->_publish_frames(noise(11), noise(12));
  ASSERT_EQ(raw_http(port, "POST", "/api/music/play", {"Content-Type: application/json"}, "{}").status, 200);
  std::vector<std::string> names(6);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (size_t t = 0; t < 2; ++t)
    threads.emplace_back([&, t] {
      for (size_t k = 0; k < 3; ++k) {
        RawResponse r = snap();
        if (r.status != 200) ++failures;
        names[t * 3 + k] = Record::parse(r.body, nullptr, false).value("filename", "");
      }
    });
  threads.emplace_back([&] {
    for (int k = 0; k < 3; ++k) {
      if (raw_http(port, "GET", "/api/music/list").status != 200) ++failures;
      if (raw_http(port, "POST", "/api/music/config", {"Content-Type: application/json"},
                   R"({"max_volume_pct": 40})").status != 200)
        ++failures;
    }
  });
  for (auto& t : threads) t.join();
  ASSERT_TRUE(background_done());
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 6u);
  EXPECT_EQ(get("/api/moments").size(), 6u);
  EXPECT_TRUE(box->get_status().is_playing);
}

// A photo that could not be stored is reported as such: no metadata, no judgement, and no half
// of the pair left behind.
TEST_F(SnapshotRoute, AFailedWriteAnswersAnErrorAndLeavesNothing) {
  start(Verifier::ready);
  tracker->_publish_frames(noise(8), noise(8));
  for (const char* blocked : {"moments", "snapshots"}) {
    SCOPED_TRACE(blocked);
    const fs::path day = home / blocked / kDay;
    fs::remove_all(home / "moments" / kDay);
    fs::remove_all(home / "snapshots" / kDay);
    fs::create_directories(day.parent_path());
    std::ofstream(day) << "a file where the day folder belongs";

    RawResponse r = snap();
    EXPECT_EQ(r.status, 500);
    Record reply = Record::parse(r.body, nullptr, false);
    EXPECT_EQ(reply["success"], false);
    EXPECT_EQ(reply["error"].get<std::string>().rfind("Không lưu được ảnh: ", 0), 0u) << r.body;
    ASSERT_TRUE(background_done());
    EXPECT_TRUE(get("/api/moments").empty());
    EXPECT_FALSE(fs::exists(home / "moments" / "moments_meta.json"));
    fs::remove(day);
  }
  // A day folder that cannot take the copy (the photo itself was written first).
  fs::create_directories(home / "snapshots" / kDay / (kStem + ".jpg") / "x");
  RawResponse r = snap();
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_FALSE(fs::exists(home / "moments" / kDay / (kStem + ".jpg")));
  ASSERT_TRUE(background_done());
  EXPECT_EQ(gemini.service.request_count(), 0u);
  EXPECT_TRUE(manual_events().empty());
}

// The day folders take the photo but the gallery's caption file cannot be written (a full or
// read-only moments folder): the photo is not answered as saved, and neither copy stays behind.
TEST_F(SnapshotRoute, APhotoWhoseCaptionCannotBeKeptIsRefused) {
  start(Verifier::ready);
  tracker->_publish_frames(noise(9), noise(9));
  fs::create_directories(home / "moments" / kDay);
  fs::create_directories(home / "snapshots" / kDay);
  {
    ReadOnlyDir locked(home / "moments");
    if (!locked.active()) GTEST_SKIP() << "the folder cannot be made read-only here";
    RawResponse r = snap();
    EXPECT_EQ(r.status, 500) << r.body;
    Record reply = Record::parse(r.body, nullptr, false);
    EXPECT_EQ(reply["success"], false);
    EXPECT_EQ(reply["error"].get<std::string>().rfind("Không lưu được ảnh: ", 0), 0u) << r.body;
  }
  ASSERT_TRUE(background_done());
  EXPECT_TRUE(fs::is_empty(home / "moments" / kDay));
  EXPECT_TRUE(fs::is_empty(home / "snapshots" / kDay));
  EXPECT_TRUE(get("/api/moments").empty());
  EXPECT_EQ(gemini.service.request_count(), 0u);
}

// The frame comes from the tracker, raw first; no frame (or no tracker) is the camera's error.
TEST_F(SnapshotRoute, TheFrameIsTheTrackersNewest) {
  const std::string no_frame =
      Record{{"success", false}, {"error", "Không lấy được khung hình từ camera"}}.dump();
  start(Verifier::none, /*with_tracker=*/false);
  RawResponse r = snap();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Record::parse(r.body, nullptr, false).dump(), no_frame);
  TearDown();

  start(Verifier::none);
  r = snap();
  EXPECT_EQ(Record::parse(r.body, nullptr, false).dump(), no_frame);
  EXPECT_FALSE(fs::exists(home / "moments" / kDay));
  EXPECT_FALSE(fs::exists(home / "snapshots" / kDay));

  const cv::Mat annotated = noise(9);
  tracker->_publish_frames(cv::Mat(), annotated);
  Record reply = Record::parse(snap().body, nullptr, false);
  ASSERT_EQ(reply["success"], true);
  EXPECT_EQ(read_text_file(home / "moments" / reply["filename"].get<std::string>()).data, jpeg_of(annotated));

  // The camera is lost: the reconnecting placeholder is no photo of the baby. The no-frame answer,
  // and nothing stored beside the one photo.
  tracker->_publish_placeholder();
  r = snap();
  EXPECT_EQ(Record::parse(r.body, nullptr, false).dump(), no_frame);
  const auto files_in = [](const fs::path& d) {
    return std::distance(fs::directory_iterator(d), fs::directory_iterator());
  };
  EXPECT_EQ(files_in(home / "moments" / kDay), 1);
  EXPECT_EQ(files_in(home / "snapshots" / kDay), 1);

  // Guarded like every media row: a relayed caller without the key is refused.
  r = snap({"X-Forwarded-For: 203.0.113.5"});
  EXPECT_EQ(r.status, 401);
}

// Stopping the application abandons a judgement in flight: nothing is stored or announced after.
TEST_F(SnapshotRoute, StoppingAbandonsAJudgementInFlight) {
  start(Verifier::ready);
  tracker->_publish_frames(noise(10), noise(10));
  gate.close();
  ASSERT_EQ(snap().status, 200);
  ASSERT_TRUE(gemini.service.wait_for_requests(1));
  app->stop();
  EXPECT_EQ(app->context().jobs->running(), 0u);
  gate.release();
  Record meta = stored_meta();
  EXPECT_EQ(meta[kStem + ".jpg"]["caption_vi"], kCaption);
  EXPECT_EQ(meta[kStem + ".jpg"]["checked_by_gemini"], false);
  EXPECT_TRUE(desk->get_events().empty());
}

}  // namespace
