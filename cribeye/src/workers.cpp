// The tracker's Gemini jobs: a second look at a high-risk alarm before the family is woken, and the
// tracking audit that corrects the body box and the crib zone.
//
// Jobs run on threads the tracker owns. They never hold a tracker lock while they wait for Gemini,
// and they write shared fields only as atomics or values replaced whole, so the capture loop keeps
// its pace. A safety check that fails keeps the alarm on.
#include "cribeye/vision_tracker.hpp"
#include "cribeye/workers.hpp"

#include "secondlook/gemini_hybrid_verifier.hpp"

#include "common/coords.hpp"
#include "common/pynum.hpp"
#include "common/utf8.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>

namespace somnara {

// ---- pure rules -----------------------------------------------------------------------------------

std::vector<std::optional<size_t>> alert_history_indices(const std::vector<double>& times, double now_t) {
  std::optional<size_t> older, newer;
  for (size_t i = 0; i < times.size(); ++i) {
    const double age = now_t - times[i];
    if (age >= 1.6) older = i;  // entries are oldest first: the last match is the newest
    if (!newer && age >= 0.6 && age <= 1.5) newer = i;
  }
  return {older, newer};
}

AlertHistory pick_alert_history(const std::vector<std::pair<double, cv::Mat>>& entries, double now_t) {
  const std::vector<std::optional<size_t>> picked = alert_history_indices(entry_times(entries), now_t);
  AlertHistory h;
  if (picked[0]) h.older = entries[*picked[0]].second;
  if (picked[1]) h.newer = entries[*picked[1]].second;
  return h;
}

std::optional<cv::Rect> airway_crop_region(const std::array<int, 4>& face_box, int fw, int fh) {
  const auto [fx1, fy1, fx2, fy2] = face_box;
  const int pad_w = static_cast<int>((fx2 - fx1) * 0.45);
  const int pad_h = static_cast<int>((fy2 - fy1) * 0.45);
  const int x1 = std::max(0, fx1 - pad_w), y1 = std::max(0, fy1 - pad_h);
  const int x2 = std::min(fw, fx2 + pad_w), y2 = std::min(fh, fy2 + pad_h);
  if (x2 - x1 < 40 || y2 - y1 < 40) return std::nullopt;
  return cv::Rect(x1, y1, x2 - x1, y2 - y1);
}

namespace {

double number_of(const Record& v, const char* what) {
  const std::optional<double> n = coord_number(v);
  if (!n || !std::isfinite(*n)) throw std::invalid_argument(std::string(what) + " không phải số: " + v.dump());
  return *n;
}

}  // namespace

double audit_crib_coord(const Record& value, double frame_size) {
  return py_round(normalize_coord(number_of(value, "tọa độ khung nôi"), frame_size), 3);
}

std::optional<std::array<int, 4>> audit_box_pixels(const Record& box, int w, int h) {
  if (!box.is_array() || box.size() != 4) throw std::invalid_argument("khung bé phải có 4 giá trị: " + box.dump());
  double v[4];
  for (int i = 0; i < 4; ++i) {
    v[i] = number_of(box[i], "khung bé");
    // A model that answers on the 0..1000 scale (or in pixels) must not land in a corner.
    if (v[i] > 1.0) v[i] = normalize_coord(v[i], i % 2 == 0 ? w : h);
  }
  const double bx1 = v[0], by1 = v[1], bx2 = v[2], by2 = v[3];
  if ((by1 < 0.02 && by2 - by1 < 0.25) || (by2 > 0.98 && by2 - by1 < 0.25)) return std::nullopt;
  const int x1 = static_cast<int>(std::clamp(std::min(bx1, bx2) * w, 0.0, static_cast<double>(w - 20)));
  const int y1 = static_cast<int>(std::clamp(std::min(by1, by2) * h, 0.0, static_cast<double>(h - 20)));
  const int x2 = static_cast<int>(std::min(std::max(std::max(bx1, bx2) * w, x1 + 40.0), static_cast<double>(w)));
  const int y2 = static_cast<int>(std::min(std::max(std::max(by1, by2) * h, y1 + 40.0), static_cast<double>(h)));
  return std::array<int, 4>{x1, y1, x2, y2};
}

cv::Point2f head_direction_axis(const std::string& head_direction) {
  const std::string d = utf8_lower(head_direction);
  if (d == "left") return {1.0f, 0.0f};
  if (d == "up") return {0.0f, 1.0f};
  if (d == "down") return {0.0f, -1.0f};
  return {-1.0f, 0.0f};  // "right" and anything unknown
}

std::string polygon_text(const Record& pts) { return py_text(pts); }

// ---- job threads ----------------------------------------------------------------------------------

void VisionTracker::start_ai_job(std::function<void()> body) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto run = [body = std::move(body), done] {
    body();
    done->store(true);
  };
  std::lock_guard<std::mutex> g(ai_jobs_mutex_);
  // Finished jobs are joined here so the list stays as short as the jobs that run.
  for (auto it = ai_jobs_.begin(); it != ai_jobs_.end();) {
    if (it->done->load()) {
      if (it->thread.joinable()) it->thread.join();
      it = ai_jobs_.erase(it);
    } else {
      ++it;
    }
  }
  std::thread t = runtime_.start_job ? runtime_.start_job(std::move(run)) : std::thread(std::move(run));
  ai_jobs_.push_back({std::move(t), done});
}

