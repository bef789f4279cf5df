// Cry, whimper, cough and choke decisions: scripted score sequences through the detector's steps.
#include "cryear/scoring.hpp"

#include "common/clock.hpp"
#include "common/pynum.hpp"
#include "cryear_test_support.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <tuple>

using namespace somnara;
using namespace somnara::cry_test;
using somnara::testing::LogCapture;

namespace {

const auto kCry = scores({{20, 0.5f}});       // infant crying: a cry sound
const auto kWhimper = scores({{21, 0.13f}});  // a whimper sound, no cry
const auto kNothing = scores({});             // loud but nothing the model knows

struct Decisions : ::testing::Test {
  Rig rig{{.on_cry_callback = [this](const Record& t) { cries.push_back(t); },
           .on_cough_callback = [this](double p, double, const std::string&) { coughs.push_back(p); },
           .on_choke_callback = [this](double p, double, const std::string&) { chokes.push_back(p); },
           .on_whimper_callback = [this](const Record& e) { whimpers.push_back(e); }}};
  std::vector<Record> cries, whimpers;
  std::vector<double> coughs, chokes;
  LogCapture log;

  void SetUp() override { rig.loud(); }
  // A classified step `dt` seconds after the previous one.
  void classified(const std::vector<float>& s, double dt = 0.5) {
    rig.script->set(s);
    rig.clock->advance(dt);
    rig.det->inference_step();
  }
  void classified_n(const std::vector<float>& s, int n) {
    for (int i = 0; i < n; ++i) classified(s);
  }
  void quiet(double dt = 0.5) {
    rig.silent();
    rig.clock->advance(dt);
    rig.det->inference_step();
    rig.loud();
  }
  double now() const { return rig.clock->now(); }
};

}  // namespace

TEST(DecisionRules, SoundTests) {
  cry::RawScores r;
  EXPECT_FALSE(cry::is_genuine_cry_sound(0.29, 0.3, r));
  EXPECT_TRUE(cry::is_genuine_cry_sound(0.3, 0.3, r));
  r.infant_cry = 0.14;
  EXPECT_TRUE(cry::is_genuine_cry_sound(0.0, 0.3, r));
  r = {}, r.scream = 0.18;
  EXPECT_TRUE(cry::is_genuine_cry_sound(0.0, 0.3, r));

  r = {};
  EXPECT_TRUE(cry::is_whimper_sound(0.1, 0.3, r));
  EXPECT_FALSE(cry::is_whimper_sound(0.3, 0.3, r));  // at the threshold it is a cry, not a whimper
  EXPECT_FALSE(cry::is_whimper_sound(0.09, 0.3, r));
  r.grunt = 0.12;
  EXPECT_TRUE(cry::is_whimper_sound(0.0, 0.3, r));

  struct Case {
    double cont, duty;
    bool sustained;
  } cases[] = {{3.5, 0.5, true}, {3.5, 0.45, false}, {4.0, 0.0, true}, {2.9, 1.0, false}, {3.0, 0.5, true}};
  for (const Case& c : cases) EXPECT_EQ(cry::is_sustained_crying(c.cont, c.duty), c.sustained) << c.cont << " " << c.duty;
}

TEST(DecisionRules, VolumeTrend) {
  auto vols = [](int n_old, double old_v, int n_new, double new_v) {
    std::vector<double> v(static_cast<size_t>(n_old), old_v);
    v.insert(v.end(), static_cast<size_t>(n_new), new_v);
    return v;
  };
  EXPECT_EQ(cry::volume_trend(vols(3, 0.01, 4, 0.5)), "khởi phát (initial)");
  EXPECT_EQ(cry::volume_trend(vols(20, 0.01, 4, 0.03)), "leo thang dồn dập (escalating)");
  EXPECT_EQ(cry::volume_trend(vols(20, 0.01, 4, 0.015)), "ổn định (stable)");  // 1.5x but quiet
  EXPECT_EQ(cry::volume_trend(vols(20, 0.02, 4, 0.013)), "giảm dần / lắng dịu (decaying)");
  EXPECT_EQ(cry::volume_trend(vols(4, 0.02, 4, 0.02)), "ổn định (stable)");
}

