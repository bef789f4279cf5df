#include "cryear/dsp.hpp"

#include <cmath>
#include <complex>
#include <numbers>
#include <stdexcept>

namespace somnara::dsp {

using cplx = std::complex<double>;

SosCascade butterworth_bandpass(int order, double low_hz, double high_hz, double sample_rate) {
  if (order < 1) throw std::invalid_argument("filter order must be at least 1");
  if (!(sample_rate > 0) || !(low_hz > 0) || !(low_hz < high_hz) || !(high_hz < sample_rate / 2))
    throw std::invalid_argument("band-pass corners must satisfy 0 < low < high < sample_rate / 2");

  const double pi = std::numbers::pi;
  // Design at a normalised rate fs = 2 (Nyquist = 1); corners pre-warped so that the bilinear
  // transform puts the -3 dB points exactly where they were asked for.
  const double fs = 2.0;
  const double w1 = 2.0 * fs * std::tan(pi * (low_hz / (sample_rate / 2)) / fs);
  const double w2 = 2.0 * fs * std::tan(pi * (high_hz / (sample_rate / 2)) / fs);
  const double bw = w2 - w1;
  const double w0 = std::sqrt(w1 * w2);

  // Analogue Butterworth prototype: poles on the left half of the unit circle, gain 1.
  std::vector<cplx> proto;
  for (int k = 0; k < order; ++k) {
    const double theta = pi * (2.0 * k + 1.0 + order) / (2.0 * order);
    proto.emplace_back(std::cos(theta), std::sin(theta));
  }

  // Low-pass to band-pass: every prototype pole becomes two; `order` zeros land at s = 0 and the
  // gain grows by bw^order.
  std::vector<cplx> poles;
  for (const cplx& p : proto) {
    const cplx half = p * (bw / 2.0);
    const cplx root = std::sqrt(half * half - w0 * w0);
    poles.push_back(half + root);
    poles.push_back(half - root);
  }
  double gain = std::pow(bw, order);

  // Bilinear transform: s = 0 maps to z = 1, s = infinity to z = -1.
  const double fs2 = 2.0 * fs;
  cplx den = 1.0;
  std::vector<cplx> zpoles;
  for (const cplx& p : poles) {
    zpoles.push_back((fs2 + p) / (fs2 - p));
    den *= (fs2 - p);
  }
  gain *= std::real(std::pow(cplx(fs2), order) / den);

  // Pair each pole with its conjugate: the poles of the upper half plane name the sections.
  SosCascade sos;
  for (const cplx& p : zpoles) {
    if (std::imag(p) <= 0) continue;
    sos.push_back({1.0, 0.0, -1.0, 1.0, -2.0 * std::real(p), std::norm(p)});
  }
  if (static_cast<int>(sos.size()) != order) throw std::runtime_error("band-pass design lost a pole pair");
  for (int i = 0; i < 3; ++i) sos[0][i] *= gain;
  return sos;
}

std::vector<float> sosfilt(const SosCascade& sos, std::span<const float> x) {
  std::vector<double> state;
  std::vector<float> out;
  sosfilt(sos, x, state, out);
  return out;
}

void sosfilt(const SosCascade& sos, std::span<const float> x, std::vector<double>& state, std::vector<float>& out) {
  // Sample by sample through every section: each section's recursion is a chain of dependent
  // steps, and running the sections side by side lets the processor overlap the chains. Every
  // section sees the same values in the same order as when filtering section after section, so
  // the samples are the same to the last bit.
  const size_t sections = sos.size();
  state.assign(2 * sections, 0.0);  // z1, z2 of each section, from rest
  out.resize(x.size());
  double* z = state.data();
  for (size_t i = 0; i < x.size(); ++i) {
    double v = x[i];
    for (size_t k = 0; k < sections; ++k) {
      const Sos& s = sos[k];
      const double in = v;
      v = s[0] * in + z[2 * k];
      z[2 * k] = s[1] * in - s[4] * v + z[2 * k + 1];
      z[2 * k + 1] = s[2] * in - s[5] * v;
    }
    out[i] = static_cast<float>(v);
  }
}

double magnitude_response(const SosCascade& sos, double freq_hz, double sample_rate) {
  const double w = 2.0 * std::numbers::pi * freq_hz / sample_rate;
  const cplx z1 = std::polar(1.0, -w);
  const cplx z2 = z1 * z1;
  cplx h = 1.0;
  for (const Sos& s : sos) h *= (s[0] + s[1] * z1 + s[2] * z2) / (s[3] + s[4] * z1 + s[5] * z2);
  return std::abs(h);
}

double rms(std::span<const float> x) {
  if (x.empty()) return 0.0;
  double acc = 0.0;
  for (float v : x) acc += static_cast<double>(v) * static_cast<double>(v);
  return std::sqrt(acc / static_cast<double>(x.size()));
}

}  // namespace somnara::dsp
