// What a camera sends on an RTSP connection, read as the tracker reads it: answers and interleaved
// packets taken from the bytes as they arrive, the login an answer asks for, the video track of a
// description, and the RTP packets gathered into pictures.
// Input: the first byte sets how many bytes each read brings (1 to 256), the rest is the stream.
//
// Invariants: the reader never holds more than one item's caps between reads (kMaxHeadBytes +
// kMaxBodyBytes, or one interleaved packet), whatever the camera sends; an answer it gives has a
// head within its cap and a body within kMaxBodyBytes, exactly as long as its Content-Length; a
// refusal takes nothing but line ends; every byte taken is accounted for by the items given; a
// login asked for is Digest only with a nonce; no picture exceeds kMaxPictureBytes and each begins
// with a start code.
#include "cribeye/rtsp_wire.hpp"
#include "fuzz_check.hpp"

#include <optional>

using namespace somnara;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t step = 1 + data[0];
  const std::string_view stream = somnara::fuzz::bytes_of(data + 1, size - 1);
  std::string in;
  std::optional<rtsp::PictureAssembler> pictures;
  int payload_type = -1;
  size_t offered = 0;
  for (size_t at = 0; at < stream.size(); at += step) {
    in.append(stream.substr(at, step));
    offered += std::min(step, stream.size() - at);
    for (;;) {
      const std::string before = in;
      rtsp::Message m;
      rtsp::Interleaved p;
      std::string why;
      const rtsp::Take t = rtsp::take_item(in, m, p, &why);
      if (t == rtsp::Take::need_more) {
        FUZZ_CHECK(in.size() <= rtsp::kMaxHeadBytes + rtsp::kMaxBodyBytes + 4 || in.size() <= 4 + 65535);
        break;
      }
      if (t == rtsp::Take::refused) {
        FUZZ_CHECK(!why.empty());
        FUZZ_CHECK(before.size() >= in.size());
        FUZZ_CHECK(before.compare(before.size() - in.size(), in.size(), in) == 0);
        FUZZ_CHECK(before.find_first_not_of("\r\n") == before.size() - in.size());
        return 0;  // the tracker closes the connection here
      }
      FUZZ_CHECK(in.size() < before.size());
      FUZZ_CHECK(before.compare(before.size() - in.size(), in.size(), in) == 0);
      if (t == rtsp::Take::packet) {
        FUZZ_CHECK(p.payload.size() <= 65535);
        rtsp::RtpPacket rtp;
        if (pictures && rtsp::parse_rtp(p.payload, rtp) && rtp.payload_type == payload_type) {
          FUZZ_CHECK(rtp.payload.size() <= p.payload.size());
          std::vector<std::string> done;
          pictures->push(rtp, done);
          for (const std::string& picture : done) {
            FUZZ_CHECK(picture.size() <= rtsp::kMaxPictureBytes);
            FUZZ_CHECK(picture.size() > 4 && picture.compare(0, 4, std::string("\0\0\0\1", 4)) == 0);
          }
        }
        continue;
      }
      FUZZ_CHECK(m.body.size() <= rtsp::kMaxBodyBytes);
      FUZZ_CHECK(m.first_line.size() <= rtsp::kMaxHeadBytes);
      FUZZ_CHECK(m.status >= 0 && m.status <= 999);
      if (auto c = rtsp::login_challenge(m)) {
        if (c->digest) FUZZ_CHECK(!c->nonce.empty());
        uint32_t count = 0;
        const std::string a = rtsp::authorization(*c, "admin", "pw", "DESCRIBE", "rtsp://127.0.0.1/", count, "0a4f113b");
        FUZZ_CHECK(a.rfind(c->digest ? "Digest " : "Basic ", 0) == 0);
      }
      if (auto track = rtsp::video_track(m.body)) {
        for (const std::string& unit : track->parameter_sets) FUZZ_CHECK(!unit.empty() && unit.size() < m.body.size());
        FUZZ_CHECK(track->payload_type >= 0 && track->payload_type <= 999);
        pictures.emplace(track->codec);
        payload_type = track->payload_type;
        (void)rtsp::resolve_control("rtsp://127.0.0.1/cam", track->control);
      }
    }
  }
  FUZZ_CHECK(in.size() <= offered);
  return 0;
}
