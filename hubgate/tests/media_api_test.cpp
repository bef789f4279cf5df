// The media rows over real connections: event and recording lists, files found in any day folder,
// the moments gallery, single and batch deletes, the ZIP download, the installation package, and
// the name resolver that keeps every request inside its folder.
#include "hubgate/media_api.hpp"

#include "alarmdesk/alarm_desk.hpp"
#include "clipvault/clip_vault.hpp"
#include "common/clock.hpp"
#include "common/json_file.hpp"
#include "hubgate/app.hpp"
#include "raw_http.hpp"
#include "web_fixture.hpp"
#include "secondlook/gemini_hybrid_verifier.hpp"
#include "testing/support.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <zip.h>

#include <atomic>
#include <fstream>
#include <thread>

using namespace somnara;
using namespace somnara::testing;

namespace {

const std::string kSecret = "{\"access_key\": \"" + kKey + "\", \"telegram_bot_token\": \"123:SECRET\"}";

void set_mtime(const fs::path& p, double epoch) {
  timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(epoch);
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

fs::path put(const fs::path& p, const std::string& bytes, double mtime = 0) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
  if (mtime > 0) set_mtime(p, mtime);
  return p;
}

struct ZipEntry {
  std::string name;
  int method;
  std::string data;
};

// Reads an archive back with libzip; fails the test when it is no valid ZIP.
std::vector<ZipEntry> read_zip(const std::string& bytes) {
  std::vector<ZipEntry> out;
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  zip_t* za = src ? zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err) : nullptr;
  if (!za) {
    ADD_FAILURE() << "not a ZIP archive: " << zip_error_strerror(&err);
    if (src) zip_source_free(src);
    zip_error_fini(&err);
    return out;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    std::string data(st.size, '\0');
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    zip_fread(f, data.data(), st.size);
    zip_fclose(f);
    out.push_back({st.name, st.comp_method, data});
  }
  zip_close(za);
  return out;
}

// ---------------------------------------------------------------------------------------------
// The resolver, on its own

class Resolver : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = dir / "home" / "moments";
    put(dir / "home" / "config.json", kSecret);
    put(folder / "2026-12-12" / "moment_20261212_140327.jpg", "photo");
    put(folder / "top.jpg", "top");
    put(folder / ".hidden" / "secret.jpg", "hidden");
    put(folder / "*.jpg", "star");
    put(dir / "outside" / "away.jpg", "away");
    fs::create_directories(folder / "2026-12-13");
    fs::create_symlink("../../config.json", folder / "2026-12-13" / "x.jpg");
    fs::create_symlink(dir / "outside", folder / "2026-12-14");
    fs::create_symlink("../2026-12-12/moment_20261212_140327.jpg", folder / "2026-12-13" / "alias.jpg");
  }
  std::string found(std::string_view name, bool moment = false) {
    auto p = moment ? resolve_moment_file(folder, name) : resolve_media_file(folder, name);
    if (!p) return "-";
    return p->lexically_relative(fs::weakly_canonical(folder)).generic_string();
  }
  TempDir dir;
  fs::path folder;
};

