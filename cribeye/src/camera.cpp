// Tracker construction, models and fonts, the camera and its capture thread, the placeholder frame,
// the frame and status accessors and the low-light frame.
#include "cribeye/vision_tracker.hpp"
#include "cribeye/latest_frame_source.hpp"
#include "cribeye/rtsp_source.hpp"

#include "common/ascii.hpp"
#include "common/coords.hpp"
#include "common/imaging.hpp"
#include "common/pynum.hpp"
#include "common/redact.hpp"
#include "common/setting_ranges.hpp"
#include "common/truetype.hpp"
#include "common/utf8.hpp"

#include <opencv2/freetype.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <stdexcept>

namespace somnara {

namespace fs = std::filesystem;

std::string camera_source_text(const CameraSource& source) {
  if (const int* i = std::get_if<int>(&source)) return std::to_string(*i);
  return std::get<std::string>(source);
}

// ---- settings ------------------------------------------------------------------------------------

namespace {

// A hand-edited value of another kind is read as a missing one: the setting keeps its default, and
// one line names the key. One wrong value never stops the camera side, and with it every alarm that
// watches the picture.
void wrong_kind(const char* key, const char* wanted, const Record& v, const std::string& used) {
  log_line("Config", std::string("⚠️ ") + key + " = " + dump_compact(v) + " trong config.json không phải là " + wanted +
                         ", dùng " + used);
}

void read_bool(const Record& c, const char* key, bool& out) {
  const Record& v = get_value(c, key);
  if (v.is_null()) return;
  if (v.is_boolean()) out = v.get<bool>();
  else wrong_kind(key, "true hoặc false", v, out ? "true" : "false");
}

// A number with a row in the settings table: clamped into its range (with that table's line).
void read_ranged(const Record& c, const char* key, double& out) {
  const Record& v = get_value(c, key);
  if (v.is_null()) return;
  const bool whole = find_setting_range(key)->kind == SettingKind::integer;
  if (v.is_number()) out = setting_number(c, key);
  else wrong_kind(key, whole ? "số nguyên" : "số", v, whole ? std::to_string(static_cast<long long>(out)) : py_str(out));
}

void read_text(const Record& c, const char* key, std::string& out) {
  const Record& v = get_value(c, key);
  if (v.is_null()) return;
  if (v.is_string()) out = v.get<std::string>();
  else wrong_kind(key, "văn bản", v, out.empty() ? std::string("giá trị mặc định") : "\"" + out + "\"");
}

void read_raw(const Record& c, const char* key, Record& out) {
  if (c.is_object() && c.contains(key)) out = c.at(key);
}

}  // namespace

VisionTrackerSettings VisionTrackerSettings::from_config(const Record& c) {
  VisionTrackerSettings s;
  read_text(c, "model_path", s.model_path);
  double camera_index = s.camera_index;
  read_ranged(c, "camera_index", camera_index);
  s.camera_index = static_cast<int>(camera_index);
  read_ranged(c, "motion_threshold", s.motion_threshold);
  read_bool(c, "prone_alert_enabled", s.prone_alert_enabled);
  read_bool(c, "danger_zone_enabled", s.danger_zone_enabled);
  read_bool(c, "covered_face_alert", s.covered_face_alert);
  read_bool(c, "breathing_monitor_enabled", s.breathing_monitor_enabled);
  read_bool(c, "cute_moments_enabled", s.cute_moments_enabled);
  read_bool(c, "show_baby_box", s.show_baby_box);
  read_bool(c, "show_skeleton", s.show_skeleton);
  read_text(c, "moments_dir", s.moments_dir);
  // Crib values may be stored as numbers or numeric text; a null one takes its default when cleaned.
  read_raw(c, "safe_zone_top", s.safe_zone_top);
  read_raw(c, "safe_zone_bottom", s.safe_zone_bottom);
  read_raw(c, "safe_zone_left", s.safe_zone_left);
  read_raw(c, "safe_zone_right", s.safe_zone_right);
  read_raw(c, "safe_zone_polygon", s.safe_zone_polygon);
  read_raw(c, "danger_zone_y_percent", s.danger_zone_y_percent);
  read_raw(c, "danger_zone_x_percent", s.danger_zone_x_percent);
  for (const char* key : {"safe_zone_top", "safe_zone_bottom", "safe_zone_left", "safe_zone_right", "safe_zone_polygon",
                          "danger_zone_y_percent", "danger_zone_x_percent"})
    if (!get_value(c, key).is_null()) s.crib_zone_given = true;
  return s;
}

// ---- construction --------------------------------------------------------------------------------

double VisionTracker::_clean_coord(const Record& val, double default_val, double max_d) {
  return clean_coord(val, default_val, max_d);
}

VisionTracker::VisionTracker(const VisionTrackerSettings& settings, fs::path install_dir, VisionCallbacks callbacks,
                             VisionCollaborators collaborators, VisionRuntime runtime)
    : install_dir_(std::move(install_dir)),
      width_(settings.width),
      height_(settings.height),
      target_fps_(settings.fps),
      callbacks_(std::move(callbacks)),
      collaborators_(std::move(collaborators)),
      runtime_(std::move(runtime)),
      clock_(runtime_.clock ? runtime_.clock : system_clock()),
      camera_index_(CameraSource(settings.camera_index)) {
  if (settings.width < 1 || settings.height < 1)
    throw std::invalid_argument("width and height must be positive (got " + std::to_string(settings.width) + "x" +
                                std::to_string(settings.height) + ")");
  if (settings.fps < 1) throw std::invalid_argument("fps must be positive (got " + std::to_string(settings.fps) + ")");

  motion_threshold = settings.motion_threshold;
  prone_alert_enabled = settings.prone_alert_enabled;
  danger_zone_enabled = settings.danger_zone_enabled;
  // The family's zone measures the picture only where it was read: a value that cannot be read leaves
  // a default edge, most of the picture, against which nearly anyone would be baby-sized.
  if (init_safe_zone(settings) && settings.crib_zone_given) crib_zone_known = true;
  show_baby_box = settings.show_baby_box;
  show_skeleton = settings.show_skeleton;
  covered_face_alert = settings.covered_face_alert;
  breathing_monitor_enabled = settings.breathing_monitor_enabled;
  cute_moments_enabled = settings.cute_moments_enabled;

  moments_dir_ = settings.moments_dir.empty() ? install_dir_ / "moments" : fs::path(settings.moments_dir);
  // A folder that cannot be made (a drive not mounted, no permission) costs the album, never the
  // alarms: no moment is taken this run.
  std::error_code moments_ec;
  fs::create_directories(moments_dir_, moments_ec);
  if (moments_ec) {
    cute_moments_enabled = false;
    log("⚠️ Không tạo được thư mục khoảnh khắc " + moments_dir_.string() + ": " + moments_ec.message() +
        "; camera và các cảnh báo vẫn chạy, không chụp khoảnh khắc cho đến khi sửa thư mục rồi khởi động lại");
  }

  const double now = clock_->now();
  // The first automatic moment may come 30 s after start-up.
  last_moment_time = now - (moment_capture_interval.load() - 30.0);
  last_motion_time = now;
  last_breath_peak_time = clock_->now();

  load_models_and_fonts(settings);
}

bool VisionTracker::init_safe_zone(const VisionTrackerSettings& s) {
  SafeZone z;
  bool read = true;
  const Record& poly = s.safe_zone_polygon;
  // Four corners, each a list [x, y] (their values cleaned like the edges'). Anything else (a corner
  // that is no pair or holds no number, another number of corners) leaves the zone to the four edges,
  // with one line: a zone that cannot be read never stops the camera side.
  // A corner whose coordinate holds no number is not read with a default: the default would bend the
  // crib's outline to a made-up corner, and the crib-edge alarm with it.
  const bool four_corners =
      poly.is_array() && poly.size() == 4 && std::all_of(poly.begin(), poly.end(), [](const Record& p) {
        return p.is_array() && p.size() >= 2 && coord_number(p[0]) && coord_number(p[1]);
      });
  if (!four_corners && !poly.is_null())
    log_line("Config", "⚠️ safe_zone_polygon = " + dump_compact(poly) +
                           " trong config.json không phải là 4 góc [x, y], dùng khung nôi theo "
                           "safe_zone_top/bottom/left/right");
  if (four_corners) {
    Record cleaned = Record::array();
    double xmin = 0, xmax = 0, ymin = 0, ymax = 0;
    for (const Record& p : poly) {
      const double x = _clean_coord(p[0], 0.15, 1280.0);
      const double y = _clean_coord(p[1], 0.18, 720.0);
      if (cleaned.empty()) {
        xmin = xmax = x;
        ymin = ymax = y;
      }
      xmin = std::min(xmin, x);
      xmax = std::max(xmax, x);
      ymin = std::min(ymin, y);
      ymax = std::max(ymax, y);
      cleaned.push_back(Record::array({x, y}));
    }
    z.left = py_round(xmin, 3);
    z.right = py_round(xmax, 3);
    z.top = py_round(ymin, 3);
    z.bottom = py_round(ymax, 3);
    z.polygon = cleaned;
    initial_crib_calibrated = true;
    crib_zone_known = true;
  } else {
    const Record& top_v = s.safe_zone_top;
    const Record& bottom_v = s.danger_zone_y_percent.is_null() ? s.safe_zone_bottom : s.danger_zone_y_percent;
    const Record& left_v = s.safe_zone_left;
    const Record& right_v = s.danger_zone_x_percent.is_null() ? s.safe_zone_right : s.danger_zone_x_percent;
    // Corners that could not be read, or an edge that holds no number (null is no edge given).
    for (const Record* v : {&top_v, &bottom_v, &left_v, &right_v})
      if (!v->is_null() && !coord_number(*v)) read = false;
    if (!poly.is_null()) read = false;
    double top = _clean_coord(top_v, 0.18, 720.0);
    double bottom = _clean_coord(bottom_v, 0.95, 720.0);
    double left = _clean_coord(left_v, 0.15, 1280.0);
    double right = _clean_coord(right_v, 0.92, 1280.0);
    // Reversed edges would make an inside-out zone that no infant can ever be in.
    if (top > bottom || left > right) {
      log("Crib zone edges were given in reverse (top " + py_str(top) + ", bottom " + py_str(bottom) + ", left " +
          py_str(left) + ", right " + py_str(right) + "); using them in order.");
      if (top > bottom) std::swap(top, bottom);
      if (left > right) std::swap(left, right);
    }
    z.top = top;
    z.bottom = bottom;
    z.left = left;
    z.right = right;
    z.polygon = Record::array({Record::array({left, top}), Record::array({right, top}),
                               Record::array({right, bottom}), Record::array({left, bottom})});
  }
  last_verified_safe_zone_ = z.polygon;
  zone_ = std::move(z);
  return read;
}

void VisionTracker::load_models_and_fonts(const VisionTrackerSettings& settings) {
  // Face detector: optional.
  const fs::path face_model = settings.face_model_path.empty() ? install_dir_ / "models" / "face_detection_yunet.onnx"
                                                               : fs::path(settings.face_model_path);
  std::error_code ec;
  if (fs::exists(face_model, ec)) {
    try {
      face_detector_ = runtime_.face_loader
                           ? runtime_.face_loader(face_model, cv::Size(width_, height_))
                           : load_yunet_face_detector(face_model, cv::Size(width_, height_), 0.38f, 0.3f);
      log("Loaded YuNet Face Detector successfully.");
    } catch (const std::exception& e) {
      face_detector_.reset();
      log(std::string("Warning: YuNet Face Detector failed: ") + e.what());
    }
  }

  // Device, then the pose model: required.
  device_ = runtime_.device_query ? runtime_.device_query() : pose_compute_device();
  fs::path model_file;
  const std::string& mp = settings.model_path;
  if (mp.empty()) {
    model_file = install_dir_ / "models" / "yolov8n-pose.pt";
    if (!fs::exists(model_file, ec)) model_file = install_dir_ / "yolov8n-pose.pt";
  } else if (fs::path(mp).is_absolute() || fs::exists(mp, ec)) {
    model_file = mp;
  } else {
    const fs::path in_models = install_dir_ / "models" / mp;
    model_file = fs::exists(in_models, ec) ? in_models : fs::path(mp);
  }
  log("Loading YOLOv8-pose from " + model_file.string() + " on " + ascii_upper(device_) + "...");
  try {
    model_ = runtime_.pose_loader ? runtime_.pose_loader(model_file, device_)
                                  : load_torchscript_pose_model(model_file, device_);
  } catch (const std::exception& e) {
    throw PoseModelError(model_file, e.what());
  }
  if (!model_) throw PoseModelError(model_file, "cannot load pose model " + model_file.string());
  if (const std::string runs_on = model_->runtime_summary(); !runs_on.empty()) log("Pose network runs on " + runs_on);

  // Fonts: optional; without them text falls back to the built-in ASCII font.
  std::string font_error;
  font_ = load_truetype_font(runtime_.font_candidates.empty() ? default_font_candidates() : runtime_.font_candidates,
                             &font_error);
  if (!font_) log("Warning: font loading failed (" + font_error + "), using default");
}

VisionTracker::~VisionTracker() {
  if (is_running) {
    stop();
  } else {
    std::lock_guard<std::mutex> g(start_stop_mutex_);
    if (worker_thread_.joinable() && worker_thread_.get_id() != std::this_thread::get_id()) worker_thread_.join();
  }
  if (worker_thread_.joinable()) worker_thread_.detach();  // only when destroyed from its own callback
  _stop_ai_jobs();  // the Gemini jobs work on this tracker's fields
}

bool VisionTracker::set_switch(std::string_view name, bool value) {
  std::atomic<bool>* target = nullptr;
  if (name == "prone_alert_enabled") target = &prone_alert_enabled;
  else if (name == "danger_zone_enabled") target = &danger_zone_enabled;
  else if (name == "covered_face_alert") target = &covered_face_alert;
  else if (name == "breathing_monitor_enabled") target = &breathing_monitor_enabled;
  else if (name == "cute_moments_enabled") target = &cute_moments_enabled;
  else if (name == "show_baby_box") target = &show_baby_box;
  else if (name == "show_skeleton") target = &show_skeleton;
  if (!target) return false;
  *target = value;
  return true;
}

// ---- text on frames ------------------------------------------------------------------------------

namespace {

// Vietnamese text without its diacritics ("Đang kết nối" -> "Dang ket noi"), for the built-in font,
// which has ASCII glyphs only. Other characters (emoji) are left out.
std::string ascii_fold(const std::string& text) {
  std::string out;
  for (char c : utf8_remove_diacritics(text))
    if (static_cast<unsigned char>(c) < 0x80) out += c;
  const size_t first = out.find_first_not_of(' ');
  return first == std::string::npos ? std::string() : out.substr(first);
}

}  // namespace

void VisionTracker::draw_text(cv::Mat& img, const std::string& text, cv::Point org, int size,
                              const cv::Scalar& bgr) const {
  if (font_) {
    std::lock_guard<std::mutex> g(font_mutex_);
    font_->putText(img, text, org, size, bgr, -1, cv::LINE_AA, false);
    return;
  }
  // The Hershey font is placed by its baseline; `org` is the top of the line.
  const double scale = size / 30.0;
  int baseline = 0;
  const cv::Size ts = cv::getTextSize("Ag", cv::FONT_HERSHEY_SIMPLEX, scale, 1, &baseline);
  cv::putText(img, ascii_fold(text), cv::Point(org.x, org.y + ts.height), cv::FONT_HERSHEY_SIMPLEX, scale, bgr, 1,
              cv::LINE_8);
}

// ---- placeholder ---------------------------------------------------------------------------------

cv::Mat VisionTracker::_make_disconnected_frame(const std::string& message) const {
  const int w = width_, h = height_;
  cv::Mat img(h, w, CV_8UC3, cv::Scalar(25, 25, 30));
  cv::rectangle(img, cv::Point(20, 20), cv::Point(w - 20, h - 20), cv::Scalar(60, 60, 80), 1);
  draw_text(img, "⚠️ " + message, cv::Point(w / 2 - 160, h / 2 - 30), 18, cv::Scalar(100, 100, 255));
  draw_text(img, "Hệ thống đang tự động dò tìm và kết nối lại thiết bị...", cv::Point(w / 2 - 200, h / 2 + 10), 15,
            cv::Scalar(190, 180, 180));
  return img;
}

// ---- camera --------------------------------------------------------------------------------------

namespace {

class OpenCvSource final : public FrameSource {
 public:
  explicit OpenCvSource(const CameraSource& source) {
    quiet_video_library_logs();
    if (const std::string* url = std::get_if<std::string>(&source)) {
      // FFmpeg 5 no longer knows the socket time-out option, so OpenCV's own limits bound a
      // dead camera.
      cap_.open(*url, cv::CAP_FFMPEG, {cv::CAP_PROP_OPEN_TIMEOUT_MSEC, 4000, cv::CAP_PROP_READ_TIMEOUT_MSEC, 4000});
      quiet_video_library_logs();  // OpenCV sets FFmpeg's level when it first uses it
    } else {
#if defined(__APPLE__)
      cap_.open(std::get<int>(source), cv::CAP_AVFOUNDATION);
#else
      cap_.open(std::get<int>(source), cv::CAP_V4L2);
#endif
    }
  }
  bool is_opened() const override { return cap_.isOpened(); }
  bool read(cv::Mat& frame) override { return cap_.read(frame); }
  void release() override { cap_.release(); }
  void request_size(int w, int h) {
    cap_.set(cv::CAP_PROP_FRAME_WIDTH, w);
    cap_.set(cv::CAP_PROP_FRAME_HEIGHT, h);
  }

