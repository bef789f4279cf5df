// Camera discovery's parts: vendor and brand tables, stream addresses, the Digest check and the
// identification against scripted RTSP peers on 127.0.0.x, and sweeps of 127.0.0.x only.
#include "hubgate/camera_setup.hpp"

#include "rtsp_responder.hpp"
#include "testing/scoped_env.hpp"
#include "testing/support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

using namespace somnara;
using namespace somnara::testing;

namespace {


const std::string kChallenge =
    "RTSP/1.0 401 Unauthorized\r\nCSeq: 1\r\nWWW-Authenticate: Digest realm=\"Login to ABCDEFGHIJ\", "
    "nonce=\"cc148005536bac5f\"\r\n\r\n";
const std::string kOk = "RTSP/1.0 200 OK\r\nCSeq: 1\r\nPublic: OPTIONS, DESCRIBE\r\n\r\n";
const std::string kDenied = "RTSP/1.0 401 Unauthorized\r\nCSeq: 2\r\n\r\n";

// Options with short limits for peers that stay silent, which still leave a busy machine room to
// carry the answers of the peers that do reply (a later answer reads as a camera that says nothing).
CameraSetupOptions quick(const fs::path& arp = "/nonexistent") {
  CameraSetupOptions o;
  o.identify_timeout_s = scaled(0.5);
  o.auth_timeout_s = scaled(0.5);
  o.connect_timeout_s = scaled(0.5);
  o.arp_table = arp;
  return o;
}

TEST(CameraTables, VendorLookupsAndTitles) {
  struct Case {
    const char* model;
    const char* maker;
    const char* conn;
  } cases[] = {
      {"UVC Camera VendorID_1133 ProductID_2085", "Logitech", "USB UVC"},
      {"UVC Camera (046D:0825)", "Logitech", "USB UVC"},
      {"UVC Camera (03f0:1234)", "", "USB UVC"},
      {"VendorID_1008 ProductID_1", "HP", "USB UVC"},
      {"iPhone15,2 APPLE", "", "iPhone Continuity / Apple"},
      {"VendorID_1452 ProductID_34304", "Apple", "iPhone Continuity / Apple"},
      // The digits of a key anywhere in the id select it; the earlier row wins.
      {"VendorID_9999 ProductID_11330", "Logitech", "USB UVC"},
      {"", "", "USB UVC"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(usb_vendor_for_model(c.model), c.maker) << c.model;
    EXPECT_EQ(camera_connection_type(c.model, usb_vendor_for_model(c.model)), c.conn) << c.model;
  }
  EXPECT_EQ(camera_full_title("HD Pro Webcam C920", "Logitech"), "Logitech HD Pro Webcam C920");
  EXPECT_EQ(camera_full_title("LOGITECH BRIO", "Logitech"), "LOGITECH BRIO");
  EXPECT_EQ(camera_full_title("FaceTime HD", ""), "FaceTime HD");
  EXPECT_EQ(usb_model_id(0x046d, 0x0825), "VendorID_1133 ProductID_2085 (046d:0825)");
  EXPECT_EQ(usb_vendor_for_model(usb_model_id(0x0bda, 0x5520)), "Realtek USB");
  EXPECT_EQ(USB_VENDOR_MAP.size(), 14u);
  EXPECT_EQ(MAC_OUI_CAMERA_BRANDS.size(), 15u);
}

TEST(CameraTables, MacReportAndCaptureListing) {
  const auto report = parse_camera_report(R"({"SPCameraDataType": [
      {"_name": "HD Pro Webcam C920", "spcamera_model-id": "UVC Camera VendorID_1133 ProductID_2085"},
      {"_name": "", "spcamera_model-id": "x"},
      {"_name": "iPhone của Mẹ", "spcamera_model-id": "iPhone15,2"},
      {"_name": "HD Pro Webcam C920", "spcamera_model-id": "VendorID_1008"},
      "broken", {"_name": "never read"}]})");
  ASSERT_EQ(report.size(), 3u);
  EXPECT_EQ(report[0].first, "HD Pro Webcam C920");
  EXPECT_EQ(report[0].second.full_title, "HP HD Pro Webcam C920") << "a later item of the same name replaces it";
  EXPECT_EQ(report[1].first, "USB Camera");
  EXPECT_EQ(report[2].second.conn_type, "USB UVC");
  EXPECT_TRUE(parse_camera_report("not json").empty());