void VisionTracker::_stop_ai_jobs() {
  ai_stop_ = true;
  std::vector<AiJob> jobs;
  {
    std::lock_guard<std::mutex> g(ai_jobs_mutex_);
    jobs.swap(ai_jobs_);
  }
  for (AiJob& j : jobs) {
    if (!j.thread.joinable()) continue;
    // A host callback run by a job may stop the tracker; that job cannot wait for itself.
    if (j.thread.get_id() == std::this_thread::get_id())
      j.thread.detach();
    else
      j.thread.join();
  }
}

size_t VisionTracker::ai_jobs_running() const {
  std::lock_guard<std::mutex> g(ai_jobs_mutex_);
  return static_cast<size_t>(
      std::count_if(ai_jobs_.begin(), ai_jobs_.end(), [](const AiJob& j) { return !j.done->load(); }));
}

// ---- high-risk double-check ---------------------------------------------------------------------

void VisionTracker::_trigger_high_risk_double_check(const cv::Mat& frame, const std::string& alert_type,
                                                    const std::string& local_reason,
                                                    const std::function<void()>& dispatch_callback) {
  if (alert_verification_pending(alert_type)) return;
  GeminiHybridVerifier* v = collaborators_.secondlook;
  if (!v || !v->is_ready() || !v->verify_alerts_enabled()) {
    show_alarm_in_status(alert_type, local_reason, false);
    _safe_dispatch_callback(alert_type, dispatch_callback);
    return;
  }
  set_alert_verification_pending(alert_type, true);
  try {
    cv::Mat frame_copy = frame.clone();
    const double now_t = clock_->now();
    const std::vector<cv::Mat> earlier =
        temporal_frames([now_t](const std::vector<double>& t) { return alert_history_indices(t, now_t); });
    const AlertHistory history{earlier[0], earlier[1]};
    cv::Mat airway;
    if (const std::optional<std::array<int, 4>> face = last_face_box.get())
      if (const auto r = airway_crop_region(*face, frame_copy.cols, frame_copy.rows)) airway = frame_copy(*r).clone();
    start_ai_job([this, frame_copy, alert_type, local_reason, dispatch_callback, history, airway] {
      double_check_job(frame_copy, alert_type, local_reason, dispatch_callback, history.older, history.newer, airway);
    });
  } catch (const std::exception& e) {
    // Without a job the alarm would be lost, and a flag left set would block this type for good.
    set_alert_verification_pending(alert_type, false);
    log("⚠️ Lỗi kiểm tra chéo Gemini (" + alert_type + "): " + e.what());
    show_alarm_in_status(alert_type, local_reason, false);
    _safe_dispatch_callback(alert_type, dispatch_callback);
  }
}