TEST(DecisionRules, SoundLabels) {
  struct Case {
    std::vector<std::pair<int, float>> set;
    cry::LabelInputs in;
    const char* label;
  } cases[] = {
      {{{43, 0.9f}}, {.adult_speech = true, .vol = 0.1}, "Tiếng trò chuyện"},
      {{{11, 0.1f}, {20, 0.1f}}, {.sustained = true, .continuous_seconds = 5, .vol = 0.02}, "Bé khóc thút thít dai dẳng"},
      {{{11, 0.1f}, {20, 0.1f}}, {.sustained = true, .continuous_seconds = 5, .vol = 0.03}, "Bé đang khóc dồn dập"},
      {{{11, 0.2f}}, {.sustained = true, .continuous_seconds = 5, .vol = 0.0}, "Bé đang khóc dồn dập"},
      {{}, {.continuous_seconds = 1.25, .vol = 0.1}, "Bé ọ ẹ / cựa mình (1.2s)"},
      {{{34, 0.13f}}, {.vol = 0.1}, "Bé ọ ẹ / rặn sinh lý"},
      {{{39, 0.17f}}, {.vol = 0.1, .choke_threshold = 0.2}, "Tiếng thở hắt / sặc sữa"},
      {{{41, 0.17f}}, {.vol = 0.1, .choke_threshold = 0.2}, "Tiếng khụt khịt / sữa lên mũi"},
      {{}, {.vol = 0.1, .choke_probability = 0.2, .choke_threshold = 0.2}, "Tiếng rặn ọ ẹ / khó chịu"},
      {{{43, 0.17f}}, {.vol = 0.1, .cough_threshold = 0.25, .choke_threshold = 0.2}, "Tiếng khẹc họng vướng sữa"},
      {{{37, 0.17f}}, {.vol = 0.1, .cough_threshold = 0.25, .choke_threshold = 0.2}, "Tiếng thở khò khè / rít"},
      {{{42, 0.17f}}, {.vol = 0.1, .cough_threshold = 0.25, .choke_threshold = 0.2}, "Tiếng ho của bé"},
      {{{13, 0.25f}, {0, 0.5f}}, {.vol = 0.1, .cough_threshold = 1, .choke_threshold = 1}, "Tiếng bé cười"},
      {{{0, 0.23f}}, {.vol = 0.1, .cough_threshold = 1, .choke_threshold = 1}, "Tiếng trò chuyện"},
      {{{132, 0.25f}}, {.vol = 0.1, .cough_threshold = 1, .choke_threshold = 1}, "Nhạc ru ngủ"},
      {{}, {.vol = 0.01, .cough_threshold = 1, .choke_threshold = 1}, "Yên tĩnh"},
      {{}, {.vol = 0.012, .cough_threshold = 1, .choke_threshold = 1}, "Tiếng động nhẹ trong phòng"},
  };
  for (const Case& c : cases) {
    std::vector<float> s(521, 0.0f);
    for (auto [i, x] : c.set) s[static_cast<size_t>(i)] = x;
    EXPECT_EQ(cry::sound_label(cry::raw_scores(s), c.in), c.label);
  }
}

TEST_F(Decisions, ShortEpisodesEndAsWhimpersAfterMoreThan1_2sOfSilence) {
  classified_n(kWhimper, 2);  // an episode of 0.5 s
  const double last_sound = now();
  classified(kNothing);
  classified(kNothing);
  EXPECT_TRUE(whimpers.empty());  // 1.0 s of silence: still open
  EXPECT_TRUE(rig.det->get_status()["is_fussing"].get<bool>());
  const double peak = rig.det->cry_probability();
  classified(kNothing);  // 1.5 s: ended
  ASSERT_EQ(whimpers.size(), 1u);
  const Record& w = whimpers[0];
  EXPECT_EQ(w["time"], format_local(last_sound + 1.5, "%H:%M:%S"));
  EXPECT_EQ(w["epoch"].get<double>(), last_sound + 1.5);
  EXPECT_EQ(w["type"], "whimper");
  EXPECT_EQ(w["duration_seconds"].get<double>(), 0.5);
  EXPECT_EQ(w["volume"].get<double>(), py_round(rig.det->current_volume(), 4));
  EXPECT_EQ(w["peak_cry_prob"].get<double>(), py_round(peak, 2));
  EXPECT_EQ(w["note"], "Bé ọ ẹ nhẹ 0.5s (Cựa mình REM, tự ngủ lại)");
  std::vector<std::string> keys;
  for (auto it = w.begin(); it != w.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "epoch", "type", "duration_seconds", "volume", "peak_cry_prob", "note"}));
  EXPECT_EQ(rig.det->acoustic_event_log(), whimpers);
  EXPECT_EQ(rig.det->whimper_history(), std::vector<double>{last_sound + 1.5});
  EXPECT_EQ(log.count("[CryEar] 👶 Bé vừa ọ ẹ nhẹ 0.5s (Sinh lý REM, không báo động)"), 1u);
  EXPECT_EQ(rig.det->continuous_cry_seconds(), 0.0);
  EXPECT_EQ(rig.det->get_status()["recent_whimpers_60s"], 1);
}

