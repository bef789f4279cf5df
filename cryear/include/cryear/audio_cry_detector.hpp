#pragma once
// AudioCryDetector listens to the crib microphone. Every block from the microphone goes into a
// rolling buffer, to the host's audio callback and, as 16-bit PCM, to live listeners; every half
// second an inference step measures the band-passed level, classifies loud windows, turns the class
// scores into calibrated, smoothed cry, cough and choke probabilities, and decides from them when
// the baby cries, whimpers, coughs or chokes.
#include "common/clock.hpp"
#include "common/record.hpp"
#include "cryear/audio_classifier.hpp"
#include "cryear/audio_input.hpp"
#include "common/dsp.hpp"
#include "cryear/pcm_queue.hpp"

#include <atomic>
#include <concepts>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace somnara {

// Receives every microphone block, on the audio driver's thread.
using AudioBlockCallback = std::function<void(AudioBlock block)>;
// Cough and choke: the smoothed probability (0..1), the band level of the window and its label.
using ScoreCallback = std::function<void(double probability, double volume, const std::string& label)>;
// A whimper: the AcousticEvent record also kept in the event log.
using WhimperCallback = std::function<void(const Record& event)>;

// The cry callback takes either the CryTelemetry record or three values (probability, volume,
// label); which one is decided by what the given callable accepts.
class CryCallback {
 public:
  using TelemetryFn = std::function<void(const Record& telemetry)>;
  using ValuesFn = std::function<void(double probability, double volume, const std::string& label)>;

  CryCallback() = default;
  CryCallback(std::nullptr_t) {}
  template <class F>
    requires std::invocable<F&, const Record&>
  CryCallback(F f) : telemetry_(std::move(f)) {}
  template <class F>
    requires(!std::invocable<F&, const Record&> && std::invocable<F&, double, double, const std::string&>)
  CryCallback(F f) : values_(std::move(f)) {}

  explicit operator bool() const { return telemetry_ || values_; }
  void operator()(const Record& telemetry, double probability, double volume, const std::string& label) const {
    if (telemetry_) {
      telemetry_(telemetry);
    } else if (values_) {
      values_(probability, volume, label);
    }
  }

 private:
  TelemetryFn telemetry_;
  ValuesFn values_;
};

struct AudioCryDetectorOptions {
  std::optional<int> device_index;  // empty: the first "Brio" microphone, else the system default
  int sample_rate = 16000;          // capture rate, basis of the filter design and of the block size
  double cry_threshold = 0.3;
  double cough_threshold = 0.25;
  double choke_threshold = 0.2;
  CryCallback on_cry_callback;
  ScoreCallback on_cough_callback;
  ScoreCallback on_choke_callback;
  WhimperCallback on_whimper_callback;
  AudioBlockCallback audio_callback;
  bool cry_alert_enabled = true;
  bool cough_alert_enabled = true;
  bool choke_alert_enabled = true;

  // Seams. Defaults: the sound card through PortAudio, the system clock, this build's classifier
  // runtime, a step every 0.5 s with at least 0.1 s of pause after a long one.
  std::shared_ptr<AudioInput> input;
  std::shared_ptr<Clock> clock;
  AudioClassifierLoader load_classifier;
  double step_seconds = 0.5;
  double min_pause_seconds = 0.1;
};

class AudioCryDetector {
 public:
  static constexpr size_t kBufferSize = 15600;  // 0.975 s at 16 kHz: the classifier's input
  static constexpr double kMinSustainedCrySeconds = 4.0;
  // A stream that has delivered nothing for this long counts as a dead microphone.
  static constexpr double kSilentMicSeconds = 3.0;

  // Designs the band-pass and loads the classifier. One start line names the runtime: the model it
  // loaded, or why there is none. Without a classifier, capture, listeners and levels still work,
  // and the status says the sounds are not being classified instead of calling them quiet. Throws
  // std::invalid_argument for a sample rate of 7600 Hz or less (the 3800 Hz corner must lie below
  // half the rate).
  explicit AudioCryDetector(std::string model_path, AudioCryDetectorOptions options = {});
  ~AudioCryDetector();
  AudioCryDetector(const AudioCryDetector&) = delete;
  AudioCryDetector& operator=(const AudioCryDetector&) = delete;

