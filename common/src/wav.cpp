#include "common/wav.hpp"

#include "common/process.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <stdexcept>

namespace somnara {

namespace {

uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

void put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void put16(std::string& s, uint16_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>(v >> 8);
}

constexpr uint16_t kPcm = 1, kFloat = 3, kExtensible = 0xFFFE;

}  // namespace

WavFormat parse_wav_header(const std::function<std::string(uint64_t offset, size_t size)>& read_at,
                           uint64_t file_size, const std::string& name) {
  const std::string head = read_at(0, 12);
  if (head.size() < 12 || head.compare(0, 4, "RIFF") != 0 || head.compare(8, 4, "WAVE") != 0)
    throw std::runtime_error(name + " is not a WAV file");

  uint16_t format = 0, channels = 0, bits = 0, block_align = 0;
  uint32_t rate = 0;
  bool have_fmt = false;
  uint64_t pos = 12;
  // A recording has a handful of chunks before its samples; thousands of tiny ones are no header.
  for (int chunks = 0; pos + 8 <= file_size; ++chunks) {
    if (chunks == 256) throw std::runtime_error(name + ": damaged header");
    const std::string chunk = read_at(pos, 8);
    if (chunk.size() < 8) break;
    const uint64_t size = le32(reinterpret_cast<const unsigned char*>(chunk.data()) + 4);
    const uint64_t body = pos + 8;
    const uint64_t available = std::min<uint64_t>(size, file_size - body);
    if (chunk.compare(0, 4, "fmt ") == 0 && available >= 16) {
      const std::string fmt_text = read_at(body, static_cast<size_t>(std::min<uint64_t>(available, 40)));
      if (fmt_text.size() < 16) break;
      const unsigned char* fmt = reinterpret_cast<const unsigned char*>(fmt_text.data());
      have_fmt = true;
      format = le16(fmt);
      channels = le16(fmt + 2);
      rate = le32(fmt + 4);
      block_align = le16(fmt + 12);
      bits = le16(fmt + 14);
      if (format == kExtensible) {
        if (fmt_text.size() < 40) throw std::runtime_error(name + ": damaged extensible header");
        format = le16(fmt + 24);  // the sub-format's first two bytes are the plain tag
      }
    } else if (std::memcmp(chunk.data(), "data", 4) == 0) {
      if (!have_fmt || channels == 0 || rate == 0) break;
      WavFormat f;
      // Nothing is sized from a header before it is known to describe sound a file can hold.
      if (rate < static_cast<uint32_t>(kWavMinRate) || rate > static_cast<uint32_t>(kWavMaxRate))
        throw std::runtime_error(name + ": damaged header (a rate of " + std::to_string(rate) + " Hz)");
      if (channels > kWavMaxChannels)
        throw std::runtime_error(name + ": damaged header (" + std::to_string(channels) + " channels)");
      const bool pcm = format == kPcm && (bits == 8 || bits == 16 || bits == 24 || bits == 32);
      const bool flt = format == kFloat && bits == 32;
      if (!pcm && !flt)
        throw std::runtime_error(name + ": unsupported WAV encoding (format " + std::to_string(format) + ", " +
                                 std::to_string(bits) + " bits)");
      const size_t width = bits / 8u;
      const size_t frame = std::max<size_t>(block_align, width * channels);
      if (frame > 2 * width * channels) throw std::runtime_error(name + ": damaged header");
      f.sample_rate = static_cast<int>(rate);
      f.channels = channels;
      f.bits = bits;
      f.is_float = flt;
      f.frame_bytes = frame;
      f.data_offset = body;
      f.data_bytes = available;  // a streamed file may claim more than it holds
      return f;
    }
    pos = body + size + (size & 1);
  }
  throw std::runtime_error(name + ": no audio data");
}

void wav_to_float(const unsigned char* raw, size_t frames, const WavFormat& f, float* dst) {
  const size_t width = static_cast<size_t>(f.bits) / 8u;
  const size_t channels = static_cast<size_t>(f.channels);
  for (size_t i = 0; i < frames; ++i) {
    const unsigned char* p = raw + i * f.frame_bytes;
    for (size_t c = 0; c < channels; ++c, p += width) {
      float v = 0;
      if (f.is_float) {
        const uint32_t u = le32(p);
        std::memcpy(&v, &u, 4);
        // A float file may hold anything; what leaves here keeps the promised range.
        v = std::isnan(v) ? 0.0f : std::clamp(v, -1.0f, 1.0f);
      } else if (f.bits == 8) {
        v = (static_cast<int>(p[0]) - 128) / 128.0f;
      } else if (f.bits == 16) {
        v = static_cast<float>(static_cast<int16_t>(le16(p))) / 32768.0f;
      } else if (f.bits == 24) {
        int32_t s = static_cast<int32_t>(static_cast<uint32_t>(p[0]) << 8 | static_cast<uint32_t>(p[1]) << 16 |
                                         static_cast<uint32_t>(p[2]) << 24) >> 8;
        v = static_cast<float>(s / 8388608.0);
      } else {
        v = static_cast<float>(static_cast<int32_t>(le32(p)) / 2147483648.0);
      }
      *dst++ = v;
    }
  }
}

WavAudio read_wav_file(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot open " + path.string());
  const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  return read_wav_bytes(bytes, path.string());
}

WavAudio read_wav_bytes(std::string_view file, const std::string& name) {
  const WavFormat f = parse_wav_header(
      [file](uint64_t offset, size_t size) {
        return offset >= file.size() ? std::string() : std::string(file.substr(static_cast<size_t>(offset), size));
      },
      file.size(), name);
  WavAudio out;
  out.sample_rate = f.sample_rate;
  out.channels = f.channels;
  const size_t frames = static_cast<size_t>(f.frames());
  out.samples.resize(frames * static_cast<size_t>(f.channels));
  wav_to_float(reinterpret_cast<const unsigned char*>(file.data()) + f.data_offset, frames, f, out.samples.data());
  return out;
}

WavStream::WavStream(const std::filesystem::path& path)
    : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), name_(path.string()) {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) {
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("cannot open " + name_);
  }
  try {
    format_ = parse_wav_header([this](uint64_t offset, size_t n) { return read_at(offset, n); },
                               static_cast<uint64_t>(st.st_size), name_);
  } catch (...) {
    ::close(fd_);
    throw;
  }
}