TEST_F(Decisions, EpisodeLengthDecidesWhimperOrNot) {
  // (first and last sound-active steps this far apart) -> whimper recorded?
  for (auto [span, whimper] : {std::pair{0.0, false}, {0.3, false}, {0.5, true}, {3.9, true}, {4.0, false}}) {
    whimpers.clear();
    classified(kWhimper, 5.0);
    if (span > 0) classified(kWhimper, span);
    classified(kNothing, 1.3);
    EXPECT_EQ(whimpers.size(), whimper ? 1u : 0u) << span;
    EXPECT_EQ(rig.det->continuous_cry_seconds(), 0.0) << span;  // closed either way
  }
}

TEST_F(Decisions, SilenceWithinTheGapKeepsOneEpisode) {
  classified(kWhimper);
  const double first = now();
  classified(kNothing);
  classified(kNothing);  // 1.0 s after the sound
  classified(kWhimper);
  EXPECT_DOUBLE_EQ(rig.det->continuous_cry_seconds(), now() - first);
  EXPECT_EQ(rig.det->top_sound_label(), "Bé ọ ẹ / cựa mình (1.5s)");
}

TEST_F(Decisions, AQuietStepClosesTheEpisodeWithoutALine) {
  classified_n(kWhimper, 3);
  quiet(1.5);
  ASSERT_EQ(whimpers.size(), 1u);
  EXPECT_FALSE(whimpers[0].contains("peak_cry_prob"));
  EXPECT_EQ(whimpers[0]["note"], "Bé ọ ẹ nhẹ 1.0s (Sinh lý REM)");
  EXPECT_EQ(log.count("Bé vừa ọ ẹ"), 0u);
  EXPECT_EQ(rig.det->top_sound_label(), "Yên tĩnh");
}

TEST_F(Decisions, AdultSpeechDropsTheEpisodeUnreported) {
  classified_n(kWhimper, 5);  // 2 s of fussing
  classified(scores({{0, 0.5f}, {43, 0.9f}}));  // a parent talks
  EXPECT_EQ(rig.det->top_sound_label(), "Tiếng trò chuyện");
  EXPECT_EQ(rig.det->continuous_cry_seconds(), 0.0);
  classified_n(kNothing, 4);
  quiet(2.0);
  EXPECT_TRUE(whimpers.empty());
}

TEST_F(Decisions, WhimperCallbackErrorsArePrintedAndTheEpisodeStillCloses) {
  rig.det->set_on_whimper_callback([](const Record&) { throw std::runtime_error("bot offline"); });
  classified_n(kWhimper, 2);
  classified(kNothing, 1.5);
  EXPECT_EQ(log.count("[CryEar] Lỗi on_whimper_callback: bot offline"), 1u);
  EXPECT_EQ(rig.det->acoustic_event_log().size(), 1u);
  EXPECT_EQ(rig.det->continuous_cry_seconds(), 0.0);
}

