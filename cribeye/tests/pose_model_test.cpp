// The LibTorch pose-model loader on TorchScript modules made here.
#include "tracker_fixture.hpp"

#include <gtest/gtest.h>

#include "testing/scoped_env.hpp"
#include "testing/torchscript.hpp"

#include <opencv2/imgcodecs.hpp>

using namespace somnara;
using namespace somnara::cribeye_test;

namespace {

// Saves a module whose forward has the given body (TorchScript), taking one tensor x.
void save_module(const fs::path& file, const std::string& body) {
  somnara::testing::save_torchscript_module(file, "PoseNet", "def forward(self, x):\n" + body);
}

cv::Mat blob(int h, int w, float value) {
  const int sizes[4] = {1, 3, h, w};
  return cv::Mat(4, sizes, CV_32F, cv::Scalar(value));
}

}  // namespace

TEST(PoseModel, RunsATorchScriptModelAndReturnsItsTensor) {
  somnara::testing::TempDir d;
  struct Case {
    const char* name;
    const char* body;
  } cases[] = {
      {"one tensor", "    return torch.ones(1, 56, 6) * x.mean() + x.size(3)\n"},
      {"tuple, first item", "    return (torch.ones(1, 56, 6) * x.mean() + x.size(3), [x])\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    save_module(d / "pose.pt", c.body);
    auto model = load_torchscript_pose_model(d / "pose.pt", "cpu");
    const PoseOutput out = model->forward(blob(32, 48, 0.5f));
    EXPECT_EQ(out.shape, (std::vector<int64_t>{1, 56, 6}));
    ASSERT_EQ(out.data.size(), 56u * 6u);
    for (float v : out.data) EXPECT_FLOAT_EQ(v, 48.5f);
  }
}

TEST(PoseModel, LoaderAndInputErrors) {
  somnara::testing::TempDir d;
  d.write("junk.pt", "not a model");
  EXPECT_THROW(load_torchscript_pose_model(d / "junk.pt", "cpu"), std::runtime_error);
  EXPECT_THROW(load_torchscript_pose_model(d / "absent.pt", "cpu"), std::runtime_error);
  save_module(d / "pose.pt", "    return x\n");
  auto model = load_torchscript_pose_model(d / "pose.pt", "cpu");
  EXPECT_THROW(model->forward(cv::Mat(4, 4, CV_32F)), std::invalid_argument);
  save_module(d / "bad.pt", "    return x.view(7, -1, 5)\n");
  EXPECT_THROW(load_torchscript_pose_model(d / "bad.pt", "cpu")->forward(blob(2, 2, 1.0f)), std::runtime_error);
}

TEST(PoseModel, TrackerLoadsItThroughTheRealLoader) {
  somnara::testing::TempDir home;
  fs::create_directories(home / "models");
  save_module(home / "models" / "yolov8n-pose.pt", "    return torch.zeros(1, 56, 3)\n");
  VisionTracker t({.width = 320, .height = 240}, home.path());
  ASSERT_NE(t.model(), nullptr);
  const int sizes[4] = {1, 3, 64, 64};
  EXPECT_EQ(t.model()->forward(cv::Mat(4, sizes, CV_32F, cv::Scalar(0))).shape, (std::vector<int64_t>{1, 56, 3}));
}

TEST(PoseModel, MissingFileFailsTheTrackerAfterTheLoadingLine) {
  somnara::testing::TempDir home;
  somnara::testing::LogCapture log;
  EXPECT_THROW(VisionTracker({}, home.path()), std::runtime_error);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[VisionTracker] Loading YOLOv8-pose from " +
                                                  (home.path() / "yolov8n-pose.pt").string() + " on CPU..."});
}