WavStream::~WavStream() { ::close(fd_); }

std::string WavStream::read_at(uint64_t offset, size_t n) const {
  std::string out(n, '\0');
  out.resize(pread_all(fd_, out.data(), n, offset));
  return out;
}

size_t WavStream::read(float* out, size_t max_frames) {
  const uint64_t left = frames() > position_ ? frames() - position_ : 0;
  const size_t want = static_cast<size_t>(std::min<uint64_t>(left, max_frames));
  if (want == 0) return 0;
  const std::string raw = read_at(format_.data_offset + position_ * format_.frame_bytes, want * format_.frame_bytes);
  const size_t got = raw.size() / format_.frame_bytes;
  wav_to_float(reinterpret_cast<const unsigned char*>(raw.data()), got, format_, out);
  position_ += got;
  return got;
}

std::string wav_float_header(int sample_rate, int channels, size_t data_bytes) {
  std::string h = "RIFF";
  put32(h, static_cast<uint32_t>(36 + data_bytes));
  h += "WAVEfmt ";
  put32(h, 16);
  put16(h, kFloat);
  put16(h, static_cast<uint16_t>(channels));
  put32(h, static_cast<uint32_t>(sample_rate));
  // The byte rate and frame size in unsigned arithmetic: only their low bits are kept.
  put32(h, static_cast<uint32_t>(sample_rate) * static_cast<uint32_t>(channels) * 4u);
  put16(h, static_cast<uint16_t>(static_cast<uint32_t>(channels) * 4u));
  put16(h, 32);
  h += "data";
  put32(h, static_cast<uint32_t>(data_bytes));
  return h;
}

void write_wav_float(const std::filesystem::path& path, const std::vector<float>& samples, int sample_rate,
                     int channels) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) throw std::runtime_error("cannot write " + path.string());
  const std::string header = wav_float_header(sample_rate, channels, samples.size() * 4);
  f.write(header.data(), static_cast<std::streamsize>(header.size()));
  f.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 4));
  if (!f) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace somnara
