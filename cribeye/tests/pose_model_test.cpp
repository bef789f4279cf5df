// The LibTorch pose-model loader on TorchScript modules made here.
#include "tracker_fixture.hpp"

#include <gtest/gtest.h>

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
