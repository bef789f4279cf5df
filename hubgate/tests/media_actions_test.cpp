// The action rows on media over real connections: the lullaby player's rows with the stored
// settings, track uploads, the montage of chosen moments and Telegram sends to a fake Bot API.
#include "alarmdesk/alarm_desk.hpp"
#include "clipvault/clip_vault.hpp"
#include "common/config_store.hpp"
#include "common/json_file.hpp"
#include "hubgate/app.hpp"
#include "lullbox/lull_box.hpp"
#include "raw_http.hpp"
#include "web_fixture.hpp"
#include "testing/fake_http.hpp"
#include "testing/support.hpp"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <set>
#include <thread>

using namespace somnara;
using namespace somnara::testing;

namespace {

std::string multipart(const std::vector<std::tuple<std::string, std::string, std::string>>& parts,
                      const std::string& boundary) {
  std::string body;
  for (const auto& [field, filename, content] : parts) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" + filename +
            "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n";
  }
  return body + "--" + boundary + "--\r\n";
}

class ActionRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    home = dir / "home";
    cfg = Record{{"access_key", kKey},
                 {"language", "vi"},
                 {"telegram_enabled", true},
                 {"telegram_bot_token", kToken},
                 {"telegram_chat_id", "111"},
                 {"lullaby_max_volume", 0.6},
                 {"cry_threshold", 0.6}};
    dir.write("home/config.json", dump_pretty(cfg));
    api.on_json("POST", "/bot[^/]+/sendVideo", {{"ok", true}, {"result", {{"message_id", 1}}}});
    desk = std::make_shared<AlarmDesk>(cfg, home,
                                       AlarmDeskOptions{.telegram_api_base = api.base_url(), .start_bot_thread = false});
    vault = std::make_shared<ClipVault>(Record::object(), home);
    box = std::make_shared<LullBox>(LullBoxOptions{
        .music_dir = home / "music",
        .make_sink = [] { return std::make_unique<NullSink>(system_clock()); },
        .audio_output = true});
    ASSERT_TRUE(write_wav(home / "music" / "Tieng_on_trang_White_Noise.wav", sine_block(440, 0.5, 16000)));
    app = create_app({.alarmdesk = desk,
                      .clipvault = vault,
                      .lullbox = box,
                      .config_path = home / "config.json",
                      .access = {.machine_id = "test-machine"},
                      .config_pause = [](double) {}});
    port = app->start("127.0.0.1", 0);
    ASSERT_GT(port, 0);
  }
  void TearDown() override {
    if (app) app->stop();
    if (box) box->stop();
    if (desk) desk->stop();
    if (vault) vault->stop();
  }
  // These routes start players and converters, which a busy machine slows: the same room as raw_http's.
  RawResponse call(const std::string& method, const std::string& target, const std::string& body = {},
                   std::vector<std::string> headers = {}, double timeout_s = 30) {
    if (!body.empty() && headers.empty()) headers.push_back("Content-Type: application/json");
    return raw_http(port, method, target, headers, body, timeout_s);
  }
  Record json(const RawResponse& r) { return Record::parse(r.body, nullptr, false); }
  Record stored() { return ConfigStore::load(home / "config.json").config; }
  std::string config_text() { return read_text_file(home / "config.json").data; }
  RawResponse upload(const std::vector<std::tuple<std::string, std::string, std::string>>& parts) {
    return call("POST", "/api/music/upload", multipart(parts, "XyZb0undary"),
                {"Content-Type: multipart/form-data; boundary=XyZb0undary"});
  }
  std::vector<std::string> playlist_names(const Record& list) {
    std::vector<std::string> names;
    for (const Record& e : list) names.push_back(e["filename"]);
    return names;
  }

  TempDir dir;
  fs::path home;
  Record cfg;
  FakeHttpService api;
  std::shared_ptr<AlarmDesk> desk;
  std::shared_ptr<ClipVault> vault;
  std::shared_ptr<LullBox> box;
  std::unique_ptr<App> app;
  int port = 0;
};

