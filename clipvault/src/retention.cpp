// The recordings scan and the retention policy: recordings older than the age limit go first, then
// the oldest until the clip files fit in the size limit. Each recording goes with its thumbnail and,
// when that empties it, the folder that held it. The hidden files of clips being written count
// towards the size and go when they are older than the age limit; those a crash left behind are
// removed at the next start.
#include "clipvault/clip_vault.hpp"

#include "clipvault_internal.hpp"
#include "common/setting_ranges.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace somnara {

namespace {

bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

void scan_folder(const fs::path& dir, std::vector<RecordingFile>& out, bool is_root, bool with_partials) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    // A folder removed while we walk (another run, a delete route) simply holds nothing.
    if (ec == std::errc::no_such_file_or_directory || (!is_root && ec == std::errc::not_a_directory)) return;
    throw fs::filesystem_error("cannot list recordings", dir, ec);
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) throw fs::filesystem_error("cannot list recordings", dir, ec);
    const fs::path& p = it->path();
    const std::string name = p.filename().string();
    const bool partial = with_partials && is_partial_clip_name(name);
    if (name.empty() || (name[0] == '.' && !partial)) continue;
    std::error_code type_ec;
    // Linked folders are not entered: retention must never delete outside the recordings folder.
    if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) {
      if (!partial) scan_folder(p, out, false, with_partials);
      continue;
    }
    if (!partial && !ends_with(name, ".mp4")) continue;
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;  // vanished between the listing and now
      throw fs::filesystem_error("cannot read recording", p, std::error_code(errno, std::generic_category()));
    }
    if (!S_ISREG(st.st_mode)) continue;
    out.push_back({p, static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9,
                   static_cast<uint64_t>(st.st_size), partial});
  }
}

fs::path thumbnail_of(const fs::path& mp4) {
  std::string s = mp4.string();
  for (size_t pos = 0; (pos = s.find(".mp4", pos)) != std::string::npos; pos += 4) s.replace(pos, 4, ".jpg");
  return s;
}

}  // namespace

bool is_partial_clip_name(const std::string& name) {
  return name.size() > 1 && name[0] == '.' && name.find(".mp4.") != std::string::npos;
}

std::vector<RecordingFile> scan_recordings(const fs::path& root, bool with_partials) {
  std::vector<RecordingFile> out;
  scan_folder(root, out, true, with_partials);
  return out;
}

void ClipVault::remove_interrupted_clips() {
  // No clip is being written while the recorder is made: every hidden clip file is a crash's.
  try {
    for (const RecordingFile& f : scan_recordings(recordings_dir_, true)) {
      if (!f.partial) continue;
      std::error_code ec;
      if (fs::remove(f.path, ec) && !ec)
        clipvault_log("Đã xóa tệp video dở dang còn lại sau lần tắt bất thường: " + f.path.filename().string());
    }
  } catch (const std::exception& e) {
    clipvault_log(std::string("Retention error: ") + e.what());
  }
}

void ClipVault::enforce_retention_policy() {
  try {
    Record config;
    {
      std::lock_guard<std::mutex> l(settings_m_);
      config = config_;
    }
    const double max_days = setting_number(config, "max_retention_days");
    const double max_gb = setting_number(config, "max_storage_gb");
    const std::string days_text = number_text(Record(static_cast<int64_t>(max_days)));
    const std::string gb_text = number_text(Record(max_gb));
    const double max_bytes = max_gb * 1024.0 * 1024.0 * 1024.0;
    const double cutoff_time = clock_->now() - max_days * 86400.0;

    std::vector<RecordingFile> files = scan_recordings(recordings_dir_, true);
    std::stable_sort(files.begin(), files.end(),
                     [](const RecordingFile& a, const RecordingFile& b) { return a.mtime < b.mtime; });

    // Removes the folder that held a deleted recording when nothing else is left in it.
    auto remove_emptied_folder = [this](const fs::path& recording) {
      const fs::path folder = recording.parent_path();
      if (folder.string() == recordings_dir_.string()) return;
      std::error_code ec;
      if (fs::is_directory(folder, ec) && fs::is_empty(folder, ec) && !ec) fs::remove(folder, ec);
    };
    auto remove_recording = [](const RecordingFile& f) {
      std::error_code ec;
      if (!fs::remove(f.path, ec) || ec) return false;
      const fs::path thumb = thumbnail_of(f.path);
      if (fs::exists(thumb, ec) && (!fs::remove(thumb, ec) || ec)) return false;
      return true;
    };

    std::vector<RecordingFile> remaining;
    for (const RecordingFile& f : files) {
      if (!(f.mtime < cutoff_time)) {
        remaining.push_back(f);
        continue;
      }
      if (f.partial) {
        // No clip takes days to write: this one was left behind.
        std::error_code ec;
        fs::remove(f.path, ec);
        continue;
      }
      if (!remove_recording(f)) continue;
      clipvault_log("Đã xóa video hết hạn (> " + days_text + " ngày): " + f.path.filename().string());
      remove_emptied_folder(f.path);
    }

    double total_size = 0;
    for (const RecordingFile& f : remaining) total_size += static_cast<double>(f.size);
    for (const RecordingFile& f : remaining) {
      if (total_size <= max_bytes) break;
      if (f.partial) continue;  // a clip being written counts, but only finished ones go
      std::error_code ec;
      if (!fs::remove(f.path, ec) || ec) continue;
      const fs::path thumb = thumbnail_of(f.path);
      if (fs::exists(thumb, ec) && (!fs::remove(thumb, ec) || ec)) continue;
      total_size -= static_cast<double>(f.size);
      clipvault_log("Quấn chiếu: Xóa " + f.path.filename().string() + " để giữ dưới " + gb_text + "GB.");
      remove_emptied_folder(f.path);
    }
  } catch (const std::exception& e) {
    clipvault_log(std::string("Retention error: ") + e.what());
  }
}

}  // namespace somnara
