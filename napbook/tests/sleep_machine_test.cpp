// The sleep state machine: debounced transitions, activity, sleep stages, closed sleeps, Gemini
// verdicts and the saves of a frame step.
#include "nap_fixture.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <optional>
#include <vector>

using namespace somnara;
using namespace somnara::testing;

namespace {

// One frame of a replay: seconds after the start, the three facts, and the state expected after it.
struct Frame {
  double t;
  bool detected;
  bool moving;
  double score;
  const char* state;
};

// Counts the replacements of one file in a folder (every save renames a finished file into place).
class WriteCounter {
 public:
  WriteCounter(const fs::path& folder, std::string name) : name_(std::move(name)) {
    fd_ = inotify_init1(IN_NONBLOCK);
    inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
  }
  ~WriteCounter() { close(fd_); }
  int take() {
    int n = 0;
    alignas(inotify_event) char buf[8192];
    for (ssize_t len; (len = read(fd_, buf, sizeof buf)) > 0;) {
      for (char* p = buf; p < buf + len;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        if (ev->len && name_ == ev->name) ++n;
        p += sizeof(inotify_event) + ev->len;
      }
    }
    return n;
  }

 private:
  int fd_;
  std::string name_;
};

}  // namespace

TEST_F(NapTest, AFreshTrackerHasNoStateAndCountsNothingUntilTheBabyIsSeen) {
  LogCapture logs;
  NapBook& b = make();
  EXPECT_EQ(b.current_state(), "");
  EXPECT_FALSE(fs::exists(data_file())) << "nothing is written at construction";

  // An hour of frames without the baby (an empty crib, or no picture at all): still no state.
  for (int i = 0; i < 3600; i += 10) frame_at(t0 + i, false, false);
  EXPECT_EQ(b.current_state(), "");
  EXPECT_EQ(b.pending_state(), std::nullopt);
  EXPECT_TRUE(fs::exists(data_file())) << "the periodic save still runs";
  EXPECT_TRUE(stored()["current_state"].is_null());

  // First sighting of a still baby: asleep once the usual wait has passed, dated from the sighting.
  const double seen = t0 + 3600;
  frame_at(seen, true, false, 1);
  EXPECT_EQ(b.current_state(), "");
  EXPECT_EQ(b.pending_state(), std::optional<std::string>("ASLEEP"));
  frame_at(seen + 12, true, false, 1);
  EXPECT_EQ(b.current_state(), "ASLEEP");
  NapBookSnapshot s = b.snapshot();
  EXPECT_EQ(s.state_since, seen);
  EXPECT_EQ(s.total_sleep_today, 0);
  EXPECT_DOUBLE_EQ(s.total_awake_today, 0.0);
  EXPECT_DOUBLE_EQ(s.current_deep_seconds + s.current_rem_seconds, 0.0) << "nothing before the commit";
  EXPECT_EQ(stored()["current_state"], "ASLEEP");

  // Its first wake closes the sleep that was seen, not one made up before it.
  for (double t = seen + 13; t < seen + 300; t += 1) frame_at(t, true, false, 1);
  frame_at(seen + 300, true, true, 20);
  frame_at(seen + 325, true, true, 20);
  EXPECT_EQ(b.current_state(), "AWAKE");
  s = b.snapshot();
  EXPECT_EQ(s.total_sleep_today, 325);
  EXPECT_EQ(logs.count("Kết thúc cữ ngủ: 5.4 phút"), 1u);

  // A moving baby seen first is awake after 6 s; awake time starts with the commit.
  clock->set_wall(t0);
  fs::remove(data_file());
  NapBook& c = make();
  frame_at(t0, true, true, 20);
  frame_at(t0 + 6, true, true, 20);
  EXPECT_EQ(c.current_state(), "AWAKE");
  EXPECT_DOUBLE_EQ(c.snapshot().total_awake_today, 0.0);
  frame_at(t0 + 7, true, true, 20);
  EXPECT_DOUBLE_EQ(c.snapshot().total_awake_today, 1.0);
}

