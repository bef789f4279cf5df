#pragma once
// AudioCryDetector listens to the crib microphone. Every block from the microphone goes into a
// rolling buffer, to the host's audio callback and, as 16-bit PCM, to live listeners; every half
// second an inference step measures the band-passed level, classifies loud windows and turns the
// class scores into calibrated, smoothed cry, cough and choke probabilities.
#include "common/clock.hpp"
#include "cryear/audio_classifier.hpp"
#include "cryear/audio_input.hpp"
#include "cryear/dsp.hpp"
#include "cryear/pcm_queue.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace somnara {

// Receives every microphone block, on the audio driver's thread.
using AudioBlockCallback = std::function<void(AudioBlock block)>;

struct AudioCryDetectorOptions {
  std::optional<int> device_index;  // empty: the first "Brio" microphone, else the system default
  int sample_rate = 16000;          // capture rate, basis of the filter design and of the block size
  double cry_threshold = 0.3;
  double cough_threshold = 0.25;
  double choke_threshold = 0.2;
  AudioBlockCallback audio_callback;
  bool cry_alert_enabled = true;
  bool cough_alert_enabled = true;
  bool choke_alert_enabled = true;

  // Seams. Defaults: the sound card through PortAudio, the system clock, this build's classifier
  // runtime.
  std::shared_ptr<AudioInput> input;
  std::shared_ptr<Clock> clock;
  AudioClassifierLoader load_classifier;
};

class AudioCryDetector {
 public:
  static constexpr size_t kBufferSize = 15600;  // 0.975 s at 16 kHz: the classifier's input

  // Designs the band-pass and loads the classifier. A classifier that cannot be loaded leaves the
  // detector without one (one warning line); capture, listeners and levels still work. Throws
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
  void set_audio_callback(AudioBlockCallback cb);
  bool has_classifier() const { return classifier_ != nullptr; }
  const dsp::SosCascade& bandpass() const { return bp_sos_; }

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

 private:
  void classified_step(const std::vector<float>& waveform, double vol);
  void quiet_step(double vol);
  void set_label(std::string label);
  void report_block_error(const char* what) noexcept;

  // Settings
  const std::string model_path_;
  std::optional<int> device_index_;
  const int sample_rate_;
  std::atomic<double> cry_threshold_, cough_threshold_, choke_threshold_;
  std::atomic<bool> cry_alert_enabled_, cough_alert_enabled_, choke_alert_enabled_;
  mutable std::mutex callbacks_m_;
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
  mutable std::mutex status_m_;
  std::string top_sound_label_;

  std::mutex step_m_;  // one inference step at a time
  std::atomic<double> last_block_error_log_{-1e300};

  // Loaded last, so that everything above exists whether or not it loads.
  std::unique_ptr<AudioClassifier> classifier_;
};

}  // namespace somnara
