// Reading what a camera sends over RTSP: answers and interleaved packets within their caps, the
// login, the session description, and RTP payloads gathered into whole pictures.
#include "cribeye/rtsp_wire.hpp"

#include <gtest/gtest.h>

using namespace somnara;
namespace rtsp = somnara::rtsp;
using rtsp::Interleaved;
using rtsp::Message;
using rtsp::PictureAssembler;
using rtsp::RtpPacket;
using rtsp::Take;
using rtsp::VideoTrack;
using rtsp::annex_b;
using rtsp::authorization;
using rtsp::kMaxBodyBytes;
using rtsp::kMaxHeadBytes;
using rtsp::kMaxPictureBytes;
using rtsp::login_challenge;
using rtsp::parse_rtp;
using rtsp::resolve_control;
using rtsp::take_item;
using rtsp::video_track;

namespace {

std::string be16_bytes(size_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }

std::string interleaved(int channel, const std::string& payload) {
  return "$" + std::string(1, static_cast<char>(channel)) + be16_bytes(payload.size()) + payload;
}

// An RTP packet of payload type 96.
std::string rtp(uint16_t seq, uint32_t ts, bool marker, const std::string& payload) {
  std::string p = {static_cast<char>(0x80), static_cast<char>((marker ? 0x80 : 0) | 96)};
  p += be16_bytes(seq);
  p += be16_bytes(ts >> 16) + be16_bytes(ts & 0xFFFF);
  p += std::string("\x12\x34\x56\x78", 4);  // SSRC
  return p + payload;
}

const std::string kNalStart("\0\0\0\1", 4);

}  // namespace

TEST(RtspWire, AnswersAndPacketsComeOutWholeWhateverTheReadsCutThem) {
  const std::string answer = "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Type: application/sdp\r\nContent-Length: 5\r\n\r\nv=0\r\n";
  const std::string request = "SET_PARAMETER rtsp://cam/ RTSP/1.0\r\nCSeq: 9\r\n\r\n";
  const std::string stream = "\r\n" + answer + interleaved(0, "RTPDATA") + request + interleaved(1, "");
  // Fed whole, and one byte at a time: the same items in the same order.
  for (size_t step : {stream.size(), size_t{1}, size_t{7}}) {
    SCOPED_TRACE(step);
    std::string in;
    std::vector<std::string> got;
    for (size_t at = 0; at < stream.size(); at += step) {
      in += stream.substr(at, step);
      Message m;
      Interleaved p;
      for (Take t; (t = take_item(in, m, p)) != Take::need_more;) {
        ASSERT_NE(t, Take::refused);
        got.push_back(t == Take::message ? std::to_string(m.status) + " " + m.header("cseq") + " " + m.body
                                         : "$" + std::to_string(p.channel) + " " + p.payload);
      }
    }
    EXPECT_EQ(got, (std::vector<std::string>{"200 2 v=0\r\n", "$0 RTPDATA", "0 9 ", "$1 "}));
    EXPECT_TRUE(in.empty());
  }
}

