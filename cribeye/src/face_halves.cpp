// The upper and lower halves of a face, sampled along the face's own axes, and how a later frame
// still matches them (see face_halves.hpp).
#include "cribeye/face_halves.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace somnara {

namespace {

// The halves in samples along the face (u across, from the picture's left eye to its right one; v
// down, from the eyes to the mouth), the eyes at v = 0 and the mouth at v = kFaceHalvesUnit. The upper
// half holds the brows and the eyes and ends above where a cloth pulled up to under the eyes begins
// (a quarter of the way to the mouth). The lower one holds the nose's tip, the nostrils, the lips and
// the top of the chin between the mouth's corners: started higher, the cloth's top edge below the eyes
// lay in it, and wider, the cheeks' outline, both of which a cloth leaves where they were (on a small
// face at night a cloth over nose and mouth still matched the bare face at 0.5-0.7 so).
struct Band {
  int u0, v0, w, h;
};
constexpr Band kUpper = {-11, -7, 22, 9};
constexpr Band kLower = {-6, 7, 12, 9};
// How far from where it is expected the face is looked for, in samples either way: a breath, the
// network's box wandering, a small move of the head.
constexpr int kSearch = 4;
// Only structure finer than this (a Gaussian's sigma, in samples) is compared: eyes, brows, nostrils
// and the lips' line. The light's fall-off across a face (an illuminator's hot spot) and a cloth's
// soft folds are coarser, and compared as well they held a cloth over nose and mouth at 0.4-0.7 of
// the bare face's match.
constexpr double kStructureSigma = 2.0;

cv::Point2f across_of(const FaceAxes& a) { return {a.down.y, -a.down.x}; }

// The frame's grey levels (float) sampled on a grid of w x h samples along the face's axes, the first
// sample at (u0, v0). Blurred first as much as the samples lie apart, so that a large face's pixels
// average into its samples instead of aliasing. Empty where the grid reaches out of the frame.
cv::Mat sample(const cv::Mat& frame, const FaceAxes& a, double u0, double v0, int w, int h) {
  const double s = a.length / kFaceHalvesUnit;
  const cv::Point2d across = across_of(a), down = a.down, eyes = a.eyes;
  const auto at = [&](double u, double v) { return eyes + across * (u * s) + down * (v * s); };
  const cv::Point2d corners[4] = {at(u0, v0), at(u0 + w, v0), at(u0, v0 + h), at(u0 + w, v0 + h)};
  double x1 = corners[0].x, x2 = x1, y1 = corners[0].y, y2 = y1;
  for (const cv::Point2d& p : corners) {
    x1 = std::min(x1, p.x), x2 = std::max(x2, p.x);
    y1 = std::min(y1, p.y), y2 = std::max(y2, p.y);
  }
  if (x1 < 0 || y1 < 0 || x2 > frame.cols - 1 || y2 > frame.rows - 1) return {};
  const double sigma = s > 1.2 ? 0.45 * s : 0.0;
  const int pad = static_cast<int>(std::ceil(3 * sigma)) + 2;
  const cv::Rect crop = cv::Rect(static_cast<int>(std::floor(x1)) - pad, static_cast<int>(std::floor(y1)) - pad,
                                 static_cast<int>(std::ceil(x2 - x1)) + 2 * pad + 1,
                                 static_cast<int>(std::ceil(y2 - y1)) + 2 * pad + 1) &
                        cv::Rect(0, 0, frame.cols, frame.rows);
  cv::Mat grey, level;
  if (frame.channels() == 3)
    cv::cvtColor(frame(crop), grey, cv::COLOR_BGR2GRAY);
  else
    grey = frame(crop);
  grey.convertTo(level, CV_32F);
  if (sigma > 0) cv::GaussianBlur(level, level, cv::Size(0, 0), sigma);
  // Sample (x, y) of the grid lies at the middle of its cell: eyes + across (u0 + x + 0.5) s + down (v0 + y + 0.5) s.
  const cv::Point2d origin = at(u0 + 0.5, v0 + 0.5) - cv::Point2d(crop.x, crop.y);
  const cv::Matx23d map(across.x * s, down.x * s, origin.x, across.y * s, down.y * s, origin.y);
  cv::Mat out;
  cv::warpAffine(level, out, cv::Mat(map), cv::Size(w, h), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_REPLICATE);
  return out;
}

// A band and kSearch samples round it, its structure only (the band less its blur).
cv::Mat structure_round(const cv::Mat& frame, const FaceAxes& a, const Band& b) {
  cv::Mat m = sample(frame, a, b.u0 - kSearch, b.v0 - kSearch, b.w + 2 * kSearch, b.h + 2 * kSearch);
  if (m.empty()) return m;
  cv::Mat coarse;
  cv::GaussianBlur(m, coarse, cv::Size(0, 0), kStructureSigma, kStructureSigma, cv::BORDER_REFLECT);
  return m - coarse;
}

cv::Mat middle_of(const cv::Mat& round, const Band& b) { return round(cv::Rect(kSearch, kSearch, b.w, b.h)).clone(); }

// Normalised correlation of the window of `search` at (x, y), of kept's size, with `kept`, both less
// their mean; 0 when either is flat.
double correlation(const cv::Mat& search, int x, int y, const cv::Mat& kept) {
  const cv::Mat w = search(cv::Rect(x, y, kept.cols, kept.rows));
  const cv::Mat k = kept - cv::mean(kept)[0], v = w - cv::mean(w)[0];
  const double sk = k.dot(k), sv = v.dot(v);
  return sv > 1e-6 && sk > 1e-6 ? v.dot(k) / std::sqrt(sv * sk) : 0.0;
}

double spread_squared(const cv::Mat& m) {
  cv::Scalar mean, spread;
  cv::meanStdDev(m, mean, spread);
  return spread[0] * spread[0];
}

// How many pictures' worth of noise the kept halves hold: the mean of the first ones, then a running
// mean that gives each new picture 1 / kFaceHalvesFrames (whose noise is that of 2 k - 1 pictures).
double pictures_in(const FaceHalves& kept) {
  return kept.frames < kFaceHalvesFrames ? kept.frames : 2.0 * kFaceHalvesFrames - 1.0;
}

FaceAxes moved(const FaceAxes& a, double du, double dv) {
  const double s = a.length / kFaceHalvesUnit;
  FaceAxes out = a;
  const cv::Point2f across = across_of(a);
  out.eyes += across * static_cast<float>(du * s) + a.down * static_cast<float>(dv * s);
  return out;
}

}  // namespace

