// The frame pipeline's own work per 1280 x 720 frame, with the networks replaced by canned outputs:
// an empty crib, an adult in the room, a lost baby, a baby lying face down on the pose-model path
// (pose, covered-face, crib-edge, motion, breathing, activity and track steps, skeleton and box
// drawn), a baby seen only by its face, an audited box standing in, one breathing update on a full
// window, and the decoding of a full-size pose output alone. Every frame ends with the crib zone
// drawn.
// The frame period at 15 frames a second is 66.7 ms; the goal for this work is at most 10 % of it.
#include "app/host_config.hpp"
#include "bench_tracker.hpp"
#include "source_dir.hpp"

#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>

using namespace somnara;

namespace {

constexpr int64_t kCandidates = 4725;  // 60 x 60 + 30 x 30 + 15 x 15 cells of a 480 input

// A realistic output: every candidate scored low, two persons with a few near copies above the floor.
PoseOutput canned_output(bool with_person) {
  PoseOutput out{{1, 56, kCandidates}, std::vector<float>(56 * kCandidates)};
  cv::RNG rng(7);
  for (int64_t i = 0; i < kCandidates; ++i) {
    for (int r = 0; r < 4; ++r) out.data[r * kCandidates + i] = rng.uniform(0.0f, 480.0f);
    out.data[4 * kCandidates + i] = rng.uniform(0.0f, 0.1f);
    for (int r = 5; r < 56; ++r) out.data[r * kCandidates + i] = rng.uniform(0.0f, 1.0f);
  }
  if (!with_person) return out;
  const float persons[2][4] = {{120, 240, 110, 230}, {300, 240, 80, 60}};  // an adult, a small body
  for (int p = 0; p < 2; ++p)
    for (int copy = 0; copy < 4; ++copy) {
      const int64_t i = 100 + p * 50 + copy;
      out.data[0 * kCandidates + i] = persons[p][0] + copy;
      out.data[1 * kCandidates + i] = persons[p][1];
      out.data[2 * kCandidates + i] = persons[p][2];
      out.data[3 * kCandidates + i] = persons[p][3];
      out.data[4 * kCandidates + i] = 0.9f - 0.05f * copy;
    }
  return out;
}

// One baby-sized person in the middle of the crib, face down: shoulders and limbs seen, nose and
// eyes not; keypoints spread over its box.
PoseOutput canned_prone_infant() {
  PoseOutput out = canned_output(false);
  const int64_t i = 200;
  const float cx = 240, cy = 240, bw = 70, bh = 50;
  const float v[5] = {cx, cy, bw, bh, 0.9f};
  for (int r = 0; r < 5; ++r) out.data[r * kCandidates + i] = v[r];
  for (int k = 0; k < kKeypointCount; ++k) {
    out.data[(5 + 3 * k) * kCandidates + i] = cx - bw / 2 + bw * static_cast<float>(k) / 16;
    out.data[(6 + 3 * k) * kCandidates + i] = cy - bh / 2 + bh * static_cast<float>(k % 5) / 4;
    out.data[(7 + 3 * k) * kCandidates + i] = k <= kRightEye ? 0.05f : k == kLeftShoulder || k == kRightShoulder ? 0.9f : 0.6f;
  }
  return out;
}

class CannedPose final : public PoseModel {
 public:
  explicit CannedPose(std::shared_ptr<PoseOutput> out) : out_(std::move(out)) {}
  PoseOutput forward(const cv::Mat&) override { return *out_; }