void VisionTracker::double_check_job(const cv::Mat& frame_copy, const std::string& alert_type,
                                     const std::string& local_reason, const std::function<void()>& dispatch_callback,
                                     const cv::Mat& f_t2, const cv::Mat& f_t1, const cv::Mat& airway_crop) {
  try {
    HighRiskArgs args{.alert_type = alert_type, .local_reason = local_reason, .airway_crop = airway_crop,
                      .cancel = &ai_stop_};
    if (!f_t2.empty() && !f_t1.empty()) args.frame_history = {f_t2, f_t1};
    const Record verdict = collaborators_.secondlook->verify_high_risk_alert(frame_copy, args);
    if (!ai_stop_) apply_alert_verdict(verdict, alert_type, local_reason, dispatch_callback, frame_copy.cols,
                                       frame_copy.rows);
  } catch (const std::exception& e) {
    // A check that could not be made keeps the alarm on.
    if (!ai_stop_) {
      log("⚠️ Lỗi kiểm tra chéo Gemini (" + alert_type + "): " + e.what());
      show_alarm_in_status(alert_type, local_reason, false);
      _safe_dispatch_callback(alert_type, dispatch_callback);
    }
  }
  set_alert_verification_pending(alert_type, false);
}

void VisionTracker::apply_alert_verdict(const Record& verdict, const std::string& alert_type,
                                        const std::string& local_reason,
                                        const std::function<void()>& dispatch_callback, int w, int h) {
  const Record& diag = get_value(verdict, "diagnosis_vi");
  if (truthy(get_value(verdict, "is_dangerous"))) {
    show_alarm_in_status(alert_type, diag.is_null() ? local_reason : py_text(diag), true);
    _safe_dispatch_callback(alert_type, dispatch_callback);
    return;
  }

  const std::string diagnosis = diag.is_null() ? std::string("An toàn") : py_text(diag);
  log("✅ Gemini đã dập báo động giả (" + alert_type + "): " + diagnosis);
  if (alert_type == "covered_face") {
    covered_face_active = false;
    covered_face_frame_count = 0;
  } else if (alert_type == "apnea") {
    last_breath_peak_time = clock_->now();
    breathing_status.set("Thở đều (Bình thường)");
  } else if (alert_type == "prone") {
    prone_frame_count = 0;
    prone_alarm_active = false;
  } else if (alert_type == "danger_zone") {
    is_near_edge = false;
    danger_zone_frame_count = 0;
    edge_alarm_active = false;
    const Record& poly = get_value(verdict, "corrected_safe_zone_polygon");
    if (!poly.is_array() || poly.size() != 4) return;
    // A proposal of nearly the whole picture would silence the crib-edge alarm until the next
    // restart: it must pass the same check as any crib polygon, with the infant inside.
    if (!_validate_crib_polygon(poly, w, h, true)) {
      log("⚠️ Bỏ qua khung nôi Gemini đề xuất không hợp lệ: " + polygon_text(poly));
      return;
    }
    double xmin = 1e9, xmax = -1e9, ymin = 1e9, ymax = -1e9;
    for (const Record& p : poly) {
      const double x = number_of(p[0], "tọa độ khung nôi"), y = number_of(p[1], "tọa độ khung nôi");
      xmin = std::min(xmin, x);
      xmax = std::max(xmax, x);
      ymin = std::min(ymin, y);
      ymax = std::max(ymax, y);
    }
    // In memory only: the next commit or restart replaces it.
    set_safe_zone(SafeZone{.top = ymin, .bottom = ymax, .left = xmin, .right = xmax, .polygon = poly});
    log("🎯 Đã tự động nới rộng Khung Nôi sang xanh lá để ôm trọn tấm đệm của bé!");
  }
}

