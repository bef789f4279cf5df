// The WAV reader by the file's real format, and the float writer.
#include "common/wav.hpp"
#include "testing/support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <fstream>

using namespace somnara;
using somnara::testing::TempDir;

namespace {

void put(std::string& s, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A WAV file of `format` (1 PCM, 3 float) with the given sample bytes; extensible when asked.
std::string wav_bytes(uint16_t format, int bits, int channels, const std::string& data, bool extensible = false) {
  std::string fmt;
  put(fmt, extensible ? 0xFFFE : format, 2);
  put(fmt, channels, 2);
  put(fmt, 8000, 4);
  put(fmt, 8000 * channels * bits / 8, 4);
  put(fmt, channels * bits / 8, 2);
  put(fmt, bits, 2);
  if (extensible) {
    put(fmt, 22, 2);
    put(fmt, bits, 2);
    put(fmt, 0, 4);
    put(fmt, format, 2);
    fmt += std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
  }
  std::string out = "RIFF";
  put(out, 4 + 8 + fmt.size() + 8 + 4 + 8 + data.size(), 4);
  out += "WAVEfmt ";
  put(out, fmt.size(), 4);
  out += fmt;
  out += "LIST";  // a chunk the reader must step over
  put(out, 4, 4);
  out += "INFO";
  out += "data";
  put(out, data.size(), 4);
  return out + data;
}

}  // namespace

TEST(Wav, EveryFormatReadsToTheSameValues) {
  // Two stereo frames: (0.5, -0.25), (-1.0, 0.0) in each encoding.
  std::string u8, s16, s24, s32, f32;
  for (int v : {192, 96, 0, 128}) put(u8, v, 1);
  for (int v : {16384, -8192, -32768, 0}) put(s16, static_cast<uint16_t>(v), 2);
  for (int v : {4194304, -2097152, -8388608, 0}) put(s24, static_cast<uint32_t>(v) & 0xFFFFFF, 3);
  for (int64_t v : {1073741824LL, -536870912LL, -2147483648LL, 0LL}) put(s32, static_cast<uint32_t>(v), 4);
  for (float v : {0.5f, -0.25f, -1.0f, 0.0f}) {
    uint32_t u;
    std::memcpy(&u, &v, 4);
    put(f32, u, 4);
  }
  struct Case {
    const char* label;
    std::string bytes;
  };
  const Case cases[] = {
      {"u8", wav_bytes(1, 8, 2, u8)},         {"s16", wav_bytes(1, 16, 2, s16)}, {"s24", wav_bytes(1, 24, 2, s24)},
      {"s32", wav_bytes(1, 32, 2, s32)},      {"f32", wav_bytes(3, 32, 2, f32)},
      {"s16 ext", wav_bytes(1, 16, 2, s16, true)}, {"f32 ext", wav_bytes(3, 32, 2, f32, true)},
  };
  TempDir d;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const WavAudio w = read_wav_file(d.write(std::string(c.label) + ".wav", c.bytes));
    EXPECT_EQ(w.sample_rate, 8000);
    EXPECT_EQ(w.channels, 2);
    ASSERT_EQ(w.frames(), 2u);
    EXPECT_EQ(w.samples, (std::vector<float>{0.5f, -0.25f, -1.0f, 0.0f}));
  }
}

TEST(Wav, RefusesWhatItCannotPlay) {
  TempDir d;
  const std::string s16(4, '\0');
  for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"adpcm", wav_bytes(2, 4, 1, s16)},  // compressed
           {"f64", wav_bytes(3, 64, 1, std::string(16, '\0'))},
           {"s12", wav_bytes(1, 12, 1, s16)},
           {"text", "hello, this is not audio"},
           {"nodata", wav_bytes(1, 16, 1, "").substr(0, 36)},
       }) {
    SCOPED_TRACE(name);
    EXPECT_THROW(read_wav_file(d.write(name + ".wav", bytes)), std::runtime_error);
  }
  EXPECT_THROW(read_wav_file(d / "missing.wav"), std::runtime_error);
}

