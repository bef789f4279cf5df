// The moments gallery rows: list, open, delete one, delete many, download many as one ZIP.
//
// The moment worker and the snapshot row write into the same day folders while these rows run, and
// no lock is shared with them: every step below tolerates a photo appearing or vanishing meanwhile.
#include "common/clock.hpp"
#include "common/dates.hpp"
#include "common/log.hpp"
#include "common/pynum.hpp"
#include "hubgate/media_api.hpp"
#include "media_internal.hpp"
#include "secondlook/gemini_hybrid_verifier.hpp"

#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace somnara {

namespace {

const char kDefaultCaption[] = "Khoảnh khắc đáng yêu của bé";

bool is_day_name(const std::string& s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

bool has_component(const std::string& rel, std::string_view part) {
  size_t start = 0;
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    if (std::string_view(rel).substr(start, end - start) == part) return true;
    start = end + 1;
  }
  return false;
}

struct Found {
  fs::path path;
  std::string rel;  // moment name, "/" separators
};

// Photos below `dir` whose name ends with `ext` (lower case only). Dot names, dot folders and
// linked folders are skipped; a linked photo is kept only when it points inside the folder.
void collect(const fs::path& root, const fs::path& dir, const std::string& rel_dir, const std::string& ext,
             std::vector<Found>& out, int depth) {
  if (depth > 64) return;
  std::error_code ec;
  fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  std::vector<std::pair<fs::path, std::string>> subdirs;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    std::error_code sec;
    fs::file_status ls = it->symlink_status(sec);
    const std::string rel = rel_dir.empty() ? name : rel_dir + "/" + name;
    if (fs::is_directory(ls)) {
      subdirs.emplace_back(it->path(), rel);
      continue;
    }
    if (name.size() < ext.size() || name.compare(name.size() - ext.size(), ext.size(), ext) != 0) continue;
    if (fs::is_symlink(ls)) {
      auto real = resolve_inside(root, rel);
      if (!real || !fs::is_regular_file(*real, sec)) continue;
    } else if (!fs::is_regular_file(ls)) {
      continue;
    }
    out.push_back({it->path(), rel});
  }
  for (const auto& [path, rel] : subdirs) collect(root, path, rel, ext, out, depth + 1);
}

double mtime_of(const struct stat& st) {
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

// The metadata record of one photo: the bare name's when it is a non-empty record, else the moment
// name's, else none.
const Record& meta_for(const Record& meta, const std::string& base, const std::string& rel) {
  static const Record kNone = Record::object();
  for (const std::string* key : {&base, &rel}) {
    auto it = meta.find(*key);
    if (it != meta.end() && it->is_object() && !it->empty()) return *it;
  }
  return kNone;
}

Record meta_value(const Record& m, const char* key, Record def) {
  auto it = m.find(key);
  return it == m.end() ? def : *it;
}

fs::path canonical_or_self(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::weakly_canonical(p, ec);
  return ec ? p : c;
}

// Removes a day folder that the last photo left empty; the moments folder itself always stays.
// A folder that filled again meanwhile simply fails to go.
void remove_empty_parent(const AppContext& ctx, const fs::path& parent) {
  if (canonical_or_self(parent) == canonical_or_self(ctx.moments_dir)) return;
  std::error_code ec;
  if (fs::is_directory(parent, ec) && fs::is_empty(parent, ec) && !ec) fs::remove(parent, ec);
}

// The "filenames" list of a batch body. Throws with the reason for a body that is not a JSON
// object or a list that is not an array.
Record batch_names(const std::string& body) {
  Record data = require_object_body(body);
  auto it = data.find("filenames");
  if (it == data.end() || it->is_null()) return Record::array();
  if (!it->is_array()) throw std::invalid_argument("\"filenames\" phải là một danh sách");
  return *it;
}

// The name of one entry; nothing for a null entry. Throws for any other non-text entry.
std::optional<std::string> entry_name(const Record& v) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) throw std::invalid_argument("Tên tệp phải là chuỗi ký tự, nhận được: " + v.dump());
  return v.get<std::string>();
}

std::string read_whole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("Không đọc được ảnh " + p.filename().string());
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error("Không đọc được ảnh " + p.filename().string());
  return data;
}

// A ZIP archive held in memory; entries are deflated at the default level.
class MemoryZip {
 public:
  MemoryZip() {
    zip_error_t err;
    zip_error_init(&err);
    src_ = zip_source_buffer_create(nullptr, 0, 0, &err);
    if (!src_) fail(&err);
    za_ = zip_open_from_source(src_, ZIP_TRUNCATE, &err);
    if (!za_) {
      zip_source_free(src_);
      src_ = nullptr;
      fail(&err);
    }
    zip_source_keep(src_);  // the archive owns one reference; the bytes are read back through ours
  }
  ~MemoryZip() {
    if (za_) zip_discard(za_);
    if (src_) zip_source_free(src_);
  }
  MemoryZip(const MemoryZip&) = delete;
  MemoryZip& operator=(const MemoryZip&) = delete;

