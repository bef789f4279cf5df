#pragma once
// Night enhancement of camera pictures, shared by the tracker's night frame, its cry mosaic and the
// pictures sent for a second opinion. Kept out of somnara_common (target somnara_imaging) so that only
// the components that handle pictures link OpenCV.
//
//   cv::Mat night = enhance_low_light(average_frames(burst));   // a burst, default clip limit
//   cv::Mat tile  = enhance_low_light(tile_in, 2.5);           // one picture, softer middle band
//
// Every function here is pure: no state, no lock, safe on any thread. None of them writes into its
// input; image errors (frames of different sizes, a picture that is not 8-bit BGR) are thrown as
// cv::Exception to the caller.
#include <opencv2/core.hpp>

#include <array>
#include <vector>

namespace somnara {

// What the enhancement does to a picture of a given mean grey level.
struct LowLightBand {
  bool enhance = false;   // false: bright enough to be left alone (mean >= 140)
  double clip_limit = 0;  // CLAHE clip limit of the lightness plane
  double gamma = 1;       // exponent of the lightness curve (below 1 lifts dark tones)
};
// Bands: mean < 50 -> 3.5 / 0.55; 50 <= mean < 100 -> `clip_limit` / 0.65; 100 <= mean < 140 ->
// 2.0 / 0.8; mean >= 140 -> left alone. Only the middle band takes the caller's clip limit.
LowLightBand low_light_band(double mean_grey, double clip_limit = 2.8);

// Entry i is 255 * (i / 255) ^ gamma, truncated toward zero.
std::array<unsigned char, 256> gamma_table(double gamma);

// The base picture of a burst: a copy of a single frame, or the per-pixel mean of several computed in
// single precision and truncated (not rounded) back to 8 bits. Throws std::invalid_argument for an
// empty list and cv::Exception for frames of different sizes.
cv::Mat average_frames(const std::vector<cv::Mat>& frames);

// A new, brighter picture when `base` is dark: CLAHE on the Lab lightness (8 x 8 tiles) followed by
// the band's gamma curve, colour planes untouched. A bright picture comes back as a copy; an empty
// one as an empty picture.
cv::Mat enhance_low_light(const cv::Mat& base, double clip_limit = 2.8);

}  // namespace somnara
