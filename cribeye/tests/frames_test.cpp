// Published frames and their copies, the placeholder frame, the frame caches of the pipeline and
// the low-light frame.
#include "tracker_fixture.hpp"

#include "common/imaging.hpp"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

using namespace somnara;
using namespace somnara::cribeye_test;

namespace {

// Left half `a`, right half `b` (grey): mean grey level (a + b) / 2 exactly.
cv::Mat halves(int a, int b) {
  cv::Mat img = solid(64, 64, a);
  img(cv::Rect(32, 0, 32, 64)).setTo(cv::Scalar(b, b, b));
  return img;
}

}  // namespace

TEST(Frames, AccessorsHandOutIndependentCopies) {
  TrackerHome home;
  auto t = make_tracker(home.path(), {.width = 320, .height = 240});
  const cv::Mat raw = solid(320, 240, 10), annotated = solid(320, 240, 20);

  t->_publish_frames(raw, cv::Mat());  // only a raw frame
  EXPECT_TRUE(same_pixels(t->get_latest_frame(true), raw));
  EXPECT_TRUE(same_pixels(t->get_latest_frame(false), raw));

  t->_publish_frames(raw, annotated);
  EXPECT_TRUE(same_pixels(t->get_latest_frame(), annotated));
  EXPECT_TRUE(same_pixels(t->get_latest_frame(false), raw));

  cv::Mat a = t->get_latest_frame(), b = t->get_latest_frame();
  EXPECT_NE(a.data, b.data);
  EXPECT_NE(a.data, annotated.data);
  cv::rectangle(a, cv::Rect(0, 0, 50, 50), cv::Scalar(0, 0, 255), cv::FILLED);
  EXPECT_TRUE(same_pixels(t->get_latest_frame(), annotated));

  Record face = {{"bbox", {10, 20, 30, 40}}, {"conf", 0.9}, {"orient", "0"}};
  t->last_baby_face_info.set(face);
  auto [frame, info] = t->get_snapshot_frame();
  EXPECT_TRUE(same_pixels(frame, raw));
  EXPECT_NE(frame.data, raw.data);
  EXPECT_EQ(info, face);

  t->_publish_frames(cv::Mat(), annotated);  // only an annotated frame
  EXPECT_TRUE(same_pixels(t->get_snapshot_frame().first, annotated));
  EXPECT_TRUE(t->get_latest_frame(false).empty());
}

TEST(Frames, PlaceholderLayout) {
  TrackerHome home;
  auto t = make_tracker(home.path());
  const cv::Mat img = t->_make_disconnected_frame();
  ASSERT_EQ(img.size(), cv::Size(1280, 720));
  ASSERT_EQ(img.type(), CV_8UC3);
  const cv::Vec3b bg(25, 25, 30), border(60, 60, 80);
  for (cv::Point p : {cv::Point(20, 20), cv::Point(1260, 700), cv::Point(640, 20), cv::Point(20, 360)})
    EXPECT_EQ(img.at<cv::Vec3b>(p), border) << p;
  for (cv::Point p : {cv::Point(19, 19), cv::Point(21, 21), cv::Point(1261, 701), cv::Point(640, 100)})
    EXPECT_EQ(img.at<cv::Vec3b>(p), bg) << p;

  // Each text line in its colour, starting at its point; everything else is background or border.
  cv::Mat warn, body;
  cv::inRange(img, cv::Scalar(100, 100, 255), cv::Scalar(100, 100, 255), warn);
  cv::inRange(img, cv::Scalar(190, 180, 180), cv::Scalar(190, 180, 180), body);
  const cv::Rect wr = cv::boundingRect(warn), br = cv::boundingRect(body);
  EXPECT_GE(wr.x, 480);
  EXPECT_LT(wr.x, 540);
  EXPECT_GE(wr.y, 330);
  EXPECT_LT(wr.y + wr.height, 360);
  EXPECT_GE(br.x, 440);
  EXPECT_LT(br.x, 450);
  EXPECT_GE(br.y, 370);
  EXPECT_LT(br.y + br.height, 395);
  cv::Mat other;
  cv::inRange(img, cv::Scalar(25, 25, 30), cv::Scalar(25, 25, 30), other);
  cv::Mat text_area = cv::Mat::zeros(img.size(), CV_8U);
  text_area(cv::Rect(430, 320, 540, 85)).setTo(255);
  cv::Mat unexpected = ~other & ~text_area;
  cv::rectangle(unexpected, cv::Point(20, 20), cv::Point(1260, 700), cv::Scalar(0), 1);
  EXPECT_EQ(cv::countNonZero(unexpected), 0);

  const cv::Mat again = t->_make_disconnected_frame();
  EXPECT_NE(again.data, img.data);
  EXPECT_TRUE(same_pixels(again, img));
  EXPECT_FALSE(same_pixels(t->_make_disconnected_frame("Đang kết nối camera..."), img));

  // A small frame clips the lines instead of failing.
  auto small = make_tracker(home.path(), {.width = 320, .height = 240});
  const cv::Mat s = small->_make_disconnected_frame(std::string(300, 'W'));
  EXPECT_EQ(s.size(), cv::Size(320, 240));
  cv::inRange(s, cv::Scalar(190, 180, 180), cv::Scalar(190, 180, 180), body);
  EXPECT_GT(cv::countNonZero(body), 0);
  EXPECT_LT(cv::boundingRect(body).x, 5);  // the second line starts left of the frame
}

