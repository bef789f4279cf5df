#include "cribeye/rtsp_source.hpp"
#include "cribeye/rtsp_wire.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "common/ascii.hpp"

#include <opencv2/core/utils/logger.hpp>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>

namespace somnara {

namespace {

using SteadyClock = std::chrono::steady_clock;
using Deadline = SteadyClock::time_point;

Deadline after(double seconds) {
  return SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(seconds));
}

int ms_left(Deadline d) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(d - SteadyClock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1000));
}

// ---- the camera's address -------------------------------------------------------------------------

struct CameraAddress {
  bool tls = false;
  std::string host;  // without brackets
  int port = 554;
  std::string user, password;
  bool has_login = false;
  std::string uri;  // the address without the login, as requests name it
};

std::string percent_decoded(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::optional<CameraAddress> parse_camera_address(const std::string& url, std::string& why) {
  CameraAddress a;
  size_t rest;
  if (url.rfind("rtsp://", 0) == 0) {
    rest = 7;
  } else if (url.rfind("rtsps://", 0) == 0) {
    rest = 8;
    a.tls = true;
    a.port = 322;
  } else {
    why = "not an rtsp:// or rtsps:// address";
    return std::nullopt;
  }
  const size_t path = url.find_first_of("/?", rest);
  std::string authority = url.substr(rest, path == std::string::npos ? std::string::npos : path - rest);
  const std::string tail = path == std::string::npos ? "/" : url.substr(path);
  if (const size_t at = authority.rfind('@'); at != std::string::npos) {
    const std::string login = authority.substr(0, at);
    authority = authority.substr(at + 1);
    const size_t colon = login.find(':');
    a.user = percent_decoded(login.substr(0, colon));
    if (colon != std::string::npos) a.password = percent_decoded(login.substr(colon + 1));
    a.has_login = true;
  }
  std::string port_text;
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos) {
      why = "a malformed address";
      return std::nullopt;
    }
    a.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') port_text = authority.substr(close + 2);
  } else {
    const size_t colon = authority.rfind(':');
    a.host = authority.substr(0, colon);
    if (colon != std::string::npos) port_text = authority.substr(colon + 1);
  }
  if (!port_text.empty()) {
    if (port_text.size() > 5 || !std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoi(port_text) < 1 || std::stoi(port_text) > 65535) {
      why = "a malformed port";
      return std::nullopt;
    }
    a.port = std::stoi(port_text);
  }
  if (a.host.empty()) {
    why = "no host in the address";
    return std::nullopt;
  }
  const bool v6 = a.host.find(':') != std::string::npos;
  a.uri = std::string(a.tls ? "rtsps://" : "rtsp://") + (v6 ? "[" + a.host + "]" : a.host) +
          (port_text.empty() ? "" : ":" + port_text) + tail;
  return a;
}

// ---- one connection, plain or TLS, every wait bounded ----------------------------------------------

class Link {
 public:
  ~Link() { close(); }