 private:
  std::shared_ptr<PoseOutput> out_;
};

// Two rows per pass that the skin test drops on a grey frame.
class CannedFaces final : public FaceDetector {
 public:
  cv::Mat detect(const cv::Mat&) override {
    cv::Mat rows(2, 15, CV_32F, cv::Scalar(0));
    for (int r = 0; r < 2; ++r) {
      rows.at<float>(r, 0) = 100.0f + 120 * r;
      rows.at<float>(r, 1) = 80.0f;
      rows.at<float>(r, 2) = rows.at<float>(r, 3) = 40.0f;
      rows.at<float>(r, 14) = 0.6f;
    }
    return rows;
  }
};

struct Rig {
  explicit Rig(bool with_person) : Rig(canned_output(with_person)) {}
  explicit Rig(PoseOutput canned) : out(std::make_shared<PoseOutput>(std::move(canned))) {
    std::filesystem::create_directories(dir.path() / "models");
    std::ofstream(dir.path() / "models" / "face_detection_yunet.onnx") << "stand-in";
    VisionRuntime rt;
    rt.pose_loader = [o = out](const std::filesystem::path&, const std::string&) {
      return std::make_unique<CannedPose>(o);
    };
    rt.face_loader = [](const std::filesystem::path&, cv::Size) { return std::make_unique<CannedFaces>(); };
    tracker = std::make_unique<VisionTracker>(VisionTrackerSettings{}, dir.path(), VisionCallbacks{},
                                              VisionCollaborators{}, std::move(rt));
  }
  bench_support::BenchDir dir{"somnara-bench"};
  std::shared_ptr<PoseOutput> out;
  std::unique_ptr<VisionTracker> tracker;
};

cv::Mat grey_frame(int v) { return cv::Mat(720, 1280, CV_8UC3, cv::Scalar(v, v, v)); }

void run(benchmark::State& state, bool with_person, int grey) {
  Rig rig(with_person);
  const cv::Mat frame = grey_frame(grey);
  for (auto _ : state) benchmark::DoNotOptimize(rig.tracker->_process_frame(frame));
}

}  // namespace

static void BM_PipelineEmptyCrib(benchmark::State& state) { run(state, true, 3); }
BENCHMARK(BM_PipelineEmptyCrib)->Unit(benchmark::kMillisecond);

static void BM_PipelineAdultPresent(benchmark::State& state) { run(state, true, 120); }
BENCHMARK(BM_PipelineAdultPresent)->Unit(benchmark::kMillisecond);

static void BM_PipelineLostBaby(benchmark::State& state) { run(state, false, 120); }
BENCHMARK(BM_PipelineLostBaby)->Unit(benchmark::kMillisecond);

static void BM_PipelineProneInfant(benchmark::State& state) {
  Rig rig(canned_prone_infant());
  rig.tracker->show_skeleton = true;
  rig.tracker->show_baby_box = true;
  const cv::Mat frame = grey_frame(120);
  for (auto _ : state) benchmark::DoNotOptimize(rig.tracker->_process_frame(frame));
  if (rig.tracker->prone_frame_count.load() == 0) state.SkipWithError("the baby was not on the pose-model path");
}
BENCHMARK(BM_PipelineProneInfant)->Unit(benchmark::kMillisecond);

// A full 8 s window of chest readings breathing at 25 frames a breath, ending just before `now`, on
// a chest that does not move otherwise (its movement, on a flat grey, not measured).
static void fill_breathing_window(VisionTracker& t, double now) {
  t.chest_history.clear();
  t.chest_motion.clear();
  for (int i = 0; i < 119; ++i) {
    t.chest_history.emplace_back(now - 8.0 + i * 8.0 / 119, 120.0 + 2.0 * std::sin(2 * 3.14159265 * i / 25.0));
    t.chest_motion.push_back({now - 8.0 + i * 8.0 / 119, 0.0, 0.0, 0.0});  // a movement not measured
  }
  t.smoothed_motion = 0.0;
}

