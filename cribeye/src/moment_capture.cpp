// The automatic album's capture gates: on the capture thread, cheap tests on the face record, then a
// portrait crop checked for light, sharpness, expression and likeness to the last saved moments.
#include "cribeye/moment_capture.hpp"

#include "common/clock.hpp"
#include "common/log.hpp"
#include "common/pynum.hpp"
#include "cribeye/vision_tracker.hpp"

#include <opencv2/imgproc.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace somnara {

namespace fs = std::filesystem;

namespace {

constexpr double kMinFaceConf = 0.65;
constexpr double kZoneMarginPx = 10.0;
constexpr int kMinFaceSide = 40;
constexpr double kDarkCrop = 95.0;
constexpr double kTooDark = 25.0;
constexpr double kMinSharpness = 30.0;
constexpr double kNewExpression = 0.18;
constexpr double kDuplicate = 0.78;

}  // namespace

std::optional<cv::Rect> moment_portrait_rect(const std::array<int, 4>& face_box, int w, int h) {
  const auto [fx, fy, fw, fh] = face_box;
  const double fcx = fx + fw / 2.0, fcy = fy + fh / 2.0;
  const int desired_w = std::min(w, std::max(static_cast<int>(fw * 5.5), static_cast<int>(w * 0.7)));
  const int desired_h = std::min(h, static_cast<int>(desired_w * 0.85));
  int x1 = std::max(0, static_cast<int>(fcx - desired_w / 2.0));
  const int x2 = std::min(w, x1 + desired_w);
  if (x2 - x1 < desired_w) x1 = std::max(0, x2 - desired_w);
  int y1 = std::max(0, static_cast<int>(fcy - desired_h * 0.4));
  const int y2 = std::min(h, y1 + desired_h);
  if (y2 - y1 < desired_h) y1 = std::max(0, y2 - desired_h);
  if (x2 - x1 < 50 || y2 - y1 < 50) return std::nullopt;
  return cv::Rect(x1, y1, x2 - x1, y2 - y1);
}

std::optional<std::pair<double, double>> moment_expression_geometry(const std::vector<cv::Point2f>& landmarks) {
  if (landmarks.size() != 5) return std::nullopt;
  const cv::Point2f re = landmarks[0], le = landmarks[1], nose = landmarks[2], rm = landmarks[3], lm = landmarks[4];
  const double eye_dist = cv::norm(le - re);
  const double mouth_width = cv::norm(lm - rm);
  const cv::Point2f mouth_center = (lm + rm) / 2.0f;
  const double mouth_nose = cv::norm(mouth_center - nose);
  const double unit = std::max(eye_dist, 1.0);
  return std::make_pair(mouth_width / unit, mouth_nose / unit);
}

bool moment_expression_is_new(const std::pair<double, double>& current,
                              const std::optional<std::pair<double, double>>& last) {
  if (!last) return false;
  return std::fabs(current.first - last->first) > kNewExpression ||
         std::fabs(current.second - last->second) > kNewExpression;
}

double moment_max_similarity(const cv::Mat& thumb, const std::vector<cv::Mat>& recent) {
  double max_sim = 0.0;
  for (const cv::Mat& prev : recent) {
    // Only thumbnails of the same size and kind give the one correlation value wanted.
    if (prev.size() != thumb.size() || prev.type() != thumb.type()) continue;
    try {
      cv::Mat res;
      cv::matchTemplate(thumb, prev, res, cv::TM_CCOEFF_NORMED);
      const double sim = res.at<float>(0, 0);
      if (sim > max_sim) max_sim = sim;
    } catch (const cv::Exception&) {
      // A thumbnail that cannot be compared does not count.
    }
  }
  return max_sim;
}

