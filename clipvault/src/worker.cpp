// The clip trigger and the worker that streams the clip to the encoder while it gathers, names it
// by its first picture and its end, writes the thumbnail, prunes old recordings and reports the
// finished clip.
#include "clipvault/clip_vault.hpp"

#include "clipvault_internal.hpp"
#include "common/guard.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace somnara {

namespace {
constexpr double kQuietStartSeconds = 3.0;

// The clip's worker (the pictures' decoding, the pipe) and the encoders it starts, which inherit
// the thread's priority, run at this niceness or lower: while a clip was coded on two cores at the
// same priority, the frame analysis lost up to half its frames, and an alarm's frame counts slowed
// with it. A clip has its post-roll's time to catch up. Linux's niceness belongs to the thread.
constexpr int kClipNiceness = 10;

void lower_worker_priority() {
#ifdef __linux__
  const id_t self = static_cast<id_t>(::syscall(SYS_gettid));
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, self);
  if (errno == 0 && now < kClipNiceness) ::setpriority(PRIO_PROCESS, self, kClipNiceness);
#endif
}
}  // namespace

std::string safe_event_name(const std::string& event_type) {
  std::string out = event_type;
  for (char& c : out) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) c = '_';
  }
  return out;
}

std::string clip_time_range_name(double start_epoch, double end_epoch, const std::string& event_type) {
  return format_local(start_epoch, "%Hh%Mp%S") + "_den_" + format_local(end_epoch, "%Hh%Mp%S") + "_" +
         safe_event_name(event_type);
}

void ClipVault::trigger_recording(const std::string& event_type, const std::string& /*description*/,
                                  CompletionCallback on_complete, ClipPurpose purpose) {
  Settings s;
  {
    std::lock_guard<std::mutex> l(settings_m_);
    // Any false-like stored value (false, 0, "", null) switches clips off.
    if (config_.contains("record_on_event") && !truthy(config_.at("record_on_event"))) return;
    s = settings_;
  }
  if (stopping_) return;
  const double now = clock_->now();
  std::shared_ptr<Clip> clip;
  {
    std::lock_guard<std::mutex> l(lock_);
    if (clip_) {
      // An alarm takes over a clip that would only be stored: the family gets that clip, named
      // after the alarm and running on for a post-roll from now. Any other event is inside the
      // gathering clip already.
      if (clip_->purpose == ClipPurpose::stored && purpose == ClipPurpose::alarm) {
        const std::string was = clip_->event_type;
        clip_->event_type = event_type;
        clip_->on_complete = std::move(on_complete);
        clip_->purpose = purpose;
        clip_->trigger_time = now;
        clip_->end_time = std::max(clip_->end_time, now + clip_->post_roll);
        clipvault_log("Clip " + safe_event_name(was) + " continues as " + safe_event_name(event_type));
      }
      return;
    }
    clip = std::make_shared<Clip>();
    clip->fps = s.fps;
    clip->post_roll = s.post_roll;
    clip->event_type = event_type;
    clip->on_complete = std::move(on_complete);
    clip->purpose = purpose;
    clip->trigger_time = now;
    clip->encode_from = now + kQuietStartSeconds;
    clip->end_time = now + s.post_roll;
    // The pre-roll by time: the pictures of the last pre_roll_seconds, and the sound from there on
    // (the worker cuts it at the first picture).
    for (const auto& f : video_buffer_)
      if (f->time >= now - s.pre_roll) {
        clip->frames.push_back(f);
        clip->queued_bytes += f->jpeg.size();
      }
    for (const auto& a : audio_buffer_)
      if (a->end_time >= now - s.pre_roll) clip->sounds.push_back(a);
    clip_ = clip;
  }

  reap_finished_workers();
  std::string failure;
  {
    // Held while the worker is registered, so stop() either refuses it or joins it.
    std::lock_guard<std::mutex> sl(stop_m_);
    if (stopping_) {
      failure = "recorder stopped";
    } else {
      try {
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::thread t([this, clip, done]() {
          record_worker(clip);
          done->store(true);
        });
        std::lock_guard<std::mutex> l(workers_m_);
        workers_.push_back({std::move(t), std::move(done)});
      } catch (const std::exception& e) {
        failure = e.what();
        if (failure.empty()) failure = "unknown error";
      }
    }
  }
  if (!failure.empty()) {
    // Without a worker nobody would ever end this clip; free the recorder for the next event.
    close_clip(*clip);
    if (failure != "recorder stopped") clipvault_log("Could not start recording worker: " + failure);
  }
}