  bool connect(const CameraAddress& a, Deadline deadline, std::string& why) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (::getaddrinfo(a.host.c_str(), std::to_string(a.port).c_str(), &hints, &found) != 0 || !found) {
      why = "the camera's name cannot be resolved";
      return false;
    }
    why = "nobody answers at the camera's address";
    for (addrinfo* ai = found; ai && fd_ < 0; ai = ai->ai_next) {
      const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
      if (fd < 0) continue;
      if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        continue;
      }
      if (!wait(fd, POLLOUT, deadline)) {
        ::close(fd);
        why = "the camera did not answer in time";
        break;
      }
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
        ::close(fd);
        continue;
      }
      fd_ = fd;
    }
    ::freeaddrinfo(found);
    if (fd_ < 0) return false;
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (a.tls && !start_tls(a.host, deadline, why)) {
      close();
      return false;
    }
    return true;
  }

  bool send(std::string_view data, Deadline deadline) {
    while (!data.empty()) {
      ssize_t n;
      if (ssl_) {
        const int r = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
        if (r <= 0) {
          if (!wait_tls(SSL_get_error(ssl_, r), deadline)) return false;
          continue;
        }
        n = r;
      } else {
        n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
          if (errno == EINTR) continue;
          if ((errno != EAGAIN && errno != EWOULDBLOCK) || !wait(fd_, POLLOUT, deadline)) return false;
          continue;
        }
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // A receive under way on another thread gives up within a fraction of a second.
  void cancel() { cancelled_ = true; }

  // Appends what comes (waiting until the deadline for something): the bytes read, 0 when nothing
  // came in time (or the wait was cancelled), -1 when the connection is gone.
  long receive(std::string& into, Deadline deadline) {
    char buf[65536];
    for (;;) {
      if (ssl_) {
        const int r = SSL_read(ssl_, buf, sizeof buf);
        if (r > 0) {
          into.append(buf, static_cast<size_t>(r));
          return r;
        }
        const int e = SSL_get_error(ssl_, r);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return -1;
        if (!wait_tls(e, deadline)) return ms_left(deadline) == 0 ? 0 : -1;
        continue;
      }
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        into.append(buf, static_cast<size_t>(n));
        return n;
      }
      if (n == 0) return -1;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (!wait(fd_, POLLIN, deadline)) return 0;
    }
  }

  void close() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    ssl_ = nullptr;
    ctx_ = nullptr;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  bool wait(int fd, short events, Deadline deadline) const {
    for (;;) {
      if (cancelled_) return false;
      pollfd p{fd, events, 0};
      const int n = ::poll(&p, 1, std::min(ms_left(deadline), 100));
      if (n > 0) return true;
      if (n < 0 && errno == EINTR) continue;
      if (ms_left(deadline) == 0) return false;
    }
  }
  bool wait_tls(int error, Deadline deadline) {
    if (error == SSL_ERROR_WANT_READ) return wait(fd_, POLLIN, deadline);
    if (error == SSL_ERROR_WANT_WRITE) return wait(fd_, POLLOUT, deadline);
    return false;
  }
  // A camera's certificate is its own (made by the camera itself), so it is not checked against
  // the system's authorities: the session is encrypted as the address asks.
  bool start_tls(const std::string& host, Deadline deadline, std::string& why) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    ssl_ = ctx_ ? SSL_new(ctx_) : nullptr;
    if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1) {
      why = "TLS cannot be set up";
      return false;
    }
    SSL_set_tlsext_host_name(ssl_, host.c_str());
    for (;;) {
      const int r = SSL_connect(ssl_);
      if (r == 1) return true;
      if (!wait_tls(SSL_get_error(ssl_, r), deadline)) {
        why = "the camera's TLS greeting failed";
        ERR_clear_error();
        return false;
      }
    }
  }

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::atomic<bool> cancelled_{false};
};

// ---- decoding ----------------------------------------------------------------------------------------

std::once_flag libav_once;

void init_libav() {
  std::call_once(libav_once, [] { quiet_video_library_logs(); });
}

// The full-range ("JPEG") formats as their plain twins plus the range, which is how the scaler
// wants them.
AVPixelFormat plain_format(AVPixelFormat f, bool& full_range) {
  switch (f) {
    case AV_PIX_FMT_YUVJ420P: full_range = true; return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P: full_range = true; return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P: full_range = true; return AV_PIX_FMT_YUV444P;
    case AV_PIX_FMT_YUVJ440P: full_range = true; return AV_PIX_FMT_YUV440P;
    default: return f;
  }
}

std::string random_hex(size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) raw = "somnara-cnonce";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// Turns decoded pictures into BGR images, scaled on the way when asked. One per connection, shared
// with the pictures it has handed out but not made yet (they may be made after the connection
// closed); made on whichever thread takes a picture.
class PictureConverter {
 public:
  PictureConverter() = default;
  PictureConverter(const PictureConverter&) = delete;
  PictureConverter& operator=(const PictureConverter&) = delete;
  ~PictureConverter() {
    if (sws_) sws_freeContext(sws_);
  }

  // `size` empty: the picture's own size.
  bool make(const AVFrame* picture, cv::Mat& out, cv::Size size) {
    const int w = picture->width, h = picture->height;
    if (w <= 0 || h <= 0) return false;
    const int ow = size.width > 0 && size.height > 0 ? size.width : w;
    const int oh = size.width > 0 && size.height > 0 ? size.height : h;
    bool full_range = picture->color_range == AVCOL_RANGE_JPEG;
    const AVPixelFormat from = plain_format(static_cast<AVPixelFormat>(picture->format), full_range);
    std::lock_guard<std::mutex> g(m_);
    sws_ = sws_getCachedContext(sws_, w, h, from, ow, oh, AV_PIX_FMT_BGR24, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!sws_) return false;
    const int* coefficients = sws_getCoefficients(SWS_CS_DEFAULT);
    sws_setColorspaceDetails(sws_, coefficients, full_range ? 1 : 0, coefficients, 1, 0, 1 << 16, 1 << 16);
    cv::Mat bgr(oh, ow, CV_8UC3);
    uint8_t* dst[4] = {bgr.data, nullptr, nullptr, nullptr};
    int dst_stride[4] = {static_cast<int>(bgr.step), 0, 0, 0};
    if (sws_scale(sws_, picture->data, picture->linesize, 0, h, dst, dst_stride) != oh) return false;
    out = std::move(bgr);
    return true;
  }

