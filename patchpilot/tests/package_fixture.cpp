#include "package_fixture.hpp"

#include "common/json_file.hpp"

#include <sys/stat.h>
#include <zip.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace somnara::testing {

std::string make_zip(const std::vector<ZipMember>& members) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &err);
  zip_t* za = zip_open_from_source(out, ZIP_TRUNCATE, &err);
  if (!za) throw std::runtime_error("zip_open_from_source");
  zip_source_keep(out);
  for (const auto& m : members) {
    zip_int64_t idx;
    if (m.kind == ZipMember::folder) {
      idx = zip_dir_add(za, m.name.c_str(), ZIP_FL_ENC_UTF_8);
      // zip_add_dir adds the slash itself; a name given with one is stored as given.
    } else {
      zip_source_t* src = zip_source_buffer(za, m.content.data(), m.content.size(), 0);
      idx = zip_file_add(za, m.name.c_str(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
    }
    if (idx < 0) throw std::runtime_error(std::string("zip add: ") + zip_strerror(za));
    if (m.kind == ZipMember::symlink)
      zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(S_IFLNK | 0777) << 16);
  }
  if (zip_close(za) != 0) throw std::runtime_error("zip_close");
  zip_source_open(out);
  zip_source_seek(out, 0, SEEK_END);
  const zip_int64_t size = zip_source_tell(out);
  zip_source_seek(out, 0, SEEK_SET);
  std::string bytes(static_cast<size_t>(size), '\0');
  zip_source_read(out, bytes.data(), static_cast<zip_uint64_t>(size));
  zip_source_close(out);
  zip_source_free(out);
  return bytes;
}

std::map<std::string, std::string> tree_state(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    std::string rel = std::filesystem::relative(it->path(), root).string();
    if (S_ISREG(st.st_mode)) {
      std::ifstream in(it->path(), std::ios::binary);
      std::stringstream all;
      all << in.rdbuf();
      out[rel] = "file " + std::to_string(st.st_mode & 07777) + " " + sha256_hex(all.str());
    } else {
      out[rel] = S_ISDIR(st.st_mode) ? "dir" : "other";
    }
  }
  return out;
}

Record release_manifest(const std::string& version, const std::string& package, Record features) {
  return Record{{"version", version},
                {"release_date", "2026-12-01"},
                {"features", std::move(features)},
                {"package_sha256", sha256_hex(package)}};
}

void UpdateSite::publish(const Record& manifest, const std::string& package, const std::string& sign_with) {
  const std::string bytes = dump_pretty(manifest);
  const std::string sig = sign_release(sign_with.empty() ? key.private_key : sign_with, bytes);
  http.on("GET", "/version\\.json", [bytes](const RecordedRequest&) { return FakeResponse{200, bytes}; });
  http.on("GET", "/version\\.json\\.sig",
          [sig](const RecordedRequest&) { return FakeResponse{200, sig, "text/plain"}; });
  http.on("GET", "/download/Somnara_AI\\.zip",
          [package](const RecordedRequest&) { return FakeResponse{200, package, "application/zip"}; });
}

}  // namespace somnara::testing
