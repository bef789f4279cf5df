// Talkback: a parent's recorded voice message, converted to WAV and played through this computer's
// speaker after the answer. Each message gets a private folder (mode 0700) for its two files, removed
// on every way out, so planted links or a second message in the same instant cannot interfere.
#include "alarmdesk/sound_player.hpp"
#include "clipvault/clip_vault.hpp"
#include "common/log.hpp"
#include "common/process.hpp"
#include "hubgate/media_api.hpp"
#include "media_internal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace somnara {

namespace {

// Messages are short recordings; anything larger is refused before it is read.
constexpr size_t kTalkbackLimit = 16u * 1024 * 1024;

// A private temporary folder removed with its files when the last owner lets go.
class PrivateDir {
 public:
  explicit PrivateDir(const fs::path& parent) {
    std::error_code ec;
    fs::path base = parent.empty() ? fs::temp_directory_path(ec) : parent;
    std::string tmpl = (base / "somnara-talkback-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    path_ = tmpl;
  }
  ~PrivateDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  PrivateDir(const PrivateDir&) = delete;
  PrivateDir& operator=(const PrivateDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The message as it arrived (in memory or, when large, from the file it was received in).
void write_new_file(const fs::path& p, const UploadView& upload) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw std::runtime_error(std::string("Không ghi được tệp tạm: ") + std::strerror(errno));
  std::optional<std::string> err = copy_upload(upload, fd);
  ::close(fd);
  if (err) throw std::runtime_error("Không ghi được tệp tạm: " + *err);
}

std::string first_line(const std::string& s) {
  std::string line = s.substr(0, s.find('\n'));
  return line.size() > 300 ? line.substr(0, 300) : line;
}

// The converter's last words say why it failed.
std::string last_line(const std::string& s) {
  size_t end = s.find_last_not_of("\r\n ");
  if (end == std::string::npos) return "không rõ lý do";
  size_t start = s.rfind('\n', end);
  return first_line(s.substr(start == std::string::npos ? 0 : start + 1, end + 1 - (start == std::string::npos ? 0 : start + 1)));
}

std::vector<std::string> player_command(const AppContext& ctx, const fs::path& wav) {
  if (!ctx.talkback.player.empty()) {
    std::vector<std::string> argv = ctx.talkback.player;
    argv.push_back(wav.string());
    return argv;
  }
#ifdef __APPLE__
  const bool macos = true;
#else
  const bool macos = false;
#endif
  return choose_wav_play_command(wav, macos, find_sound_players()).argv;
}

// Plays the message and then lets its folder go; ends early when the application stops.
// `dir` is only held: the folder must outlive the player reading from it.
void play_message([[maybe_unused]] std::shared_ptr<PrivateDir> dir, std::vector<std::string> argv, double limit_s,
                  const std::atomic<bool>& stopping) {
  if (argv.empty()) {
    log_line("Talkback", "⚠️ Không tìm thấy trình phát âm thanh trên máy này");
    return;
  }
  std::string error;
  auto child = ChildProcess::spawn(argv, {}, &error);
  if (!child) {
    log_line("Talkback", "⚠️ Không chạy được trình phát âm thanh: " + error);
    return;
  }
  for (double waited = 0; waited < limit_s && !stopping; waited += 0.1)
    if (child->wait_for(0.1)) return;
  child->terminate(0.5);
}

}  // namespace

void register_talkback_routes(RouteTable& routes, const std::shared_ptr<AppContext>& ctx) {
  routes.add(Route{
      .methods = Methods::post,
      .paths = {"/api/talkback"},
      .handler =
          [ctx](WebRequest& req) {
            try {
              auto part = req.upload("audio_file");
              if (!part) throw std::runtime_error("Thiếu tệp âm thanh");
              const std::string ffmpeg = ctx->clipvault ? ctx->clipvault->ffmpeg_path() : std::string();
              if (ffmpeg.empty()) throw std::runtime_error("Không tìm thấy ffmpeg để chuyển đổi âm thanh");
              auto dir = std::make_shared<PrivateDir>(ctx->talkback.temp_dir);
              const fs::path in = dir->path() / "talkback_in.webm";
              const fs::path out = dir->path() / "talkback_out.wav";
              write_new_file(in, *part);
              ProcessResult conv = run_process({.argv = {ffmpeg, "-y", "-i", in.string(), "-ar", "44100", "-ac", "2",
                                                         out.string()},
                                                .capture_stdout = false,
                                                .capture_stderr = true,
                                                .timeout_s = ctx->talkback.convert_limit_s});
              if (!conv.started) throw std::runtime_error("Không chạy được ffmpeg: " + conv.error);
              if (conv.timed_out) throw std::runtime_error("ffmpeg chạy quá thời gian cho phép");
              if (!conv.success())
                throw std::runtime_error("ffmpeg lỗi (" + std::to_string(conv.exit_code) + "): " + last_line(conv.err));
              std::vector<std::string> argv = player_command(*ctx, out);
              const double limit = ctx->talkback.play_limit_s;
              const std::atomic<bool>& stopping = ctx->jobs->stop_flag();
              if (!ctx->jobs->start([dir, argv = std::move(argv), limit, &stopping] {
                    play_message(dir, argv, limit, stopping);
                  }, kJobError))
                throw std::runtime_error("Ứng dụng đang dừng");
              return WebResponse::json(Record{{"success", true}});
            } catch (const std::exception& e) {
              return WebResponse::json(Record{{"success", false}, {"error", first_line(e.what())}});
            }
          },
      .uploads = {{"audio_file", true}},
      .max_body_bytes = kTalkbackLimit,
      .refusal_answer = [](const std::string& reason) { return Record{{"success", false}, {"error", reason}}; },
  });
}

}  // namespace somnara