TEST(PoseModel, TrackerDecodesTheNetworkOutputIntoFramePersons) {
  somnara::testing::TempDir home;
  fs::create_directories(home / "models");
  // Candidates in 480 x 480 input pixels (centre, size, score, then keypoints): a person, one at
  // 0.17, a near copy of the first, one at 0.18. The network insists on its 480 x 480 input.
  save_module(home / "models" / "yolov8n-pose.pt", R"(    assert x.size(2) == 480 and x.size(3) == 480
    out = torch.zeros(1, 56, 4)
    out[0, 0:5, 0] = torch.tensor([240.0, 240.0, 60.0, 90.0, 0.9])
    out[0, 5:8, 0] = torch.tensor([240.0, 210.0, 0.8])
    out[0, 0:5, 1] = torch.tensor([400.0, 300.0, 40.0, 40.0, 0.17])
    out[0, 0:5, 2] = torch.tensor([241.0, 240.0, 60.0, 90.0, 0.8])
    out[0, 0:5, 3] = torch.tensor([100.0, 200.0, 30.0, 30.0, 0.18])
    return out
)");
  VisionTracker t({}, home.path());
  // 1280 x 720: scale 0.375, 105 px bands top and bottom.
  const PoseResult r = t._run_pose_model(cv::Mat(720, 1280, CV_8UC3, cv::Scalar(50, 60, 70)));
  ASSERT_EQ(r.persons.size(), 2u);
  const std::array<double, 4> want[2] = {{560, 240, 720, 480}, {100 / 0.375 - 40, 95 / 0.375 - 40, 100 / 0.375 + 40, 95 / 0.375 + 40}};
  for (int i = 0; i < 2; ++i)
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(r.persons[i].box[k], want[i][k], 1e-3) << i << " " << k;
  EXPECT_NEAR(r.persons[0].keypoints[kNose].x, 640, 1e-3);
  EXPECT_NEAR(r.persons[0].keypoints[kNose].y, 280, 1e-3);
  EXPECT_NEAR(r.persons[0].keypoints[kNose].confidence, 0.8, 1e-6);
}

TEST(PoseModel, RealNetworkFindsThePerson) {
  const fs::path model = shared_file("models/person_pose_yolov8_layout.pt");
  if (!fs::exists(model)) GTEST_SKIP() << "no real pose network here";
  if (somnara::testing::built_with_sanitizers()) {
    // LeakSanitizer's exit check crashes on the threads LibTorch leaves after a real inference in
    // this process; the normal build runs this test.
    GTEST_SKIP() << "LibTorch inference in-process is not supported under LeakSanitizer";
  }
  // Photographs of people that Debian ships, with where the network puts the nose in each.
  struct Picture {
    const char* path;
    double nose_x, nose_y;
  } pictures[] = {
      {"/usr/lib/python3/dist-packages/skimage/data/astronaut.png", 222, 123},
      {"/usr/share/doc/opencv-doc/examples/data/messi5.jpg", 247, 115},
  };
  somnara::testing::TempDir home;
  fs::create_directories(home / "models");
  fs::copy_file(model, home / "models" / "yolov8n-pose.pt");
  VisionTracker t({}, home.path());
  int tried = 0;
  for (const Picture& p : pictures) {
    if (!fs::exists(p.path)) continue;
    ++tried;
    const PoseResult r = t._run_pose_model(cv::imread(p.path));
    ASSERT_FALSE(r.persons.empty()) << p.path;
    EXPECT_NEAR(r.persons[0].keypoints[kNose].x, p.nose_x, 25) << p.path;
    EXPECT_NEAR(r.persons[0].keypoints[kNose].y, p.nose_y, 25) << p.path;
  }
  if (tried == 0) GTEST_SKIP() << "no photograph of a person here";
}

// ---- the two-stage network run stage by stage ----------------------------------------------------