// One breathing update with a full 8 s window at 15 samples a second: the chest sample, the
// band-pass (design and zero-phase filtering) and the autocorrelation, ending in a found period.
static void BM_UpdateBreathingFullWindow(benchmark::State& state) {
  Rig rig(false);
  VisionTracker& t = *rig.tracker;
  const cv::Mat frame = grey_frame(120);
  const std::array<int, 4> chest = {600, 300, 680, 380};
  double now = 1'800'000'000.0;
  for (auto _ : state) {
    state.PauseTiming();
    fill_breathing_window(t, now);
    state.ResumeTiming();
    t._update_breathing(frame, now, chest);
  }
  if (t.breathing_status.get() != "Thở đều (Bình thường)") state.SkipWithError("no breath period was found");
}
BENCHMARK(BM_UpdateBreathingFullWindow)->Unit(benchmark::kMicrosecond);

// The same with a chest region that moved by a pixel since the frame before (the keypoints wander):
// the earlier region is sampled once more on this frame.
static void BM_UpdateBreathingMovedRegion(benchmark::State& state) {
  Rig rig(false);
  VisionTracker& t = *rig.tracker;
  const cv::Mat frame = grey_frame(120);
  double now = 1'800'000'000.0;
  int shift = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fill_breathing_window(t, now);
    shift = 1 - shift;
    state.ResumeTiming();
    t._update_breathing(frame, now, std::array<int, 4>{600 + shift, 300, 680 + shift, 380});
  }
  if (t.breathing_status.get() != "Thở đều (Bình thường)") state.SkipWithError("no breath period was found");
}
BENCHMARK(BM_UpdateBreathingMovedRegion)->Unit(benchmark::kMicrosecond);

// The same on a textured chest that rises and falls by a pixel between frames: the chest's picture is
// aligned with its reference (the movement), and the grey level and both directions of the movement
// are analysed over full windows.
static void BM_UpdateBreathingTexturedChest(benchmark::State& state) {
  Rig rig(false);
  VisionTracker& t = *rig.tracker;
  cv::Mat chest(720, 1280, CV_8UC3, cv::Scalar::all(120));
  cv::RNG rng(3);
  for (int i = 0; i < 400; ++i)
    cv::circle(chest, cv::Point(rng.uniform(560, 720), rng.uniform(260, 420)), rng.uniform(2, 8),
               cv::Scalar::all(rng.uniform(60, 200)), cv::FILLED, cv::LINE_AA);
  cv::Mat lifted;
  const cv::Mat lift = (cv::Mat_<double>(2, 3) << 1, 0, 0, 0, 1, -1);
  cv::warpAffine(chest, lifted, lift, chest.size());
  const std::array<int, 4> region = {600, 300, 680, 380};
  double now = 1'800'000'000.0;
  int frame = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fill_breathing_window(t, now);
    t.chest_motion.clear();
    for (int i = 0; i < 119; ++i)
      t.chest_motion.push_back({now - 8.0 + i * 8.0 / 119, 0.0, std::sin(2 * 3.14159265 * i / 25.0), 1.0});
    frame = 1 - frame;
    state.ResumeTiming();
    t._update_breathing(frame ? lifted : chest, now, region);
  }
  if (t.breathing_status.get() != "Thở đều (Bình thường)") state.SkipWithError("no breath period was found");
}
BENCHMARK(BM_UpdateBreathingTexturedChest)->Unit(benchmark::kMicrosecond);

// A swaddled baby that shows only its face: the face search finds it (upright pass only), the pose
// network finds nobody; the face-only path with motion, breathing and the overlays.
class OneBabyFace final : public FaceDetector {
 public:
  cv::Mat detect(const cv::Mat& img) override {
    cv::Mat row(1, 15, CV_32F, cv::Scalar(0));
    if (img.cols < img.rows) return cv::Mat();
    // Half-size pixels: the face at (600, 300), 60 x 60 in the frame, with five landmarks.
    const float v[15] = {300, 150, 30, 30, 307, 160, 323, 160, 315, 167, 309, 174, 321, 174, 0.9f};
    for (int i = 0; i < 15; ++i) row.at<float>(0, i) = v[i];
    return row;
  }
};

