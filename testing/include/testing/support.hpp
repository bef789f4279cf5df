#pragma once
// Test support: temporary installation folders, captured log lines, waiting helpers and
// generators for test media (video files through ffmpeg, audio blocks, WAV files).
#include "common/clock.hpp"
#include "common/log.hpp"
#include "common/record.hpp"
#include "testing/build_paths.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace somnara {
class ChildProcess;
}

namespace somnara::testing {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "somnara-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }
  // Writes a file (folders made as needed) and returns its path.
  fs::path write(const std::string& rel, const std::string& contents) const;
  std::string read(const std::string& rel) const;

 private:
  fs::path path_;
};

// Whether this program runs under AddressSanitizer. Asked of the running program, not of the
// compiler: the sanitizer build links the tests' code compiled by the normal build.
bool built_with_sanitizers();

// How many times longer than on a quiet machine's normal build a test may wait for work the machine
// must do (starting a program, loading a model, decoding video, a peer's answer): 3 in the sanitizer
// build, which computes several times slower, times $SOMNARA_TEST_TIME_SCALE when that is a number
// above 1 (a slow or crowded machine). Limits of waits for an event are generous on a quiet machine
// and grow with this; a wait that proves something does NOT happen, or a lower bound on a time the
// product must keep, never scales.
double time_scale();
// This process's resident memory in MB (VmRSS), 0 when unknown.
size_t resident_mb();
// seconds * time_scale(): the limit of a wait for work the machine must do.
double scaled(double seconds);

// Collects every log line while alive (lines do not reach standard output).
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> lines() const;
  bool contains(const std::string& needle) const;  // any line containing needle
  size_t count(const std::string& needle) const;
  // Waits until a line contains needle; the limit is scaled().
  bool wait_for(const std::string& needle, double timeout_s = 5.0) const;
  void clear();

 private:
  mutable std::mutex m_;
  std::vector<std::string> lines_;
  LogSink previous_;
};

// Reads a child's output lines into `lines` until one contains `needle` (true), or the child
// falls silent for scaled(timeout_s) or ends (false).
bool read_until(ChildProcess& child, const std::string& needle, std::vector<std::string>& lines,
                double timeout_s = 30);

// Polls pred every few milliseconds until it holds (true) or scaled(timeout_s) runs out (false).
bool wait_until(const std::function<bool()>& pred, double timeout_s = 5.0);

// A TCP port free on 127.0.0.1 that no other test process is handed while this one runs, and that
// the kernel does not give to sockets of its choosing.
int free_port();

// The project's source folder, for fixture files ($SOMNARA_SOURCE_DIR overrides the built-in one).
fs::path source_dir();

// The shared folder beside the project (real peers, models): $SOMNARA_SHARED_DIR, else
// <source folder>/../shared. Tests that need something from it skip when it is absent.
fs::path shared_dir();

// `config` with the maker's update site and camera host pointed at a dead loopback port: a program
// under test that runs past its update worker's first check never reaches the internet.
Record offline_settings(Record config);

// The keys of a JSON object in their stored order, for checks of a file's or an answer's layout.
std::vector<std::string> keys_of(const Record& r);

// Makes a video file with ffmpeg's lavfi sources. Returns false (and the reason) on failure.
struct VideoSpec {
  double seconds = 2;
  int width = 320;
  int height = 240;
  int fps = 15;
  std::string source = "testsrc2";  // lavfi source name, e.g. testsrc2, smptebars, color=c=black
  std::string codec = "libx264";
};
bool make_test_video(const fs::path& out, const VideoSpec& video = {}, std::string* error = nullptr);

// Audio blocks, float samples in -1..1.
std::vector<float> sine_block(double freq_hz, double amplitude, size_t n = 3200, double rate = 16000,
                              double phase = 0);
std::vector<float> silence_block(size_t n = 3200);
std::vector<float> noise_block(double amplitude, size_t n = 3200, uint32_t seed = 1);
// 16-bit PCM mono WAV.
bool write_wav(const fs::path& out, const std::vector<float>& samples, int rate = 16000);

}  // namespace somnara::testing