  // ---- settings (thresholds and switches may change at any time; each step reads them afresh)
  const std::string& model_path() const { return model_path_; }
  int sample_rate() const { return sample_rate_; }
  size_t block_frames() const;  // integer part of sample_rate x 0.2
  double cry_threshold() const { return cry_threshold_.load(); }
  double cough_threshold() const { return cough_threshold_.load(); }
  double choke_threshold() const { return choke_threshold_.load(); }
  void set_cry_threshold(double v) { cry_threshold_.store(v); }
  void set_cough_threshold(double v) { cough_threshold_.store(v); }
  void set_choke_threshold(double v) { choke_threshold_.store(v); }
  bool cry_alert_enabled() const { return cry_alert_enabled_.load(); }
  bool cough_alert_enabled() const { return cough_alert_enabled_.load(); }
  bool choke_alert_enabled() const { return choke_alert_enabled_.load(); }
  void set_cry_alert_enabled(bool v) { cry_alert_enabled_.store(v); }
  void set_cough_alert_enabled(bool v) { cough_alert_enabled_.store(v); }
  void set_choke_alert_enabled(bool v) { choke_alert_enabled_.store(v); }
  void set_on_cry_callback(CryCallback cb);
  void set_on_cough_callback(ScoreCallback cb);
  void set_on_choke_callback(ScoreCallback cb);
  void set_on_whimper_callback(WhimperCallback cb);
  void set_audio_callback(AudioBlockCallback cb);
  bool has_classifier() const { return classifier_ != nullptr; }
  // Why there is no classifier (Vietnamese, for the family); empty when there is one.
  const std::string& classifier_problem() const { return classifier_problem_; }
  double min_sustained_cry_seconds() const { return kMinSustainedCrySeconds; }
  const dsp::SosCascade& bandpass() const { return bp_sos_; }

  // ---- lifecycle. start, stop and switch_device are serialised against each other. The event
  // callbacks run on the inference thread and must not call start or stop.

  // Opens the microphone (device_index, else the first device named "Brio" with an input, else the
  // system default) and starts the inference thread. True when running (also when it already was).
  // When the microphone cannot be opened it prints one line, leaves the detector stopped (nothing
  // half-open) and returns false; get_status reports the problem under "mic_error".
  bool start();
  // Stops capture and the inference thread (waits for the current step). Safe to call again.
  void stop();
  // Moves capture to another microphone now, running or not. device_index changes only when the new
  // device opened; otherwise the previous microphone is reopened. Never throws.
  void switch_device(int new_device_index);
  bool is_running() const { return running_.load(); }
  // The configured microphone; empty when the detector picks one at start.
  std::optional<int> device_index() const;
  // The devices of the detector's own audio input, so a list shown to the family always names the
  // indexes switch_device takes. Throws when the input cannot list them.
  std::vector<AudioDeviceInfo> input_devices() const { return input_->devices(); }

  // The status record: the twelve status keys, then "mic_error" (null while the microphone works,
  // else why it does not), then "classifier_error" (null while sounds are classified, else why they
  // are not). Without a classifier nothing is claimed about the sound: "top_sound" says it is not
  // classified and the probabilities, flags and durations are null; only the volume is measured.
  Record get_status() const;

  // ---- capture
  // The input stream's handler: one block of interleaved samples (frames x channels; the first
  // channel is used). Keeps the rolling buffer, feeds listeners, then calls the audio callback.
  // Never throws: a failing block is dropped with a printed line (at most one line per 10 s).
  void handle_audio_block(std::span<const float> interleaved, size_t frames, int channels,
                          unsigned long status_flags = 0) noexcept;
  // The rolling buffer: the last kBufferSize raw samples, oldest first (zeros before any sound).
  std::vector<float> audio_buffer() const;

  // ---- live listeners (the live sound stream of the web app)
  // A new queue that receives every block captured from now on as a PcmChunk while it has room.
  std::shared_ptr<PcmQueue> subscribe_audio();
  // The queue receives nothing more; chunks already in it stay. Unknown queues are ignored.
  void unsubscribe_audio(const std::shared_ptr<PcmQueue>& q);
  size_t subscriber_count() const;

  // ---- inference
  // One inference step: copy the buffer, band-pass, measure, classify when loud, update the scores.
  // The inference thread runs it every 0.5 s; it may also be driven by hand while no thread runs.
  // Errors of the classified part print one "[CryEar] Inference error: ..." line and end the step.
  void inference_step();

  // Latest values (fractions 0..1; the volume is an RMS level, 1.0 = full scale).
  double current_volume() const { return current_volume_.load(); }
  double cry_probability() const { return cry_probability_.load(); }
  double cough_probability() const { return cough_probability_.load(); }
  double choke_probability() const { return choke_probability_.load(); }
  std::string top_sound_label() const;
  double continuous_cry_seconds() const { return continuous_cry_seconds_.load(); }
  // Times of recent whimpers (newest last, at most 30) and the event log (at most 40).
  std::vector<double> whimper_history() const;
  std::vector<Record> acoustic_event_log() const;

 private:
  // One classified step's record in the recent-step window.
  struct Frame {
    double timestamp;
    bool is_cry;
    bool is_whimper;
    double vol;
    double cal_cry;
  };

