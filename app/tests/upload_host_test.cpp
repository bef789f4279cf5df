// Lullaby uploads on the running program, as an outside family session sends them: many at once
// cost disk, not the monitor's memory; past the few in flight, and past what music/ may hold, they
// are refused before their bodies are read, with a reason the family can read.
#include "common/json_file.hpp"
#include "common/process.hpp"

#include "raw_http.hpp"
#include "testing/support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <thread>

using namespace somnara;
using namespace somnara::testing;
namespace fs = std::filesystem;

namespace {

constexpr char kPin[] = "2468";

// A field of /proc/<pid>/status in MB (VmRSS, RssAnon, ...); 0 when unknown.
double memory_mb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  return 0;
}

// The status line of the first answer on fd, and the rest of what arrived with it.
std::string first_answer(int fd) { return read_until(fd, "\r\n\r\n", scaled(10)); }
int status_of(const std::string& answer) { return answer.size() > 12 ? std::atoi(answer.c_str() + 9) : 0; }

class Uploads : public ::testing::Test {
 protected:
  void SetUp() override {
    home = dir / "home";
    fs::create_directories(home);
    port = free_port();
    ASSERT_FALSE(write_json_atomic(home / "config.json",
                                   offline_settings(Record{{"web_port", port}, {"family_pin", kPin}}), 2, 0600));
    std::string err;
    host = ChildProcess::spawn({host_binary(), "--home", home.string()}, {}, &err);
    ASSERT_TRUE(host) << err;
    ASSERT_TRUE(wait_until([&] { return raw_http(port, "GET", "/api/auth/status").status == 200; }, 60));
  }
  void TearDown() override {
    if (!host) return;
    host->signal(SIGTERM);
    EXPECT_TRUE(host->wait_for(scaled(20)));
  }

  // A family session from outside the home (relayed by the tunnel for `visitor`).
  std::string outside_session(const std::string& visitor) {
    RawResponse r = raw_http(port, "POST", "/api/auth/verify-pin",
                             {"X-Forwarded-For: " + visitor, "Content-Type: application/json"},
                             std::string(R"({"pin":")") + kPin + "\"}");
    EXPECT_EQ(r.status, 200) << r.body;
    return get_string(Record::parse(r.body), "token");
  }

  // Opens an upload of a form of `form_size` bytes: the head only, waiting for the server's word.
  int open_upload(const std::string& visitor, const std::string& token, size_t form_size,
                  const std::string& extra_headers = {}) {
    int fd = connect_local(port);
    send_all(fd, "POST /api/music/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Forwarded-For: " + visitor +
                     "\r\nX-Family-Token: " + token + "\r\n" + extra_headers +
                     "Content-Type: multipart/form-data; boundary=b0\r\nExpect: 100-continue\r\n"
                     "Content-Length: " + std::to_string(form_size) + "\r\nConnection: close\r\n\r\n");
    return fd;
  }
  // A new outside session, issued in another second than `other` (a token names its second).
  std::string another_session(const std::string& visitor, const std::string& other) {
    std::string token;
    EXPECT_TRUE(wait_until([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      return (token = outside_session(visitor)) != other;
    }, 5));
    return token;
  }

  TempDir dir;
  fs::path home;
  int port = 0;
  std::unique_ptr<ChildProcess> host;
  std::vector<int> held;
  std::string last_answer;
};

std::string form_head(const std::string& name) {
  return "--b0\r\nContent-Disposition: form-data; name=\"files\"; filename=\"" + name +
         "\"\r\nContent-Type: audio/wav\r\n\r\n";
}
const std::string kFormTail = "\r\n--b0--\r\n";

