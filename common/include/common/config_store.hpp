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
  // The file exists but holds only white space (status is then `missing`). Another program may be
  // halfway through rewriting it in place, so a reader may look again before taking it as empty.
  bool blank = false;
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

  // Reads config.json. A file holding valid JSON that is not an object counts as invalid. A file
  // holding nothing but white space counts as missing: there is nothing in it to protect.
  static ConfigLoad load(const fs::path& path);

  // Loads, applies fn, saves atomically (mode 0600), all under the path's lock. A missing file
  // starts from an empty object. An existing file that cannot be read is left untouched and the
  // update is refused. fn may throw; nothing is written then. `indent` is the writer's layout
  // (the web core writes two spaces, the crib-zone commit and the tunnel manager four).
  // Every successful save also refreshes the last-good copy (below).
  static ConfigUpdate update(const fs::path& path, const std::function<void(Record&)>& fn, int indent = 2);

  // The copy of the last file known to be good, beside it: "config.json" -> "config.last-good.json".
  // A hand edit that breaks config.json leaves this copy to run on.
  static fs::path last_good_path(const fs::path& path);
  // Writes `config` as the last-good copy (mode 0600, like config.json) unless it already holds it.
  // A failure is printed in one line and otherwise ignored: config.json itself is what counts.
  static void keep_last_good(const fs::path& path, const Record& config, int indent = 2);

  // Saves a whole record under the lock (same refusal rule as update when the current file is
  // damaged).
  static ConfigUpdate save(const fs::path& path, const Record& config, int indent = 2);
};

}  // namespace somnara
