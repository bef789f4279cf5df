#pragma once
// The web core's view of config.json. Every request reads the file afresh (a change by any writer
// is seen by the next request). Changes go only through update(): load, change, atomic save under
// the store's lock, so a read that failed can never be followed by a save of a near-empty record.
#include "common/config_store.hpp"

#include <atomic>
#include <functional>

namespace somnara {

class WebConfig {
 public:
  // `pause` waits between read attempts (tests pass a no-op).
  explicit WebConfig(fs::path config_path, std::function<void(double)> pause = {});

  const fs::path& path() const { return path_; }

  // Reads the record. A file that exists but cannot be read or parsed, or holds only white space, is
  // tried three times, 0.05 s apart (another program may be halfway through rewriting it in place);
  // a missing file answers at once, and a file still blank after the tries counts as missing. On failure the record is empty and the status tells why; one line is printed when the
  // file turns bad and one when it is readable again.
  ConfigLoad load() const;

  // Load, apply fn, save atomically with two-space indentation and mode 0600. Refused when the
  // file exists but cannot be read (it is left as it is); a failed write is reported. Either
  // failure prints "[Config] Lỗi lưu cấu hình: <reason>" and answers ok == false.
  ConfigUpdate update(const std::function<void(Record&)>& fn) const;

 private:
  fs::path path_;
  std::function<void(double)> pause_;
  mutable std::atomic<bool> reported_bad_{false};
};

}  // namespace somnara
