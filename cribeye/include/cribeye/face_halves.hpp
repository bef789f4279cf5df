// The two halves of a face on a picture without colour: the eyes and brows above, the nose and mouth
// below. An infrared night camera's grey picture shows no skin anywhere, so the skin test cannot see a
// cloth over nose and mouth there; the face itself can. A cloth pulled up to under the eyes leaves the
// upper half as it was and replaces the lower half's structure (nostrils, the lips' line, the shading
// of the nose) with a cloth's flat or printed surface; a face that turns or moves changes both halves
// at once, and the camera's noise changes neither beyond what a noisy copy of the same face does.
#pragma once

#include <opencv2/core.hpp>

#include <optional>
#include <vector>

namespace somnara {

// Where a face lies, from the face detector's five landmarks (right eye, left eye, nose, right and
// left mouth corner): the point between the eyes, the unit direction from there to the middle of the
// mouth, and that distance in pixels. A face seen from any side (the face search turns the picture)
// is sampled along its own axes.
struct FaceAxes {
  cv::Point2f eyes;
  cv::Point2f down;
  float length = 0.0f;
};
// None without five landmarks or with eyes and mouth closer than 6 px.
std::optional<FaceAxes> face_axes(const std::vector<cv::Point2f>& landmarks);

// How the two halves of one face looked: their structure (grey levels less a blur of them) sampled
// along the face's axes, kFaceHalvesUnit samples from the eyes to the mouth whatever the face's size
// in pixels, averaged over the pictures that matched it (the camera's noise averages out), and how
// much noise one picture adds to the lower half (its variance; below 0 until a second picture came).
struct FaceHalves {
  FaceAxes axes;
  cv::Mat upper, lower;  // CV_32F
  int frames = 0;
  double lower_noise = -1.0;
};
inline constexpr int kFaceHalvesUnit = 12;
// The running mean gives each new picture this share at the least (1 / k).
inline constexpr int kFaceHalvesFrames = 8;

// The halves of the face at `axes` in an 8-bit BGR or grey frame; none where they reach out of it.
std::optional<FaceHalves> face_halves_of(const cv::Mat& frame, const FaceAxes& axes);

// How closely a frame still shows a kept face, searched for within about a third of the eyes-to-mouth
// distance of where it is expected (`axes`: the kept face's, or moved with the body): the upper half's
// best match (normalised correlation, -1..1) and the lower half's where the upper one matched best
// (within a sample); `at` is where the face was found. None where the search reaches out of the frame.
struct FaceHalvesMatch {
  double upper = 0.0, lower = 0.0;
  FaceAxes at;
};
std::optional<FaceHalvesMatch> match_face_halves(const FaceHalves& kept, const cv::Mat& frame, const FaceAxes& axes);

// Adds a frame's halves, found at `m`, into the kept ones (a running mean over the last few pictures:
// the camera's noise averages out of the kept face), and measures that picture's noise against them.
void add_face_halves(FaceHalves& kept, const cv::Mat& frame, const FaceHalvesMatch& m);

// The lower half's match a picture of the same bare face should reach against the kept halves, from
// the structure they hold and the noise each picture adds: near 1 for a face whose nose and mouth
// stand well clear of the noise, lower for a small, faint or noisy one. None until the noise is known.
std::optional<double> bare_lower_match(const FaceHalves& kept);

}  // namespace somnara
