// The dashboard's action rows on media: the lullaby player (list, play, settings, stop, upload,
// delete), the montage video of chosen moments and Telegram sends of a montage or an event clip.
#include "alarmdesk/alarm_desk.hpp"
#include "clipvault/clip_vault.hpp"
#include "common/json_file.hpp"
#include "common/log.hpp"
#include "common/pynum.hpp"
#include "common/setting_ranges.hpp"
#include "common/utf8.hpp"
#include "hubgate/media_api.hpp"
#include "lullbox/lull_box.hpp"
#include "media_internal.hpp"


#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

namespace somnara {

namespace {

// Tracks can be long WAV files; the form goes to disk as it arrives, never into memory.
constexpr size_t kMusicUploadLimit = 256u * 1024 * 1024;
// The longest track name that can be written: a file name holds 255 bytes (NAME_MAX), and the
// atomic write first uses "." + name + ".tmp.XXXXXX", 12 bytes more.
constexpr size_t kMaxFileNameBytes = 255 - 12;

const char kDefaultMontageTitle[] = "Bé A Moxi - Hành Trình Khôn Lớn";
const char kDefaultRecordingCaption[] =
    "🎬 <b>VIDEO KỶ NIỆM BÉ A MOXI</b>\nSomnara AI đã gửi thước phim kỷ niệm của con đến ba mẹ!";

LullBox& player(const AppContext& ctx) {
  if (!ctx.lullbox) throw std::runtime_error("no lullaby player");
  return *ctx.lullbox;
}

Record playlist_json(LullBox& box) {
  Record list = Record::array();
  for (const PlaylistEntry& e : box.get_playlist()) list.push_back(e.to_json());
  return list;
}

// The stored name of an uploaded track: the client's name after its last "/" or "\", spaces made
// "_". Names the playlist would never show (hidden, control characters, other endings) are refused,
// since the dashboard could then neither see nor delete them.
std::optional<std::string> track_name(std::string_view client) {
  auto cut = client.find_last_of("/\\");
  std::string name(cut == std::string_view::npos ? client : client.substr(cut + 1));
  std::replace(name.begin(), name.end(), ' ', '_');
  if (name.empty() || name[0] == '.') return std::nullopt;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  for (std::string_view ext : {".wav", ".mp3", ".m4a", ".aac", ".flac"})
    if (name.size() > ext.size() && name.compare(name.size() - ext.size(), ext.size(), ext) == 0) return name;
  return std::nullopt;
}

// Why an uploaded file's name cannot be kept: longer than a track name may be (the part after the
// last "/" or "\" is what is stored), or not UTF-8 text.
std::optional<std::string> upload_name_refusal(std::string_view client) {
  const auto cut = client.find_last_of("/\\");
  const std::string_view name = cut == std::string_view::npos ? client : client.substr(cut + 1);
  if (utf8_sanitize(client) != client)
    return "Tên tệp tải lên không phải văn bản UTF-8 hợp lệ; hãy đổi tên tệp rồi tải lại.";
  if (name.size() > kMaxFileNameBytes)
    return "Tên tệp tải lên quá dài (tối đa " + std::to_string(kMaxFileNameBytes) +
           " byte); hãy đặt tên ngắn hơn rồi tải lại.";
  return std::nullopt;
}

// Written atomically under a hidden temporary name (which the catalogue skips), so the player never
// lists or plays a half-written track. The reason when it could not be written.
std::optional<std::string> copy_track(const fs::path& folder, const std::string& name, const UploadView& part) {
  if (auto err = write_file_atomic_from(folder / name, [&part](int fd) { return copy_upload(part, fd); }, 0644))
    return "Không ghi được tệp " + name + ": " + *err;
  return std::nullopt;
}

// Tracks are stored one request at a time, so that two uploads cannot both take the room left for one.
std::mutex g_store_m;

constexpr double kBytesPerGb = 1024.0 * 1024.0 * 1024.0;

// What the files of music/ hold together, leaving out those a new upload replaces.
uint64_t music_bytes(const fs::path& folder, const std::set<std::string>& replaced = {}) {
  uint64_t total = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fec;
    if (!it->is_regular_file(fec) || replaced.count(it->path().filename().string())) continue;
    const uintmax_t size = it->file_size(fec);
    if (!fec) total += size;
  }
  return total;
}

std::string megabytes(uint64_t bytes) { return std::to_string((bytes + 512 * 1024) / (1024 * 1024)) + " MB"; }

// Why `adding` bytes do not fit on the disk under music/; nothing when they do (or it cannot tell).
std::optional<std::string> no_disk_room(const AppContext& ctx, const fs::path& folder, uint64_t adding,
                                        const char* what) {
  const std::optional<uint64_t> free = ctx.disk_free ? ctx.disk_free(folder) : std::nullopt;
  if (!free || adding <= *free) return std::nullopt;
  return "Ổ đĩa của máy chỉ còn trống " + megabytes(*free) + ", không đủ cho " + what + " " + megabytes(adding) +
         ". Hãy xoá bớt tệp trên máy rồi tải lại.";
}

// Why `adding` bytes do not fit in music/ next to `used`; nothing when they do.
std::optional<std::string> no_room(const AppContext& ctx, uint64_t used, uint64_t adding) {
  const double cap_gb = setting_number(ctx.load_config().config, "music_max_storage_gb");
  const auto cap = static_cast<uint64_t>(cap_gb * kBytesPerGb);
  if (used + adding <= cap) return std::nullopt;
  return "Thư mục nhạc đã đầy: các bản nhạc đang chiếm " + megabytes(used) + ", thêm " + megabytes(adding) +
         " sẽ vượt giới hạn " + py_str(cap_gb) + " GB (music_max_storage_gb). Hãy xoá bớt bản nhạc rồi tải lại.";
}

WebResponse json_failure(int status, const std::string& error) {
  return WebResponse::json(Record{{"success", false}, {"error", error}}, status);
}

}  // namespace