static void BM_PipelineFaceOnly(benchmark::State& state) {
  Rig rig(false);
  rig.tracker->show_baby_box = true;
  // The face search loads its detector from the installation folder; swap in the canned face.
  VisionRuntime rt;
  rt.pose_loader = [o = rig.out](const std::filesystem::path&, const std::string&) {
    return std::make_unique<CannedPose>(o);
  };
  rt.face_loader = [](const std::filesystem::path&, cv::Size) { return std::make_unique<OneBabyFace>(); };
  VisionTracker t(VisionTrackerSettings{}, rig.dir.path(), VisionCallbacks{}, VisionCollaborators{}, std::move(rt));
  t.show_baby_box = true;
  cv::Mat frame = grey_frame(120);
  frame(cv::Rect(600, 300, 60, 60)).setTo(cv::Scalar(160, 180, 220));
  for (auto _ : state) benchmark::DoNotOptimize(t._process_frame(frame));
  if (t.baby_stable_frames.load() == 0) state.SkipWithError("the baby was not on the face-only path");
}
BENCHMARK(BM_PipelineFaceOnly)->Unit(benchmark::kMillisecond);

// An audited box standing in for the detectors: track, texts, breathing on the middle of the box,
// the box and the crib zone drawn.
static void BM_PipelineGeminiAnchor(benchmark::State& state) {
  Rig rig(false);
  rig.tracker->show_baby_box = true;
  rig.tracker->gemini_anchor.set(GeminiAnchor{{500, 280, 700, 460}, 4e9, "Nằm ngửa an toàn"});
  const cv::Mat frame = grey_frame(120);
  for (auto _ : state) benchmark::DoNotOptimize(rig.tracker->_process_frame(frame));
  if (rig.tracker->baby_status.get() != "Đang ngủ ngoan (AI Đồng bộ)") state.SkipWithError("not on the anchor path");
}
BENCHMARK(BM_PipelineGeminiAnchor)->Unit(benchmark::kMillisecond);

static void BM_PoseDecodeAlone(benchmark::State& state) {
  const PoseOutput out = canned_output(true);
  const Letterbox lb{0.375, 0, 105};
  for (auto _ : state) benchmark::DoNotOptimize(decode_pose_output(out.shape, out.data, lb, 1280, 720));
}
BENCHMARK(BM_PoseDecodeAlone)->Unit(benchmark::kMillisecond);

// The shipped default pose network itself on one letterboxed 1280 x 720 frame (at the input size
// the host gives it), to set beside the pipeline's own work above.
static void BM_DefaultPoseNetwork(benchmark::State& state) {
  const std::filesystem::path file = std::filesystem::path(bench_source_dir()) / "models" / app::kDefaultPoseNetwork;
  std::unique_ptr<PoseModel> model;
  try {
    model = load_torchscript_pose_model(file, "cpu");
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  if (!model) {
    state.SkipWithError("pose network not loadable");
    return;
  }
  // A real photograph of a person when the machine has one (the network's work depends on what it
  // sees), else the grey frame.
  cv::Mat photo = cv::imread("/usr/share/doc/opencv-doc/examples/data/messi5.jpg", cv::IMREAD_COLOR);
  if (photo.empty()) photo = grey_frame(120);
  cv::resize(photo, photo, cv::Size(1280, 720));
  Letterbox lb{};
  const cv::Mat blob = letterbox_blob(photo, app::kDefaultPoseNetworkInput, lb);
  // The first calls profile and optimise the network's graph (seconds, once per start of the host):
  // not part of the steady cost per frame.
  for (int i = 0; i < 3; ++i) model->forward(blob);
  for (auto _ : state) benchmark::DoNotOptimize(model->forward(blob));
}
BENCHMARK(BM_DefaultPoseNetwork)->Unit(benchmark::kMillisecond)->MinTime(3.0);

BENCHMARK_MAIN();