void ClipVault::reap_finished_workers() {
  std::vector<std::thread> finished;
  {
    std::lock_guard<std::mutex> l(workers_m_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->done->load()) {
        finished.push_back(std::move(it->thread));
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& t : finished)
    if (t.joinable()) t.join();
}

void ClipVault::stop() {
  {
    std::lock_guard<std::mutex> l(stop_m_);
    stopping_ = true;
  }
  {
    std::lock_guard<std::mutex> l(lock_);
    clip_cv_.notify_all();
  }
  for (;;) {
    std::vector<Worker> running;
    {
      std::lock_guard<std::mutex> l(workers_m_);
      running.swap(workers_);
    }
    if (running.empty()) break;
    for (auto& w : running) {
      if (!w.thread.joinable()) continue;
      // A completion callback that stops the recorder must not wait for its own thread.
      if (w.thread.get_id() == std::this_thread::get_id()) w.thread.detach();
      else w.thread.join();
    }
  }
}

void ClipVault::close_clip(Clip& clip) {
  std::lock_guard<std::mutex> l(lock_);
  clip.open = false;
  clip.frames.clear();
  clip.sounds.clear();
  clip.queued_bytes = 0;
  if (clip_.get() == &clip) clip_.reset();
}

void ClipVault::record_worker(std::shared_ptr<Clip> clip) {
  lower_worker_priority();
  try {
    write_clip(*clip);
  } catch (const std::exception& e) {
    clipvault_log(std::string("Error in recording worker: ") + e.what());
  } catch (...) {
    clipvault_log("Error in recording worker: unknown error");
  }
  close_clip(*clip);
}

void ClipVault::write_clip(Clip& clip) {
  ClipWriter writer({.ffmpeg = ffmpeg_path_,
                     .video_args = video_args_,
                     .time_limit_s = encoder_limit_s_,
                     .dir = recordings_dir_,
                     .fps = clip.fps});
  std::shared_ptr<const Frame> thumbnail;  // the newest picture before the trigger, else the first
  size_t frame_count = 0;
  double end_time = 0;
  std::string event_type;
  CompletionCallback on_complete;
  // The encoder starts a few seconds after the trigger and then takes the pictures at twice the
  // clip's rate until it has caught up. Decoding and encoding ten seconds of pre-roll in one go
  // would take the processors from the frame analysis for a second or two, just when the event
  // that started the clip may be turning into an alarm (a baby that moves, then reaches the crib's
  // edge). The post-roll leaves the time to catch up; the clip's end writes whatever is left.
  const double paced_from = clip.encode_from;
  const double pictures_per_second = 2.0 * clip.fps;
  const auto picture_budget = [&](double now) { return std::max(0.0, now - paced_from) * pictures_per_second; };
  size_t taken = 0;  // pictures taken from the clip so far
  for (bool last = false; !last;) {
    std::deque<std::shared_ptr<const Frame>> frames;
    std::deque<std::shared_ptr<const Sound>> sounds;
    double trigger_time = 0;
    {
      std::unique_lock<std::mutex> l(lock_);
      // Woken by input and by stop(); a short wait also notices a clock that a test moves by hand.
      double now = clock_->now();
      const double left = clip.end_time - now;
      const double over_budget = static_cast<double>(taken) + 1 - picture_budget(now);
      // Pictures waiting past half the queue's limit are taken at once: the limit would drop them.
      const auto crowded = [&] { return clip.queued_bytes > kMaxPreRollBytes / 2; };
      const bool nothing_to_take = clip.sounds.empty() && (clip.frames.empty() || (over_budget > 0 && !crowded()));
      if (nothing_to_take && !stopping_ && left > 0) {
        const double wait = clip.frames.empty() ? left : std::min(left, paced_from - now + (taken + 1) / pictures_per_second);
        clip_cv_.wait_for(l, std::chrono::duration<double>(std::clamp(wait, 0.001, 0.1)));
      }
      now = clock_->now();
      // stop() ends the clip where it is; a failed encoder ends it at once.
      if (stopping_) clip.end_time = std::min(clip.end_time, now);
      if (now >= clip.end_time || stopping_ || !writer.failure().empty()) {
        last = true;
        clip.open = false;
        if (clip_.get() == &clip) clip_.reset();
        end_time = clip.end_time;
        event_type = clip.event_type;
        on_complete = std::move(clip.on_complete);
      }
      const double budget = picture_budget(now) - static_cast<double>(taken);
      while (!clip.frames.empty() && (last || crowded() || budget >= static_cast<double>(frames.size()) + 1)) {
        clip.queued_bytes -= std::min(clip.queued_bytes, clip.frames.front()->jpeg.size());
        frames.push_back(std::move(clip.frames.front()));
        clip.frames.pop_front();
      }
      taken += frames.size();
      sounds.swap(clip.sounds);
      trigger_time = clip.trigger_time;
    }
    for (const auto& f : frames) {
      if (last && f->time > end_time) continue;
      if (!thumbnail || f->time < trigger_time) thumbnail = f;
      ++frame_count;
      writer.add_frame(*f);
    }
    for (const auto& s : sounds) writer.add_sound(*s);
  }
  if (frame_count == 0) return;  // no camera: nothing to write

  const std::string date_folder = format_local(end_time, "%Y-%m-%d");
  const fs::path date_dir = recordings_dir_ / date_folder;
  const double start_time = writer.started() ? writer.start_time() : end_time;
  const std::string time_range_name = clip_time_range_name(start_time, end_time, event_type);
  const std::string base_name = date_folder + "/" + time_range_name;
  const fs::path mp4_path = date_dir / (time_range_name + ".mp4");
  const fs::path thumb_path = date_dir / (time_range_name + ".jpg");

  bool kept = false;
  if (writer.failure().empty()) {
    fs::create_directories(date_dir);
    // The thumbnail is in place before the clip: whoever sees the clip finds its picture. It is the
    // picture the event fired on, as the camera gave it.
    const int fd = ::open(thumb_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      const auto& bytes = thumbnail->jpeg;
      const bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
      ::close(fd);
      if (!ok) clipvault_log("⚠️ Cannot write thumbnail " + thumb_path.string());
    }
    kept = writer.finish(end_time, mp4_path);
  }
  if (!kept) {
    // Nothing would ever list or prune a thumbnail without its clip.
    std::error_code ec;
    fs::remove(thumb_path, ec);
    fs::remove(date_dir, ec);  // only when this left it empty
    clipvault_log("Encoding failed: " + writer.failure());
  } else {
    const double video_s = static_cast<double>(writer.frames_written()) / clip.fps;
    if (writer.recorded_sound_seconds() > 0) {
      std::string line = "Saved clip with AUDIO (" + std::to_string(writer.frames_written()) + " frames, " +
                         py_fixed(video_s, 1) + "s video, " + py_fixed(writer.sound_seconds(), 1) + "s audio";
      const double silence = writer.sound_seconds() - writer.recorded_sound_seconds();
      if (silence >= 0.05) line += ", " + py_fixed(silence, 1) + "s of it silence";
      clipvault_log(line + "): " + mp4_path.string());
    } else {
      clipvault_log("Saved clip without sound (" + std::to_string(writer.frames_written()) + " frames, " +
                    py_fixed(video_s, 1) + "s video): " + mp4_path.string());
    }
  }

  enforce_retention_policy();

  std::error_code ec;
  if (kept && on_complete && fs::exists(mp4_path, ec)) on_complete(mp4_path.string(), thumb_path.string(), base_name);
}

}  // namespace somnara
