// The camera-setup rows of the settings page: the computer's cameras and microphones, the sweep
// for IP cameras, and one preview frame of the camera the family is about to choose.
#include "replies.hpp"

#include "common/ascii.hpp"
#include "common/base64.hpp"
#include "common/log.hpp"
#include "common/redact.hpp"
#include "common/utf8.hpp"
#include "cribeye/vision_tracker.hpp"
#include "cryear/audio_cry_detector.hpp"
#include "cryear/audio_input.hpp"
#include "hubgate/camera_setup.hpp"
#include "hubgate/setup_api.hpp"

#if !defined(__APPLE__)
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <fstream>
#include <chrono>
#include <map>
#include <thread>

namespace somnara {

namespace {

std::string read_trimmed(const fs::path& p) {
  std::ifstream in(p);
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return utf8_strip(s);
}

std::optional<unsigned> read_hex(const fs::path& p) {
  const std::string s = read_trimmed(p);
  if (s.empty()) return std::nullopt;
  try {
    size_t used = 0;
    const unsigned long v = std::stoul(s, &used, 16);
    if (used != s.size() || v > 0xFFFF) return std::nullopt;
    return static_cast<unsigned>(v);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

#if !defined(__APPLE__)
// Whether /dev/video<N> captures video (a UVC camera also shows a metadata node, which does not).
bool v4l2_is_capture(int index) {
  const std::string dev = "/dev/video" + std::to_string(index);
  const int fd = ::open(dev.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  v4l2_capability cap{};
  const bool ok = ::ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0;
  ::close(fd);
  if (!ok) return false;
  const uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
  return caps & (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_CAPTURE_MPLANE);
}
#endif

struct CameraDevice {
  int index;
  std::string name;
  std::optional<CameraDescription> description;
};

#if defined(__APPLE__)
std::vector<CameraDevice> list_cameras(const CameraSetupOptions& opts) {
  auto run = [&](ProcessSpec spec) { return opts.run ? opts.run(spec) : run_process(spec); };
  std::vector<std::pair<std::string, CameraDescription>> report;
  const ProcessResult r = run({.argv = {"system_profiler", "SPCameraDataType", "-json"}, .capture_stderr = false, .timeout_s = 3});
  if (r.started && !r.timed_out) report = parse_camera_report(r.out);
  const ProcessResult l =
      run({.argv = {"/opt/homebrew/bin/ffmpeg", "-f", "avfoundation", "-list_devices", "true", "-i", ""}, .timeout_s = 3});
  std::vector<std::pair<int, std::string>> devices;
  if (l.started && !l.timed_out) devices = parse_avfoundation_listing(l.err);
  if (devices.empty())
    for (size_t i = 0; i < report.size(); ++i) devices.emplace_back(static_cast<int>(i), report[i].first);
  std::vector<CameraDevice> out;
  for (const auto& [index, name] : devices) {
    CameraDevice d{index, name, std::nullopt};
    for (const auto& [raw, desc] : report)
      if (raw == name) d.description = desc;
    out.push_back(std::move(d));
  }
  return out;
}
#else
// The capture nodes under /sys/class/video4linux, by the index the tracker opens them with; the
// USB ids in the form the vendor rules read.
std::vector<CameraDevice> list_cameras(const CameraSetupOptions& opts) {
  std::map<int, CameraDevice> found;
  std::error_code ec;
  for (fs::directory_iterator it(opts.sysfs_root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string node = it->path().filename().string();
    if (node.rfind("video", 0) != 0 || node.size() == 5 ||
        !std::all_of(node.begin() + 5, node.end(), [](unsigned char c) { return std::isdigit(c); }))
      continue;
    int index = 0;
    try {
      index = std::stoi(node.substr(5));
    } catch (const std::exception&) {
      continue;
    }
    if (!(opts.is_capture_node ? opts.is_capture_node(index) : v4l2_is_capture(index))) continue;
    std::string name = read_trimmed(it->path() / "name");
    if (name.empty()) name = "USB Camera";
    CameraDevice d{index, name, std::nullopt};
    // The ids live on the USB device, the parent of the interface the node hangs from.
    std::error_code ec2;
    const fs::path iface = fs::canonical(it->path() / "device", ec2);
    if (!ec2)
      for (const fs::path& usb : {iface, iface.parent_path()}) {
        const auto vid = read_hex(usb / "idVendor");
        const auto pid = read_hex(usb / "idProduct");
        if (!vid || !pid) continue;
        const std::string model = usb_model_id(*vid, *pid);
        const std::string maker = usb_vendor_for_model(model);
        d.description = CameraDescription{camera_full_title(name, maker), camera_connection_type(model, maker)};
        break;
      }
    found.emplace(index, std::move(d));
  }
  std::vector<CameraDevice> out;
  for (auto& [i, d] : found) out.push_back(std::move(d));
  return out;
}
#endif

const char* kInUse = " — Đang dùng";

Record hardware_devices(const AppContext& ctx) {
  Record cameras = Record::array();
  const std::string active_camera =
      ctx.vision_tracker ? camera_source_text(ctx.vision_tracker->camera_index()) : std::string();
  for (const CameraDevice& d : list_cameras(ctx.camera_setup)) {
    const std::string name = d.description ? d.description->full_title : d.name;
    const std::string conn = d.description ? d.description->conn_type : "USB Camera";
    const bool active = ctx.vision_tracker && active_camera == std::to_string(d.index);
    cameras.push_back(Record{{"index", d.index},
                             {"name", name},
                             {"conn_type", conn},
                             {"label", "📷 Cổng " + std::to_string(d.index) + ": " + name + " (" + conn + ")" +
                                           (active ? kInUse : "")},
                             {"is_active", active}});
  }
  Record microphones = Record::array();
  try {
    const std::optional<int> in_use = ctx.cryear ? ctx.cryear->device_index() : std::nullopt;
    const std::vector<AudioDeviceInfo> devices =
        ctx.cryear ? ctx.cryear->input_devices() : portaudio_input()->devices();
    for (const AudioDeviceInfo& d : devices) {
      if (d.max_input_channels <= 0) continue;
      const bool active = in_use && *in_use == d.index;
      const std::string name = d.name.empty() ? "Micro " + std::to_string(d.index) : d.name;
      microphones.push_back(Record{{"index", d.index},
                                   {"name", name},
                                   {"label", "🎙️ Cổng " + std::to_string(d.index) + ": " + name + (active ? kInUse : "")},
                                   {"is_active", active}});
    }
  } catch (const std::exception&) {
    // No sound system: the list stays as far as it got.
  }
  return Record{{"success", true}, {"cameras", cameras}, {"microphones", microphones}};
}

int scanned_port(const Record& rec) {
  const Record& p = get_value(rec, "port");
  int64_t v = 0;
  if (p.is_number()) v = get_int(rec, "port", 0);
  if (p.is_string()) try {
      v = std::stoll(utf8_strip(p.get<std::string>()));
    } catch (const std::exception&) {
      v = 0;
    }
  return v > 0 && v <= 65535 ? static_cast<int>(v) : 554;
}

Record preview_camera(const AppContext& ctx, const ValidatedRecord& body) {
  std::string matched_ip = utf8_strip(body.string_or("ip"));
  std::string matched_brand = body.string_or("brand", "auto");
  if (matched_brand.empty()) matched_brand = "auto";
  VisionTracker* tracker = ctx.vision_tracker.get();
  auto capture = [&](const CameraSource& s) { return tracker ? tracker->capture_preview_frame(s) : cv::Mat(); };

  cv::Mat frame;
  Record resolved;
  const bool rtsp = body.string_or("source_type", "usb") == "rtsp";
  if (!rtsp) {
    const int index = static_cast<int>(body.int_or("camera_index", 0));
    resolved = index;
    frame = capture(index);
  } else {
    const std::string explicit_url = utf8_strip(body.string_or("rtsp_url"));
    if (!explicit_url.empty() && !is_camera_stream_address(explicit_url)) return error_reply(kCameraSchemeRule);
    std::string user = utf8_strip(body.string_or("username", "admin"));
    if (user.empty()) user = "admin";
    const std::string pwd = utf8_strip(body.string_or("password"));
    const Record& scanned = body["scanned_cameras"];
    const Record scans = scanned.is_array() ? scanned : Record::array();
    std::vector<std::pair<std::string, std::string>> pool;
    std::vector<std::pair<std::string, std::string>> confirmed;  // accepted the password just now

    if (!matched_ip.empty()) {
      const std::string typed = ascii_upper(matched_ip);
      for (const Record& rec : scans) {
        if (!rec.is_object()) continue;
        const std::string serial = ascii_upper(value_text(get_value(rec, "serial")));
        const std::string hint = ascii_upper(value_text(get_value(rec, "brand_hint")));
        if ((!serial.empty() && serial.find(typed) != std::string::npos) || hint.find(typed) != std::string::npos) {
          // A null address or brand keeps what the family typed.
          if (get_value(rec, "ip").is_string()) matched_ip = rec["ip"].get<std::string>();
          if (get_value(rec, "brand_code").is_string()) matched_brand = rec["brand_code"].get<std::string>();
          break;
        }
      }
      pool.emplace_back(matched_ip, matched_brand);
    }
    auto address_of = [](const Record& rec) { return utf8_strip(value_text(get_value(rec, "ip"))); };
    auto brand_of = [](const Record& rec) {
      const Record& b = get_value(rec, "brand_code");
      return b.is_null() ? std::string("auto") : value_text(b);
    };
    if (!pwd.empty() && !scans.empty()) {
      for (const Record& rec : scans) {
        if (!rec.is_object()) continue;
        const std::string addr = address_of(rec);
        if (addr.empty()) continue;
        if (!camera_probe_allowed(addr)) {
          log_line("HubGate", "Bỏ qua kiểm tra mật khẩu camera ngoài mạng nội bộ: " + redact(addr));
          continue;
        }
        if (!fast_rtsp_auth_match(addr, scanned_port(rec), user, pwd, ctx.camera_setup)) continue;
        const std::pair<std::string, std::string> pair{addr, brand_of(rec)};
        confirmed.push_back(pair);
        pool.erase(std::remove(pool.begin(), pool.end(), pair), pool.end());
        pool.insert(pool.begin(), pair);
      }
      for (const Record& rec : scans) {
        if (!rec.is_object()) continue;
        const std::string addr = address_of(rec);
        if (!addr.empty() && std::none_of(pool.begin(), pool.end(), [&](const auto& p) { return p.first == addr; }))
          pool.emplace_back(addr, brand_of(rec));
      }
    }
    if (pool.empty() && explicit_url.empty())
      return error_reply("Vui lòng bấm '🔍 Quét Camera trong nhà' hoặc nhập Mã xác thực / Địa chỉ IP của Camera.");
    if (pool.empty()) {
      frame = capture(explicit_url);
      if (!frame.empty()) resolved = explicit_url;
    } else {
      for (const auto& [addr, brand] : pool) {
        // A camera that has just accepted the password may still be ending the check's session
        // and refuse a new one for a moment: its first address gets a second try.
        bool retry = std::find(confirmed.begin(), confirmed.end(), std::pair{addr, brand}) != confirmed.end();
        for (const std::string& candidate : build_rtsp_candidates(brand, user, pwd, addr, explicit_url)) {
          frame = capture(candidate);
          if (frame.empty() && retry) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            frame = capture(candidate);
          }
          retry = false;
          if (frame.empty()) continue;
          resolved = candidate;
          matched_ip = addr;
          matched_brand = brand;
          break;
        }
        if (!frame.empty()) break;
      }
    }
  }
  if (frame.empty()) {
    if (rtsp)
      return error_reply(
          "Không tìm thấy chiếc Camera nào trong danh sách khớp với Mã Xác Thực / Mật khẩu này. Hãy kiểm tra lại 6 chữ "
          "cái Safety Code in dưới đáy chiếc Camera quay em bé (hoặc mật khẩu trong App)!");
    return error_reply("Không tìm thấy tín hiệu hình ảnh ở Cổng Camera #" + std::to_string(body.int_or("camera_index", 0)) +
                   ".");
  }
  std::vector<uchar> jpeg;
  bool encoded = false;
  try {
    encoded = cv::imencode(".jpg", frame, jpeg, {cv::IMWRITE_JPEG_QUALITY, 85});
  } catch (const cv::Exception&) {
    encoded = false;
  }
  if (!encoded) return error_reply("Lỗi mã hóa khung hình xem thử.");
  return Record{{"success", true},
                {"image_base64", "data:image/jpeg;base64," + base64_encode(std::string_view(reinterpret_cast<const char*>(jpeg.data()), jpeg.size()))},
                {"resolution", std::to_string(frame.cols) + "x" + std::to_string(frame.rows)},
                {"resolved_source", resolved},
                {"matched_ip", matched_ip},
                {"matched_brand", matched_brand}};
}

}  // namespace

void register_camera_setup_routes(RouteTable& routes, const std::shared_ptr<AppContext>& ctx) {
  routes.add(Route{
      .methods = Methods::get,
      .paths = {"/api/hardware/devices"},
      .handler = [ctx](WebRequest&) { return WebResponse::json(hardware_devices(*ctx)); },
  });

  routes.add(Route{
      .methods = Methods::get,
      .paths = {"/api/hardware/scan-wifi-cameras"},
      .handler =
          [ctx](WebRequest&) {
            const CameraSetupOptions opts = camera_options_with_settings(ctx->camera_setup, ctx->load_config().config);
            return WebResponse::json(scan_wifi_cameras(opts));
          },
  });

  routes.add(Route{
      .methods = Methods::post,
      .paths = {"/api/hardware/preview-camera"},
      .handler = [ctx](WebRequest& req) { return WebResponse::json(preview_camera(*ctx, req.record())); },
      .record = &records::camera_preview_request(),
  });
}

}  // namespace somnara
