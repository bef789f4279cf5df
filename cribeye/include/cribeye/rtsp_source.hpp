// A live RTSP camera read with FFmpeg's libraries directly, decoded without delay.
#pragma once

#include "cribeye/vision_tracker.hpp"

#include <memory>
#include <string>

namespace somnara {

struct RtspLimits {
  double open_s = 4;  // connecting and the whole greeting (options, description, setup, play)
  double read_s = 4;  // each read: a camera that sends nothing this long has failed
};

// Our own RTSP session (rtsp_wire.hpp reads everything the camera sends, each answer within a
// small cap), over TCP or TLS with the pictures interleaved on the same connection, H.264 or
// H.265 decoded by FFmpeg's decoders. Every blocking step is bounded by its limit. Returns a source
// whose is_opened() is false when the camera cannot be reached, refuses the login, sends no video
// we decode or answers outside the caps (failure() says which); a later failure (the camera went
// away, an answer over the cap) makes read() return false.
//
// The decoder runs on one thread and hands out each picture as soon as it is complete. (The
// multi-threaded decoding a general video reader uses holds back one picture per thread: 0.4
// of a second at 15 frames a second on an eight-core computer, by which time an alarm is late.)
std::unique_ptr<FrameSource> open_rtsp_source(const std::string& url, const RtspLimits& limits = {});

// Keeps the video libraries' own messages (OpenCV's warnings such as "can't open camera by index",
// FFmpeg's complaints about a camera joined mid-stream or a refused connection) out of the log,
// where they would repeat at every try; the capture loop says what matters itself. Process-wide.
void quiet_video_library_logs();

}  // namespace somnara
