#include "app/host_config.hpp"

#include "testing/support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace somnara;
using namespace somnara::app;
using somnara::testing::TempDir;

TEST(HostConfig, ArgumentsPickTheInstallationFolder) {
  fs::path home;
  std::string err;
  char prog[] = "somnara", h[] = "--home", dir[] = "/srv/nursery", eq[] = "--home=/x", bad[] = "--port";
  char* a1[] = {prog, h, dir};
  ASSERT_TRUE(parse_args(3, a1, home, err));
  EXPECT_EQ(home, "/srv/nursery");
  char* a2[] = {prog, eq};
  ASSERT_TRUE(parse_args(2, a2, home, err));
  EXPECT_EQ(home, "/x");
  char* a3[] = {prog, bad};
  EXPECT_FALSE(parse_args(2, a3, home, err));
  EXPECT_NE(err.find("--port"), std::string::npos);
  char* a4[] = {prog};
  ASSERT_TRUE(parse_args(1, a4, home, err));
  EXPECT_EQ(home, default_home());
}

TEST(HostConfig, FirstStartWritesDefaultsOnce) {
  TempDir d;
  fs::path home = d / "inst";
  std::string err;
  ASSERT_TRUE(prepare_home(home, err)) << err;
  struct stat st {};
  ASSERT_EQ(::stat((home / "config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(load_config(home / "config.json"), default_config());
  d.write("inst/config.json", R"({"web_port": 9000})");
  ASSERT_TRUE(prepare_home(home, err));
  EXPECT_EQ(load_config(home / "config.json")["web_port"], 9000);
}

TEST(HostConfig, BlankConfigGetsTheDefaultsLikeAMissingOne) {
  for (const char* text : {"", " \n  \n"}) {
    TempDir d;
    d.write("inst/config.json", text);
    std::string err;
    ASSERT_TRUE(prepare_home(d / "inst", err)) << err;
    EXPECT_EQ(load_config(d / "inst" / "config.json"), default_config());
  }
}

TEST(HostConfig, DamagedConfigStaysOnDiskAndTheLastGoodCopyIsUsed) {
  TempDir d;
  const fs::path cfg = d / "config.json";
  d.write("config.json", R"({"web_port": 8123, "camera_index": 2})");
  EXPECT_EQ(load_config(cfg)["web_port"], 8123);
  EXPECT_EQ(d.read("config.last-good.json"), "{\n  \"web_port\": 8123,\n  \"camera_index\": 2\n}")
      << "a good start keeps a copy";

  d.write("config.json", "{\"web_port\": 80");
  {
    somnara::testing::LogCapture logs;
    EXPECT_EQ(load_config(cfg), (Record{{"web_port", 8123}, {"camera_index", 2}}));
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_TRUE(logs.contains("[Somnara] ⚠️ Không đọc được config.json")) << logs.lines()[0];
    EXPECT_TRUE(logs.contains("config.last-good.json")) << logs.lines()[0];
  }
  EXPECT_EQ(d.read("config.json"), "{\"web_port\": 80");

  // Without a copy the components fall back on their own defaults.
  fs::remove(d / "config.last-good.json");
  somnara::testing::LogCapture logs;
  EXPECT_EQ(load_config(cfg), Record::object());
  EXPECT_TRUE(logs.contains("[Somnara] ⚠️ Không đọc được config.json"));
  EXPECT_EQ(d.read("config.json"), "{\"web_port\": 80");
  EXPECT_FALSE(fs::exists(d / "config.last-good.json"));
}
