#pragma once
// Small digital-filter toolkit: Butterworth band-pass design, as second-order sections with causal
// filtering (the audio detector's loudness band) and as one transfer function with zero-phase
// filtering (the breathing signal, a few seconds of samples). All arithmetic is in double precision.
#include <array>
#include <span>
#include <vector>

namespace somnara::dsp {

// One biquad: b0, b1, b2, a0, a1, a2 with a0 == 1.
using Sos = std::array<double, 6>;
using SosCascade = std::vector<Sos>;

// Digital Butterworth band-pass from a low-pass prototype of `order` (so 2 * order poles), -3 dB
// corners at low_hz and high_hz for the sampling rate: analogue prototype, low-pass to band-pass
// transform at pre-warped corners, bilinear transform. Returns `order` sections; every section holds
// one zero at z = 1 and one at z = -1 and the overall gain sits in the first section's numerator.
// Throws std::invalid_argument unless 0 < low_hz < high_hz < sample_rate / 2 and order >= 1.
SosCascade butterworth_bandpass(int order, double low_hz, double high_hz, double sample_rate);

// Runs x once forward through the cascade, every section starting from rest (transposed direct
// form II). Returns single-precision samples.
std::vector<float> sosfilt(const SosCascade& sos, std::span<const float> x);
// The same into `out` (resized to x's length), with `state` holding the sections' memory. Both
// keep their capacity, so a caller that keeps them allocates nothing after the first call.
void sosfilt(const SosCascade& sos, std::span<const float> x, std::vector<double>& state, std::vector<float>& out);

// |H(e^jw)| of the cascade at freq_hz.
double magnitude_response(const SosCascade& sos, double freq_hz, double sample_rate);

// A transfer function b(z) / a(z), coefficients from z^0 down, a[0] == 1.
struct TransferFunction {
  std::vector<double> b, a;
};

// Digital Butterworth band-pass of `order` (2 * order poles) with -3 dB corners given as fractions
// of the Nyquist rate, as one transfer function of 2 * order + 1 coefficients each. Throws
// std::invalid_argument unless 0 < low < high < 1 and order >= 1.
TransferFunction butter_bandpass_ba(int order, double low, double high);

// Initial state of the transposed direct form that makes the filter start in its steady state for a
// constant input of 1 (scale it by the first sample).
std::vector<double> lfilter_zi(const TransferFunction& f);

// Causal filtering through the transposed direct form from state zi (empty: at rest); zi holds the
// final state afterwards.
std::vector<double> lfilter(const TransferFunction& f, std::span<const double> x, std::vector<double>& zi);

// Zero-phase filtering: the signal extended at both ends by its odd reflection of
// 3 * max(len(a), len(b)) samples, filtered forward from the steady state scaled by the first
// sample, then backward the same way, and the extension cut off again. Throws std::invalid_argument
// when the signal is not longer than the extension.
std::vector<double> filtfilt(const TransferFunction& f, std::span<const double> x);

// Root mean square in double precision; 0.0 for an empty input.
double rms(std::span<const float> x);

// A stream of samples taken from one sampling rate to another by band-limited interpolation: each
// output sample is the input convolved with a Kaiser-windowed sinc (16 zero crossings a side, about
// 90 dB of stop band) whose cut-off sits at 90 % of the lower of the two Nyquist rates, so that what
// the output cannot carry is filtered away instead of folding back as false tones. Fed in blocks of
// any size; the output follows the input in time from its first sample (the filter's delay is taken
// out), and equal rates pass the samples through untouched.
//
//   Resampler r(48000, 16000);
//   std::vector<float> out;
//   while (size_t n = read(block)) r.process({block, n}, out);   // out: what is ready so far
class Resampler {
 public:
  // Throws std::invalid_argument unless both rates are positive.
  Resampler(int in_rate, int out_rate);
  int in_rate() const { return in_rate_; }
  int out_rate() const { return out_rate_; }
  // Appends to `out` every output sample the input so far allows (out is not cleared).
  void process(std::span<const float> in, std::vector<float>& out);

 private:
  double kernel(double t) const;  // the windowed sinc at t input samples from the output's time
  int in_rate_, out_rate_;
  double step_;        // input samples per output sample
  double cutoff_;      // cycles per input sample
  double half_width_;  // input samples on each side of an output sample
  std::vector<float> table_;  // the kernel at kTableSteps points per zero crossing, from 0 outwards
  std::vector<float> history_;  // input from just before the next output's window onwards
  double next_ = 0;  // time of the next output sample, in input samples from history_[0]
};

}  // namespace somnara::dsp