// A damaged or hostile file (an uploaded lullaby) must not hand the player samples outside the
// promised range or a sample rate that turns negative as an int.
TEST(Wav, DamagedValuesStayInsideWhatTheReaderPromises) {
  std::string f32;
  for (float v : {2.0f, -3.5f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                  -std::numeric_limits<float>::infinity(), 0.5f}) {
    uint32_t u;
    std::memcpy(&u, &v, 4);
    put(f32, u, 4);
  }
  TempDir d;
  const WavAudio w = read_wav_file(d.write("loud.wav", wav_bytes(3, 32, 1, f32)));
  EXPECT_EQ(w.samples, (std::vector<float>{1.0f, -1.0f, 0.0f, 1.0f, -1.0f, 0.5f}));

  // Headers nothing may be sized from: a player's block of 50 ms at 2e9 Hz would be 400 MB.
  struct Odd {
    const char* what;
    size_t at;
    std::string field;
  };
  const Odd odd[] = {
      {"rate past an int", 24, "\xff\xff\xff\xff"},
      {"the largest rate an int holds", 24, std::string("\xff\xff\xff\x7f", 4)},
      {"2e9 Hz", 24, std::string("\x00\x94\x35\x77", 4)},
      {"500 Hz", 24, std::string("\xf4\x01\x00\x00", 4)},
      {"9 channels", 22, std::string("\x09\x00", 2)},
      {"65535 channels", 22, "\xff\xff"},
      {"frames of 65535 bytes", 32, "\xff\xff"},
  };
  for (const Odd& o : odd) {
    std::string bytes = wav_bytes(1, 16, 1, std::string(4, '\0'));
    bytes.replace(o.at, o.field.size(), o.field);
    const fs::path file = d.write("odd.wav", bytes);
    EXPECT_THROW(read_wav_file(file), std::runtime_error) << o.what;
    EXPECT_THROW(WavStream{file}, std::runtime_error) << o.what;
  }
  // The ends of the range are sound.
  for (const std::string& rate : {std::string("\xe8\x03\x00\x00", 4), std::string("\x00\xdc\x05\x00", 4)}) {
    std::string bytes = wav_bytes(1, 16, 1, std::string(4, '\0'));
    bytes.replace(24, 4, rate);
    const int got = read_wav_file(d.write("edge.wav", bytes)).sample_rate;
    EXPECT_TRUE(got == kWavMinRate || got == kWavMaxRate) << got;
  }
  // Writing such a rate back keeps only the low bits of the byte rate (no overflow in the sanitizer build).
  const std::string header = wav_float_header(std::numeric_limits<int>::max(), 65535, 8);
  ASSERT_EQ(header.size(), 44u);
  EXPECT_EQ(header.substr(24, 4), std::string("\xff\xff\xff\x7f", 4));
}

// A track read block by block gives exactly what reading it whole gives, from any format, and
// starts again from its first frame when asked; a file cut short ends early instead of failing.
TEST(Wav, StreamReadsWhatTheWholeFileHolds) {
  std::string s16, f32;
  for (int i = 0; i < 2 * 1001; ++i) {
    const int v = (i * 37 % 2001 - 1000) * 30;
    s16 += static_cast<char>(v & 0xFF);
    s16 += static_cast<char>((v >> 8) & 0xFF);
    const float x = static_cast<float>(v) / 40000.0f;
    uint32_t u;
    std::memcpy(&u, &x, 4);
    put(f32, u, 4);
  }
  TempDir d;
  for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"s16", wav_bytes(1, 16, 2, s16)}, {"f32 ext", wav_bytes(3, 32, 2, f32, true)}}) {
    SCOPED_TRACE(name);
    const fs::path file = d.write(name + ".wav", bytes);
    const WavAudio whole = read_wav_file(file);
    WavStream stream(file);
    EXPECT_EQ(stream.sample_rate(), 8000);
    EXPECT_EQ(stream.channels(), 2);
    ASSERT_EQ(stream.frames(), 1001u);
    std::vector<float> got, block(2 * 64);
    while (size_t n = stream.read(block.data(), 64)) got.insert(got.end(), block.begin(), block.begin() + 2 * n);
    EXPECT_EQ(got, whole.samples);
    EXPECT_EQ(stream.read(block.data(), 64), 0u) << "the end stays the end";
    stream.rewind();
    ASSERT_EQ(stream.read(block.data(), 3), 3u);
    EXPECT_TRUE(std::equal(block.begin(), block.begin() + 6, whole.samples.begin()));
  }
  // The file is cut after the stream opened: what is left is read, then the end.
  const fs::path cut = d.write("cut.wav", wav_bytes(1, 16, 2, s16));
  WavStream stream(cut);
  fs::resize_file(cut, fs::file_size(cut) - 4 * 1000);
  std::vector<float> block(2 * 2000);
  EXPECT_EQ(stream.read(block.data(), 2000), 1u);
  EXPECT_EQ(stream.read(block.data(), 2000), 0u);
  EXPECT_THROW(WavStream(d / "missing.wav"), std::runtime_error);
}

TEST(Wav, FloatWriterRoundTrips) {
  TempDir d;
  const std::vector<float> mono = {0.0f, 0.125f, -0.5f, 0.99f, -1.0f};
  write_wav_float(d / "m.wav", mono, 44100, 1);
  WavAudio w = read_wav_file(d / "m.wav");
  EXPECT_EQ(w.sample_rate, 44100);
  EXPECT_EQ(w.channels, 1);
  EXPECT_EQ(w.samples, mono);
  EXPECT_EQ(wav_float_header(48000, 2, 8).size(), 44u);
}
