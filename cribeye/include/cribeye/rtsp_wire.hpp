#pragma once
// What a network camera sends over an RTSP connection, read by our own code so that nothing the
// camera says can make the monitor hold more than a small, fixed amount of it: the answers to our
// requests (whose head and body must fit kMaxHeadBytes and kMaxBodyBytes, or the answer is refused
// before its body is read; a camera once declared a 500 MB description), the pictures interleaved
// on the same connection (RTP packets, 64 KB at most by their framing), the login challenge, the
// session description and the H.264 / H.265 payloads, gathered into whole pictures for the decoder.
//
//   std::string in;                     // bytes from the camera not used yet
//   rtsp::Message answer; rtsp::Interleaved packet;
//   switch (rtsp::take_item(in, answer, packet)) {
//     case rtsp::Take::message: ...     // an answer (or a request the camera makes)
//     case rtsp::Take::packet: ...      // one RTP or RTCP packet on `packet.channel`
//     case rtsp::Take::need_more: ...   // read more first
//     case rtsp::Take::refused: ...     // close the connection
//   }
//
// Pure functions on bytes: no sockets, no decoder; fuzzed in fuzz/rtsp_answers.cpp.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace somnara::rtsp {

inline constexpr size_t kMaxHeadBytes = 16 * 1024;
inline constexpr size_t kMaxBodyBytes = 64 * 1024;
// A picture larger than this is no camera's (4K H.265 key frames are a few MB).
inline constexpr size_t kMaxPictureBytes = 8u << 20;

struct Message {
  std::string first_line;
  int status = 0;  // the answer's status code; 0 for a request the camera sends us
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first value of a header, compared without regard to case; "" when absent.
  std::string header(std::string_view name) const;
};

struct Interleaved {
  int channel = 0;
  std::string payload;
};

enum class Take { need_more, message, packet, refused };

// Moves the first whole item at the front of `in` out of it (line ends between items are skipped).
// A head longer than kMaxHeadBytes, a Content-Length over kMaxBodyBytes (refused as soon as the head
// is read, before any of the body), a malformed head or bytes that start neither an answer, a
// request nor an interleaved packet give `refused` and leave `in` as it was (but for the line ends
// before it); `why` says which. So `in` never holds more than one item's caps between calls.
Take take_item(std::string& in, Message& message, Interleaved& packet, std::string* why = nullptr);

// ---- login ---------------------------------------------------------------------------------------

struct Challenge {
  bool digest = false;  // else Basic
  std::string realm, nonce, opaque, algorithm;
  bool qop_auth = false;  // the camera offers qop="auth"
};
// The login an answer's WWW-Authenticate headers ask for: Digest (MD5) when offered, else Basic.
std::optional<Challenge> login_challenge(const Message& answer);
// The Authorization value for one request. `count` is the nonce count of qop="auth" (raised by one
// at each use); `cnonce` is our own random text for it.
std::string authorization(const Challenge& c, const std::string& user, const std::string& password,
                          const std::string& method, const std::string& uri, uint32_t& count,
                          const std::string& cnonce);

// ---- the session description ---------------------------------------------------------------------

struct VideoTrack {
  enum class Codec { h264, h265 };
  Codec codec = Codec::h264;
  int payload_type = 96;
  std::string control;  // the track's own control address, as written ("" when none)
  std::string session_control;  // the description's session-level control ("" when none)
  // The parameter sets the description carries, as NAL units (start codes not included).
  std::vector<std::string> parameter_sets;
};
// The first video track of a description in a codec we decode; `why` names what was found instead
// (another codec, no video).
std::optional<VideoTrack> video_track(std::string_view sdp, std::string* why = nullptr);
// A control address resolved against the base (Content-Base, else the request's address).
std::string resolve_control(const std::string& base, const std::string& control);

// ---- pictures --------------------------------------------------------------------------------------

struct RtpPacket {
  bool marker = false;
  int payload_type = 0;
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  std::string_view payload;  // into the packet given to parse_rtp
};
bool parse_rtp(std::string_view packet, RtpPacket& out);

// Gathers the NAL units of RTP packets (single units, aggregation packets, fragmentation units)
// into whole pictures in Annex B form (each unit after a 00 00 00 01 start code). A picture ends
// with its marker bit, or when a packet of a new time stamp arrives. A unit whose fragments did not
// all arrive in order is dropped; a picture that grows past kMaxPictureBytes is dropped whole.
class PictureAssembler {
 public:
  explicit PictureAssembler(VideoTrack::Codec codec) : codec_(codec) {}
  // Adds one packet; the pictures it completed are appended to `done`.
  void push(const RtpPacket& p, std::vector<std::string>& done);

 private:
  void add_unit(std::string_view nal);
  void finish(std::vector<std::string>& done);
  VideoTrack::Codec codec_;
  std::string picture_;
  bool have_time_ = false;
  uint32_t time_ = 0;
  bool have_sequence_ = false;
  uint16_t next_sequence_ = 0;
  bool in_fragment_ = false;
  size_t fragment_start_ = 0;  // where the unit being reassembled begins in picture_
  bool oversized_ = false;
};

// The parameter sets as Annex B (for the decoder's extradata).
std::string annex_b(const std::vector<std::string>& units);

}  // namespace somnara::rtsp