TEST_F(Resolver, NamesReachOnlyRegularFilesInsideTheFolder) {
  const std::string photo = "2026-12-12/moment_20261212_140327.jpg";
  struct Case {
    std::string name;
    std::string expected;  // relative to the folder, "-" for none
  } cases[] = {
      {photo, photo},
      {"moment_20261212_140327.jpg", photo},             // bare name, searched
      {"2026-12-11/moment_20261212_140327.jpg", photo},  // wrong day folder
      {"top.jpg", "top.jpg"},
      {".hidden/secret.jpg", ".hidden/secret.jpg"},  // named exactly it is inside
      {"secret.jpg", "-"},                           // but dot folders are not searched
      {"*.jpg", "*.jpg"},                            // a star matches only itself
      {"?.jpg", "-"},
      {"[t]op.jpg", "-"},
      {"../config.json", "-"},
      {"2026-12-12/../../config.json", "-"},
      {"config.json", "-"},
      {"/etc/passwd", "-"},
      {"2026-12-12", "-"},  // a folder is no answer
      {"", "-"},
      {"2026-12-13/x.jpg", "-"},  // a link pointing out
      {"x.jpg", "-"},
      {"2026-12-14/away.jpg", "-"},  // a day folder linked outside
      {"away.jpg", "-"},             // never searched through that link
      {"2026-12-13/alias.jpg", photo},  // a link that stays inside
      {"2026-12-12\\moment_20261212_140327.jpg", "-"},  // backslashes only for moment names
      {std::string("top.jpg\0x", 9), "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(found(c.name), c.expected) << "name: " << c.name;
}

TEST_F(Resolver, MomentNamesAcceptBackslashesAndLeadingSlashes) {
  const std::string photo = "2026-12-12/moment_20261212_140327.jpg";
  struct Case {
    std::string name;
    std::string expected;
  } cases[] = {
      {"\\2026-12-12\\moment_20261212_140327.jpg", photo},
      {"/2026-12-12/moment_20261212_140327.jpg", photo},
      {"//top.jpg", "top.jpg"},
      {"\\..\\config.json", "-"},
      {"/etc/passwd", "-"},
      {"..\\..\\config.json", "-"},
      {"/", "-"},
      {"\\", "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(found(c.name, true), c.expected) << "name: " << c.name;
}

// ---------------------------------------------------------------------------------------------
// The rows

class MediaRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    home = dir / "home";
    put(home / "config.json", kSecret);
    clock = std::make_shared<ManualClock>(local_epoch(2026, 12, 12, 15, 0, 0));
  }
  void start(bool with_verifier = false) {
    desk = std::make_shared<AlarmDesk>(Record::parse(kSecret), home,
                                       AlarmDeskOptions{.clock = clock, .start_bot_thread = false});
    vault = std::make_shared<ClipVault>(Record::object(), home, ClipVaultOptions{.clock = clock});
    if (with_verifier)
      verifier = std::make_shared<GeminiHybridVerifier>(Record::object(), home,
                                                        GeminiOptions{.clock = clock, .client_support = false});
    app = create_app({.alarmdesk = desk,
                      .clipvault = vault,
                      .config_path = home / "config.json",
                      .secondlook = verifier,
                      .access = {.clock = clock, .machine_id = "test-machine"},
                      .config_pause = [](double) {}});
    port = app->start("127.0.0.1", 0);
    ASSERT_GT(port, 0);
    moments = app->context().moments_dir;
  }
  void TearDown() override {
    if (app) app->stop();
    if (desk) desk->stop();
    if (vault) vault->stop();
    if (verifier) verifier->stop();
  }
  RawResponse call(const std::string& method, const std::string& target, const std::string& body = {},
                   std::vector<std::string> headers = {}) {
    if (!body.empty()) headers.push_back("Content-Type: application/json");
    return raw_http(port, method, target, headers, body);
  }
  Record json(const RawResponse& r) { return Record::parse(r.body, nullptr, false); }
  double at(int d, int h, int m, int s = 0) { return local_epoch(2026, 12, d, h, m, s); }

  TempDir dir;
  fs::path home;
  fs::path moments;
  std::shared_ptr<ManualClock> clock;
  std::shared_ptr<AlarmDesk> desk;
  std::shared_ptr<ClipVault> vault;
  std::shared_ptr<GeminiHybridVerifier> verifier;
  std::unique_ptr<App> app;
  int port = 0;
};

TEST_F(MediaRoutes, ListsForwardTheDeskAndTheRecorderNewestFirst) {
  start();
  EXPECT_EQ(call("GET", "/api/events").body, "[]");
  EXPECT_EQ(call("GET", "/api/recordings").body, "[]");

  LogCapture quiet;
  for (int i = 0; i < 200; ++i) {
    desk->log_manual_health_event("note", "e" + std::to_string(i));
    clock->advance(1);
  }
  Record events = json(call("GET", "/api/events"));
  ASSERT_EQ(events.size(), 50u);
  EXPECT_EQ(events[0]["message"], "e199");
  EXPECT_EQ(events[49]["message"], "e150");

  put(home / "recordings" / "2026-12-11" / "10h00p00_den_10h00p30_prone.mp4", "old", at(11, 10, 0, 30));
  put(home / "recordings" / "2026-12-12" / "14h00p00_den_14h00p30_cry.mp4", "new", at(12, 14, 0, 30));
  Record clips = json(call("GET", "/api/recordings"));
  ASSERT_EQ(clips.size(), 2u);
  EXPECT_EQ(clips[0]["filename"], "2026-12-12/14h00p00_den_14h00p30_cry.mp4");
  EXPECT_EQ(clips[1]["video_url"], "/api/recordings/2026-12-11/10h00p00_den_10h00p30_prone.mp4");
}

TEST_F(MediaRoutes, FilesAreFoundInAnyDayFolderAndTypedByTheNameAskedFor) {
  start();
  std::string clip(1000, 'v');
  put(home / "snapshots" / "2026-12-12" / "prone_140000.jpg", "snap");
  put(home / "recordings" / "2026-12-12" / "a_prone.mp4", clip);
  put(home / "recordings" / "2026-12-12" / "a_prone.jpg", "thumb");
  put(home / "recordings" / "2026-12-12" / "b.MP4", "upper");
  struct Case {
    std::string target;
    int status;
    std::string type;
    std::string body;
  } cases[] = {
      {"/api/snapshots/prone_140000.jpg", 200, "image/jpeg", "snap"},
      {"/api/snapshots/2026-12-12/prone_140000.jpg", 200, "image/jpeg", "snap"},
      {"/api/recordings/2026-12-01/a_prone.mp4", 200, "video/mp4", clip},
      {"/api/recordings/2026-12-12/a_prone.jpg", 200, "image/jpeg", "thumb"},
      {"/api/recordings/b.MP4", 200, "image/jpeg", "upper"},
      {"/api/snapshots/nothing.jpg", 404, "application/json", "{\"error\":\"File not found\"}"},
      {"/api/recordings/2026-12-12/nothing.mp4", 404, "application/json", "{\"error\":\"File not found\"}"},
  };
  for (const auto& c : cases) {
    RawResponse r = call("GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.header("content-type").substr(0, c.type.size()), c.type) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
  RawResponse part = call("GET", "/api/recordings/a_prone.mp4", {}, {"Range: bytes=0-99"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body.size(), 100u);
}

TEST_F(MediaRoutes, NothingOutsideItsFolderIsServedOrRemoved) {
  start();
  put(moments / "2026-12-12" / "keep.jpg", "keep");
  fs::create_symlink("../../config.json", moments / "2026-12-12" / "x.jpg");
  put(dir / "outside" / "away.jpg", "away");
  fs::create_symlink(dir / "outside", moments / "2026-12-11");
  const std::string before = read_text_file(home / "config.json").data;
  struct Case {
    const char* method;
    const char* target;
  } cases[] = {
      {"GET", "/api/snapshots/..%2fconfig.json"},
      {"GET", "/api/recordings/%2e%2e/config.json"},
      {"GET", "/api/recordings/config.json"},
      {"GET", "/api/moments/..%2F..%2Fconfig.json"},
      {"GET", "/api/moments/%2Fetc%2Fpasswd"},
      {"GET", "/api/moments/2026-12-12/x.jpg"},
      {"GET", "/api/moments/x.jpg"},
      {"GET", "/api/moments/2026-12-11/away.jpg"},
      {"GET", "/api/moments/away.jpg"},
      {"GET", "/api/moments/*.jpg"},
      {"DELETE", "/api/moments/*.jpg"},
      {"DELETE", "/api/moments/2026-12-12/x.jpg"},
      {"DELETE", "/api/moments/2026-12-11/away.jpg"},
      {"DELETE", "/api/moments/2026-12-12"},
      {"DELETE", "/api/moments/..%2Fconfig.json"},
  };
  for (const auto& c : cases) {
    RawResponse r = call(c.method, c.target);
    EXPECT_EQ(r.status, 404) << c.method << " " << c.target;
    EXPECT_EQ(r.body.find("SECRET"), std::string::npos) << c.target;
    EXPECT_EQ(r.body.find("away"), std::string::npos) << c.target;
  }
  RawResponse batch = call("POST", "/api/moments/batch-delete",
                           R"({"filenames": ["../config.json", "*", "/etc/passwd", "\\..\\config.json", "x.jpg",
                                             "2026-12-11/away.jpg", "2026-12-12"]})");
  EXPECT_EQ(json(batch), (Record{{"success", true}, {"deleted_count", 0}, {"deleted", Record::array()}}));
  RawResponse zip = call("POST", "/api/moments/batch-download",
                         R"({"filenames": ["../config.json", "\\..\\config.json", "x.jpg", "away.jpg"]})");
  EXPECT_EQ(zip.status, 200);
  EXPECT_TRUE(read_zip(zip.body).empty());
  EXPECT_EQ(read_text_file(home / "config.json").data, before);
  EXPECT_TRUE(fs::exists(dir / "outside" / "away.jpg"));
  EXPECT_TRUE(fs::exists(moments / "2026-12-12" / "keep.jpg"));
  EXPECT_TRUE(fs::is_symlink(moments / "2026-12-12" / "x.jpg"));
  // The listing never names what lies behind a link out of the folder.
  RawResponse list = call("GET", "/api/moments");
  EXPECT_EQ(json(list).size(), 1u) << list.body;
}

TEST_F(MediaRoutes, TheGalleryListsPhotosNewestFirstWithDatesFromTheirFolders) {
  start();
  put(moments / "2026-12-12" / "moment_20261212_140327.jpg", std::string(1536, 'j'), at(12, 14, 3, 27));
  put(moments / "2026-12-12" / "late.jpg", "l", at(11, 23, 59));  // yesterday's time, today's folder
  put(moments / "2026-12-11" / "y.jpg", "y", at(11, 10, 0));
  put(moments / "bare.jpg", "b", at(10, 9, 0));
  put(moments / "2026-13-45" / "odd.jpg", "o", at(9, 9, 0));
  put(moments / "photos" / "2026-12-12" / "deep.jpg", "d", at(8, 9, 0));
  put(moments / "rejected_backup_1.jpg", "r", at(7, 9, 0));
  put(moments / "p.png", "p", at(12, 12, 0));
  // Without a verifier nobody answers for the metadata file: every photo takes the defaults.
  put(moments / "moments_meta.json", R"({"moment_20261212_140327.jpg": {"caption_vi": "ngủ say"}})");
  for (const char* hidden : {"rejected_backup/r.jpg", "2026-12-12/rejected_backup/r2.jpg", "IMG_1.JPG",
                             ".hidden.jpg", ".dot/x.jpg", "2026-12-12/note.txt", "a.jpeg"})
    put(moments / hidden, "h", at(12, 14, 59));

  Record list = json(call("GET", "/api/moments"));
  std::vector<std::string> names;
  for (const Record& e : list) names.push_back(e["filename"]);
  EXPECT_EQ(names, (std::vector<std::string>{"2026-12-12/moment_20261212_140327.jpg", "p.png", "2026-12-12/late.jpg",
                                             "2026-12-11/y.jpg", "bare.jpg", "2026-13-45/odd.jpg",
                                             "photos/2026-12-12/deep.jpg", "rejected_backup_1.jpg"}));
  ASSERT_EQ(list.size(), 8u);
  EXPECT_EQ(list[0].dump(), Record({{"filename", "2026-12-12/moment_20261212_140327.jpg"},
                                    {"base_filename", "moment_20261212_140327.jpg"},
                                    {"date_folder", "2026-12-12"},
                                    {"date_display", "Hôm nay (12/12/2026)"},
                                    {"time_str", "14:03:27"},
                                    {"url", "/api/moments/2026-12-12/moment_20261212_140327.jpg"},
                                    {"timestamp", "14:03:27 - 12/12/2026"},
                                    {"size_kb", 1.5},
                                    {"caption_vi", "Khoảnh khắc đáng yêu của bé"},
                                    {"aesthetic_score", nullptr},
                                    {"has_other_person", false},
                                    {"checked_by_gemini", false}})
                                .dump());
  struct Expect {
    size_t index;
    const char* date_folder;
    const char* display;
  } dates[] = {
      {1, "2026-12-12", "Hôm nay (12/12/2026)"},  // a photo directly in the folder: its own date
      {2, "2026-12-12", "Hôm nay (12/12/2026)"},  // the folder decides, not the time
      {3, "2026-12-11", "Hôm qua (11/12/2026)"},
      {4, "2026-12-10", "10/12/2026"},
      {5, "2026-13-45", "2026-13-45"},
      {6, "2026-12-12", "Hôm nay (12/12/2026)"},
  };
  for (const auto& d : dates) {
    EXPECT_EQ(list[d.index]["date_folder"], d.date_folder) << d.index;
    EXPECT_EQ(list[d.index]["date_display"], d.display) << d.index;
  }
  EXPECT_EQ(list[1]["url"], "/api/moments/p.png");

  // Listed or not, a photo is served by its name, PNG and capitals included, always as JPEG.
  for (const char* name : {"p.png", "IMG_1.JPG", "bare.jpg"}) {
    RawResponse r = call("GET", std::string("/api/moments/") + name);
    EXPECT_EQ(r.status, 200) << name;
    EXPECT_EQ(r.header("content-type"), "image/jpeg") << name;
  }
  EXPECT_EQ(call("DELETE", "/api/moments/IMG_1.JPG").body, "{\"success\":true}");
  EXPECT_FALSE(fs::exists(moments / "IMG_1.JPG"));
}

TEST_F(MediaRoutes, CaptionsComeFromTheBareNameRecordThenTheDatedOne) {
  start(/*with_verifier=*/true);
  put(moments / "2026-12-12" / "a.jpg", "a", at(12, 14, 0));
  put(moments / "2026-12-12" / "b.jpg", "b", at(12, 13, 0));
  put(moments / "2026-12-12" / "c.jpg", "c", at(12, 12, 0));
  put(moments / "moments_meta.json", R"({
    "a.jpg": {"caption_vi": "bare", "aesthetic_score": 9, "has_other_person": true, "checked_by_gemini": true},
    "2026-12-12/a.jpg": {"caption_vi": "dated"},
    "b.jpg": {},
    "2026-12-12/b.jpg": {"caption_vi": "", "aesthetic_score": 7}
  })");
  Record list = json(call("GET", "/api/moments"));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["caption_vi"], "bare");
  EXPECT_EQ(list[0]["aesthetic_score"], 9);
  EXPECT_EQ(list[0]["has_other_person"], true);
  EXPECT_EQ(list[0]["checked_by_gemini"], true);
  EXPECT_EQ(list[1]["caption_vi"], "") << "an empty caption stays empty";
  EXPECT_EQ(list[1]["aesthetic_score"], 7);
  EXPECT_EQ(list[1]["has_other_person"], false);
  EXPECT_EQ(list[2]["caption_vi"], "Khoảnh khắc đáng yêu của bé");
  EXPECT_TRUE(list[2]["aesthetic_score"].is_null());

  put(moments / "moments_meta.json", "{ broken");
  list = json(call("GET", "/api/moments"));
  ASSERT_EQ(list.size(), 3u) << "a damaged metadata file gives the defaults";
  EXPECT_EQ(list[0]["caption_vi"], "Khoảnh khắc đáng yêu của bé");

  // What the verifier saves (it sets the damaged file aside and starts anew) is what the gallery shows.
  verifier->save_moment_metadata("c.jpg", Record{{"caption_vi", "bé cười"}, {"aesthetic_score", 9.5}});
  list = json(call("GET", "/api/moments"));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[2]["caption_vi"], "bé cười");
  EXPECT_EQ(list[2]["aesthetic_score"], 9.5);
  EXPECT_EQ(list[0]["caption_vi"], "Khoảnh khắc đáng yêu của bé");
}