void register_music_routes(RouteTable& routes, const std::shared_ptr<AppContext>& ctx) {
  routes.add(Route{
      .methods = Methods::get,
      .paths = {"/api/music/list"},
      .handler = [ctx](WebRequest&) { return WebResponse::json(playlist_json(player(*ctx))); },
  });

  // The choice is stored first, so it survives a restart even when playback fails. A store that
  // refuses (a damaged config.json, a full or read-only home) changes nothing on disk; the track
  // still plays, but the answer is no success: the choice was not kept.
  routes.add(Route{
      .methods = Methods::post,
      .paths = {"/api/music/play"},
      .handler =
          [ctx](WebRequest& req) {
            LullBox& box = player(*ctx);
            const ValidatedRecord& body = req.record();
            const std::string filename = body.string_or("filename", "Tieng_on_trang_White_Noise.wav");
            const Record& volume = body["volume"];
            const Record& adaptive = body["adaptive_mic"];
            if (std::string err = setting_value_error("lullaby_max_volume", volume, "volume"); !err.empty())
              return json_failure(400, err);
            ConfigUpdate u = ctx->update_config([&](Record& cfg) {
              cfg["selected_lullaby"] = filename;
              if (!volume.is_null()) cfg["lullaby_max_volume"] = volume;
              if (!adaptive.is_null()) cfg["lullaby_adaptive_mic"] = adaptive;
            });
            PlayRequest play{.filename = filename, .loop = body.bool_or("loop", true)};
            if (!volume.is_null()) play.volume = volume.get<double>();
            if (!adaptive.is_null()) play.adaptive_mic = adaptive.get<bool>();
            bool ok = box.play_track(play);
            Record answer{{"success", ok && u.ok}, {"status", box.get_status().to_json()}};
            if (!u.ok) answer["error"] = "Không lưu được cấu hình: " + u.error;
            return WebResponse::json(answer);
          },
      .record = &records::play_music_request(),
  });

  // A setting that was not saved is not applied either: the answer must not read as saved.
  routes.add(Route{
      .methods = Methods::post,
      .paths = {"/api/music/config"},
      .handler =
          [ctx](WebRequest& req) {
            LullBox& box = player(*ctx);
            const ValidatedRecord& body = req.record();
            AdaptiveSettings s;
            const Record& pct = body["max_volume_pct"];
            const Record& target = body["target_mic_pct"];
            const Record& mode = body["adaptive_mic_mode"];
            const Record& track = body["selected_lullaby"];
            if (std::string err = setting_value_error("lullaby_target_mic_pct", target, "target_mic_pct"); !err.empty())
              return json_failure(400, err);
            if (!pct.is_null())
              s.max_volume = std::max(0.05, std::min(1.0, static_cast<double>(pct.get<int64_t>()) / 100.0));
            if (!target.is_null()) s.target_mic_pct = static_cast<double>(target.get<int64_t>());
            if (!mode.is_null()) s.adaptive_mic_mode = mode.get<bool>();
            if (!track.is_null()) s.selected_track = track.get<std::string>();
            ConfigUpdate u = ctx->update_config([&](Record& cfg) {
              if (s.max_volume) cfg["lullaby_max_volume"] = py_round(*s.max_volume, 2);
              if (!target.is_null()) cfg["lullaby_target_mic_pct"] = target;
              if (!mode.is_null()) cfg["lullaby_adaptive_mic"] = mode;
              if (track.is_string() && !track.get<std::string>().empty()) cfg["selected_lullaby"] = track;
            });
            if (!u.ok) {
              return json_failure(500, "Không lưu được cấu hình: " + u.error);
            }
            box.configure_adaptive(s);
            return WebResponse::json(Record{{"success", true}, {"status", box.get_status().to_json()}});
          },
      .record = &records::music_config_request(),
  });

  routes.add(Route{
      .methods = Methods::post,
      .paths = {"/api/music/stop"},
      .handler =
          [ctx](WebRequest&) {
            LullBox& box = player(*ctx);
            box.stop();
            return WebResponse::json(Record{{"success", true}, {"status", box.get_status().to_json()}});
          },
  });

  routes.add(Route{
      .methods = Methods::post,
      .paths = {"/api/music/upload"},
      .handler =
          [ctx](WebRequest& req) {
            LullBox& box = player(*ctx);
            std::vector<UploadView> parts = req.uploads("files");
            if (auto one = req.upload("file")) parts.push_back(*one);
            // A name the folder cannot hold, or that the dashboard could not show and delete by, refuses
            // the whole upload before any file is written.
            for (const UploadView& part : parts) {
              if (auto refusal = upload_name_refusal(part.filename)) return json_failure(400, *refusal);
            }
            std::vector<std::pair<std::string, const UploadView*>> tracks;
            std::set<std::string> names;
            uint64_t adding = 0;
            for (const UploadView& part : parts) {
              if (part.filename.empty()) continue;
              auto name = track_name(part.filename);
              if (!name) {
                log_line("LullBox", "⚠️ Bỏ qua tệp tải lên không phải bản nhạc: " + std::string(part.filename));
                continue;
              }
              tracks.emplace_back(*name, &part);
              names.insert(*name);
              adding += part.size();
            }
            // The whole upload fits in what music/ may hold, or none of it is stored.
            const fs::path folder = box.music_dir();
            std::lock_guard<std::mutex> storing(g_store_m);
            auto refuse = [](const std::string& why) {
              log_line("LullBox", "⚠️ Từ chối tệp tải lên: " + why);
              return json_failure(507, why);
            };
            if (auto full = no_room(*ctx, music_bytes(folder, names), adding)) return refuse(*full);
            // The largest track that arrived in an unnamed file of music/ itself is moved into place:
            // it needs no room of its own. The others are copied, and need theirs.
            const std::pair<std::string, const UploadView*>* moved = nullptr;
            // (Two tracks of one name are both copied, so that the last still wins.)
            for (const auto& t : tracks)
              if (names.size() == tracks.size() && t.second->on_disk() &&
                  (!moved || t.second->size() > moved->second->size()))
                moved = &t;
            fs::path linked;
            if (moved && link_unnamed_file(moved->second->file, folder / moved->first, linked)) moved = nullptr;
            auto unlink_moved = [&] {
              if (moved) ::unlink(linked.c_str());
            };
            if (auto full = no_disk_room(*ctx, folder, adding - (moved ? moved->second->size() : 0), "bản nhạc")) {
              unlink_moved();
              return refuse(*full);
            }
            // A disk filled meanwhile is said as such; any other failure as it came.
            auto failed = [&](const UploadView& part, const std::string& err) {
              if (auto full = no_disk_room(*ctx, folder, part.size(), "bản nhạc")) return refuse(*full);
              log_line("LullBox", "❌ " + err);
              return json_failure(500, err);
            };
            // The copies first: the move reuses the file the others are read from.
            for (const auto& t : tracks) {
              if (&t == moved) continue;
              if (auto err = copy_track(folder, t.first, *t.second)) {
                unlink_moved();
                return failed(*t.second, *err);
              }
            }
            if (moved) {
              const UploadView& part = *moved->second;
              if (auto err = move_linked_range(part.file, part.offset, part.length, linked, folder / moved->first, 0644))
                return failed(part, "Không ghi được tệp " + moved->first + ": " + *err);
            }
            Record uploaded = Record::array();
            for (const auto& t : tracks) uploaded.push_back(t.first);
            return WebResponse::json(
                Record{{"success", true}, {"uploaded", uploaded}, {"playlist", playlist_json(box)}});
          },
      .uploads = {{"files", false}, {"file", false}},
      .max_body_bytes = kMusicUploadLimit,
      // A large form arrives in an unnamed file of music/ itself, so that its track is moved into
      // place rather than copied; it is refused before it is read when music/ or its disk has no
      // room for it.
      .spool_folder = [ctx]() { return ctx->lullbox ? ctx->lullbox->music_dir() : fs::path(); },
      .admit_upload = [ctx](uint64_t declared) -> std::optional<std::string> {
        if (!ctx->lullbox) return std::nullopt;
        const fs::path folder = ctx->lullbox->music_dir();
        if (auto full = no_room(*ctx, music_bytes(folder), declared)) return full;
        return no_disk_room(*ctx, folder, declared, "tệp tải lên");
      },
      .refusal_answer = [](const std::string& reason) { return Record{{"success", false}, {"error", reason}}; },
  });

  // The player accepts only plain names of files directly in its folder.
  routes.add(Route{
      .methods = Methods::del,
      .paths = {"/api/music/{filename}"},
      .handler =
          [ctx](WebRequest& req) {
            LullBox& box = player(*ctx);
            bool ok = box.delete_track(req.path_param("filename"));
            return WebResponse::json(Record{{"success", ok}, {"playlist", playlist_json(box)}});
          },
  });
}

