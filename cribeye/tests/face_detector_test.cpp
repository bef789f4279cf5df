// The YuNet face detector with a generated YuNet-shaped model (and the real model when present).
#include "tracker_fixture.hpp"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <atomic>
#include <thread>
#include <vector>

using namespace somnara;
using namespace somnara::cribeye_test;

namespace {

// A dark picture with one bright 24 x 24 square on the 8-pixel grid: the generated model's "face".
cv::Mat picture_with_face(cv::Size size, cv::Point top_left) {
  cv::Mat img(size, CV_8UC3, cv::Scalar(20, 20, 20));
  cv::rectangle(img, cv::Rect(top_left, cv::Size(24, 24)), cv::Scalar(255, 255, 255), cv::FILLED);
  return img;
}

}  // namespace

TEST(FaceDetector, PriorCountFollowsTheDecoder) {
  // Row counts of the real 2022 network at these sizes.
  EXPECT_EQ(yunet_prior_count({160, 120}), 1076u);
  EXPECT_EQ(yunet_prior_count({1280, 720}), 52820u);
  EXPECT_EQ(yunet_prior_count({320, 240}), 4385u);
}

TEST(FaceDetector, FindsTheOneFaceAtAnyInputSize) {
  auto det = load_yunet_face_detector(data_file("tiny_yunet.onnx"), {320, 240}, 0.38f, 0.3f);
  struct Case {
    cv::Size size;
    cv::Point at;
  } cases[] = {{{320, 240}, {80, 96}}, {{640, 360}, {400, 200}}, {{320, 240}, {200, 40}}};
  for (const auto& c : cases) {
    const cv::Mat faces = det->detect(picture_with_face(c.size, c.at));
    ASSERT_EQ(faces.rows, 1) << c.size;
    ASSERT_EQ(faces.cols, 15);
    EXPECT_FLOAT_EQ(faces.at<float>(0, 0), static_cast<float>(c.at.x));
    EXPECT_FLOAT_EQ(faces.at<float>(0, 1), static_cast<float>(c.at.y));
    EXPECT_FLOAT_EQ(faces.at<float>(0, 2), 24.0f);
    EXPECT_FLOAT_EQ(faces.at<float>(0, 3), 24.0f);
    EXPECT_GT(faces.at<float>(0, 14), 0.99f);
  }
  EXPECT_EQ(det->detect(cv::Mat(240, 320, CV_8UC3, cv::Scalar(20, 20, 20))).rows, 0);
}

// The frame's passes search from several threads at once, each picture at its own size; the detector
// makes its working copies as they are needed. Every search must see its own picture only.
TEST(FaceDetector, SearchesFromSeveralThreadsAtOnceEachFindTheirOwnFace) {
  auto det = load_yunet_face_detector(data_file("tiny_yunet.onnx"), {320, 240}, 0.38f, 0.3f);
  ASSERT_TRUE(det->concurrent_detect());
  struct Case {
    cv::Size size;
    cv::Point at;
  };
  const std::vector<Case> cases = {{{320, 240}, {80, 96}}, {{640, 360}, {400, 200}}, {{360, 640}, {160, 480}},
                                   {{320, 240}, {200, 40}}, {{640, 360}, {24, 304}}};
  std::atomic<int> wrong{0}, done{0};
  std::vector<std::thread> threads;
  for (size_t t = 0; t < cases.size(); ++t)
    threads.emplace_back([&, t] {
      const Case& c = cases[t];
      const cv::Mat picture = picture_with_face(c.size, c.at);
      for (int i = 0; i < 20; ++i) {
        const cv::Mat faces = det->detect(picture);
        if (faces.rows != 1 || faces.at<float>(0, 0) != static_cast<float>(c.at.x) ||
            faces.at<float>(0, 1) != static_cast<float>(c.at.y))
          ++wrong;
        ++done;
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(done.load(), static_cast<int>(cases.size()) * 20);
  EXPECT_EQ(wrong.load(), 0);
}

TEST(FaceDetector, RefusesAModelWhoseOutputsDoNotFit) {
  try {
    load_yunet_face_detector(data_file("tiny_yunet_short.onnx"), {320, 240}, 0.38f, 0.3f);
    FAIL() << "a model with too few rows was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("\"loc\""), std::string::npos) << e.what();
  }
  somnara::testing::TempDir d;
  d.write("junk.onnx", "not a network");
  EXPECT_THROW(load_yunet_face_detector(d / "junk.onnx", {320, 240}, 0.38f, 0.3f), std::runtime_error);
  EXPECT_THROW(load_yunet_face_detector(d / "absent.onnx", {320, 240}, 0.38f, 0.3f), std::runtime_error);
}

TEST(FaceDetector, RealModelPassesTheCheck) {
  const fs::path model = shared_file("models/face_detection_yunet_2022.onnx");
  if (!fs::exists(model)) GTEST_SKIP() << "no real face-detector model beside the project";
  auto det = load_yunet_face_detector(model, {1280, 720}, 0.38f, 0.3f);
  for (cv::Size s : {cv::Size(1280, 720), cv::Size(640, 360), cv::Size(720, 1280)}) {
    const cv::Mat faces = det->detect(cv::Mat(s, CV_8UC3, cv::Scalar(128, 128, 128)));
    EXPECT_TRUE(faces.empty() || faces.cols == 15);
  }
}