  const std::string listing =
      "[AVFoundation indev @ 0x1] AVFoundation video devices:\n"
      "[AVFoundation indev @ 0x1] [0] HD Pro Webcam C920\n"
      "[AVFoundation indev @ 0x1] [1] Capture screen 0\n"
      "[AVFoundation indev @ 0x1] [x] Odd\n"
      "[AVFoundation indev @ 0x1] [2] iPhone của Mẹ Camera\n"
      "[AVFoundation indev @ 0x1] AVFoundation audio devices:\n"
      "[AVFoundation indev @ 0x1] [0] MacBook Microphone\n";
  EXPECT_EQ(parse_avfoundation_listing(listing),
            (std::vector<std::pair<int, std::string>>{{0, "HD Pro Webcam C920"}, {2, "iPhone của Mẹ Camera"}}));
}

TEST(CameraTables, StreamAddressCandidates) {
  const std::vector<std::string> all = build_rtsp_candidates("auto", "admin", "pw", "10.0.0.2");
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all[0], "rtsp://admin:pw@10.0.0.2:554/cam/realmonitor?channel=1&subtype=0");
  EXPECT_EQ(all[5], "rtsp://admin:pw@10.0.0.2:554/live/ch0");
  const auto tapo = build_rtsp_candidates("tapo", "admin", "pw", "10.0.0.2");
  EXPECT_EQ(tapo[0], "rtsp://admin:pw@10.0.0.2:554/stream1");
  EXPECT_EQ(std::vector<std::string>(tapo.begin() + 1, tapo.end()),
            (std::vector<std::string>{all[0], all[1], all[2], all[4], all[5]}));
  EXPECT_EQ(build_rtsp_candidates("custom", "admin", "pw", "10.0.0.2"), all);
  EXPECT_EQ(build_rtsp_candidates("custom", "admin", "pw", "10.0.0.2", "rtsp://x/y"),
            (std::vector<std::string>{"rtsp://x/y"}));
  EXPECT_EQ(build_rtsp_candidates("imou", "admin", "pw", "", "rtsp://x/y"), (std::vector<std::string>{"rtsp://x/y"}));
  // Characters that would change the host are encoded.
  EXPECT_EQ(build_rtsp_candidates("yoosee", "ad min", "p@ss:w/", "10.0.0.2")[0],
            "rtsp://ad%20min:p%40ss%3Aw%2F@10.0.0.2:554/onvif1");
}

TEST(RtspDigest, KnownAnswers) {
  EXPECT_EQ(rtsp_digest_authorization("admin", "Login to ABCDEFGHIJ", "secret1", "cc148005536bac5f", "OPTIONS",
                                      "rtsp://127.0.0.5:8554/"),
            "Digest username=\"admin\", realm=\"Login to ABCDEFGHIJ\", nonce=\"cc148005536bac5f\", "
            "uri=\"rtsp://127.0.0.5:8554/\", response=\"6a2eb17b49d2f561c940c3f0eb500b94\"");
  EXPECT_NE(rtsp_digest_authorization("admin", "Login to ABCDEFGHIJ", "secret1", "cc148005536bac5f", "DESCRIBE",
                                      "rtsp://127.0.0.5:8554/")
                .find("response=\"f26989936f6bd0b6d24a59c5a3f4af25\""),
            std::string::npos);
}

