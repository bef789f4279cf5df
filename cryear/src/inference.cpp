// The inference step: level, classification, scores, and the cry, whimper, cough and choke
// decisions taken from them.
#include "common/clock.hpp"
#include "common/guard.hpp"
#include "common/log.hpp"
#include "common/pynum.hpp"
#include "cryear/audio_cry_detector.hpp"
#include "cryear/scoring.hpp"
#include "cry_log.hpp"

#include <algorithm>

namespace somnara {

namespace {

template <class T>
void push_bounded(std::deque<T>& q, T v, size_t cap) {
  if (q.size() >= cap) q.pop_front();
  q.push_back(std::move(v));
}
// The common head of an event-log record; the caller adds what its kind carries ("note", ...).
Record acoustic_event(double now_t, const char* type, double duration_s, double vol) {
  Record event = Record::object();
  event["time"] = format_local(now_t, "%H:%M:%S");
  event["epoch"] = now_t;
  event["type"] = type;
  event["duration_seconds"] = py_round(duration_s, 1);
  event["volume"] = py_round(vol, 4);
  return event;
}

}  // namespace

void AudioCryDetector::inference_step() {
  std::lock_guard<std::mutex> step(step_m_);
  // The copy and the band-pass work in buffers kept between steps (under step_m_): no allocation.
  std::vector<float>& waveform = step_waveform_;
  {
    std::lock_guard<std::mutex> l(lock_);
    waveform.assign(audio_buffer_.begin(), audio_buffer_.end());
  }
  // The level is measured on the speech and cry band only, so rumble and hiss do not open the gate.
  std::span<const float> filtered = waveform;
  try {
    dsp::sosfilt(bp_sos_, waveform, step_filter_state_, step_filtered_);
    filtered = step_filtered_;
  } catch (...) {
  }
  const double vol = dsp::rms(filtered);
  current_volume_.store(vol);

  if (cry::is_loud(vol) && classifier_) {
    try {
      classified_step(waveform, vol);
    } catch (const std::exception& e) {
      log_line(kCryEarTag, std::string("Inference error: ") + e.what());
    } catch (...) {
      log_line(kCryEarTag, "Inference error: unknown error");
    }
  } else {
    quiet_step(vol);
  }
}

void AudioCryDetector::sound_active(double now_t) {
  if (!cry_start_time_) cry_start_time_ = now_t;
  continuous_cry_seconds_.store(now_t - *cry_start_time_);
  last_sound_active_time_ = now_t;
}

void AudioCryDetector::end_episode_after_silence(double now_t, double vol, bool classified) {
  if (!cry_start_time_) return;
  if (now_t - last_sound_active_time_ <= cry::kEpisodeEndSilence) return;  // still the same episode

  const double total = last_sound_active_time_ - *cry_start_time_;
  if (total >= cry::kMinWhimperSeconds && total < kMinSustainedCrySeconds) {
    // A short fuss that settled by itself: recorded, never alarmed.
    const std::string d = py_fixed(total, 1);
    Record event = acoustic_event(now_t, "whimper", total, vol);
    if (classified) event["peak_cry_prob"] = py_round(cry_probability_.load(), 2);
    event["note"] = classified ? "Bé ọ ẹ nhẹ " + d + "s (Cựa mình REM, tự ngủ lại)" : "Bé ọ ẹ nhẹ " + d + "s (Sinh lý REM)";
    {
      std::lock_guard<std::mutex> l(status_m_);
      push_bounded(whimper_history_, now_t, cry::kWhimperHistory);
      push_bounded(acoustic_event_log_, event, cry::kEventLog);
    }
    if (classified) log_line(kCryEarTag, "👶 Bé vừa ọ ẹ nhẹ " + d + "s (Sinh lý REM, không báo động)");
    WhimperCallback cb;
    {
      std::lock_guard<std::mutex> l(callbacks_m_);
      cb = on_whimper_callback_;
    }
    if (cb) guarded(kCryEarTag, "Lỗi on_whimper_callback: ", cb, event);
  }
  cry_start_time_.reset();
  continuous_cry_seconds_.store(0.0);
}

void AudioCryDetector::classified_step(const std::vector<float>& waveform, double vol) {
  const std::vector<float> scores = classifier_->classify(waveform);
  const cry::RawScores raw = cry::raw_scores(scores);
  const double now_t = clock_->now();
  const bool adult_speech = cry::is_adult_speech(raw);
  std::optional<HeardSound> cough_released = release_held(cough_check_, adult_speech);
  std::optional<HeardSound> choke_released = release_held(choke_check_, adult_speech);

  double cal_cry = 0.0;
  bool is_cry = false, is_whimper = false;
  if (adult_speech) {
    // A parent talking over the crib: the episode is dropped unreported and the cry probability
    // falls faster.
    continuous_cry_seconds_.store(0.0);
    cry_start_time_.reset();
    cry_probability_.store(cry::speech_suppression(cry_probability_.load()));
  } else {
    cal_cry = cry::calibrate_cry(raw.cry);
    is_cry = cry::is_genuine_cry_sound(cal_cry, cry_threshold(), raw);
    is_whimper = cry::is_whimper_sound(cal_cry, cry_threshold(), raw);
    if (is_cry || is_whimper) {
      sound_active(now_t);
    } else {
      end_episode_after_silence(now_t, vol, /*classified*/ true);
    }
  }
  const double cal_cough = cry::calibrate_cough(raw.cough);
  // A window that counts as crying takes no choke from its gasp score: what the gasp class hears
  // there is the breath drawn between cries (a crying baby's airway is open), and the cry itself
  // is on its way to the family as a cry alarm.
  const double cal_choke = is_cry ? 0.0 : cry::calibrate_choke(raw.choke);

  push_bounded(acoustic_sliding_window_, Frame{now_t, is_cry, is_whimper, vol, cal_cry}, cry::kSlidingWindowFrames);
  const auto cry_frames = std::count_if(acoustic_sliding_window_.begin(), acoustic_sliding_window_.end(),
                                        [](const Frame& f) { return f.is_cry; });
  const double duty_cycle =
      static_cast<double>(cry_frames) / static_cast<double>(std::max<size_t>(1, acoustic_sliding_window_.size()));
  int whimpers_60s = 0;
  for (double t : whimper_history())
    if (now_t - t <= 60.0) ++whimpers_60s;
  std::vector<double> vols;
  for (const Frame& f : acoustic_sliding_window_) vols.push_back(f.vol);
  const std::string trend = cry::volume_trend(vols);

  cry_probability_.store(cry::smooth_cry(cry_probability_.load(), cal_cry));
  cough_probability_.store(cry::smooth_cough(cough_probability_.load(), cal_cough));
  choke_probability_.store(cry::smooth_choke(choke_probability_.load(), cal_choke));

  const double continuous = continuous_cry_seconds_.load();
  const bool sustained = cry::is_sustained_crying(continuous, duty_cycle);
  const std::string label =
      cry::sound_label(raw, {.adult_speech = adult_speech,
                             .sustained = sustained,
                             .continuous_seconds = continuous,
                             .vol = vol,
                             .cough_probability = cough_probability_.load(),
                             .cough_threshold = cough_threshold(),
                             .choke_probability = choke_probability_.load(),
                             .choke_threshold = choke_threshold()});
  set_label(label);

  CryCallback on_cry;
  ScoreCallback on_cough, on_choke;
  {
    std::lock_guard<std::mutex> l(callbacks_m_);
    on_cry = on_cry_callback_;
    on_cough = on_cough_callback_;
    on_choke = on_choke_callback_;
  }

  const double cry_p = cry_probability_.load();
  if (cry_alert_enabled() && sustained && cry_p >= cry_threshold() && on_cry &&
      now_t - last_cry_callback_trigger_time_ >= cry::kCryCallbackCooldown) {
    last_cry_callback_trigger_time_ = now_t;
    const std::string c = py_fixed(continuous, 1);
    Record telemetry = Record::object();
    telemetry["cry_probability"] = py_round(cry_p, 3);
    telemetry["raw_cry"] = py_round(raw.cry, 3);
    telemetry["infant_cry"] = py_round(raw.infant_cry, 3);
    telemetry["whimper_score"] = py_round(raw.whimper, 3);
    telemetry["grunt_score"] = py_round(raw.grunt, 3);
    telemetry["volume"] = py_round(vol, 4);
    telemetry["volume_pct"] = py_round(vol * 100.0, 1);
    telemetry["continuous_seconds"] = py_round(continuous, 1);
    telemetry["duty_cycle_12s"] = py_round(duty_cycle * 100.0, 1);
    telemetry["recent_whimpers_60s"] = whimpers_60s;
    telemetry["volume_trend"] = trend;
    telemetry["top_label"] = label;
    telemetry["summary"] = "Khóc duy trì " + c + "s, chu kỳ " + py_fixed(duty_cycle * 100.0, 0) + "%, âm lượng " +
                           py_fixed(vol * 100.0, 1) + "% (" + trend + "), " + std::to_string(whimpers_60s) +
                           " lần ọ ẹ trong 60s";

    Record event = acoustic_event(now_t, "cry_sustained", continuous, vol);
    event["note"] = label;
    {
      std::lock_guard<std::mutex> l(status_m_);
      push_bounded(acoustic_event_log_, std::move(event), cry::kEventLog);
    }
    // A failing cry, cough or choke callback ends the step: the ones after it do not run.
    if (!guarded(kCryEarTag, "Inference error: ", on_cry, telemetry, cry_p, vol, label)) return;
  }

  const double cough_th = cough_threshold(), choke_th = choke_threshold();
  const auto cough = sound_to_report(cough_check_, cough_probability_.load(), cough_th, cal_cough >= cough_th, vol,
                                     label, std::move(cough_released));
  const auto choke = sound_to_report(choke_check_, choke_probability_.load(), choke_th, cal_choke >= choke_th, vol,
                                     label, std::move(choke_released));
  report_cough_and_choke(cough, choke, on_cough, on_choke);
}

void AudioCryDetector::report_cough_and_choke(const std::optional<HeardSound>& cough,
                                              const std::optional<HeardSound>& choke, const ScoreCallback& on_cough,
                                              const ScoreCallback& on_choke) {
  if (cough && cough_alert_enabled() && on_cough) {
    if (!guarded(kCryEarTag, "Inference error: ", on_cough, cough->probability, cough->vol, cough->label)) return;
  }
  if (choke && choke_alert_enabled() && on_choke)
    guarded(kCryEarTag, "Inference error: ", on_choke, choke->probability, choke->vol, choke->label);
}

std::optional<AudioCryDetector::HeardSound> AudioCryDetector::release_held(SoundConfirmation& s, bool adult_speech) {
  std::optional<HeardSound> held = std::move(s.held);
  s.held.reset();
  if (!held || adult_speech) return std::nullopt;
  s.confirmed = true;
  return held;
}

std::optional<AudioCryDetector::HeardSound> AudioCryDetector::sound_to_report(SoundConfirmation& s, double p,
                                                                              double threshold, bool heard_now,
                                                                              double vol, const std::string& label,
                                                                              std::optional<HeardSound> released) {
  const bool holds = p >= threshold;
  std::optional<HeardSound> report;
  if (holds && s.confirmed) {
    report = HeardSound{p, vol, label};
  } else if (holds && heard_now) {
    // Only a window that heard the sound itself is held: a probability still falling from an
    // earlier window that talk followed would otherwise come back as a report once the talk ends.
    s.held = HeardSound{p, vol, label};
  }
  if (!report) report = std::move(released);
  if (!holds) s.confirmed = false;
  return report;
}

void AudioCryDetector::quiet_step(double vol) {
  const double now_t = clock_->now();
  end_episode_after_silence(now_t, vol, /*classified*/ false);
  cry_probability_.store(cry::quiet_decay(cry_probability_.load()));
  cough_probability_.store(cry::quiet_decay(cough_probability_.load()));
  choke_probability_.store(cry::quiet_decay(choke_probability_.load()));
  // A cough or choke that silence followed was no grown-up starting to talk: it is reported now,
  // as the window that heard it measured it.
  const auto cough = release_held(cough_check_, false);
  const auto choke = release_held(choke_check_, false);
  if (cough_probability_.load() < cough_threshold()) cough_check_.confirmed = false;
  if (choke_probability_.load() < choke_threshold()) choke_check_.confirmed = false;
  if (cough || choke) {
    ScoreCallback on_cough, on_choke;
    {
      std::lock_guard<std::mutex> l(callbacks_m_);
      on_cough = on_cough_callback_;
      on_choke = on_choke_callback_;
    }
    report_cough_and_choke(cough, choke, on_cough, on_choke);
  }
  // Below the level gate the room is measured quiet; without a classifier nothing is known.
  set_label(classifier_ ? kQuietLabel : kUnclassifiedLabel);
}

}  // namespace somnara
