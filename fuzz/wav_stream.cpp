// The WAV reader that plays a track block by block, on arbitrary files (kept in memory as a file).
// Input: the first byte picks the block size (1 to 256 frames), the rest is the file.
//
// Invariants: a file is either opened or refused with std::runtime_error (nothing else escapes,
// nothing is read past the file); an opened file has a rate and channel count inside the limits,
// frames no wider than twice their samples and no more frames than its bytes hold; reading it in
// blocks gives every frame once, each value finite in [-1, 1], exactly what reading the whole file
// gives; a read at the end gives nothing, and after a rewind the first block comes again.
#include "common/wav.hpp"
#include "fuzz_check.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <stdexcept>
#include <vector>

using namespace somnara;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t block = 1 + data[0];
  const std::string_view file = somnara::fuzz::bytes_of(data + 1, size - 1);
  const int fd = ::memfd_create("wav", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (::write(fd, file.data(), file.size()) != static_cast<ssize_t>(file.size())) {
    ::close(fd);
    return 0;
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);

  std::vector<float> whole;
  bool whole_ok = true;
  try {
    whole = read_wav_bytes(file, "input").samples;
  } catch (const std::runtime_error&) {
    whole_ok = false;
  }
  try {
    WavStream stream(path);
    FUZZ_CHECK(whole_ok);
    const WavFormat& f = stream.format();
    FUZZ_CHECK(f.sample_rate >= kWavMinRate && f.sample_rate <= kWavMaxRate);
    FUZZ_CHECK(f.channels >= 1 && f.channels <= kWavMaxChannels);
    FUZZ_CHECK(f.frame_bytes >= static_cast<size_t>(f.bits / 8 * f.channels));
    FUZZ_CHECK(f.frame_bytes <= static_cast<size_t>(2 * f.bits / 8 * f.channels));
    FUZZ_CHECK(f.data_offset + f.data_bytes <= file.size());
    const size_t ch = static_cast<size_t>(f.channels);
    std::vector<float> got, buffer(block * ch);
    while (size_t n = stream.read(buffer.data(), block)) {
      FUZZ_CHECK(n <= block);
      got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<long>(n * ch));
    }
    for (float v : got) FUZZ_CHECK(std::isfinite(v) && v >= -1.0f && v <= 1.0f);
    FUZZ_CHECK(got.size() == stream.frames() * ch);
    FUZZ_CHECK(got == whole);
    FUZZ_CHECK(stream.read(buffer.data(), block) == 0);
    stream.rewind();
    const size_t again = stream.read(buffer.data(), block);
    FUZZ_CHECK(again == std::min<uint64_t>(block, stream.frames()));
    FUZZ_CHECK(std::equal(buffer.begin(), buffer.begin() + static_cast<long>(again * ch), got.begin()));
  } catch (const std::runtime_error&) {
    FUZZ_CHECK(!whole_ok);
  }
  ::close(fd);
  return 0;
}