TEST(RtspAuthCheck, RepliesDecideTheAnswer) {
  const int port = free_port();
  const std::string uri = "rtsp://127.0.0.5:" + std::to_string(port) + "/";
  const std::string options = "OPTIONS " + uri + " RTSP/1.0\r\nCSeq: 1\r\nUser-Agent: SomnaraAI\r\n\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> replies;
    bool want;
    std::vector<std::string> requests;  // exact, in order
  } cases[] = {
      {"digest accepted", {kChallenge, "RTSP/1.0 200 OK\r\nCSeq: 2\r\n\r\n"}, true,
       {options, "OPTIONS " + uri + " RTSP/1.0\r\nCSeq: 2\r\nAuthorization: " +
                     rtsp_digest_authorization("admin", "Login to ABCDEFGHIJ", "secret1", "cc148005536bac5f",
                                               "OPTIONS", uri) +
                     "\r\nUser-Agent: SomnaraAI\r\n\r\n"}},
      {"digest refused", {kChallenge, kDenied}, false, {}},
      {"open camera", {kOk, "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Type: application/sdp\r\n\r\n"}, true,
       {options, "DESCRIBE " + uri + " RTSP/1.0\r\nCSeq: 2\r\nUser-Agent: SomnaraAI\r\n\r\n"}},
      {"login asked for the description",
       {kOk, "RTSP/1.0 401 Unauthorized\r\nCSeq: 2\r\nWWW-Authenticate: Digest realm=\"Login to ABCDEFGHIJ\", "
             "nonce=\"cc148005536bac5f\"\r\n\r\n",
        "RTSP/1.0 200 OK\r\nCSeq: 3\r\n\r\n"},
       true,
       {options, "DESCRIBE " + uri + " RTSP/1.0\r\nCSeq: 2\r\nUser-Agent: SomnaraAI\r\n\r\n",
        "DESCRIBE " + uri + " RTSP/1.0\r\nCSeq: 3\r\nAuthorization: " +
            rtsp_digest_authorization("admin", "Login to ABCDEFGHIJ", "secret1", "cc148005536bac5f", "DESCRIBE",
                                      uri) +
            "\r\nUser-Agent: SomnaraAI\r\n\r\n"}},
      {"basic challenge", {"RTSP/1.0 401 Unauthorized\r\nCSeq: 1\r\nWWW-Authenticate: Basic realm=\"cam\"\r\n\r\n"},
       false, {options}},
      {"silent", {}, false, {options}},
  };
  for (const auto& c : cases) {
    RtspResponder peer("127.0.0.5", port, c.replies);
    ASSERT_TRUE(peer.ok()) << c.name;
    EXPECT_EQ(fast_rtsp_auth_match("127.0.0.5", port, "admin", "secret1", quick()), c.want) << c.name;
    if (!c.requests.empty()) { EXPECT_EQ(peer.requests(), c.requests) << c.name; }
    EXPECT_TRUE(wait_until([&] { return peer.closed() == peer.connections(); })) << c.name << ": connection left open";
  }
  RtspResponder peer("127.0.0.5", port, {kOk});
  EXPECT_FALSE(fast_rtsp_auth_match("127.0.0.5", port, "admin", "", quick()));
  EXPECT_EQ(peer.connections(), 0) << "no password, no connection";
}