  void add(const std::string& name, std::string data) {
    data_.push_back(std::make_unique<std::string>(std::move(data)));
    const std::string& d = *data_.back();
    zip_source_t* s = zip_source_buffer(za_, d.data(), d.size(), 0);
    if (!s) throw std::runtime_error(zip_strerror(za_));
    zip_int64_t idx = zip_file_add(za_, name.c_str(), s, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      zip_source_free(s);
      throw std::runtime_error(zip_strerror(za_));
    }
    if (zip_set_file_compression(za_, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 0) != 0)
      throw std::runtime_error(zip_strerror(za_));
    ++entries_;
  }

  // Writes the central directory and answers the archive's bytes.
  std::string finish() {
    if (entries_ == 0) {
      // libzip writes nothing for an archive without entries; a valid empty ZIP is its end record.
      zip_discard(za_);
      za_ = nullptr;
      return std::string("PK\x05\x06", 4) + std::string(18, '\0');
    }
    if (zip_close(za_) != 0) throw std::runtime_error(zip_strerror(za_));
    za_ = nullptr;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_source_open(src_) != 0 || zip_source_stat(src_, &st) != 0)
      throw std::runtime_error("Không tạo được tệp nén");
    std::string out(static_cast<size_t>(st.size), '\0');
    zip_int64_t n = zip_source_read(src_, out.data(), st.size);
    zip_source_close(src_);
    if (n < 0 || static_cast<zip_uint64_t>(n) != st.size) throw std::runtime_error("Không tạo được tệp nén");
    return out;
  }

 private:
  [[noreturn]] static void fail(zip_error_t* err) {
    std::string msg = zip_error_strerror(err);
    zip_error_fini(err);
    throw std::runtime_error(msg);
  }
  zip_source_t* src_ = nullptr;
  zip_t* za_ = nullptr;
  std::vector<std::unique_ptr<std::string>> data_;  // entries' bytes, kept until the archive is written
  int entries_ = 0;
};

}  // namespace

Record load_moments_metadata(const AppContext& ctx) {
  // The verifier owns the file: reading through it takes the lock its saves hold, and a damaged
  // file means the same (an empty map) here as there.
  return ctx.secondlook ? ctx.secondlook->load_moments_metadata() : Record::object();
}

Record list_moments(const AppContext& ctx) {
  Record meta = load_moments_metadata(ctx);
  Record out = Record::array();
  std::error_code ec;
  const fs::path root = ctx.moments_dir;
  if (!fs::is_directory(root, ec)) return out;

  std::vector<Found> found;
  collect(root, root, "", ".jpg", found, 0);
  collect(root, root, "", ".png", found, 0);

  struct Item {
    Found f;
    struct stat st;
  };
  std::vector<Item> items;
  items.reserve(found.size());
  for (Found& f : found) {
    if (has_component(f.rel, "rejected_backup")) continue;
    struct stat st {};
    // One status call per photo; a photo removed since the scan is left out.
    if (::stat(f.path.c_str(), &st) != 0) continue;
    items.push_back({std::move(f), st});
  }
  std::stable_sort(items.begin(), items.end(),
                   [](const Item& a, const Item& b) { return mtime_of(a.st) > mtime_of(b.st); });

  const double now = ctx.clock->now();
  const std::string today = local_date(now);
  const std::string yesterday = local_date(now - 86400.0);
  for (const Item& item : items) {
    const double mtime = mtime_of(item.st);
    const std::string base = item.f.path.filename().string();
    std::string date_folder = item.f.path.parent_path().filename().string();
    if (!is_day_name(date_folder)) date_folder = local_date(mtime);
    std::string d = date_folder;
    if (auto day = parse_date(date_folder)) d = dmy_date(*day);
    std::string display = d;
    if (date_folder == today)
      display = "Hôm nay (" + d + ")";
    else if (date_folder == yesterday)
      display = "Hôm qua (" + d + ")";
    const Record& m = meta_for(meta, base, item.f.rel);
    out.push_back(Record{
        {"filename", item.f.rel},
        {"base_filename", base},
        {"date_folder", date_folder},
        {"date_display", display},
        {"time_str", format_local(mtime, "%H:%M:%S")},
        {"url", "/api/moments/" + item.f.rel},
        {"timestamp", display_time(mtime)},
        {"size_kb", py_round(static_cast<double>(item.st.st_size) / 1024.0, 1)},
        {"caption_vi", meta_value(m, "caption_vi", kDefaultCaption)},
        {"aesthetic_score", meta_value(m, "aesthetic_score", nullptr)},
        {"has_other_person", meta_value(m, "has_other_person", false)},
        {"checked_by_gemini", meta_value(m, "checked_by_gemini", false)},
    });
  }
  return out;
}

