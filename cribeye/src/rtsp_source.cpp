#include "cribeye/rtsp_source.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "common/clock.hpp"

#include <algorithm>
#include <atomic>
#include <climits>
#include <mutex>

namespace somnara {

namespace {

std::once_flag libav_once;

void init_libav() {
  std::call_once(libav_once, [] {
    avformat_network_init();
    // A camera joined mid-stream makes the decoder complain until the next key frame; the
    // capture loop reports what matters (no picture) itself.
    av_log_set_level(AV_LOG_FATAL);
  });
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

class RtspSource final : public FrameSource {
 public:
  RtspSource(const std::string& url, const RtspLimits& limits) : limits_(limits) {
    init_libav();
    opened_ = open(url);
    if (!opened_) close_all();
  }
  ~RtspSource() override { close_all(); }

  bool is_opened() const override { return opened_; }

  bool read(cv::Mat& frame) override {
    if (!opened_) return false;
    deadline_ = clock_->monotonic() + limits_.read_s;
    for (;;) {
      const int got = avcodec_receive_frame(dec_, picture_);
      if (got == 0) {
        note_coding();
        const bool ok = convert(frame);
        av_frame_unref(picture_);
        if (ok) return true;
        continue;
      }
      if (got != AVERROR(EAGAIN)) return false;  // the decoder has ended
      if (av_read_frame(fmt_, packet_) < 0) return false;  // gone, or nothing within the limit
      if (packet_->stream_index == video_) avcodec_send_packet(dec_, packet_);  // a bad packet is skipped
      av_packet_unref(packet_);
    }
  }

  void release() override {
    opened_ = false;
    close_all();
  }

  FrameCoding coding() const override { return coding_; }

 private:
  // Numbers the decoded picture and notes where it lies after the latest key frame.
  void note_coding() {
#if LIBAVUTIL_VERSION_INT >= AV_VERSION_INT(58, 7, 100)
    const bool key = (picture_->flags & AV_FRAME_FLAG_KEY) != 0;
#else
    const bool key = picture_->key_frame != 0;
#endif
    const int64_t n = pictures_++;
    const auto pictures_since = [n](int64_t k) { return static_cast<int>(std::min<int64_t>(n - k, INT_MAX)); };
    if (key) {
      if (last_key_ >= 0) key_interval_ = pictures_since(last_key_);
      last_key_ = n;
    }
    coding_ = {n, last_key_ < 0 ? -1 : pictures_since(last_key_), key_interval_};
  }

  static int interrupted(void* self) {
    auto* s = static_cast<RtspSource*>(self);
    return s->clock_->monotonic() > s->deadline_.load() ? 1 : 0;
  }

  bool open(const std::string& url) {
    fmt_ = avformat_alloc_context();
    if (!fmt_) return false;
    fmt_->interrupt_callback = {&RtspSource::interrupted, this};
    AVDictionary* options = nullptr;
    av_dict_set(&options, "rtsp_transport", "tcp", 0);
    deadline_ = clock_->monotonic() + limits_.open_s;
    const int opened = avformat_open_input(&fmt_, url.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (opened < 0) {
      fmt_ = nullptr;  // freed by the failed open
      return false;
    }
    deadline_ = clock_->monotonic() + limits_.probe_s;
    if (avformat_find_stream_info(fmt_, nullptr) < 0) return false;
    const AVCodec* codec = nullptr;
    video_ = av_find_best_stream(fmt_, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (video_ < 0 || !codec) return false;
    for (unsigned i = 0; i < fmt_->nb_streams; ++i)
      if (static_cast<int>(i) != video_) fmt_->streams[i]->discard = AVDISCARD_ALL;
    dec_ = avcodec_alloc_context3(codec);
    if (!dec_ || avcodec_parameters_to_context(dec_, fmt_->streams[video_]->codecpar) < 0) return false;
    dec_->thread_count = 1;
    dec_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    if (avcodec_open2(dec_, codec, nullptr) < 0) return false;
    picture_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    return picture_ && packet_;
  }

  bool convert(cv::Mat& out) {
    const int w = picture_->width, h = picture_->height;
    if (w <= 0 || h <= 0) return false;
    bool full_range = picture_->color_range == AVCOL_RANGE_JPEG;
    const AVPixelFormat from = plain_format(static_cast<AVPixelFormat>(picture_->format), full_range);
    sws_ = sws_getCachedContext(sws_, w, h, from, w, h, AV_PIX_FMT_BGR24, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!sws_) return false;
    const int* coefficients = sws_getCoefficients(SWS_CS_DEFAULT);
    sws_setColorspaceDetails(sws_, coefficients, full_range ? 1 : 0, coefficients, 1, 0, 1 << 16, 1 << 16);
    cv::Mat bgr(h, w, CV_8UC3);
    uint8_t* dst[4] = {bgr.data, nullptr, nullptr, nullptr};
    int dst_stride[4] = {static_cast<int>(bgr.step), 0, 0, 0};
    if (sws_scale(sws_, picture_->data, picture_->linesize, 0, h, dst, dst_stride) != h) return false;
    out = std::move(bgr);
    return true;
  }

  void close_all() {
    if (sws_) sws_freeContext(sws_);
    sws_ = nullptr;
    if (dec_) avcodec_free_context(&dec_);
    if (fmt_) avformat_close_input(&fmt_);
    if (picture_) av_frame_free(&picture_);
    if (packet_) av_packet_free(&packet_);
  }

  RtspLimits limits_;
  const std::shared_ptr<Clock> clock_ = system_clock();
  std::atomic<double> deadline_{0};
  bool opened_ = false;
  AVFormatContext* fmt_ = nullptr;
  AVCodecContext* dec_ = nullptr;
  SwsContext* sws_ = nullptr;
  AVFrame* picture_ = nullptr;
  AVPacket* packet_ = nullptr;
  int video_ = -1;
  int64_t pictures_ = 0;   // pictures decoded so far
  int64_t last_key_ = -1;  // number of the latest key frame; -1: none yet
  int key_interval_ = 0;
  FrameCoding coding_;     // of the picture read() handed out last
};

}  // namespace

std::unique_ptr<FrameSource> open_rtsp_source(const std::string& url, const RtspLimits& limits) {
  return std::make_unique<RtspSource>(url, limits);
}

}  // namespace somnara
