// Access control: the peer-address rule, relay headers, the access key, session tokens and their
// expiry, the token secret's file, the PIN waits, and the configuration reads behind them.
#include "hubgate/access.hpp"

#include "testing/support.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <sys/stat.h>
#include <unistd.h>
#include <thread>

using namespace somnara;
using namespace somnara::testing;

namespace {

httplib::Request make_raw(const std::string& peer, std::vector<std::pair<std::string, std::string>> headers = {},
                          std::vector<std::pair<std::string, std::string>> query = {}) {
  httplib::Request r;
  r.method = "GET";
  r.path = "/video_feed";
  r.remote_addr = peer;
  for (auto& [k, v] : headers) r.headers.emplace(k, v);
  if (!r.has_header("Host")) r.headers.emplace("Host", "192.168.1.20:8080");
  for (auto& [k, v] : query) r.params.emplace(k, v);
  return r;
}

unsigned file_mode(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(LocalRule, PeerAddressDecides) {
  struct Case {
    const char* address;
    bool local;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1", true, true},       {"127.8.9.10", true, true},     {"::1", true, true},
      {"[::1]", true, true},           {"::ffff:127.0.0.1", true, true}, {"10.0.0.7", true, false},
      {"10.255.255.255", true, false}, {"172.16.0.1", true, false},    {"172.31.255.254", true, false},
      {"172.15.0.1", false, false},    {"172.32.0.1", false, false},   {"172.217.1.1", false, false},
      {"192.168.1.20", true, false},   {"192.169.1.20", false, false}, {"169.254.10.1", true, false},
      {"fc00::1", true, false},        {"fd12:3456::9", true, false},  {"::ffff:192.168.1.5", true, false},
      {"::ffff:8.8.8.8", false, false}, {"fe80::1%eth0", false, false}, {"2001:db8::1", false, false},
      {"8.8.8.8", false, false},       {"100.64.0.1", false, false},   {"0.0.0.0", false, false},
      {"", false, false},              {"localhost", false, false},    {"192.168.1", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_private_or_loopback(c.address), c.local) << c.address;
    EXPECT_EQ(is_loopback_address(c.address), c.loopback) << c.address;
  }
}

TEST(LocalRule, RelayHeadersInAnyCaseMakeARequestRemote) {
  httplib::Request home = make_raw("192.168.1.20");
  EXPECT_TRUE(is_local_request(WebRequest(home)));
  EXPECT_FALSE(is_same_computer(WebRequest(home)));

  httplib::Request outside = make_raw("203.0.113.5", {{"Host", "localhost:8080"}});
  EXPECT_FALSE(is_local_request(WebRequest(outside)));

  for (const char* name : {"X-Forwarded-For", "x-forwarded-for", "X-FORWARDED-FOR", "Forwarded", "forwarded",
                           "X-Real-IP", "x-real-ip", "CF-Connecting-IP", "cf-connecting-ip", "CF-Ray", "cf-ray"}) {
    httplib::Request relayed = make_raw("127.0.0.1", {{name, "203.0.113.5"}});
    EXPECT_FALSE(is_local_request(WebRequest(relayed))) << name;
    EXPECT_FALSE(is_same_computer(WebRequest(relayed))) << name;
  }
  httplib::Request self = make_raw("::1");
  EXPECT_TRUE(is_same_computer(WebRequest(self)));
}

// A home peer counts as home only while it names the hub as nothing but the home network can: a
// public name, the tunnel's domain or a domain a web page points at a home address is outside.
TEST(LocalRule, OnlyAHomeStyleHostKeepsAHomePeerLocal) {
  char self[256] = {};
  ::gethostname(self, sizeof self - 1);
  struct Case {
    std::string host;
    bool home;
  };
  const Case cases[] = {
      {"192.168.1.20:8080", true},  {"127.0.0.1", true},          {"[::1]:8080", true},
      {"[fe80::1]", true},          {"localhost", true},          {"LOCALHOST:80", true},
      {"localhost.", true},         {"nursery.local", true},      {"Nursery.Local:8080", true},
      {self, true},                 {std::string(self) + ":8080", true},
      {"", false},                  {"somnara-ai.com", false},    {"www.somnara-ai.com", false},
      {"cam.somnara-ai.com", false}, {"calm-owl.trycloudflare.com", false},
      {"rebind.attacker.example:8080", false}, {"192.168.1.20.nip.io", false}, {".local", false},
      {"localhost:80x", false},     {"[::1", false},              {"local", false},
      {"192.168.1.20 evil", false}, {"localhost.attacker.example", false},
      {std::string("[::1\0.attacker.example]", 23), false}, {std::string("[::\0\xff]:80", 9), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_home_host(c.host), c.home) << c.host;
    httplib::Request r = make_raw("192.168.1.20", {{"Host", c.host}});
    EXPECT_EQ(is_local_request(WebRequest(r)), c.home) << c.host;
    httplib::Request loop = make_raw("127.0.0.1", {{"Host", c.host}});
    EXPECT_EQ(is_same_computer(WebRequest(loop)), c.home) << c.host;
  }
  httplib::Request no_host = make_raw("127.0.0.1");
  no_host.headers.erase("Host");
  EXPECT_FALSE(is_local_request(WebRequest(no_host)));
}

TEST(FamilyPin, StoredFormsAndNewPinRule) {
  EXPECT_EQ(get_family_pin(Record::object()), "");
  EXPECT_EQ(get_family_pin(Record{{"family_pin", " 1234 "}}), "1234");
  EXPECT_EQ(get_family_pin(Record{{"family_pin", 1234}}), "1234");
  EXPECT_EQ(get_family_pin(Record{{"family_pin", nullptr}}), "");

  for (const char* ok : {"1234", "12345678", "0000", "１２３４", "١٢٣٤٥"}) EXPECT_TRUE(valid_new_pin(ok)) << ok;
  for (const char* bad : {"", "123", "123456789", "12a4", "12 34", "-123", "１２３"}) EXPECT_FALSE(valid_new_pin(bad)) << bad;
}

// Access control over a temporary installation folder with a hand-driven clock.
class AccessTest : public ::testing::Test {
 protected:
  AccessControl& make(const std::string& machine = "machine-a") {
    access = std::make_unique<AccessControl>(
        config, AccessOptions{.clock = clock, .secret_path = dir / ".token_secret", .machine_id = machine});
    return *access;
  }
  bool authed(const httplib::Request& raw) { return access->is_request_authenticated(WebRequest(raw), config.load()); }
  std::string stored_key() { return get_string(config.load().config, "access_key"); }

  TempDir dir;
  WebConfig config{dir / "config.json", [](double) {}};
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::unique_ptr<AccessControl> access;
};

TEST_F(AccessTest, SessionTokensCarryTheirExpiryAndThePin) {
  AccessControl& a = make();
  std::string token = a.generate_session_token("2468");
  ASSERT_EQ(token.size(), 10u + 1 + 64) << token;
  EXPECT_EQ(token.substr(0, 10), std::to_string(static_cast<long long>(clock->now() + 2592000)));
  EXPECT_TRUE(a.check_session_token(token, "2468"));
  EXPECT_FALSE(a.check_session_token(token, "1357")) << "a PIN change voids the token";
  EXPECT_FALSE(a.check_session_token(token, ""));

  std::string forged_expiry = std::to_string(static_cast<long long>(clock->now() + 2592000 - 5)) + token.substr(10);
  EXPECT_FALSE(a.check_session_token(forged_expiry, "2468"));
  std::string flipped = token;
  flipped.back() = flipped.back() == '0' ? '1' : '0';
  EXPECT_FALSE(a.check_session_token(flipped, "2468"));
  for (const char* junk : {"", ".", "abc.def", "1.2", "99999999999999.00"}) EXPECT_FALSE(a.check_session_token(junk, "2468"));

  clock->advance(2592000 - 1);
  EXPECT_TRUE(a.check_session_token(token, "2468"));
  clock->advance(2);
  EXPECT_FALSE(a.check_session_token(token, "2468")) << "expired";

  // Another computer's tokens do not pass here.
  AccessControl other(config, AccessOptions{.clock = clock, .secret_path = dir / ".token_secret", .machine_id = "b"});
  EXPECT_FALSE(a.check_session_token(other.generate_session_token("2468"), "2468"));
}

TEST_F(AccessTest, TheTokenSecretIsMadeOnceAndKeptPrivate) {
  AccessControl& first = make();
  EXPECT_TRUE(first.secret_persisted());
  EXPECT_EQ(fs::file_size(dir / ".token_secret"), 32u);
  EXPECT_EQ(file_mode(dir / ".token_secret"), 0600u);
  std::string token = first.generate_session_token("2468");

  ::chmod((dir / ".token_secret").c_str(), 0644);
  AccessControl& restarted = make();
  EXPECT_TRUE(restarted.check_session_token(token, "2468")) << "tokens survive a restart";
  EXPECT_EQ(file_mode(dir / ".token_secret"), 0600u);

  dir.write(".token_secret", "short");
  AccessControl& renewed = make();
  EXPECT_FALSE(renewed.check_session_token(token, "2468"));
  EXPECT_EQ(fs::file_size(dir / ".token_secret"), 32u);
  EXPECT_EQ(dir.read(".token_secret.corrupt"), "short");
}

TEST_F(AccessTest, AccessKeyIsMadeOnceAndSharedByRacingRequests) {
  dir.write("config.json", R"({"baby_name": "Bé Na"})");
  make();
  std::vector<std::string> keys(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < keys.size(); ++i)
    threads.emplace_back([&, i] { keys[i] = access->get_access_key(ConfigStore::load(dir / "config.json")); });
  for (auto& t : threads) t.join();
  const std::string key = stored_key();
  ASSERT_EQ(key.size(), 35u);
  EXPECT_EQ(key.substr(0, 3), "sx_");
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef", 3), std::string::npos);
  for (const auto& k : keys) EXPECT_EQ(k, key);
  EXPECT_EQ(get_string(config.load().config, "baby_name"), "Bé Na");
  EXPECT_EQ(file_mode(dir / "config.json"), 0600u);
}

TEST_F(AccessTest, RequestCheckOrderAndCredentials) {
  dir.write("config.json", R"({"access_key": "sx_0123456789abcdef0123456789abcdef", "family_pin": "2468"})");
  AccessControl& a = make();
  const std::string key = "sx_0123456789abcdef0123456789abcdef";
  const std::string token = a.generate_session_token("2468");
  const std::string stale = a.generate_session_token("1111");
  using H = std::vector<std::pair<std::string, std::string>>;
  const H relayed = {{"X-Forwarded-For", "203.0.113.5"}};
  auto with = [&](H extra) {
    H h = relayed;
    h.insert(h.end(), extra.begin(), extra.end());
    return h;
  };
  // What let the request in names its session; "" when nothing did.
  struct Case {
    const char* what;
    httplib::Request raw;
    std::string credential;
  };
  const std::string by_key = "access key", by_token = "token " + token;
  const Case cases[] = {
      {"home network", make_raw("192.168.1.9"), "home 192.168.1.9"},
      {"nothing", make_raw("127.0.0.1", relayed), ""},
      {"key cookie", make_raw("127.0.0.1", with({{"Cookie", "x=1; somnara_auth=" + key}})), by_key},
      {"wrong key cookie, right token query",
       make_raw("127.0.0.1", with({{"Cookie", "somnara_auth=sx_bad"}}), {{"token", key}}), by_key},
      {"key query k", make_raw("203.0.113.5", {}, {{"k", key}}), by_key},
      {"key query key", make_raw("203.0.113.5", {}, {{"key", key}}), by_key},
      {"wrong k, right key: only the first counts", make_raw("203.0.113.5", {}, {{"k", "sx_bad"}, {"key", key}}), ""},
      {"empty k, right key", make_raw("203.0.113.5", {}, {{"k", ""}, {"key", key}}), by_key},
      {"key with a case change", make_raw("203.0.113.5", {}, {{"k", "SX_0123456789ABCDEF0123456789ABCDEF"}}), ""},
      {"session cookie", make_raw("203.0.113.5", {{"Cookie", "somnara_family_session=" + token}}), by_token},
      {"session cookie of an old PIN", make_raw("203.0.113.5", {{"Cookie", "somnara_family_session=" + stale}}), ""},
      {"pin_token query", make_raw("203.0.113.5", {}, {{"pin_token", token}}), by_token},
      {"X-Family-Token header", make_raw("203.0.113.5", {{"x-family-token", token}}), by_token},
      {"wrong pin_token hides the header",
       make_raw("203.0.113.5", {{"X-Family-Token", token}}, {{"pin_token", stale}}), ""},
      // A value beside the credential that was not checked never names the session.
      {"made-up session cookie beside the token",
       make_raw("203.0.113.5", {{"Cookie", "somnara_family_session=made-up-1"}, {"X-Family-Token", token}}), by_token},
      {"another made-up cookie beside the token",
       make_raw("203.0.113.8", {{"Cookie", "somnara_family_session=made-up-2"}}, {{"pin_token", token}}), by_token},
      {"old-PIN cookie beside the key",
       make_raw("203.0.113.5", {{"Cookie", "somnara_family_session=" + stale}}, {{"k", key}}), by_key},
      {"made-up key cookie beside the token",
       make_raw("203.0.113.5", {{"Cookie", "somnara_auth=sx_made_up"}, {"X-Family-Token", token}}), by_token},
      {"made-up cookie alone", make_raw("203.0.113.5", {{"Cookie", "somnara_family_session=made-up-3"}}), ""},
      {"raw pin", make_raw("203.0.113.6", {}, {{"pin", "2468"}}), "pin"},
      {"wrong raw pin", make_raw("203.0.113.7", {}, {{"pin", "1357"}}), ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(a.credential_of(WebRequest(c.raw), config.load()), c.credential) << c.what;
    EXPECT_EQ(authed(c.raw), !c.credential.empty()) << c.what;
  }
}

TEST_F(AccessTest, WithoutAPinNoPinOrTokenOpensAnything) {
  dir.write("config.json", R"({"access_key": "sx_0123456789abcdef0123456789abcdef"})");
  AccessControl& a = make();
  for (const char* pin : {"", "470261", "0000"}) {
    EXPECT_FALSE(authed(make_raw("203.0.113.5", {}, {{"pin", pin}}))) << pin;
    EXPECT_FALSE(authed(make_raw("203.0.113.5", {{"X-Family-Token", a.generate_session_token(pin)}}))) << pin;
  }
  dir.write("config.json", R"({"access_key": "sx_0123456789abcdef0123456789abcdef", "family_pin": ""})");
  EXPECT_FALSE(authed(make_raw("203.0.113.5", {}, {{"pin", ""}})));
}

TEST_F(AccessTest, FailedPinAttemptsMakeThatPeerWaitLongerAndLonger) {
  dir.write("config.json", R"({"family_pin": "2468"})");
  AccessControl& a = make();
  const std::string peer = "203.0.113.5";
  for (int i = 0; i < 4; ++i) {
    EXPECT_FALSE(a.try_pin(peer, "0000", "2468"));
    EXPECT_EQ(a.pin_wait(peer), 0) << "attempt " << i + 1 << " is free";
  }
  EXPECT_FALSE(a.try_pin(peer, "0000", "2468"));
  EXPECT_DOUBLE_EQ(a.pin_wait(peer), 30);
  EXPECT_FALSE(a.try_pin(peer, "2468", "2468")) << "even the right PIN waits";
  EXPECT_TRUE(a.try_pin("203.0.113.99", "2468", "2468")) << "other peers are not held up";

  clock->advance(30);
  EXPECT_FALSE(a.try_pin(peer, "0000", "2468"));
  EXPECT_DOUBLE_EQ(a.pin_wait(peer), 60);
  clock->advance(60);
  for (int i = 0; i < 10; ++i) {
    a.record_pin_failure(peer);
    clock->advance(a.pin_wait(peer));
  }
  a.record_pin_failure(peer);
  EXPECT_DOUBLE_EQ(a.pin_wait(peer), 900) << "capped";
  clock->advance(900);
  EXPECT_TRUE(a.try_pin(peer, "2468", "2468"));
  EXPECT_FALSE(a.try_pin(peer, "0000", "2468"));
  EXPECT_EQ(a.pin_wait(peer), 0) << "a success starts the count afresh";

  // A raw PIN in the query is an attempt like any other.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(authed(make_raw("198.51.100.1", {}, {{"pin", "1111"}})));
  EXPECT_FALSE(authed(make_raw("198.51.100.1", {}, {{"pin", "2468"}})));
  EXPECT_GT(a.pin_wait(AccessControl::kOutsidePeer), 0);
}

// A count keyed by anything an outside visitor chooses could be reset at will, so every outside
// request shares one; home devices keep their own, which outside failures never touch.
TEST_F(AccessTest, OutsideVisitorsShareOneCountAndTheHomeKeepsItsOwn) {
  AccessControl& a = make();
  const std::string outside = AccessControl::kOutsidePeer;
  EXPECT_EQ(a.peer_key(WebRequest(make_raw("192.168.1.9"))), "home:192.168.1.9");
  EXPECT_EQ(a.peer_key(WebRequest(make_raw("127.0.0.1"))), "home:127.0.0.1");
  for (const auto& raw : {make_raw("127.0.0.1", {{"CF-Connecting-IP", "198.51.100.7"}}),
                          make_raw("127.0.0.1", {{"CF-Connecting-IP", "198.51.100.8"}}),
                          make_raw("127.0.0.1", {{"X-Forwarded-For", "203.0.113.5"}}),
                          make_raw("203.0.113.5"), make_raw("192.168.1.9", {{"Host", "cam.somnara-ai.com"}})})
    EXPECT_EQ(a.peer_key(WebRequest(raw)), outside);
}

TEST_F(AccessTest, AnUnreadableConfigIsNeverOverwritten) {
  const std::string damaged = R"({"telegram_bot_token": "123:abc", "family_pin": "24)";
  dir.write("config.json", damaged);
  LogCapture logs;
  make();
  EXPECT_FALSE(authed(make_raw("203.0.113.5", {}, {{"k", "sx_guess"}})));
  EXPECT_FALSE(authed(make_raw("203.0.113.5", {}, {{"pin", "24"}})));
  EXPECT_EQ(dir.read("config.json"), damaged);
  EXPECT_FALSE(fs::exists(dir / "config.json.corrupt"));
  EXPECT_EQ(logs.count("Không đọc được config.json"), 1u) << "reported once, not on every request";
}

TEST(WebConfigRead, RetriesOnlyWhatAnotherWriterCouldBeMending) {
  TempDir d;
  int pauses = 0;
  WebConfig cfg(d / "config.json", [&](double s) {
    EXPECT_DOUBLE_EQ(s, 0.05);
    ++pauses;
  });
  ConfigLoad missing = cfg.load();
  EXPECT_EQ(missing.status, ReadStatus::missing);
  EXPECT_EQ(pauses, 0);

  d.write("config.json", " \n\t ");
  ConfigLoad blank = cfg.load();
  EXPECT_EQ(blank.status, ReadStatus::missing) << "a blank file holds nothing to protect";
  EXPECT_TRUE(blank.writable());
  EXPECT_EQ(pauses, 3);

  // Half-written on the first read, whole on the second.
  pauses = 0;
  d.write("config.json", R"({"baby_name": )");
  WebConfig mending(d / "config.json", [&](double) {
    ++pauses;
    d.write("config.json", R"({"baby_name": "Bé Na"})");
  });
  ConfigLoad l = mending.load();
  EXPECT_TRUE(l.ok());
  EXPECT_EQ(pauses, 1);
  EXPECT_EQ(l.config["baby_name"], "Bé Na");
}

TEST(WebConfigWrite, FailuresAreReportedAndLeaveTheFileAlone) {
  TempDir d;
  LogCapture logs;
  WebConfig nowhere(d / "no-such-folder" / "config.json", [](double) {});
  ConfigUpdate u = nowhere.update([](Record& r) { r["family_pin"] = "2468"; });
  EXPECT_FALSE(u.ok);
  EXPECT_TRUE(logs.contains("[Config] Lỗi lưu cấu hình: "));

  d.write("config.json", "{\"family_pin\": ");
  WebConfig damaged(d / "config.json", [](double) {});
  EXPECT_FALSE(damaged.update([](Record& r) { r["family_pin"] = "2468"; }).ok);
  EXPECT_EQ(d.read("config.json"), "{\"family_pin\": ");

  d.write("config.json", R"({"baby_name": "Bé Na", "web_port": 8080})");
  ASSERT_TRUE(damaged.update([](Record& r) { r["family_pin"] = "2468"; }).ok);
  EXPECT_EQ(d.read("config.json"), "{\n  \"baby_name\": \"Bé Na\",\n  \"web_port\": 8080,\n  \"family_pin\": \"2468\"\n}");
  EXPECT_FALSE(fs::exists(d / "config.json.tmp"));
}

}  // namespace
