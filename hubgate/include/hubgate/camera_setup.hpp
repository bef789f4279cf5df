#pragma once
// Camera discovery for the settings page: the cameras and microphones of this computer, IP cameras
// on the home network (found by a sweep of one /24, named from the neighbour table and one RTSP
// request), the check of which camera accepts the password printed on it, and the stream
// addresses to try for a camera of a known brand.
#include "common/process.hpp"
#include "common/record.hpp"

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace somnara {

// Every time limit, path and tool of the discovery; tests point each at something of their own.
struct CameraSetupOptions {
  // The network to sweep ("a.b.c"); empty: the setting camera_scan_subnet, else the own address's.
  std::string subnet;
  // The own address; empty: learnt from the system's route (nothing is sent).
  std::string local_ip;
  // Ports tried on every host, in order; empty: the setting camera_scan_ports, else the defaults.
  std::vector<int> ports;
  // Ports on which the identification speaks RTSP.
  std::vector<int> rtsp_ports{554, 8554};
  double connect_timeout_s = 0.22;   // per port of the sweep
  double identify_timeout_s = 0.45;  // per blocking step of the identification
  double auth_timeout_s = 0.5;       // per blocking step of the password check
  int workers = 64;
  // Linux: the capture devices' sysfs folder, the neighbour table, the V4L2 capability probe of
  // /dev/video<N> (true for a video capture node).
  std::filesystem::path sysfs_root = "/sys/class/video4linux";
  std::filesystem::path arp_table = "/proc/net/arp";
  std::function<bool(int index)> is_capture_node;
  // macOS: runs system_profiler, ffmpeg and arp.
  std::function<ProcessResult(const ProcessSpec&)> run;
};

inline constexpr std::array<int, 5> kDefaultCameraScanPorts{554, 8554, 8000, 37777, 2020};

// The camera preview and the camera setting open only these: an address starting "rtsp://" or
// "rtsps://". Anything else a form could name (http://, file:, a pipe) would have the tracker fetch
// from whatever service this computer reaches.
bool is_camera_stream_address(std::string_view address);
// What the camera_rtsp_url setting may hold: a stream address as above, a device number (the USB
// camera's index as text) or nothing (white space only).
bool camera_setting_allowed(std::string_view address);
// The stream the camera should follow: camera_rtsp_url (trimmed) when camera_source_type is "rtsp"
// and the address is set; "" for the USB camera at camera_index. A stored address outside the rule
// above (a hand edit) is not opened: "" again, with one log line.
std::string configured_camera_stream(const Record& config);
inline constexpr const char* kCameraSchemeRule = "Địa chỉ luồng camera phải bắt đầu bằng rtsp:// hoặc rtsps://.";

// USB vendor ids (decimal as the macOS camera report writes them, or four lower-case hex digits)
// with the maker's label, in lookup order: the first match wins.
extern const std::array<std::pair<const char*, const char*>, 14> USB_VENDOR_MAP;

struct CameraBrand {
  const char* prefix;  // first three octets of a hardware address, lower case with colons
  const char* label;
  const char* code;
};
extern const std::array<CameraBrand, 15> MAC_OUI_CAMERA_BRANDS;

// The maker of a camera's model id: the first row whose key follows "VendorID_" in it or occurs
// in its lower-cased form; empty when none does.
std::string usb_vendor_for_model(const std::string& model_id);
// "iPhone Continuity / Apple" for an Apple model id or maker, else "USB UVC".
std::string camera_connection_type(const std::string& model_id, const std::string& maker);
// The raw name, or the maker and the raw name when the name does not already say the maker.
std::string camera_full_title(const std::string& raw_name, const std::string& maker);
// A Linux USB camera's ids in the model-id form of the macOS report, so the rules above apply:
// "VendorID_<decimal> ProductID_<decimal> (<vid hex>:<pid hex>)".
std::string usb_model_id(unsigned vendor, unsigned product);

struct CameraDescription {
  std::string full_title;
  std::string conn_type;
};
// The macOS camera report (system_profiler SPCameraDataType -json): descriptions by device name,
// in report order. Stops quietly at the first item it cannot read.
std::vector<std::pair<std::string, CameraDescription>> parse_camera_report(const std::string& json_text);
// The capture-device listing of ffmpeg's AVFoundation input (its error stream): (index, name) of
// the video devices, screens left out.
std::vector<std::pair<int, std::string>> parse_avfoundation_listing(const std::string& text);

struct CameraIdentity {
  std::string final_label;
  std::string brand_code;
  std::string device_serial;
};

// Names the camera at ip:port from its neighbour-table entry and, on the RTSP ports, from the
// replies to one OPTIONS (and a DESCRIBE when OPTIONS asks for no login). Never fails.
CameraIdentity inspect_rtsp_and_mac(const std::string& ip, int port, const CameraSetupOptions& opts = {});

// Whether user and password open the RTSP service at ip:port (or it needs none). False on every
// failure and, without a connection, for an empty password.
bool fast_rtsp_auth_match(const std::string& ip, int port, const std::string& user, const std::string& pwd,
                          const CameraSetupOptions& opts = {});

// Reading a camera's RTSP replies.
// A reply's bytes as text: UTF-8, invalid byte sequences dropped.
std::string rtsp_reply_text(std::string_view raw);
struct DigestChallenge {
  std::string realm;
  std::string nonce;
};
// The realm and nonce of a login challenge (the first non-empty `name="..."` of each, the names
// in any case); nothing unless both are there.
std::optional<DigestChallenge> rtsp_digest_challenge(const std::string& reply);
// What the replies to OPTIONS (and DESCRIBE) tell of the camera's make: a serial in an
// "Login to <serial>" realm, else a maker's name anywhere. All empty when they tell nothing.
struct RtspMake {
  std::string banner;
  std::string code;
  std::string serial;
};
RtspMake rtsp_make_from_replies(const std::string& replies);

// The RTSP Digest Authorization value (MD5, no qop) for one request.
std::string rtsp_digest_authorization(const std::string& user, const std::string& realm, const std::string& pwd,
                                      const std::string& nonce, const std::string& method, const std::string& uri);

// The stream addresses to try for a camera, its brand's layout first; "custom" (or no address)
// with an explicit address gives only that. User and password are percent-encoded.
std::vector<std::string> build_rtsp_candidates(const std::string& brand, const std::string& user,
                                               const std::string& pwd, const std::string& ip,
                                               const std::string& raw_url = "");

// Whether an address may be probed: loopback, private or link-local only; with SOMNARA_NO_LAN_SCAN
// set, loopback only.
bool camera_probe_allowed(const std::string& ip);

// The sweep of one /24 for cameras: {"success", "local_ip", "subnet", "cameras"}. A subnet outside
// the home ranges is not swept (empty list).
Record scan_wifi_cameras(const CameraSetupOptions& opts);

// The options with the settings camera_scan_subnet and camera_scan_ports applied where the options
// leave them open.
CameraSetupOptions camera_options_with_settings(CameraSetupOptions opts, const Record& config);

}  // namespace somnara
