#pragma once
// Helpers shared by the recorder's tests: small frames, fake encoders and file times.
#include "clipvault/clip_vault.hpp"
#include "common/process.hpp"
#include "testing/support.hpp"

#include <opencv2/core.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <array>
#include <fstream>
#include <mutex>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace somnara::testing {

// The lines of a text file as the fake encoder wrote them.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A frame whose every pixel carries the value `tag` (0-255), in steps wide enough to survive the
// recorder's JPEG and the encoder's colour conversion.
inline cv::Mat tagged_frame(int tag, int width = 32, int height = 24) {
  return cv::Mat(height, width, CV_8UC3, cv::Scalar((tag % 16) * 16 + 8, (tag / 16 % 16) * 16 + 8, 128));
}

inline int frame_tag(const cv::Mat& frame) {
  const cv::Vec3b px = frame.at<cv::Vec3b>(frame.rows / 2, frame.cols / 2);
  const auto step = [](int v) { return std::clamp(v / 16, 0, 15); };
  return step(px[0]) + 16 * step(px[1]);
}

// An executable shell script at dir/name.
inline fs::path write_script(const TempDir& dir, const std::string& name, const std::string& body) {
  const fs::path p = dir.write(name, "#!/bin/sh\n" + body);
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

// A fake encoder that succeeds. Each call n writes its arguments (one a line) to args<n>.txt and its
// niceness to nice<n>.txt; the
// picture pass (input "-") keeps its standard input in video.raw, the sound pass copies its raw
// sound input (the ".audio" file) to audio.raw; every call writes its output, the last argument.
inline fs::path recording_encoder(const TempDir& dir) {
  const std::string d = dir.path().string();
  return write_script(dir, "fake-ffmpeg-ok",
                      "n=$(cat '" + d + "/calls' 2>/dev/null || echo 0); n=$((n+1)); echo $n > '" + d + "/calls'\n"
                      "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + d + "/args'$n'.txt'\n"
                      "nice > '" + d + "/nice'$n'.txt'\n"
                      "prev=''\n"
                      "for a in \"$@\"; do\n"
                      "  if [ \"$prev\" = -i ] && [ \"$a\" = - ]; then cat > '" + d + "/video.raw'; fi\n"
                      "  if [ \"$prev\" = -i ] && [ \"${a%.audio}\" != \"$a\" ]; then cp \"$a\" '" + d + "/audio.raw'; fi\n"
                      "  prev=\"$a\"; last=\"$a\"\n"
                      "done\n"
                      "printf 'not really a video' > \"$last\"\n");
}

// The tags of the raw frames a fake encoder was given.
inline std::vector<int> raw_frame_tags(const std::string& raw, int width = 32, int height = 24) {
  std::vector<int> out;
  const size_t size = static_cast<size_t>(width) * height * 3;
  for (size_t at = 0; at + size <= raw.size(); at += size)
    out.push_back(frame_tag(cv::Mat(height, width, CV_8UC3, const_cast<char*>(raw.data() + at))));
  return out;
}

// Raw 32-bit float samples.
inline std::vector<float> raw_samples(const std::string& raw) {
  std::vector<float> out(raw.size() / sizeof(float));
  std::memcpy(out.data(), raw.data(), out.size() * sizeof(float));
  return out;
}

// The picture shown at `seconds` into a video, decoded by the real encoder; empty when it fails.
inline cv::Mat frame_at(const std::string& ffmpeg, const fs::path& video, double seconds, int width, int height) {
  const ProcessResult r = run_process({.argv = {ffmpeg, "-v", "error", "-ss", std::to_string(seconds), "-i",
                                                video.string(), "-frames:v", "1", "-f", "rawvideo", "-pix_fmt",
                                                "bgr24", "-"},
                                       .timeout_s = 60});
  if (!r.success() || r.out.size() != static_cast<size_t>(width) * height * 3) return {};
  return cv::Mat(height, width, CV_8UC3, const_cast<char*>(r.out.data())).clone();
}

// The duration of each stream of a media file by ffprobe, "video" and "audio" keys; empty on failure.
inline std::map<std::string, double> stream_durations(const std::string& ffprobe, const fs::path& file) {
  const ProcessResult r = run_process({.argv = {ffprobe, "-v", "error", "-show_entries", "stream=codec_type,duration",
                                                "-of", "json", file.string()},
                                       .timeout_s = 60});
  std::map<std::string, double> out;
  if (!r.success()) return out;
  const Record probe = Record::parse(r.out);
  for (const Record& s : probe.at("streams"))
    out[s.at("codec_type").get<std::string>()] = std::stod(s.at("duration").get<std::string>());
  return out;
}

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sets a file's modification time to a whole epoch second.
inline void set_mtime(const fs::path& p, double epoch) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(epoch);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ::utimensat(AT_FDCWD, p.c_str(), times, 0);
}

// Who was told of finished clips.
struct Completion {
  std::mutex m;
  std::vector<std::array<std::string, 3>> calls;
  ClipVault::CompletionCallback callback() {
    return [this](const std::string& mp4, const std::string& jpg, const std::string& name) {
      std::lock_guard<std::mutex> l(m);
      calls.push_back({mp4, jpg, name});
    };
  }
  size_t count() {
    std::lock_guard<std::mutex> l(m);
    return calls.size();
  }
};

// A recorder on a hand-driven clock with a fake encoder (by default one that succeeds and keeps
// what it was given), fed small tagged frames and blocks of samples at set times.
struct ClipRig {
  TempDir home;
  std::shared_ptr<ManualClock> clock;
  std::unique_ptr<ClipVault> vault;

  explicit ClipRig(Record config, fs::path encoder = {}, double start = local_epoch(2025, 3, 14, 14, 5, 0),
                   double limit = 20)
      : clock(std::make_shared<ManualClock>(start)) {
    if (encoder.empty()) encoder = recording_encoder(home);
    vault = std::make_unique<ClipVault>(std::move(config), home.path(),
                                        ClipVaultOptions{.clock = clock,
                                                         .ffmpeg_path = encoder.string(),
                                                         .encoder_time_limit_s = limit});
  }
  double now() const { return clock->now(); }
  // Frames every `step` seconds from now until `until` (exclusive), tags counting from `tag`;
  // returns the next tag.
  int frames_until(double until, double step, int tag = 0, int width = 32, int height = 24) {
    while (clock->now() < until - 1e-9) {
      vault->add_video_frame(tagged_frame(tag++ % 256, width, height));
      clock->advance(step);
    }
    return tag;
  }
  // One block of `seconds` of samples, all `value`, arriving now.
  void sound(double seconds, float value) {
    vault->add_audio_samples(std::vector<float>(static_cast<size_t>(std::llround(seconds * 16000)), value));
  }
  fs::path rec(const std::string& rel) const { return home.path() / "recordings" / rel; }
  // Every file under the recordings folder, hidden ones included, relative.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(home.path() / "recordings"))
      if (e.is_regular_file()) out.push_back(fs::relative(e.path(), home.path() / "recordings").string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> args(int call) const { return lines_of(home.read("args" + std::to_string(call) + ".txt")); }
  int encoder_calls() const {
    return fs::exists(home.path() / "calls") ? std::stoi(home.read("calls")) : 0;
  }
};

}  // namespace somnara::testing