 private:
  std::mutex m_;
  SwsContext* sws_ = nullptr;
};

// A decoded picture kept by reference (the decoder goes on with new buffers) until it is made.
class DecodedPicture final : public FrameSource::Pending {
 public:
  DecodedPicture(AVFrame* picture, std::shared_ptr<PictureConverter> converter)
      : picture_(picture), converter_(std::move(converter)) {}
  DecodedPicture(const DecodedPicture&) = delete;
  DecodedPicture& operator=(const DecodedPicture&) = delete;
  ~DecodedPicture() override { av_frame_free(&picture_); }
  bool make(cv::Mat& frame, cv::Size size) override { return converter_->make(picture_, frame, size); }

 private:
  AVFrame* picture_;
  std::shared_ptr<PictureConverter> converter_;
};

class RtspSource final : public FrameSource {
 public:
  RtspSource(const std::string& url, const RtspLimits& limits) : limits_(limits) {
    init_libav();
    opened_ = open(url);
    if (!opened_) close_all();
  }
  ~RtspSource() override { close_all(); }

  bool is_opened() const override { return opened_; }
  std::string failure() const override { return failure_; }
  void cancel() override { link_.cancel(); }

  bool read(cv::Mat& frame) override {
    while (next_picture()) {
      const bool ok = converter_->make(picture_, frame, {});
      av_frame_unref(picture_);
      if (ok) return true;
    }
    return false;
  }

  std::unique_ptr<Pending> read_pending() override {
    if (!next_picture()) return nullptr;
    AVFrame* kept = av_frame_clone(picture_);
    av_frame_unref(picture_);
    if (!kept) return nullptr;
    return std::make_unique<DecodedPicture>(kept, converter_);
  }

  void release() override {
    if (opened_ && !broken_ && !session_.empty()) {
      // Polite, not waited for: the camera frees the session at once instead of at its time-out.
      link_.send(request_text("TEARDOWN", play_uri_, ""), after(0.2));
    }
    opened_ = false;
    close_all();
  }

  FrameCoding coding() const override { return coding_; }

 private:
  // Decodes the next whole picture into picture_ (the caller unrefs it); false when the stream
  // failed or nothing came within the read's limit.
  bool next_picture() {
    if (!opened_ || broken_) return false;
    const Deadline deadline = after(limits_.read_s);
    int idle_turns = 0;
    for (;;) {
      const int got = avcodec_receive_frame(dec_, picture_);
      if (got == 0) {
        note_coding();
        // What the decoder could only conceal (slices that did not decode, filled in from an older
        // picture or flat grey) is no picture of the crib: analysing it would report the last
        // scene as current, and a camera that sends nothing else must count as one without pictures.
        if (picture_->decode_error_flags != 0) {
          av_frame_unref(picture_);
          continue;
        }
        return true;
      }
      if (got != AVERROR(EAGAIN)) return fail("the decoder stopped");
      if (!pictures_.empty()) {
        if (av_new_packet(packet_, static_cast<int>(pictures_.front().size())) == 0) {
          std::memcpy(packet_->data, pictures_.front().data(), pictures_.front().size());
          const int sent = avcodec_send_packet(dec_, packet_);  // a damaged picture is passed over
          av_packet_unref(packet_);
          if (sent == AVERROR(EAGAIN) && ++idle_turns < 2) continue;  // take a picture out first
        }
        pictures_.pop_front();
        idle_turns = 0;
        continue;
      }
      keep_alive();
      rtsp::Message message;
      rtsp::Interleaved packet;
      std::string why;
      switch (rtsp::take_item(in_, message, packet, &why)) {
        case rtsp::Take::packet: {
          rtsp::RtpPacket rtp;
          if (packet.channel == rtp_channel_ && rtsp::parse_rtp(packet.payload, rtp) &&
              rtp.payload_type == track_.payload_type) {
            std::vector<std::string> done;
            assembler_->push(rtp, done);
            for (std::string& p : done) pictures_.push_back(std::move(p));
          }
          break;
        }
        case rtsp::Take::message:
          break;  // an answer to a keep-alive, or something the camera asks: nothing to do
        case rtsp::Take::refused:
          return fail(why);
        case rtsp::Take::need_more: {
          const long n = link_.receive(in_, deadline);
          if (n < 0) return fail("the camera closed the connection");
          if (n == 0) return false;  // nothing within the read's limit; the connection stays
          break;
        }
      }
    }
  }

