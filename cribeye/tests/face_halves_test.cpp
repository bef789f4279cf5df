// The face's two halves on a grey picture: a noisy copy of the same bare face matches them, a cloth
// over nose and mouth (plain or printed) leaves the eyes matching and the nose and mouth not, another
// view of the face matches neither, and a face seen from another side is sampled along its own axes.
#include "cribeye/face_halves.hpp"

#include "night_face.hpp"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <functional>
#include <string>
#include <tuple>

using namespace somnara;
using namespace somnara::cribeye_test;

namespace {

// The face kept from `frames` bare pictures, as the tracker keeps it: the first, then each picture
// that matches where the face was found.
FaceHalves kept_face(const NightFace& f, cv::RNG& rng, int frames = 10) {
  const FaceAxes axes = *face_axes(f.landmarks());
  FaceHalves kept = *face_halves_of(f.picture(rng), axes);
  for (int i = 1; i < frames; ++i) {
    const cv::Mat p = f.picture(rng);
    const std::optional<FaceHalvesMatch> m = match_face_halves(kept, p, axes);
    EXPECT_TRUE(m);
    if (m) add_face_halves(kept, p, *m);
  }
  return kept;
}

}  // namespace

TEST(FaceHalves, AxesComeFromTheFiveLandmarks) {
  const NightFace f;
  const std::optional<FaceAxes> a = face_axes(f.landmarks());
  ASSERT_TRUE(a);
  EXPECT_NEAR(a->eyes.x, 320, 1e-3);
  EXPECT_NEAR(a->eyes.y, 200, 1e-3);
  EXPECT_NEAR(a->down.x, 0, 1e-6);
  EXPECT_NEAR(a->down.y, 1, 1e-6);
  EXPECT_NEAR(a->length, 36, 1e-3);
  std::vector<cv::Point2f> four = f.landmarks();
  four.pop_back();
  EXPECT_FALSE(face_axes(four)) << "four landmarks";
  NightFace tiny;
  tiny.length = 5;
  EXPECT_FALSE(face_axes(tiny.landmarks())) << "eyes and mouth 5 px apart";
  std::vector<cv::Point2f> nan = f.landmarks();
  nan[0].x = std::nanf("");
  EXPECT_FALSE(face_axes(nan));
  // A face at the picture's edge has no halves there (nothing to sample), and nothing matches them.
  NightFace edge;
  edge.eyes = {12, 200};
  cv::RNG rng(1);
  EXPECT_FALSE(face_halves_of(edge.picture(rng), *face_axes(edge.landmarks())));
  const FaceHalves kept = kept_face(f, rng, 2);
  EXPECT_FALSE(match_face_halves(kept, f.picture(rng), *face_axes(edge.landmarks())));
  EXPECT_FALSE(bare_lower_match(*face_halves_of(f.picture(rng), *face_axes(f.landmarks()))))
      << "one picture: the noise is not known yet";
}

// Small and large faces, quiet and noisy pictures: a fresh bare picture's nose and mouth match at
// about what bare_lower_match expects from the kept face and the noise; a cloth over them, plain or
// printed, falls well below that with the eyes still matching; the head turned aside matches no eyes.
TEST(FaceHalves, ACopyOfTheBareFaceMatchesAClothOverNoseAndMouthDoesNot) {
  for (const auto& [length, noise] : {std::tuple{24.0, 5.0}, std::tuple{36.0, 5.0}, std::tuple{36.0, 6.0}, std::tuple{70.0, 6.0}}) {
    SCOPED_TRACE("eyes to mouth " + std::to_string(length) + " px, noise " + std::to_string(noise));
    cv::RNG rng(7);
    NightFace f;
    f.length = length;
    f.noise = noise;
    const FaceHalves kept = kept_face(f, rng);
    const std::optional<double> bare = bare_lower_match(kept);
    ASSERT_TRUE(bare);
    EXPECT_GT(*bare, 0.6) << "nose and mouth stand clear of the noise";
    const FaceAxes axes = *face_axes(f.landmarks());
    for (int i = 0; i < 5; ++i) {
      const std::optional<FaceHalvesMatch> m = match_face_halves(kept, f.picture(rng), axes);
      ASSERT_TRUE(m);
      EXPECT_GT(m->upper, 0.7);
      EXPECT_GT(m->lower, 0.8 * *bare) << "bare";
    }
    for (const auto& [what, cloth] : {std::pair<const char*, Cover>{"plain", &plain_cloth}, {"printed", &printed_cloth}}) {
      for (int i = 0; i < 5; ++i) {
        const std::optional<FaceHalvesMatch> m = match_face_halves(kept, f.picture(rng, cloth), axes);
        ASSERT_TRUE(m);
        EXPECT_GT(m->upper, 0.5) << what << ": the eyes still seen";
        EXPECT_LT(m->lower, 0.5 * *bare) << what << " cloth over nose and mouth";
      }
    }
    const std::optional<FaceHalvesMatch> aside = match_face_halves(kept, f.picture(rng, turned_aside), axes);
    ASSERT_TRUE(aside);
    EXPECT_LT(aside->upper, 0.5) << "the head turned aside";
  }
}

// The face is looked for about where it is expected: a face a few pixels off (a breath, the detector's
// landmarks wandering) is found where it is, and `at` follows it.
TEST(FaceHalves, TheFaceIsFoundAFewPixelsFromWhereItWasExpected) {
  cv::RNG rng(3);
  const NightFace f;
  const FaceHalves kept = kept_face(f, rng);
  NightFace moved = f;
  moved.eyes += cv::Point2d(6, -5);
  const std::optional<FaceHalvesMatch> m = match_face_halves(kept, moved.picture(rng), kept.axes);
  ASSERT_TRUE(m);
  EXPECT_GT(m->upper, 0.7);
  EXPECT_GT(m->lower, 0.7);
  EXPECT_NEAR(m->at.eyes.x, 326, 3.5);
  EXPECT_NEAR(m->at.eyes.y, 195, 3.5);
}

// A face seen from another side (the face search turns the picture to find it) is sampled along its
// own axes: the kept upright face matches it turned a quarter, with its landmarks turned too.
TEST(FaceHalves, AFaceFromAnotherSideIsSampledAlongItsAxes) {
  cv::RNG rng(5);
  const NightFace f;
  const FaceHalves kept = kept_face(f, rng);
  // Turned a quarter clockwise about the picture's middle: (x, y) -> (cx + cy - y, cy - cx + x) on a
  // square picture.
  const auto turn = [](const cv::Mat& m) {
    cv::Mat square = m(cv::Rect(80, 0, 480, 480)).clone(), out;
    cv::rotate(square, out, cv::ROTATE_90_CLOCKWISE);
    return out;
  };
  std::vector<cv::Point2f> lm = f.landmarks();
  for (cv::Point2f& p : lm) p = {479.0f - p.y, p.x - 80.0f};
  const FaceAxes axes = *face_axes(lm);
  EXPECT_NEAR(axes.down.x, -1, 1e-6);
  const std::optional<FaceHalvesMatch> bare = match_face_halves(kept, turn(f.picture(rng)), axes);
  ASSERT_TRUE(bare);
  EXPECT_GT(bare->upper, 0.7);
  EXPECT_GT(bare->lower, 0.7);
  const std::optional<FaceHalvesMatch> covered = match_face_halves(kept, turn(f.picture(rng, plain_cloth)), axes);
  ASSERT_TRUE(covered);
  EXPECT_GT(covered->upper, 0.5);
  EXPECT_LT(covered->lower, 0.4);
}
