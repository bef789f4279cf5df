#pragma once
// Makes a folder refuse new files for the life of the guard, also for root (tests run as root in
// CI, where permission bits alone stop nothing): the folder's mode drops to 0500 and, for root,
// the file system's immutable flag is set. `active()` is false when neither could take effect;
// tests then skip the check.
#include <filesystem>

namespace somnara::testing {

class ReadOnlyDir {
 public:
  explicit ReadOnlyDir(std::filesystem::path dir);
  ~ReadOnlyDir();
  ReadOnlyDir(const ReadOnlyDir&) = delete;
  ReadOnlyDir& operator=(const ReadOnlyDir&) = delete;
  bool active() const { return active_; }

 private:
  std::filesystem::path dir_;
  unsigned old_mode_ = 0700;
  bool immutable_ = false;
  bool active_ = false;
};

}  // namespace somnara::testing