namespace {

// The glue of the shipped two-stage export (its scripted forward), as TorchScript source: the
// aten operations its functional calls come down to.
constexpr const char kTwoStageForward[] = R"(
def forward(self, x):
    h = x.size(2)
    w = x.size(3)
    side = max(h, w)
    sq = torch.pad(x, [0, side - w, 0, side - h], "constant", 114.0 / 255.0)
    d = self.det_size
    if side > d:
        inp = torch._upsample_bilinear2d_aa(sq, [d, d], False, None)
    else:
        inp = torch.upsample_bilinear2d(sq, [d, d], False, None)
    cell_scores, cell_boxes = self.det.forward(inp)
    scores, idx = torch.topk(cell_scores, self.top_k)
    b = cell_boxes[idx] * (float(side) / float(d))
    x1 = b[:, 0].clamp(0.0, float(w))
    x2 = b[:, 2].clamp(0.0, float(w))
    y1 = b[:, 1].clamp(0.0, float(h))
    y2 = b[:, 3].clamp(0.0, float(h))
    area = (x2 - x1) * (y2 - y1)
    keep: List[int] = []
    for i in range(self.top_k):
        if float(scores[i]) < self.min_score or len(keep) >= self.max_persons:
            break
        ok = bool(area[i] > 0.0)
        for j in keep:
            iw = (torch.minimum(x2[i], x2[j]) - torch.maximum(x1[i], x1[j])).clamp(min=0.0)
            ih = (torch.minimum(y2[i], y2[j]) - torch.maximum(y1[i], y1[j])).clamp(min=0.0)
            inter = iw * ih
            if float(inter / (area[i] + area[j] - inter)) > self.nms_iou:
                ok = False
            if float(inter) > self.contain * float(area[i]):
                ok = False
        if ok:
            keep.append(i)
    out = torch.zeros([56, self.max_persons], dtype=x.dtype)
    for n in range(len(keep)):
        i = keep[n]
        cx = (x1[i] + x2[i]) * 0.5
        cy = (y1[i] + y2[i]) * 0.5
        cs = torch.maximum(x2[i] - x1[i], y2[i] - y1[i]) * self.crop_scale
        theta = torch.zeros([1, 2, 3], dtype=x.dtype)
        theta[0, 0, 0] = cs / float(w)
        theta[0, 0, 2] = cx * 2.0 / float(w) - 1.0
        theta[0, 1, 1] = cs / float(h)
        theta[0, 1, 2] = cy * 2.0 / float(h) - 1.0
        size = 256 if n < self.thunder_persons else 192
        grid = torch.affine_grid_generator(theta, [1, 3, size, size], False)
        crop = torch.grid_sampler(x, grid, 0, 0, False)
        if n < self.thunder_persons:
            kp = self.pose.forward(crop)
        else:
            kp = self.pose_small.forward(crop)
        px = cx - cs * 0.5 + kp[:, 1] * cs
        py = cy - cs * 0.5 + kp[:, 0] * cs
        out[0, n] = cx
        out[1, n] = cy
        out[2, n] = x2[i] - x1[i]
        out[3, n] = y2[i] - y1[i]
        out[4, n] = scores[i]
        conf = ((kp[:, 2] - self.kp_floor) / (1.0 - self.kp_floor)).clamp(0.0, 1.0)
        out[5:, n] = torch.stack([px, py, conf], 1).reshape(51)
    return out.unsqueeze(0)
)";

// The detector: ten fixed candidates (x1, y1, x2, y2 in the pixels of a 160 x 160 input, given here
// in the 64 x 64 detector's), their scores and sizes a little changed by the picture it is given.
//  A  0.90  (40, 30, 80, 90)     the baby
//  P  0.85  (125, 80, 145, 115)  a person reaching below the picture (rows 100 and on are a band)
//  Q  0.84  (115, 86, 160, 120)  holds 0.83 of P, but only 0.7 of P cut to the picture
//  B  0.80  (20, 20, 110, 100)   a wider box round the baby (holds all of A)
//  C  0.75  (45, 35, 70, 60)     a part of A (dropped: inside a better box)
//  D  0.70  (42, 31, 82, 92)     a near copy of A (dropped: overlap)
//  Z  0.65  (170, 10, 200, 40)   outside the picture (dropped: nothing left once cut to it)
//  E  0.60  (120, 10, 150, 50)   somebody else
//  F  0.25  (5, 5, 25, 25)       under the network's own least score, over the grey picture's 0.18
//  G  0.10  (0, 0, 10, 10)       beyond the best nine looked at
constexpr const char kDetector[] = R"(
def forward(self, x):
    m = x.mean()
    boxes = torch.tensor([[40.0, 30.0, 80.0, 90.0], [125.0, 80.0, 145.0, 115.0], [115.0, 86.0, 160.0, 120.0],
                          [20.0, 20.0, 110.0, 100.0], [45.0, 35.0, 70.0, 60.0], [42.0, 31.0, 82.0, 92.0],
                          [170.0, 10.0, 200.0, 40.0], [120.0, 10.0, 150.0, 50.0], [5.0, 5.0, 25.0, 25.0],
                          [0.0, 0.0, 10.0, 10.0]]) / 2.5
    scores = torch.tensor([0.9, 0.85, 0.84, 0.8, 0.75, 0.7, 0.65, 0.6, 0.25, 0.1])
    order = torch.tensor([3, 8, 0, 5, 9, 1, 7, 2, 4, 6])
    return scores[order] * (0.95 + 0.1 * m), boxes[order] * (1.0 + 0.01 * m)
)";