fs::path write_new_photo_file(const fs::path& dir, const std::string& stem, const std::string& ext,
                              const std::vector<unsigned char>& bytes) {
  for (int n = 1; n < 10000; ++n) {
    const fs::path p = dir / (n == 1 ? stem + ext : stem + "_" + std::to_string(n) + ext);
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      throw std::runtime_error(p.string() + ": " + std::strerror(errno));
    }
    size_t off = 0;
    while (off < bytes.size()) {
      const ssize_t k = ::write(fd, bytes.data() + off, bytes.size() - off);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) {
        const int err = k < 0 ? errno : EIO;
        ::close(fd);
        ::unlink(p.c_str());  // no half photo left under a name the album would list
        throw std::runtime_error(p.string() + ": " + std::strerror(err));
      }
      off += static_cast<size_t>(k);
    }
    if (::close(fd) != 0) {
      const int err = errno;
      ::unlink(p.c_str());
      throw std::runtime_error(p.string() + ": " + std::strerror(err));
    }
    return p;
  }
  throw std::runtime_error(dir.string() + ": không còn tên tệp trống cho " + stem + ext);
}

std::optional<MomentCandidate> select_moment_candidate(const VisionTracker& tracker, const cv::Mat& frame,
                                                       const std::optional<BabyFaceInfo>& face_info,
                                                       const MomentMemory& memory) {
  // Face gates.
  if (!face_info) return std::nullopt;
  if (!(face_info->conf >= kMinFaceConf)) return std::nullopt;
  const int H = frame.rows, W = frame.cols;
  const auto [fx, fy, fw, fh] = face_info->bbox;
  const double fcx = fx + fw / 2.0, fcy = fy + fh / 2.0;
  if (!tracker._is_point_in_safe_zone(fcx, fcy, W, H, kZoneMarginPx)) return std::nullopt;
  if (fw < kMinFaceSide || fw > static_cast<int>(W * 0.18) || fh < kMinFaceSide || fh > static_cast<int>(H * 0.25))
    return std::nullopt;
  if (tracker.covered_face_active.load()) return std::nullopt;
  if (tracker.pending_moment_eval.load(std::memory_order_acquire)) return std::nullopt;
  if (tracker.clock().now() - tracker.last_moment_time.load() < tracker.moment_capture_interval.load()) return std::nullopt;

  // Portrait crop.
  const std::optional<cv::Rect> rect = moment_portrait_rect(face_info->bbox, W, H);
  if (!rect) return std::nullopt;
  MomentCandidate cand;
  cand.portrait_crop = frame(*rect).clone();

  // Quality: brighten a dark crop, then drop one still too dark or blurred.
  try {
    cv::Mat gray;
    cv::cvtColor(cand.portrait_crop, gray, cv::COLOR_BGR2GRAY);
    double mean_brightness = cv::mean(gray)[0];
    if (mean_brightness < kDarkCrop) {
      cand.portrait_crop = tracker.get_enhanced_low_light_frame({cand.portrait_crop});
      cv::cvtColor(cand.portrait_crop, gray, cv::COLOR_BGR2GRAY);
      mean_brightness = cv::mean(gray)[0];
    }
    cv::Mat lap;
    cv::Laplacian(gray, lap, CV_64F);
    cv::Scalar mu, sigma;
    cv::meanStdDev(lap, mu, sigma);
    const double laplacian_var = sigma[0] * sigma[0];
    if (mean_brightness < kTooDark || laplacian_var < kMinSharpness) return std::nullopt;
    cv::resize(gray, cand.thumb_gray, cv::Size(64, 64));
  } catch (const std::exception&) {
    cand.thumb_gray.release();  // the quality tests are skipped for this frame
  }

  // Expression.
  try {
    cand.curr_geom = moment_expression_geometry(face_info->landmarks);
    if (cand.curr_geom) cand.has_special_expression = moment_expression_is_new(*cand.curr_geom, memory.last_landmarks);
  } catch (const std::exception&) {
  }

  // Near-duplicates of the last saved moments pass only with a new expression.
  if (!cand.thumb_gray.empty() && !memory.recent_crops.empty()) {
    const double max_sim = moment_max_similarity(cand.thumb_gray, memory.recent_crops);
    if (max_sim >= kDuplicate && !cand.has_special_expression) {
      log_line(VisionTracker::kTag, "⏭️ Bỏ qua ảnh tự động: Tương đồng " + py_fixed(max_sim * 100.0, 1) +
          "% >= 78% với ảnh cũ & bé không có biểu cảm mới.");
      return std::nullopt;
    }
  }
  return cand;
}

}  // namespace somnara
