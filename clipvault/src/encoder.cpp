// Clip encoding, streamed: raw BGR pictures on the encoder's standard input at the clip's rate while
// the clip is gathered, the samples into a raw 32-bit float file beside it, then a second pass that
// copies the video and adds the sound as AAC. Every file is hidden until the clip is complete.
#include "clipvault/clip_vault.hpp"

#include "clipvault_internal.hpp"
#include "common/process.hpp"
#include "common/pynum.hpp"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <stdexcept>

namespace somnara {

namespace {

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

// Waits for a child that has all its input; the encoder's status as a failure text, empty on success.
std::string finish_child(ChildProcess& child, double limit_s) {
  if (!child.wait_for(limit_s)) {
    child.signal(SIGKILL);
    child.wait_for(-1);
    return "ffmpeg did not finish within " + py_str(limit_s) + " s (killed)";
  }
  const int status = child.exit_status().value_or(-1);
  if (status != 0) return "ffmpeg exited with status " + std::to_string(status);
  return {};
}

}  // namespace

ClipWriter::ClipWriter(Setup setup) : setup_(std::move(setup)) {
  if (setup_.fps < 1) setup_.fps = 1;
}

ClipWriter::~ClipWriter() {
  if (encoder_) {
    encoder_->signal(SIGKILL);
    encoder_->wait_for(-1);
  }
  if (audio_fd_ >= 0) ::close(audio_fd_);
  for (const std::string* p : {&partial_, &video_path_, &audio_path_})
    if (!p->empty()) ::unlink(p->c_str());
}

bool ClipWriter::fail(std::string why) {
  if (failure_.empty()) failure_ = why.empty() ? std::string("unknown error") : std::move(why);
  if (encoder_) {
    encoder_->signal(SIGKILL);
    encoder_->wait_for(-1);
    encoder_.reset();
  }
  return false;
}

bool ClipWriter::start_video(const cv::Mat& first) {
  if (setup_.ffmpeg.empty()) return fail("ffmpeg not found");
  std::string tmpl = (setup_.dir / ".clip.mp4.XXXXXX").string();
  const int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return fail("cannot create " + tmpl + ": " + std::strerror(errno));
  ::close(fd);
  partial_ = tmpl;
  video_path_ = partial_ + ".video";
  size_ = first.size();

  std::vector<std::string> argv = {setup_.ffmpeg, "-y", "-f", "rawvideo", "-vcodec", "rawvideo",
                                   "-s", std::to_string(size_.width) + "x" + std::to_string(size_.height),
                                   "-pix_fmt", "bgr24", "-r", std::to_string(setup_.fps), "-i", "-"};
  argv.insert(argv.end(), setup_.video_args.begin(), setup_.video_args.end());
  argv.insert(argv.end(), {"-an", "-f", "mp4", video_path_});
  std::string error;
  // The encoder dies with this thread, so a crash of the host leaves no encoder writing on its own.
  encoder_ = ChildProcess::spawn(argv, {.pipe_stdin = true, .die_with_parent = true}, &error);
  if (!encoder_) return fail(error);
  const int in = encoder_->stdin_fd();
  ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) | O_NONBLOCK);
  return true;
}

bool ClipWriter::write_current() {
  const cv::Mat& f = current_;
  std::string why;
  if (f.isContinuous()) {
    why = write_pipe(encoder_->stdin_fd(), f.ptr<uchar>(0), f.total() * f.elemSize(), setup_.time_limit_s);
  } else {
    for (int r = 0; r < f.rows && why.empty(); ++r)
      why = write_pipe(encoder_->stdin_fd(), f.ptr<uchar>(r), static_cast<size_t>(f.cols) * f.elemSize(),
                       setup_.time_limit_s);
  }
  if (!why.empty()) {
    // Say how the encoder ended when it went away.
    if (encoder_->wait_for(2)) why += " (ffmpeg ended with status " + std::to_string(encoder_->exit_status().value_or(-1)) + ")";
    return fail(why);
  }
  ++slot_;
  return true;
}

bool ClipWriter::emit_until(double time) {
  // Slot k shows the newest picture taken at or before start + k / fps.
  while (start_ + static_cast<double>(slot_) / setup_.fps < time)
    if (!write_current()) return false;
  return true;
}

bool ClipWriter::add_frame(const ClipVault::Frame& frame) {
  if (!failure_.empty()) return false;
  if (started_ && frame.time <= start_ + static_cast<double>(slot_ - 1) / setup_.fps) return true;  // late
  cv::Mat picture = cv::imdecode(frame.jpeg, cv::IMREAD_COLOR);
  if (picture.empty()) return true;
  if (!started_) {
    if (!start_video(picture)) return false;
    started_ = true;
    start_ = frame.time;
    current_ = std::move(picture);
    for (const auto& s : early_sounds_)
      if (!place_sound(*s)) return false;
    early_sounds_.clear();
    return true;
  }
  if (!emit_until(frame.time)) return false;
  if (picture.size() != size_) cv::resize(picture, picture, size_, 0, 0, cv::INTER_AREA);
  current_ = std::move(picture);
  return true;
}