// Twenty uploads at once from two outside sessions: four go ahead (two a session), the next of a
// session that already has two is told to wait (429), the rest that the monitor is busy (503), each
// before its body is read; the four that go ahead add little to the monitor's memory however large
// they are, and land whole in music/ with nothing left beside them.
TEST_F(Uploads, ManyAtOnceCostDiskNotMemoryAndTheRestAreToldWhy) {
  const std::string first = "203.0.113.7", second = "198.51.100.9";
  const std::string token_a = outside_session(first);
  ASSERT_FALSE(token_a.empty());
  // A token names its second of issue: the other family member logs in a moment later.
  const std::string token_b = another_session(second, token_a);
  constexpr size_t kTrack = 48u << 20;
  std::string track(kTrack, '\0');
  for (size_t i = 0; i < track.size(); ++i) track[i] = static_cast<char>('a' + i % 23);

  struct Upload {
    int fd;
    std::string name;
    int status;
    std::string answer;
  };
  std::vector<Upload> ups;
  auto open = [&](const std::string& visitor, const std::string& token, int i) {
    const std::string name = "ru_" + std::to_string(i) + ".wav";
    const size_t size = form_head(name).size() + kTrack + kFormTail.size();
    int fd = open_upload(visitor, token, size);
    const std::string answer = first_answer(fd);
    ups.push_back({fd, name, status_of(answer), answer});
  };
  for (int i = 0; i < 5; ++i) open(first, token_a, i);
  for (int i = 5; i < 20; ++i) open(second, token_b, i);

  std::vector<int> statuses;
  for (const Upload& u : ups) statuses.push_back(u.status);
  EXPECT_EQ(statuses, (std::vector<int>{100, 100, 429, 429, 429, 100, 100, 503, 503, 503, 503, 503, 503, 503, 503, 503,
                                        503, 503, 503, 503}));
  for (const Upload& u : ups) {
    if (u.status == 100) continue;
    // The whole refusal: the route's own shape with a Vietnamese reason.
    std::string rest = u.answer;
    if (rest.find('}') == std::string::npos) rest += read_until(u.fd, "}", scaled(5));
    const Record body = Record::parse(rest.substr(rest.find("\r\n\r\n") + 4), nullptr, false);
    EXPECT_EQ(body["success"], false) << rest;
    EXPECT_NE(get_string(body, "error").find(u.status == 429 ? "hãy đợi một tệp tải xong" : "hãy thử lại sau"),
              std::string::npos)
        << rest;
  }

  // The four bodies go at full speed while the monitor's memory is watched.
  const pid_t pid = host->pid();
  const double rss_before = memory_mb(pid, "VmRSS"), anon_before = memory_mb(pid, "RssAnon");
  std::atomic<bool> sending{true};
  double rss_peak = rss_before, anon_peak = anon_before;
  std::thread watch([&] {
    while (sending) {
      rss_peak = std::max(rss_peak, memory_mb(pid, "VmRSS"));
      anon_peak = std::max(anon_peak, memory_mb(pid, "RssAnon"));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::vector<std::thread> senders;
  for (Upload& u : ups) {
    if (u.status != 100) continue;
    senders.emplace_back([&u, &track] {
      send_all(u.fd, form_head(u.name));
      send_all(u.fd, track);
      send_all(u.fd, kFormTail);
      u.answer = read_until(u.fd, "", scaled(60));
    });
  }
  for (auto& t : senders) t.join();
  sending = false;
  watch.join();
  for (const Upload& u : ups) ::close(u.fd);

  std::vector<std::string> stored;
  for (const Upload& u : ups)
    if (u.status == 100) {
      EXPECT_EQ(status_of(u.answer), 200) << u.answer.substr(0, 300);
      EXPECT_EQ(fs::file_size(home / "music" / u.name), kTrack) << u.name;
      stored.push_back(u.name);
    }
  EXPECT_EQ(stored.size(), 4u);
  std::ifstream back(home / "music" / stored.front(), std::ios::binary);
  EXPECT_TRUE(std::equal(track.begin(), track.end(), std::istreambuf_iterator<char>(back))) << "stored whole";
  for (const auto& e : fs::directory_iterator(home / "music"))
    EXPECT_NE(e.path().filename().string().front(), '.') << "left behind: " << e.path();
  // Four bodies of 48 MB held in memory would be 192 MB; the bound leaves room for a busy machine.
  std::printf("resident memory while four 48 MB uploads arrived: VmRSS %.0f -> peak %.0f MB, RssAnon %.0f -> %.0f MB\n",
              rss_before, rss_peak, anon_before, anon_peak);
  EXPECT_LT(rss_peak - rss_before, 80) << "VmRSS " << rss_before << " -> " << rss_peak << " MB";
  EXPECT_LT(anon_peak - anon_before, 80) << "RssAnon " << anon_before << " -> " << anon_peak << " MB";
}

// What music/ may hold together is a setting; an upload that would pass it is refused with the
// reason before its body is read, and one from a stranger is refused before anything else.
TEST_F(Uploads, AFullMusicFolderAndAStrangerAreRefusedBeforeTheBody) {
  ASSERT_EQ(raw_http(port, "POST", "/api/config", {"Content-Type: application/json"},
                     R"({"music_max_storage_gb": 0.1})")
                .status,
            200);
  const std::string visitor = "203.0.113.7";
  const std::string token = outside_session(visitor);
  // 0.1 GiB is 107 MB: 60 MB goes in, 60 MB more does not.
  auto try_upload = [&](const std::string& name, size_t size, const std::string& token_sent) {
    const size_t form = form_head(name).size() + size + kFormTail.size();
    int fd = open_upload(visitor, token_sent, form);
    std::string answer = first_answer(fd);
    if (status_of(answer) == 100) {
      send_all(fd, form_head(name) + std::string(size, 'x') + kFormTail);
      answer = read_until(fd, "", scaled(30));
    } else {
      answer += read_until(fd, "", scaled(5));
    }
    ::close(fd);
    return answer;
  };
  std::string a = try_upload("first.wav", 60u << 20, token);
  EXPECT_EQ(status_of(a), 200) << a.substr(0, 300);
  std::string b = try_upload("second.wav", 60u << 20, token);
  EXPECT_EQ(status_of(b), 507) << b;
  EXPECT_NE(b.find(R"("success":false)"), std::string::npos) << b;
  EXPECT_NE(b.find("Thư mục nhạc đã đầy"), std::string::npos) << b;
  EXPECT_NE(b.find("music_max_storage_gb"), std::string::npos) << b;
  EXPECT_FALSE(fs::exists(home / "music" / "second.wav"));
  std::string c = try_upload("third.wav", 2u << 20, "not-a-session");
  EXPECT_EQ(status_of(c), 401) << c;
  EXPECT_NE(c.find(R"("status":"forbidden")"), std::string::npos) << c;
  // A value outside the setting's range is refused, naming it.
  RawResponse bad = raw_http(port, "POST", "/api/config", {"Content-Type: application/json"},
                             R"({"music_max_storage_gb": 0})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.body.find("music_max_storage_gb"), std::string::npos) << bad.body;
}

// Uploads held open from outside take at most the places not kept for the home, and count against
// the session that let them in, whatever cookie is made up beside it: one PIN holder from two
// addresses holds two, and the family's lullaby from home is stored while strangers hold the rest.
TEST_F(Uploads, OutsideSendersLeaveTheHomeItsPlacesAndMadeUpCookiesMakeNoSession) {
  const std::string first = "203.0.113.7", second = "198.51.100.9";
  const std::string token_a = outside_session(first);
  const std::string token_b = another_session(second, token_a);
  const std::string token_c = another_session(first, token_b);
  ASSERT_NE(token_c, token_a);
  int cookie = 0;
  auto status = [&](const std::string& visitor, const std::string& token) {
    const int fd = open_upload(visitor, token, 20u << 20,
                               "Cookie: somnara_family_session=made-up-" + std::to_string(++cookie) + "\r\n");
    std::string answer = first_answer(fd);
    if (status_of(answer) == 503 && answer.find('}') == std::string::npos) answer += read_until(fd, "}", scaled(5));
    last_answer = answer;
    held.push_back(fd);
    return status_of(answer);
  };
  // One PIN session from two addresses, each request with a cookie of its own: two places.
  EXPECT_EQ(status(first, token_a), 100);
  EXPECT_EQ(status(second, token_a), 100);
  EXPECT_EQ(status(second, token_a), 429);
  EXPECT_EQ(status(first, token_a), 429);
  // A second session takes the last two places outside visitors may hold; a third is told to wait.
  EXPECT_EQ(status(second, token_b), 100);
  EXPECT_EQ(status(first, token_b), 100);
  EXPECT_EQ(status("192.0.2.44", token_c), 503);
  EXPECT_NE(last_answer.find("ngoài mạng nhà"), std::string::npos) << last_answer;

  // The family at home: a whole lullaby, stored.
  const std::string name = "ru_nha.wav";
  const std::string form = form_head(name) + std::string(3u << 20, 'l') + kFormTail;
  RawResponse lullaby =
      raw_http(port, "POST", "/api/music/upload", {"Content-Type: multipart/form-data; boundary=b0"}, form, 30);
  EXPECT_EQ(lullaby.status, 200) << lullaby.body;
  EXPECT_EQ(fs::file_size(home / "music" / name), 3u << 20);
  for (int fd : held) ::close(fd);
}

}  // namespace
