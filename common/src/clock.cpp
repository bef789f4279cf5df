#include "common/clock.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <thread>

namespace somnara {

double SystemClock::now() const {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

double SystemClock::monotonic() const {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void SystemClock::sleep_for(double seconds) {
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

double ManualClock::now() const {
  std::lock_guard<std::mutex> l(m_);
  return wall_;
}

double ManualClock::monotonic() const {
  std::lock_guard<std::mutex> l(m_);
  return mono_;
}

void ManualClock::advance(double seconds) {
  std::lock_guard<std::mutex> l(m_);
  wall_ += seconds;
  mono_ += seconds;
}

void ManualClock::set_wall(double wall) {
  std::lock_guard<std::mutex> l(m_);
  wall_ = wall;
}

std::shared_ptr<Clock> system_clock() {
  static std::shared_ptr<Clock> c = std::make_shared<SystemClock>();
  return c;
}

namespace {
std::tm local_tm(double epoch) {
  std::time_t t = static_cast<std::time_t>(std::floor(epoch));
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}
}  // namespace

std::string format_local(double epoch, const char* fmt) {
  std::tm tm = local_tm(epoch);
  char buf[256];
  size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
  return std::string(buf, n);
}

std::string display_time(double epoch) { return format_local(epoch, "%H:%M:%S - %d/%m/%Y"); }

std::string local_date(double epoch) { return format_local(epoch, "%Y-%m-%d"); }

std::string iso_local(double epoch) {
  double whole = std::floor(epoch);
  long micros = std::lround((epoch - whole) * 1e6);
  if (micros >= 1000000) {
    whole += 1;
    micros -= 1000000;
  }
  std::string s = format_local(whole, "%Y-%m-%dT%H:%M:%S");
  if (micros != 0) {
    char frac[32];
    std::snprintf(frac, sizeof frac, ".%06ld", micros);
    s += frac;
  }
  return s;
}

bool parse_iso_local(const std::string& text, double& epoch_out) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  char sep = 0;
  int consumed = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%n", &y, &mo, &d, &consumed) != 3 || consumed != 10) return false;
  double frac = 0;
  if (text.size() > 10) {
    sep = text[10];
    if (sep != 'T' && sep != ' ') return false;
    int c2 = 0;
    if (std::sscanf(text.c_str() + 11, "%2d:%2d%n", &h, &mi, &c2) != 2 || c2 != 5) return false;
    size_t pos = 16;
    if (pos < text.size() && text[pos] == ':') {
      int c3 = 0;
      if (std::sscanf(text.c_str() + pos + 1, "%2d%n", &s, &c3) != 1 || c3 != 2) return false;
      pos += 3;
      if (pos < text.size() && text[pos] == '.') {
        size_t start = ++pos;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
        if (pos == start || pos - start > 6) return false;
        frac = std::stod("0." + text.substr(start, pos - start));
      }
    }
    if (pos != text.size()) return false;
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59) return false;
  epoch_out = local_epoch(y, mo, d, h, mi, s) + frac;
  return true;
}

std::string cycle_date(double epoch) {
  std::tm tm = local_tm(epoch);
  if (tm.tm_hour >= 7) return local_date(epoch);
  // The previous calendar date: step back through local noon so DST changes cannot skip a day.
  std::tm prev = tm;
  prev.tm_mday -= 1;
  prev.tm_hour = 12;
  prev.tm_min = 0;
  prev.tm_sec = 0;
  prev.tm_isdst = -1;
  std::mktime(&prev);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", prev.tm_year + 1900, prev.tm_mon + 1, prev.tm_mday);
  return buf;
}

double local_epoch(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return static_cast<double>(std::mktime(&tm));
}

}  // namespace somnara
