#include "app/host_config.hpp"
#include "app/vision_host.hpp"

#include "testing/support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <pthread.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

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

// A hand-edited birth date that the care pages cannot take as one is named in the start log.
TEST(HostConfig, ABirthDateThatIsNoBirthDateIsNamed) {
  const Date today = std::chrono::year{2026} / 11 / 5;
  const std::string not_a_date =
      " trong config.json không phải là ngày sinh (dạng \"YYYY-MM-DD\"), coi như chưa biết ngày sinh";
  const std::pair<Record, std::string> cases[] = {
      {Record::object(), ""},
      {Record{{"baby_birth_date", nullptr}}, ""},
      {Record{{"baby_birth_date", " "}}, ""},
      {Record{{"baby_birth_date", "2026-09-05"}}, ""},
      {Record{{"baby_birth_date", "05/09/2026"}}, ""},
      {Record{{"baby_birth_date", 20260905}}, "⚠️ baby_birth_date = 20260905" + not_a_date},
      {Record{{"baby_birth_date", Record::array({"2026-09-05"})}},
       "⚠️ baby_birth_date = [\"2026-09-05\"]" + not_a_date},
      {Record{{"baby_birth_date", Record{{"d", 1}}}}, "⚠️ baby_birth_date = {\"d\":1}" + not_a_date},
      {Record{{"baby_birth_date", true}}, "⚠️ baby_birth_date = true" + not_a_date},
      {Record{{"baby_birth_date", "hôm qua"}}, "⚠️ baby_birth_date = \"hôm qua\"" + not_a_date},
      {Record{{"baby_birth_date", "2026-12-01"}},
       "⚠️ baby_birth_date = \"2026-12-01\" trong config.json là một ngày chưa tới, coi như chưa biết ngày sinh"},
  };
  for (const auto& [config, line] : cases) EXPECT_EQ(app::birth_date_warning(config, today), line) << config.dump();
}

TEST(HostConfig, FaceDetectorChoiceKeepsTheInstallationsOwnAndFallsBackToTheShippedOne) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // relative to the installation folder
    std::string expected_path;       // relative to the folder; "" = the tracker's own file
    bool default_detector;
  };
  const std::string shipped = std::string("models/") + kDefaultFaceDetector;
  const std::vector<Case> cases = {
      {"fresh installation", {shipped}, shipped, true},
      {"the installation's own detector", {shipped, "models/face_detection_yunet.onnx"}, "", false},
      {"no detector at all", {}, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    for (const std::string& f : c.files) d.write(f, "model");
    const FaceDetectorChoice got = choose_face_detector(d.path());
    EXPECT_EQ(got.default_detector, c.default_detector);
    EXPECT_EQ(got.face_model_path, c.expected_path.empty() ? "" : (d.path() / c.expected_path).string());
  }
}

TEST(HostConfig, PoseModelChoiceKeepsTheIntendedModelAndFallsBackToTheShippedNetwork) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // relative to the installation folder
    std::string configured;
    std::string expected_path;  // relative to the folder; "" = the tracker's own search
    bool default_network;
    int input_size;  // the square the network reads each frame in
  };
  const std::string shipped = std::string("models/") + kDefaultPoseNetwork;
  const std::vector<Case> cases = {
      {"fresh installation", {shipped}, "", shipped, true, 800},
      {"intended model in models/", {shipped, "models/yolov8n-pose.pt"}, "", "", false, 480},
      {"intended model in the folder itself", {shipped, "yolov8n-pose.pt"}, "", "", false, 480},
      {"family's own model_path setting", {shipped}, "/srv/my-pose.pt", "/srv/my-pose.pt", false, 480},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    for (const std::string& f : c.files) d.write(f, "model");
    const PoseModelChoice got = choose_pose_model(d.path(), c.configured);
    EXPECT_EQ(got.default_network, c.default_network);
    EXPECT_EQ(got.input_size, c.input_size);
    const std::string want =
        c.expected_path.empty() || c.expected_path[0] == '/' ? c.expected_path : (d.path() / c.expected_path).string();
    EXPECT_EQ(got.model_path, want);
  }
}

// Why the camera side is not watching, as the dashboard and the system check show it: a pose network
// whose file is missing, or is there and does not load (the loader's reason, the file named once), or
// whatever else stopped the tracker.
TEST(HostConfig, TheReasonTheCameraSideDidNotStartNamesThePoseNetwork) {
  TempDir d;
  d.write("models/pose.pt", "not a network");
  const fs::path there = d / "models" / "pose.pt", absent = d / "models" / "other.pt";
  EXPECT_EQ(vision_unavailable_reason(PoseModelError(absent, "cannot load pose model " + absent.string() + ": file not found")),
            "không có tệp mạng nhận dạng tư thế " + absent.string());
  EXPECT_EQ(vision_unavailable_reason(
                PoseModelError(there, "cannot load pose model " + there.string() + ": not a ZIP archive")),
            "không nạp được mạng nhận dạng tư thế " + there.string() + " (not a ZIP archive)");
  EXPECT_EQ(vision_unavailable_reason(PoseModelError(there, "LibTorch pose backend cannot be loaded: no plugin")),
            "không nạp được mạng nhận dạng tư thế " + there.string() + " (LibTorch pose backend cannot be loaded: no plugin)");
  EXPECT_EQ(vision_unavailable_reason(std::runtime_error("cannot create directory moments")),
            "không khởi tạo được phần camera (cannot create directory moments)");
}

// The host's main thread waits for the stop signal and tidies the heaps meanwhile: the signal ends
// the wait whether it comes after many tidy-ups or with none (interval 0).
TEST(HostConfig, StopSignalEndsTheWaitWithOrWithoutTidyingMeanwhile) {
  for (const auto every : {std::chrono::milliseconds(5), std::chrono::milliseconds(0)}) {
    sigset_t signals, before;
    sigemptyset(&signals);
    sigaddset(&signals, SIGUSR2);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &signals, &before), 0);
    const pthread_t waiter = pthread_self();
    std::thread sender([waiter] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      pthread_kill(waiter, SIGUSR2);
    });
    EXPECT_EQ(wait_for_stop_signal(signals, every), SIGUSR2) << every.count();
    sender.join();
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }
}
