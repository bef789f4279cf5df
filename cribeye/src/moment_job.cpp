// The automatic album's second half: the trigger hands a picked portrait crop to a job of its own,
// which has Gemini judge it when the album filter can, writes the kept photo into the day folder,
// copies it into the family's cloud folder and records its caption.
#include "cribeye/moment_capture.hpp"

#include "cloudmirror/cloud_mirror.hpp"
#include "common/clock.hpp"
#include "common/pynum.hpp"
#include "cribeye/vision_tracker.hpp"
#include "secondlook/gemini_hybrid_verifier.hpp"

#include <opencv2/imgcodecs.hpp>

#include <stdexcept>

namespace somnara {

namespace fs = std::filesystem;

namespace {

constexpr size_t kRecentThumbs = 5;
constexpr int64_t kMinScore = 7;
constexpr double kRetryAfterRejection = 180.0;

}  // namespace

int64_t moment_review_score(const Record& review) {
  if (!review.is_object()) throw std::invalid_argument("kết quả kiểm duyệt không phải là một đối tượng");
  const auto it = review.find("aesthetic_score");
  return it == review.end() ? 0 : py_int_value(*it);
}

void VisionTracker::_trigger_cute_moment_capture(const cv::Mat& frame, const std::optional<BabyFaceInfo>& face_info) {
  if (moment_proposal_hook) moment_proposal_hook(frame, face_info);
  std::optional<MomentCandidate> cand = select_moment_candidate(*this, frame, face_info, moment_memory);
  if (!cand) return;
  pending_moment_eval.store(true, std::memory_order_release);
  try {
    start_ai_job([this, c = std::move(*cand)]() mutable { _moment_save_worker(std::move(c)); });
  } catch (const std::exception& e) {
    // A flag left set would stop the album for the rest of the run.
    pending_moment_eval.store(false, std::memory_order_release);
    log(std::string("Lỗi lưu khoảnh khắc: ") + e.what());
  }
}

void VisionTracker::_moment_save_worker(MomentCandidate cand) {
  // The last act on every way out: publishes the moment state written below to the capture thread
  // and lets the next moment through.
  struct ClearPending {
    std::atomic<bool>& flag;
    ~ClearPending() { flag.store(false, std::memory_order_release); }
  } clear_pending{pending_moment_eval};
  GeminiHybridVerifier* gemini = collaborators_.secondlook;
  try {
    const cv::Mat& frame_to_save = cand.portrait_crop;
    const bool use_gemini = gemini && gemini->filter_moments_enabled() && gemini->is_ready();
    Record res;
    if (use_gemini) {
      res = gemini->evaluate_cute_moment(frame_to_save, false, &ai_stop_);
      if (ai_stop_.load()) {
        return;  // the tracker is stopping: the answer was abandoned, not given
      }
      const int64_t score = moment_review_score(res);
      const bool approved = truthy(get_value(res, "approved")) && truthy(get_value(res, "privacy_safe")) &&
                            score >= kMinScore;
      if (!approved) {
        log("🚫 Bỏ qua ảnh tự động: Gemini từ chối (" + py_text(get_value(res, "reason_vi")) + ", điểm " +
            std::to_string(score) + "/10). Hủy bỏ để giữ album chất lượng cao.");
        last_moment_time = clock_->now() - (moment_capture_interval.load() - kRetryAfterRejection);
        return;
      }
    } else {
      // Nothing can judge: every crop that passed the gates is kept.
      res = Record{{"checked_by_gemini", false},
                   {"approved", true},
                   {"privacy_safe", true},
                   {"caption_vi", cand.has_special_expression ? "Bé có nụ cười / biểu cảm đáng yêu"
                                                              : "Khoảnh khắc em bé ngủ ngoan"},
                   {"aesthetic_score", 8},
                   {"has_other_person", false}};
    }

    // One clock reading names the day folder, the photo and the cloud copy.
    const double now_dt = clock_->now();
    const fs::path day_dir = moments_dir_ / format_local(now_dt, "%Y-%m-%d");
    fs::create_directories(day_dir);
    // Encoded in memory so a failed encode or write is seen, and written under a name no other photo
    // holds (a snapshot of the same second keeps its file).
    std::vector<unsigned char> jpeg;
    if (!cv::imencode(".jpg", frame_to_save, jpeg) || jpeg.empty())
      throw std::runtime_error("không mã hóa được ảnh JPEG");
    const fs::path m_path =
        write_new_photo_file(day_dir, "moment_" + format_local(now_dt, "%Y%m%d_%H%M%S"), ".jpg", jpeg);
    const std::string fn = m_path.filename().string();

    try {
      if (!collaborators_.load_config) throw std::runtime_error("chương trình chủ không có load_config");
      const Record drive_cfg = collaborators_.load_config();
      if (const std::optional<std::string> drive_file = save_moment_to_google_drive(frame_to_save, drive_cfg, now_dt);
          drive_file && !drive_file->empty())
        res["google_drive_path"] = *drive_file;
    } catch (const std::exception& e) {
      log(std::string("Lỗi gọi đồng bộ Google Drive: ") + e.what());
    }

    last_moment_time = clock_->now();
    if (cand.curr_geom) moment_memory.last_landmarks = cand.curr_geom;
    if (!cand.thumb_gray.empty()) {
      moment_memory.recent_crops.push_back(cand.thumb_gray);
      if (moment_memory.recent_crops.size() > kRecentThumbs)
        moment_memory.recent_crops.erase(moment_memory.recent_crops.begin());
    }
    if (gemini) gemini->save_moment_metadata(fn, res);
    log("✨ Đã chụp chân dung bé đạt chuẩn AI (" + py_text(get_value(res, "aesthetic_score")) +
        "/10): " + m_path.string() + " (" + py_text(get_value(res, "caption_vi")) + ")");
  } catch (const std::exception& e) {
    log(std::string("Lỗi lưu khoảnh khắc: ") + e.what());
  }
}

}  // namespace somnara