// Keypoints from the crop's own pixels (y, x, confidence: the three colours' means over 17 bands),
// so that a crop taken elsewhere answers otherwise. The lighter network answers other keypoints, and
// the nose in the crop's middle, seen as much as the crop is blue.
constexpr const char kThunder[] = R"(
def forward(self, x):
    p = torch.adaptive_avg_pool2d(x, [17, 1]).reshape(3, 17)
    return torch.stack([p[0], p[1], p[2]], 1)
)";
constexpr const char kLightning[] = R"(
def forward(self, x):
    p = torch.adaptive_avg_pool2d(x, [17, 1]).reshape(3, 17)
    kp = torch.stack([1.0 - p[0], 0.5 * p[1], p[2] * p[2]], 1)
    kp[0, 0] = 0.5
    kp[0, 1] = 0.5
    kp[0, 2] = x[0, 2].mean()
    return kp
)";

somnara::testing::TorchScriptModule two_stage_module(int64_t thunder_persons) {
  return {.class_name = "TwoStage",
          .source = kTwoStageForward,
          .ints = {{"det_size", 64}, {"thunder_persons", thunder_persons}, {"max_persons", 6}, {"top_k", 9}},
          .floats = {{"min_score", 0.3}, {"crop_scale", 1.1}, {"nms_iou", 0.5}, {"contain", 0.8}, {"kp_floor", 0.1}},
          .submodules = {{.name = "det", .class_name = "Detector", .source = kDetector},
                         {.name = "pose", .class_name = "Thunder", .source = kThunder},
                         {.name = "pose_small", .class_name = "Lightning", .source = kLightning}}};
}

// A picture whose every place looks different, in each colour; or with the blue of every place given.
cv::Mat pattern_blob(int h, int w, std::optional<float> blue = std::nullopt) {
  const int sizes[4] = {1, 3, h, w};
  cv::Mat b(4, sizes, CV_32F);
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        b.ptr<float>(0, c)[y * w + x] =
            c == 2 && blue ? *blue : 0.5f + 0.45f * std::sin(0.11f * x * (c + 1) + 0.07f * y + 1.3f * c);
  return b;
}

std::unique_ptr<PoseModel> load_with(const fs::path& file, const char* stages) {
  somnara::testing::ScopedEnv env("SOMNARA_POSE_STAGES", stages);
  return load_torchscript_pose_model(file, "cpu");
}

// Candidates (output columns) that hold a person, and the largest difference of one column's values
// between two outputs, relative to allclose(atol 1e-4, rtol 1e-5): up to 1 counts as the same.
int persons_in(const PoseOutput& o) {
  int n = 0;
  for (int64_t c = 0; c < o.shape[2]; ++c) n += o.data[4 * o.shape[2] + c] > 0 ? 1 : 0;
  return n;
}
double column_difference(const PoseOutput& a, const PoseOutput& b, int64_t column) {
  double worst = 0;
  for (int64_t r = 0; r < 56; ++r) {
    const float u = a.data[r * a.shape[2] + column], v = b.data[r * b.shape[2] + column];
    worst = std::max(worst, std::abs(u - v) / (1e-4 + 1e-5 * std::abs(u)));
  }
  return worst;
}

}  // namespace