TEST_F(ActionRoutes, UploadsKeepOnlyTracksThePlaylistCanShow) {
  std::string wav = read_text_file(home / "music" / "Tieng_on_trang_White_Noise.wav").data;
  RawResponse r = upload({{"files", "night song.wav", wav},
                          {"files", "a/b.mp3", "mp3 bytes"},
                          {"files", "x.txt", "text"},
                          {"files", ".hidden.wav", wav},
                          {"files", "..\\..\\evil.wav", wav},
                          {"file", "", "no name"}});
  ASSERT_EQ(r.status, 200) << r.body;
  Record answer = json(r);
  EXPECT_EQ(answer["success"], true);
  EXPECT_EQ(answer["uploaded"], Record::array({"night_song.wav", "b.mp3", "evil.wav"}));
  auto names = playlist_names(answer["playlist"]);
  for (const char* n : {"night_song.wav", "b.mp3", "evil.wav"})
    EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
  EXPECT_EQ(read_text_file(home / "music" / "night_song.wav").data, wav);
  for (const auto& e : fs::directory_iterator(home / "music"))
    EXPECT_NE(e.path().filename().string()[0], '.') << "no temporary or hidden file left: " << e.path();
  EXPECT_FALSE(fs::exists(home / "evil.wav"));
  EXPECT_FALSE(fs::exists(dir / "evil.wav"));

  r = upload({});
  EXPECT_EQ(json(r)["uploaded"], Record::array());
}

TEST_F(ActionRoutes, AnUploadNamedBeyondWhatTheFolderHoldsOrNotInUtf8StoresNothing) {
  const std::string wav = read_text_file(home / "music" / "Tieng_on_trang_White_Noise.wav").data;
  const std::string vietnamese = "Ru_con_ng\xe1\xbb\xa7.wav";  // "ngủ": multi-byte, but valid
  struct Case {
    std::string name;
    const char* says;  // in the refusal
  } cases[] = {
      {std::string(296, 'a') + ".wav", "quá dài"},
      {std::string(4996, 'b') + ".wav", "quá dài"},
      {"dir/" + std::string(240, 'c') + ".wav", "quá dài"},
      {"bad_\xff\xfe_name.wav", "UTF-8"},
      {"half_\xe1\xbb.wav", "UTF-8"},
  };
  for (const auto& c : cases) {
    RawResponse r = upload({{"files", "fine.wav", wav}, {"files", c.name, wav}});
    EXPECT_EQ(r.status, 400) << c.name.size();
    EXPECT_EQ(json(r)["success"], false);
    EXPECT_NE(json(r)["error"].get<std::string>().find(c.says), std::string::npos) << r.body;
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(home / "music")) files.push_back(e.path().filename().string());
    EXPECT_EQ(files, std::vector<std::string>{"Tieng_on_trang_White_Noise.wav"}) << "nothing stored, not even fine.wav";
  }
  // The longest name that can be stored, and a Vietnamese one, are kept.
  const std::string longest = std::string(239, 'd') + ".wav";
  RawResponse r = upload({{"files", longest, wav}, {"files", vietnamese, wav}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json(r)["uploaded"], Record::array({longest, vietnamese}));
  EXPECT_TRUE(fs::exists(home / "music" / longest));
}

// An upload head for /api/music/upload of `size` bytes declared (0: sent in chunks), asking to go on.
int open_music_upload(int port, uint64_t size) {
  int fd = connect_local(port);
  send_all(fd, "POST /api/music/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
               "Content-Type: multipart/form-data; boundary=XyZb0undary\r\nExpect: 100-continue\r\n" +
                   (size ? "Content-Length: " + std::to_string(size) : std::string("Transfer-Encoding: chunked")) +
                   "\r\n\r\n");
  return fd;
}

