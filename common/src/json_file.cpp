#include "common/json_file.hpp"

#include "common/log.hpp"
#include "common/process.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace somnara {

TextRead read_text_file(const fs::path& path) {
  TextRead r;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    r.status = (errno == ENOENT || errno == ENOTDIR) ? ReadStatus::missing : ReadStatus::unreadable;
    if (r.status == ReadStatus::unreadable) r.error = std::strerror(errno);
    return r;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    r.status = ReadStatus::unreadable;
    r.error = "not a regular file";
    ::close(fd);
    return r;
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      r.status = ReadStatus::unreadable;
      r.error = std::strerror(errno);
      r.data.clear();
      ::close(fd);
      return r;
    }
    if (n == 0) break;
    r.data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  r.status = ReadStatus::ok;
  return r;
}

JsonRead read_json_file(const fs::path& path) {
  JsonRead r;
  TextRead t = read_text_file(path);
  r.status = t.status;
  r.error = t.error;
  if (!t.ok()) return r;
  try {
    r.value = Record::parse(t.data);
  } catch (const std::exception& e) {
    r.status = ReadStatus::invalid;
    r.error = e.what();
    r.value = nullptr;
  }
  return r;
}

namespace {
constexpr const char* kTempInfix = ".tmp.";  // "." + name + ".tmp." + six characters from mkstemp
}  // namespace

std::optional<std::string> write_file_atomic(const fs::path& path, std::string_view data,
                                             std::optional<unsigned> forced_mode) {
  return write_file_atomic_from(
      path,
      [data](int fd) -> std::optional<std::string> {
        if (!write_all(fd, data.data(), data.size())) return std::string("write failed: ") + std::strerror(errno);
        return std::nullopt;
      },
      forced_mode);
}

std::optional<std::string> write_file_atomic_from(const fs::path& path,
                                                  const std::function<std::optional<std::string>(int fd)>& fill,
                                                  std::optional<unsigned> forced_mode) {
  fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  unsigned mode = 0600;
  struct stat st {};
  if (forced_mode) mode = *forced_mode;
  else if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;

  std::string tmpl = (dir / ("." + path.filename().string() + kTempInfix + "XXXXXX")).string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return std::string("cannot create temporary file: ") + std::strerror(errno);
  auto fail = [&](const char* what) {
    std::string msg = std::string(what) + ": " + std::strerror(errno);
    ::close(fd);
    ::unlink(tmpl.c_str());
    return msg;
  };
  if (::fchmod(fd, mode) != 0) return fail("cannot set file mode");
  if (auto err = fill(fd)) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return err;
  }
  if (::fsync(fd) != 0) return fail("fsync failed");
  if (::close(fd) != 0) {
    std::string msg = std::string("close failed: ") + std::strerror(errno);
    ::unlink(tmpl.c_str());
    return msg;
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    std::string msg = std::string("rename failed: ") + std::strerror(errno);
    ::unlink(tmpl.c_str());
    return msg;
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return std::nullopt;
}

std::optional<std::string> link_unnamed_file(int fd, const fs::path& path, fs::path& linked) {
  const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  for (int attempt = 0; attempt < 8; ++attempt) {
    // A free temporary name, as the atomic writer makes them; the link takes it at once.
    std::string tmpl = (dir / ("." + path.filename().string() + kTempInfix + "XXXXXX")).string();
    const int probe = ::mkstemp(tmpl.data());
    if (probe < 0) return std::string("cannot create temporary name: ") + std::strerror(errno);
    ::close(probe);
    ::unlink(tmpl.c_str());
    if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, tmpl.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      linked = tmpl;
      return std::nullopt;
    }
    if (errno != EEXIST) return std::string("cannot link the file: ") + std::strerror(errno);
  }
  return std::string("cannot link the file: no free temporary name");
}

std::optional<std::string> move_linked_range(int fd, uint64_t offset, uint64_t length, const fs::path& linked,
                                             const fs::path& path, unsigned mode) {
  auto fail = [&](const std::string& what) {
    const std::string msg = what + ": " + std::strerror(errno);
    ::unlink(linked.c_str());
    return msg;
  };
  // Front to back: each block is read before anything is written over it.
  std::string block(1 << 20, '\0');
  for (uint64_t done = 0; offset > 0 && done < length;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(block.size(), length - done));
    const ssize_t got = ::pread(fd, block.data(), want, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got == 0) errno = EIO;
      return fail("cannot read the file");
    }
    for (size_t put = 0; put < static_cast<size_t>(got);) {
      const ssize_t w = ::pwrite(fd, block.data() + put, static_cast<size_t>(got) - put, static_cast<off_t>(done + put));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return fail("cannot write the file");
      put += static_cast<size_t>(w);
    }
    done += static_cast<uint64_t>(got);
  }
  if (::ftruncate(fd, static_cast<off_t>(length)) != 0) return fail("cannot cut the file");
  if (::fchmod(fd, mode) != 0) return fail("cannot set file mode");
  if (::fsync(fd) != 0) return fail("fsync failed");
  if (::rename(linked.c_str(), path.c_str()) != 0) return fail("rename failed");
  const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return std::nullopt;
}

std::optional<uint64_t> free_disk_bytes(const fs::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

std::optional<std::string> write_json_atomic(const fs::path& path, const Record& value, int indent,
                                             std::optional<unsigned> forced_mode) {
  std::string text;
  try {
    text = dump_pretty(value, indent);
  } catch (const std::exception& e) {
    return std::string("cannot serialise: ") + e.what();
  }
  return write_file_atomic(path, text, forced_mode);
}

bool is_atomic_temp_name(const std::string& name) {
  const size_t infix = 5, suffix = 6;
  if (name.size() < 1 + 1 + infix + suffix || name[0] != '.') return false;
  if (name.compare(name.size() - suffix - infix, infix, kTempInfix) != 0) return false;
  for (size_t i = name.size() - suffix; i < name.size(); ++i)
    if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
  return true;
}

size_t remove_stale_atomic_temps(const fs::path& dir, bool recursive) {
  size_t removed = 0;
  std::error_code ec;
  auto consider = [&](const fs::directory_entry& e) {
    std::error_code fec;
    if (e.is_regular_file(fec) && !e.is_symlink(fec) && is_atomic_temp_name(e.path().filename().string()) &&
        fs::remove(e.path(), fec))
      ++removed;
  };
  if (recursive) {
    for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec))
      consider(*it);
  } else {
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) consider(*it);
  }
  return removed;
}

fs::path set_aside_corrupt(const fs::path& path) {
  fs::path target = path;
  target += ".corrupt";
  std::error_code ec;
  fs::rename(path, target, ec);
  if (ec) return {};
  return target;
}

JsonRead load_owned_json(const fs::path& path, const std::string& log_tag) {
  JsonRead r = read_json_file(path);
  if (r.status == ReadStatus::invalid || r.status == ReadStatus::unreadable) {
    fs::path aside = set_aside_corrupt(path);
    if (!log_tag.empty()) {
      std::string msg = "⚠️ Không đọc được " + path.filename().string() + " (" + r.error + ")";
      msg += aside.empty() ? "; không thể đổi tên tệp hỏng" : "; đã lưu bản hỏng tại " + aside.filename().string();
      log_line(log_tag, msg);
    }
  }
  return r;
}

}  // namespace somnara
