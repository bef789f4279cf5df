#include "lullbox/catalogue.hpp"

#include "common/pynum.hpp"

#include <algorithm>

namespace somnara {

namespace fs = std::filesystem;

const TrackMeta* find_track_meta(std::string_view filename) {
  for (const TrackMeta& t : TRACK_CATALOG_META)
    if (t.filename == filename) return &t;
  return nullptr;
}

std::string track_title_from_name(std::string_view filename) {
  std::string stem(filename.substr(0, std::min(filename.rfind('.'), filename.size())));
  std::replace(stem.begin(), stem.end(), '_', ' ');
  return stem;
}

Record PlaylistEntry::to_json() const {
  return Record{{"filename", filename}, {"name", name}, {"category", category}, {"desc", desc}, {"size_mb", size_mb}};
}

std::vector<PlaylistEntry> list_tracks(const fs::path& music_dir) {
  static constexpr std::string_view kPatterns[] = {".wav", ".mp3", ".m4a", ".aac", ".flac"};
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(music_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    if (std::error_code dec; it->is_directory(dec)) continue;
    const bool known = std::any_of(std::begin(kPatterns), std::end(kPatterns),
                                   [&](std::string_view ext) { return name.ends_with(ext); });
    if (known) names.push_back(name);
  }
  auto priority = [](const std::string& n) -> size_t {
    for (size_t i = 0; i < TRACK_CATALOG_META.size(); ++i)
      if (TRACK_CATALOG_META[i].filename == n) return i;
    return 999;
  };
  std::sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
    const size_t pa = priority(a), pb = priority(b);
    return pa != pb ? pa < pb : a < b;
  });

  std::vector<PlaylistEntry> out;
  for (const std::string& name : names) {
    std::error_code sec;
    const uintmax_t size = fs::file_size(music_dir / name, sec);
    if (sec) continue;  // gone since the listing: left out instead of failing the whole list
    const TrackMeta* meta = find_track_meta(name);
    PlaylistEntry e;
    e.filename = name;
    e.name = meta && !meta->display_name.empty() ? std::string(meta->display_name) : track_title_from_name(name);
    e.category = meta ? std::string(meta->category) : "instrumental";
    e.desc = meta ? std::string(meta->desc) : "Âm thanh vỗ về giấc ngủ cho bé";
    e.size_mb = py_round(static_cast<double>(size) / 1048576.0, 2);
    out.push_back(std::move(e));
  }
  return out;
}

fs::path track_path_inside(const fs::path& music_dir, std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos)
    return {};
  const fs::path path = music_dir / std::string(name);
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(music_dir, ec);
  if (ec) return {};
  const fs::path real = fs::weakly_canonical(path, ec);
  if (ec) return {};
  if (real.parent_path() != root) return {};  // a link that leads out of the folder
  return path;
}

}  // namespace somnara