TEST_F(Decisions, SustainedCryingCallsBackEvery15Seconds) {
  classified_n(kCry, 6);  // 2.5 s of crying
  EXPECT_TRUE(cries.empty());
  classified(kCry);  // 3.0 s with every recent step crying: sustained
  ASSERT_EQ(cries.size(), 1u);
  const double first_call = now();
  EXPECT_EQ(cries[0]["continuous_seconds"].get<double>(), 3.0);
  EXPECT_EQ(cries[0]["top_label"], "Bé đang khóc dồn dập");
  const auto log_after_first = rig.det->acoustic_event_log();
  ASSERT_EQ(log_after_first.size(), 1u);
  EXPECT_EQ(log_after_first[0]["type"], "cry_sustained");
  EXPECT_EQ(log_after_first[0]["duration_seconds"].get<double>(), 3.0);
  EXPECT_EQ(log_after_first[0]["note"], "Bé đang khóc dồn dập");
  EXPECT_FALSE(log_after_first[0].contains("peak_cry_prob"));

  while (now() + 0.7 < first_call + 14.9) classified(kCry, 0.7);
  rig.clock->set_wall(first_call + 14.9);
  classified(kCry, 0.0);
  EXPECT_EQ(cries.size(), 1u);
  rig.clock->set_wall(first_call + 15.0);
  classified(kCry, 0.0);
  EXPECT_EQ(cries.size(), 2u);
  EXPECT_TRUE(rig.det->get_status()["is_crying"].get<bool>());

  // Thresholds and switches are read afresh at every step.
  rig.det->set_cry_threshold(0.95);
  classified(kCry, 15.0);
  EXPECT_EQ(cries.size(), 2u);
  rig.det->set_cry_threshold(0.3);
  rig.det->set_cry_alert_enabled(false);
  classified(kCry, 15.0);
  EXPECT_EQ(cries.size(), 2u);
  rig.det->set_cry_alert_enabled(true);
  classified(kCry, 15.0);
  EXPECT_EQ(cries.size(), 3u);
}

TEST_F(Decisions, CryTelemetryRecord) {
  rig.det->set_cry_threshold(0.99);  // hold the call back until ten crying steps of sixteen
  classified_n(kNothing, 6);
  classified_n(kCry, 10);
  EXPECT_TRUE(cries.empty());
  rig.det->set_cry_threshold(0.3);
  classified(scores({{20, 0.5f}, {21, 0.25f}, {34, 0.125f}}));  // 11 crying frames of 17
  ASSERT_EQ(cries.size(), 1u);
  const Record& t = cries[0];
  std::vector<std::string> keys;
  for (auto it = t.begin(); it != t.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"cry_probability", "raw_cry", "infant_cry", "whimper_score", "grunt_score",
                                            "volume", "volume_pct", "continuous_seconds", "duty_cycle_12s",
                                            "recent_whimpers_60s", "volume_trend", "top_label", "summary"}));
  const double vol = rig.det->current_volume();
  EXPECT_EQ(t["cry_probability"].get<double>(), py_round(rig.det->cry_probability(), 3));
  EXPECT_EQ(t["raw_cry"].get<double>(), 0.5);
  EXPECT_EQ(t["infant_cry"].get<double>(), 0.5);
  EXPECT_EQ(t["whimper_score"].get<double>(), 0.25);
  EXPECT_EQ(t["grunt_score"].get<double>(), 0.125);
  EXPECT_EQ(t["volume"].get<double>(), py_round(vol, 4));
  EXPECT_EQ(t["volume_pct"].get<double>(), py_round(vol * 100, 1));
  EXPECT_EQ(t["continuous_seconds"].get<double>(), 5.0);
  EXPECT_EQ(t["duty_cycle_12s"].get<double>(), py_round(11.0 / 17.0 * 100, 1));
  EXPECT_EQ(t["recent_whimpers_60s"], 0);
  EXPECT_EQ(t["volume_trend"], "ổn định (stable)");
  EXPECT_EQ(t["summary"], "Khóc duy trì 5.0s, chu kỳ 65%, âm lượng " + py_fixed(vol * 100, 1) +
                              "% (ổn định (stable)), 0 lần ọ ẹ trong 60s");
}

TEST_F(Decisions, DutyCycleHalvesAreWrittenToTheEvenDigit) {
  rig.det->set_cry_threshold(0.99);
  classified_n(kNothing, 6);
  classified_n(kCry, 9);
  rig.det->set_cry_threshold(0.3);
  classified(kCry);  // 10 crying frames of 16: 62.5 %
  ASSERT_EQ(cries.size(), 1u);
  EXPECT_EQ(cries[0]["duty_cycle_12s"].get<double>(), 62.5);
  EXPECT_NE(cries[0]["summary"].get<std::string>().find("chu kỳ 62%"), std::string::npos) << cries[0]["summary"];
}