bool ClipWriter::add_sound(const ClipVault::Sound& sound) {
  if (!failure_.empty()) return false;
  if (!started_) {
    // Kept until the first picture says where the clip starts; a post-roll's worth at most.
    early_sounds_.push_back(std::make_shared<ClipVault::Sound>(sound));
    return true;
  }
  return place_sound(sound);
}

bool ClipWriter::write_audio(const float* data, size_t n) {
  if (n == 0) return true;
  if (audio_fd_ < 0) {
    audio_path_ = partial_ + ".audio";
    audio_fd_ = ::open(audio_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (audio_fd_ < 0) {
      const std::string why = "cannot create " + audio_path_ + ": " + std::strerror(errno);
      audio_path_.clear();
      return fail(why);
    }
  }
  if (!write_all(audio_fd_, data, n * sizeof(float))) return fail("cannot write " + audio_path_ + ": " + std::strerror(errno));
  audio_written_ += static_cast<int64_t>(n);
  return true;
}

bool ClipWriter::pad_audio(int64_t n) {
  static const std::vector<float> silence(ClipVault::kSampleRate, 0.f);
  while (n > 0) {
    const size_t part = static_cast<size_t>(std::min<int64_t>(n, static_cast<int64_t>(silence.size())));
    if (!write_audio(silence.data(), part)) return false;
    n -= static_cast<int64_t>(part);
  }
  return true;
}

bool ClipWriter::place_sound(const ClipVault::Sound& sound) {
  const int64_t n = static_cast<int64_t>(sound.samples.size());
  const double first_time = sound.end_time - static_cast<double>(n) / ClipVault::kSampleRate;
  const int64_t at = std::llround((first_time - start_) * ClipVault::kSampleRate);
  int64_t skip = 0;
  if (recorded_ == 0) {
    // The first block sets the sound's place: what lies before the clip's start is left out,
    // a late microphone gets silence before it.
    if (at < 0) skip = std::min(n, -at);
    else if (!pad_audio(at)) return false;
  } else if (at > audio_written_ + ClipVault::kSampleRate / 4) {
    // A gap in the sound (the microphone stalled): silence, so what follows stays in step.
    if (!pad_audio(at - audio_written_)) return false;
  }
  if (skip >= n) return true;
  if (!write_audio(sound.samples.data() + skip, static_cast<size_t>(n - skip))) return false;
  recorded_ += n - skip;
  return true;
}

bool ClipWriter::finish(double end_time, const fs::path& output_path) {
  if (!failure_.empty()) return false;
  if (!started_) return fail("no pictures");
  // The clip lasts from its first picture to its end: as many slots as that holds (at least the
  // ones already written), the last picture held to the end.
  const int64_t slots = std::max<int64_t>({slot_, 1, std::llround((end_time - start_) * setup_.fps)});
  while (slot_ < slots)
    if (!write_current()) return false;
  current_.release();
  encoder_->close_stdin();
  std::string why = finish_child(*encoder_, setup_.time_limit_s);
  encoder_.reset();
  if (!why.empty()) return fail(why);
  std::error_code ec;
  if (fs::file_size(video_path_, ec) == 0 || ec) return fail("ffmpeg wrote nothing");

  std::string made = video_path_;
  if (recorded_ > 0) {
    // The sound exactly as long as the pictures.
    const int64_t wanted = std::llround(static_cast<double>(slots) * ClipVault::kSampleRate / setup_.fps);
    if (audio_written_ < wanted && !pad_audio(wanted - audio_written_)) return false;
    if (audio_written_ > wanted) {
      if (::ftruncate(audio_fd_, static_cast<off_t>(wanted * sizeof(float))) != 0)
        return fail("cannot cut " + audio_path_ + ": " + std::strerror(errno));
      audio_written_ = wanted;
    }
    ::close(audio_fd_);
    audio_fd_ = -1;
    const std::vector<std::string> argv = {
        setup_.ffmpeg, "-y", "-i", video_path_, "-f", "f32le", "-ar", std::to_string(ClipVault::kSampleRate),
        "-ac", "1", "-i", audio_path_, "-map", "0:v:0", "-map", "1:a:0", "-c:v", "copy", "-c:a", "aac",
        "-b:a", "128k", "-movflags", "+faststart", "-f", "mp4", partial_};
    std::string error;
    auto mux = ChildProcess::spawn(argv, {.die_with_parent = true}, &error);
    if (!mux) return fail(error);
    why = finish_child(*mux, setup_.time_limit_s);
    if (!why.empty()) return fail(why);
    if (fs::file_size(partial_, ec) == 0 || ec) return fail("ffmpeg wrote nothing");
    made = partial_;
  }
  fs::rename(made, output_path, ec);
  if (ec) return fail("cannot rename the clip: " + ec.message());
  (made == partial_ ? partial_ : video_path_).clear();
  return true;
}

}  // namespace somnara
