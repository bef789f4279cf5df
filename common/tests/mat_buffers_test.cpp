// Under the sanitizers the test programs hand large pictures' memory back for reuse
// (testing/src/mat_buffers.cpp): a released picture's block must be reported if used, a new
// picture of the same size must get it back usable, and pictures alive at once never share one.
#include "testing/support.hpp"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <dlfcn.h>

TEST(LargePictures, ReleasedOnesAreKeptPoisonedAndHandedOutAgain) {
  if (!somnara::testing::built_with_sanitizers()) GTEST_SKIP() << "the normal build's allocator keeps them itself";
  using IsPoisoned = int (*)(const volatile void*);
  const auto poisoned = reinterpret_cast<IsPoisoned>(dlsym(RTLD_DEFAULT, "__asan_address_is_poisoned"));
  ASSERT_NE(poisoned, nullptr);

  const uchar* released = nullptr;
  {
    cv::Mat picture(720, 1280, CV_8UC3, cv::Scalar::all(7));
    released = picture.data;
    EXPECT_FALSE(poisoned(released + picture.total() * 3 - 1));
  }
  EXPECT_TRUE(poisoned(released)) << "a released picture's block can be used unnoticed";
  EXPECT_TRUE(poisoned(released + 720 * 1280 * 3 - 1));

  cv::Mat again(720, 1280, CV_8UC3);
  EXPECT_EQ(again.data, released) << "a picture of the same size gets a fresh block";
  EXPECT_FALSE(poisoned(again.data));
  EXPECT_FALSE(poisoned(again.data + again.total() * 3 - 1));
  again.setTo(cv::Scalar::all(1));

  cv::Mat beside(720, 1280, CV_8UC3), other(360, 640, CV_8UC3);
  EXPECT_NE(beside.data, again.data);
  EXPECT_NE(other.data, again.data);

  // Small pictures are the sanitizer's own: released, they are quarantined as usual.
  const uchar* small = nullptr;
  {
    cv::Mat thumb(40, 40, CV_8UC3);
    small = thumb.data;
  }
  EXPECT_TRUE(poisoned(small));
}