TEST(RtspIdentification, RealmKeywordsAndNeighbourTable) {
  TempDir dir;
  const int port = free_port();
  const fs::path arp = dir.write("arp", "IP address HW type Flags HW address Mask Device\n"
                                        "127.0.0.6 0x1 0x2 c0:56:e3:01:02:03 * eth0\n"
                                        "127.0.0.7 0x1 0x2 aa:bb:cc:dd:ee:ff * eth0\n");
  CameraSetupOptions o = quick(arp);
  // Every case but the silent one is answered at once; the reply limit only needs room for a busy
  // machine (a reply later than the limit reads as a camera that says nothing).
  o.identify_timeout_s = scaled(2.0);
  o.rtsp_ports = {port};
  struct Case {
    const char* ip;
    std::vector<std::string> replies;
    const char* label;
    const char* code;
    const char* serial;
  } cases[] = {
      {"127.0.0.7", {"RTSP/1.0 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"Login to AB123\", nonce=\"1\"\r\n\r\n"},
       "Camera Imou / Dahua / Nomi (Mã máy: AB123...)", "imou", "AB123"},
      // The prefix names the maker; the realm still sets the code.
      {"127.0.0.6", {kChallenge}, "Camera Ezviz / Hikvision (Mã máy: ABCDEFGH...)", "imou", "ABCDEFGHIJ"},
      {"127.0.0.6", {kOk, "RTSP/1.0 200 OK\r\nServer: Hikvision-Webs\r\n\r\n"}, "Camera Ezviz / Hikvision", "ezviz", ""},
      // The realm of the description's challenge (OPTIONS asked for no login).
      {"127.0.0.7", {kOk, "RTSP/1.0 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"Login to XYZ987654321\", nonce=\"2\"\r\n\r\n"},
       "Camera Imou / Dahua / Nomi (Mã máy: XYZ98765...)", "imou", "XYZ987654321"},
      {"127.0.0.7", {"RTSP/1.0 200 OK\r\nServer: TP-LINK\r\n\r\n"}, "Camera TP-Link Tapo", "tapo", ""},
      {"127.0.0.7", {}, "Camera Wi-Fi Chuẩn Quốc Tế RTSP", "auto", ""},
  };
  for (const auto& c : cases) {
    RtspResponder peer(c.ip, port, c.replies);
    ASSERT_TRUE(peer.ok());
    const CameraIdentity id = inspect_rtsp_and_mac(c.ip, port, o);
    EXPECT_EQ(id.final_label, c.label) << c.ip << " " << (c.replies.empty() ? "" : c.replies.back());
    EXPECT_EQ(id.brand_code, c.code) << c.label;
    EXPECT_EQ(id.device_serial, c.serial) << c.label;
  }
  // Not an RTSP port: only the neighbour table is read.
  RtspResponder peer("127.0.0.6", port, {kChallenge});
  CameraSetupOptions other = o;
  other.rtsp_ports = {554};
  const CameraIdentity id = inspect_rtsp_and_mac("127.0.0.6", port, other);
  EXPECT_EQ(id.final_label, "Camera Ezviz / Hikvision");
  EXPECT_EQ(id.brand_code, "ezviz");
  EXPECT_EQ(peer.connections(), 0);
}