 private:
  cv::VideoCapture cap_;
};

bool is_rtsp_address(const std::string& s) { return s.rfind("rtsp://", 0) == 0 || s.rfind("rtsps://", 0) == 0; }

bool is_stream_address(const std::string& s) {
  return s.rfind("rtsp://", 0) == 0 || s.rfind("http://", 0) == 0 || s.rfind("https://", 0) == 0;
}

int parse_device_index(const std::string& text) {
  std::string t = ascii_trim(text);
  size_t digits = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
  if (t.size() == digits || t.size() - digits > 9 ||
      !std::all_of(t.begin() + static_cast<long>(digits), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
    throw std::invalid_argument("not a stream address or a device number: '" + text + "'");
  return std::stoi(t);
}

double mean_of_all_values(const cv::Mat& img) {
  const cv::Scalar m = cv::mean(img);
  double sum = 0;
  for (int c = 0; c < img.channels() && c < 4; ++c) sum += m[c];
  return sum / img.channels();
}

}  // namespace

void VisionTracker::log_repeating(RepeatedLine* memory, const std::string& line) {
  if (memory) {
    const double now = clock_->monotonic();
    std::lock_guard<std::mutex> g(memory->m);
    if (line == memory->last && now - memory->at < kRepeatLineS) return;
    memory->last = line;
    memory->at = now;
  }
  log(line);
}

std::unique_ptr<FrameSource> VisionTracker::_open_camera_source(const std::optional<CameraSource>& source) {
  return open_source_logged(source, nullptr);
}

std::unique_ptr<FrameSource> VisionTracker::open_source_logged(const std::optional<CameraSource>& source,
                                                               RepeatedLine* errors) {
  const CameraSource target = source ? *source : camera_index();
  const std::string text = camera_source_text(target);
  try {
    CameraSource resolved;
    if (std::holds_alternative<std::string>(target) && is_stream_address(text)) {
      resolved = text;
    } else if (const int* i = std::get_if<int>(&target)) {
      resolved = *i;
    } else {
      resolved = parse_device_index(text);
    }
    std::unique_ptr<FrameSource> cap;
    if (runtime_.open_source) {
      cap = runtime_.open_source(resolved, width_, height_);
    } else if (std::holds_alternative<std::string>(resolved) && is_rtsp_address(text)) {
      // A live RTSP camera's connection buffers what is not read yet; the tracker must always look
      // at the newest picture, however long its own work on a frame takes. (An http address may
      // be a recording, which must be played at its own pace, frame after frame.)
      std::unique_ptr<FrameSource> live = open_rtsp_source(text);
      // A read waits at most a second for a picture, so the loop notices a camera that stopped
      // giving pictures within its time (kNoPictureLostS) rather than a read's.
      // Its pictures are made at the tracker's size in one pass: a 1920 x 1080 camera's decoded
      // pictures were turned into full-size BGR images (every one, also those never analysed) and
      // then shrunk.
      if (live->is_opened())
        cap = std::make_unique<LatestFrameSource>(std::move(live), 1.0, 0.05, cv::Size(width_, height_));
      else if (const std::string why = live->failure(); !why.empty())
        log_repeating(errors, "Lỗi kết nối camera (" + redact(text) + "): " + redact(why));
    } else {
      auto cv_cap = std::make_unique<OpenCvSource>(resolved);
      if (cv_cap->is_opened()) cv_cap->request_size(width_, height_);
      cap = std::move(cv_cap);
    }
    if (!cap || !cap->is_opened()) return nullptr;
    return cap;
  } catch (const cv::Exception& e) {
    log_repeating(errors,
                  "Lỗi kết nối camera (" + redact(text) + "): " + redact(e.err.empty() ? std::string(e.what()) : e.err));
  } catch (const std::exception& e) {
    log_repeating(errors, "Lỗi kết nối camera (" + redact(text) + "): " + redact(e.what()));
  }
  return nullptr;
}

void VisionTracker::switch_camera(const CameraSource& new_source) {
  if (camera_source_text(new_source) == camera_source_text(camera_index())) return;
  log("🔄 Chuyển nguồn Camera sang: " + redact(camera_source_text(new_source)));
  // The source is in place before the flag, so the loop never reconnects to the old one.
  camera_index_.set(new_source);
  force_reconnect = true;
}

cv::Mat VisionTracker::capture_preview_frame(const CameraSource& source) {
  if (camera_source_text(source) == camera_source_text(camera_index())) {
    std::lock_guard<std::mutex> g(lock_);
    if (raw_frame_ && !raw_frame_->empty() && !placeholder_published_) return raw_frame_->clone();
  }
  std::unique_ptr<FrameSource> cap = _open_camera_source(source);
  if (!cap) return {};
  cv::Mat kept;
  try {
    for (int i = 0; i < 4; ++i) {
      cv::Mat f;
      const bool ok = cap->read(f);
      if (ok && !f.empty() && mean_of_all_values(f) > 1.0) kept = f;
    }
  } catch (...) {
    cap->release();
    throw;
  }
  cap->release();
  return kept;
}

void VisionTracker::pause(double seconds) {
  if (runtime_.pause) {
    runtime_.pause(seconds);
    return;
  }
  std::unique_lock<std::mutex> lk(stop_mutex_);
  stop_cv_.wait_for(lk, std::chrono::duration<double>(seconds), [this] { return !is_running.load(); });
}

void VisionTracker::start() {
  std::lock_guard<std::mutex> g(start_stop_mutex_);
  if (is_running) return;
  // A loop asked to stop from its own callback may still be finishing its turn.
  if (worker_thread_.joinable()) worker_thread_.join();
  {
    std::lock_guard<std::mutex> lk(stop_mutex_);
    is_running = true;
  }
  ai_stop_ = false;
  log("Vision tracker started.");
  worker_thread_ = std::thread([this] { _capture_loop(); });
}

void VisionTracker::stop() {
  const bool on_loop = std::this_thread::get_id() == loop_thread_id_.load();
  std::unique_lock<std::mutex> g(start_stop_mutex_, std::defer_lock);
  if (!on_loop) g.lock();
  {
    std::lock_guard<std::mutex> lk(stop_mutex_);
    is_running = false;
  }
  stop_cv_.notify_all();
  log("Stopping vision tracker...");
  if (!on_loop && worker_thread_.joinable()) worker_thread_.join();
  // With the capture thread gone no job can start; those under way abandon their request.
  if (!on_loop) _stop_ai_jobs();
}

void VisionTracker::store_frames_locked(cv::Mat raw, cv::Mat annotated, bool placeholder) {
  // One picture published as both kinds is shared by both.
  const bool same = raw.data == annotated.data && raw.size == annotated.size && raw.type() == annotated.type();
  raw_frame_ = std::make_shared<const cv::Mat>(std::move(raw));
  annotated_frame_ = same ? raw_frame_ : std::make_shared<const cv::Mat>(std::move(annotated));
  placeholder_published_ = placeholder;
  ++frame_sequence_;
}

void VisionTracker::_publish_frames(cv::Mat raw, cv::Mat annotated) {
  {
    std::lock_guard<std::mutex> g(lock_);
    store_frames_locked(std::move(raw), std::move(annotated));
  }
  camera_connected = true;
  frame_published_.notify_all();
}

void VisionTracker::_publish_placeholder() { publish_placeholder(_make_disconnected_frame()); }

void VisionTracker::publish_placeholder(cv::Mat placeholder) {
  {
    std::lock_guard<std::mutex> g(cache_mutex_);
    raw_frame_burst_.clear();
    temporal_frame_cache_.clear();
  }
  // The status says so before the placeholder is seen: whoever sees the placeholder reads the
  // lost camera in the status too.
  camera_connected = false;
  shown_baby_status.offer(kCameraLost, clock_->now(), kShownTextHoldSec, true);  // a fact, not a reading
  {
    std::lock_guard<std::mutex> g(lock_);
    baby_status.set(kCameraLost);
    store_frames_locked(placeholder, placeholder, true);
  }
  frame_published_.notify_all();
}

void VisionTracker::camera_lost() {
  // Nothing the last pictures showed is known any more: the baby, the pose, the breathing, an
  // adult, the frame rate. The status says so until a picture comes again. The alarm counters
  // and a prone alarm's memory keep what they had: not seeing the baby is not seeing it turn back.
  // The placeholder is drawn first, so the status changes all at once.
  cv::Mat placeholder = _make_disconnected_frame();
  baby_detected = false;
  baby_stable_detected = false;
  baby_stable_frames = 0;
  covered_face_active = false;
  adult_holding_baby = false;
  is_swaddled = false;
  is_near_edge = false;
  motion_score = 0.0;
  smoothed_motion = 0.0;
  breathing_bpm = 0.0;
  fps_actual = 0.0;
  sleep_pose.set(kNoPicture);
  shown_sleep_pose.offer(kNoPicture, clock_->now(), kShownTextHoldSec, true);  // a fact, not a reading
  breathing_status.set(kNoPicture);
  last_baby_box.set(std::nullopt);
  last_face_box.set(std::nullopt);
  last_nose_mouth_box.reset();
  face_look_ = cv::Mat();
  face_look_body_.reset();
  unseen_place_.reset();
  lost_place_bare_ = false;
  tracked_body_box.reset();
  measured_baby_box_.reset();
  last_baby_face_info.set(nullptr);
  // What compares one picture with the next starts afresh with the next connection.
  forget_keypoint_reading();
  forget_chest();
  publish_placeholder(std::move(placeholder));
}

namespace {
// Lets go of a capture after a failure; a second failure while releasing changes nothing.
void drop(std::unique_ptr<FrameSource>& cap) {
  if (!cap) return;
  try {
    cap->release();
  } catch (...) {
  }
  cap.reset();
}
}  // namespace

void VisionTracker::_capture_loop() {
  loop_thread_id_ = std::this_thread::get_id();
  std::unique_ptr<FrameSource> cap;
  int consecutive_bad_frames = 0;
  const double frame_time = 1.0 / target_fps_;
  // Monotonic times: the connection's last picture (its start before the first), its first picture
  // (when there is one), and the frames of the rate window.
  double last_picture = 0;
  std::optional<double> first_picture;
  std::deque<double> frame_times;
  RepeatedLine searching, open_errors;
  force_reconnect = false;

  // The measured rate: frames analysed over the last kFpsWindowS since the connection's first
  // picture (a camera waits for its next key frame before the first one), nothing in its first
  // second.
  auto measure_rate = [&](double now) {
    while (!frame_times.empty() && frame_times.front() <= now - kFpsWindowS) frame_times.pop_front();
    const double span = first_picture ? std::min(kFpsWindowS, now - *first_picture) : 0.0;
    fps_actual = cap && span >= 1.0 ? static_cast<double>(frame_times.size()) / span : 0.0;
  };
  auto end_connection = [&] {
    // Said first: letting go of the camera may wait for a read under way.
    camera_lost();
    drop(cap);
    consecutive_bad_frames = 0;
    frame_times.clear();
  };

  while (is_running) {
    try {
      const double loop_start = clock_->monotonic();
      if (force_reconnect.exchange(false) && cap) {
        cap->release();
        cap.reset();
      }
      if (!cap || !cap->is_opened()) {
        if (cap) cap->release();
        cap.reset();
        log_repeating(&searching, "Đang dò tìm kết nối Camera " + redact(camera_source_text(camera_index())) + "...");
        cap = open_source_logged(std::nullopt, &open_errors);
        if (!cap) {
          end_connection();
          pause(2.0);
          continue;
        }
        log("✅ Camera đã kết nối thành công!");
        // Once connected, a later search or failure is news again.
        searching.last.clear();
        open_errors.last.clear();
        consecutive_bad_frames = 0;
        last_picture = clock_->monotonic();
        first_picture.reset();
        frame_times.clear();
        // Motion compares a frame with the one before it; the last frame of an earlier connection
        // (another exposure, another moment) is no such frame.
        forget_motion();
      }

      cv::Mat frame;  // a new image every turn: a published frame is never written again
      const bool ret = cap->read(frame);
      if (!ret || frame.empty()) {
        const double now = clock_->monotonic();
        if (++consecutive_bad_frames > 45) {
          log("Mất tín hiệu hình ảnh liên tục. Đang tự động kết nối lại...");
          end_connection();
        } else if (now - last_picture > kNoPictureLostS) {
          // Connected, maybe even receiving, but nothing decodes: as good as no camera.
          log("Không nhận được hình ảnh nào từ camera trong " + py_str(kNoPictureLostS) +
              " giây. Đang tự động kết nối lại...");
          end_connection();
        } else {
          measure_rate(now);
        }
        pause(0.05);
        continue;
      }
      consecutive_bad_frames = 0;
      last_picture = clock_->monotonic();

      if (frame.type() == CV_8UC1) cv::cvtColor(frame, frame, cv::COLOR_GRAY2BGR);
      else if (frame.type() == CV_8UC4) cv::cvtColor(frame, frame, cv::COLOR_BGRA2BGR);
      if (frame.cols != width_ || frame.rows != height_) {
        cv::Mat resized;
        cv::resize(frame, resized, cv::Size(width_, height_));
        frame = resized;
      }

      cv::Mat annotated;
      try {
        annotated = _process_frame(frame, cap->coding());
        note_pipeline_success();
      } catch (const std::exception& e) {
        note_pipeline_failure(e.what());
        annotated = frame;
      } catch (...) {
        note_pipeline_failure("unknown error");
        annotated = frame;
      }
      if (annotated.empty()) annotated = frame;

      _publish_frames(frame, annotated);
      // The published picture itself: it is never written again, so nobody needs a copy of it.
      if (callbacks_.frame_callback) _safe_dispatch_callback("frame_callback", callbacks_.frame_callback, annotated);

      frame_times.push_back(clock_->monotonic());
      // The first picture stands for a whole frame period, so a second of pictures is a second.
      if (!first_picture) first_picture = frame_times.back() - 1.0 / target_fps_;
      measure_rate(frame_times.back());
      const double elapsed = clock_->monotonic() - loop_start;
      double sleep_time = frame_time - elapsed;
      if (!(sleep_time > 0.005)) sleep_time = 0.005;
      pause(sleep_time);
    } catch (const std::exception& e) {
      // A failure outside the pipeline (reading, resizing, drawing) must not end the capture
      // thread: start over with a fresh connection.
      log(std::string("⚠️ Lỗi trong vòng đọc camera (đã bảo vệ an toàn): ") + e.what());
      drop(cap);
      pause(0.05);
    } catch (...) {
      log("⚠️ Lỗi trong vòng đọc camera (đã bảo vệ an toàn): unknown error");
      drop(cap);
      pause(0.05);
    }
  }
  if (cap) cap->release();
  log("Camera released.");
  loop_thread_id_ = std::thread::id();
}

// ---- accessors -----------------------------------------------------------------------------------

cv::Mat VisionTracker::get_latest_frame(bool annotated) const {
  const SharedFrame frame = get_shared_frame(annotated);
  // Copied outside the lock: the shared picture is never written again.
  return frame.image && !frame.placeholder ? frame.image->clone() : cv::Mat();
}

VisionTracker::SharedFrame VisionTracker::get_shared_frame(bool annotated) const {
  std::lock_guard<std::mutex> g(lock_);
  if (annotated && annotated_frame_ && !annotated_frame_->empty())
    return {annotated_frame_, frame_sequence_, placeholder_published_};
  if (!raw_frame_ || raw_frame_->empty()) return {nullptr, frame_sequence_};
  return {raw_frame_, frame_sequence_, placeholder_published_};
}

uint64_t VisionTracker::wait_for_frame_after(uint64_t seen, double timeout_s) const {
  std::unique_lock<std::mutex> g(lock_);
  frame_published_.wait_for(g, std::chrono::duration<double>(std::max(0.0, timeout_s)),
                            [&] { return frame_sequence_ > seen; });
  return frame_sequence_;
}

std::pair<cv::Mat, Record> VisionTracker::get_snapshot_frame() const {
  std::pair<cv::Mat, Record> out;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (placeholder_published_) {
      // No camera picture to give.
    } else if (raw_frame_ && !raw_frame_->empty()) {
      out.first = raw_frame_->clone();
    } else if (annotated_frame_ && !annotated_frame_->empty()) {
      out.first = annotated_frame_->clone();
    }
  }
  out.second = last_baby_face_info.get();
  return out;
}

Record VisionTracker::get_status() const {
  const SafeZone z = safe_zone();
  Record s = Record::object();
  s["baby_detected"] = baby_detected.load();
  s["adult_holding"] = adult_holding_baby.load();
  s["covered_face"] = covered_face_active.load();
  s["baby_status"] = shown_baby_status.shown();
  s["sleep_pose"] = shown_sleep_pose.shown();
  s["is_swaddled"] = is_swaddled.load();
  s["motion_score"] = py_round(motion_score.load(), 1);
  s["fps"] = py_round(fps_actual.load(), 1);
  // null when the breathing measurement has not produced a rate just now.
  const std::optional<double> bpm = measured_breathing_bpm();
  s["breathing_bpm"] = bpm ? Record(*bpm) : Record(nullptr);
  s["breathing_status"] = breathing_status.get();
  s["inside_safe_zone"] = baby_detected.load() ? !is_near_edge.load() : true;
  Record zone = Record::object();
  zone["enabled"] = danger_zone_enabled.load();
  zone["top"] = z.top;
  zone["bottom"] = z.bottom;
  zone["left"] = z.left;
  zone["right"] = z.right;
  zone["polygon"] = z.polygon;
  s["safe_zone"] = std::move(zone);
  // A pipeline that fails on every frame would otherwise leave the last texts standing as if all
  // were well.
  const int failed = pipeline_failed_frames_.load();
  s["pipeline_error"] =
      failed > 0 ? Record{{"message", pipeline_error_.get()}, {"failed_frames", failed}} : Record(nullptr);
  // Whether the latest published frame is a camera picture; false before the first one and while
  // the reconnecting placeholder stands in for a lost camera.
  s["camera_connected"] = camera_connected.load();
  return s;
}

// ---- frame caches ----------------------------------------------------------------------------------

// Camera pictures come from 4:2:0 video (H.264, MJPEG), so keeping a full frame as 4:2:0 loses next to
// nothing and halves it; grey stays exact. Odd sizes (no 4:2:0 layout) are kept as they are.
VisionTracker::BurstFrame VisionTracker::BurstFrame::keep(const cv::Mat& bgr) {
  BurstFrame f;
  if (bgr.type() == CV_8UC3 && bgr.cols % 2 == 0 && bgr.rows % 2 == 0 && !bgr.empty()) {
    cv::cvtColor(bgr, f.pixels, cv::COLOR_BGR2YUV_I420);
    f.planar = true;
  } else {
    f.pixels = bgr.clone();
  }
  return f;
}

cv::Mat VisionTracker::BurstFrame::bgr() const {
  if (!planar) return pixels;
  cv::Mat out;
  cv::cvtColor(pixels, out, cv::COLOR_YUV2BGR_I420);
  return out;
}

std::vector<cv::Mat> VisionTracker::raw_frame_burst() const {
  std::vector<BurstFrame> kept;
  {
    std::lock_guard<std::mutex> g(cache_mutex_);
    kept.assign(raw_frame_burst_.begin(), raw_frame_burst_.end());
  }
  std::vector<cv::Mat> out;
  out.reserve(kept.size());
  for (const BurstFrame& f : kept) out.push_back(f.bgr());
  return out;
}

std::vector<std::pair<double, cv::Mat>> VisionTracker::temporal_frame_cache() const {
  std::vector<std::pair<double, std::vector<uchar>>> kept;
  {
    std::lock_guard<std::mutex> g(cache_mutex_);
    kept.assign(temporal_frame_cache_.begin(), temporal_frame_cache_.end());
  }
  std::vector<std::pair<double, cv::Mat>> out;
  out.reserve(kept.size());
  for (const auto& [when, jpeg] : kept) out.emplace_back(when, cv::imdecode(jpeg, cv::IMREAD_COLOR));
  return out;
}

std::vector<cv::Mat> VisionTracker::temporal_frames(
    const std::function<std::vector<std::optional<size_t>>(const std::vector<double>&)>& choose) const {
  // The chosen samples' bytes are copied under the lock (about 50 KB each), decoded outside it.
  std::vector<std::vector<uchar>> kept;
  {
    std::lock_guard<std::mutex> g(cache_mutex_);
    std::vector<double> times;
    times.reserve(temporal_frame_cache_.size());
    for (const auto& e : temporal_frame_cache_) times.push_back(e.first);
    for (const std::optional<size_t>& i : choose(times))
      kept.push_back(i && *i < temporal_frame_cache_.size() ? temporal_frame_cache_[*i].second : std::vector<uchar>());
  }
  std::vector<cv::Mat> out;
  out.reserve(kept.size());
  for (const std::vector<uchar>& jpeg : kept) out.push_back(jpeg.empty() ? cv::Mat() : cv::imdecode(jpeg, cv::IMREAD_COLOR));
  return out;
}

// ---- low-light frame -----------------------------------------------------------------------------

cv::Mat VisionTracker::get_enhanced_low_light_frame(const std::vector<cv::Mat>& burst_frames) const {
  const std::vector<cv::Mat> frames = burst_frames.empty() ? raw_frame_burst() : burst_frames;
  if (frames.empty()) return {};
  // A single frame goes in as it is: the enhancement hands back a new picture either way.
  return enhance_low_light(frames.size() == 1 ? frames[0] : average_frames(frames));
}

}  // namespace somnara
