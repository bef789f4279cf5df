#pragma once
// Helpers shared by the recorder's tests: small frames, fake encoders and file times.
#include "clipvault/clip_vault.hpp"
#include "testing/support.hpp"

#include <opencv2/core.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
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

// A frame whose every pixel carries the value `tag` (so frames can be told apart).
inline cv::Mat tagged_frame(int tag, int width = 32, int height = 24) {
  return cv::Mat(height, width, CV_8UC3, cv::Scalar(tag % 256, (tag / 256) % 256, 7));
}

inline int frame_tag(const cv::Mat& frame) { return frame.at<cv::Vec3b>(0, 0)[0] + 256 * frame.at<cv::Vec3b>(0, 0)[1]; }

// An executable shell script at dir/name.
inline fs::path write_script(const TempDir& dir, const std::string& name, const std::string& body) {
  const fs::path p = dir.write(name, "#!/bin/sh\n" + body);
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

// A fake encoder that succeeds: records its arguments (one a line), the number of bytes on its
// standard input and the size of the raw audio file it was given, then writes its output.
inline fs::path recording_encoder(const TempDir& dir) {
  const std::string d = dir.path().string();
  return write_script(dir, "fake-ffmpeg-ok",
                      "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + d + "/args.txt'\n"
                      "prev=''; n=0\n"
                      "for a in \"$@\"; do\n"
                      "  if [ \"$prev\" = -i ] && [ \"$a\" != - ]; then wc -c < \"$a\" > '" + d + "/audio_bytes.txt'; fi\n"
                      "  prev=\"$a\"; last=\"$a\"\n"
                      "done\n"
                      "wc -c > '" + d + "/stdin_bytes.txt'\n"
                      "printf 'not really a video' > \"$last\"\n");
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

}  // namespace somnara::testing
