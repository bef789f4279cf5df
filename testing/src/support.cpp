#include "testing/support.hpp"

#include "common/process.hpp"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace somnara::testing {

TempDir::TempDir(const std::string& prefix) {
  std::string tmpl = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

fs::path TempDir::write(const std::string& rel, const std::string& contents) const {
  fs::path p = path_ / rel;
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary);
  f << contents;
  return p;
}

std::string TempDir::read(const std::string& rel) const {
  std::ifstream f(path_ / rel, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

namespace {

double scale_from_environment() {
  const char* text = std::getenv("SOMNARA_TEST_TIME_SCALE");
  if (!text || !*text) return 1.0;
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  return end != text && *end == '\0' && std::isfinite(v) && v > 1.0 ? v : 1.0;
}

}  // namespace

bool built_with_sanitizers() {
  // The sanitizer runtime defines this entry point in every program linked with it.
  static const bool under = dlsym(RTLD_DEFAULT, "__asan_init") != nullptr;
  return under;
}

double time_scale() {
  static const double scale = (built_with_sanitizers() ? 3.0 : 1.0) * scale_from_environment();
  return scale;
}

double scaled(double seconds) { return seconds * time_scale(); }

size_t resident_mb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) / 1024;
  return 0;
}

LogCapture::LogCapture() {
  previous_ = set_log_sink([this](const std::string& line) {
    std::lock_guard<std::mutex> l(m_);
    lines_.push_back(line);
  });
}

LogCapture::~LogCapture() { set_log_sink(std::move(previous_)); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard<std::mutex> l(m_);
  return lines_;
}

bool LogCapture::contains(const std::string& needle) const { return count(needle) > 0; }

size_t LogCapture::count(const std::string& needle) const {
  std::lock_guard<std::mutex> l(m_);
  size_t n = 0;
  for (const auto& line : lines_)
    if (line.find(needle) != std::string::npos) ++n;
  return n;
}

bool LogCapture::wait_for(const std::string& needle, double timeout_s) const {
  return wait_until([&] { return contains(needle); }, timeout_s);
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> l(m_);
  lines_.clear();
}

bool read_until(ChildProcess& child, const std::string& needle, std::vector<std::string>& lines, double timeout_s) {
  std::string line;
  while (child.read_line(line, scaled(timeout_s))) {
    lines.push_back(line);
    if (line.find(needle) != std::string::npos) return true;
  }
  return false;
}

bool wait_until(const std::function<bool()>& pred, double timeout_s) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(scaled(timeout_s));
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

namespace {
// Binds a loopback socket to `port` (0: one the kernel chooses) and lets it go again; the port it
// had, or 0 when the bind failed.
int bind_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof a;
  int bound = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    bound = ntohs(a.sin_port);
  ::close(fd);
  return bound;
}

// The widest stretch of ports the kernel never hands out on its own (bind to port 0, the local end
// of an outgoing connection); empty when the machine leaves too few.
std::pair<int, int> ports_outside_the_ephemeral_range() {
  int lo = 32768, hi = 60999;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> lo >> hi;
  const std::pair<int, int> below{10000, lo}, above{hi + 1, 65536};
  const auto& wider = (below.second - below.first) >= (above.second - above.first) ? below : above;
  if (wider.second - wider.first < 2000) return {0, 0};
  return wider;
}
}  // namespace