// The disk under music/ as the route is told it (a seam: here no disk is filled): a form larger than
// it has free is refused with 507 before its body is read, naming the room; a track that arrived
// is moved into place, so only the others need room of their own, and when they do not fit nothing
// of the upload is kept.
TEST_F(ActionRoutes, AnUploadTheDiskCannotHoldIsRefusedNamingTheRoom) {
  std::atomic<uint64_t> free_mb{1};
  app->stop();
  app = create_app({.lullbox = box,
                    .config_path = home / "config.json",
                    .access = {.machine_id = "test-machine"},
                    .config_pause = [](double) {},
                    .disk_free = [&](const fs::path&) -> std::optional<uint64_t> { return free_mb.load() << 20; }});
  port = app->start("127.0.0.1", 0);
  const std::string track(3u << 20, 'w');
  const std::string form = multipart({{"files", "long.wav", track}}, "XyZb0undary");

  int fd = open_music_upload(port, form.size());
  const std::string answer = read_until(fd, "", scaled(10));
  ::close(fd);
  EXPECT_NE(answer.find("HTTP/1.1 507"), std::string::npos) << answer;
  EXPECT_NE(answer.find(R"({"success":false,"error":"Ổ đĩa của máy chỉ còn trống 1 MB, không đủ cho tệp tải lên 3 MB.)"),
            std::string::npos)
      << answer;
  EXPECT_EQ(answer.find("100 Continue"), std::string::npos) << "refused before the body";

  // Room for the form: the track is moved into place, and needs nothing more.
  free_mb = 4;
  RawResponse r = upload({{"files", "long.wav", track}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(read_text_file(home / "music" / "long.wav").data, track);

  // Two tracks: one is moved, the other must be copied, and the disk holds the form but not that
  // copy: 507 naming the room, and neither is kept.
  const std::string second(2u << 20, 'v');
  // The head is let in with room for the form; once it arrived, the copy finds 1 MB.
  std::atomic<bool> first{true};
  app->stop();
  app = create_app({.lullbox = box,
                    .config_path = home / "config.json",
                    .access = {.machine_id = "test-machine"},
                    .config_pause = [](double) {},
                    .disk_free = [&](const fs::path&) -> std::optional<uint64_t> {
                      return (first.exchange(false) ? 64u : 1u) << 20;
                    }});
  port = app->start("127.0.0.1", 0);
  RawResponse two = upload({{"files", "a.wav", track}, {"files", "b.wav", second}});
  EXPECT_EQ(two.status, 507) << two.body;
  EXPECT_EQ(json(two)["error"], "Ổ đĩa của máy chỉ còn trống 1 MB, không đủ cho bản nhạc 2 MB. Hãy xoá bớt tệp trên máy rồi tải lại.");
  for (const auto& e : fs::directory_iterator(home / "music"))
    EXPECT_TRUE(e.path().filename() == "Tieng_on_trang_White_Noise.wav" || e.path().filename() == "long.wav")
        << "nothing of the refused upload, not even a temporary file: " << e.path();
  app->stop();  // before the figures it reads go
}

// A small disk of its own (a tmpfs, for root): a track with room for itself only is stored (it was
// copied beside the file it arrived in, which needed twice its size), and a form that fills the
// disk as it arrives (sent in chunks, so nothing told its size) is refused with 507 saying so.
TEST(MusicOnASmallDisk, ATrackNeedsOnlyItsOwnSizeFree) {
  TempDir dir;
  const fs::path disk = dir / "disk";
  fs::create_directories(disk);
  if (::geteuid() != 0 || ::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=4m") != 0)
    GTEST_SKIP() << "no small disk can be mounted here";
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{disk};
  dir.write("home/config.json", dump_pretty(Record{{"access_key", kKey}}));
  auto box = std::make_shared<LullBox>(LullBoxOptions{
      .music_dir = disk / "music", .make_sink = [] { return std::make_unique<NullSink>(system_clock()); }});
  auto app = create_app({.lullbox = box,
                         .config_path = dir / "home" / "config.json",
                         .access = {.machine_id = "test-machine"},
                         .config_pause = [](double) {}});
  const int port = app->start("127.0.0.1", 0);
  ASSERT_GT(port, 0);

  const std::string track((5u << 19), 's');  // 2.5 MB of a 4 MB disk
  RawResponse r = raw_http(port, "POST", "/api/music/upload", {"Content-Type: multipart/form-data; boundary=XyZb0undary"},
                           multipart({{"files", "song.wav", track}}, "XyZb0undary"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(read_text_file(disk / "music" / "song.wav").data, track);

  // 2.5 MB more, in chunks: the disk fills as it arrives.
  int fd = open_music_upload(port, 0);
  std::string answer = read_until(fd, "\r\n\r\n", scaled(10));
  const std::string body = multipart({{"files", "more.wav", track}}, "XyZb0undary");
  for (size_t at = 0; at < body.size() && answer.find("HTTP/1.1 507") == std::string::npos; at += 65536) {
    const std::string piece = body.substr(at, 65536);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    if (!send_all(fd, size + piece + "\r\n")) break;
  }
  send_all(fd, "0\r\n\r\n");
  answer += read_until(fd, "", scaled(10));
  ::close(fd);
  EXPECT_NE(answer.find("HTTP/1.1 507"), std::string::npos) << answer.substr(0, 400);
  EXPECT_NE(answer.find(R"({"success":false,"error":"Ổ đĩa không còn chỗ cho tệp tải lên: chỉ nhận được )"), std::string::npos)
      << answer.substr(0, 400);
  EXPECT_FALSE(fs::exists(disk / "music" / "more.wav"));
  app->stop();
  box->stop();
}

TEST_F(ActionRoutes, PlayStoresTheChoiceThenPlays) {
  ASSERT_TRUE(write_wav(home / "music" / "night_song.wav", sine_block(220, 0.5, 16000)));
  RawResponse r = call("POST", "/api/music/play", R"({"filename": "night_song.wav"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json(r)["success"], true);
  EXPECT_EQ(json(r)["status"]["is_playing"], true);
  EXPECT_EQ(json(r)["status"]["current_track"], "night_song.wav");
  Record expected = cfg;
  expected["selected_lullaby"] = "night_song.wav";
  EXPECT_EQ(stored().dump(), expected.dump()) << "every other key unchanged and in order";

  r = call("POST", "/api/music/play", R"({"volume": 0.7, "adaptive_mic": false})");
  EXPECT_EQ(json(r)["status"]["current_track"], "Tieng_on_trang_White_Noise.wav");
  EXPECT_EQ(stored()["selected_lullaby"], "Tieng_on_trang_White_Noise.wav");
  EXPECT_EQ(stored()["lullaby_max_volume"], 0.7);
  EXPECT_EQ(stored()["lullaby_adaptive_mic"], false);

  // A volume outside 0..1 is refused before anything is stored or played.
  const std::string before = config_text();
  r = call("POST", "/api/music/play", R"({"filename": "night_song.wav", "volume": 1.7})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(json(r)["success"], false);
  EXPECT_NE(json(r)["error"].get<std::string>().find("volume"), std::string::npos) << r.body;
  EXPECT_EQ(config_text(), before);
  EXPECT_EQ(box->get_status().current_track, "Tieng_on_trang_White_Noise.wav");

  r = call("POST", "/api/music/stop");
  EXPECT_EQ(json(r)["success"], true);
  EXPECT_EQ(json(r)["status"]["is_playing"], false);

  EXPECT_EQ(call("POST", "/api/music/play", R"({"volume": "loud"})").status, 422);
}

TEST_F(ActionRoutes, SettingsAreClampedStoredAndApplied) {
  struct Case {
    int pct;
    double stored;
    int shown;
  } cases[] = {{3, 0.05, 5}, {250, 1.0, 100}, {37, 0.37, 37}};
  for (const auto& c : cases) {
    RawResponse r = call("POST", "/api/music/config", Record{{"max_volume_pct", c.pct}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(stored()["lullaby_max_volume"], c.stored) << c.pct;
    EXPECT_EQ(json(r)["status"]["max_volume_pct"], c.shown) << c.pct;
  }
  RawResponse r = call("POST", "/api/music/config",
                       R"({"target_mic_pct": 40, "adaptive_mic_mode": false, "selected_lullaby": ""})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(stored()["lullaby_target_mic_pct"], 40);
  EXPECT_EQ(stored()["lullaby_adaptive_mic"], false);
  EXPECT_FALSE(stored().contains("selected_lullaby")) << "an empty name is not stored";
  EXPECT_EQ(json(r)["status"]["adaptive_mic_mode"], false);
  EXPECT_EQ(json(r)["status"]["target_mic_pct"], 40);

  const std::string before = config_text();
  EXPECT_EQ(call("POST", "/api/music/config", "{}").status, 200);
  EXPECT_EQ(stored().dump(), Record::parse(before).dump());

  // A room level outside 0..100 is refused; nothing of the request is stored or applied.
  for (int target : {-1, 101, 5000}) {
    r = call("POST", "/api/music/config", Record{{"target_mic_pct", target}, {"max_volume_pct", 20}}.dump());
    EXPECT_EQ(r.status, 400) << target;
    EXPECT_NE(json(r)["error"].get<std::string>().find("target_mic_pct"), std::string::npos) << r.body;
    EXPECT_EQ(config_text(), before);
    EXPECT_EQ(box->get_status().target_mic_pct, 40);
    EXPECT_NE(box->get_status().max_volume_pct, 20);
  }
}

TEST_F(ActionRoutes, ADamagedConfigurationIsNeverOverwritten) {
  dir.write("home/config.json", "{ \"access_key\": ");
  const std::string before = config_text();
  RawResponse r = call("POST", "/api/music/play", "{}");
  EXPECT_EQ(json(r)["status"]["is_playing"], true) << "playback does not depend on the store";
  EXPECT_EQ(json(r)["success"], false) << "but the choice was not kept";
  EXPECT_EQ(json(r)["error"].get<std::string>().rfind("Không lưu được cấu hình: ", 0), 0u) << r.body;
  EXPECT_EQ(config_text(), before);

  r = call("POST", "/api/music/config", R"({"max_volume_pct": 20})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(json(r)["success"], false);
  EXPECT_EQ(json(r)["error"].get<std::string>().rfind("Không lưu được cấu hình: ", 0), 0u);
  EXPECT_EQ(config_text(), before);
  EXPECT_NE(box->get_status().max_volume_pct, 20) << "a setting that was not saved is not applied";
}

TEST_F(ActionRoutes, DeleteAcceptsOnlyTracksOfTheMusicFolder) {
  ASSERT_TRUE(write_wav(home / "music" / "night_song.wav", sine_block(220, 0.5, 1600)));
  RawResponse r = call("DELETE", "/api/music/night_song.wav");
  EXPECT_EQ(json(r)["success"], true);
  auto names = playlist_names(json(r)["playlist"]);
  EXPECT_EQ(std::find(names.begin(), names.end(), "night_song.wav"), names.end());
  EXPECT_EQ(json(call("DELETE", "/api/music/nothing.wav"))["success"], false);
  EXPECT_EQ(call("DELETE", "/api/music/..%2Fconfig.json").status, 404);
  EXPECT_TRUE(fs::exists(home / "config.json"));
}

TEST_F(ActionRoutes, ARecordingIsSentOnlyFromInsideItsFolder) {
  dir.write("home/recordings/2026-12-12/a_cry.mp4", "MP4DATA");
  fs::create_symlink("../../config.json", home / "recordings" / "2026-12-12" / "out.mp4");
  const std::string send = "/api/recordings/send-telegram";
  struct Case {
    Record body;
    int status;
    Record answer;
  } cases[] = {
      {Record::object(), 400, {{"success", false}, {"error", "Thiếu tên tệp video"}}},
      {{{"filename", "\\"}}, 400, {{"success", false}, {"error", "Thiếu tên tệp video"}}},
      {{{"filename", "none.mp4"}}, 404, {{"success", false}, {"error", "Tệp video không tồn tại"}}},
      {{{"filename", "../config.json"}}, 404, {{"success", false}, {"error", "Tệp video không tồn tại"}}},
      {{{"filename", "2026-12-12/out.mp4"}}, 404, {{"success", false}, {"error", "Tệp video không tồn tại"}}},
      {{{"filename", "config.json"}}, 404, {{"success", false}, {"error", "Tệp video không tồn tại"}}},
  };
  for (const auto& c : cases) {
    RawResponse r = call("POST", send, c.body.dump());
    EXPECT_EQ(r.status, c.status) << c.body.dump();
    EXPECT_EQ(json(r), c.answer) << c.body.dump();
  }
  const Record sent{{"success", true}, {"status", "queued"}, {"message", "Đang gửi video qua Telegram..."}};
  EXPECT_EQ(json(call("POST", send, R"({"filename": "\\2026-12-12\\a_cry.mp4"})")), sent);
  EXPECT_EQ(json(call("POST", send, R"({"filename": "a_cry.mp4", "caption": ""})")), sent);
  ASSERT_TRUE(desk->flush());
  auto reqs = api.requests_matching("/bot[^/]+/sendVideo");
  ASSERT_EQ(reqs.size(), 2u);
  std::multiset<std::string> captions;  // the two sends run on threads of their own, in any order
  for (const auto& q : reqs) {
    EXPECT_EQ(q.parts.at("video").content, "MP4DATA");
    captions.insert(q.field("caption"));
  }
  EXPECT_EQ(captions, (std::multiset<std::string>{
                          "", "🎬 <b>VIDEO KỶ NIỆM BÉ A MOXI</b>\nSomnara AI đã gửi thước phim kỷ niệm của con đến ba mẹ!"}));

  EXPECT_EQ(call("POST", send, "not json").status, 400);
  EXPECT_EQ(call("POST", send, R"(["a_cry.mp4"])").status, 400);
  EXPECT_EQ(call("POST", send, R"({"filename": 5})").status, 500);

  desk->update_config(Record{{"telegram_enabled", false}});
  api.clear();
  RawResponse r = call("POST", send, R"({"filename": "a_cry.mp4"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(json(r)["error"], "Chưa kích hoạt hoặc chưa cấu hình Telegram Bot");
  EXPECT_EQ(call("POST", send, R"({"filename": "none.mp4"})").status, 404) << "the file is checked first";
  ASSERT_TRUE(desk->flush());
  EXPECT_EQ(api.request_count(), 0u);
}

// The upload runs on the desk's own thread, so the answer comes before Telegram has said anything:
// it says the video is being sent, never that it arrived (here Telegram is still holding the upload
// when the answer comes, and then refuses it), and no request worker waits for the upload.
TEST_F(ActionRoutes, ARecordingSentToTelegramIsAnsweredAsBeingSent) {
  dir.write("home/recordings/2026-12-12/a_cry.mp4", "MP4DATA");
  AnswerGate upload;
  api.on("POST", "/bot[^/]+/sendVideo", [&upload](const RecordedRequest&) {
    FakeResponse refused =
        FakeResponse::json({{"ok", false}, {"error_code", 413}, {"description", "Request Entity Too Large"}}, 413);
    refused.hold = upload.waiter();
    return refused;
  });
  const RawResponse r = call("POST", "/api/recordings/send-telegram", R"({"filename": "a_cry.mp4"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json(r), (Record{{"success", true}, {"status", "queued"}, {"message", "Đang gửi video qua Telegram..."}}));
  EXPECT_EQ(r.body.find("thành công"), std::string::npos) << r.body;
  ASSERT_TRUE(api.wait_for_requests(1, 30)) << "the upload goes out after the answer";
  upload.release();
  ASSERT_TRUE(desk->flush());
  EXPECT_EQ(api.requests_matching("/bot[^/]+/sendVideo").size(), 1u);
}

TEST_F(ActionRoutes, AMontageOfChosenMomentsGoesToTelegram) {
  const fs::path moments = app->context().moments_dir;
  cv::Mat photo(240, 320, CV_8UC3, cv::Scalar(40, 120, 200));
  for (int i = 0; i < 3; ++i) {
    fs::create_directories(moments / "2026-12-12");
    ASSERT_TRUE(cv::imwrite((moments / "2026-12-12" / ("m" + std::to_string(i) + ".jpg")).string(), photo));
  }
  RawResponse r = call("POST", "/api/moments/create-video", R"({"filenames": ["m0.jpg", "nope.jpg"]})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(json(r), (Record{{"success", false}, {"error", "Cần ít nhất 2 ảnh để tạo video kỷ niệm."}}));

  // A real encode: on a busy machine it takes a while.
  constexpr double kEncodeLimit = 120;
  r = call("POST", "/api/moments/create-video",
           R"({"filenames": ["2026-12-12/m0.jpg", "\\2026-12-12\\m1.jpg", "m2.jpg", null], "send_telegram": true,
               "include_music": false})",
           {}, kEncodeLimit);
  ASSERT_EQ(r.status, 200) << r.body;
  Record made = json(r);
  EXPECT_EQ(made["success"], true);
  EXPECT_EQ(made["count"], 3);
  EXPECT_EQ(made["telegram_sent"], true);
  EXPECT_TRUE(fs::is_regular_file(home / "recordings" / made["filename"].get<std::string>()));
  ASSERT_TRUE(desk->flush());
  auto reqs = api.requests_matching("/bot[^/]+/sendVideo");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].field("caption"),
            "🎬 <b>VIDEO KỶ NIỆM HÀNH TRÌNH KHÔN LỚN CỦA BÉ A MOXI</b>\n✨ Được tạo tự động từ 3 khoảnh khắc đẹp "
            "nhất kèm nhạc ru Sorlen Lullaby êm dịu.");

  // Without a JSON content type the body is not read: the builder picks the photos (another real
  // encode), nothing is sent.
  api.clear();
  r = call("POST", "/api/moments/create-video", R"({"filenames": ["m0.jpg"], "send_telegram": true})",
           {"Content-Type: text/plain"}, kEncodeLimit);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json(r)["count"], 3);
  EXPECT_EQ(json(r)["telegram_sent"], false);
  EXPECT_EQ(call("POST", "/api/moments/create-video", R"({"filenames": [1, 2]})").status, 500);
  ASSERT_TRUE(desk->flush());
  EXPECT_EQ(api.request_count(), 0u);
}

TEST_F(ActionRoutes, MusicRequestsAtOnceWhileATrackPlaysKeepTheFileWhole) {
  std::vector<std::thread> callers;
  std::atomic<int> failures{0};
  const char* bodies[] = {R"({"max_volume_pct": 40})", R"({"target_mic_pct": 30})", R"({"adaptive_mic_mode": true})"};
  for (int t = 0; t < 3; ++t)
    callers.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        RawResponse r = t == 0   ? call("POST", "/api/music/play", "{}")
                        : t == 1 ? call("POST", "/api/music/config", bodies[i % 3])
                                 : call("GET", "/api/music/list");
        if (r.status != 200) ++failures;
        if (t == 0 && i % 5 == 4 && call("POST", "/api/music/stop").status != 200) ++failures;
      }
    });
  for (auto& c : callers) c.join();
  EXPECT_EQ(failures, 0);
  Record saved = stored();
  EXPECT_EQ(saved["access_key"], kKey) << "no write lost another key";
  EXPECT_EQ(saved["selected_lullaby"], "Tieng_on_trang_White_Noise.wav");
  EXPECT_EQ(saved["lullaby_max_volume"], 0.4);
}

TEST_F(ActionRoutes, EveryRowRefusesAnOutsiderWithoutTheKey) {
  struct Case {
    const char* method;
    const char* target;
    const char* body;
  } cases[] = {
      {"GET", "/api/music/list", ""},
      {"POST", "/api/music/play", "{}"},
      {"POST", "/api/music/config", "{}"},
      {"POST", "/api/music/stop", ""},
      {"POST", "/api/music/upload", ""},
      {"DELETE", "/api/music/Tieng_on_trang_White_Noise.wav", ""},
      {"POST", "/api/moments/create-video", "{}"},
      {"POST", "/api/recordings/send-telegram", "{}"},
  };
  for (const auto& c : cases) {
    RawResponse r = call(c.method, c.target, c.body, {kRelay, "Content-Type: application/json"});
    EXPECT_EQ(r.status, 401) << c.target;
  }
  EXPECT_TRUE(fs::exists(home / "music" / "Tieng_on_trang_White_Noise.wav"));
  EXPECT_FALSE(box->get_status().is_playing);
  RawResponse r = call("GET", "/api/music/list", {}, {kRelay, "Cookie: somnara_auth=" + kKey});
  EXPECT_EQ(r.status, 200);
}

}  // namespace