// A camera's answer is refused as soon as its head says it is too large, before a byte of its body
// is read (a camera that declared 500 MB once took the host from 180 to 658 MB at every reconnect).
TEST(RtspWire, AnswersOverTheirCapsAreRefusedBeforeTheirBody) {
  struct Case {
    const char* what;
    std::string bytes;
    const char* why;  // part of the reason given
  };
  const std::string ok = "RTSP/1.0 200 OK\r\nCSeq: 2\r\n";
  const Case cases[] = {
      {"declared 500 MB", ok + "Content-Length: 500000000\r\n\r\n", "500000000"},
      {"one byte over", ok + "Content-Length: " + std::to_string(kMaxBodyBytes + 1) + "\r\n\r\n", "declares"},
      {"a head without end", ok + "X-Pad: " + std::string(kMaxHeadBytes, 'a'), "head over"},
      {"a whole head too long", ok + "X-Pad: " + std::string(kMaxHeadBytes, 'a') + "\r\n\r\n", "head over"},
      {"two lengths", ok + "Content-Length: 4\r\nContent-Length: 5\r\n\r\nabcde", "two different"},
      {"a length that is no number", ok + "Content-Length: 4x\r\n\r\nabcd", "malformed Content-Length"},
      {"a negative length", ok + "Content-Length: -1\r\n\r\n", "malformed Content-Length"},
      {"bytes that are no RTSP", std::string("\x17\x03\x03 binary", 10), "no RTSP"},
      {"a status line without a status", "RTSP/1.0 OK\r\n\r\n", "status line"},
      {"a line that is neither", "HELLO\r\n\r\n", "first line"},
  };
  for (const Case& c : cases) {
    std::string in = c.bytes;
    Message m;
    Interleaved p;
    std::string why;
    EXPECT_EQ(take_item(in, m, p, &why), Take::refused) << c.what;
    EXPECT_NE(why.find(c.why), std::string::npos) << c.what << ": " << why;
    EXPECT_EQ(in, c.bytes) << c.what << ": nothing taken";
  }
  // At the caps themselves: read.
  std::string in = ok + "Content-Length: " + std::to_string(kMaxBodyBytes) + "\r\n\r\n" + std::string(kMaxBodyBytes, 'x');
  Message m;
  Interleaved p;
  ASSERT_EQ(take_item(in, m, p), Take::message);
  EXPECT_EQ(m.body.size(), kMaxBodyBytes);
  // Line ends of either kind; a line that is no header is passed over.
  in = "RTSP/1.0 401 Unauthorized\nCSeq: 3\nnot a header\nSession:  12AB ;timeout=60 \n\n";
  ASSERT_EQ(take_item(in, m, p), Take::message);
  EXPECT_EQ(m.status, 401);
  EXPECT_EQ(m.header("SESSION"), "12AB ;timeout=60");
  EXPECT_EQ(m.headers.size(), 2u);
}

TEST(RtspWire, TheLoginTheCameraAsksFor) {
  Message m;
  m.headers = {{"WWW-Authenticate", "Basic realm=\"cam\""},
               {"WWW-Authenticate", "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
                                    "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\""}};
  auto c = login_challenge(m);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->digest) << "Digest before Basic";
  EXPECT_TRUE(c->qop_auth);
  uint32_t count = 0;
  // The worked example of RFC 2617 (HTTP Digest access authentication).
  const std::string a = authorization(*c, "Mufasa", "Circle Of Life", "GET", "/dir/index.html", count, "0a4f113b");
  EXPECT_NE(a.find("response=\"6629fae49393a05397450978507c4ef1\""), std::string::npos) << a;
  EXPECT_NE(a.find("nc=00000001"), std::string::npos) << a;
  EXPECT_NE(a.find("opaque=\"5ccc069c403ebaf9f0171e9517f40e41\""), std::string::npos) << a;
  EXPECT_EQ(count, 1u);

  // Without qop: the older form; a quote in the name is escaped.
  m.headers = {{"www-authenticate", "Digest realm=\"IP Camera\", nonce=\"abc\""}};
  c = login_challenge(m);
  ASSERT_TRUE(c && c->digest && !c->qop_auth);
  const std::string b = authorization(*c, "n\"u", "pw", "DESCRIBE", "rtsp://127.0.0.1:554/cam", count, "x");
  EXPECT_EQ(b.rfind("Digest username=\"n\\\"u\", realm=\"IP Camera\", nonce=\"abc\", uri=\"rtsp://127.0.0.1:554/cam\", "
                    "response=\"",
                    0),
            0u)
      << b;
  EXPECT_EQ(b.find("nc="), std::string::npos);

  // An algorithm we do not speak leaves Basic; nothing at all leaves nothing.
  m.headers = {{"WWW-Authenticate", "Digest realm=\"r\", nonce=\"n\", algorithm=SHA-256"},
               {"WWW-Authenticate", "Basic realm=\"r\""}};
  c = login_challenge(m);
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->digest);
  EXPECT_EQ(authorization(*c, "admin", "12345", "DESCRIBE", "rtsp://x/", count, "x"), "Basic YWRtaW46MTIzNDU=");
  m.headers = {{"WWW-Authenticate", "Digest realm=\"r\""}};
  EXPECT_FALSE(login_challenge(m));
}

