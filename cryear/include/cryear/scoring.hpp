#pragma once
// The score pipeline of one inference step: the loudness gate, the class groups read from the
// classifier's scores, the calibration curves and the smoothing of the cry, cough and choke
// probabilities. Pure functions, so the step stays a short sequence of named rules.
#include <array>
#include <span>
#include <string>
#include <vector>

namespace somnara::cry {

// A window whose band-passed RMS is at or below this is quiet and never classified.
inline constexpr double kLoudnessGate = 0.0035;
// True when the window must be classified: strictly above the gate (a NaN level is quiet).
bool is_loud(double vol);

// Class indexes of the audio-event model's 521 scores.
inline constexpr std::array<int, 5> kCryClasses{11, 19, 20, 21, 22};
inline constexpr std::array<int, 3> kCoughClasses{42, 43, 37};
inline constexpr std::array<int, 3> kChokeClasses{39, 41, 34};
inline constexpr std::array<int, 6> kSpeechClasses{0, 1, 2, 3, 5, 65};
inline constexpr std::array<int, 4> kLaughterClasses{13, 14, 15, 16};
inline constexpr std::array<int, 4> kMusicClasses{24, 25, 132, 133};
inline constexpr int kInfantCryClass = 20;
inline constexpr int kScreamClass = 11;
inline constexpr int kWhimperClass = 21;
inline constexpr int kGruntClass = 34;
inline constexpr int kGaspClass = 39;      // names the choke label
inline constexpr int kSnortClass = 41;     // names the choke label
inline constexpr int kThroatClass = 43;    // names the cough label
inline constexpr int kWheezeClass = 37;    // names the cough label
inline constexpr size_t kMinClasses = 134;  // one past the highest index read

// The raw scores of one window: a group's score is the largest of its members.
struct RawScores {
  double cry = 0, infant_cry = 0, scream = 0, whimper = 0, grunt = 0;
  double cough = 0, choke = 0, speech = 0, laugh = 0, music = 0;
  double gasp = 0, snort = 0, throat = 0, wheeze = 0;
};
// Throws std::out_of_range when the model gave fewer than kMinClasses scores.
RawScores raw_scores(std::span<const float> scores);

// Speech loud enough, at least close to the cry score, and no clear infant cry: an adult talking.
bool is_adult_speech(const RawScores& raw);

// Calibration of raw scores into probabilities 0..1 (a breakpoint belongs to the lower segment).
double calibrate_cry(double raw_score);
double calibrate_cough(double raw_score);
double calibrate_choke(double raw_score);

// One classified step of smoothing: a rise moves toward the calibrated value c, a fall (c <= p)
// decays linearly and snaps to 0.0 below 0.05.
double smooth_cry(double p, double c);
double smooth_cough(double p, double c);
double smooth_choke(double p, double c);
// A quiet step: every probability loses 0.05, down to 0.0 (no snap).
double quiet_decay(double p);
// Adult speech first takes 0.08 off the cry probability (the fall of smooth_cry follows).
double speech_suppression(double p);

// ---- decisions

inline constexpr double kMinWhimperSeconds = 0.4;      // shorter sound episodes are no whimper
inline constexpr double kEpisodeEndSilence = 1.2;      // silence (strictly more) that ends an episode
inline constexpr double kCryCallbackCooldown = 15.0;   // seconds between two cry callbacks
inline constexpr size_t kSlidingWindowFrames = 24;     // classified steps kept (12 s)
inline constexpr size_t kWhimperHistory = 30;
inline constexpr size_t kEventLog = 40;

// A clear cry: calibrated cry at the threshold, or a strong infant-cry or scream score.
bool is_genuine_cry_sound(double cal_cry, double cry_threshold, const RawScores& raw);
// Whimper-like: whimper or grunt scores, or a calibrated cry present but under the threshold.
bool is_whimper_sound(double cal_cry, double cry_threshold, const RawScores& raw);
// Crying long enough to alert: 4 s, or 3 s when at least half the recent steps were crying.
bool is_sustained_crying(double continuous_seconds, double duty_cycle);
// Trend of the recent levels (oldest first): the last 4 against the earlier ones.
std::string volume_trend(const std::vector<double>& vols);

struct LabelInputs {
  bool adult_speech = false;
  bool sustained = false;
  double continuous_seconds = 0;
  double vol = 0;
  double cough_probability = 0, cough_threshold = 0;
  double choke_probability = 0, choke_threshold = 0;
};
// The Vietnamese name of what the step heard: the first rule that matches.
std::string sound_label(const RawScores& raw, const LabelInputs& in);

// Pause after a step that took `elapsed` seconds, so steps start every `step` seconds unless a step
// runs long, when at least `min_pause` follows.
double step_pause(double elapsed, double step = 0.5, double min_pause = 0.1);

}  // namespace somnara::cry
