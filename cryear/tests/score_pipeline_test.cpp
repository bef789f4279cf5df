// The inference step: loudness gate, class groups, calibration, smoothing, decay and adult-speech
// suppression.
#include "cryear/scoring.hpp"

#include "cryear_test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace somnara;
using namespace somnara::cry_test;
using somnara::testing::LogCapture;

TEST(Gate, StrictlyAboveTheThresholdAndNaNIsQuiet) {
  EXPECT_FALSE(cry::is_loud(0.0));
  EXPECT_FALSE(cry::is_loud(0.0035));
  EXPECT_TRUE(cry::is_loud(0.0036));
  EXPECT_FALSE(cry::is_loud(std::nan("")));
}

TEST(Calibration, CryCurve) {
  struct Case {
    double x, y;
  } cases[] = {{-1.0, 0.0}, {0.1, 0.0},    {0.15, 0.15}, {0.2, 0.25}, {0.2000001, 0.3000003},
               {0.25, 0.45}, {0.35, 0.75}, {0.5, 0.87},  {0.6625, 1.0}, {0.9, 1.0}};
  for (const Case& c : cases) EXPECT_NEAR(cry::calibrate_cry(c.x), c.y, 1e-9) << c.x;
  // Just above the first breakpoint the curve jumps to 0.05.
  EXPECT_GT(cry::calibrate_cry(0.1 + 1e-12), 0.05);
}

TEST(Calibration, CoughAndChokeCurve) {
  struct Case {
    double x, y;
  } cases[] = {{-0.2, 0.0}, {0.035, 0.0}, {0.1, 0.313793103}, {0.18, 0.7}, {0.25, 0.77}, {0.48, 1.0}, {2.0, 1.0}};
  for (const Case& c : cases) {
    EXPECT_NEAR(cry::calibrate_cough(c.x), c.y, 1e-9) << c.x;
    EXPECT_NEAR(cry::calibrate_choke(c.x), c.y, 1e-9) << c.x;
  }
}

TEST(Smoothing, RiseFallSnapAndQuietDecay) {
  auto run = [](auto fn, double p, double c, int steps) {
    std::vector<double> out;
    for (int i = 0; i < steps; ++i) out.push_back(p = fn(p, c));
    return out;
  };
  auto expect_seq = [](const std::vector<double>& got, const std::vector<double>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-12) << "step " << i;
  };
  expect_seq(run(cry::smooth_cry, 0.0, 0.5, 4), {0.4, 0.48, 0.496, 0.4992});
  expect_seq(run(cry::smooth_cry, 0.48, 0.0, 8), {0.42, 0.36, 0.30, 0.24, 0.18, 0.12, 0.06, 0.0});
  expect_seq(run(cry::smooth_cry, 0.10, 0.0, 1), {0.0});  // 0.04 snaps to 0.0
  expect_seq(run(cry::smooth_cough, 0.0, 0.5, 2), {0.425, 0.48875});
  expect_seq(run(cry::smooth_choke, 0.3, 0.1, 2), {0.25, 0.2});
  // Equal is a fall.
  EXPECT_NEAR(cry::smooth_cough(0.3, 0.3), 0.25, 1e-12);
  // Quiet steps take 0.05 with no snap: 0.07 -> 0.02 -> 0.0.
  EXPECT_NEAR(cry::quiet_decay(0.07), 0.02, 1e-12);
  EXPECT_EQ(cry::quiet_decay(0.03), 0.0);
}

TEST(Pacing, StepsStartEveryHalfSecondWithAtLeastATenthOfPause) {
  struct Case {
    double elapsed, pause;
  } cases[] = {{0.0, 0.5}, {0.3, 0.2}, {0.4, 0.1}, {0.45, 0.1}, {2.0, 0.1}};
  for (const Case& c : cases) EXPECT_NEAR(cry::step_pause(c.elapsed), c.pause, 1e-12) << c.elapsed;
}

