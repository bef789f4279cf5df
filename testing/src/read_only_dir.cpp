#include "testing/read_only_dir.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace somnara::testing {

namespace {

bool set_immutable(const std::filesystem::path& dir, bool on) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

}  // namespace

ReadOnlyDir::ReadOnlyDir(std::filesystem::path dir) : dir_(std::move(dir)) {
  struct stat st {};
  if (::stat(dir_.c_str(), &st) != 0) return;
  old_mode_ = st.st_mode & 07777;
  ::chmod(dir_.c_str(), 0500);
  if (::geteuid() == 0) {
    immutable_ = set_immutable(dir_, true);
    active_ = immutable_;
  } else {
    active_ = true;
  }
}

ReadOnlyDir::~ReadOnlyDir() {
  if (immutable_) set_immutable(dir_, false);
  ::chmod(dir_.c_str(), old_mode_);
}

}  // namespace somnara::testing
