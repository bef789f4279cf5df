// The band-pass filters: the audio detector's loudness band and the breathing signal's zero-phase band.
#include "common/dsp.hpp"

#include "common/json_file.hpp"

#include "testing/support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

using namespace somnara;
namespace fs = std::filesystem;
using somnara::testing::sine_block;

namespace {
const dsp::SosCascade kFilter = dsp::butterworth_bandpass(4, 250.0, 3800.0, 16000.0);
}

TEST(Bandpass, MagnitudeAtCornersCentreAndEdges) {
  struct Case {
    double hz;
    double gain;
  } cases[] = {{250.0, 1 / std::sqrt(2.0)}, {3800.0, 1 / std::sqrt(2.0)}, {0.0, 0.0}, {8000.0, 0.0}};
  for (const Case& c : cases)
    EXPECT_NEAR(dsp::magnitude_response(kFilter, c.hz, 16000.0), c.gain, 1e-9) << c.hz << " Hz";

  // Unity at the centre of the band (1069.32 Hz, the geometric mean of the warped corners) and
  // nowhere above it.
  EXPECT_NEAR(dsp::magnitude_response(kFilter, 1069.3234, 16000.0), 1.0, 1e-12);
  double peak = 0;
  for (double hz = 1.0; hz < 8000.0; hz += 0.05) peak = std::max(peak, dsp::magnitude_response(kFilter, hz, 16000.0));
  EXPECT_LE(peak, 1.0 + 1e-12);
}

TEST(Bandpass, FourSectionsWithZerosAtDcAndNyquist) {
  ASSERT_EQ(kFilter.size(), 4u);
  for (const auto& s : kFilter) {
    EXPECT_EQ(s[3], 1.0);
    // Numerator b0 (1 - z^-2): one zero at z = 1 and one at z = -1 in every section.
    EXPECT_EQ(s[1], 0.0);
    EXPECT_EQ(s[2], -s[0]);
    // Poles inside the unit circle: a stable filter.
    EXPECT_LT(s[5], 1.0);
  }
}

TEST(Bandpass, FiltersSignalsCausallyFromRest) {
  auto steady_rms = [](const std::vector<float>& y) {
    return dsp::rms(std::span<const float>(y).subspan(y.size() / 2));
  };
  const double amp = 0.5, sine_rms = amp / std::sqrt(2.0);
  EXPECT_NEAR(steady_rms(dsp::sosfilt(kFilter, sine_block(1069.3, amp, 16000))), sine_rms, 1e-3);
  EXPECT_NEAR(steady_rms(dsp::sosfilt(kFilter, sine_block(250.0, amp, 16000))), sine_rms / std::sqrt(2.0), 2e-3);
  EXPECT_LT(steady_rms(dsp::sosfilt(kFilter, sine_block(40.0, amp, 16000))), 0.01 * sine_rms);
  EXPECT_LT(steady_rms(dsp::sosfilt(kFilter, std::vector<float>(16000, 0.5f))), 1e-6);  // DC dies out

  // Causal and from zero state: an impulse answers nothing before it and 0 at the same time in b0.
  std::vector<float> impulse(64, 0.0f);
  impulse[10] = 1.0f;
  auto y = dsp::sosfilt(kFilter, impulse);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(y[static_cast<size_t>(i)], 0.0f);
  EXPECT_NE(y[10], 0.0f);
  // Same input, same output: every call starts from rest.
  EXPECT_EQ(dsp::sosfilt(kFilter, impulse), y);
}

// Section after section over the whole signal in double precision, the textbook order.
std::vector<float> cascade_one_section_at_a_time(const dsp::SosCascade& sos, const std::vector<float>& x) {
  std::vector<double> y(x.begin(), x.end());
  for (const dsp::Sos& s : sos) {
    double z1 = 0.0, z2 = 0.0;
    for (double& v : y) {
      const double in = v;
      v = s[0] * in + z1;
      z1 = s[1] * in - s[4] * v + z2;
      z2 = s[2] * in - s[5] * v;
    }
  }
  return std::vector<float>(y.begin(), y.end());
}

