#pragma once
// A synthetic face on an infrared camera's grey picture, and what may lie over it, for the tests of the
// night nose-and-mouth check.
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

namespace somnara::cribeye_test {

// A grey infrared picture (`size`, sheet 120) of a face whose eyes lie `length` px above its mouth,
// the middle between the eyes at (320, 200): eyes, brows, the nose's shading and nostrils, the lips.
// `over` paints on it before the soft lens and the camera's noise (sigma `noise`), both only
// within three eyes-to-mouth distances of the face.
struct NightFace {
  double length = 36.0;
  double noise = 5.0;
  cv::Point2d eyes{320, 200};
  cv::Size size{640, 480};

  std::vector<cv::Point2f> landmarks() const {
    const double l = length, x = eyes.x, y = eyes.y;
    return {{float(x - 0.45 * l), float(y)}, {float(x + 0.45 * l), float(y)}, {float(x), float(y + 0.55 * l)},
            {float(x - 0.35 * l), float(y + l)}, {float(x + 0.35 * l), float(y + l)}};
  }
  cv::Point at(double u, double v) const { return {int(std::lround(eyes.x + u * length)), int(std::lround(eyes.y + v * length))}; }
  int px(double f) const { return std::max(1, int(std::lround(f * length))); }

  cv::Mat picture(cv::RNG& rng, const std::function<void(cv::Mat&, const NightFace&)>& over = nullptr) const {
    cv::Mat g(size, CV_32F, cv::Scalar(120));
    cv::ellipse(g, at(0, 0.35), cv::Size(px(0.85), px(1.1)), 0, 0, 360, cv::Scalar(160), cv::FILLED);  // the face
    for (double side : {-0.45, 0.45}) {
      cv::ellipse(g, at(side, 0), cv::Size(px(0.14), px(0.07)), 0, 0, 360, cv::Scalar(75), cv::FILLED);    // an eye
      cv::line(g, at(side - 0.18, -0.22), at(side + 0.16, -0.26), cv::Scalar(110), px(0.06));              // a brow
      cv::circle(g, at(side * 0.2, 0.62), px(0.05), cv::Scalar(95), cv::FILLED);                           // a nostril
    }
    cv::line(g, at(0.08, 0.15), at(0.1, 0.5), cv::Scalar(140), px(0.08));                   // the nose's shading
    cv::ellipse(g, at(0, 0.55), cv::Size(px(0.15), px(0.08)), 0, 0, 180, cv::Scalar(185), px(0.05));  // its tip
    cv::line(g, at(-0.35, 1.0), at(0.35, 1.0), cv::Scalar(100), px(0.07));                   // the lips' line
    cv::ellipse(g, at(0, 1.1), cv::Size(px(0.25), px(0.07)), 0, 0, 180, cv::Scalar(140), px(0.05));  // the lower lip
    if (over) over(g, *this);
    // The lens and the noise only round the face (what the halves can reach): a whole picture's
    // worth a frame made the tracker's tests slow for nothing.
    const cv::Rect round = cv::Rect(at(-3, -3), at(3, 4)) & cv::Rect(cv::Point(), size);
    cv::Mat part = g(round);
    cv::GaussianBlur(part, part, cv::Size(0, 0), 1.2);
    cv::Mat n(part.size(), CV_32F);
    rng.fill(n, cv::RNG::NORMAL, 0, noise);
    part += n;
    cv::Mat grey, bgr;
    g.convertTo(grey, CV_8U);
    cv::cvtColor(grey, bgr, cv::COLOR_GRAY2BGR);
    return bgr;
  }
};

// Something painted over the face.
using Cover = void (*)(cv::Mat&, const NightFace&);

// A cloth from just under the eyes to below the chin, across the cheeks: plain, or a muslin's check.
inline void plain_cloth(cv::Mat& g, const NightFace& f) {
  cv::rectangle(g, f.at(-0.95, 0.3), f.at(0.95, 1.6), cv::Scalar(150), cv::FILLED);
  cv::line(g, f.at(-0.9, 0.5), f.at(0.6, 1.5), cv::Scalar(140), f.px(0.12));  // a soft fold
}
inline void printed_cloth(cv::Mat& g, const NightFace& f) {
  cv::rectangle(g, f.at(-0.95, 0.3), f.at(0.95, 1.6), cv::Scalar(165), cv::FILLED);
  const int step = f.px(0.18);
  const cv::Point a = f.at(-0.95, 0.3), b = f.at(0.95, 1.6);
  for (int x = a.x; x < b.x; x += step) cv::line(g, {x, a.y}, {x, b.y}, cv::Scalar(150), 1);
  for (int y = a.y; y < b.y; y += step) cv::line(g, {a.x, y}, {b.x, y}, cv::Scalar(150), 1);
}
// The head turned aside: the face seen from its side, half a face across, one eye and brow, the
// nose's outline at the face's edge, half the mouth.
inline void turned_aside(cv::Mat& g, const NightFace& f) {
  cv::ellipse(g, f.at(0, 0.35), cv::Size(f.px(1.2), f.px(1.5)), 0, 0, 360, cv::Scalar(120), cv::FILLED);
  cv::ellipse(g, f.at(0.35, 0.35), cv::Size(f.px(0.6), f.px(1.1)), 0, 0, 360, cv::Scalar(160), cv::FILLED);
  cv::ellipse(g, f.at(-0.2, 0.1), cv::Size(f.px(0.3), f.px(0.7)), 0, 0, 360, cv::Scalar(85), cv::FILLED);  // hair, an ear
  cv::ellipse(g, f.at(0.5, 0.05), cv::Size(f.px(0.1), f.px(0.07)), 0, 0, 360, cv::Scalar(75), cv::FILLED);
  cv::line(g, f.at(0.4, -0.2), f.at(0.65, -0.22), cv::Scalar(110), f.px(0.06));
  cv::line(g, f.at(0.85, 0.2), f.at(0.95, 0.6), cv::Scalar(185), f.px(0.1));
  cv::line(g, f.at(0.6, 0.95), f.at(0.85, 0.95), cv::Scalar(100), f.px(0.07));
}

// The baby turned face down: the back of its head where the face was, dark hair with lighter strands.
inline void back_of_head(cv::Mat& g, const NightFace& f) {
  cv::ellipse(g, f.at(0, 0.35), cv::Size(f.px(0.95), f.px(1.2)), 0, 0, 360, cv::Scalar(75), cv::FILLED);
  for (double u = -0.6; u <= 0.6; u += 0.3) cv::line(g, f.at(u, -0.5), f.at(u + 0.15, 1.1), cv::Scalar(95), f.px(0.04));
}

// The same under an illuminator's sheen, bright on one side and dark on the other, its hair darker in
// two patches where the eyes and brows were: on a night camera the back of a dark head matched the
// kept eyes and brows faintly (0.43-0.54), as this one does (0.53-0.57).
inline void back_of_head_like_eyes(cv::Mat& g, const NightFace& f) {
  cv::Mat hair = cv::Mat::zeros(g.size(), CV_8U);
  cv::ellipse(hair, f.at(0, 0.35), cv::Size(f.px(0.95), f.px(1.2)), 0, 0, 360, cv::Scalar(255), cv::FILLED);
  const double left = f.at(-0.95, 0).x, width = 1.9 * f.length;
  const auto sheen = [&](double x) { return 40 + 110 * std::clamp((x - left) / width, 0.0, 1.0); };
  const cv::Rect head = cv::Rect(f.at(-1, -1), f.at(1, 1.6)) & cv::Rect(cv::Point(), g.size());
  for (int y = head.y; y < head.br().y; ++y)
    for (int x = head.x; x < head.br().x; ++x)
      if (hair.at<uchar>(y, x)) g.at<float>(y, x) = static_cast<float>(sheen(x));
  for (double side : {-0.45, 0.45}) {
    const double here = sheen(f.at(side, 0).x);
    cv::ellipse(g, f.at(side, 0), cv::Size(f.px(0.14), f.px(0.07)), 0, 0, 360, cv::Scalar(here - 50), cv::FILLED);
    cv::line(g, f.at(side - 0.18, -0.22), f.at(side + 0.16, -0.26), cv::Scalar(here - 30), f.px(0.06));
  }
  for (double u = -0.6; u <= 0.6; u += 0.3) cv::line(g, f.at(u, -0.5), f.at(u + 0.15, 1.1), cv::Scalar(sheen(f.at(u, 0).x) + 20), f.px(0.04));
}

// A cloth over the whole face, the eyes too.
inline void cloth_over_the_face(cv::Mat& g, const NightFace& f) {
  cv::rectangle(g, f.at(-0.95, -0.5), f.at(0.95, 1.6), cv::Scalar(150), cv::FILLED);
}

}  // namespace somnara::cribeye_test
