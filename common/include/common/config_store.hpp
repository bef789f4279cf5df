#pragma once
// The one way to read and change config.json. Every writer in the process takes the same lock for
// a path, so concurrent updates of different keys never lose each other. A file that exists but
// cannot be read or parsed is never overwritten: updates are refused until it is mended.
#include "common/json_file.hpp"

#include <functional>
#include <mutex>

namespace somnara {

struct ConfigLoad {
  ReadStatus status = ReadStatus::missing;
  Record config = Record::object();  // the stored object when ok, else an empty object
  std::string error;
  bool ok() const { return status == ReadStatus::ok; }
  // True when a save may follow this read: the file was read, or it does not exist yet.
  bool writable() const { return status == ReadStatus::ok || status == ReadStatus::missing; }
};

struct ConfigUpdate {
  bool ok = false;
  Record config = Record::object();  // the record as saved (or as it stands when refused)
  std::string error;
};

class ConfigStore {
 public:
  // The process-wide lock for a file path (normalised, so two spellings of one path share it).
  static std::recursive_mutex& lock_for(const fs::path& path);

  // Reads config.json. A file holding valid JSON that is not an object counts as invalid.
  static ConfigLoad load(const fs::path& path);

  // Loads, applies fn, saves atomically (mode 0600), all under the path's lock. A missing file
  // starts from an empty object. An existing file that cannot be read is left untouched and the
  // update is refused. fn may throw; nothing is written then. `indent` is the writer's layout
  // (the web core writes two spaces, the crib-zone commit and the tunnel manager four).
  static ConfigUpdate update(const fs::path& path, const std::function<void(Record&)>& fn, int indent = 2);

  // Saves a whole record under the lock (same refusal rule as update when the current file is
  // damaged).
  static ConfigUpdate save(const fs::path& path, const Record& config, int indent = 2);
};

}  // namespace somnara
