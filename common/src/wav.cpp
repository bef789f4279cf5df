#include "common/wav.hpp"

#include <algorithm>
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

WavAudio read_wav_file(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot open " + path.string());
  const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  return read_wav_bytes(bytes, path.string());
}

WavAudio read_wav_bytes(std::string_view file, const std::string& name) {
  const unsigned char* const start = reinterpret_cast<const unsigned char*>(file.data());
  const size_t file_size = file.size();
  if (file_size < 12 || std::memcmp(start, "RIFF", 4) != 0 || std::memcmp(start + 8, "WAVE", 4) != 0)
    throw std::runtime_error(name + " is not a WAV file");

  uint16_t format = 0, channels = 0, bits = 0, block_align = 0;
  uint32_t rate = 0;
  bool have_fmt = false;
  const unsigned char* data = nullptr;
  size_t data_size = 0;
  size_t pos = 12;
  while (pos + 8 <= file_size) {
    const unsigned char* chunk = start + pos;
    const size_t size = le32(chunk + 4);
    const size_t body = pos + 8;
    const size_t available = std::min(size, file_size - body);
    if (std::memcmp(chunk, "fmt ", 4) == 0 && available >= 16) {
      have_fmt = true;
      format = le16(chunk + 8);
      channels = le16(chunk + 10);
      rate = le32(chunk + 12);
      block_align = le16(chunk + 20);
      bits = le16(chunk + 22);
      if (format == kExtensible) {
        if (available < 40) throw std::runtime_error(name + ": damaged extensible header");
        format = le16(chunk + 8 + 24);  // the sub-format's first two bytes are the plain tag
      }
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      data = start + body;
      data_size = available;  // a streamed file may claim more than it holds
      break;
    }
    pos = body + size + (size & 1);
  }
  if (!have_fmt || !data || channels == 0 || rate == 0) throw std::runtime_error(name + ": no audio data");
  if (rate > static_cast<uint32_t>(std::numeric_limits<int>::max())) throw std::runtime_error(name + ": damaged header");

  const bool pcm = format == kPcm && (bits == 8 || bits == 16 || bits == 24 || bits == 32);
  const bool flt = format == kFloat && bits == 32;
  if (!pcm && !flt)
    throw std::runtime_error(name + ": unsupported WAV encoding (format " + std::to_string(format) + ", " +
                             std::to_string(bits) + " bits)");
  const size_t width = bits / 8u;
  const size_t frame = std::max<size_t>(block_align, width * channels);
  if (frame < width * channels) throw std::runtime_error(name + ": damaged header");

  WavAudio out;
  out.sample_rate = static_cast<int>(rate);
  out.channels = channels;
  const size_t frames = data_size / frame;
  out.samples.resize(frames * channels);
  float* dst = out.samples.data();
  for (size_t i = 0; i < frames; ++i) {
    const unsigned char* p = data + i * frame;
    for (size_t c = 0; c < channels; ++c, p += width) {
      float v = 0;
      if (flt) {
        const uint32_t u = le32(p);
        std::memcpy(&v, &u, 4);
        // A float file may hold anything; what leaves here keeps the promised range.
        v = std::isnan(v) ? 0.0f : std::clamp(v, -1.0f, 1.0f);
      } else if (bits == 8) {
        v = (static_cast<int>(p[0]) - 128) / 128.0f;
      } else if (bits == 16) {
        v = static_cast<float>(static_cast<int16_t>(le16(p))) / 32768.0f;
      } else if (bits == 24) {
        int32_t s = static_cast<int32_t>(static_cast<uint32_t>(p[0]) << 8 | static_cast<uint32_t>(p[1]) << 16 |
                                         static_cast<uint32_t>(p[2]) << 24) >> 8;
        v = static_cast<float>(s / 8388608.0);
      } else {
        v = static_cast<float>(static_cast<int32_t>(le32(p)) / 2147483648.0);
      }
      *dst++ = v;
    }
  }
  return out;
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