TEST_F(Decisions, ThreeValueCryCallbackAndFailingCallbacksEndTheStep) {
  std::vector<std::tuple<double, double, std::string>> calls;
  rig.det->set_on_cry_callback([&](double p, double v, const std::string& l) { calls.emplace_back(p, v, l); });
  classified_n(scores({{20, 0.5f}, {42, 0.48f}}), 7);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(std::get<0>(calls[0]), rig.det->cry_probability());  // unrounded
  EXPECT_EQ(std::get<1>(calls[0]), rig.det->current_volume());
  EXPECT_EQ(std::get<2>(calls[0]), "Bé đang khóc dồn dập");
  const size_t coughs_before = coughs.size();
  EXPECT_GT(coughs_before, 0u);

  // A cry callback that throws: one line, no cough call in that step, and still a cooldown.
  rig.det->set_on_cry_callback([](const Record&) { throw std::runtime_error("verifier down"); });
  classified(scores({{20, 0.5f}, {42, 0.48f}}), 15.0);
  EXPECT_EQ(log.count("[CryEar] Inference error: verifier down"), 1u);
  EXPECT_EQ(coughs.size(), coughs_before);
  classified(scores({{20, 0.5f}, {42, 0.48f}}));
  EXPECT_EQ(log.count("verifier down"), 1u);
  EXPECT_EQ(coughs.size(), coughs_before + 1);
  EXPECT_EQ(rig.det->acoustic_event_log().back()["type"], "cry_sustained");
}

TEST_F(Decisions, CoughAndChokeCallbacksFollowTheirThresholdsAndSwitches) {
  rig.det->set_cough_threshold(0.85 * cry::calibrate_cough(0.25f));  // exactly the first step's value
  classified(scores({{42, 0.25f}, {39, 0.48f}}));  // heard: held for one step
  EXPECT_TRUE(coughs.empty());
  EXPECT_TRUE(chokes.empty());
  classified(scores({{42, 0.25f}, {39, 0.48f}}));  // no talk followed: reported as this step measures it
  ASSERT_EQ(coughs.size(), 1u);
  EXPECT_EQ(coughs[0], rig.det->cough_probability());
  EXPECT_EQ(chokes.size(), 1u);
  classified(scores({{42, 0.25f}, {39, 0.48f}}));  // every classified step while it holds
  EXPECT_EQ(coughs.size(), 2u);
  EXPECT_EQ(chokes.size(), 2u);

  rig.det->set_cough_alert_enabled(false);
  rig.det->set_choke_threshold(1.5);
  classified(scores({{42, 0.25f}, {39, 0.48f}}));
  EXPECT_EQ(coughs.size(), 2u);
  EXPECT_EQ(chokes.size(), 2u);

  // A failing cough callback ends the step before the choke callback.
  rig.det->set_cough_alert_enabled(true);
  rig.det->set_choke_threshold(0.2);
  rig.det->set_on_cough_callback([](double, double, const std::string&) { throw std::runtime_error("desk busy"); });
  classified(scores({{42, 0.48f}, {39, 0.48f}}));
  EXPECT_EQ(log.count("[CryEar] Inference error: desk busy"), 1u);
  EXPECT_EQ(chokes.size(), 2u);

  // The raised threshold let the choke lapse, so that step held it anew; silence after it reports
  // it, and a quiet step with nothing held calls nobody.
  rig.det->set_on_cough_callback(nullptr);
  quiet();
  EXPECT_EQ(chokes.size(), 3u);
  quiet();
  EXPECT_EQ(chokes.size(), 3u);
}

