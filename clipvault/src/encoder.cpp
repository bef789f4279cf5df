// Clip encoding: raw BGR frames on the encoder's standard input, the samples as raw 32-bit floats
// from a private temporary file, H.264 + AAC out. The encoder writes to a hidden name beside the
// clip, which becomes the clip only when the encoder exits cleanly.
#include "clipvault/clip_vault.hpp"

#include "clipvault_internal.hpp"
#include "common/process.hpp"
#include "common/pynum.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace somnara {

namespace {

// A file made by mkstemp from "<dir>/<prefix>XXXXXX", removed when this goes out of scope.
class ScratchFile {
 public:
  ScratchFile(const fs::path& dir, const std::string& prefix) {
    std::string tmpl = (dir / (prefix + "XXXXXX")).string();
    fd_ = ::mkstemp(tmpl.data());
    if (fd_ < 0) throw std::runtime_error("cannot create " + tmpl + ": " + std::strerror(errno));
    path_ = tmpl;
  }
  ~ScratchFile() {
    close();
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  const std::string& path() const { return path_; }
  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // The file now lives on under another name; nothing to remove.
  void release() { path_.clear(); }

 private:
  int fd_ = -1;
  std::string path_;
};

void write_file_fully(int fd, const void* data, size_t n, const std::string& path) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// Writes to a non-blocking pipe. Returns an empty text on success, else why it failed: the reader
// went away, or it took nothing for stall_limit_s seconds.
std::string write_pipe(int fd, const uchar* p, size_t n, double stall_limit_s) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w > 0) {
      p += w;
      n -= static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return std::strerror(errno);
    struct pollfd pfd{fd, POLLOUT, 0};
    const int pr = ::poll(&pfd, 1, static_cast<int>(std::ceil(stall_limit_s * 1000)));
    if (pr == 0) return "ffmpeg took no input for " + py_str(stall_limit_s) + " s (killed)";
    if (pr < 0 && errno != EINTR) return std::strerror(errno);
    if (pr > 0 && (pfd.revents & POLLERR)) return std::strerror(EPIPE);
  }
  return {};
}

}  // namespace

void ClipVault::_encode_video_and_audio(const std::vector<cv::Mat>& frames, const std::vector<float>& audio_samples,
                                        const fs::path& output_path) {
  if (frames.empty()) return;
  const int height = frames.front().rows;
  const int width = frames.front().cols;
  std::string fps_text;
  {
    std::lock_guard<std::mutex> l(settings_m_);
    fps_text = settings_.fps_text;
  }
  if (ffmpeg_path_.empty()) {
    clipvault_log("Encoding failed: ffmpeg not found");
    return;
  }

  // The raw samples go to a private file that only this call knows and that is always removed.
  const bool has_audio = !audio_samples.empty();
  std::unique_ptr<ScratchFile> raw_audio;
  if (has_audio) {
    raw_audio = std::make_unique<ScratchFile>(temp_dir_, "rec_audio_");
    write_file_fully(raw_audio->fd(), audio_samples.data(), audio_samples.size() * sizeof(float), raw_audio->path());
    raw_audio->close();
  }
  // The clip is written under a hidden name (the recordings scan skips dot-names) and becomes the
  // clip only on success; its name does not end in .mp4, hence "-f mp4".
  ScratchFile partial(output_path.parent_path(), "." + output_path.filename().string() + ".");
  partial.close();

  std::vector<std::string> argv = {ffmpeg_path_, "-y", "-f", "rawvideo", "-vcodec", "rawvideo",
                                   "-s", std::to_string(width) + "x" + std::to_string(height),
                                   "-pix_fmt", "bgr24", "-r", fps_text, "-i", "-"};
  if (has_audio) {
    for (const char* a : {"-f", "f32le", "-ar"}) argv.emplace_back(a);
    argv.push_back(std::to_string(kSampleRate));
    for (const char* a : {"-ac", "1", "-i"}) argv.emplace_back(a);
    argv.push_back(raw_audio->path());
    for (const char* a : {"-c:a", "aac", "-b:a", "128k"}) argv.emplace_back(a);
  }
  argv.insert(argv.end(), video_args_.begin(), video_args_.end());
  argv.insert(argv.end(), {"-f", "mp4", partial.path()});

  std::string error;
  auto child = ChildProcess::spawn(argv, {.pipe_stdin = true}, &error);
  if (!child) {
    clipvault_log("Encoding failed: " + error);
    return;
  }
  const int fd = child->stdin_fd();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

  std::string failure;
  for (const cv::Mat& frame : frames) {
    if (frame.isContinuous()) {
      failure = write_pipe(fd, frame.ptr<uchar>(0), frame.total() * frame.elemSize(), encoder_limit_s_);
    } else {
      for (int r = 0; r < frame.rows && failure.empty(); ++r)
        failure = write_pipe(fd, frame.ptr<uchar>(r), static_cast<size_t>(frame.cols) * frame.elemSize(),
                             encoder_limit_s_);
    }
    if (!failure.empty()) break;
  }
  child->close_stdin();
  if (failure.empty() && !child->wait_for(encoder_limit_s_))
    failure = "ffmpeg did not finish within " + py_str(encoder_limit_s_) + " s (killed)";
  if (failure.empty()) {
    const int status = child->exit_status().value_or(-1);
    if (status != 0) failure = "ffmpeg exited with status " + std::to_string(status);
  }
  if (!failure.empty()) {
    child->signal(SIGKILL);
    child->wait_for(-1);
    clipvault_log("Encoding failed: " + failure);
    return;  // the partial file goes with `partial`
  }

  std::error_code ec;
  if (fs::file_size(partial.path(), ec) == 0 || ec) {
    clipvault_log("Encoding failed: ffmpeg wrote nothing");
    return;
  }
  fs::rename(partial.path(), output_path, ec);
  if (ec) {
    clipvault_log("Encoding failed: cannot rename the clip: " + ec.message());
    return;
  }
  partial.release();
  const double seconds = static_cast<double>(audio_samples.size()) / kSampleRate;
  clipvault_log("Saved clip with AUDIO (" + std::to_string(frames.size()) + " frames, " + py_fixed(seconds, 1) +
                "s audio): " + output_path.string());
}

}  // namespace somnara
