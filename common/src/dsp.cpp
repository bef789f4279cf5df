#include "common/dsp.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <stdexcept>

namespace somnara::dsp {

using cplx = std::complex<double>;

namespace {

// Digital band-pass poles and gain for corners given as fractions of Nyquist; its zeros are `order`
// at z = 1 and `order` at z = -1.
struct BandpassZpk {
  std::vector<cplx> poles;
  double gain = 1.0;
};

BandpassZpk bandpass_zpk(int order, double low, double high) {
  if (order < 1) throw std::invalid_argument("filter order must be at least 1");
  if (!(low > 0) || !(low < high) || !(high < 1))
    throw std::invalid_argument("band-pass corners must satisfy 0 < low < high < Nyquist");
  const double pi = std::numbers::pi;
  // Design at a normalised rate fs = 2 (Nyquist = 1); corners pre-warped so that the bilinear
  // transform puts the -3 dB points exactly where they were asked for.
  const double fs = 2.0;
  const double w1 = 2.0 * fs * std::tan(pi * low / fs);
  const double w2 = 2.0 * fs * std::tan(pi * high / fs);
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
  BandpassZpk out;
  out.gain = std::pow(bw, order);

  // Bilinear transform: s = 0 maps to z = 1, s = infinity to z = -1.
  const double fs2 = 2.0 * fs;
  cplx den = 1.0;
  for (const cplx& p : poles) {
    out.poles.push_back((fs2 + p) / (fs2 - p));
    den *= (fs2 - p);
  }
  out.gain *= std::real(std::pow(cplx(fs2), order) / den);
  return out;
}

// Coefficients of prod (z - r) over the roots, highest power first.
std::vector<cplx> poly(const std::vector<cplx>& roots) {
  std::vector<cplx> c = {1.0};
  for (const cplx& r : roots) {
    c.push_back(0.0);
    for (size_t i = c.size() - 1; i > 0; --i) c[i] -= r * c[i - 1];
  }
  return c;
}

}  // namespace

SosCascade butterworth_bandpass(int order, double low_hz, double high_hz, double sample_rate) {
  if (!(sample_rate > 0) || !(low_hz > 0) || !(low_hz < high_hz) || !(high_hz < sample_rate / 2))
    throw std::invalid_argument("band-pass corners must satisfy 0 < low < high < sample_rate / 2");
  const BandpassZpk zpk = bandpass_zpk(order, low_hz / (sample_rate / 2), high_hz / (sample_rate / 2));
  // Pair each pole with its conjugate: the poles of the upper half plane name the sections.
  SosCascade sos;
  for (const cplx& p : zpk.poles) {
    if (std::imag(p) <= 0) continue;
    sos.push_back({1.0, 0.0, -1.0, 1.0, -2.0 * std::real(p), std::norm(p)});
  }
  if (static_cast<int>(sos.size()) != order) throw std::runtime_error("band-pass design lost a pole pair");
  for (int i = 0; i < 3; ++i) sos[0][i] *= zpk.gain;
  return sos;
}

TransferFunction butter_bandpass_ba(int order, double low, double high) {
  const BandpassZpk zpk = bandpass_zpk(order, low, high);
  std::vector<cplx> zeros(static_cast<size_t>(order), 1.0);
  zeros.resize(2 * static_cast<size_t>(order), -1.0);
  TransferFunction f;
  for (const cplx& c : poly(zeros)) f.b.push_back(zpk.gain * c.real());
  for (const cplx& c : poly(zpk.poles)) f.a.push_back(c.real());
  return f;
}

std::vector<double> lfilter_zi(const TransferFunction& f) {
  const size_t n = std::max(f.a.size(), f.b.size());
  if (n < 2) return {};
  std::vector<double> a(f.a), b(f.b);
  a.resize(n, 0.0);
  b.resize(n, 0.0);
  // Steady state for a constant input: (I - A^T) zi = b[1:] - a[1:] b[0], with A the companion
  // matrix of a. Solved by Gaussian elimination with partial pivoting.
  const size_t m = n - 1;
  std::vector<std::vector<double>> mat(m, std::vector<double>(m + 1, 0.0));
  for (size_t i = 0; i < m; ++i) {
    mat[i][i] = 1.0;
    mat[i][0] += a[i + 1];            // first column of -A^T is -(-a[1:]) = a[1:]
    if (i + 1 < m) mat[i][i + 1] -= 1.0;  // the ones under A's diagonal, transposed
    mat[i][m] = b[i + 1] - a[i + 1] * b[0];
  }
  for (size_t col = 0; col < m; ++col) {
    size_t piv = col;
    for (size_t r = col + 1; r < m; ++r)
      if (std::abs(mat[r][col]) > std::abs(mat[piv][col])) piv = r;
    if (mat[piv][col] == 0.0) throw std::invalid_argument("filter has no steady state");
    std::swap(mat[piv], mat[col]);
    for (size_t r = 0; r < m; ++r) {
      if (r == col) continue;
      const double k = mat[r][col] / mat[col][col];
      for (size_t j = col; j <= m; ++j) mat[r][j] -= k * mat[col][j];
    }
  }
  std::vector<double> zi(m);
  for (size_t i = 0; i < m; ++i) zi[i] = mat[i][m] / mat[i][i];
  return zi;
}

std::vector<double> lfilter(const TransferFunction& f, std::span<const double> x, std::vector<double>& zi) {
  const size_t n = std::max(f.a.size(), f.b.size());
  std::vector<double> a(f.a), b(f.b);
  a.resize(n, 0.0);
  b.resize(n, 0.0);
  zi.resize(n - 1, 0.0);
  std::vector<double> y(x.size());
  for (size_t t = 0; t < x.size(); ++t) {
    const double in = x[t];
    const double out = b[0] * in + (n > 1 ? zi[0] : 0.0);
    for (size_t i = 0; i + 1 < n - 1; ++i) zi[i] = b[i + 1] * in + zi[i + 1] - a[i + 1] * out;
    if (n > 1) zi[n - 2] = b[n - 1] * in - a[n - 1] * out;
    y[t] = out;
  }
  return y;
}

std::vector<double> filtfilt(const TransferFunction& f, std::span<const double> x) {
  if (f.a.empty() || f.a[0] != 1.0) throw std::invalid_argument("filter denominator must start with 1");
  const size_t edge = 3 * std::max(f.a.size(), f.b.size());
  if (x.size() <= edge) throw std::invalid_argument("signal too short for zero-phase filtering");
  const size_t n = x.size();
  std::vector<double> ext;
  ext.reserve(n + 2 * edge);
  for (size_t i = edge; i >= 1; --i) ext.push_back(2.0 * x[0] - x[i]);
  ext.insert(ext.end(), x.begin(), x.end());
  for (size_t i = 1; i <= edge; ++i) ext.push_back(2.0 * x[n - 1] - x[n - 1 - i]);

  const std::vector<double> zi = lfilter_zi(f);
  std::vector<double> state(zi);
  for (double& v : state) v *= ext.front();
  std::vector<double> y = lfilter(f, ext, state);
  std::reverse(y.begin(), y.end());
  state = zi;
  for (double& v : state) v *= y.front();
  y = lfilter(f, y, state);
  std::reverse(y.begin(), y.end());
  return std::vector<double>(y.begin() + static_cast<std::ptrdiff_t>(edge), y.end() - static_cast<std::ptrdiff_t>(edge));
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

namespace somnara::dsp {

namespace {

constexpr int kZeroCrossings = 16;  // on each side of the kernel's centre
constexpr int kTableSteps = 512;    // kernel values per zero crossing (linear interpolation between)
constexpr double kKaiserBeta = 8.6;
constexpr double kRolloff = 0.9;  // the cut-off as a fraction of the lower Nyquist rate

// The modified Bessel function of the first kind, order 0 (its series converges fast for the
// window's arguments).
double bessel_i0(double x) {
  double sum = 1, term = 1;
  for (int k = 1; k < 50; ++k) {
    term *= (x / (2.0 * k)) * (x / (2.0 * k));
    sum += term;
    if (term < sum * 1e-17) break;
  }
  return sum;
}

}  // namespace

Resampler::Resampler(int in_rate, int out_rate) : in_rate_(in_rate), out_rate_(out_rate) {
  if (in_rate <= 0 || out_rate <= 0) throw std::invalid_argument("sampling rates must be positive");
  step_ = static_cast<double>(in_rate) / out_rate;
  cutoff_ = 0.5 * std::min(1.0, 1.0 / step_) * kRolloff;
  half_width_ = kZeroCrossings / (2.0 * cutoff_);
  // The kernel as a function of zero crossings u = 2 * cutoff * t, from 0 to kZeroCrossings.
  const size_t n = static_cast<size_t>(kZeroCrossings) * kTableSteps + 2;
  table_.resize(n);
  const double i0_beta = bessel_i0(kKaiserBeta);
  for (size_t i = 0; i < n; ++i) {
    const double u = static_cast<double>(i) / kTableSteps;
    const double sinc = u == 0 ? 1.0 : std::sin(std::numbers::pi * u) / (std::numbers::pi * u);
    const double r = u / kZeroCrossings;
    const double window = r >= 1 ? 0.0 : bessel_i0(kKaiserBeta * std::sqrt(1 - r * r)) / i0_beta;
    table_[i] = static_cast<float>(sinc * window);
  }
  // Silence before the first sample, so that the first output sample is centred on it.
  const size_t lead = static_cast<size_t>(std::ceil(half_width_)) + 1;
  history_.assign(lead, 0.0f);
  next_ = static_cast<double>(lead);
}

double Resampler::kernel(double t) const {
  const double u = std::abs(t) * 2.0 * cutoff_ * kTableSteps;
  const size_t i = static_cast<size_t>(u);
  if (i + 1 >= table_.size()) return 0.0;
  const double f = u - static_cast<double>(i);
  return (table_[i] + f * (table_[i + 1] - table_[i])) * 2.0 * cutoff_;
}

void Resampler::process(std::span<const float> in, std::vector<float>& out) {
  if (in_rate_ == out_rate_) {
    out.insert(out.end(), in.begin(), in.end());
    return;
  }
  history_.insert(history_.end(), in.begin(), in.end());
  const double available = static_cast<double>(history_.size());
  while (next_ + half_width_ < available) {
    const auto first = static_cast<size_t>(std::max(0.0, std::ceil(next_ - half_width_)));
    const auto last = static_cast<size_t>(std::floor(next_ + half_width_));
    double acc = 0;
    for (size_t i = first; i <= last; ++i) acc += history_[i] * kernel(next_ - static_cast<double>(i));
    out.push_back(static_cast<float>(acc));
    next_ += step_;
  }
  // Keep only what the next output's window can still reach.
  const double keep_from = std::floor(next_ - half_width_) - 1;
  if (keep_from > 0) {
    const auto drop = std::min(history_.size(), static_cast<size_t>(keep_from));
    history_.erase(history_.begin(), history_.begin() + static_cast<std::ptrdiff_t>(drop));
    next_ -= static_cast<double>(drop);
  }
}

}  // namespace somnara::dsp