TEST_F(MediaRoutes, DeletingTheLastPhotoOfADayRemovesTheDayButNeverTheMomentsFolder) {
  start();
  put(moments / "2026-12-12" / "a.jpg", "a");
  put(moments / "2026-12-12" / "b.jpg", "b");
  put(moments / "2026-12-11" / "c.jpg", "c");
  put(moments / "bare.jpg", "x");

  EXPECT_EQ(json(call("DELETE", "/api/moments/2026-12-12/a.jpg")), (Record{{"success", true}}));
  EXPECT_TRUE(fs::is_directory(moments / "2026-12-12")) << "one of two keeps the day";
  EXPECT_EQ(call("DELETE", "/api/moments/2026-12-12/a.jpg").status, 404);
  EXPECT_EQ(json(call("DELETE", "/api/moments/2026-12-12/a.jpg")), (Record{{"error", "File not found"}}));
  EXPECT_EQ(call("DELETE", "/api/moments/2026-12-11/c.jpg").status, 200);
  EXPECT_FALSE(fs::exists(moments / "2026-12-11")) << "the last photo takes its day along";
  EXPECT_EQ(call("DELETE", "/api/moments/b.jpg").status, 200);
  EXPECT_FALSE(fs::exists(moments / "2026-12-12"));
  EXPECT_EQ(call("DELETE", "/api/moments/bare.jpg").status, 200);
  EXPECT_TRUE(fs::is_directory(moments)) << "the moments folder stays, empty";
}

