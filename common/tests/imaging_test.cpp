// Night enhancement: bands, gamma curve, burst average and the caller's clip limit.
#include "common/imaging.hpp"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <stdexcept>

using namespace somnara;

namespace {

cv::Mat solid(int v, int w = 64, int h = 64) { return cv::Mat(h, w, CV_8UC3, cv::Scalar(v, v, v)); }

// Left half `a`, right half `b` (grey): mean grey level (a + b) / 2 exactly.
cv::Mat halves(int a, int b) {
  cv::Mat img = solid(a);
  img(cv::Rect(32, 0, 32, 64)).setTo(cv::Scalar(b, b, b));
  return img;
}

bool same_pixels(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

// The enhancement written out step by step with a given clip limit and exponent.
cv::Mat enhance_by_hand(const cv::Mat& base, double clip, double gamma) {
  cv::Mat lab;
  cv::cvtColor(base, lab, cv::COLOR_BGR2Lab);
  std::vector<cv::Mat> p;
  cv::split(lab, p);
  cv::Mat eq;
  cv::createCLAHE(clip, cv::Size(8, 8))->apply(p[0], eq);
  cv::Mat table(1, 256, CV_8U);
  for (int i = 0; i < 256; ++i) table.at<uchar>(i) = static_cast<uchar>(static_cast<int>(255.0 * std::pow(i / 255.0, gamma)));
  cv::LUT(eq, table, p[0]);
  cv::merge(p, lab);
  cv::Mat out;
  cv::cvtColor(lab, out, cv::COLOR_Lab2BGR);
  return out;
}

}  // namespace

TEST(Imaging, BandsAndGammaTables) {
  struct Band {
    double mean, clip_arg;
    bool enhance;
    double clip, gamma;
  } bands[] = {
      {255, 2.8, false, 0, 0},      {140.0, 2.8, false, 0, 0},   {139.99, 2.8, true, 2.0, 0.8},
      {100.0, 2.5, true, 2.0, 0.8}, {99.99, 2.8, true, 2.8, 0.65}, {50.0, 2.8, true, 2.8, 0.65},
      {75.0, 2.5, true, 2.5, 0.65}, {49.99, 2.5, true, 3.5, 0.55}, {0, 2.8, true, 3.5, 0.55},
  };
  for (const auto& b : bands) {
    const LowLightBand got = low_light_band(b.mean, b.clip_arg);
    EXPECT_EQ(got.enhance, b.enhance) << b.mean;
    if (b.enhance) {
      EXPECT_DOUBLE_EQ(got.clip_limit, b.clip) << b.mean;
      EXPECT_DOUBLE_EQ(got.gamma, b.gamma) << b.mean;
    }
  }
  struct Entry {
    double gamma;
    int i, want;
  } entries[] = {
      {0.55, 64, 119}, {0.65, 64, 103}, {0.8, 64, 84},  {0.55, 1, 12},     {0.65, 1, 6},      {0.8, 1, 3},
      {0.55, 50, 104}, {0.65, 50, 88},  {0.8, 50, 69},  {0.55, 128, 174},  {0.65, 128, 162}, {0.8, 128, 146},
      {0.55, 0, 0},    {0.65, 0, 0},    {0.8, 0, 0},    {0.55, 255, 255},  {0.65, 255, 255}, {0.8, 254, 254},
  };
  for (const auto& e : entries) EXPECT_EQ(gamma_table(e.gamma)[e.i], e.want) << e.gamma << " [" << e.i << "]";
}

TEST(Imaging, EnhancesOnlyDarkPicturesAndNeverTheInput) {
  // Bright (mean exactly 140): an equal copy, never the picture itself.
  const cv::Mat bright = halves(120, 160);
  const cv::Mat copy = enhance_low_light(bright);
  EXPECT_TRUE(same_pixels(copy, bright));
  EXPECT_NE(copy.data, bright.data);

  struct Case {
    int a, b;
    double clip_arg, clip, gamma;
  } cases[] = {
      {80, 120, 2.8, 2.0, 0.8},   // mean 100: upper band whatever the caller asks
      {80, 120, 2.5, 2.0, 0.8},
      {30, 70, 2.8, 2.8, 0.65},   // mean 50: the middle band takes the caller's limit
      {60, 90, 2.5, 2.5, 0.65},   // mean 75
      {10, 20, 2.5, 3.5, 0.55},   // mean 15: lowest band whatever the caller asks
  };
  for (const auto& c : cases) {
    const cv::Mat in = halves(c.a, c.b), before = in.clone();
    const cv::Mat got = enhance_low_light(in, c.clip_arg);
    EXPECT_TRUE(same_pixels(got, enhance_by_hand(in, c.clip, c.gamma))) << c.a << "/" << c.b << " clip " << c.clip_arg;
    EXPECT_TRUE(same_pixels(in, before));
  }
  // The caller's limit really reaches the equalisation of a middle-band picture (tiles large and busy
  // enough for the limit to bite: a tile of a 64 x 64 picture is too small to clip at all).
  cv::Mat busy(256, 256, CV_8UC3);
  cv::RNG(7).fill(busy, cv::RNG::UNIFORM, 40, 110);
  ASSERT_EQ(low_light_band(cv::mean(busy)[0]).gamma, 0.65);
  EXPECT_TRUE(same_pixels(enhance_low_light(busy, 2.5), enhance_by_hand(busy, 2.5, 0.65)));
  EXPECT_FALSE(same_pixels(enhance_low_light(busy, 2.5), enhance_low_light(busy)));
  EXPECT_GT(cv::mean(enhance_low_light(halves(10, 20)))[0], 15.0);  // a dark scene comes back brighter

  EXPECT_TRUE(enhance_low_light(cv::Mat()).empty());
  EXPECT_THROW(enhance_low_light(cv::Mat(8, 8, CV_8UC1, cv::Scalar(3))), cv::Exception);
}

TEST(Imaging, BurstAverageTruncates) {
  EXPECT_TRUE(same_pixels(average_frames({solid(200), solid(201)}), solid(200)));
  EXPECT_TRUE(same_pixels(average_frames({solid(10), solid(11)}), solid(10)));
  EXPECT_TRUE(same_pixels(average_frames({solid(1), solid(1), solid(2)}), solid(1)));
  const cv::Mat one = solid(7);
  const cv::Mat base = average_frames({one});
  EXPECT_TRUE(same_pixels(base, one));
  EXPECT_NE(base.data, one.data);
  EXPECT_THROW(average_frames({}), std::invalid_argument);
  EXPECT_THROW(average_frames({solid(1), solid(1, 32, 32)}), cv::Exception);
}
