// The pose network's input picture and the decoding of its raw output into persons.
#include "cribeye/perception.hpp"

#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

namespace somnara {

const cv::Mat& letterbox_blob(const cv::Mat& frame, int size, Letterbox& lb, LetterboxBuffers& buffers) {
  if (frame.empty()) throw std::invalid_argument("no frame for the pose network");
  lb.scale = std::min(static_cast<double>(size) / frame.cols, static_cast<double>(size) / frame.rows);
  const int nw = std::max(1, static_cast<int>(std::lround(frame.cols * lb.scale)));
  const int nh = std::max(1, static_cast<int>(std::lround(frame.rows * lb.scale)));
  lb.pad_x = (size - nw) / 2;
  lb.pad_y = (size - nh) / 2;
  // Shrunk by area averaging: a linear shrink to 0.4-0.6 of the frame skips pixels, and fine
  // patterns (a head of hair seen from behind, a blanket's weave) reached the network as noise; with
  // the shipped network the face-down crib scene read as face down in 10 of 30 frames at 800 px
  // shrunk linearly, in 30 of 30 shrunk by area.
  cv::resize(frame, buffers.scaled, cv::Size(nw, nh), 0, 0, lb.scale < 1.0 ? cv::INTER_AREA : cv::INTER_LINEAR);
  cv::copyMakeBorder(buffers.scaled, buffers.boxed, lb.pad_y, size - nh - lb.pad_y, lb.pad_x, size - nw - lb.pad_x,
                     cv::BORDER_CONSTANT, cv::Scalar(114, 114, 114));
  cv::dnn::blobFromImage(buffers.boxed, buffers.blob, 1.0 / 255.0, cv::Size(), cv::Scalar(), true, false, CV_32F);
  return buffers.blob;
}

cv::Mat letterbox_blob(const cv::Mat& frame, int size, Letterbox& lb) {
  LetterboxBuffers buffers;
  return letterbox_blob(frame, size, lb, buffers);
}

double iou_of(const std::array<double, 4>& a, const std::array<double, 4>& b) {
  const double iw = std::min(a[2], b[2]) - std::max(a[0], b[0]);
  const double ih = std::min(a[3], b[3]) - std::max(a[1], b[1]);
  if (iw <= 0 || ih <= 0) return 0.0;
  const double inter = iw * ih;
  const double uni = (a[2] - a[0]) * (a[3] - a[1]) + (b[2] - b[0]) * (b[3] - b[1]) - inter;
  return uni > 0 ? inter / uni : 0.0;
}

PoseResult decode_pose_output(const std::vector<int64_t>& shape, const std::vector<float>& data, const Letterbox& lb,
                              int frame_w, int frame_h, float conf_floor, double iou, size_t max_det) {
  constexpr int64_t kRows = 5 + 3 * kKeypointCount;
  if (shape.size() != 3 || shape[0] != 1 || shape[1] != kRows || shape[2] < 0 ||
      data.size() != static_cast<size_t>(shape[1] * shape[2]))
    throw std::invalid_argument("pose output is not [1, 56, N]");
  const size_t n = static_cast<size_t>(shape[2]);
  const auto at = [&](size_t row, size_t i) { return data[row * n + i]; };

  struct Raw {
    std::array<double, 4> box;  // input pixels
    float score;
    size_t index;
  };
  std::vector<Raw> raw;
  for (size_t i = 0; i < n; ++i) {
    const float score = at(4, i);
    if (!(score >= conf_floor)) continue;
    bool finite = true;
    for (size_t row = 0; row < static_cast<size_t>(kRows) && finite; ++row) finite = std::isfinite(at(row, i));
    if (!finite) continue;  // one broken candidate must not take the frame down
    const double cx = at(0, i), cy = at(1, i), bw = at(2, i), bh = at(3, i);
    raw.push_back({{cx - bw / 2, cy - bh / 2, cx + bw / 2, cy + bh / 2}, score, i});
  }
  std::stable_sort(raw.begin(), raw.end(), [](const Raw& a, const Raw& b) { return a.score > b.score; });

  // Greedy suppression over all candidates: the network has one class.
  std::vector<const Raw*> kept;
  for (const Raw& c : raw) {
    if (kept.size() >= max_det) break;
    bool suppressed = false;
    for (const Raw* k : kept)
      if (iou_of(k->box, c.box) > iou) {
        suppressed = true;
        break;
      }
    if (!suppressed) kept.push_back(&c);
  }

  const auto fx = [&](double x) { return (x - lb.pad_x) / lb.scale; };
  const auto fy = [&](double y) { return (y - lb.pad_y) / lb.scale; };
  PoseResult out;
  for (const Raw* c : kept) {
    PosePerson p;
    p.confidence = c->score;
    p.box = {std::clamp(fx(c->box[0]), 0.0, static_cast<double>(frame_w)),
             std::clamp(fy(c->box[1]), 0.0, static_cast<double>(frame_h)),
             std::clamp(fx(c->box[2]), 0.0, static_cast<double>(frame_w)),
             std::clamp(fy(c->box[3]), 0.0, static_cast<double>(frame_h))};
    for (int k = 0; k < kKeypointCount; ++k) {
      const size_t row = 5 + 3 * static_cast<size_t>(k);
      p.keypoints[k] = {fx(at(row, c->index)), fy(at(row + 1, c->index)), at(row + 2, c->index)};
    }
    out.persons.push_back(p);
  }
  return out;
}

}  // namespace somnara