TEST(TwoStagePose, RunFromHereGivesTheModulesOwnOutput) {
  somnara::testing::TempDir d;
  somnara::testing::save_torchscript_module(d / "two_stage.pt", two_stage_module(4));
  const auto module = load_with(d / "two_stage.pt", "module");
  struct Case {
    const char* name;
    int h, w;
    std::optional<double> least_score;
    int persons;
  } cases[] = {
      {"input larger than the detector's", 120, 160, std::nullopt, 5},  // A P Q B E
      {"the grey picture's least score", 120, 160, 0.18, 6},            // and F
      {"input as small as the detector's", 48, 64, std::nullopt, -1},
  };
  for (const char* stages : {"thunder", "at-once,thunder"}) {
    const auto glue = load_with(d / "two_stage.pt", stages);
    EXPECT_NE(glue->runtime_summary().find("two stages run here"), std::string::npos) << glue->runtime_summary();
    EXPECT_EQ(module->runtime_summary().find("two stages"), std::string::npos);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(stages) + ": " + c.name);
      const cv::Mat blob = pattern_blob(c.h, c.w);
      for (PoseModel* m : {module.get(), glue.get()}) EXPECT_TRUE(m->set_least_person_score(c.least_score));
      const PoseOutput want = module->forward(blob), got = glue->forward(blob);
      ASSERT_EQ(got.shape, (std::vector<int64_t>{1, 56, 6}));
      ASSERT_EQ(want.shape, got.shape);
      if (c.persons >= 0) {
        EXPECT_EQ(persons_in(want), c.persons);
      }
      for (int64_t col = 0; col < 6; ++col) EXPECT_LE(column_difference(want, got, col), 1.0) << "column " << col;
    }
  }
}