TEST(RtspWire, TheVideoTrackOfADescription) {
  const std::string h264 =
      "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=cam\r\na=control:*\r\n"
      "m=audio 0 RTP/AVP 0\r\na=control:trackID=0\r\n"
      "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
      "a=fmtp:96 packetization-mode=1;profile-level-id=42e01f;sprop-parameter-sets=Z0IAH5WoFAFuQA==,aM48gA\r\n"
      "a=control:trackID=1\r\n";
  std::string why;
  auto t = video_track(h264, &why);
  ASSERT_TRUE(t) << why;
  EXPECT_EQ(t->codec, VideoTrack::Codec::h264);
  EXPECT_EQ(t->payload_type, 96);
  EXPECT_EQ(t->control, "trackID=1");
  EXPECT_EQ(t->session_control, "*");
  ASSERT_EQ(t->parameter_sets.size(), 2u);
  EXPECT_EQ(t->parameter_sets[0], std::string("\x67\x42\x00\x1f\x95\xa8\x14\x01\x6e\x40", 10));
  EXPECT_EQ(t->parameter_sets[1], std::string("\x68\xce\x3c\x80", 4)) << "padding left out";
  EXPECT_EQ(annex_b(t->parameter_sets), kNalStart + t->parameter_sets[0] + kNalStart + t->parameter_sets[1]);

  const std::string h265 = "v=0\nm=video 0 RTP/AVP 35 98\na=rtpmap:35 JPEG/90000\na=rtpmap:98 H265/90000\n"
                           "a=fmtp:98 sprop-vps=QAE=; sprop-sps=QgE=; sprop-pps=RAE=\n";
  t = video_track(h265);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->codec, VideoTrack::Codec::h265);
  EXPECT_EQ(t->payload_type, 98);
  EXPECT_EQ(t->parameter_sets, (std::vector<std::string>{"\x40\x01", "\x42\x01", "\x44\x01"}));

  // What we cannot decode is named.
  EXPECT_FALSE(video_track("v=0\r\nm=video 0 RTP/AVP 26\r\na=rtpmap:26 JPEG/90000\r\n", &why));
  EXPECT_NE(why.find("JPEG"), std::string::npos) << why;
  EXPECT_FALSE(video_track("v=0\r\nm=audio 0 RTP/AVP 0\r\n", &why));
  EXPECT_EQ(why, "no video in the camera's description");
  EXPECT_FALSE(video_track("", &why));

  struct Case {
    const char* base;
    const char* control;
    const char* url;
  } cases[] = {
      {"rtsp://cam/live/", "trackID=1", "rtsp://cam/live/trackID=1"},
      {"rtsp://cam/live", "trackID=1", "rtsp://cam/live/trackID=1"},
      {"rtsp://cam/live", "*", "rtsp://cam/live"},
      {"rtsp://cam/live", "", "rtsp://cam/live"},
      {"rtsp://cam/live", "RTSP://other:554/x", "RTSP://other:554/x"},
      {"rtsp://cam/h264?ch=1", "track1", "rtsp://cam/h264?ch=1/track1"},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve_control(c.base, c.control), c.url) << c.base << " + " << c.control;
}

TEST(RtspWire, RtpPacketsAreRead) {
  RtpPacket p;
  ASSERT_TRUE(parse_rtp(rtp(7, 90000, true, "AB"), p));
  EXPECT_TRUE(p.marker);
  EXPECT_EQ(p.payload_type, 96);
  EXPECT_EQ(p.sequence, 7);
  EXPECT_EQ(p.timestamp, 90000u);
  EXPECT_EQ(p.payload, "AB");
  // Contributing sources, a header extension and padding are stepped over.
  std::string odd = rtp(1, 2, false, "");
  odd[0] = static_cast<char>(0x80 | 0x20 | 0x10 | 1);
  odd += std::string(4, 'c') + "\xBE\xDE" + be16_bytes(1) + std::string(4, 'e') + "XY" + std::string("\0\0\3", 3);
  ASSERT_TRUE(parse_rtp(odd, p));
  EXPECT_EQ(p.payload, "XY");
  std::string padded_past_the_end = rtp(1, 2, false, "ab\x09");
  padded_past_the_end[0] = static_cast<char>(0xA0);
  std::string extension_past_the_end = rtp(1, 2, false, "\xBE\xDE\x00\x09");
  extension_past_the_end[0] = static_cast<char>(0x90);
  for (const std::string& bad : {std::string("short"), std::string(12, '\0'), padded_past_the_end, extension_past_the_end})
    EXPECT_FALSE(parse_rtp(bad, p)) << bad.size();
}

