#include "common/config_store.hpp"

#include "common/log.hpp"

#include <map>
#include <memory>

namespace somnara {

namespace {
std::string key_for(const fs::path& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) abs = path;
  fs::path canon = fs::weakly_canonical(abs, ec);
  return (ec ? abs.lexically_normal() : canon).string();
}
}  // namespace

std::recursive_mutex& ConfigStore::lock_for(const fs::path& path) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::unique_ptr<std::recursive_mutex>> registry;
  std::lock_guard<std::mutex> g(registry_mutex);
  auto& slot = registry[key_for(path)];
  if (!slot) slot = std::make_unique<std::recursive_mutex>();
  return *slot;
}

ConfigLoad ConfigStore::load(const fs::path& path) {
  std::lock_guard<std::recursive_mutex> g(lock_for(path));
  ConfigLoad out;
  TextRead t = read_text_file(path);
  out.status = t.status;
  out.error = t.error;
  if (!t.ok()) return out;
  if (t.data.find_first_not_of(" \t\r\n") == std::string::npos) {
    out.status = ReadStatus::missing;
    out.blank = true;
    return out;
  }
  try {
    Record value = Record::parse(t.data);
    if (value.is_object()) {
      out.config = std::move(value);
    } else {
      out.status = ReadStatus::invalid;
      out.error = "config is not a JSON object";
    }
  } catch (const std::exception& e) {
    out.status = ReadStatus::invalid;
    out.error = e.what();
  }
  return out;
}

fs::path ConfigStore::last_good_path(const fs::path& path) {
  return path.parent_path() / (path.stem().string() + ".last-good" + path.extension().string());
}

void ConfigStore::keep_last_good(const fs::path& path, const Record& config, int indent) {
  std::lock_guard<std::recursive_mutex> g(lock_for(path));
  const fs::path copy = last_good_path(path);
  if (ConfigLoad held = load(copy); held.ok() && held.config == config) return;
  if (auto err = write_json_atomic(copy, config, indent, 0600))
    log_line("Config", "⚠️ Không lưu được bản sao " + copy.filename().string() + ": " + *err);
}

ConfigUpdate ConfigStore::update(const fs::path& path, const std::function<void(Record&)>& fn, int indent) {
  std::lock_guard<std::recursive_mutex> g(lock_for(path));
  ConfigUpdate out;
  ConfigLoad cur = load(path);
  if (!cur.writable()) {
    out.error = "config.json cannot be read (" + cur.error + "); it was left untouched";
    return out;
  }
  Record next = cur.config;
  try {
    fn(next);
  } catch (const std::exception& e) {
    out.config = cur.config;
    out.error = e.what();
    return out;
  }
  if (auto err = write_json_atomic(path, next, indent, 0600)) {
    out.config = cur.config;
    out.error = *err;
    return out;
  }
  keep_last_good(path, next, indent);
  out.ok = true;
  out.config = std::move(next);
  return out;
}

ConfigUpdate ConfigStore::save(const fs::path& path, const Record& config, int indent) {
  return update(path, [&](Record& r) { r = config; }, indent);
}

}  // namespace somnara
