#include "cryear/scoring.hpp"

#include "common/pynum.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace somnara::cry {

bool is_loud(double vol) { return vol > kLoudnessGate; }  // false for NaN

namespace {
template <size_t N>
double group_max(std::span<const float> scores, const std::array<int, N>& group) {
  double best = static_cast<double>(scores[static_cast<size_t>(group[0])]);
  for (int i : group) best = std::max(best, static_cast<double>(scores[static_cast<size_t>(i)]));
  return best;
}
}  // namespace

RawScores raw_scores(std::span<const float> scores) {
  if (scores.size() < kMinClasses)
    throw std::out_of_range("model output has " + std::to_string(scores.size()) + " classes, at least " +
                            std::to_string(kMinClasses) + " needed");
  auto at = [&](int i) { return static_cast<double>(scores[static_cast<size_t>(i)]); };
  RawScores r;
  r.cry = group_max(scores, kCryClasses);
  r.infant_cry = at(kInfantCryClass);
  r.scream = at(kScreamClass);
  r.whimper = at(kWhimperClass);
  r.grunt = at(kGruntClass);
  r.cough = group_max(scores, kCoughClasses);
  r.choke = group_max(scores, kChokeClasses);
  r.speech = group_max(scores, kSpeechClasses);
  r.laugh = group_max(scores, kLaughterClasses);
  r.music = group_max(scores, kMusicClasses);
  r.gasp = at(kGaspClass);
  r.snort = at(kSnortClass);
  r.throat = at(kThroatClass);
  r.wheeze = at(kWheezeClass);
  return r;
}

bool is_adult_speech(const RawScores& raw) {
  return raw.speech >= 0.2 && raw.speech >= 0.88 * raw.cry && raw.infant_cry < 0.12;
}

double calibrate_cry(double x) {
  if (x <= 0.1) return 0.0;
  if (x <= 0.2) return 0.05 + (x - 0.1) / 0.1 * 0.2;
  if (x <= 0.35) return 0.3 + (x - 0.2) / 0.15 * 0.45;
  return std::min(0.75 + (x - 0.35) * 0.8, 1.0);
}

double calibrate_cough(double x) {
  if (x <= 0.035) return 0.0;
  if (x <= 0.18) return (x - 0.035) / 0.145 * 0.7;
  return std::min(x - 0.18 + 0.7, 1.0);
}

double calibrate_choke(double x) { return calibrate_cough(x); }

namespace {
double smooth(double p, double c, double weight_new, double weight_old, double fall) {
  if (c > p) return weight_new * c + weight_old * p;
  p = std::max(p - fall, 0.0);
  return p < 0.05 ? 0.0 : p;
}
}  // namespace

double smooth_cry(double p, double c) { return smooth(p, c, 0.8, 0.2, 0.06); }
double smooth_cough(double p, double c) { return smooth(p, c, 0.85, 0.15, 0.05); }
double smooth_choke(double p, double c) { return smooth(p, c, 0.85, 0.15, 0.05); }
double quiet_decay(double p) { return std::max(p - 0.05, 0.0); }
double speech_suppression(double p) { return std::max(p - 0.08, 0.0); }

bool is_genuine_cry_sound(double cal_cry, double cry_threshold, const RawScores& raw) {
  return cal_cry >= cry_threshold || raw.infant_cry >= 0.14 || raw.scream >= 0.18;
}

bool is_whimper_sound(double cal_cry, double cry_threshold, const RawScores& raw) {
  return raw.whimper >= 0.12 || raw.grunt >= 0.12 || (0.1 <= cal_cry && cal_cry < cry_threshold);
}

bool is_sustained_crying(double continuous_seconds, double duty_cycle) {
  return continuous_seconds >= 4.0 || (duty_cycle >= 0.5 && continuous_seconds >= 3.0);
}

std::string volume_trend(const std::vector<double>& vols) {
  if (vols.size() < 8) return "khởi phát (initial)";
  const size_t split = vols.size() - 4;
  double recent = 0, older = 0;
  for (size_t i = 0; i < vols.size(); ++i) (i < split ? older : recent) += vols[i];
  recent /= 4.0;
  older /= static_cast<double>(split);
  if (recent > 1.35 * older && recent > 0.02) return "leo thang dồn dập (escalating)";
  if (recent < 0.7 * older) return "giảm dần / lắng dịu (decaying)";
  return "ổn định (stable)";
}

std::string sound_label(const RawScores& raw, const LabelInputs& in) {
  if (in.adult_speech) return "Tiếng trò chuyện";
  if (in.sustained) {
    if (raw.scream >= 0.2 || raw.infant_cry >= 0.18 || in.vol >= 0.025) return "Bé đang khóc dồn dập";
    return "Bé khóc thút thít dai dẳng";
  }
  if (in.continuous_seconds > 0.0) return "Bé ọ ẹ / cựa mình (" + py_fixed(in.continuous_seconds, 1) + "s)";
  if (raw.whimper >= 0.12 || raw.grunt >= 0.12) return "Bé ọ ẹ / rặn sinh lý";
  if (raw.choke >= 0.16 || in.choke_probability >= in.choke_threshold) {
    if (raw.gasp >= 0.1) return "Tiếng thở hắt / sặc sữa";
    if (raw.snort >= 0.12) return "Tiếng khụt khịt / sữa lên mũi";
    return "Tiếng rặn ọ ẹ / khó chịu";
  }
  if (raw.cough >= 0.16 || in.cough_probability >= in.cough_threshold) {
    if (raw.throat >= 0.12) return "Tiếng khẹc họng vướng sữa";
    if (raw.wheeze >= 0.15) return "Tiếng thở khò khè / rít";
    return "Tiếng ho của bé";
  }
  if (raw.laugh >= 0.25) return "Tiếng bé cười";
  if (raw.speech >= 0.22) return "Tiếng trò chuyện";
  if (raw.music >= 0.25) return "Nhạc ru ngủ";
  if (in.vol < 0.012) return "Yên tĩnh";
  return "Tiếng động nhẹ trong phòng";
}

double step_pause(double elapsed, double step, double min_pause) { return std::max(min_pause, step - elapsed); }

}  // namespace somnara::cry