// The detector filters every step into buffers it keeps: whatever they held before (a longer
// window, another signal), the samples are those of the textbook order to the last bit, and a
// window of the same length reuses their memory.
TEST(Bandpass, KeptBuffersGiveTheTextbookSamplesAndKeepTheirMemory) {
  std::vector<double> state;
  std::vector<float> out;
  dsp::sosfilt(kFilter, sine_block(3000.0, 0.9, 16000), state, out);
  std::vector<float> window = sine_block(700.0, 0.4, 15600);
  for (size_t i = 0; i < window.size(); i += 97) window[i] += 0.3f;  // clicks: every band moves
  dsp::sosfilt(kFilter, window, state, out);
  EXPECT_EQ(out, cascade_one_section_at_a_time(kFilter, window));
  EXPECT_EQ(dsp::sosfilt(kFilter, window), out);
  const double* state_at = state.data();
  const float* out_at = out.data();
  const std::vector<float> quiet = sine_block(1200.0, 0.2, 15600);
  dsp::sosfilt(kFilter, quiet, state, out);
  EXPECT_EQ(out, cascade_one_section_at_a_time(kFilter, quiet));
  EXPECT_EQ(state.data(), state_at);
  EXPECT_EQ(out.data(), out_at);
}

TEST(Bandpass, RejectsCornersOutsideTheBand) {
  EXPECT_THROW(dsp::butterworth_bandpass(4, 250.0, 3800.0, 7600.0), std::invalid_argument);
  EXPECT_THROW(dsp::butterworth_bandpass(4, 3800.0, 250.0, 16000.0), std::invalid_argument);
  EXPECT_THROW(dsp::butterworth_bandpass(0, 250.0, 3800.0, 16000.0), std::invalid_argument);
  EXPECT_NO_THROW(dsp::butterworth_bandpass(4, 250.0, 3800.0, 7601.0));
}

TEST(Rms, OfKnownBlocks) {
  EXPECT_EQ(dsp::rms(std::vector<float>{}), 0.0);
  EXPECT_DOUBLE_EQ(dsp::rms(std::vector<float>{3.0f, -4.0f}), std::sqrt(12.5));
  EXPECT_NEAR(dsp::rms(sine_block(440, 0.8, 16000)), 0.8 / std::sqrt(2.0), 1e-4);
}

// The breathing signal's band-pass and zero-phase filtering against reference numbers computed
// once with SciPy (tests/data/make_filter_refs.py): designs at 15 and 4 samples a second, and
// 28- and 120-sample signals through them.
namespace {
void expect_close(const std::vector<double>& got, const Record& want, double abs_floor, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    const double w = want[i].get<double>();
    EXPECT_LE(std::abs(got[i] - w), std::max(1e-9 * std::abs(w), abs_floor)) << what << " [" << i << "]";
  }
}
}  // namespace

TEST(ZeroPhaseBandpass, MatchesReferenceDesignsAndOutputs) {
  const JsonRead refs = read_json_file(somnara::testing::source_dir() / "common" / "tests" / "data" / "filter_refs.json");
  ASSERT_TRUE(refs.ok() && refs.value.size() == 4) << refs.error;
  for (const Record& c : refs.value) {
    const std::string what = "fps " + std::to_string(c["fps"].get<double>()) + " n " + std::to_string(c["x"].size());
    const dsp::TransferFunction f = dsp::butter_bandpass_ba(3, c["low"].get<double>(), c["high"].get<double>());
    expect_close(f.b, c["b"], 1e-15, what + " b");
    expect_close(f.a, c["a"], 1e-15, what + " a");
    expect_close(dsp::lfilter_zi(f), c["zi"], 1e-15, what + " zi");
    const std::vector<double> x = c["x"].get<std::vector<double>>();
    expect_close(dsp::filtfilt(f, x), c["y"], 1e-12, what + " y");
  }
}

TEST(ZeroPhaseBandpass, RefusesBadCornersAndShortSignals) {
  EXPECT_THROW(dsp::butter_bandpass_ba(3, 0.0, 0.5), std::invalid_argument);
  EXPECT_THROW(dsp::butter_bandpass_ba(3, 0.5, 0.5), std::invalid_argument);
  EXPECT_THROW(dsp::butter_bandpass_ba(3, 0.2, 1.0), std::invalid_argument);
  EXPECT_THROW(dsp::butter_bandpass_ba(0, 0.2, 0.5), std::invalid_argument);
  const dsp::TransferFunction f = dsp::butter_bandpass_ba(3, 0.23, 0.71);
  // Seven coefficients each: the ends take 21 samples, so 21 are too few and 22 are enough.
  EXPECT_THROW(dsp::filtfilt(f, std::vector<double>(21, 1.0)), std::invalid_argument);
  const std::vector<double> flat = dsp::filtfilt(f, std::vector<double>(22, 3.0));
  ASSERT_EQ(flat.size(), 22u);
  for (double v : flat) EXPECT_NEAR(v, 0.0, 1e-9) << "a band-pass passes no constant";
}