TEST(RtspWire, NalUnitsAreGatheredIntoWholePictures) {
  PictureAssembler a(VideoTrack::Codec::h264);
  std::vector<std::string> done;
  auto push = [&](const std::string& packet) {
    RtpPacket p;
    ASSERT_TRUE(parse_rtp(packet, p));
    a.push(p, done);
  };
  // A STAP-A with SPS and PPS, then an IDR slice in three fragments, the last with the marker.
  push(rtp(1, 100, false, std::string("\x18", 1) + be16_bytes(3) + "\x67\x11\x22" + be16_bytes(2) + "\x68\x33"));
  push(rtp(2, 100, false, std::string("\x7c\x85", 2) + "aaa"));
  push(rtp(3, 100, false, std::string("\x7c\x05", 2) + "bbb"));
  EXPECT_TRUE(done.empty());
  push(rtp(4, 100, true, std::string("\x7c\x45", 2) + "ccc"));
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0], kNalStart + "\x67\x11\x22" + kNalStart + "\x68\x33" + kNalStart + "\x65" + "aaabbbccc");

  // A picture without its marker ends when the next time stamp comes; a single unit is as it came.
  done.clear();
  push(rtp(5, 200, false, "\x41one"));
  push(rtp(6, 300, true, "\x41two"));
  EXPECT_EQ(done, (std::vector<std::string>{kNalStart + "\x41one", kNalStart + "\x41two"}));

  // A fragment lost on the way: its unit is dropped, the rest of the picture kept.
  done.clear();
  push(rtp(7, 400, false, "\x41keep"));
  push(rtp(8, 400, false, std::string("\x7c\x85", 2) + "xx"));
  push(rtp(10, 400, false, std::string("\x7c\x45", 2) + "zz"));
  push(rtp(11, 400, true, "\x41" "also"));
  EXPECT_EQ(done, (std::vector<std::string>{kNalStart + "\x41keep" + kNalStart + "\x41" "also"}));

  // A picture past the cap is dropped whole; the next one comes through.
  done.clear();
  const std::string big(60000, 'q');
  uint16_t seq = 12;
  push(rtp(seq++, 500, false, std::string("\x7c\x85", 2) + big));
  for (size_t sent = big.size(); sent <= kMaxPictureBytes; sent += big.size())
    push(rtp(seq++, 500, false, std::string("\x7c\x05", 2) + big));
  push(rtp(seq++, 500, true, std::string("\x7c\x45", 2) + big));
  EXPECT_TRUE(done.empty());
  push(rtp(seq++, 600, true, "\x41small"));
  EXPECT_EQ(done, (std::vector<std::string>{kNalStart + "\x41small"}));

  // H.265: two-byte unit headers, aggregation (48) and fragmentation (49) packets.
  PictureAssembler h(VideoTrack::Codec::h265);
  done.clear();
  auto push265 = [&](const std::string& packet) {
    RtpPacket p;
    ASSERT_TRUE(parse_rtp(packet, p));
    h.push(p, done);
  };
  push265(rtp(1, 10, false, std::string("\x60\x01", 2) + be16_bytes(3) + "\x40\x01v" + be16_bytes(3) + "\x42\x01s"));
  push265(rtp(2, 10, false, std::string("\x62\x01\x93", 3) + "ab"));  // first fragment of a type-19 unit
  push265(rtp(3, 10, true, std::string("\x62\x01\x53", 3) + "cd"));   // last
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0], kNalStart + "\x40\x01v" + kNalStart + "\x42\x01s" + kNalStart + "\x26\x01" + "abcd");
}