TEST(CameraSweep, ListsEachCameraOnceInHostOrder) {
  TempDir dir;
  const int p1 = free_port(), p2 = free_port(), p3 = free_port();
  ASSERT_TRUE(p1 != p2 && p2 != p3 && p1 != p3);
  const fs::path arp = dir.write("arp", "127.0.0.6 0x1 0x2 4c:bd:8f:12:34:56 * eth0\n"
                                        "127.0.0.9 0x1 0x2 e0:50:8b:00:00:01 50:c7:bf * eth0\n");
  const std::string same =
      "RTSP/1.0 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"Login to SAMESERIAL\", nonce=\"1\"\r\n\r\n";
  // .3 on the second and third ports, .4 and .5 one device, .8 and .9 without serials, .10 is us.
  std::vector<std::unique_ptr<RtspResponder>> peers;
  auto add = [&](const char* ip, int port, std::vector<std::string> replies) {
    peers.push_back(std::make_unique<RtspResponder>(ip, port, std::move(replies)));
    ASSERT_TRUE(peers.back()->ok()) << ip;
  };
  add("127.0.0.3", p2, {});
  add("127.0.0.3", p3, {});
  add("127.0.0.5", p2, {same});
  add("127.0.0.4", p2, {same});
  add("127.0.0.6", p3, {});
  add("127.0.0.8", p1, {});
  add("127.0.0.9", p1, {});
  add("127.0.0.10", p1, {});
  CameraSetupOptions o = quick(arp);
  o.subnet = "127.0.0";
  o.local_ip = "127.0.0.10";
  o.ports = {p1, p2, p3};
  o.rtsp_ports = {p2};
  const Record r = scan_wifi_cameras(o);
  EXPECT_EQ(r["success"], true);
  EXPECT_EQ(r["local_ip"], "127.0.0.10");
  EXPECT_EQ(r["subnet"], "127.0.0.x");
  std::vector<std::string> where;
  for (const Record& c : r["cameras"]) where.push_back(c["ip"].get<std::string>() + ":" + std::to_string(c["port"].get<int>()));
  EXPECT_EQ(where, (std::vector<std::string>{"127.0.0.3:" + std::to_string(p2), "127.0.0.4:" + std::to_string(p2),
                                             "127.0.0.6:" + std::to_string(p3), "127.0.0.8:" + std::to_string(p1),
                                             "127.0.0.9:" + std::to_string(p1)}));
  ASSERT_EQ(r["cameras"].size(), 5u);
  EXPECT_EQ(r["cameras"][1], (Record{{"ip", "127.0.0.4"},
                                     {"port", p2},
                                     {"brand_hint", "Camera Imou / Dahua / Nomi (Mã máy: SAMESERI...)"},
                                     {"brand_code", "imou"},
                                     {"serial", "SAMESERIAL"}}));
  EXPECT_EQ(r["cameras"][2]["brand_hint"], "Camera Ezviz / Hikvision");
  EXPECT_EQ(r["cameras"][2]["brand_code"], "ezviz");
  EXPECT_EQ(r["cameras"][4]["brand_hint"], "Camera Imou / Dahua") << "two prefixes: the earlier row";
  EXPECT_EQ(r["cameras"][3]["brand_hint"], "Camera Wi-Fi Chuẩn Quốc Tế RTSP");
}

TEST(CameraSweep, OnlyHomeNetworksAreSwept) {
  ScopedEnv guard("SOMNARA_NO_LAN_SCAN", "1");
  struct Case {
    const char* local_ip;
    const char* subnet;
    const char* want_subnet;
  } cases[] = {
      {"10.0.0.7", "", "10.0.0.x"},
      {"8.8.4.4", "", "8.8.4.x"},
      {"192.168.1.20", "", "192.168.1.x"},
      {"127.0.0.10", "203.0.113", "203.0.113.x"},
      {"127.0.0.10", "not.a.net", "not.a.net.x"},
  };
  for (const auto& c : cases) {
    CameraSetupOptions o = quick();
    o.local_ip = c.local_ip;
    o.subnet = c.subnet;
    const Record r = scan_wifi_cameras(o);
    EXPECT_EQ(r["local_ip"], c.local_ip);
    EXPECT_EQ(r["subnet"], c.want_subnet);
    EXPECT_EQ(r["cameras"], Record::array());
  }
  for (const char* ip : {"127.0.0.9", "127.255.0.1"}) EXPECT_TRUE(camera_probe_allowed(ip)) << ip;
  for (const char* ip : {"10.0.0.2", "192.168.1.2", "8.8.8.8", "x"}) EXPECT_FALSE(camera_probe_allowed(ip)) << ip;
  {
    ScopedEnv open("SOMNARA_NO_LAN_SCAN", nullptr);
    for (const char* ip : {"10.1.2.3", "172.16.0.1", "172.31.9.9", "192.168.0.4", "169.254.3.3"})
      EXPECT_TRUE(camera_probe_allowed(ip)) << ip;
    for (const char* ip : {"172.32.0.1", "192.169.0.1", "8.8.8.8", "100.64.0.1"}) EXPECT_FALSE(camera_probe_allowed(ip)) << ip;
  }

  const CameraSetupOptions set = camera_options_with_settings(
      {}, Record{{"camera_scan_subnet", " 127.0.0 "}, {"camera_scan_ports", Record::array({8554, "x", 70000, 2020})}});
  EXPECT_EQ(set.subnet, "127.0.0");
  EXPECT_EQ(set.ports, (std::vector<int>{8554, 2020}));
}

}  // namespace
