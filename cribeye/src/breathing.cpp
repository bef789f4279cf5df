// Breathing without contact: a small region over the infant's chest brightens and darkens a little
// with every breath. One grey sample per frame, the last 8 s of them band-passed to the breathing
// band and autocorrelated, give the breath period; a chest that shows no breath for more than 25 s
// after its last breath while its signal stays flat raises the apnoea alarm.
//
// Only the chest may move that signal. Two other things change a region's mean grey by far more
// than a breath's share of the flatness limits, and both came with the picture of a baby who had
// stopped breathing:
// - the region itself: it is placed from the pose keypoints of each frame, and they wander by a
//   pixel or more while nothing moves (the network answers each new coding of the picture a little
//   differently). On a patterned chest one pixel moves the mean by about 0.1 grey level, against a
//   flatness limit of 0.015 (recorded with the scene camera: 0.07-0.09 spread over a still window).
//   So each reading adds the change since the previous reading as measured inside the previous
//   reading's region, and where the region now lies only decides where the next change is measured;
// - the stream's coding: the picture is coded afresh at every key frame and refined in the pictures
//   just after it, which shifts a still region by up to 0.2 grey level for a whole key-frame
//   interval, once every 1-4 s as cameras send them: inside the breathing band. The changes across
//   a key frame and its refinements are left out; the stream says where they are.
// The 25 s run from the last breath itself (its top in the band-passed signal), not from the
// analysis that recognised it: the 8 s window goes on showing the last breaths for some seconds.
#include "cribeye/vision_tracker.hpp"

#include "common/dsp.hpp"
#include "common/pynum.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <numeric>