// The gasp a crying window holds is the breath between cries: it raises no choke, while the same
// gasp in a window that is no cry still does, and so does a choke heard before the crying began.
TEST_F(Decisions, AGaspInACryingWindowIsNoChoke) {
  const struct {
    const char* name;
    std::vector<float> window;
  } crying[] = {
      {"infant cry", scores({{20, 0.5f}, {39, 0.45f}})},
      {"crying, sobbing", scores({{19, 0.63f}, {21, 0.5f}, {39, 0.19f}})},
      {"scream", scores({{11, 0.2f}, {39, 0.45f}})},
  };
  for (const auto& c : crying) {
    SCOPED_TRACE(c.name);
    Rig fresh{{.on_choke_callback = [this](double p, double, const std::string&) { chokes.push_back(p); }}};
    fresh.loud();
    chokes.clear();
    for (int i = 0; i < 12; ++i) {  // well past the sustained-crying length
      fresh.script->set(c.window);
      fresh.step();
    }
    EXPECT_EQ(fresh.det->choke_probability(), 0.0);
    EXPECT_TRUE(chokes.empty());
  }

  classified(scores({{39, 0.45f}}));  // the gasp alone
  EXPECT_TRUE(chokes.empty());         // held for one step
  const double heard = rig.det->choke_probability();
  EXPECT_GT(heard, 0.2);
  // Crying after it confirms it (no grown-up talking) and lets it fall as any step without a choke
  // does, calling while it holds.
  classified(kCry);
  ASSERT_EQ(chokes.size(), 1u);
  EXPECT_NEAR(rig.det->choke_probability(), heard - 0.05, 1e-12);
  EXPECT_EQ(chokes[0], rig.det->choke_probability());
}

// The first window of a grown-up's sentence holds room noise and one syllable, which the model
// hears as a gasp, a snort or a wheeze (scores taken from spoken English at a sentence's start).
// Talk in the next window shows it for what it was: no cough and no choke, not even once the talk
// ends while the probabilities are still falling. The same window followed by silence or by
// anything but talk is a cough and a choke, reported with what that window measured.
TEST(CoughAndChoke, AreReportedOnceTheNextWindowIsNoTalk) {
  const auto onset = scores({{0, 0.08f}, {39, 0.28f}, {41, 0.29f}, {37, 0.15f}});
  const auto talk = scores({{0, 0.99f}});
  auto classified = [](Rig& r, const std::vector<float>& s) {
    r.loud();
    r.script->set(s);
    r.step();
  };
  auto quiet = [](Rig& r) {
    r.silent();
    r.step();
  };
  const struct {
    const char* name;
    std::function<void(Rig&)> next;
    bool reported;
    bool with_the_values_heard;  // silence reports what the window that heard the sound measured
  } cases[] = {
      {"talk, then silence",
       [&](Rig& r) {
         for (int i = 0; i < 6; ++i) classified(r, talk);
         for (int i = 0; i < 20; ++i) quiet(r);
       },
       false, false},
      {"silence", [&](Rig& r) { quiet(r); }, true, true},
      {"a loud window the model does not know", [&](Rig& r) { classified(r, kNothing); }, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> coughs, chokes;
    Rig rig{{.on_cough_callback = [&](double p, double, const std::string&) { coughs.push_back(p); },
             .on_choke_callback = [&](double p, double, const std::string&) { chokes.push_back(p); }}};
    classified(rig, onset);
    const double cough_heard = rig.det->cough_probability(), choke_heard = rig.det->choke_probability();
    ASSERT_GE(cough_heard, 0.25);
    ASSERT_GE(choke_heard, 0.2);
    EXPECT_TRUE(coughs.empty() && chokes.empty());
    c.next(rig);
    if (!c.reported) {
      EXPECT_TRUE(coughs.empty());
      EXPECT_TRUE(chokes.empty());
      continue;
    }
    ASSERT_EQ(coughs.size(), 1u);
    ASSERT_EQ(chokes.size(), 1u);
    if (c.with_the_values_heard) {
      EXPECT_EQ(coughs[0], cough_heard);
      EXPECT_EQ(chokes[0], choke_heard);
    }
  }
}

TEST_F(Decisions, BoundedHistoriesAndTheStatusEvents) {
  auto whimper_fast = [&] {  // one whimper every 1.75 s
    classified(kWhimper, 0.04);
    classified(kWhimper, 0.5);
    classified(kNothing, 1.21);
  };
  for (int i = 0; i < 34; ++i) whimper_fast();
  EXPECT_EQ(rig.det->whimper_history().size(), 30u);
  EXPECT_EQ(rig.det->get_status()["recent_whimpers_60s"], 30);  // 34 within the last minute, 30 kept
  for (int i = 0; i < 11; ++i) whimper_fast();
  const auto events = rig.det->acoustic_event_log();
  EXPECT_EQ(events.size(), 40u);
  const Record status = rig.det->get_status();
  ASSERT_EQ(status["acoustic_events"].size(), 5u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(status["acoustic_events"][i], events[35 + i]);
}