  // Numbers the decoded picture and notes where it lies after the latest key frame.
  void note_coding() {
#if LIBAVUTIL_VERSION_INT >= AV_VERSION_INT(58, 7, 100)
    const bool key = (picture_->flags & AV_FRAME_FLAG_KEY) != 0;
#else
    const bool key = picture_->key_frame != 0;
#endif
    const int64_t n = decoded_++;
    const auto pictures_since = [n](int64_t k) { return static_cast<int>(std::min<int64_t>(n - k, INT_MAX)); };
    if (key) {
      if (last_key_ >= 0) key_interval_ = pictures_since(last_key_);
      last_key_ = n;
    }
    coding_ = {n, last_key_ < 0 ? -1 : pictures_since(last_key_), key_interval_};
  }

  bool fail(std::string why) {
    failure_ = std::move(why);
    broken_ = true;
    link_.close();
    return false;
  }

  std::string request_text(const std::string& method, const std::string& uri, const std::string& extra) {
    std::string r = method + " " + uri + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq_) + "\r\nUser-Agent: Somnara\r\n";
    if (challenge_)
      r += "Authorization: " +
           rtsp::authorization(*challenge_, address_.user, address_.password, method, uri, nonce_count_, cnonce_) +
           "\r\n";
    if (!session_.empty()) r += "Session: " + session_ + "\r\n";
    return r + extra + "\r\n";
  }

  // One request and its answer (a login asked for is given once, then the request sent again).
  std::optional<rtsp::Message> exchange(const std::string& method, const std::string& uri, const std::string& extra,
                                        Deadline deadline) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!link_.send(request_text(method, uri, extra), deadline)) {
        failure_ = "the camera closed the connection";
        return std::nullopt;
      }
      const std::string cseq = std::to_string(cseq_);
      for (;;) {
        rtsp::Message answer;
        rtsp::Interleaved ignored;
        std::string why;
        const rtsp::Take t = rtsp::take_item(in_, answer, ignored, &why);
        if (t == rtsp::Take::refused) {
          failure_ = why;
          return std::nullopt;
        }
        if (t == rtsp::Take::need_more) {
          const long n = link_.receive(in_, deadline);
          if (n <= 0) {
            failure_ = n < 0 ? "the camera closed the connection" : "no answer to " + method + " in time";
            return std::nullopt;
          }
          continue;
        }
        if (t != rtsp::Take::message || answer.status == 0) continue;
        const std::string seq = ascii_trim(answer.header("CSeq"));
        if (!seq.empty() && seq != cseq) continue;  // an answer to an earlier request
        if (answer.status == 401 && attempt == 0 && address_.has_login) {
          if (auto c = rtsp::login_challenge(answer)) {
            challenge_ = std::move(c);
            break;  // ask again, with the login
          }
        }
        return answer;
      }
    }
    return std::nullopt;  // not reached: the second attempt always returns
  }

  bool open(const std::string& url) {
    const Deadline deadline = after(limits_.open_s);
    auto address = parse_camera_address(url, failure_);
    if (!address) return false;
    address_ = std::move(*address);
    cnonce_ = random_hex(8);
    if (!link_.connect(address_, deadline, failure_)) return false;

    const auto options = exchange("OPTIONS", address_.uri, "", deadline);
    if (!options) return false;
    keep_alive_method_ = ascii_lower(options->header("Public")).find("get_parameter") != std::string::npos
                             ? "GET_PARAMETER"
                             : "OPTIONS";
    const auto describe = exchange("DESCRIBE", address_.uri, "Accept: application/sdp\r\n", deadline);
    if (!describe) return false;
    if (describe->status != 200)
      return refused(describe->status == 401 ? "the camera refused the login (401)"
                                             : "the camera answered its description with " + std::to_string(describe->status));
    auto track = rtsp::video_track(describe->body, &failure_);
    if (!track) return false;
    track_ = std::move(*track);
    std::string base = ascii_trim(describe->header("Content-Base"));
    if (base.empty()) base = ascii_trim(describe->header("Content-Location"));
    if (base.empty()) base = address_.uri;

    const auto setup = exchange("SETUP", rtsp::resolve_control(base, track_.control),
                                "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n", deadline);
    if (!setup) return false;
    if (setup->status != 200) return refused("the camera answered SETUP with " + std::to_string(setup->status));
    const std::string session = setup->header("Session");
    session_ = ascii_trim(session.substr(0, session.find(';')));
    if (const size_t t = ascii_lower(session).find("timeout="); t != std::string::npos) {
      const int timeout = std::atoi(session.c_str() + t + 8);
      if (timeout > 0) keep_alive_s_ = std::max(5.0, timeout / 2.0);
    }
    const std::string transport = ascii_lower(setup->header("Transport"));
    if (const size_t i = transport.find("interleaved="); i != std::string::npos) rtp_channel_ = std::atoi(transport.c_str() + i + 12);

    play_uri_ = track_.session_control.empty() ? base : rtsp::resolve_control(base, track_.session_control);
    const auto play = exchange("PLAY", play_uri_, "Range: npt=0.000-\r\n", deadline);
    if (!play) return false;
    if (play->status != 200) return refused("the camera answered PLAY with " + std::to_string(play->status));
    next_keep_alive_ = after(keep_alive_s_);
    return open_decoder();
  }

  bool refused(std::string why) {
    failure_ = std::move(why);
    return false;
  }

  bool open_decoder() {
    const AVCodec* codec =
        avcodec_find_decoder(track_.codec == rtsp::VideoTrack::Codec::h264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC);
    if (!codec) return refused("no decoder for the camera's video");
    dec_ = avcodec_alloc_context3(codec);
    if (!dec_) return refused("no memory for the decoder");
    const std::string extradata = rtsp::annex_b(track_.parameter_sets);
    if (!extradata.empty()) {
      dec_->extradata = static_cast<uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
      if (!dec_->extradata) return refused("no memory for the decoder");
      std::memcpy(dec_->extradata, extradata.data(), extradata.size());
      dec_->extradata_size = static_cast<int>(extradata.size());
    }
    dec_->thread_count = 1;
    dec_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    if (avcodec_open2(dec_, codec, nullptr) < 0) return refused("the decoder cannot be opened");
    picture_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    assembler_.emplace(track_.codec);
    if (!picture_ || !packet_) return refused("no memory for the decoder");
    return true;
  }

  // Sessions end when the camera hears nothing for their time-out: a request at half of it.
  void keep_alive() {
    if (SteadyClock::now() < next_keep_alive_) return;
    next_keep_alive_ = after(keep_alive_s_);
    if (!link_.send(request_text(keep_alive_method_, play_uri_, ""), after(1.0))) fail("the camera closed the connection");
  }

  void close_all() {
    link_.close();
    if (dec_) avcodec_free_context(&dec_);
    if (picture_) av_frame_free(&picture_);
    if (packet_) av_packet_free(&packet_);
    pictures_.clear();
    in_.clear();
  }

  RtspLimits limits_;
  bool opened_ = false;
  bool broken_ = false;
  std::string failure_;
  CameraAddress address_;
  Link link_;
  std::string in_;  // the camera's bytes not used yet
  int cseq_ = 0;
  std::optional<rtsp::Challenge> challenge_;
  uint32_t nonce_count_ = 0;
  std::string cnonce_;
  std::string session_;
  std::string play_uri_;
  std::string keep_alive_method_ = "OPTIONS";
  double keep_alive_s_ = 30;
  Deadline next_keep_alive_{};
  rtsp::VideoTrack track_;
  int rtp_channel_ = 0;
  std::optional<rtsp::PictureAssembler> assembler_;
  std::deque<std::string> pictures_;
  AVCodecContext* dec_ = nullptr;
  std::shared_ptr<PictureConverter> converter_ = std::make_shared<PictureConverter>();
  AVFrame* picture_ = nullptr;
  AVPacket* packet_ = nullptr;
  int64_t decoded_ = 0;    // pictures decoded so far
  int64_t last_key_ = -1;  // number of the latest key frame; -1: none yet
  int key_interval_ = 0;
  FrameCoding coding_;     // of the picture read() handed out last
};

}  // namespace

void quiet_video_library_logs() {
  av_log_set_level(AV_LOG_FATAL);
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);
}

std::unique_ptr<FrameSource> open_rtsp_source(const std::string& url, const RtspLimits& limits) {
  return std::make_unique<RtspSource>(url, limits);
}

}  // namespace somnara
