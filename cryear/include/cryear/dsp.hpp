#pragma once
// Small digital-filter toolkit of the audio detector: Butterworth band-pass design as second-order
// sections and their causal application. All arithmetic is in double precision.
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

// Root mean square in double precision; 0.0 for an empty input.
double rms(std::span<const float> x);

}  // namespace somnara::dsp
