// The clip trigger and the worker that waits out the post-roll, writes the thumbnail, has the clip
// encoded, prunes old recordings and reports the finished clip.
#include "clipvault/clip_vault.hpp"

#include "clipvault_internal.hpp"
#include "common/guard.hpp"

#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace somnara {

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
                                  CompletionCallback on_complete) {
  {
    std::lock_guard<std::mutex> l(settings_m_);
    // Any false-like stored value (false, 0, "", null) switches clips off.
    if (config_.contains("record_on_event") && !truthy(config_.at("record_on_event"))) return;
  }
  {
    std::lock_guard<std::mutex> l(stop_m_);
    if (stopping_) return;
  }
  uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> rl(recording_lock_);
    if (is_recording_) return;  // one clip at a time; this event is inside the gathering one
    is_recording_ = true;
    generation = ++generation_;
    std::lock_guard<std::mutex> l(lock_);
    active_video_frames_ = video_buffer_.snapshot();
    active_audio_samples_ = audio_buffer_.snapshot();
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
        std::thread t([this, generation, event_type, on_complete = std::move(on_complete), done]() mutable {
          record_worker(generation, std::move(event_type), std::move(on_complete));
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
    reset_after_failure(generation);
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
  stop_cv_.notify_all();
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

void ClipVault::record_worker(uint64_t generation, std::string event_type, CompletionCallback on_complete) {
  try {
    double post_roll = 0, fps = 15;
    {
      std::lock_guard<std::mutex> l(settings_m_);
      post_roll = settings_.post_roll;
      fps = settings_.fps;
    }
    if (!(post_roll >= 0)) throw std::invalid_argument("sleep length must be non-negative");
    {
      // stop() cuts the wait short; the clip then holds what has arrived so far.
      std::unique_lock<std::mutex> l(stop_m_);
      stop_cv_.wait_for(l, std::chrono::duration<double>(std::min(post_roll, 1e7)), [this] { return stopping_; });
    }

    std::vector<cv::Mat> frames_to_save;
    std::vector<float> audio_to_save;
    {
      std::lock_guard<std::mutex> rl(recording_lock_);
      frames_to_save.swap(active_video_frames_);
      audio_to_save.swap(active_audio_samples_);
      is_recording_ = false;
    }
    if (frames_to_save.empty()) return;

    const double now = clock_->now();
    const std::string date_folder = format_local(now, "%Y-%m-%d");
    const fs::path date_dir = recordings_dir_ / date_folder;
    fs::create_directories(date_dir);

    const double clip_duration = static_cast<double>(frames_to_save.size()) / std::max(fps, 1.0);
    const std::string time_range_name = clip_time_range_name(now - clip_duration, now, event_type);
    const std::string base_name = date_folder + "/" + time_range_name;
    const fs::path mp4_path = date_dir / (time_range_name + ".mp4");
    const fs::path thumb_path = date_dir / (time_range_name + ".jpg");

    cv::imwrite(thumb_path.string(), frames_to_save[frames_to_save.size() / 2]);
    _encode_video_and_audio(frames_to_save, audio_to_save, mp4_path);
    frames_to_save.clear();
    audio_to_save.clear();

    std::error_code ec;
    const bool kept = fs::exists(mp4_path, ec);
    // Nothing would ever list or prune a thumbnail without its clip.
    if (!kept) fs::remove(thumb_path, ec);

    enforce_retention_policy();

    if (on_complete && fs::exists(mp4_path, ec)) on_complete(mp4_path.string(), thumb_path.string(), base_name);
  } catch (const std::exception& e) {
    clipvault_log(std::string("Error in recording worker: ") + e.what());
    reset_after_failure(generation);
  } catch (...) {
    clipvault_log("Error in recording worker: unknown error");
    reset_after_failure(generation);
  }
}

void ClipVault::reset_after_failure(uint64_t generation) {
  std::lock_guard<std::mutex> rl(recording_lock_);
  // A newer clip that started gathering after this one's hand-over keeps its frames.
  if (generation_ != generation) return;
  is_recording_ = false;
  active_video_frames_.clear();
  active_audio_samples_.clear();
}

}  // namespace somnara