namespace somnara {

namespace {
constexpr double kChestSeen = 0.2;          // keypoint confidence above which it counts as seen
constexpr double kFallbackSeconds = 3.0;    // last body box stands in this long after a sighting
constexpr double kWindowSeconds = 8.0;
constexpr int kSampleSide = 96;
constexpr double kChestColourDistance = 55.0;
constexpr int kChestColourMinPixels = 150;  // more than this many: average only the chest colour
constexpr size_t kMinSamples = 28;
constexpr double kMovingMotion = 18.0;      // fixed: the chest of a moving baby says nothing
constexpr double kBreathTimeout = 5.0;
constexpr double kApnoeaSeconds = 25.0;
constexpr size_t kApnoeaMinSamples = 35;
constexpr double kApnoeaFlatStd = 0.015;
constexpr size_t kReportSamples = 300;
// The pictures a key frame and its refinements take. On the scene camera's still picture (x264, key
// frames every 15, 30 or 60 pictures) the chest's grey changed by 0.03-0.14 on average (up to 0.22)
// from the key frame to the third picture after it, by 0.002-0.01 in the next two, and by 0.0002 at
// most in every later picture.
constexpr int kRefreshPictures = 6;
// With key frames closer than this, every picture is coded afresh and there is no refresh to leave
// out (leaving it out would leave out most of the breathing).
constexpr int kMinKeyInterval = 2 * kRefreshPictures;
// A breath peak: a local top of the band-passed signal at least this share of the window's highest.
constexpr double kPeakShare = 0.5;

double clampd(double v, double lo, double hi) { return std::min(std::max(v, lo), hi); }

double population_std(const std::vector<double>& v) {
  if (v.empty()) return 0.0;
  const double mean = std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
  double acc = 0.0;
  for (double x : v) acc += (x - mean) * (x - mean);
  return std::sqrt(acc / static_cast<double>(v.size()));
}

// Median of a channel over a square of a 3-channel 8-bit image (mean of the two middle values).
cv::Vec3d centre_colour(const cv::Mat& img, int from, int to) {
  cv::Vec3d out;
  std::vector<int> vals;
  for (int ch = 0; ch < 3; ++ch) {
    vals.clear();
    for (int y = from; y < to; ++y)
      for (int x = from; x < to; ++x) vals.push_back(img.at<cv::Vec3b>(y, x)[ch]);
    std::sort(vals.begin(), vals.end());
    const size_t n = vals.size();
    out[ch] = n % 2 ? vals[n / 2] : (vals[n / 2 - 1] + vals[n / 2]) / 2.0;
  }
  return out;
}

// Mean grey of the pixels coloured like the middle of the region (the chest, not the bedding
// around it); of the whole region when too few are.
double chest_sample(const cv::Mat& region) {
  cv::Mat small, blurred, grey;
  cv::resize(region, small, cv::Size(kSampleSide, kSampleSide));
  cv::GaussianBlur(small, blurred, cv::Size(5, 5), 0);
  const cv::Vec3d centre = centre_colour(blurred, kSampleSide / 3, 2 * kSampleSide / 3);
  cv::cvtColor(blurred, grey, cv::COLOR_BGR2GRAY);
  double sum_chest = 0.0, sum_all = 0.0;
  int n_chest = 0;
  for (int y = 0; y < kSampleSide; ++y) {
    const cv::Vec3b* row = blurred.ptr<cv::Vec3b>(y);
    const uchar* g = grey.ptr<uchar>(y);
    for (int x = 0; x < kSampleSide; ++x) {
      const double d0 = row[x][0] - centre[0], d1 = row[x][1] - centre[1], d2 = row[x][2] - centre[2];
      sum_all += g[x];
      if (std::sqrt(d0 * d0 + d1 * d1 + d2 * d2) < kChestColourDistance) {
        sum_chest += g[x];
        ++n_chest;
      }
    }
  }
  return n_chest > kChestColourMinPixels ? sum_chest / n_chest : sum_all / (kSampleSide * kSampleSide);
}

// Whether the coding refreshed the picture between two readings: a key frame or one of the pictures
// just after it lies among the pictures after `before` up to `now`. A place the stream did not give
// never counts; a picture numbered lower than the one before belongs to a new connection, whose
// pictures are not compared with the old one's.
bool coding_refreshed_between(const FrameCoding& before, const FrameCoding& now) {
  if (before.picture < 0 || now.picture < 0 || now.since_key < 0) return false;
  if (now.picture <= before.picture) return true;
  if (now.key_interval < kMinKeyInterval) return false;
  return now.since_key < kRefreshPictures + (now.picture - before.picture) - 1;
}

// When the last breath happened: the latest local top of the band-passed signal that reaches
// kPeakShare of the window's highest value; `fallback` when there is none.
double last_breath_peak(const std::vector<double>& filtered, const std::deque<std::pair<double, double>>& history,
                        double fallback) {
  if (filtered.size() < 3) return fallback;
  const double top = *std::max_element(filtered.begin(), filtered.end());
  for (size_t i = filtered.size() - 2; i >= 1; --i)
    if (filtered[i] >= filtered[i - 1] && filtered[i] >= filtered[i + 1] && filtered[i] >= kPeakShare * top)
      return history[i].first;
  return fallback;
}
}  // namespace

std::optional<std::array<int, 4>> VisionTracker::_extract_breathing_roi(const std::vector<cv::Point2d>& kpts_xy,
                                                                        const std::vector<double>& kpts_conf, int h,
                                                                        int w) {
  const bool have_kpts = !kpts_xy.empty() && !kpts_conf.empty();
  if (have_kpts && (kpts_xy.size() < static_cast<size_t>(kKeypointCount) ||
                    kpts_conf.size() < static_cast<size_t>(kKeypointCount)))
    throw std::invalid_argument("chest region needs 17 keypoints");
  const auto seen = [&](int k) { return kpts_conf[static_cast<size_t>(k)] > kChestSeen; };
  const auto at = [&](int k) { return kpts_xy[static_cast<size_t>(k)]; };

  if (have_kpts && seen(kLeftShoulder) && seen(kRightShoulder)) {
    const cv::Point2d ls = at(kLeftShoulder), rs = at(kRightShoulder);
    const cv::Point2d s_mid = (ls + rs) * 0.5;
    const double shoulder_dist = std::hypot(rs.x - ls.x, rs.y - ls.y);
    const double sw = clampd(shoulder_dist, 28.0, 120.0);
    const bool has_hips = seen(kLeftHip) && seen(kRightHip);
    cv::Point2d spine_v;
    double norm_v = 0.0;
    if (has_hips) {
      spine_v = (at(kLeftHip) + at(kRightHip)) * 0.5 - s_mid;
      norm_v = std::hypot(spine_v.x, spine_v.y);
    }
    cv::Point2d u, n_vec, torso_c;
    double half_w, half_h;
    if (has_hips && norm_v > 20.0) {
      // Along the spine. A face turned away or sideways shows the chest further down the back.
      u = spine_v / norm_v;
      n_vec = cv::Point2d(-u.y, u.x);
      const double face_conf = (kpts_conf[kNose] + kpts_conf[kLeftEye] + kpts_conf[kRightEye]) / 3.0;
      const bool prone_or_lateral =
          face_conf < 0.22 || std::abs(kpts_conf[kLeftEye] - kpts_conf[kRightEye]) > 0.35;
      double d1, d2;
      if (prone_or_lateral) {
        d1 = 0.35 * norm_v, d2 = 1.1 * norm_v;
        half_w = clampd(sw * 0.26, 14.0, 30.0);
      } else {
        d1 = 0.2 * norm_v, d2 = 0.85 * norm_v;
        half_w = clampd(sw * 0.28, 14.0, 32.0);
      }
      half_h = (d2 - d1) * 0.5;
      torso_c = s_mid + u * ((d1 + d2) * 0.5);
    } else {
      // Across the shoulders, the chest on the side away from the head.
      n_vec = (rs - ls) / std::max(shoulder_dist, 0.0001);
      u = cv::Point2d(-n_vec.y, n_vec.x);
      cv::Point2d head_sum(0, 0);
      int n_head = 0;
      for (int k = kNose; k <= kRightEar; ++k)
        if (seen(k)) head_sum += at(k), ++n_head;
      if (n_head > 0) {
        const cv::Point2d head_mid = head_sum / n_head;
        if (u.dot(s_mid - head_mid) < 0) u = -u;
      }
      torso_c = s_mid + u * (sw * 0.5);
      half_w = clampd(sw * 0.28, 14.0, 32.0);
      half_h = clampd(sw * 0.3, 14.0, 32.0);
    }
    const cv::Point2d corners[4] = {torso_c - n_vec * half_w - u * half_h, torso_c + n_vec * half_w - u * half_h,
                                    torso_c + n_vec * half_w + u * half_h, torso_c - n_vec * half_w + u * half_h};
    std::vector<cv::Point> poly;
    for (const cv::Point2d& p : corners) poly.emplace_back(trunc_pixel(p.x), trunc_pixel(p.y));
    last_chest_poly = poly;
    int minx = poly[0].x, maxx = poly[0].x, miny = poly[0].y, maxy = poly[0].y;
    for (const cv::Point& p : poly) {
      minx = std::min(minx, p.x), maxx = std::max(maxx, p.x);
      miny = std::min(miny, p.y), maxy = std::max(maxy, p.y);
    }
    return std::array<int, 4>{std::max(0, minx), std::max(0, miny), std::min(w, maxx), std::min(h, maxy)};
  }

  last_chest_poly.reset();
  const std::optional<std::array<double, 4>> box = last_baby_box.get();
  if (box && clock_->now() - baby_last_seen_time.load() < kFallbackSeconds) {
    const auto [x1, y1, x2, y2] = *box;
    const int bx = trunc_pixel((x1 + x2) / 2.0), by = trunc_pixel((y1 + y2) / 2.0);
    const int rw = std::max(36, trunc_pixel((x2 - x1) * 0.38)), rh = std::max(36, trunc_pixel((y2 - y1) * 0.38));
    // rw and rh are at least 36, so halving truncates and floors alike.
    return std::array<int, 4>{std::max(0, bx - rw / 2), std::max(0, by - rh / 2), std::min(w, bx + rw / 2),
                              std::min(h, by + rh / 2)};
  }
  return std::nullopt;
}

void VisionTracker::_update_breathing(const cv::Mat& frame, double now_t,
                                      const std::optional<std::array<int, 4>>& rect, const FrameCoding& coding) {
  if (!breathing_monitor_enabled.load()) {
    breathing_bpm = 0.0;
    breathing_status.set("Đã tắt");
    return;
  }
  if (!rect || (*rect)[2] - (*rect)[0] < 20 || (*rect)[3] - (*rect)[1] < 20) {
    breathing_bpm = 0.0;
    breathing_status.set("Ngoài giường");
    return;
  }
  const cv::Rect bounds(0, 0, frame.cols, frame.rows);
  const cv::Rect region =
      cv::Rect((*rect)[0], (*rect)[1], (*rect)[2] - (*rect)[0], (*rect)[3] - (*rect)[1]) & bounds;
  std::optional<ChestReading> reading;
  if (region.area() > 0) {
    reading = ChestReading{chest_sample(frame(region)), std::nullopt, coding};
    if (region == chest_region_) {
      reading->in_previous_region = reading->value;
    } else if (chest_region_.area() > 0 && (chest_region_ & bounds) == chest_region_) {
      reading->in_previous_region = chest_sample(frame(chest_region_));
    }
    chest_region_ = region;
  }
  update_breathing_with(frame, now_t, reading);
}

double VisionTracker::next_chest_value(double now_t, const ChestReading& r) {
  double value = r.value;
  // A history that ended, or lies a whole window back, starts afresh from this reading.
  if (!chest_history.empty() && now_t - chest_history.back().first <= kWindowSeconds && chest_raw_) {
    const double last = chest_history.back().second;
    if (!r.in_previous_region || coding_refreshed_between(chest_coding_, r.coding)) {
      value = last;  // a change nobody can tell from the chest's: the level carries on
    } else {
      value = last + (*r.in_previous_region - *chest_raw_);
    }
  }
  chest_raw_ = r.value;
  chest_coding_ = r.coding;
  return value;
}

void VisionTracker::update_breathing_with(const cv::Mat& frame, double now_t,
                                          const std::optional<ChestReading>& reading) {
  if (reading) chest_history.emplace_back(now_t, next_chest_value(now_t, *reading));
  while (!chest_history.empty() && now_t - chest_history.front().first > kWindowSeconds) chest_history.pop_front();

  if (smoothed_motion.load() >= kMovingMotion) {
    breathing_bpm = 0.0;
    breathing_status.set("Đang cử động");
    return;
  }

  // Every branch below ends in the apnoea test unless it found a breath or a signal it cannot read.
  const auto apnoea_test = [&] {
    if (!(now_t - last_breath_peak_time.load() > kApnoeaSeconds) || chest_history.size() < kApnoeaMinSamples) return;
    std::vector<double> samples;
    samples.reserve(chest_history.size());
    for (const auto& s : chest_history) samples.push_back(s.second);
    if (population_std(samples) < kApnoeaFlatStd) {
      _trigger_high_risk_double_check(frame, "apnea", "Không phát hiện vi cử động lồng ngực trong 25 giây",
                                      callbacks_.on_apnea_callback);
      breathing_status.set("Cảnh báo ngưng thở");
    }
  };

  if (chest_history.size() < kMinSamples) {
    breathing_status.set("Đang hội tụ tín hiệu...");
    if (now_t - last_breath_peak_time.load() > kBreathTimeout) breathing_bpm = 0.0;
    apnoea_test();
    return;
  }

  const size_t n = chest_history.size();
  const double duration = chest_history.back().first - chest_history.front().first;
  const double fps_est = static_cast<double>(n) / std::max(1.0, duration);
  std::vector<double> sig;
  for (const auto& s : chest_history) sig.push_back(s.second);
  const double mean = std::accumulate(sig.begin(), sig.end(), 0.0) / static_cast<double>(n);
  for (double& v : sig) v -= mean;
  if (population_std(sig) < 0.035 || fps_est < 4.0) {
    breathing_status.set("Đang phân tích...");
    apnoea_test();
    return;
  }

  const double nyq = 0.5 * fps_est;
  const double low_cut = std::max(0.05, std::min(0.46 / nyq, 0.85));
  const double high_cut = std::max(low_cut + 0.08, std::min(1.42 / nyq, 0.95));
  std::vector<double> filtered;
  try {
    filtered = dsp::filtfilt(dsp::butter_bandpass_ba(3, low_cut, high_cut), sig);
  } catch (const std::exception&) {
    filtered = sig;  // a filter that cannot run leaves the signal as it is
  }
  if (population_std(filtered) < 0.02) {
    breathing_status.set("Đang phân tích...");
    return;
  }

  std::vector<double> ac(n, 0.0);
  for (size_t lag = 0; lag < n; ++lag)
    for (size_t i = 0; i + lag < n; ++i) ac[lag] += filtered[i + lag] * filtered[i];
  const double norm = ac[0] + 0.000001;
  for (double& v : ac) v /= norm;

  const int min_lag = std::max(2, static_cast<int>(py_int(0.7 * fps_est)));
  const int max_lag = std::min(static_cast<int>(n) - 1, static_cast<int>(py_int(2.14 * fps_est)));
  if (min_lag >= max_lag) {
    breathing_bpm = 0.0;
    breathing_status.set("Đang phân tích...");
    apnoea_test();
    return;
  }
  int best_lag = min_lag;
  for (int lag = min_lag + 1; lag < max_lag; ++lag)
    if (ac[static_cast<size_t>(lag)] > ac[static_cast<size_t>(best_lag)]) best_lag = lag;

  if (ac[static_cast<size_t>(best_lag)] >= 0.22) {
    const double instant = clampd(60.0 / (best_lag / fps_est), 28.0, 75.0);
    // Only a rate measured moments ago is eased into; an older one is no measurement of now.
    const double current = now_t - breathing_bpm_time.load() <= kBreathFreshSeconds ? breathing_bpm.load() : 0.0;
    const double bpm = py_round(current <= 5.0 ? instant : 0.75 * current + 0.25 * instant, 1);
    breathing_bpm = bpm;
    breathing_bpm_time = now_t;
    breathing_status.set("Thở đều (Bình thường)");
    // The apnoea clock runs from the last breath itself, not from the analysis that recognised it
    // (which goes on recognising the breaths of the window for some seconds after the last one).
    last_breath_peak_time = std::max(last_breath_peak_time.load(), last_breath_peak(filtered, chest_history, now_t));
    if (bpm >= 25.0 && bpm <= 68.0) add_sleep_breathing_sample(bpm, now_t);
    return;
  }
  if (now_t - last_breath_peak_time.load() > kBreathTimeout) {
    breathing_bpm = 0.0;
    breathing_status.set("Thở êm dịu (Dưới chăn)");
  }
  apnoea_test();
}

void VisionTracker::add_sleep_breathing_sample(double bpm, std::optional<double> at) {
  const double t = at ? *at : clock_->now();
  std::lock_guard<std::mutex> g(breathing_samples_mutex_);
  sleep_breathing_samples_.emplace_back(t, bpm);
  if (sleep_breathing_samples_.size() > kReportSamples) sleep_breathing_samples_.pop_front();
}

std::vector<double> VisionTracker::sleep_breathing_samples() const {
  std::lock_guard<std::mutex> g(breathing_samples_mutex_);
  std::vector<double> out;
  out.reserve(sleep_breathing_samples_.size());
  for (const auto& s : sleep_breathing_samples_) out.push_back(s.second);
  return out;
}

std::optional<double> VisionTracker::measured_breathing_bpm() const {
  if (!breathing_monitor_enabled.load()) return std::nullopt;
  const double bpm = breathing_bpm.load();
  const double age = clock_->now() - breathing_bpm_time.load();
  if (!(bpm > 0.0) || !(age <= kBreathFreshSeconds)) return std::nullopt;
  return bpm;
}

std::optional<double> VisionTracker::get_sleep_breathing_bpm() const {
  const double now = clock_->now();
  std::vector<double> samples;
  {
    std::lock_guard<std::mutex> g(breathing_samples_mutex_);
    for (const auto& [t, bpm] : sleep_breathing_samples_)
      if (now - t <= kReportWindowSeconds) samples.push_back(bpm);
  }
  if (samples.size() >= 3) {
    std::sort(samples.begin(), samples.end());
    const size_t n = samples.size();
    const double med = n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2.0;
    if (med >= 25.0 && med <= 65.0) return py_round(med, 1);
  }
  const std::optional<double> current = measured_breathing_bpm();
  if (current && *current >= 25.0 && *current <= 65.0) return py_round(*current, 1);
  return std::nullopt;
}

}  // namespace somnara