// A box holding most of a better-scored person's box is read by the lighter network, and kept so
// read where that read puts it under the tracker's repeated-person rule (its nose seen inside the
// better box); every other person as the module reads it, the reads after the first at once with it
// or not.
TEST(TwoStagePose, ABoxRoundABetterOneIsReadWithLightningWhenTheTrackerDropsIt) {
  somnara::testing::TempDir d;
  somnara::testing::save_torchscript_module(d / "two_stage.pt", two_stage_module(4));
  somnara::testing::save_torchscript_module(d / "all_lightning.pt", two_stage_module(0));
  const auto thunder = load_with(d / "two_stage.pt", "module");
  const auto lightning = load_with(d / "all_lightning.pt", "module");
  // Columns: A, P, Q, B, E. The picture's last 20 rows are a band (as a letterbox's). Lightning's
  // nose lies in the middle of B (inside A) and of Q (inside P, below the picture's edge).
  struct Case {
    const char* name;
    const char* stages;
    float blue;  // a blue picture: Lightning sees the noses
    std::optional<cv::Rect2d> picture;
    std::vector<int64_t> light;  // columns read with Lightning
  } cases[] = {
      {"Q holds most of P, B all of A; E is fifth", nullptr, 0.9f, std::nullopt, {2, 3, 4}},
      {"the reads at once", "at-once", 0.9f, std::nullopt, {2, 3, 4}},
      {"cut to the picture, Q holds too little of P", nullptr, 0.9f, cv::Rect2d(0, 0, 160, 100), {3, 4}},
      {"one read after the other", "serial", 0.9f, cv::Rect2d(0, 0, 160, 100), {3, 4}},
      {"no nose seen: read again with Thunder", nullptr, 0.0f, std::nullopt, {4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const cv::Mat blob = pattern_blob(120, 160, c.blue);
    const PoseOutput by_thunder = thunder->forward(blob), by_lightning = lightning->forward(blob);
    const auto glue = load_with(d / "two_stage.pt", c.stages);
    if (c.picture) glue->set_picture_area(*c.picture);
    const PoseOutput got = glue->forward(blob);
    ASSERT_EQ(persons_in(got), 5);
    for (int64_t col = 0; col < 6; ++col) {
      const bool light = std::find(c.light.begin(), c.light.end(), col) != c.light.end();
      EXPECT_LE(column_difference(light ? by_lightning : by_thunder, got, col), 1.0) << "column " << col;
      if (col < 4) {  // E, the fifth, is read with Lightning by both
        EXPECT_GT(column_difference(light ? by_thunder : by_lightning, got, col), 1.0) << "column " << col;
      }
    }
  }
}

TEST(TwoStagePose, AnExportWithoutAllTheStagesRunsItsOwnForward) {
  somnara::testing::TempDir d;
  somnara::testing::TorchScriptModule m = two_stage_module(2);
  m.floats.pop_back();  // no kp_floor
  m.source = "def forward(self, x):\n    return torch.ones([1, 56, 6]) * self.crop_scale\n";
  somnara::testing::save_torchscript_module(d / "other.pt", m);
  const auto model = load_torchscript_pose_model(d / "other.pt", "cpu");
  EXPECT_EQ(model->runtime_summary().find("two stages"), std::string::npos);
  const PoseOutput out = model->forward(pattern_blob(120, 160));
  for (float v : out.data) EXPECT_FLOAT_EQ(v, 1.1f);
}

// The shipped network on pictures recorded from the scene camera (by day and in an infrared camera's
// night look; a baby at 0.3 and 0.6 of the crib, face down, a grown-up beside the crib and one holding
// a baby, an empty crib), each brought to 1280 x 720 and letterboxed to 800 as the monitor does.
// Stage by stage it answers what the module's own forward answers; with the lighter reads, the tracker
// keeps the same persons with the same keypoints, except that it may drop one more box round a kept
// person (Lightning's nose inside that person where Thunder's was not seen).
TEST(TwoStagePose, ShippedNetworkOnRecordedPictures) {
  if (somnara::testing::built_with_sanitizers()) GTEST_SKIP() << "LibTorch inference in-process is not run under LeakSanitizer";
  const fs::path network = somnara::testing::source_dir() / "models" / "nanodet_movenet_two_stage_pose.pt";
  if (!fs::exists(network)) GTEST_SKIP() << "the shipped pose network is not in models/";
  const auto module = load_with(network, "module"), same = load_with(network, "thunder"), lighter = load_with(network, nullptr);
  const auto kept_persons = [](const PoseOutput& o, const Letterbox& lb) {
    return without_repeated_persons(decode_pose_output(o.shape, o.data, lb, 1280, 720)).persons;
  };
  const auto same_person = [](const PosePerson& a, const PosePerson& b) {
    bool same = a.confidence == b.confidence;
    for (int k = 0; k < 4; ++k) same = same && std::abs(a.box[k] - b.box[k]) < 1e-3;
    for (int k = 0; k < kKeypointCount; ++k)
      same = same && std::abs(a.keypoints[k].x - b.keypoints[k].x) < 1e-3 &&
             std::abs(a.keypoints[k].y - b.keypoints[k].y) < 1e-3 &&
             std::abs(a.keypoints[k].confidence - b.keypoints[k].confidence) < 1e-4;
    return same;
  };
  int pictures = 0, light_reads = 0;
  for (const auto& e : fs::directory_iterator(data_file("crib_pictures"))) {
    SCOPED_TRACE(e.path().filename().string());
    const cv::Mat frame = cv::imread(e.path().string(), cv::IMREAD_COLOR);
    ASSERT_EQ(frame.size(), cv::Size(1280, 720));
    ++pictures;
    Letterbox lb;
    const cv::Mat blob = letterbox_blob(frame, 800, lb);
    const std::optional<double> least =
        picture_has_colour(frame) ? std::nullopt : std::optional<double>(kGreyPictureLeastPersonScore);
    for (PoseModel* m : {module.get(), same.get(), lighter.get()}) {
      m->set_least_person_score(least);
      m->set_picture_area({static_cast<double>(lb.pad_x), static_cast<double>(lb.pad_y), 1280 * lb.scale, 720 * lb.scale});
    }
    const PoseOutput want = module->forward(blob), got_same = same->forward(blob), got = lighter->forward(blob);
    ASSERT_EQ(got_same.shape, want.shape);
    ASSERT_EQ(got.shape, want.shape);
    for (int64_t col = 0; col < want.shape[2]; ++col) {
      EXPECT_LE(column_difference(want, got_same, col), 1.0) << "column " << col;
      light_reads += column_difference(want, got, col) > 1.0 ? 1 : 0;
    }
    const std::vector<PosePerson> before = kept_persons(want, lb), after = kept_persons(got, lb);
    for (const PosePerson& p : after)
      EXPECT_TRUE(std::any_of(before.begin(), before.end(), [&](const PosePerson& q) { return same_person(p, q); }));
    for (const PosePerson& q : before) {
      if (std::any_of(after.begin(), after.end(), [&](const PosePerson& p) { return same_person(p, q); })) continue;
      EXPECT_TRUE(std::any_of(after.begin(), after.end(), [&](const PosePerson& p) {
        return p.confidence > q.confidence && holds_most_of(q.box, p.box);
      })) << "a person the tracker kept is gone";
    }
  }
  EXPECT_EQ(pictures, 8);
  EXPECT_GT(light_reads, 0) << "no picture had a box read the lighter way";
}