void VisionTracker::show_alarm_in_status(const std::string& alert_type, const std::string& reason, bool confirmed) {
  // A confirmed alarm says so; one that went out unchecked shows the same danger in the same
  // fields, in the tracker's own words.
  const std::string alert_text = (confirmed ? "CẢNH BÁO AI: " : "CẢNH BÁO: ") + utf8_cut(reason, 38);
  // The status shows an alarm at once, without waiting for the next analysed frame.
  const double now = clock_->now();
  const auto show_pose = [&](const std::string& text) {
    sleep_pose.set(text);
    shown_sleep_pose.offer(text, now, kShownTextHoldSec, true);
  };
  const auto show_status = [&](const std::string& text) {
    baby_status.set(text);
    shown_baby_status.offer(text, now, kShownTextHoldSec, true);
  };
  if (alert_type == "covered_face") {
    covered_face_active = true;
    show_pose(confirmed ? "Nguy cơ ngạt (Đã xác thực AI)" : "Nguy cơ ngạt (Mặt bị che khuất)");
    show_status(alert_text);
  } else if (alert_type == "danger_zone") {
    is_near_edge = true;
    edge_alarm_active = true;
    show_status(confirmed ? "CẢNH BÁO AI: Bé vượt mép nôi!" : "CẢNH BÁO: Bé vượt mép nôi!");
  } else if (alert_type == "apnea") {
    breathing_status.set(confirmed ? "Ngưng thở (Đã xác thực AI)" : "Cảnh báo ngưng thở");
    show_status(alert_text);
  } else if (alert_type == "prone") {
    prone_alarm_active = true;
    show_pose("Nằm sấp (Nguy cơ ngạt)");
    show_status(alert_text);
  }
}

// ---- tracking audit ---------------------------------------------------------------------------------

Record VisionTracker::_local_tracking_info(int h, int w) const {
  Record norm_box = Record::array({0.0, 0.0, 0.0, 0.0});
  if (const std::optional<std::array<double, 4>> b = last_baby_box.get()) {
    if (w <= 0 || h <= 0) throw std::invalid_argument("kích thước khung hình không hợp lệ");
    norm_box = Record::array({py_round((*b)[0] / w, 3), py_round((*b)[1] / h, 3), py_round((*b)[2] / w, 3),
                              py_round((*b)[3] / h, 3)});
  }
  const SafeZone z = safe_zone();
  auto edge = [](const Record& v) { return py_round(std::clamp(number_of(v, "cạnh khung nôi"), 0.01, 0.99), 3); };
  return Record{{"baby_detected", baby_detected.load()},
                {"norm_box", norm_box},
                {"safe_zone", Record::array({edge(z.left), edge(z.top), edge(z.right), edge(z.bottom)})},
                {"sleep_pose", sleep_pose.get()}};
}

void VisionTracker::_maybe_trigger_tracking_audit(const cv::Mat& frame, const cv::Mat& annotated, int h, int w) {
  GeminiHybridVerifier* v = collaborators_.secondlook;
  if (!v || pending_tracking_audit) return;
  const bool need_init_crib = !initial_crib_calibrated;
  const bool local_uncertain = !baby_detected || lost_frames > 3;
  const bool pose_stabilized = pose_changed_and_stabilized;
  if (!v->should_run_tracking_audit(
          {.local_uncertain = local_uncertain, .need_initial_crib_calib = need_init_crib, .pose_changed = pose_stabilized}))
    return;
  pose_changed_and_stabilized = false;
  pending_tracking_audit = true;
  try {
    cv::Mat raw_copy = get_enhanced_low_light_frame();  // a new picture of its own
    if (raw_copy.empty()) raw_copy = frame.clone();
    cv::Mat ann_copy = annotated.clone();
    Record info = _local_tracking_info(h, w);
    start_ai_job([this, raw_copy, ann_copy, info, need_init_crib, h, w] {
      _audit_worker(raw_copy, ann_copy, info, need_init_crib, h, w);
    });
  } catch (...) {
    // One failed start must not end audits for the rest of the run.
    pending_tracking_audit = false;
    throw;
  }
}

void VisionTracker::_audit_worker(const cv::Mat& raw_copy, const cv::Mat& ann_copy, const Record& local_info,
                                  bool need_init_crib, int h, int w) {
  try {
    const Record res = collaborators_.secondlook->audit_local_tracking(raw_copy, ann_copy, local_info, &ai_stop_);
    if (!ai_stop_) _apply_tracking_audit(res, need_init_crib, h, w);
  } catch (const std::exception& e) {
    log(std::string("Lỗi _audit_worker: ") + e.what());
  }
  pending_tracking_audit = false;
}