TEST(RawScores, GroupsTakeTheirLargestMember) {
  auto r = cry::raw_scores(scores({{11, 0.1f}, {22, 0.4f}, {20, 0.2f}, {43, 0.3f}, {34, 0.25f}, {65, 0.6f},
                                   {16, 0.7f}, {133, 0.8f}, {39, 0.05f}}));
  EXPECT_NEAR(r.cry, 0.4, 1e-7);
  EXPECT_NEAR(r.infant_cry, 0.2, 1e-7);
  EXPECT_NEAR(r.scream, 0.1, 1e-7);
  EXPECT_NEAR(r.cough, 0.3, 1e-7);
  EXPECT_NEAR(r.choke, 0.25, 1e-7);  // 34 is in the choke group
  EXPECT_NEAR(r.grunt, 0.25, 1e-7);  // and is the grunt score
  EXPECT_NEAR(r.speech, 0.6, 1e-7);
  EXPECT_NEAR(r.laugh, 0.7, 1e-7);
  EXPECT_NEAR(r.music, 0.8, 1e-7);
  EXPECT_NEAR(r.gasp, 0.05, 1e-7);
  EXPECT_THROW(cry::raw_scores(scores({}, 133)), std::out_of_range);
  EXPECT_NO_THROW(cry::raw_scores(scores({}, 134)));
}

TEST(AdultSpeech, AllThreeConditionsMustHold) {
  struct Case {
    double speech, cry, infant;
    bool adult;
  } cases[] = {{0.5, 0.4, 0.05, true},   {0.5, 0.4, 0.12, false}, {0.3, 0.35, 0.0, false},
               {0.19, 0.0, 0.0, false},  {0.2, 0.0, 0.0, true},   {0.36, 0.4, 0.0, true}};
  for (const Case& c : cases) {
    cry::RawScores r;
    r.speech = c.speech, r.cry = c.cry, r.infant_cry = c.infant;
    EXPECT_EQ(cry::is_adult_speech(r), c.adult) << c.speech << " " << c.cry << " " << c.infant;
  }
}

// ---- whole steps on the detector

TEST(InferenceStep, SilenceIsAQuietStepWithoutClassifying) {
  Rig rig;
  rig.silent();
  rig.step();
  EXPECT_EQ(rig.script->call_count(), 0);
  EXPECT_EQ(rig.det->current_volume(), 0.0);
  EXPECT_EQ(rig.det->top_sound_label(), "Yên tĩnh");
}

TEST(InferenceStep, LoudWindowIsClassifiedUnfilteredAndVolumeIsTheBandLevel) {
  Rig rig;
  rig.loud();
  // A cry score under the threshold (a window that counts as crying would add no choke).
  rig.script->set(scores({{22, 0.15f}, {42, 0.25f}, {41, 0.1f}}));
  rig.step();
  ASSERT_EQ(rig.script->call_count(), 1);
  EXPECT_EQ(rig.script->last_input, rig.det->audio_buffer());  // the raw copy, not the filtered one
  const double band = dsp::rms(dsp::sosfilt(rig.det->bandpass(), rig.det->audio_buffer()));
  EXPECT_DOUBLE_EQ(rig.det->current_volume(), band);
  EXPECT_NEAR(rig.det->cry_probability(), 0.8 * cry::calibrate_cry(0.15), 1e-7);
  EXPECT_NEAR(rig.det->cough_probability(), 0.85 * 0.77, 1e-6);
  EXPECT_NEAR(rig.det->choke_probability(), 0.85 * cry::calibrate_choke(0.1), 1e-6);

  // A hum below the band does not open the gate, loud as it is unfiltered.
  for (int i = 0; i < 5; ++i) rig.block(somnara::testing::sine_block(30, 0.1));
  EXPECT_GT(dsp::rms(rig.det->audio_buffer()), 0.07);
  rig.step();
  EXPECT_EQ(rig.script->call_count(), 1);
  EXPECT_LT(rig.det->current_volume(), 0.0035);
}