void register_moment_routes(RouteTable& routes, const std::shared_ptr<AppContext>& ctx) {
  routes.add(Route{
      .methods = Methods::get,
      .paths = {"/api/moments"},
      .handler = [ctx](WebRequest&) { return WebResponse::json(list_moments(*ctx)); },
  });

  // Deletes several photos; a photo that cannot be removed is reported in one line and left out of
  // the answer, and nothing is rolled back when the request fails half-way.
  routes.add(Route{
      .methods = Methods::post,
      .paths = {"/api/moments/batch-delete"},
      .handler =
          [ctx](WebRequest& req) {
            Record deleted = Record::array();
            try {
              Record names = batch_names(req.body());
              for (const Record& v : names) {
                auto name = entry_name(v);
                if (!name) continue;
                auto path = resolve_moment_file(ctx->moments_dir, *name);
                if (!path) continue;
                std::error_code ec;
                fs::path parent = path->parent_path();
                if (!fs::remove(*path, ec)) {
                  if (ec) log_line("Moments", "Lỗi xóa file " + *name + ": " + ec.message());
                  continue;  // gone meanwhile: nothing to count
                }
                deleted.push_back(*name);
                remove_empty_parent(*ctx, parent);
              }
            } catch (const std::exception& e) {
              return WebResponse::json(Record{{"success", false}, {"error", e.what()}}, 500);
            }
            return WebResponse::json(
                Record{{"success", true}, {"deleted_count", deleted.size()}, {"deleted", deleted}});
          },
      .reads_json = true,
  });

  // Several photos as one ZIP, each under its own name at the archive's root, built in memory.
  routes.add(Route{
      .methods = Methods::post,
      .paths = {"/api/moments/batch-download"},
      .handler =
          [ctx](WebRequest& req) {
            try {
              Record names = batch_names(req.body());
              if (names.empty()) return WebResponse::json(Record{{"error", "Không có ảnh nào được chọn"}}, 400);
              MemoryZip zip;
              std::set<std::string> added;  // one entry per name: extractors stumble over repeats
              for (const Record& v : names) {
                auto name = entry_name(v);
                if (!name) continue;
                auto path = resolve_moment_file(ctx->moments_dir, *name);
                if (!path) continue;
                std::string entry = path->filename().string();
                if (!added.insert(entry).second) continue;
                zip.add(entry, read_whole(*path));
              }
              std::string body = zip.finish();
              const std::string stamp = format_local(ctx->clock->now(), "%Y%m%d_%H%M%S");
              WebResponse r = WebResponse::bytes(std::move(body), "application/zip");
              r.set_header("Content-Disposition", "attachment; filename=\"khoanh_khac_be_" + stamp + ".zip\"");
              r.set_header("Access-Control-Expose-Headers", "Content-Disposition");
              return r;
            } catch (const std::exception& e) {
              return WebResponse::json(Record{{"error", e.what()}}, 500);
            }
          },
      .reads_json = true,
  });

  routes.add(Route{
      .methods = Methods::get,
      .paths = {"/api/moments/{filename:path}"},
      .handler =
          [ctx](WebRequest& req) {
            auto path = resolve_moment_file(ctx->moments_dir, req.path_param("filename"));
            return path ? WebResponse::file(*path, "image/jpeg") : media_not_found();
          },
  });

  routes.add(Route{
      .methods = Methods::del,
      .paths = {"/api/moments/{filename:path}"},
      .handler =
          [ctx](WebRequest& req) {
            auto path = resolve_moment_file(ctx->moments_dir, req.path_param("filename"));
            if (!path) return media_not_found();
            fs::path parent = path->parent_path();
            std::error_code ec;
            if (!fs::remove(*path, ec)) {
              if (!ec) return media_not_found();  // removed by someone else meanwhile
              return WebResponse::json(Record{{"success", false}, {"error", ec.message()}});
            }
            remove_empty_parent(*ctx, parent);
            return WebResponse::json(Record{{"success", true}});
          },
  });
}

Record require_object_body(const std::string& body) {
  Record data = Record::parse(body, nullptr, /*allow_exceptions=*/false);
  if (data.is_discarded()) throw std::invalid_argument("Dữ liệu gửi lên không phải JSON hợp lệ");
  if (!data.is_object()) throw std::invalid_argument("Dữ liệu gửi lên phải là một đối tượng JSON");
  return data;
}

}  // namespace somnara
