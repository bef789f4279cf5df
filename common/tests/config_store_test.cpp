#include "common/config_store.hpp"

#include "testing/support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <thread>

using namespace somnara;
using somnara::testing::TempDir;

TEST(ConfigStore, ConcurrentUpdatesOfDifferentKeysKeepBoth) {
  TempDir d;
  const fs::path cfg = d / "config.json";
  d.write("config.json", R"({"baby_name": "Bé Yêu", "a": 0, "b": 0})");
  constexpr int kRounds = 200;
  auto bump = [&](const char* key) {
    for (int i = 0; i < kRounds; ++i) {
      // Another spelling of the same path must share the lock.
      fs::path p = (i % 2) ? cfg : d.path() / "." / "config.json";
      ConfigUpdate u = ConfigStore::update(p, [&](Record& r) { r[key] = r[key].get<int>() + 1; });
      ASSERT_TRUE(u.ok) << u.error;
    }
  };
  std::thread t1(bump, "a"), t2(bump, "b");
  t1.join();
  t2.join();
  ConfigLoad l = ConfigStore::load(cfg);
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(l.config["a"], kRounds);
  EXPECT_EQ(l.config["b"], kRounds);
  EXPECT_EQ(l.config["baby_name"], "Bé Yêu");
  EXPECT_EQ(l.config.begin().key(), "baby_name") << "key order is kept";
  struct stat st {};
  ::stat(cfg.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ConfigStore, UnreadableFileIsLeftUntouchedAndReported) {
  TempDir d;
  for (const char* text : {"{\"telegram_bot_token\": \"12", "[1, 2]"}) {
    d.write("config.json", text);
    ConfigLoad l = ConfigStore::load(d / "config.json");
    EXPECT_EQ(l.status, ReadStatus::invalid) << text;
    EXPECT_FALSE(l.writable());
    EXPECT_TRUE(l.config.is_object() && l.config.empty());
    bool called = false;
    ConfigUpdate u = ConfigStore::update(d / "config.json", [&](Record& r) {
      called = true;
      r["access_key"] = "sx_new";
    });
    EXPECT_FALSE(u.ok);
    EXPECT_FALSE(called);
    EXPECT_NE(u.error.find("left untouched"), std::string::npos);
    EXPECT_EQ(d.read("config.json"), text);
  }
}

TEST(ConfigStore, MissingFileStartsEmptyAndFailedFnWritesNothing) {
  TempDir d;
  const fs::path cfg = d / "config.json";
  EXPECT_EQ(ConfigStore::load(cfg).status, ReadStatus::missing);
  ConfigUpdate bad = ConfigStore::update(cfg, [](Record&) { throw std::runtime_error("boom"); });
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.error, "boom");
  EXPECT_FALSE(fs::exists(cfg));
  ConfigUpdate u = ConfigStore::update(cfg, [](Record& r) { r["web_port"] = 8080; }, 4);
  ASSERT_TRUE(u.ok);
  EXPECT_EQ(d.read("config.json"), "{\n    \"web_port\": 8080\n}");
}

TEST(ConfigStore, BlankFileIsLikeAMissingOne) {
  for (const char* text : {"", "   ", "\n\t \r\n"}) {
    TempDir d;
    d.write("config.json", text);
    ConfigLoad l = ConfigStore::load(d / "config.json");
    EXPECT_EQ(l.status, ReadStatus::missing) << "[" << text << "]";
    EXPECT_TRUE(l.blank);
    EXPECT_TRUE(l.writable());
    EXPECT_EQ(l.config, Record::object());
    ConfigUpdate u = ConfigStore::update(d / "config.json", [](Record& r) { r["family_pin"] = "2468"; });
    ASSERT_TRUE(u.ok) << u.error;
    EXPECT_EQ(d.read("config.json"), "{\n  \"family_pin\": \"2468\"\n}");
  }
  TempDir d;
  EXPECT_FALSE(ConfigStore::load(d / "config.json").blank) << "no file is not a blank file";
}

TEST(ConfigStore, EverySaveKeepsALastGoodCopy) {
  TempDir d;
  const fs::path cfg = d / "config.json";
  EXPECT_EQ(ConfigStore::last_good_path(cfg), d / "config.last-good.json");
  ASSERT_TRUE(ConfigStore::update(cfg, [](Record& r) { r["web_port"] = 8123; }).ok);
  ASSERT_TRUE(ConfigStore::update(cfg, [](Record& r) { r["baby_name"] = "Bé Na"; }, 4).ok);
  EXPECT_EQ(d.read("config.last-good.json"), d.read("config.json"));
  struct stat st {};
  ASSERT_EQ(::stat((d / "config.last-good.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the copy holds the same secrets";

  // A hand edit breaks the file: changes are refused and the copy still holds the good settings.
  d.write("config.json", "{\"web_port\": 8123,,}");
  EXPECT_FALSE(ConfigStore::update(cfg, [](Record& r) { r["family_pin"] = "1111"; }).ok);
  ConfigLoad copy = ConfigStore::load(ConfigStore::last_good_path(cfg));
  ASSERT_TRUE(copy.ok());
  EXPECT_EQ(copy.config, (Record{{"web_port", 8123}, {"baby_name", "Bé Na"}}));

  // keep_last_good rewrites the copy only when it holds something else.
  ::chmod((d / "config.last-good.json").c_str(), 0400);  // a rewrite would replace the file and its mode
  ConfigStore::keep_last_good(cfg, copy.config);
  ASSERT_EQ(::stat((d / "config.last-good.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0400u);
  ConfigStore::keep_last_good(cfg, Record{{"web_port", 9000}});
  EXPECT_EQ(ConfigStore::load(ConfigStore::last_good_path(cfg)).config["web_port"], 9000);
  ASSERT_EQ(::stat((d / "config.last-good.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}
