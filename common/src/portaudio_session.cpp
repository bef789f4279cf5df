#include "common/portaudio_session.hpp"

#include <portaudio.h>

#include <stdexcept>

#ifdef SOMNARA_HAVE_ALSA
#include <alsa/asoundlib.h>
#endif
#ifdef SOMNARA_HAVE_JACK
#include <jack/jack.h>
#endif

namespace somnara {

namespace {

#ifdef SOMNARA_HAVE_ALSA
void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}
#endif
#ifdef SOMNARA_HAVE_JACK
void quiet_jack(const char*) {}
#endif

void silence_backends_once() {
  static std::once_flag once;
  std::call_once(once, [] {
#ifdef SOMNARA_HAVE_ALSA
    snd_lib_error_set_handler(quiet_alsa);
#endif
#ifdef SOMNARA_HAVE_JACK
    jack_set_error_function(quiet_jack);
    jack_set_info_function(quiet_jack);
#endif
  });
}

}  // namespace

std::recursive_mutex& portaudio_mutex() {
  static std::recursive_mutex m;
  return m;
}

PortAudioSession::PortAudioSession() {
  std::lock_guard<std::recursive_mutex> lock(portaudio_mutex());
  silence_backends_once();
  const PaError err = Pa_Initialize();
  if (err != paNoError) throw std::runtime_error("PortAudio: " + portaudio_error_text(err));
}

PortAudioSession::~PortAudioSession() {
  std::lock_guard<std::recursive_mutex> lock(portaudio_mutex());
  Pa_Terminate();
}

std::string portaudio_error_text(int code) {
  const char* text = Pa_GetErrorText(static_cast<PaError>(code));
  return text ? text : "unknown PortAudio error";
}

}  // namespace somnara
