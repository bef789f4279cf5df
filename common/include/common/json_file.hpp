#pragma once
// Whole-file reads and atomic whole-file writes for every file the system owns.
#include "common/record.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace somnara {

namespace fs = std::filesystem;

enum class ReadStatus {
  ok,          // read and parsed
  missing,     // no such file
  unreadable,  // exists but could not be read (permissions, I/O error, a folder)
  invalid,     // read but not valid JSON
};

struct JsonRead {
  ReadStatus status = ReadStatus::missing;
  Record value;       // the parsed record when status == ok, else null
  std::string error;  // reason for unreadable / invalid
  bool ok() const { return status == ReadStatus::ok; }
};

struct TextRead {
  ReadStatus status = ReadStatus::missing;
  std::string data;
  std::string error;
  bool ok() const { return status == ReadStatus::ok; }
};

TextRead read_text_file(const fs::path& path);
JsonRead read_json_file(const fs::path& path);

// Writes bytes atomically: a temporary file in the same folder, fsync, rename over the target,
// then fsync of the folder. The target's mode is kept when it exists, otherwise 0600 (the family's
// records are nobody else's business); `forced_mode` always applies. On failure the old file is
// untouched, no temporary file is left, and the reason is returned. Empty optional on success.
// The temporary file is named "." + target name + ".tmp." + six characters; only a crash between
// its creation and the rename leaves one behind.
std::optional<std::string> write_file_atomic(const fs::path& path, std::string_view data,
                                             std::optional<unsigned> forced_mode = std::nullopt);
// The same with the bytes written by `fill` into the open temporary file (for contents that come
// from another file and never sit in memory whole); fill returns the reason when it fails.
std::optional<std::string> write_file_atomic_from(const fs::path& path,
                                                  const std::function<std::optional<std::string>(int fd)>& fill,
                                                  std::optional<unsigned> forced_mode = std::nullopt);
std::optional<std::string> write_json_atomic(const fs::path& path, const Record& value, int indent = 2,
                                             std::optional<unsigned> forced_mode = std::nullopt);

// Moving part of an unnamed file into place, for an upload that arrived in an O_TMPFILE of the
// folder it is stored in: it then needs no second copy on disk. In two steps, so that the caller
// learns whether the move can happen before anything of the file is changed:
//   1. link_unnamed_file gives the open file `fd` the temporary name of a write of `path` (as
//      write_file_atomic names it). It fails, changing nothing, when the file was not opened with
//      O_TMPFILE or lies on another file system; the caller can then copy it instead.
//   2. move_linked_range moves the bytes [offset, offset + length) of the file to its start (in
//      place, block by block), cuts it to length, sets `mode`, syncs it and renames it over `path`.
//      The file's other bytes are lost. On failure the temporary name is removed.
std::optional<std::string> link_unnamed_file(int fd, const fs::path& path, fs::path& linked);
std::optional<std::string> move_linked_range(int fd, uint64_t offset, uint64_t length, const fs::path& linked,
                                             const fs::path& path, unsigned mode);

// What the file system under `path` has free for this program, or nothing when it cannot tell.
std::optional<uint64_t> free_disk_bytes(const fs::path& path);

// True for a name the atomic writer gives its temporary files (".config.json.tmp.a1B2c3").
bool is_atomic_temp_name(const std::string& filename);
// Removes the atomic writer's leftover temporary files in `dir` (and its subfolders when
// `recursive`; links are not followed). Call it only while no writer of the folder runs, such as
// at start. Returns how many were removed.
size_t remove_stale_atomic_temps(const fs::path& dir, bool recursive = false);

// Renames a damaged file to "<name>.corrupt" (replacing an older one) so defaults can take its
// place without losing it. Returns the new path, or empty on failure.
fs::path set_aside_corrupt(const fs::path& path);

// Reads a JSON file that the caller owns; when the file exists but is damaged it is set aside as
// "<name>.corrupt" and `status` tells so, so the caller can start from defaults safely.
JsonRead load_owned_json(const fs::path& path, const std::string& log_tag = {});

}  // namespace somnara
