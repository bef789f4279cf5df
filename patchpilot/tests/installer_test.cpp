#include "common/json_file.hpp"
#include "common/process.hpp"
#include "package_fixture.hpp"
#include "patchpilot/package_installer.hpp"
#include "testing/read_only_dir.hpp"
#include "testing/support.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

namespace somnara {
namespace {

using testing::FakeResponse;
using testing::TempDir;
using testing::tree_state;
using testing::ZipMember;

class InstallerTest : public ::testing::Test {
 protected:
  TempDir home{"patchpilot-home"};
  testing::UpdateSite site;

  void SetUp() override {
    home.write("config.json", R"({"baby_name": "Na"})");
    home.write("health_events.json", "[1]");
    home.write("recordings/a.mp4", "old clip");
    home.write("music/x.mp3", "lullaby");
    home.write("static/app.js", "old js");
    home.write("somnara", "old program");
    ::chmod((home / "somnara").c_str(), 0755);
    home.write("version.json", R"({"version": "2.1.0"})");
  }

  InstallOutcome install(const Record& manifest, const std::vector<std::string>& urls) {
    return PackageInstaller(home.path()).install_package(manifest, urls);
  }
  std::string package_url() const { return site.base() + "/download/Somnara_AI.zip"; }
  // Whatever a failed install was, nothing in the installation may differ.
  void expect_refused(const std::string& package, InstallFailure why, Record manifest = nullptr) {
    if (manifest.is_null()) manifest = testing::release_manifest("2.2.0", package);
    site.publish(manifest, package);
    const auto before = tree_state(home.path());
    InstallOutcome out = install(manifest, {package_url()});
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.failure, why) << out.detail;
    EXPECT_EQ(tree_state(home.path()), before);
  }
};

TEST_F(InstallerTest, MembersLandOutsideTheKeepListAndTheManifestIsWrittenLast) {
  const std::string pkg = testing::make_zip({
      {"Somnara_Windows/config.json", "pkg cfg"},
      {"Somnara_Windows/recordings/a.mp4", "pkg clip"},
      {"recordings/a.mp4", "pkg clip"},
      {"config.json", "pkg cfg"},
      {"./config.json", "pkg cfg"},
      {"app_core/", "", ZipMember::folder},
      {"health_events.json", "[]"},
      {"music/x.mp3", "pkg song"},
      {"Somnara_Windows\\static\\app.js", "new js"},
      {"tools/config.json", "tool cfg"},
      {"Config.json", "upper"},
      {"app_core/templates/", "", ZipMember::folder},
      {"somnara", "new program"},
      {"version.json", R"({"version": "0.0.1"})"},
  });
  const Record manifest = testing::release_manifest("2.2.0", pkg, Record::array({"Nhanh hơn"}));
  site.publish(manifest, pkg);
  const auto before = tree_state(home.path());

  InstallOutcome out = install(manifest, {package_url()});
  ASSERT_TRUE(out.ok) << out.detail;
  EXPECT_EQ(out.url, package_url());
  EXPECT_EQ(home.read("static/app.js"), "new js");
  EXPECT_EQ(home.read("tools/config.json"), "tool cfg");
  EXPECT_EQ(home.read("Config.json"), "upper");
  EXPECT_EQ(home.read("somnara"), "new program");
  EXPECT_TRUE(fs::is_directory(home / "templates"));
  EXPECT_FALSE(fs::exists(home / "app_core"));
  EXPECT_EQ(fs::status(home / "somnara").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_EQ(read_json_file(home / "version.json").value, manifest);
  const auto after = tree_state(home.path());
  for (const char* kept : {"config.json", "health_events.json", "recordings/a.mp4", "music/x.mp3"})
    EXPECT_EQ(after.at(kept), before.at(kept)) << kept;
  for (const auto& [rel, state] : after)
    EXPECT_TRUE(rel.find("update") == std::string::npos && rel.find(".tmp.") == std::string::npos) << rel;
}

TEST_F(InstallerTest, ANameThatReachesAKeptFolderInAnotherCaseIsSkipped) {
  // On a file system that ignores case "Music" is the family's "music"; a link stands in for that.
  fs::create_directory_symlink("music", home / "Music");
  const std::string pkg = testing::make_zip({{"Music/x.mp3", "pkg song"}, {"Static/app.js", "new js"}});
  const Record manifest = testing::release_manifest("2.2.0", pkg);
  site.publish(manifest, pkg);
  ASSERT_TRUE(install(manifest, {package_url()}).ok);
  EXPECT_EQ(home.read("music/x.mp3"), "lullaby");
  EXPECT_EQ(home.read("Static/app.js"), "new js");  // only the keep-list is looked at this way
}

TEST_F(InstallerTest, AnUnsafeOrUnverifiedPackageChangesNothing) {
  const std::string good = testing::make_zip({{"static/app.js", "new js"}});
  struct Case {
    const char* what;
    std::string package;
    InstallFailure why;
  };
  const std::vector<Case> cases{
      {"parent folder", testing::make_zip({{"static/app.js", "new"}, {"../x", "out"}}), InstallFailure::unsafe_path},
      {"parent inside", testing::make_zip({{"app_core/../../x", "out"}}), InstallFailure::unsafe_path},
      {"back slashes", testing::make_zip({{"static\\..\\..\\x", "out"}}), InstallFailure::unsafe_path},
      {"absolute", testing::make_zip({{"/tmp/x", "out"}}), InstallFailure::unsafe_path},
      {"drive", testing::make_zip({{"C:/x", "out"}}), InstallFailure::unsafe_path},
      {"link", testing::make_zip({{"static/app.js", "new"}, {"static/l", "/etc/passwd", ZipMember::symlink}}),
       InstallFailure::unsafe_path},
      {"not a zip", "PK\x03\x04 this is not an archive", InstallFailure::error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_refused(c.package, c.why);
  }
  // The published hash is for another package, or none was published.
  expect_refused(good, InstallFailure::hash_mismatch, testing::release_manifest("2.2.0", good + "x"));
  Record no_hash = testing::release_manifest("2.2.0", good);
  no_hash.erase("package_sha256");
  expect_refused(good, InstallFailure::hash_mismatch, no_hash);
}

TEST_F(InstallerTest, ADamagedArchiveChangesNothing) {
  std::string pkg = testing::make_zip({{"static/app.js", std::string(200000, 'a')}, {"b.txt", "b"}});
  // Flip bytes in the middle of the first member's compressed data: its CRC no longer holds.
  for (size_t i = 100; i < 120; ++i) pkg[i] = static_cast<char>(pkg[i] ^ 0x5a);
  expect_refused(pkg, InstallFailure::error);
}

TEST_F(InstallerTest, ATargetThatCannotBeReplacedPutsEveryEarlierFileBack) {
  home.write("locked/b.txt", "old b");
  const std::string pkg = testing::make_zip(
      {{"static/app.js", "new js"}, {"new/c.txt", "c"}, {"locked/b.txt", "new b"}, {"z.txt", "z"}});
  const Record manifest = testing::release_manifest("2.2.0", pkg);
  site.publish(manifest, pkg);
  testing::ReadOnlyDir guard(home / "locked");
  if (!guard.active()) GTEST_SKIP() << "this file system cannot make a folder read-only";
  const auto before = tree_state(home.path());
  InstallOutcome out = install(manifest, {package_url()});
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.failure, InstallFailure::error);
  EXPECT_NE(out.detail.find("locked/b.txt"), std::string::npos) << out.detail;
  EXPECT_EQ(tree_state(home.path()), before);
}

TEST_F(InstallerTest, TheFirstAddressThatServesAMatchingPackageIsInstalled) {
  const std::string pkg = testing::make_zip({{"static/app.js", "new js"}});
  const Record manifest = testing::release_manifest("2.2.0", pkg);
  site.publish(manifest, pkg);
  site.http.on("GET", "/tampered\\.zip", [](const auto&) {
    return FakeResponse{200, testing::make_zip({{"static/app.js", "evil"}}), "application/zip"};
  });
  const std::string b = site.base();
  InstallOutcome out = install(manifest, {b + "/missing.zip", "http://example.com/Somnara_AI.zip", b + "/tampered.zip",
                                          package_url(), b + "/never.zip"});
  ASSERT_TRUE(out.ok) << out.detail;
  EXPECT_EQ(out.url, package_url());
  EXPECT_EQ(home.read("static/app.js"), "new js");
  EXPECT_TRUE(site.http.requests_matching("/never\\.zip").empty());
  EXPECT_EQ(install(manifest, {b + "/missing.zip", "http://127.0.0.1:1/x.zip"}).failure, InstallFailure::no_source);
  EXPECT_EQ(install(manifest, {b + "/tampered.zip"}).failure, InstallFailure::hash_mismatch);
}

TEST_F(InstallerTest, AProgramStillRunningKeepsReadingItsOldFile) {
  const int fd = ::open((home / "somnara").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  const std::string pkg = testing::make_zip({{"somnara", "new program, longer than the old"}});
  const Record manifest = testing::release_manifest("2.2.0", pkg);
  site.publish(manifest, pkg);
  ASSERT_TRUE(install(manifest, {package_url()}).ok);
  char buf[64] = {};
  const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  ::close(fd);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "old program");
  EXPECT_EQ(home.read("somnara"), "new program, longer than the old");
}

TEST_F(InstallerTest, AnInstallCutOffByACrashIsUndoneAtTheNextStart) {
  // What a crash in the middle of the moves leaves: one file replaced (its old bytes set aside),
  // one added, the staging folder and the download.
  home.write(".update-backup-Ab12Cd/files/static/app.js", "old js");
  home.write(".update-backup-Ab12Cd/.added", "new/c.txt\n");
  home.write("static/app.js", "new js");
  home.write("new/c.txt", "c");
  home.write(".update-staging-Xy34Zw/z.txt", "z");
  home.write("somnara_update_ota.Qq1Ww2", "PK");
  home.write(".update-done-Ee5Rr6/files/old.txt", "x");
  EXPECT_TRUE(PackageInstaller::recover_interrupted(home.path()));
  EXPECT_EQ(home.read("static/app.js"), "old js");
  EXPECT_FALSE(fs::exists(home / "new/c.txt"));
  for (const char* gone : {".update-backup-Ab12Cd", ".update-staging-Xy34Zw", "somnara_update_ota.Qq1Ww2",
                           ".update-done-Ee5Rr6"})
    EXPECT_FALSE(fs::exists(home / gone)) << gone;
  EXPECT_EQ(home.read("config.json"), R"({"baby_name": "Na"})");
  EXPECT_FALSE(PackageInstaller::recover_interrupted(home.path()));
}

TEST(InstallLock, OneInstallAtATime) {
  auto first = try_lock_install();
  ASSERT_TRUE(first.owns_lock());
  std::thread([] { EXPECT_FALSE(try_lock_install().owns_lock()); }).join();
  first.unlock();
  EXPECT_TRUE(try_lock_install().owns_lock());
}

// A checkout moves only to the commit the signed manifest names.
class GitInstallTest : public ::testing::Test {
 protected:
  TempDir root{"patchpilot-git"};
  fs::path origin, work, home;

  std::string git(const fs::path& dir, std::vector<std::string> args) {
    std::vector<std::string> argv{"git", "-c", "user.name=t", "-c", "user.email=t@t", "-c", "init.defaultBranch=main"};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessResult r = run_process(ProcessSpec{.argv = argv, .timeout_s = 30, .cwd = dir});
    EXPECT_TRUE(r.success()) << r.err;
    std::string out = r.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  std::string commit_file(const std::string& name, const std::string& content) {
    std::ofstream(work / name) << content;
    git(work, {"add", name});
    git(work, {"commit", "-q", "-m", name});
    git(work, {"push", "-q", "origin", "HEAD:main"});
    return git(work, {"rev-parse", "HEAD"});
  }
  void SetUp() override {
    if (find_executable("git").empty()) GTEST_SKIP() << "git is not installed";
    origin = root / "origin.git";
    work = root / "work";
    home = root / "home";
    fs::create_directories(origin);
    fs::create_directories(work);
    git(origin, {"init", "-q", "--bare"});
    git(work, {"init", "-q"});
    git(work, {"remote", "add", "origin", origin.string()});
    commit_file("app.txt", "v1");
    git(root.path(), {"clone", "-q", "--branch", "main", origin.string(), home.string()});
  }
};

TEST_F(GitInstallTest, OnlyTheNamedCommitIsInstalled) {
  PackageInstaller installer(home);
  const std::string first = git(home, {"rev-parse", "HEAD"});
  EXPECT_EQ(installer.install_from_git(Record{{"version", "2"}, {"git_commit", first}}).kind,
            GitOutcome::not_applicable);
  EXPECT_EQ(installer.install_from_git(Record{{"version", "2"}}).kind, GitOutcome::not_applicable);

  const std::string second = commit_file("app.txt", "v2");
  const std::string third = commit_file("app.txt", "v3");
  // Origin's main is at the third commit: a manifest naming the second installs nothing.
  EXPECT_EQ(installer.install_from_git(Record{{"version", "2"}, {"git_commit", second}}).kind,
            GitOutcome::not_applicable);
  EXPECT_EQ(git(home, {"rev-parse", "HEAD"}), first);

  GitOutcome out = installer.install_from_git(Record{{"version", "3"}, {"git_commit", third}});
  EXPECT_EQ(out.kind, GitOutcome::installed) << out.detail;
  EXPECT_EQ(git(home, {"rev-parse", "HEAD"}), third);
  std::ifstream in(home / "app.txt");
  std::string text;
  in >> text;
  EXPECT_EQ(text, "v3");

  EXPECT_EQ(PackageInstaller(root.path()).install_from_git(Record{{"git_commit", third}}).kind,
            GitOutcome::not_checkout);
}

}  // namespace
}  // namespace somnara