// Tests run in parallel processes, and a port that was free when one of them looked can be taken
// before its server binds it: by another test handed the same port, or by the kernel for some
// other socket. So ports come from outside the kernel's own range, and each is claimed with a lock
// file held until this process ends, which no other test process can take meanwhile.
int free_port() {
  static std::mutex m;
  std::lock_guard<std::mutex> g(m);
  const auto [first, end] = ports_outside_the_ephemeral_range();
  const fs::path dir = fs::temp_directory_path() / "somnara-test-ports";
  std::error_code ec;
  if (fs::create_directories(dir, ec))
    fs::permissions(dir, fs::perms::all | fs::perms::sticky_bit, fs::perm_options::replace, ec);
  static std::mt19937 gen(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  for (int attempt = 0; attempt < 500; ++attempt) {
    const int port = end > first ? std::uniform_int_distribution<int>(first, end - 1)(gen) : bind_loopback(0);
    if (port <= 0) continue;
    const int fd = ::open((dir / (std::to_string(port) + ".lock")).c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || bind_loopback(port) != port) {
      ::close(fd);
      continue;
    }
    return port;  // the lock stays held (fd left open) for the life of the process
  }
  return bind_loopback(0);
}

Record offline_settings(Record config) {
  const std::string dead = "http://127.0.0.1:" + std::to_string(free_port());
  config["public_site_url"] = dead;
  config["public_camera_host"] = dead;
  return config;
}

std::vector<std::string> keys_of(const Record& r) {
  std::vector<std::string> out;
  for (auto it = r.begin(); it != r.end(); ++it) out.push_back(it.key());
  return out;
}

fs::path source_dir() {
  const char* d = std::getenv("SOMNARA_SOURCE_DIR");
  return d && *d ? fs::path(d) : fs::path(built_in_source_dir());
}

fs::path shared_dir() {
  const char* d = std::getenv("SOMNARA_SHARED_DIR");
  return d && *d ? fs::path(d) : source_dir() / ".." / "shared";
}

bool make_test_video(const fs::path& out, const VideoSpec& video, std::string* error) {
  std::string src = video.source + (video.source.find('=') == std::string::npos ? "=" : ":") +
                    "size=" + std::to_string(video.width) + "x" + std::to_string(video.height) +
                    ":rate=" + std::to_string(video.fps);
  std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi",
                                   "-i", src, "-t", std::to_string(video.seconds), "-c:v", video.codec};
  if (video.codec == "libx264") {
    argv.insert(argv.end(), {"-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g", std::to_string(video.fps)});
  }
  argv.push_back(out.string());
  ProcessResult r = run_process({.argv = argv, .timeout_s = 60});
  if (!r.success()) {
    if (error) *error = r.error.empty() ? r.err : r.error;
    return false;
  }
  return fs::exists(out);
}

std::vector<float> sine_block(double freq_hz, double amplitude, size_t n, double rate, double phase) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i)
    v[i] = static_cast<float>(amplitude * std::sin(2 * M_PI * freq_hz * static_cast<double>(i) / rate + phase));
  return v;
}

std::vector<float> silence_block(size_t n) { return std::vector<float>(n, 0.0f); }

std::vector<float> noise_block(double amplitude, size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> d(-amplitude, amplitude);
  std::vector<float> v(n);
  for (auto& x : v) x = static_cast<float>(d(gen));
  return v;
}

bool write_wav(const fs::path& out, const std::vector<float>& samples, int rate) {
  std::ofstream f(out, std::ios::binary);
  if (!f) return false;
  auto u32 = [&](uint32_t x) { f.write(reinterpret_cast<const char*>(&x), 4); };
  auto u16 = [&](uint16_t x) { f.write(reinterpret_cast<const char*>(&x), 2); };
  uint32_t data_bytes = static_cast<uint32_t>(samples.size() * 2);
  f.write("RIFF", 4);
  u32(36 + data_bytes);
  f.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(static_cast<uint32_t>(rate));
  u32(static_cast<uint32_t>(rate * 2));
  u16(2);
  u16(16);
  f.write("data", 4);
  u32(data_bytes);
  for (float s : samples) {
    double c = std::max(-1.0, std::min(1.0, static_cast<double>(s)));
    auto v = static_cast<int16_t>(std::lround(c * 32767.0));
    f.write(reinterpret_cast<const char*>(&v), 2);
  }
  return static_cast<bool>(f);
}

}  // namespace somnara::testing
