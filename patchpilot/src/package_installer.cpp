#include "patchpilot/package_installer.hpp"

#include "common/ascii.hpp"
#include "common/http_client.hpp"
#include "common/json_file.hpp"
#include "common/process.hpp"
#include "patchpilot/release_key.hpp"
#include "patchpilot/update_sources.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <stdexcept>

namespace somnara {

namespace {

constexpr size_t kPiece = 64 * 1024;
const char* const kStagingPrefix = ".update-staging-";
const char* const kBackupPrefix = ".update-backup-";
const char* const kDonePrefix = ".update-done-";
const char* const kAddedList = ".added";  // in the backup folder: targets that did not exist before

struct InstallError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

// A path made by mkstemp/mkdtemp, removed (recursively) on every way out.
struct ScopedPath {
  fs::path path;
  ~ScopedPath() {
    if (path.empty()) return;
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

fs::path make_temp_file(const fs::path& dir, const std::string& prefix, int& fd) {
  std::string tmpl = (dir / (prefix + ".XXXXXX")).string();
  fd = ::mkstemp(tmpl.data());
  if (fd < 0) throw InstallError(errno_text("không tạo được tệp tạm"));
  return tmpl;
}

fs::path make_temp_dir(const fs::path& dir, const std::string& prefix) {
  std::string tmpl = (dir / (prefix + "XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) throw InstallError(errno_text("không tạo được thư mục tạm"));
  return tmpl;
}

bool is_sha256_hex(const std::string& s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// ---- archive members ----

struct Member {
  zip_uint64_t index;
  bool folder;
  std::string rel;  // target below the installation folder; empty: skipped
};

std::vector<std::string> split_components(const std::string& name) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    if (slash == std::string::npos) slash = name.size();
    std::string piece = name.substr(start, slash - start);
    if (!piece.empty() && piece != ".") parts.push_back(piece);
    start = slash + 1;
  }
  return parts;
}

// Where a member lands, or "" when the keep-list or the release folder rule skips it.
std::string target_of(const std::vector<std::string>& parts) {
  if (parts.empty() || is_protected_item(parts[0])) return {};
  size_t from = 0;
  const auto& wrappers = release_folder_names();
  if (std::find(wrappers.begin(), wrappers.end(), parts[0]) != wrappers.end()) {
    if (parts.size() > 1 && is_protected_item(parts[1])) return {};
    from = 1;
  }
  if (from >= parts.size()) return {};
  // The installer's own work folders are never a target.
  if (parts[from].rfind(".update-", 0) == 0) return {};
  std::string rel;
  for (size_t i = from; i < parts.size(); ++i) rel += (rel.empty() ? "" : "/") + parts[i];
  return rel;
}

// True when the member's first component differs from a keep-list name only in case and names
// the same file there, as on a file system that ignores case (macOS by default): writing it would
// overwrite the family's file.
bool aliases_protected(const fs::path& base, const std::string& rel) {
  const std::string first = rel.substr(0, rel.find('/'));
  for (const auto& item : protected_items()) {
    if (item == first || ascii_lower(item) != ascii_lower(first)) continue;
    std::error_code ec;
    if (fs::equivalent(base / first, base / item, ec)) return true;
  }
  return false;
}

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// Reads the member list, refusing the whole package for a name that leaves the folder or a member
// that is a link or special file. Returns false for an unsafe package.
bool list_members(zip_t* za, std::vector<Member>& out) {
  const zip_int64_t n = zip_get_num_entries(za, 0);
  if (n < 0) throw InstallError("gói cập nhật hỏng");
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(n); ++i) {
    const char* raw = zip_get_name(za, i, ZIP_FL_ENC_GUESS);
    if (!raw) throw InstallError("gói cập nhật hỏng");
    std::string name = raw;
    std::replace(name.begin(), name.end(), '\\', '/');
    if (name.empty() || name.front() == '/') return false;
    if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) return false;
    const auto parts = split_components(name);
    for (const auto& p : parts)
      if (p == "..") return false;
    const bool folder = std::string(raw).back() == '/';
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(za, i, 0, &opsys, &attributes) == 0 && opsys == ZIP_OPSYS_UNIX) {
      const mode_t mode = static_cast<mode_t>(attributes >> 16);
      const mode_t type = mode & S_IFMT;
      if (type != 0 && type != S_IFREG && type != S_IFDIR) return false;
      if (type == S_IFDIR && !folder) return false;
    }
    out.push_back(Member{i, folder, target_of(parts)});
  }
  return true;
}

void make_parents(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  if (ec) throw InstallError("không tạo được thư mục " + p.parent_path().filename().string() + ": " + ec.message());
}

void extract_member(zip_t* za, const Member& m, const fs::path& dest) {
  make_parents(dest);
  std::unique_ptr<zip_file_t, ZipFileCloser> in(zip_fopen_index(za, m.index, 0));
  if (!in) throw InstallError(std::string("không đọc được ") + m.rel + ": " + zip_strerror(za));
  // A later member of the same name replaces the earlier one, as it would in place.
  const int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw InstallError(errno_text("không ghi được " + m.rel));
  std::vector<char> buf(kPiece);
  bool ok = true;
  std::string why;
  for (;;) {
    const zip_int64_t got = zip_fread(in.get(), buf.data(), buf.size());
    if (got < 0) {
      ok = false;
      why = std::string("gói cập nhật hỏng ở ") + m.rel + ": " + zip_file_strerror(in.get());
      break;
    }
    if (got == 0) break;
    const char* p = buf.data();
    size_t left = static_cast<size_t>(got);
    while (left > 0) {
      const ssize_t w = ::write(fd, p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        ok = false;
        why = errno_text("không ghi được " + m.rel);
        break;
      }
      p += w;
      left -= static_cast<size_t>(w);
    }
    if (!ok) break;
  }
  if (::close(fd) != 0 && ok) {
    ok = false;
    why = errno_text("không ghi được " + m.rel);
  }
  if (!ok) throw InstallError(why);
}

bool path_exists(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// ---- moving into place ----

class Mover {
 public:
  Mover(fs::path base, fs::path staging, fs::path backup)
      : base_(std::move(base)), staging_(std::move(staging)), backup_(std::move(backup)) {}

  // Records the targets that do not exist yet, so a crash in the middle can still be undone.
  void write_journal(const std::vector<std::string>& files) {
    std::string text;
    for (const auto& rel : files)
      if (!path_exists(base_ / rel)) text += rel + "\n";
    if (auto err = write_file_atomic(backup_ / kAddedList, text)) throw InstallError(*err);
  }

  void make_folder(const std::string& rel) { ensure_folders(base_ / rel); }

  void move_in(const std::string& rel) {
    const fs::path target = base_ / rel;
    const fs::path staged = staging_ / rel;
    ensure_folders(target.parent_path());
    struct stat st {};
    bool replaced = false;
    if (::lstat(target.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) throw InstallError("một thư mục nằm ở chỗ tệp " + rel);
      // The new file keeps the mode of the one it replaces (a program stays runnable).
      ::chmod(staged.c_str(), st.st_mode & 07777);
      const fs::path saved = backup_ / "files" / rel;
      make_parents(saved);
      if (::rename(target.c_str(), saved.c_str()) != 0) throw InstallError(errno_text("không thay được " + rel));
      replaced = true;
    }
    if (::rename(staged.c_str(), target.c_str()) != 0) {
      const std::string why = errno_text("không thay được " + rel);
      if (replaced) ::rename((backup_ / "files" / rel).c_str(), target.c_str());
      throw InstallError(why);
    }
    placed_.push_back({rel, replaced});
  }

  // Puts every replaced file back and removes the new ones and the folders made for them.
  void roll_back() {
    for (auto it = placed_.rbegin(); it != placed_.rend(); ++it) {
      const fs::path target = base_ / it->rel;
      if (it->replaced)
        ::rename((backup_ / "files" / it->rel).c_str(), target.c_str());
      else
        ::unlink(target.c_str());
    }
    placed_.clear();
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) ::rmdir(it->c_str());
    made_.clear();
  }

 private:
  void ensure_folders(const fs::path& dir) {
    std::vector<fs::path> missing;
    for (fs::path p = dir; p != base_ && !p.empty() && p != p.parent_path(); p = p.parent_path()) {
      struct stat st {};
      if (::stat(p.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) throw InstallError("một tệp nằm ở chỗ thư mục " + p.filename().string());
        break;
      }
      missing.push_back(p);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (::mkdir(it->c_str(), 0755) != 0 && errno != EEXIST)
        throw InstallError(errno_text("không tạo được thư mục " + it->filename().string()));
      made_.push_back(*it);
    }
  }

  struct Placed {
    std::string rel;
    bool replaced;
  };
  fs::path base_, staging_, backup_;
  std::vector<Placed> placed_;
  std::vector<fs::path> made_;
};

std::string first_line(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

const std::vector<std::string>& protected_items() {
  static const std::vector<std::string> items{
      "config.json", "sleep_data.json", "daily_delta_log.json", "baby_growth.json", "baby_growth_ai.json",
      "baby_vaccines.json", "recordings", "snapshots", "moments", "logs", ".venv", "venv",
      // The family's event log, the stories, uploaded music and the session secret are theirs too.
      "health_events.json", "baby_daily_stories.json", "music", ".token_secret"};
  return items;
}

bool is_protected_item(const std::string& name) {
  const auto& items = protected_items();
  return std::find(items.begin(), items.end(), name) != items.end();
}

const std::vector<std::string>& release_folder_names() {
  static const std::vector<std::string> names{"Somnara_AI_v2.0_Commercial", "Somnara_Windows", "app_core"};
  return names;
}

std::unique_lock<std::mutex> try_lock_install() {
  static std::mutex install_mutex;
  return std::unique_lock<std::mutex>(install_mutex, std::try_to_lock);
}

PackageInstaller::PackageInstaller(fs::path base_dir, PackageInstallerOptions options)
    : base_dir_(fs::absolute(base_dir)), options_(std::move(options)) {}

InstallOutcome PackageInstaller::install_package(const Record& manifest, const std::vector<std::string>& urls) {
  InstallOutcome out;
  const std::string expected = ascii_lower(get_string(manifest, "package_sha256"));
  bool any_answer = false;
  bool mismatch = false;
  for (const auto& url : urls) {
    if (!update_address_allowed(url)) continue;
    ScopedPath download;
    int fd = -1;
    try {
      download.path = make_temp_file(base_dir_, options_.temp_prefix, fd);
    } catch (const InstallError& e) {
      out.failure = InstallFailure::error;
      out.detail = e.what();
      return out;
    }
    Sha256 hash;
    bool write_failed = false;
    HttpOptions http{.connect_timeout_s = options_.connect_timeout_s,
                     .stall_timeout_s = options_.stall_timeout_s,
                     .follow_redirects = true};
    HttpResponse r = http_get_stream(
        url,
        [&](const char* data, size_t n) {
          hash.update(data, n);
          while (n > 0) {
            const ssize_t w = ::write(fd, data, n);
            if (w < 0) {
              if (errno == EINTR) continue;
              write_failed = true;
              return false;
            }
            data += w;
            n -= static_cast<size_t>(w);
          }
          return true;
        },
        http);
    const bool closed = ::close(fd) == 0;
    if (write_failed || (r.transport_ok && r.status == 200 && !closed)) {
      out.failure = InstallFailure::error;
      out.detail = "không ghi được gói cập nhật";
      return out;
    }
    if (!r.transport_ok) {
      // The answer began with 200 but broke off: that source is unusable, as is a dead one.
      if (r.status == 200) any_answer = true;
      continue;
    }
    if (r.status != 200) continue;
    any_answer = true;
    if (!is_sha256_hex(expected) || hash.hex() != expected) {
      mismatch = true;
      continue;
    }
    out = install_archive(download.path, manifest);
    out.url = url;
    return out;
  }
  out.failure = mismatch ? InstallFailure::hash_mismatch : InstallFailure::no_source;
  if (any_answer && !mismatch) {
    out.failure = InstallFailure::error;
    out.detail = "tải gói cập nhật bị gián đoạn";
  }
  return out;
}

InstallOutcome PackageInstaller::install_archive(const fs::path& package, const Record& manifest) {
  InstallOutcome out;
  int zerr = 0;
  std::unique_ptr<zip_t, ZipCloser> za(zip_open(package.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &zerr));
  if (!za) {
    zip_error_t e;
    zip_error_init_with_code(&e, zerr);
    out.failure = InstallFailure::error;
    out.detail = std::string("gói cập nhật không phải tệp ZIP hợp lệ: ") + zip_error_strerror(&e);
    zip_error_fini(&e);
    return out;
  }
  std::vector<Member> members;
  try {
    if (!list_members(za.get(), members)) {
      out.failure = InstallFailure::unsafe_path;
      return out;
    }
  } catch (const InstallError& e) {
    out.failure = InstallFailure::error;
    out.detail = e.what();
    return out;
  }

  ScopedPath staging;
  ScopedPath backup;
  std::unique_ptr<Mover> mover;
  try {
    staging.path = make_temp_dir(base_dir_, kStagingPrefix);
    std::vector<std::string> files, folders;
    std::set<std::string> seen;
    for (const auto& m : members) {
      if (m.rel.empty() || aliases_protected(base_dir_, m.rel)) continue;
      if (m.folder) {
        folders.push_back(m.rel);
        continue;
      }
      extract_member(za.get(), m, staging.path / m.rel);
      if (m.rel != "version.json" && seen.insert(m.rel).second) files.push_back(m.rel);
    }
    // The verified manifest is the installed version, whatever the package carried; it goes last.
    if (auto err = write_json_atomic(staging.path / "version.json", manifest, 2, 0644)) throw InstallError(*err);
    files.push_back("version.json");

    backup.path = make_temp_dir(base_dir_, kBackupPrefix);
    mover = std::make_unique<Mover>(base_dir_, staging.path, backup.path);
    mover->write_journal(files);
    for (const auto& rel : folders) mover->make_folder(rel);
    for (const auto& rel : files) mover->move_in(rel);
  } catch (const std::exception& e) {
    if (mover) mover->roll_back();
    out.failure = InstallFailure::error;
    out.detail = e.what();
    return out;
  }
  // Committed: the set-aside files are no longer needed. Renamed first, so a crash while removing
  // them is never taken for an install to undo.
  fs::path done = backup.path.parent_path() / (kDonePrefix + backup.path.filename().string().substr(std::strlen(kBackupPrefix)));
  if (::rename(backup.path.c_str(), done.c_str()) == 0) backup.path = done;
  out.ok = true;
  return out;
}

GitOutcome PackageInstaller::install_from_git(const Record& manifest) {
  GitOutcome out;
  std::error_code ec;
  if (!fs::exists(base_dir_ / ".git", ec)) return out;
  const std::string commit = ascii_lower(get_string(manifest, "git_commit"));
  const bool commit_ok = (commit.size() == 40 || commit.size() == 64) &&
                         std::all_of(commit.begin(), commit.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
  if (!commit_ok) {
    out.kind = GitOutcome::not_applicable;
    out.detail = "bản phát hành đã ký không nêu commit";
    return out;
  }
  const std::string git = find_executable("git");
  if (git.empty()) {
    out.kind = GitOutcome::start_failed;
    out.detail = "không tìm thấy chương trình git";
    return out;
  }
  auto run = [&](std::vector<std::string> args) {
    std::vector<std::string> argv{git, "-c", "core.hooksPath=/dev/null"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(ProcessSpec{.argv = argv,
                                   .timeout_s = options_.git_timeout_s,
                                   .cwd = base_dir_,
                                   .extra_env = {"GIT_TERMINAL_PROMPT=0", "LC_ALL=C"}});
  };
  auto failed = [&](const ProcessResult& r) {
    if (!r.started || r.timed_out) {
      out.kind = GitOutcome::start_failed;
      out.detail = r.timed_out ? "quá thời gian chờ" : r.error;
    } else {
      out.kind = GitOutcome::command_failed;
      out.detail = first_line(r.err);
    }
    return out;
  };
  ProcessResult head = run({"rev-parse", "HEAD"});
  if (!head.success()) return failed(head);
  if (first_line(head.out) == commit) {
    out.kind = GitOutcome::not_applicable;
    out.detail = "mã nguồn đã ở commit đã ký";
    return out;
  }
  ProcessResult fetch = run({"fetch", "origin", "main"});
  if (!fetch.success()) return failed(fetch);
  ProcessResult fetched = run({"rev-parse", "FETCH_HEAD"});
  if (!fetched.success()) return failed(fetched);
  if (first_line(fetched.out) != commit) {
    out.kind = GitOutcome::not_applicable;
    out.detail = "nhánh main của origin không ở commit đã ký";
    return out;
  }
  ProcessResult merge = run({"merge", "--ff-only", commit});
  if (!merge.success()) return failed(merge);
  ProcessResult after = run({"rev-parse", "HEAD"});
  if (!after.success()) return failed(after);
  if (first_line(after.out) != commit) {
    out.kind = GitOutcome::command_failed;
    out.detail = "HEAD không chuyển tới commit đã ký";
    return out;
  }
  out.kind = GitOutcome::installed;
  return out;
}

bool PackageInstaller::recover_interrupted(const fs::path& base_dir) {
  bool found = false;
  std::error_code ec;
  std::vector<fs::path> backups, leftovers;
  for (const auto& entry : fs::directory_iterator(base_dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(kBackupPrefix, 0) == 0)
      backups.push_back(entry.path());
    else if (name.rfind(kStagingPrefix, 0) == 0 || name.rfind(kDonePrefix, 0) == 0 ||
             name.rfind("somnara_update_ota.", 0) == 0 || name.rfind("somnara_update_temp.", 0) == 0)
      leftovers.push_back(entry.path());
  }
  for (const auto& backup : backups) {
    found = true;
    // Files the cut-off install added are removed, replaced ones moved back.
    std::ifstream added(backup / kAddedList);
    std::string rel;
    while (std::getline(added, rel))
      if (!rel.empty() && rel.find("..") == std::string::npos) fs::remove(base_dir / rel, ec);
    const fs::path files = backup / "files";
    std::vector<fs::path> saved;
    if (fs::is_directory(files, ec))
      for (auto it = fs::recursive_directory_iterator(files, ec); it != fs::recursive_directory_iterator();
           it.increment(ec))
        if (!it->is_directory(ec)) saved.push_back(it->path());
    for (const auto& p : saved) {
      const fs::path rel_path = fs::relative(p, files, ec);
      fs::create_directories((base_dir / rel_path).parent_path(), ec);
      fs::rename(p, base_dir / rel_path, ec);
    }
    fs::remove_all(backup, ec);
  }
  for (const auto& p : leftovers) {
    found = true;
    fs::remove_all(p, ec);
  }
  return found;
}

}  // namespace somnara
