// The band-pass through which the detector measures loudness.
#include "cryear/dsp.hpp"

#include "testing/support.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace somnara;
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
