#pragma once
// Live picture and sound for the family's browsers: an endless MJPEG stream of the crib camera, a
// single JPEG of it, and an endless WAV stream of the crib microphone.
#include <opencv2/core.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace somnara {

struct LiveMediaOptions {
  // Least time between two parts of one viewer (at most about 20 pictures a second), and how long
  // after that a viewer waits for a new picture before it sends the last one again.
  double frame_interval_s = 0.05;
  // Longest wait for the next block of sound; a little silence keeps the connection alive after it.
  double audio_wait_s = 2.0;
  // Not used any more: viewers share each publication of the tracker and its JPEG by the
  // publication's number, so a look at the tracker costs no pixel work. Kept so that settings
  // written for it still build.
  double frame_reuse_s = 0.02;
  // Replaces the whole wait between picture cycles (called once per cycle with frame_interval_s).
  // Empty: the real wait.
  std::function<void(double seconds)> pause;
  // Encodes a frame as JPEG at a quality of 0..100; false when the encoder refuses the frame.
  // Empty: OpenCV's encoder.
  std::function<bool(const cv::Mat& frame, int quality, std::vector<unsigned char>& out)> encode_jpeg;
};

// Every part of the picture stream begins with this; then the JPEG and CR LF follow.
inline constexpr std::string_view kMjpegPartPrefix = "--frame\r\nContent-Type: image/jpeg\r\n\r\n";
inline constexpr const char* kMjpegContentType = "multipart/x-mixed-replace; boundary=frame";

// The 44-byte RIFF/WAV header of the sound stream: 16 kHz mono 16-bit PCM whose two sizes claim
// 2147483647 bytes, so players keep reading an answer without end.
std::string wav_stream_header();
// What goes out after every wait for sound that came to nothing: 10 ms of silence.
inline constexpr size_t kWavSilenceBytes = 320;

}  // namespace somnara
