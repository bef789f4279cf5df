// The dashboard's snapshot button: the crib's current frame stored at once as a moment photo (plus a
// copy among the alert photos), answered right away; a background job then copies it to the cloud
// folder, has Gemini judge it as a photo the parents chose, stores the verdict and raises the
// "manual" event.
#include "alarmdesk/alarm_desk.hpp"
#include "cloudmirror/cloud_mirror.hpp"
#include "common/clock.hpp"
#include "common/json_file.hpp"
#include "common/log.hpp"
#include "cribeye/moment_capture.hpp"
#include "cribeye/vision_tracker.hpp"
#include "hubgate/media_api.hpp"
#include "media_internal.hpp"
#include "secondlook/gemini_hybrid_verifier.hpp"

#include <opencv2/imgcodecs.hpp>

#include <stdexcept>
#include <string>
#include <vector>

namespace somnara {

namespace {

// What the gallery shows until Gemini has looked at the photo.
Record provisional_meta(const std::string& caption) {
  return Record{{"checked_by_gemini", false}, {"approved", true},       {"privacy_safe", true},
                {"baby_face_clear", true},    {"caption_vi", caption},  {"aesthetic_score", 9},
                {"has_other_person", true},   {"is_manual", true}};
}

// The work after the answer. A stop of the application abandons a Gemini request in flight and
// then stores nothing and raises nothing: a verdict cut short is no verdict.
void judge_snapshot(const std::shared_ptr<AppContext>& ctx, const std::string& moment_fn, const cv::Mat& frame,
                    const std::string& base_caption, const std::atomic<bool>& stopping) {
  try {
    const ConfigLoad cfg = ctx->load_config();
    save_moment_to_google_drive(frame, cfg.config);
    if (stopping || !ctx->secondlook || !ctx->secondlook->is_ready()) return;
    Record verdict = ctx->secondlook->evaluate_cute_moment(frame, true, &stopping);
    if (stopping || !verdict.is_object() || verdict.empty()) return;
    // A request that failed comes back unjudged and unapproved. It is no verdict: storing it would
    // replace the photo's caption with an empty one and announce the photo without one.
    if (!verdict.value("checked_by_gemini", false) && !verdict.value("approved", false)) {
      log_line("Snapshot BG", "Lỗi xử lý nền: " + verdict.value("reason_vi", std::string("không có kết quả")));
      return;
    }
    verdict["approved"] = true;
    verdict["is_manual"] = true;
    ctx->secondlook->save_moment_metadata(moment_fn, verdict);
    std::string caption = base_caption;
    if (verdict.contains("caption_vi")) {
      const Record& c = verdict["caption_vi"];
      caption = c.is_string() ? c.get<std::string>() : c.dump();
    }
    if (ctx->alarmdesk) ctx->alarmdesk->trigger_event("manual", caption, frame);
  } catch (const std::exception& e) {
    log_line("Snapshot BG", std::string("Lỗi xử lý nền: ") + e.what());
  }
}

WebResponse save_failure(const std::string& reason) {
  return WebResponse::json(Record{{"success", false}, {"error", "Không lưu được ảnh: " + reason}}, 500);
}

}  // namespace

void register_snapshot_routes(RouteTable& routes, const std::shared_ptr<AppContext>& ctx) {
  routes.add(Route{
      .methods = Methods::post,
      .paths = {"/api/take-snapshot"},
      .handler =
          [ctx](WebRequest&) {
            // The raw frame, else the annotated one; empty before the first frame.
            cv::Mat frame = ctx->vision_tracker ? ctx->vision_tracker->get_snapshot_frame().first : cv::Mat();
            if (frame.empty())
              return WebResponse::json(Record{{"success", false}, {"error", "Không lấy được khung hình từ camera"}});

            const double now = ctx->clock->now();
            const std::string date_folder = format_local(now, "%Y-%m-%d");
            const std::string caption = "Khoảnh khắc kỷ niệm của bé (" + format_local(now, "%H:%M:%S") + ")";

            // Encoded once: both files hold the same bytes.
            std::vector<unsigned char> jpeg;
            try {
              if (!cv::imencode(".jpg", frame, jpeg) || jpeg.empty()) return save_failure("không mã hóa được JPEG");
            } catch (const cv::Exception& e) {
              return save_failure(e.what());
            }
            const fs::path moment_dir = ctx->moments_dir / date_folder;
            const fs::path snapshot_dir = ctx->snapshots_dir / date_folder;
            for (const fs::path& d : {moment_dir, snapshot_dir}) {
              std::error_code ec;
              fs::create_directories(d, ec);
              if (ec) return save_failure(d.string() + ": " + ec.message());
            }
            // The name is claimed, never reused: a second photo in the same second gets "_2".
            fs::path moment_path;
            try {
              moment_path =
                  write_new_photo_file(moment_dir, "moment_" + format_local(now, "%Y%m%d_%H%M%S"), ".jpg", jpeg);
            } catch (const std::exception& e) {
              return save_failure(e.what());
            }
            const std::string moment_fn = moment_path.filename().string();
            // A leftover copy under the same name belongs to a moment already deleted: replaced.
            if (auto err = write_file_atomic(snapshot_dir / moment_fn, std::string_view(reinterpret_cast<const char*>(jpeg.data()), jpeg.size()), 0644)) {
              std::error_code ec;
              fs::remove(moment_path, ec);  // a failed snapshot leaves no photo without its copy
              return save_failure(*err);
            }

            const std::string rel_fn = date_folder + "/" + moment_fn;
            if (ctx->secondlook) {
              const Record meta = provisional_meta(caption);
              // A photo answered as saved keeps its caption across a restart: without it on disk
              // (a full or read-only home) the photo is taken back and the answer says so.
              if (!ctx->secondlook->save_moment_metadata(moment_fn, meta) ||
                  !ctx->secondlook->save_moment_metadata(rel_fn, meta)) {
                std::error_code ec;
                fs::remove(moment_path, ec);
                fs::remove(snapshot_dir / moment_fn, ec);
                return save_failure("không ghi được thông tin ảnh vào moments_meta.json");
              }
            }
            const std::atomic<bool>& stopping = ctx->jobs->stop_flag();
            ctx->jobs->start([ctx, moment_fn, frame, caption, &stopping] {
              judge_snapshot(ctx, moment_fn, frame, caption, stopping);
            }, kJobError);
            // Nothing has been judged yet, and the stored metadata says so too.
            return WebResponse::json(Record{{"success", true},
                                            {"filename", rel_fn},
                                            {"url", "/api/moments/" + rel_fn},
                                            {"caption_vi", caption},
                                            {"checked_by_gemini", false},
                                            {"auto_cropped", false}});
          },
  });
}

}  // namespace somnara