TEST(InferenceStep, ScoresRiseThenDecayOnQuietSteps) {
  Rig rig;
  rig.loud();
  rig.script->set(scores({{42, 0.48f}}));  // calibrated cough 1.0
  rig.step();
  EXPECT_NEAR(rig.det->cough_probability(), 0.85, 1e-6);
  rig.silent();
  for (double want : {0.80, 0.75, 0.70}) {
    rig.step();
    EXPECT_NEAR(rig.det->cough_probability(), want, 1e-6);
  }
}

TEST(InferenceStep, AdultSpeechSuppressesTheCryProbability) {
  Rig rig;
  rig.loud();
  // raw cry 0.30833.. calibrates to 0.625, so the first step leaves 0.8 * 0.625 = 0.5.
  rig.script->push(scores({{22, static_cast<float>(0.2 + 0.325 / 3.0)}}));
  rig.script->push(scores({{0, 0.5f}, {19, 0.4f}, {20, 0.05f}}));  // adult speech
  rig.script->push(scores({{0, 0.5f}, {19, 0.4f}, {20, 0.13f}}));  // a baby under the talk
  rig.step();
  EXPECT_NEAR(rig.det->cry_probability(), 0.5, 1e-6);
  rig.step();
  EXPECT_NEAR(rig.det->cry_probability(), 0.5 - 0.08 - 0.06, 1e-6);
  rig.step();  // not adult speech: raw cry 0.4 rises toward 0.79
  EXPECT_NEAR(rig.det->cry_probability(), 0.8 * cry::calibrate_cry(0.4) + 0.2 * 0.36, 1e-6);
}

TEST(InferenceStep, ErrorsEndTheStepWithOneLine) {
  LogCapture log;
  Rig rig;
  rig.loud();
  rig.script->set(scores({{20, 0.5f}}));
  rig.step();
  const double before = rig.det->cry_probability();

  rig.script->fail = "model exploded";
  rig.step();
  EXPECT_EQ(log.count("[CryEar] Inference error: model exploded"), 1u);
  EXPECT_EQ(rig.det->cry_probability(), before);

  rig.script->fail.clear();
  rig.script->set(scores({}, 100));  // too few classes for the groups
  rig.step();
  EXPECT_EQ(log.count("[CryEar] Inference error: model output has 100 classes"), 1u);
  EXPECT_EQ(rig.det->cry_probability(), before);
}

// Without a classifier a loud cry is not "quiet": the status says the sound is not classified and
// why, claims nothing about crying, and still shows the level it measured.
TEST(InferenceStep, WithoutAClassifierLoudSoundIsNotCalledQuiet) {
  Rig rig({}, /*with_classifier*/ false);
  for (int i = 0; i < 12; ++i) {
    rig.loud();
    rig.step();
  }
  EXPECT_GT(rig.det->current_volume(), 0.0035);
  EXPECT_EQ(rig.det->cry_probability(), 0.0);
  EXPECT_EQ(rig.det->top_sound_label(), "Chưa phân loại âm thanh");
  const Record s = rig.det->get_status();
  EXPECT_EQ(s["top_sound"], "Chưa phân loại âm thanh");
  EXPECT_GT(s["volume"].get<double>(), 0.35);
  for (const char* key : {"is_crying", "cry_probability", "is_coughing", "is_choking", "continuous_cry_seconds"})
    EXPECT_TRUE(s[key].is_null()) << key << ": " << s.dump();
  EXPECT_EQ(s["classifier_error"], "Không phân loại âm thanh: bản cài đặt này không có bộ chạy mô hình âm thanh");
  rig.silent();
  rig.step();
  EXPECT_EQ(rig.det->get_status()["top_sound"], "Chưa phân loại âm thanh") << "quiet or not, nothing is classified";
}