TEST(Frames, PipelineFeedsTheCachesAndReturnsACopy) {
  TrackerHome home;
  auto clock = std::make_shared<ManualClock>(1'800'000'000.0);
  auto t = make_tracker(home.path(), {.width = 320, .height = 240}, {}, {.clock = clock});
  EXPECT_TRUE(t->get_enhanced_low_light_frame().empty());
  // These dark frames are empty-crib frames; without the crib outline the copy is the frame itself.
  t->danger_zone_enabled = false;

  // Frames at 0, 0.375, 0.5, 0.875, 1.0, 1.375, 1.75, 2.125, 2.5 s (exact binary steps).
  const double steps[] = {0.0, 0.375, 0.125, 0.375, 0.125, 0.375, 0.375, 0.375, 0.375};
  int value = 0;
  cv::Mat last_frame, last_annotated;
  for (double dt : steps) {
    clock->advance(dt);
    last_frame = solid(320, 240, ++value);
    last_annotated = t->_process_frame(last_frame);
  }
  EXPECT_TRUE(same_pixels(last_annotated, last_frame));
  EXPECT_NE(last_annotated.data, last_frame.data);

  const auto cache = t->temporal_frame_cache();
  std::vector<double> offsets;
  for (const auto& [when, img] : cache) {
    offsets.push_back(when - 1'800'000'000.0);
    EXPECT_EQ(img.size(), cv::Size(640, 360));
  }
  // First frame always; 0.5 s exactly after the newest entry counts; then every second frame.
  const std::vector<double> want = {0.0, 0.5, 1.0, 1.75, 2.5};
  ASSERT_EQ(offsets.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(offsets[i], want[i], 1e-6);
  EXPECT_EQ(cache[1].second.at<cv::Vec3b>(0, 0)[0], 3);

  const auto burst = t->raw_frame_burst();
  ASSERT_EQ(burst.size(), 5u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(burst[i].at<cv::Vec3b>(0, 0)[0], 5 + i);
  last_frame.setTo(cv::Scalar(0, 0, 0));  // the caller's frame is not the cached one
  EXPECT_EQ(t->raw_frame_burst().back().at<cv::Vec3b>(0, 0)[0], 9);

  // The temporal cache keeps the 14 newest samples.
  for (int i = 0; i < 20; ++i) {
    clock->advance(0.5);
    t->_process_frame(solid(320, 240, 100 + i));
  }
  const auto full = t->temporal_frame_cache();
  ASSERT_EQ(full.size(), 14u);
  EXPECT_EQ(full.front().second.at<cv::Vec3b>(0, 0)[0], 106);
  EXPECT_EQ(full.back().second.at<cv::Vec3b>(0, 0)[0], 119);

  // A chooser sees every sample's time and gets back only the ones it names, decoded, in its order;
  // none and an index past the end give an empty picture.
  std::vector<double> seen;
  const auto chosen = t->temporal_frames([&](const std::vector<double>& times) {
    seen = times;
    return std::vector<std::optional<size_t>>{11, 3, std::nullopt, 99};
  });
  ASSERT_EQ(seen.size(), 14u);
  EXPECT_EQ(seen, entry_times(full));
  ASSERT_EQ(chosen.size(), 4u);
  EXPECT_EQ(chosen[0].at<cv::Vec3b>(0, 0)[0], 117);
  EXPECT_EQ(chosen[1].at<cv::Vec3b>(0, 0)[0], 109);
  EXPECT_TRUE(chosen[2].empty());
  EXPECT_TRUE(chosen[3].empty());
}

// The caches hold their pictures compressed; what they hand back must still be the scene.
TEST(Frames, CachedPicturesStayCloseToTheCameraPictures) {
  TrackerHome home;
  auto t = make_tracker(home.path(), {.width = 64, .height = 64});
  // A camera-like picture: smooth colour gradients with a sharp-edged shape on them.
  cv::Mat scene(720, 1280, CV_8UC3);
  for (int y = 0; y < scene.rows; ++y)
    for (int x = 0; x < scene.cols; ++x)
      scene.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<uchar>(x / 6), static_cast<uchar>(y / 3), static_cast<uchar>(40 + (x + y) / 16));
  cv::circle(scene, {640, 360}, 120, cv::Scalar(30, 60, 220), cv::FILLED);
  FrameContext c;
  c.frame = scene;
  c.now_t = 1'800'000'000.0;
  t->stage_caches(c);

  const auto samples = t->temporal_frame_cache();
  ASSERT_EQ(samples.size(), 1u);
  cv::Mat reduced;
  cv::resize(scene, reduced, cv::Size(640, 360));
  ASSERT_EQ(samples[0].second.size(), reduced.size());
  EXPECT_LT(cv::norm(samples[0].second, reduced, cv::NORM_L1) / static_cast<double>(reduced.total() * 3), 2.0);

  const auto burst = t->raw_frame_burst();
  ASSERT_EQ(burst.size(), 1u);
  ASSERT_EQ(burst[0].size(), scene.size());
  ASSERT_EQ(burst[0].type(), CV_8UC3);
  EXPECT_LT(cv::norm(burst[0], scene, cv::NORM_L1) / static_cast<double>(scene.total() * 3), 2.0);

  // A size with no 4:2:0 layout is kept exactly.
  cv::Mat odd = scene(cv::Rect(0, 0, 321, 241)).clone();
  c.frame = odd;
  t->stage_caches(c);
  EXPECT_TRUE(same_pixels(t->raw_frame_burst().back(), odd));
}

TEST(LowLight, AveragesTheBurstAndEnhancesOnlyDarkScenes) {
  TrackerHome home;
  auto t = make_tracker(home.path(), {.width = 64, .height = 64});
  EXPECT_TRUE(t->get_enhanced_low_light_frame().empty());
  EXPECT_TRUE(t->get_enhanced_low_light_frame({}).empty());

  // One bright frame: an equal copy, never the frame itself.
  const cv::Mat bright = halves(120, 160);  // mean exactly 140
  const cv::Mat one = t->get_enhanced_low_light_frame({bright});
  EXPECT_TRUE(same_pixels(one, bright));
  EXPECT_NE(one.data, bright.data);

  // Two frames of 200 and 201 average to 200 (truncated), bright enough to stay as they are.
  EXPECT_TRUE(same_pixels(t->get_enhanced_low_light_frame({solid(64, 64, 200), solid(64, 64, 201)}), solid(64, 64, 200)));
  EXPECT_TRUE(same_pixels(
      t->get_enhanced_low_light_frame({solid(64, 64, 1), solid(64, 64, 1), solid(64, 64, 2)}),
      enhance_low_light(solid(64, 64, 1))));

  // A dark picture goes through the night enhancement with the default clip limit (a busy middle-band
  // picture, large enough for the limit to matter).
  cv::Mat busy(256, 256, CV_8UC3);
  cv::RNG(7).fill(busy, cv::RNG::UNIFORM, 40, 110);
  EXPECT_TRUE(same_pixels(t->get_enhanced_low_light_frame({busy}), enhance_low_light(busy, 2.8)));
  EXPECT_FALSE(same_pixels(t->get_enhanced_low_light_frame({busy}), enhance_low_light(busy, 2.5)));

  // Without an argument (or with an empty list) the recent burst is used.
  for (int v : {10, 20, 30}) t->_process_frame(solid(64, 64, v));
  EXPECT_TRUE(same_pixels(t->get_enhanced_low_light_frame(), enhance_low_light(solid(64, 64, 20))));

  // Frames of different sizes are an error for the caller.
  EXPECT_ANY_THROW(t->get_enhanced_low_light_frame({solid(64, 64, 1), solid(32, 32, 1)}));
}