void register_send_routes(RouteTable& routes, const std::shared_ptr<AppContext>& ctx) {
  // A montage of chosen moments (or of the newest ones), built while the request waits.
  routes.add(Route{
      .methods = Methods::post,
      .paths = {"/api/moments/create-video"},
      .handler =
          [ctx](WebRequest& req) {
            try {
              if (!ctx->clipvault) throw std::runtime_error("no recorder");
              Record body = Record::object();
              if (req.header("Content-Type").rfind("application/json", 0) == 0) body = require_object_body(req.body());
              MontageOptions options;
              const Record& title = get_value(body, "title");
              if (!title.is_null() || body.contains("title")) {
                if (!title.is_string()) throw std::invalid_argument("\"title\" phải là chuỗi ký tự");
                options.title = title.get<std::string>();
              } else {
                options.title = kDefaultMontageTitle;
              }
              options.include_music = body.contains("include_music") ? truthy(body["include_music"]) : true;
              const bool send = truthy(get_value(body, "send_telegram"));
              std::vector<std::string> paths;
              const Record& names = get_value(body, "filenames");
              if (!names.is_null() && !names.is_array()) throw std::invalid_argument("\"filenames\" phải là một danh sách");
              if (names.is_array())
                for (const Record& v : names) {
                  if (v.is_null()) continue;
                  if (!v.is_string()) throw std::invalid_argument("Tên ảnh phải là chuỗi ký tự, nhận được: " + v.dump());
                  if (auto p = resolve_moment_file(ctx->moments_dir, v.get<std::string>())) paths.push_back(p->string());
                }
              if (!paths.empty()) options.image_paths = std::move(paths);
              MontageResult made = ctx->clipvault->create_montage_video(options);
              Record result = made.to_json();
              // "telegram_sent": handed to the desk, which uploads it on its own thread after this answer.
              bool sent = false;
              if (send && ctx->alarmdesk && ctx->alarmdesk->is_configured()) {
                auto video = resolve_media_file(ctx->clipvault->recordings_dir(), made.filename);
                const fs::path path = video ? *video : ctx->clipvault->recordings_dir() / made.filename;
                const std::string caption =
                    "🎬 <b>VIDEO KỶ NIỆM HÀNH TRÌNH KHÔN LỚN CỦA BÉ A MOXI</b>\n✨ Được tạo tự động từ " +
                    std::to_string(made.count) + " khoảnh khắc đẹp nhất kèm nhạc ru Sorlen Lullaby êm dịu.";
                ctx->alarmdesk->send_telegram_video(path.string(), caption, "montage", true);
                sent = true;
              }
              result["telegram_sent"] = sent;
              return WebResponse::json(result);
            } catch (const std::exception& e) {
              return json_failure(500, e.what());
            }
          },
  });

  // One clip or montage of the recordings folder to the family's chat. Only files inside that
  // folder can be named: a name climbing out of it (the bot token sits beside it) is "not found".
  routes.add(Route{
      .methods = Methods::post,
      .paths = {"/api/recordings/send-telegram"},
      .handler =
          [ctx](WebRequest& req) {
            try {
              Record body = require_object_body(req.body());
              std::string name;
              if (body.contains("filename")) {
                if (!body["filename"].is_string()) throw std::invalid_argument("\"filename\" phải là chuỗi ký tự");
                name = body["filename"].get<std::string>();
              }
              std::replace(name.begin(), name.end(), '\\', '/');
              name.erase(0, name.find_first_not_of('/') == std::string::npos ? name.size() : name.find_first_not_of('/'));
              if (name.empty()) return json_failure(400, "Thiếu tên tệp video");
              const fs::path folder = ctx->clipvault ? ctx->clipvault->recordings_dir() : ctx->recordings_dir;
              auto video = resolve_media_file(folder, name);
              if (!video) return json_failure(404, "Tệp video không tồn tại");
              std::string caption = kDefaultRecordingCaption;
              if (body.contains("caption")) {
                if (!body["caption"].is_string()) throw std::invalid_argument("\"caption\" phải là chuỗi ký tự");
                caption = body["caption"].get<std::string>();
              }
              if (!ctx->alarmdesk || !ctx->alarmdesk->is_configured())
                return json_failure(400, "Chưa kích hoạt hoặc chưa cấu hình Telegram Bot");
              // The upload runs on the desk's own thread and may take long (or be refused): the answer
              // says it is under way, as the pin routes' "queued" does, and holds no worker for it.
              ctx->alarmdesk->send_telegram_video(video->string(), caption, "montage", true);
              return WebResponse::json(
                  Record{{"success", true}, {"status", "queued"}, {"message", "Đang gửi video qua Telegram..."}});
            } catch (const std::exception& e) {
              return json_failure(500, e.what());
            }
          },
      .reads_json = true,
  });
}

}  // namespace somnara