std::optional<FaceAxes> face_axes(const std::vector<cv::Point2f>& landmarks) {
  if (landmarks.size() < 5) return std::nullopt;
  const cv::Point2f eyes = (landmarks[0] + landmarks[1]) * 0.5f, mouth = (landmarks[3] + landmarks[4]) * 0.5f;
  const cv::Point2f v = mouth - eyes;
  const float length = std::hypot(v.x, v.y);
  if (!(length >= 6.0f) || !std::isfinite(eyes.x) || !std::isfinite(eyes.y)) return std::nullopt;
  return FaceAxes{eyes, v / length, length};
}

std::optional<FaceHalves> face_halves_of(const cv::Mat& frame, const FaceAxes& axes) {
  const cv::Mat upper = structure_round(frame, axes, kUpper), lower = structure_round(frame, axes, kLower);
  if (upper.empty() || lower.empty()) return std::nullopt;
  return FaceHalves{axes, middle_of(upper, kUpper), middle_of(lower, kLower), 1};
}

std::optional<FaceHalvesMatch> match_face_halves(const FaceHalves& kept, const cv::Mat& frame, const FaceAxes& axes) {
  if (kept.upper.empty() || kept.lower.empty()) return std::nullopt;
  const cv::Mat upper = structure_round(frame, axes, kUpper), lower = structure_round(frame, axes, kLower);
  if (upper.empty() || lower.empty()) return std::nullopt;
  const int n = 2 * kSearch + 1;
  FaceHalvesMatch best;
  best.upper = -2.0;
  int bx = kSearch, by = kSearch;
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      const double r = correlation(upper, x, y, kept.upper);
      if (r > best.upper) best.upper = r, bx = x, by = y;
    }
  // The lower half may sit a sample off the upper one's place (the jaw, a breath).
  best.lower = -1.0;
  for (int y = std::max(0, by - 1); y <= std::min(n - 1, by + 1); ++y)
    for (int x = std::max(0, bx - 1); x <= std::min(n - 1, bx + 1); ++x)
      best.lower = std::max(best.lower, correlation(lower, x, y, kept.lower));
  best.at = moved(axes, bx - kSearch, by - kSearch);
  return best;
}

void add_face_halves(FaceHalves& kept, const cv::Mat& frame, const FaceHalvesMatch& m) {
  const std::optional<FaceHalves> now = face_halves_of(frame, m.at);
  if (!now) return;
  // The new picture's noise against the kept face, itself the mean of `frames` pictures.
  const double noise = spread_squared(now->lower - kept.lower) / (1.0 + 1.0 / pictures_in(kept));
  kept.lower_noise = kept.lower_noise < 0 ? noise : 0.8 * kept.lower_noise + 0.2 * noise;
  const double take = 1.0 / std::min(kept.frames + 1, kFaceHalvesFrames);
  cv::addWeighted(kept.upper, 1.0 - take, now->upper, take, 0.0, kept.upper);
  cv::addWeighted(kept.lower, 1.0 - take, now->lower, take, 0.0, kept.lower);
  kept.axes = m.at;
  ++kept.frames;
}

std::optional<double> bare_lower_match(const FaceHalves& kept) {
  if (kept.lower_noise < 0) return std::nullopt;
  const double n = kept.lower_noise, in_kept = n / pictures_in(kept);
  const double structure = std::max(0.0, spread_squared(kept.lower) - in_kept);
  if (!(structure > 0)) return 0.0;
  return structure / std::sqrt((structure + n) * (structure + in_kept));
}

}  // namespace somnara
