#include "common/json_file.hpp"

#include "testing/support.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace somnara;
using somnara::testing::TempDir;

namespace {
std::vector<std::string> temp_leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().find(".tmp.") != std::string::npos) out.push_back(e.path().filename());
  return out;
}
}  // namespace

TEST(JsonFile, ReadTellsMissingUnreadableAndInvalidApart) {
  TempDir d;
  d.write("good.json", R"({"a": 1, "b": "Bé"})");
  d.write("bad.json", "{not json");
  fs::create_directory(d / "folder.json");
  struct Case {
    const char* name;
    ReadStatus status;
  } cases[] = {{"good.json", ReadStatus::ok},
               {"absent.json", ReadStatus::missing},
               {"folder.json", ReadStatus::unreadable},
               {"bad.json", ReadStatus::invalid}};
  for (const auto& c : cases) {
    JsonRead r = read_json_file(d / c.name);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.status == ReadStatus::ok) {
      EXPECT_EQ(r.value["b"], "Bé");
    } else if (c.status != ReadStatus::missing) {
      EXPECT_FALSE(r.error.empty());
    }
  }
}

TEST(JsonFile, AtomicWriteKeepsOrderTextAndMode) {
  TempDir d;
  Record r;
  r["z"] = 1;
  r["a"] = "Bé Yêu";
  r["list"] = Record::array();
  r["x"] = 14.0;
  ASSERT_FALSE(write_json_atomic(d / "f.json", r).has_value());
  EXPECT_EQ(d.read("f.json"), "{\n  \"z\": 1,\n  \"a\": \"Bé Yêu\",\n  \"list\": [],\n  \"x\": 14.0\n}");
  struct stat st {};
  ::stat((d / "f.json").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "a new file is the owner's only";
  ::chmod((d / "f.json").c_str(), 0640);
  ASSERT_FALSE(write_json_atomic(d / "f.json", r, 4).has_value());
  ::stat((d / "f.json").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "an existing file keeps its mode";
  ASSERT_FALSE(write_json_atomic(d / "secret.json", r, 2, 0600).has_value());
  ::stat((d / "secret.json").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(temp_leftovers(d.path()).empty());
}

TEST(JsonFile, FailedWriteLeavesOldFileAndNoTemporary) {
  TempDir d;
  // A folder where the file should go: the final rename fails after the data was written.
  fs::create_directories(d / "target.json" / "inner");
  auto err = write_file_atomic(d / "target.json", "new");
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(fs::is_directory(d / "target.json"));
  EXPECT_TRUE(temp_leftovers(d.path()).empty());
  // A folder that does not exist: nothing can be created.
  EXPECT_TRUE(write_file_atomic(d / "nope" / "x.json", "new").has_value());
}

TEST(JsonFile, InterruptedWriteNeverDamagesTheOldFile) {
  TempDir d;
  const std::string old_text = R"({"keep": "me"})";
  d.write("data.json", old_text);
  const std::string huge(64u << 20, 'x');  // long enough to be caught mid-write
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    write_file_atomic(d / "data.json", huge);
    ::_exit(0);
  }
  // Kill the writer as soon as its temporary file exists.
  ASSERT_TRUE(somnara::testing::wait_until([&] { return !temp_leftovers(d.path()).empty(); }, 20));
  ::kill(pid, SIGKILL);
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  ASSERT_TRUE(WIFSIGNALED(ws)) << "the writer finished before it could be interrupted";
  EXPECT_FALSE(temp_leftovers(d.path()).empty()) << "the interrupted write leaves its temporary file";
  EXPECT_EQ(d.read("data.json"), old_text);
  JsonRead r = read_json_file(d / "data.json");
  ASSERT_TRUE(r.ok());
  // The next write still succeeds beside the leftover.
  ASSERT_FALSE(write_json_atomic(d / "data.json", Record{{"keep", "new"}}).has_value());
  EXPECT_EQ(read_json_file(d / "data.json").value["keep"], "new");
}

TEST(JsonFile, DamagedOwnedFileIsSetAside) {
  TempDir d;
  d.write("events.json", "[{\"id\": 1},");
  somnara::testing::LogCapture logs;
  JsonRead r = load_owned_json(d / "events.json", "AlarmDesk");
  EXPECT_EQ(r.status, ReadStatus::invalid);
  EXPECT_FALSE(fs::exists(d / "events.json"));
  EXPECT_EQ(d.read("events.json.corrupt"), "[{\"id\": 1},");
  EXPECT_TRUE(logs.contains("[AlarmDesk] ⚠️ Không đọc được events.json"));
  // A missing file is simply missing; nothing is set aside.
  EXPECT_EQ(load_owned_json(d / "other.json").status, ReadStatus::missing);
  EXPECT_FALSE(fs::exists(d / "other.json.corrupt"));
}

TEST(JsonFile, StaleTemporaryFilesAreRecognisedAndRemoved) {
  const std::pair<const char*, bool> names[] = {
      {".config.json.tmp.a1B2c3", true},   {".health_events.json.tmp.XyZ789", true},
      {"config.json.tmp.a1B2c3", false},   {".config.json.tmp.a1B2", false},
      {".config.json.tmp.a1B2c3d", false}, {".config.json.tmp.a1-2c3", false},
      {".tmp.a1B2c3", false},              {"notes.txt", false},
  };
  for (const auto& [name, temp] : names) EXPECT_EQ(is_atomic_temp_name(name), temp) << name;

  TempDir d;
  for (const auto& [name, temp] : names) {
    d.write(name, "x");
    d.write(std::string("logs/") + name, "x");
  }
  // What a killed writer leaves is exactly what the cleaner takes.
  auto real_temps = [&] {
    size_t n = 0;
    for (const auto& name : temp_leftovers(d / "logs")) n += is_atomic_temp_name(name);
    return n;
  };
  const std::string huge(64u << 20, 'x');
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    write_file_atomic(d / "logs" / "usage.json", huge);
    ::_exit(0);
  }
  ASSERT_TRUE(somnara::testing::wait_until([&] { return real_temps() == 3; }, 20));
  ::kill(pid, SIGKILL);
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  ASSERT_TRUE(WIFSIGNALED(ws)) << "the writer finished before it could be interrupted";

  EXPECT_EQ(remove_stale_atomic_temps(d.path()), 2u) << "one folder only";
  EXPECT_TRUE(fs::exists(d / "logs" / ".config.json.tmp.a1B2c3"));
  EXPECT_EQ(remove_stale_atomic_temps(d.path(), true), 3u);
  for (const auto& [name, temp] : names) {
    EXPECT_EQ(fs::exists(d / name), !temp) << name;
    EXPECT_EQ(fs::exists(d / "logs" / name), !temp) << name;
  }
  EXPECT_EQ(temp_leftovers(d / "logs").size(), 5u) << "only the look-alikes stay";
}

// Part of an unnamed file (an upload as it arrived) put in place without a second copy: the range
// replaces the file there, nothing else is left; a file that cannot be linked (here one from
// mkstemp, unlinked) is left as it was, for the caller to copy.
TEST(JsonFile, APartOfAnUnnamedFileIsMovedIntoPlace) {
  TempDir d;
  d.write("song.wav", "old");
  const std::string whole = "--head--" + std::string(3 << 20, 'a') + "tail" + "--foot--";
  const int fd = ::open(d.path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) GTEST_SKIP() << "no O_TMPFILE on this file system";
  ASSERT_EQ(::write(fd, whole.data(), whole.size()), static_cast<ssize_t>(whole.size()));
  fs::path linked;
  ASSERT_FALSE(link_unnamed_file(fd, d / "song.wav", linked));
  EXPECT_TRUE(is_atomic_temp_name(linked.filename().string())) << linked;
  EXPECT_FALSE(move_linked_range(fd, 8, whole.size() - 16, linked, d / "song.wav", 0644));
  ::close(fd);
  EXPECT_EQ(d.read("song.wav"), whole.substr(8, whole.size() - 16));
  struct stat st {};
  ASSERT_EQ(::stat((d / "song.wav").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(std::distance(fs::directory_iterator(d.path()), fs::directory_iterator()), 1) << "no temporary name left";

  std::string tmpl = (d / "unlinked.XXXXXX").string();
  const int plain = ::mkstemp(tmpl.data());
  ::unlink(tmpl.c_str());
  ASSERT_EQ(::write(plain, "xyz", 3), 3);
  EXPECT_TRUE(link_unnamed_file(plain, d / "other.wav", linked));
  ::close(plain);
  EXPECT_FALSE(fs::exists(d / "other.wav"));
  EXPECT_EQ(std::distance(fs::directory_iterator(d.path()), fs::directory_iterator()), 1);
}