  // A cough or choke that a window heard waits one step before it is reported. The window that
  // holds room noise and only the first syllable of a grown-up's sentence sounds to the model like
  // a gasp, a snort or a wheeze; the next window, full of talk, tells the two apart. Once a sound is
  // confirmed it is reported on every step while its probability holds, until it falls below the
  // threshold.
  struct HeardSound {
    double probability, vol;
    std::string label;
  };
  struct SoundConfirmation {
    std::optional<HeardSound> held;  // heard by the previous step, not yet confirmed
    bool confirmed = false;
  };
  // The held sound of the previous step once this step has judged it: none when there was none or
  // this window is a grown-up talking.
  static std::optional<HeardSound> release_held(SoundConfirmation& s, bool adult_speech);
  // What this classified step reports of one sound, given its smoothed probability, its threshold and
  // whether this window itself heard it; the released sound of the previous step goes out when the
  // step has nothing newer.
  static std::optional<HeardSound> sound_to_report(SoundConfirmation& s, double p, double threshold,
                                                   bool heard_now, double vol, const std::string& label,
                                                   std::optional<HeardSound> released);

  // Calls the cough callback, then the choke callback, for the sounds given, each when its switch is
  // on; a failing cough callback is printed and ends the step before the choke callback.
  void report_cough_and_choke(const std::optional<HeardSound>& cough, const std::optional<HeardSound>& choke,
                              const ScoreCallback& on_cough, const ScoreCallback& on_choke);

  void classified_step(const std::vector<float>& waveform, double vol);
  void quiet_step(double vol);
  void sound_active(double now_t);
  void end_episode_after_silence(double now_t, double vol, bool classified);
  void set_label(std::string label);
  void report_block_error(const char* what) noexcept;
  void inference_loop();
  void check_microphone();
  std::unique_ptr<AudioStream> open_stream(std::optional<int> device);
  void close_stream();
  void set_mic_error(std::string error);

  // Settings
  const std::string model_path_;
  mutable std::mutex device_m_;
  std::optional<int> device_index_;
  const int sample_rate_;
  const double step_seconds_, min_pause_seconds_;
  std::atomic<double> cry_threshold_, cough_threshold_, choke_threshold_;
  std::atomic<bool> cry_alert_enabled_, cough_alert_enabled_, choke_alert_enabled_;
  mutable std::mutex callbacks_m_;
  CryCallback on_cry_callback_;
  ScoreCallback on_cough_callback_, on_choke_callback_;
  WhimperCallback on_whimper_callback_;
  AudioBlockCallback audio_callback_;
  std::shared_ptr<AudioInput> input_;
  std::shared_ptr<Clock> clock_;
  dsp::SosCascade bp_sos_;

  // `lock_` guards the rolling buffer and the listener list; the audio handler holds it for one
  // block, the inference step for one copy. Nobody waits for anything while holding it.
  mutable std::mutex lock_;
  std::vector<float> audio_buffer_;
  std::vector<std::shared_ptr<PcmQueue>> audio_subscribers_;

  // Scores, written by the inference step (the volume also by the audio handler), read anywhere.
  std::atomic<double> current_volume_{0.0};
  std::atomic<double> cry_probability_{0.0}, cough_probability_{0.0}, choke_probability_{0.0};
  std::atomic<double> continuous_cry_seconds_{0.0};
  // Read by get_status on other threads.
  mutable std::mutex status_m_;
  std::string top_sound_label_;
  std::deque<double> whimper_history_;
  std::deque<Record> acoustic_event_log_;
  std::string mic_error_;

  // Episode state: the inference step's own (one step at a time under step_m_).
  std::mutex step_m_;
  std::optional<double> cry_start_time_;
  double last_sound_active_time_ = 0.0;
  double last_cry_callback_trigger_time_ = 0.0;
  std::deque<Frame> acoustic_sliding_window_;
  SoundConfirmation cough_check_, choke_check_;
  // The step's copy of the rolling buffer and its band-pass buffers, kept so a step allocates nothing.
  std::vector<float> step_waveform_, step_filtered_;
  std::vector<double> step_filter_state_;

  std::atomic<double> last_block_error_log_{-1e300};
  std::atomic<double> last_block_time_{-1e300};  // monotonic
  std::atomic<double> capture_since_{0.0};       // monotonic start of the current stream
  std::atomic<bool> capturing_{false};           // a stream is open and started
  bool reported_silent_mic_ = false;             // inference thread only

  // Lifecycle
  std::mutex lifecycle_m_;
  std::atomic<bool> running_{false};
  std::mutex wake_m_;
  std::condition_variable wake_cv_;
  std::thread worker_;
  std::atomic<std::thread::id> worker_id_{};
  std::unique_ptr<AudioStream> stream_;
  std::optional<int> stream_device_;  // the device stream_ was opened on (empty: system default)

  // Loaded last, so that everything above exists whether or not it loads.
  std::unique_ptr<AudioClassifier> classifier_;
  std::string classifier_problem_;  // set in the constructor only
};

}  // namespace somnara