namespace {

// The amplitude of the `hz` component of x (a one-bin Fourier transform over whole samples).
double tone_amplitude(std::span<const float> x, double hz, int rate) {
  double re = 0, im = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    const double phase = 2 * M_PI * hz * static_cast<double>(i) / rate;
    re += x[i] * std::cos(phase);
    im -= x[i] * std::sin(phase);
  }
  return 2 * std::hypot(re, im) / static_cast<double>(x.size());
}

std::vector<float> tone(double hz, int rate, double seconds) {
  std::vector<float> x(static_cast<size_t>(rate * seconds));
  for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * hz * static_cast<double>(i) / rate));
  return x;
}

// Resamples x in blocks of `block` samples.
std::vector<float> resample(const std::vector<float>& x, int from, int to, size_t block) {
  dsp::Resampler r(from, to);
  std::vector<float> out;
  for (size_t at = 0; at < x.size(); at += block)
    r.process(std::span<const float>(x).subspan(at, std::min(block, x.size() - at)), out);
  return out;
}

}  // namespace

// Tones the output can carry keep their pitch and level at the new rate; tones above its Nyquist
// rate are filtered away rather than folded back (a nearest-sample reader turns a 12 kHz whistle
// at 48 kHz into a loud 4 kHz tone at 16 kHz); and images of an upsampled tone stay out.
TEST(Resampler, KeepsWhatTheNewRateCarriesAndFiltersTheRest) {
  struct Case {
    int from, to;
    double hz;         // the tone played at `from`
    double kept;       // its expected amplitude at `to` (0.5 played)
    double alias_hz;   // where a folded copy would land at `to` (0: none to look for)
  };
  for (const Case& c : {Case{48000, 16000, 1000, 0.5, 0}, Case{48000, 16000, 3000, 0.5, 0},
                        Case{44100, 16000, 2500, 0.5, 0}, Case{48000, 16000, 12000, 0, 4000},
                        Case{44100, 16000, 11025, 0, 4975}, Case{22050, 16000, 9000, 0, 7000},
                        Case{8000, 16000, 1000, 0.5, 7000}}) {
    SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to) + " Hz, tone " + std::to_string(c.hz));
    const std::vector<float> out = resample(tone(c.hz, c.from, 1.0), c.from, c.to, 1237);
    // About a second at the new rate, less the filter's reach at the end.
    EXPECT_NEAR(static_cast<double>(out.size()), 1.0 * c.to, 0.01 * c.to);
    const std::span<const float> middle = std::span<const float>(out).subspan(out.size() / 4, out.size() / 2);
    if (c.kept > 0) {
      EXPECT_NEAR(tone_amplitude(middle, c.hz, c.to), c.kept, 0.01);
    } else {
      EXPECT_LT(dsp::rms(middle), 0.5 * 1e-3) << "a tone the new rate cannot carry stays out";
    }
    if (c.alias_hz > 0) EXPECT_LT(tone_amplitude(middle, c.alias_hz, c.to), 0.5 * 1e-3) << "no folded copy";
  }
}

// The output starts with the input (no filter delay), whatever the block sizes; equal rates pass the
// samples through unchanged.
TEST(Resampler, FollowsTheInputInTimeWhateverTheBlocks) {
  std::vector<float> click(48000, 0.0f);
  click[24000] = 1.0f;  // 0.5 s in
  for (size_t block : {size_t{1}, size_t{480}, size_t{48000}}) {
    const std::vector<float> out = resample(click, 48000, 16000, block);
    const auto peak = std::max_element(out.begin(), out.end()) - out.begin();
    EXPECT_EQ(peak, 8000) << "block " << block;
    EXPECT_EQ(out, resample(click, 48000, 16000, 4096)) << "block " << block;
  }
  const std::vector<float> same = tone(440, 16000, 0.1);
  EXPECT_EQ(resample(same, 16000, 16000, 100), same);
  EXPECT_THROW(dsp::Resampler(0, 16000), std::invalid_argument);
}