void VisionTracker::_apply_tracking_audit(const Record& res, bool need_init_crib, int h, int w) {
  try {
    if (truthy(get_value(res, "audited"))) {
      _audit_crib_step(res, need_init_crib, w, h);

      if (res.contains("baby_present") && !truthy(res["baby_present"])) {
        baby_detected = false;
        adult_holding_baby = false;
        baby_stable_detected = false;
        last_baby_box.set(std::nullopt);
        gemini_anchor.set(std::nullopt);
        is_near_edge = false;
        danger_zone_frame_count = 0;
        edge_alarm_active = false;
        const std::string pose = sleep_pose.get();
        if (pose != "Người lớn trong phòng" && pose != "Ngoài giường") {
          sleep_pose.set("Ngoài giường");
          baby_status.set("Không có em bé trong nôi");
        }
      } else {
        if (collaborators_.napbook && res.contains("is_baby_awake"))
          collaborators_.napbook->sync_gemini_wake_state(truthy(res["is_baby_awake"]));

        bool wrong = res.contains("tracking_accurate") && !truthy(res["tracking_accurate"]);
        if (!wrong) {
          const Record& score = res.contains("accuracy_score") ? res["accuracy_score"] : Record(95);
          if (!score.is_number()) throw std::invalid_argument("accuracy_score không phải số: " + score.dump());
          wrong = score.get<double>() < 78 || !baby_detected;
        }
        const Record& box = get_value(res, "true_baby_box");
        if (wrong && box.is_array() && box.size() == 4) {
          if (const std::optional<std::array<int, 4>> px = audit_box_pixels(box, w, h)) {
            const std::string head = res.contains("head_direction") ? py_text(res["head_direction"]) : "up";
            apply_tracking_correction(
                *px, head_direction_axis(head),
                res.contains("sleep_pose_vi") ? py_text(res["sleep_pose_vi"]) : "Đang ngủ ngoan");
            log("🔧 Đã hiệu chỉnh nóng khung Tracking theo Gemini: box=[" + std::to_string((*px)[0]) + ", " +
                std::to_string((*px)[1]) + ", " + std::to_string((*px)[2]) + ", " + std::to_string((*px)[3]) +
                "], head_dir=" + head);
          }
        }
      }
    }
  } catch (const std::exception& e) {
    log(std::string("Lỗi _audit_worker: ") + e.what());
  }
}

void VisionTracker::apply_tracking_correction(const std::array<int, 4>& box, cv::Point2f spine_u, std::string pose) {
  const std::array<double, 4> b{double(box[0]), double(box[1]), double(box[2]), double(box[3])};
  last_baby_box.set(b);
  smoothed_spine_u.set(spine_u);
  gemini_anchor.set(GeminiAnchor{.box = b, .until = clock_->now() + kGeminiAnchorHoldSec, .pose = std::move(pose)});
}

void VisionTracker::set_last_verified_safe_zone(Record polygon) {
  std::lock_guard<std::mutex> g(zone_mutex_);
  last_verified_safe_zone_ = std::move(polygon);
}

