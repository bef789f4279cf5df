// The LibTorch pose-model loader on TorchScript modules made here.
#include "tracker_fixture.hpp"

#include <gtest/gtest.h>

#include "testing/torchscript.hpp"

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
