// Night enhancement and JPEG preparation of pictures sent to Gemini.
#include "secondlook/gemini_hybrid_verifier.hpp"

#include "common/imaging.hpp"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

using namespace somnara;

namespace {

// A picture whose grey mean is exactly `level`, with some texture so CLAHE has work to do.
cv::Mat grey_picture(int level, int w = 160, int h = 120) {
  cv::Mat m(h, w, CV_8UC3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int d = ((x / 8 + y / 8) % 2) ? 6 : -6;
      m.at<cv::Vec3b>(y, x) = cv::Vec3b::all(static_cast<uchar>(level + d));
    }
  return m;
}

double grey_mean(const cv::Mat& bgr) {
  cv::Mat g;
  cv::cvtColor(bgr, g, cv::COLOR_BGR2GRAY);
  return cv::mean(g)[0];
}

// The enhancement written out step by step for one band.
cv::Mat reference(const cv::Mat& base, double clip, double gamma) {
  cv::Mat lab;
  cv::cvtColor(base, lab, cv::COLOR_BGR2Lab);
  std::vector<cv::Mat> planes;
  cv::split(lab, planes);
  cv::Mat eq;
  cv::createCLAHE(clip, cv::Size(8, 8))->apply(planes[0], eq);
  cv::Mat lut(1, 256, CV_8U);
  for (int i = 0; i < 256; ++i) lut.at<uchar>(i) = static_cast<uchar>(std::pow(i / 255.0, gamma) * 255.0);
  cv::LUT(eq, lut, planes[0]);
  cv::Mat out;
  cv::merge(planes, lab);
  cv::cvtColor(lab, out, cv::COLOR_Lab2BGR);
  return out;
}

bool same(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

cv::Size decoded_size(const std::string& jpeg) {
  const cv::Mat img = cv::imdecode(std::vector<uchar>(jpeg.begin(), jpeg.end()), cv::IMREAD_COLOR);
  return img.size();
}

}  // namespace

TEST(NightEnhancement, BandsByGreyMean) {
  struct Case {
    int level;
    double clip_arg;
    bool enhanced;
    double clip;
    double gamma;
  };
  const std::vector<Case> cases = {
      {140, 2.8, false, 0, 0}, {139, 2.8, true, 2.0, 0.8}, {120, 2.5, true, 2.0, 0.8}, {100, 2.8, true, 2.0, 0.8},
      {75, 2.8, true, 2.8, 0.65}, {75, 2.5, true, 2.5, 0.65}, {50, 2.8, true, 2.8, 0.65}, {30, 2.5, true, 3.5, 0.55},
  };
  for (const Case& c : cases) {
    const cv::Mat in = grey_picture(c.level);
    ASSERT_DOUBLE_EQ(grey_mean(in), c.level);
    const cv::Mat keep = in.clone();
    const cv::Mat out = enhance_low_light_image(in, c.clip_arg);
    EXPECT_TRUE(same(in, keep)) << "input changed at " << c.level;
    EXPECT_NE(out.data, in.data);
    if (!c.enhanced)
      EXPECT_TRUE(same(out, in)) << c.level;
    else
      EXPECT_TRUE(same(out, reference(in, c.clip, c.gamma))) << c.level << " clip " << c.clip_arg;
  }
  // The softer clip limit reaches the middle band only.
  EXPECT_FALSE(same(enhance_low_light_image(grey_picture(75), 2.5), enhance_low_light_image(grey_picture(75))));
}

TEST(NightEnhancement, GammaTablesAtReferenceLevels) {
  struct Case {
    double gamma;
    std::array<int, 4> at_1_50_128_254;
  };
  for (const Case& c : std::vector<Case>{{0.55, {12, 104, 174, 254}}, {0.65, {6, 88, 162, 254}}, {0.8, {3, 69, 146, 254}}}) {
    const auto t = gamma_table(c.gamma);
    EXPECT_EQ((std::array<int, 4>{t[1], t[50], t[128], t[254]}), c.at_1_50_128_254) << c.gamma;
    EXPECT_EQ(t[0], 0);
    EXPECT_EQ(t[255], 255);
  }
}

TEST(NightEnhancement, BurstsAverageByTruncation) {
  const cv::Mat a(40, 40, CV_8UC3, cv::Scalar::all(10)), b(40, 40, CV_8UC3, cv::Scalar::all(11));
  EXPECT_TRUE(same(enhance_low_light_image(std::vector<cv::Mat>{a, b}), reference(a, 3.5, 0.55)));
  EXPECT_TRUE(same(enhance_low_light_image(std::vector<cv::Mat>{b}), enhance_low_light_image(b)));
  EXPECT_TRUE(enhance_low_light_image(cv::Mat()).empty());
  EXPECT_TRUE(enhance_low_light_image(std::vector<cv::Mat>{}).empty());
  EXPECT_THROW(enhance_low_light_image(std::vector<cv::Mat>{a, cv::Mat(20, 20, CV_8UC3)}), cv::Exception);
  EXPECT_THROW(enhance_low_light_image(cv::Mat(20, 20, CV_8UC1, cv::Scalar(10))), cv::Exception);
}

TEST(JpegPreparation, LongerSideLimited) {
  struct Case {
    cv::Size in;
    int max_dim;
    cv::Size out;
  };
  const std::vector<Case> cases = {
      {{1280, 720}, 768, {768, 432}},   {{1280, 720}, 800, {800, 450}},   {{1280, 720}, 1024, {1024, 576}},
      {{1280, 720}, 1536, {1280, 720}}, {{720, 1280}, 768, {432, 768}},   {{1024, 1024}, 1024, {1024, 1024}},
      {{768, 300}, 768, {768, 300}},
  };
  for (const Case& c : cases) {
    const cv::Mat frame(c.in, CV_8UC3, cv::Scalar(40, 90, 160));
    EXPECT_EQ(decoded_size(GeminiHybridVerifier::_encode_frame_jpeg(frame, c.max_dim)), c.out)
        << c.in << " at " << c.max_dim;
  }
  EXPECT_TRUE(GeminiHybridVerifier::_encode_frame_jpeg(cv::Mat(), 1024).empty());
}

TEST(JpegPreparation, DarkFramesArriveBrighter) {
  const cv::Mat dark = grey_picture(30, 320, 180);
  auto decode = [](const std::string& j) {
    return cv::imdecode(std::vector<uchar>(j.begin(), j.end()), cv::IMREAD_COLOR);
  };
  const std::string jpeg = GeminiHybridVerifier::_encode_frame_jpeg(dark, 768);
  ASSERT_FALSE(jpeg.empty());
  EXPECT_EQ(static_cast<unsigned char>(jpeg[0]), 0xFF);
  EXPECT_EQ(static_cast<unsigned char>(jpeg[1]), 0xD8);
  EXPECT_GT(grey_mean(decode(jpeg)), 60);
  EXPECT_NEAR(grey_mean(decode(GeminiHybridVerifier::_encode_frame_jpeg(dark, 768, false))), 30, 2);
}