void VisionTracker::_audit_crib_step(const Record& res, bool need_init_crib, int w, int h) {
  // Step A: the zone as drawn fits, and the infant lies in it.
  const bool crib_acc = res.contains("crib_zone_accurate") ? truthy(res["crib_zone_accurate"]) : true;
  bool inside = true;
  const std::optional<std::array<double, 4>> box = last_baby_box.get();
  if (box && !safe_zone().polygon.is_null())
    inside = _is_point_in_safe_zone(((*box)[0] + (*box)[2]) / 2.0, ((*box)[1] + (*box)[3]) / 2.0, w, h, 20.0);
  if (inside && crib_acc) {
    {
      std::lock_guard<std::mutex> g(zone_mutex_);
      last_verified_safe_zone_ = zone_.polygon;
    }
    pending_crib_candidate = nullptr;
    initial_crib_calibrated = true;
    return;
  }

  const Record& poly = get_value(res, "true_safe_zone_polygon");
  const Record& rect = get_value(res, "true_safe_zone");
  if (poly.is_array() && poly.size() == 4) {
    // Step B: a polygon proposal.
    Record clean_pts = Record::array();
    for (const Record& p : poly) {
      if (!p.is_array() || p.size() < 2) throw std::invalid_argument("điểm khung nôi không phải cặp [x, y]: " + p.dump());
      clean_pts.push_back(Record::array({audit_crib_coord(p[0], w), audit_crib_coord(p[1], h)}));
    }
    if (!_validate_crib_polygon(clean_pts, w, h, baby_detected)) {
      log("⚠️ Khung nôi đề xuất " + polygon_text(clean_pts) +
          " không đạt tiêu chuẩn hình học (diện tích/độ lồi/chứa bé). Bác bỏ đề xuất!");
      const Record current = safe_zone().polygon;
      if (current.is_null() || !current.is_array() || !_validate_crib_polygon(current, w, h, false)) {
        Record restored;
        {
          std::lock_guard<std::mutex> g(zone_mutex_);
          zone_.polygon = last_verified_safe_zone_;
          restored = last_verified_safe_zone_;
        }
        log("🔄 Đã tự động Rollback về Tọa Độ Vàng gần nhất: " + polygon_text(restored));
      }
      return;
    }
    if (need_init_crib) {
      _commit_safe_zone(clean_pts);
      log("✨ [Khởi tạo ban đầu] Đã thiết lập Khung Nôi 3D: " + polygon_text(clean_pts));
      return;
    }
    if (!pending_crib_candidate.is_null()) {
      double diff = 0.0;
      for (size_t i = 0; i < 4; ++i)
        diff = std::max(diff, std::abs(clean_pts[i][0].get<double>() - pending_crib_candidate[i][0].get<double>()) +
                                  std::abs(clean_pts[i][1].get<double>() - pending_crib_candidate[i][1].get<double>()));
      const std::string diff_text = py_str(py_round(diff, 3));
      if (diff < 0.18) {
        _commit_safe_zone(clean_pts);
        pending_crib_candidate = nullptr;
        log("🎯 [Bước 2/2: Xác thực & Chốt hạ] Khung nôi mới đã được xác thực 2 lần AI liên tiếp đồng thuận (độ lệch " +
            diff_text + " < 0.18)! Đã lưu an toàn.");
      } else {
        log("⏳ [Đối chiếu] 2 lần gọi AI trả về tọa độ còn chênh lệch (" + diff_text +
            " >= 0.18). Giữ nguyên khung cũ và theo dõi tiếp.");
        pending_crib_candidate = clean_pts;
      }
      return;
    }
    pending_crib_candidate = clean_pts;
    log("🔍 [Bước 1/2: Đề xuất] Gemini đề xuất vị trí nôi mới: " + polygon_text(clean_pts) +
        ". Đang giữ ở hàng đợi xác thực chéo lần kế tiếp...");
    return;
  }
  if (rect.is_array() && rect.size() == 4) {
    // Step C: a rectangle proposal.
    const double left = audit_crib_coord(rect[0], w), top = audit_crib_coord(rect[1], h);
    const double right = audit_crib_coord(rect[2], w), bottom = audit_crib_coord(rect[3], h);
    if (!(right > left && bottom > top)) return;
    const Record rect_poly = Record::array({Record::array({left, top}), Record::array({right, top}),
                                            Record::array({right, bottom}), Record::array({left, bottom})});
    if (!_validate_crib_polygon(rect_poly, w, h, baby_detected)) return;
    if (need_init_crib || !pending_crib_candidate.is_null()) {
      _commit_safe_zone(rect_poly);
      pending_crib_candidate = nullptr;
      log("🎯 Đã xác thực Khung Nôi chữ nhật theo Gemini: " + polygon_text(rect_poly));
    } else {
      pending_crib_candidate = rect_poly;
    }
    return;
  }
  initial_crib_calibrated = true;
}

}  // namespace somnara