TEST_F(MediaRoutes, BatchDeleteCountsWhatItRemovedAndKeepsEarlierDeletionsOnAFailure) {
  start(/*with_verifier=*/true);
  const std::string meta = R"({"a.jpg": {"caption_vi": "x"}})";
  put(moments / "moments_meta.json", meta);
  put(moments / "2026-12-12" / "a.jpg", "a");
  put(moments / "2026-12-12" / "b.jpg", "b");
  put(moments / "2026-12-11" / "c.jpg", "c");
  put(moments / "2026-12-11" / "d.jpg", "d");

  const Record nothing{{"success", true}, {"deleted_count", 0}, {"deleted", Record::array()}};
  EXPECT_EQ(json(call("POST", "/api/moments/batch-delete", "{}")), nothing);
  EXPECT_EQ(json(call("POST", "/api/moments/batch-delete", R"({"filenames": []})")), nothing);

  RawResponse r = call("POST", "/api/moments/batch-delete",
                       R"({"filenames": ["2026-12-12/a.jpg", "a.jpg", null, "\\2026-12-12\\b.jpg", "zz.jpg"]})");
  EXPECT_EQ(json(r), (Record{{"success", true}, {"deleted_count", 2},
                             {"deleted", Record::array({"2026-12-12/a.jpg", "\\2026-12-12\\b.jpg"})}}));
  EXPECT_FALSE(fs::exists(moments / "2026-12-12"));
  EXPECT_EQ(read_text_file(moments / "moments_meta.json").data, meta) << "metadata entries stay";

  r = call("POST", "/api/moments/batch-delete", R"({"filenames": ["c.jpg", 5, "d.jpg"]})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(json(r)["success"], false);
  EXPECT_TRUE(json(r)["error"].is_string());
  EXPECT_FALSE(fs::exists(moments / "2026-12-11" / "c.jpg")) << "deleted before the failure";
  EXPECT_TRUE(fs::exists(moments / "2026-12-11" / "d.jpg")) << "after the failure nothing more";

  // A body that is no object is refused before anything is looked at; a list of the wrong type
  // fails inside.
  const std::pair<const char*, int> bad_bodies[] = {{"not json", 400}, {"[1, 2]", 400}, {R"({"filenames": "d.jpg"})", 500}};
  for (const auto& [bad, status] : bad_bodies) {
    r = call("POST", "/api/moments/batch-delete", bad);
    EXPECT_EQ(r.status, status) << bad;
    EXPECT_EQ(json(r)["success"], false) << bad;
  }
  EXPECT_TRUE(fs::exists(moments / "2026-12-11" / "d.jpg"));
}

TEST_F(MediaRoutes, BatchDownloadArchivesFlatNamesInRequestOrderOnce) {
  start();
  put(moments / "2026-12-12" / "moment_20261212_140327.jpg", std::string(5000, 'a'));
  put(moments / "2026-12-11" / "moment_20261211_080000.jpg", "second");
  clock->set_wall(local_epoch(2026, 1, 1, 9, 35, 12));

  RawResponse r = call("POST", "/api/moments/batch-download",
                       R"({"filenames": ["2026-12-11/moment_20261211_080000.jpg", "nope.jpg",
                                         "\\2026-12-12\\moment_20261212_140327.jpg",
                                         "/2026-12-12/moment_20261212_140327.jpg", "moment_20261212_140327.jpg",
                                         "2026-12-11/moment_20261212_140327.jpg", null]})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/zip");
  EXPECT_EQ(r.header("content-disposition"), "attachment; filename=\"khoanh_khac_be_20260101_093512.zip\"");
  EXPECT_EQ(r.header("access-control-expose-headers"), "Content-Disposition");
  auto entries = read_zip(r.body);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "moment_20261211_080000.jpg");
  EXPECT_EQ(entries[0].data, "second");
  EXPECT_EQ(entries[1].name, "moment_20261212_140327.jpg");
  EXPECT_EQ(entries[1].data, std::string(5000, 'a'));
  for (const auto& e : entries) EXPECT_EQ(e.method, ZIP_CM_DEFLATE) << e.name;

  struct Case {
    const char* body;
    int status;
    Record answer;  // null: an archive
  } cases[] = {
      {R"({"filenames": []})", 400, Record{{"error", "Không có ảnh nào được chọn"}}},
      {"{}", 400, Record{{"error", "Không có ảnh nào được chọn"}}},
      {R"({"filenames": null})", 400, Record{{"error", "Không có ảnh nào được chọn"}}},
      {R"({"filenames": ["nope.jpg", "../config.json"]})", 200, nullptr},
  };
  for (const auto& c : cases) {
    r = call("POST", "/api/moments/batch-download", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    if (c.answer.is_null())
      EXPECT_TRUE(read_zip(r.body).empty()) << c.body;
    else
      EXPECT_EQ(json(r), c.answer) << c.body;
  }
  r = call("POST", "/api/moments/batch-download", R"({"filenames": ["moment_20261211_080000.jpg", 3]})");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(json(r)["error"].is_string());
  EXPECT_FALSE(json(r).contains("success"));
  for (const char* bad : {"nonsense", R"(["moment_20261211_080000.jpg"])"}) {
    r = call("POST", "/api/moments/batch-download", bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(json(r)["success"], false) << bad;
  }
}

TEST_F(MediaRoutes, ThePackageIsTakenFromTheInstallationThenItsParent) {
  start();
  const std::string name = "Somnara_AI_v1.0_Commercial.zip";
  struct Case {
    bool in_base;
    bool in_parent;
    int status;
    std::string body;
  } cases[] = {
      {true, false, 200, "base"},
      {false, true, 200, "parent"},
      {true, true, 200, "base"},
      {false, false, 404, R"({"error":"Chưa tìm thấy tệp nén cài đặt"})"},
  };
  for (const auto& c : cases) {
    fs::remove(home / name);
    fs::remove(dir / name);
    if (c.in_base) put(home / name, "base");
    if (c.in_parent) put(dir / name, "parent");
    RawResponse r = call("GET", "/api/download/full-package");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    if (c.status == 200) {
      EXPECT_EQ(r.header("content-type"), "application/zip");
      EXPECT_NE(r.header("content-disposition").find("attachment; filename=\"" + name + "\""), std::string::npos);
    }
  }
}

TEST_F(MediaRoutes, EveryRowRefusesAnOutsiderWithoutTheKey) {
  start();
  put(moments / "a.jpg", "a");
  put(home / "snapshots" / "s.jpg", "s");
  put(home / "Somnara_AI_v1.0_Commercial.zip", "pkg");
  struct Case {
    const char* method;
    const char* target;
    const char* body;
  } cases[] = {
      {"GET", "/api/events", ""},
      {"GET", "/api/snapshots/s.jpg", ""},
      {"GET", "/api/recordings", ""},
      {"GET", "/api/recordings/x.mp4", ""},
      {"GET", "/api/moments", ""},
      {"GET", "/api/moments/a.jpg", ""},
      {"POST", "/api/moments/batch-download", R"({"filenames": ["a.jpg"]})"},
      {"GET", "/api/download/full-package", ""},
      {"POST", "/api/moments/batch-delete", R"({"filenames": ["a.jpg"]})"},
      {"DELETE", "/api/moments/a.jpg", ""},
  };
  for (const auto& c : cases) {
    RawResponse r = call(c.method, c.target, c.body, {kRelay});
    EXPECT_EQ(r.status, 401) << c.target;
    EXPECT_EQ(json(r)["status"], "forbidden") << c.target;
  }
  EXPECT_TRUE(fs::exists(moments / "a.jpg"));
  for (const auto& c : cases) {
    RawResponse r = call(c.method, c.target, c.body, {kRelay, "Cookie: somnara_auth=" + kKey});
    EXPECT_NE(r.status, 401) << c.target;
    EXPECT_LT(r.status, 500) << c.target;
  }
  EXPECT_FALSE(fs::exists(moments / "a.jpg"));
}

TEST_F(MediaRoutes, ListingWhilePhotosComeAndGoNeverFails) {
  start();
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      const fs::path p = moments / "2026-12-12" / ("m" + std::to_string(i % 20) + ".jpg");
      put(p, "x");
      std::error_code ec;
      if (i % 3 == 0) fs::remove(moments / "2026-12-12" / ("m" + std::to_string((i + 7) % 20) + ".jpg"), ec);
    }
  });
  for (int i = 0; i < 40; ++i) {
    RawResponse r = call("GET", "/api/moments");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(json(r).is_array());
    RawResponse d = call("POST", "/api/moments/batch-delete", R"({"filenames": ["m3.jpg", "m4.jpg"]})");
    EXPECT_EQ(d.status, 200) << d.body;
  }
  stop = true;
  writer.join();
}

}  // namespace