TEST_F(NapTest, AFrameStepCountsAtMostTwoSecondsPerGap) {
  NapBook& b = start_in("ASLEEP", t0 - 1680);
  frame_at(t0 + 10, true, false);  // ten seconds after construction: counts 2 s, cycle minute 28
  NapBookSnapshot s = b.snapshot();
  EXPECT_DOUBLE_EQ(s.current_deep_seconds, 2.0);
  EXPECT_DOUBLE_EQ(s.current_rem_seconds, 0.0);
  frame_at(t0 + 10.5, true, false);
  EXPECT_DOUBLE_EQ(b.snapshot().current_deep_seconds, 2.5);
  frame_at(t0 + 9, true, false);  // a clock stepped back counts nothing
  EXPECT_DOUBLE_EQ(b.snapshot().current_deep_seconds, 2.5);
}

TEST_F(NapTest, TransitionsWaitTheirDebounceTime) {
  const double S = t0 - 600;  // the restored state began ten minutes ago
  struct Case {
    const char* name;
    const char* start;
    std::vector<Frame> frames;
  };
  const std::vector<Case> cases = {
      {"asleep to awake after 25 s",
       "ASLEEP",
       {{0, true, true, 20, "ASLEEP"}, {24, true, true, 20, "ASLEEP"}, {25, true, true, 20, "AWAKE"}}},
      {"asleep to out after 25 s",
       "ASLEEP",
       {{0, false, false, 0, "ASLEEP"}, {24.9, false, false, 0, "ASLEEP"}, {25, false, false, 0, "OUT"}}},
      {"awake to asleep after 12 s with a low score",
       "AWAKE",
       {{0, true, false, 1, "AWAKE"}, {11.9, true, false, 1, "AWAKE"}, {12, true, false, 1, "ASLEEP"}}},
      {"awake to asleep after 18 s otherwise",
       "AWAKE",
       {{0, true, false, 3, "AWAKE"}, {12, true, false, 3, "AWAKE"}, {17.9, true, false, 3, "AWAKE"},
        {18, true, false, 3, "ASLEEP"}}},
      {"the deciding call's score chooses the wait",
       "AWAKE",
       {{0, true, false, 3, "AWAKE"}, {14, true, false, 3, "AWAKE"}, {15, true, false, 2, "ASLEEP"}}},
      {"awake to out and back after 6 s each",
       "AWAKE",
       {{0, false, false, 0, "AWAKE"}, {5.9, false, false, 0, "AWAKE"}, {6, false, false, 0, "OUT"},
        {7, true, true, 8, "OUT"}, {12.9, true, true, 8, "OUT"}, {13, true, true, 8, "AWAKE"}}},
      {"a changed candidate restarts the wait",
       "AWAKE",
       {{0, true, false, 1, "AWAKE"}, {10, false, false, 0, "AWAKE"}, {15, false, false, 0, "AWAKE"},
        {16, false, false, 0, "OUT"}}},
      {"a still frame cancels a waking",
       "ASLEEP",
       {{0, true, true, 20, "ASLEEP"}, {1, true, false, 0, "ASLEEP"}, {2, true, false, 0, "ASLEEP"},
        {3, true, false, 0, "ASLEEP"}, {4, true, false, 0, "ASLEEP"},  // activity 20 %: the waking ends
        {25, true, true, 20, "ASLEEP"}, {49.9, true, true, 20, "ASLEEP"}, {50, true, true, 20, "AWAKE"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock->set_wall(t0);
    start_in(c.start, S);
    for (const Frame& f : c.frames) {
      frame_at(t0 + f.t, f.detected, f.moving, f.score);
      EXPECT_EQ(book->current_state(), f.state) << "at +" << f.t << " s";
    }
  }
  // The new state dates from the first sighting of its candidate.
  clock->set_wall(t0);
  start_in("AWAKE", S);
  frame_at(t0 + 3, true, false, 1);
  frame_at(t0 + 15, true, false, 1);
  EXPECT_EQ(book->current_state(), "ASLEEP");
  EXPECT_EQ(book->snapshot().state_since, t0 + 3);
  EXPECT_EQ(book->pending_state(), std::nullopt);
}

TEST_F(NapTest, ActivityRoundsHalvesToEvenAndALullKeepsAWakingAt25Percent) {
  // M moving frames, then still ones, 0.1 s apart, 200 frames in all: a pending wake survives the
  // lull only while the activity stays at 25 % or more.
  for (int moving : {49, 50}) {
    SCOPED_TRACE(moving);
    clock->set_wall(t0);
    start_in("ASLEEP", t0 - 600);
    for (int i = 0; i < 200; ++i) frame_at(t0 + i * 0.1, true, i < moving, i < moving ? 20.0 : 0.0);
    EXPECT_EQ(book->snapshot().activity_level_pct, moving == 49 ? 24 : 25);
    EXPECT_EQ(book->pending_state(), moving == 49 ? std::nullopt : std::optional<std::string>("AWAKE"));
    EXPECT_EQ(book->current_state(), "ASLEEP");
  }
}

TEST_F(NapTest, AMovingFrameWithAHighScoreWakesBelowTheActivityThreshold) {
  // 73 still frames and 27 (or 26) slightly moving ones bring the activity to 27 %.
  for (bool last_moving : {false, true}) {
    SCOPED_TRACE(last_moving);
    clock->set_wall(t0);
    start_in("ASLEEP", t0 - 600);
    const int moving = last_moving ? 26 : 27;
    for (int i = 0; i < 100; ++i) frame_at(t0 + i * 0.1, true, i >= 100 - moving, 0.0);
    frame_at(t0 + 10, true, last_moving, 15.0);
    EXPECT_EQ(book->snapshot().activity_level_pct, 27);
    EXPECT_EQ(book->pending_state(), last_moving ? std::optional<std::string>("AWAKE") : std::nullopt);
  }
}

TEST_F(NapTest, OnlySleepsOfThreeMinutesBecomeSessions) {
  for (int length : {179, 180}) {
    SCOPED_TRACE(length);
    clock->set_wall(t0);
    LogCapture logs;
    start_in("ASLEEP", t0 - (length - 25));
    frame_at(t0, true, true, 20);
    frame_at(t0 + 25, true, true, 20);  // wakes 25 s later: the sleep lasted `length` seconds
    ASSERT_EQ(book->current_state(), "AWAKE");
    const NapBookSnapshot s = book->snapshot();
    if (length == 179) {
      EXPECT_EQ(s.sessions, Record::array());
      EXPECT_EQ(s.total_sleep_today, 0);
      EXPECT_EQ(s.wake_count_today, 0);
      EXPECT_EQ(logs.count("Kết thúc cữ ngủ"), 0u);
    } else {
      const std::string start = format_local(t0 - 155, "%H:%M"), end = format_local(t0 + 25, "%H:%M");
      EXPECT_EQ(s.sessions, Record::array({Record{{"start", start}, {"end", end}, {"duration_minutes", 3.0},
                                                   {"date", "2026-03-09"}}}));
      EXPECT_EQ(s.total_sleep_today, 180);
      EXPECT_EQ(s.wake_count_today, 1);
      EXPECT_TRUE(logs.contains("[NapBook] 💤 Kết thúc cữ ngủ: 3.0 phút (" + start + " - " + end + ")."));
      EXPECT_EQ(stored()["sessions"], s.sessions) << "the commit saves";
    }
  }
}

TEST_F(NapTest, TheSleepCycleSplitsRemAndDeepByMinute) {
  struct Case {
    double minute;
    bool deep;
  };
  for (const Case c : {Case{17.9, false}, Case{18.0, true}, Case{44.0, true}, Case{44.1, false}, Case{50.0, false},
                       Case{68.0, true}}) {
    SCOPED_TRACE(c.minute);
    const double S = t0 - 7200;
    clock->set_wall(t0);
    start_in("ASLEEP", S);
    frame_at(S + c.minute * 60 - 1, true, false);
    const NapBookSnapshot before = book->snapshot();
    frame_at(S + c.minute * 60, true, false);
    const NapBookSnapshot after = book->snapshot();
    EXPECT_DOUBLE_EQ(after.current_deep_seconds - before.current_deep_seconds, c.deep ? 1.0 : 0.0);
    EXPECT_DOUBLE_EQ(after.current_rem_seconds - before.current_rem_seconds, c.deep ? 0.0 : 1.0);
  }
  // Moving frames are REM whatever the minute; twitches count at most once per 20 s.
  clock->set_wall(t0);
  start_in("ASLEEP", t0 - 1800);  // cycle minute 30
  const double deep_before = book->snapshot().current_deep_seconds;
  for (double t : {0.0, 1.0, 10.0, 20.0, 21.0}) frame_at(t0 + t, true, true, 5);
  const NapBookSnapshot s = book->snapshot();
  EXPECT_EQ(s.rem_twitch_count, 2) << "at 0 s and 21 s";
  EXPECT_DOUBLE_EQ(s.current_deep_seconds, deep_before);
  EXPECT_DOUBLE_EQ(s.current_rem_seconds, 0.0 + 1.0 + 2.0 + 2.0 + 1.0);
}

TEST_F(NapTest, OnlyAwakeTimeInViewIsCounted) {
  start_in("AWAKE", t0 - 600);
  frame_at(t0 + 5, true, true, 8);
  frame_at(t0 + 6, true, true, 8);
  frame_at(t0 + 7, false, false);  // out of view: nothing
  EXPECT_DOUBLE_EQ(book->snapshot().total_awake_today, 3.0) << "a 5 s gap counts 2 s, then 1 s";
}

TEST_F(NapTest, GeminiVerdictsSwitchAtOnceAndSteerTheNext45Seconds) {
  LogCapture logs;
  NapBook& b = start_in("ASLEEP", t0 - 1680);  // asleep for 28 minutes
  b.sync_gemini_wake_state(true);
  EXPECT_EQ(b.current_state(), "AWAKE");
  NapBookSnapshot s = b.snapshot();
  EXPECT_EQ(s.state_since, t0);
  EXPECT_EQ(s.sessions.size(), 1u);
  EXPECT_EQ(s.sessions[0]["duration_minutes"], 28.0);
  EXPECT_EQ(s.wake_count_today, 1);
  EXPECT_TRUE(logs.contains(
      "[NapBook] ☀️ Gemini xác nhận bé đang THỨC TỈNH TÁO -> Bắt đầu đo Cửa Sổ Thức (Wake Window)."));
  EXPECT_EQ(logs.count("Kết thúc cữ ngủ"), 0u) << "the verdict prints its own line only";
  EXPECT_EQ(stored()["current_state"], "AWAKE");

  // Falls asleep again within the verdict's 45 s; any frame that is not still targets AWAKE.
  for (int t = 1; t <= 13; ++t) frame_at(t0 + t, true, false, 1);
  ASSERT_EQ(b.current_state(), "ASLEEP");
  frame_at(t0 + 20, true, false, 5);
  EXPECT_EQ(b.pending_state(), std::optional<std::string>("AWAKE"));
  frame_at(t0 + 21, true, false, 1);
  EXPECT_EQ(b.pending_state(), std::nullopt);
  frame_at(t0 + 45, true, false, 5);  // the verdict has run out: the asleep thresholds again
  EXPECT_EQ(b.pending_state(), std::nullopt);

  // An awake verdict while awake only stores the verdict.
  logs.clear();
  clock->set_wall(t0 + 100);
  start_in("AWAKE", t0 - 600);
  book->sync_gemini_wake_state(true);
  EXPECT_EQ(book->snapshot().state_since, t0 - 600);
  EXPECT_EQ(logs.lines().size(), 0u);

  // An asleep verdict while out of view switches at once.
  clock->set_wall(t0);
  start_in("ASLEEP", t0 - 600);
  for (int t = 0; t <= 25; t += 5) frame_at(t0 + t, false, false);
  ASSERT_EQ(book->current_state(), "OUT");
  book->sync_gemini_wake_state(false);
  EXPECT_EQ(book->current_state(), "ASLEEP");
  EXPECT_EQ(book->snapshot().state_since, t0 + 25);
  EXPECT_TRUE(logs.contains("[NapBook] 😴 Gemini xác nhận bé đang NGỦ NGOAN -> Chuyển sang cữ ngủ (ASLEEP)."));

  // A book that has not seen the baby takes either verdict at once: the audit saw the baby.
  for (bool awake : {true, false}) {
    clock->set_wall(t0);
    fs::remove(data_file());
    make();
    book->sync_gemini_wake_state(awake);
    EXPECT_EQ(book->current_state(), awake ? "AWAKE" : "ASLEEP");
    EXPECT_EQ(book->snapshot().state_since, t0);
    EXPECT_EQ(book->snapshot().sessions, Record::array());
  }
}

TEST_F(NapTest, ACommitOnACallDueForThePeriodicSaveWritesTwice) {
  start_in("ASLEEP", t0 - 600);
  WriteCounter writes(home.path(), "sleep_data.json");
  frame_at(t0, true, false);  // the first frame saves
  EXPECT_EQ(writes.take(), 1);
  frame_at(t0 + 5, false, false);  // out of view from now on
  frame_at(t0 + 29, false, false);
  EXPECT_EQ(writes.take(), 0);
  frame_at(t0 + 30, false, false);  // 25 s after the first out-of-view frame, 30 s after the save
  EXPECT_EQ(book->current_state(), "OUT");
  EXPECT_EQ(writes.take(), 2);
}
