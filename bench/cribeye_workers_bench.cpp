// What the tracker's Gemini jobs cost the capture thread on a 1280 x 720 frame: the high-risk
// double-check trigger (frame copy, history pick over 14 entries, airway crop, job start) and the
// tracking-audit trigger when its gate says no and when it starts a job (enhancement and two
// copies), and the cute-moment trigger on a frame dropped at the first gates and on one that
// reaches the saving job. The jobs themselves are not run: the Gemini request, the photo and the
// cloud copy happen on their own thread.
// The frame period at 15 frames a second is 66.7 ms; each result also reports its share of it.
#include "bench_tracker.hpp"

#include "secondlook/gemini_hybrid_verifier.hpp"

#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>

#include <memory>
#include <thread>

using namespace somnara;
using namespace somnara::bench_support;

namespace {

constexpr double kFramePeriodUs = 1e6 / 15.0;

struct Bench {
  explicit Bench(bool ready) : dir("somnara-bench-workers") {
    Record cfg{{"gemini_api_base_url", "http://127.0.0.1:9"}};  // never reached
    if (ready) cfg["gemini_api_key"] = "AIzaSyBenchKey0123456789abcdefghijklmnop";
    verifier = std::make_unique<GeminiHybridVerifier>(cfg, dir.path(), GeminiOptions{.probe_delay_s = 3600});
    VisionRuntime rt;
    rt.pose_loader = [](const fs::path&, const std::string&) { return std::make_unique<NoPose>(); };
    // The job body is dropped: only the capture thread's side is measured.
    rt.start_job = [](std::function<void()>) { return std::thread([] {}); };
    VisionCallbacks cb;
    cb.on_prone_callback = [] {};
    tracker = std::make_unique<VisionTracker>(VisionTrackerSettings{}, dir.path(), cb,
                                              VisionCollaborators{.secondlook = verifier.get()}, std::move(rt));
    frame = cv::Mat(720, 1280, CV_8UC3);
    cv::randu(frame, 0, 120);  // a dim room: the audit's night enhancement does its full work
    for (int i = 0; i < 14; ++i) {
      FrameContext c;
      c.frame = frame;
      c.now_t = tracker->clock().now() - 7.0 + 0.5 * i;
      tracker->stage_caches(c);
    }
    tracker->last_face_box.set(std::array<int, 4>{600, 300, 700, 400});
  }
  BenchDir dir;
  std::unique_ptr<GeminiHybridVerifier> verifier;
  std::unique_ptr<VisionTracker> tracker;
  cv::Mat frame;
};

void report(benchmark::State& state) {
  // seconds per iteration / (period / 1e8) = percent of the frame period
  state.counters["share_of_frame_pct"] = benchmark::Counter(
      kFramePeriodUs / 1e8, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_DoubleCheckTrigger(benchmark::State& state) {
  Bench b(true);
  for (auto _ : state) {
    b.tracker->_trigger_high_risk_double_check(b.frame, "prone", "Bé nằm sấp", b.tracker->callbacks().on_prone_callback);
    state.PauseTiming();
    b.tracker->set_alert_verification_pending("prone", false);
    state.ResumeTiming();
  }
  report(state);
}
BENCHMARK(BM_DoubleCheckTrigger)->Unit(benchmark::kMicrosecond);

void BM_AuditTriggerGateSaysNo(benchmark::State& state) {
  Bench b(false);  // no key: the gate answers no at once
  for (auto _ : state) b.tracker->_maybe_trigger_tracking_audit(b.frame, b.frame, 720, 1280);
  report(state);
}
BENCHMARK(BM_AuditTriggerGateSaysNo)->Unit(benchmark::kMicrosecond);

void BM_AuditTriggerStartsAJob(benchmark::State& state) {
  Bench b(true);
  for (auto _ : state) {
    b.tracker->_maybe_trigger_tracking_audit(b.frame, b.frame, 720, 1280);
    state.PauseTiming();
    b.tracker->pending_tracking_audit = false;
    state.ResumeTiming();
  }
  report(state);
}
BENCHMARK(BM_AuditTriggerStartsAJob)->Unit(benchmark::kMicrosecond);

// The moment trigger's face record: a 60 px face in the middle of the crib zone, and one whose
// score is too low, dropped by the first gates before any image work.
BabyFaceInfo moment_face(double conf) {
  BabyFaceInfo f;
  f.bbox = {600, 300, 60, 60};
  f.conf = conf;
  f.landmarks = {{618, 320}, {642, 320}, {630, 330}, {622, 342}, {638, 342}};
  return f;
}

void BM_MomentTriggerDroppedEarly(benchmark::State& state) {
  Bench b(false);
  const std::optional<BabyFaceInfo> face = moment_face(0.5);
  for (auto _ : state) b.tracker->_trigger_cute_moment_capture(b.frame, face);
  report(state);
}
BENCHMARK(BM_MomentTriggerDroppedEarly)->Unit(benchmark::kMicrosecond);

// A face that passes every gate: the 896 x 720 crop copy, its brightening (the dim room), the
// Laplacian, the thumbnail compared with five kept ones, and the job start.
void BM_MomentTriggerStartsAJob(benchmark::State& state) {
  Bench b(false);
  for (int i = 0; i < 5; ++i) {
    cv::Mat thumb(64, 64, CV_8UC1);
    cv::randu(thumb, 0, 255);  // unlike the frame: no near-duplicate, so the job starts
    b.tracker->moment_memory.recent_crops.push_back(thumb);
  }
  const std::optional<BabyFaceInfo> face = moment_face(0.9);
  b.tracker->last_moment_time = 0.0;  // the capture interval has run out
  b.tracker->_trigger_cute_moment_capture(b.frame, face);
  if (!b.tracker->pending_moment_eval.load()) {
    state.SkipWithError("the frame did not reach the saving job");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    b.tracker->pending_moment_eval = false;  // the dropped job body never clears it
    b.tracker->last_moment_time = 0.0;
    state.ResumeTiming();
    b.tracker->_trigger_cute_moment_capture(b.frame, face);
  }
  report(state);
}
BENCHMARK(BM_MomentTriggerStartsAJob)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
