#pragma once
// PortAudio is one library per process and its calls are not thread-safe, while several components
// use it (microphone capture, lullaby playback). Every PortAudio call goes under portaudio_mutex(),
// and every user keeps the library initialised through a PortAudioSession while it needs it.
#include <mutex>
#include <string>

namespace somnara {

// The process-wide lock for PortAudio calls. Never take it inside a stream callback: stopping and
// closing a stream wait for the callback while holding it.
std::recursive_mutex& portaudio_mutex();

// One reference to the initialised library: Pa_Initialize when made, Pa_Terminate when destroyed,
// both under the lock. When the last session ends the library is shut down, so the next session
// sees devices plugged in meanwhile. The first session also silences the ALSA and JACK console
// messages that device probing prints (pages of them on a machine without a sound card); errors
// still come back through PortAudio's return codes. Throws std::runtime_error when PortAudio cannot
// be initialised.
class PortAudioSession {
 public:
  PortAudioSession();
  ~PortAudioSession();
  PortAudioSession(const PortAudioSession&) = delete;
  PortAudioSession& operator=(const PortAudioSession&) = delete;
};

// PortAudio's text for an error code.
std::string portaudio_error_text(int code);

}  // namespace somnara
