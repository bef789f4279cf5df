#include "common/dates.hpp"

#include "common/utf8.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace somnara {

namespace {

namespace chrono = std::chrono;

// Reads between min_digits and max_digits ASCII digits at `pos`; advances pos.
bool read_number(std::string_view s, size_t& pos, size_t min_digits, size_t max_digits, int& out) {
  size_t n = 0;
  int v = 0;
  while (pos + n < s.size() && n < max_digits && s[pos + n] >= '0' && s[pos + n] <= '9') {
    v = v * 10 + (s[pos + n] - '0');
    ++n;
  }
  if (n < min_digits) return false;
  pos += n;
  out = v;
  return true;
}

bool read_char(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

std::optional<Date> make_date(int y, int m, int d) {
  if (m < 1 || m > 12 || d < 1) return std::nullopt;
  Date date{chrono::year{y}, chrono::month{static_cast<unsigned>(m)}, chrono::day{static_cast<unsigned>(d)}};
  if (!date.ok()) return std::nullopt;
  return date;
}

std::optional<Date> year_first(std::string_view s) {
  size_t pos = 0;
  int y = 0, m = 0, d = 0;
  if (!read_number(s, pos, 4, 4, y) || !read_char(s, pos, '-') || !read_number(s, pos, 1, 2, m) ||
      !read_char(s, pos, '-') || !read_number(s, pos, 1, 2, d) || pos != s.size())
    return std::nullopt;
  return make_date(y, m, d);
}

std::optional<Date> day_first(std::string_view s, char sep) {
  size_t pos = 0;
  int y = 0, m = 0, d = 0;
  if (!read_number(s, pos, 1, 2, d) || !read_char(s, pos, sep) || !read_number(s, pos, 1, 2, m) ||
      !read_char(s, pos, sep) || !read_number(s, pos, 4, 4, y) || pos != s.size())
    return std::nullopt;
  return make_date(y, m, d);
}

}  // namespace

std::optional<Date> parse_date(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const std::string s = utf8_strip(text);
  if (auto d = year_first(s)) return d;
  if (auto d = day_first(s, '/')) return d;
  return day_first(s, '-');
}

std::optional<Date> known_birth_date(std::string_view text, const Date& today) {
  const std::optional<Date> d = parse_date(text);
  if (!d || std::chrono::sys_days(*d) > std::chrono::sys_days(today)) return std::nullopt;
  return d;
}

std::string iso_date(const Date& d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  return buf;
}

std::string dmy_date(const Date& d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02u/%02u/%04d", static_cast<unsigned>(d.day()), static_cast<unsigned>(d.month()),
                static_cast<int>(d.year()));
  return buf;
}

int64_t days_between(const Date& from, const Date& to) {
  return (chrono::sys_days{to} - chrono::sys_days{from}).count();
}

Date add_days(const Date& d, int64_t n) { return Date{chrono::sys_days{d} + chrono::days{n}}; }

Date add_months(const Date& d, int64_t months) {
  const int64_t m = static_cast<int64_t>(static_cast<unsigned>(d.month())) - 1 + months;
  // Floor division, so negative counts move into earlier years.
  const int64_t y = static_cast<int>(d.year()) + (m >= 0 ? m / 12 : -((-m + 11) / 12));
  const int64_t mo = ((m % 12) + 12) % 12 + 1;
  const chrono::year_month_day_last last{chrono::year{static_cast<int>(y)},
                                         chrono::month_day_last{chrono::month{static_cast<unsigned>(mo)}}};
  const unsigned day_n = std::min(static_cast<unsigned>(d.day()), static_cast<unsigned>(last.day()));
  return Date{chrono::year{static_cast<int>(y)}, chrono::month{static_cast<unsigned>(mo)}, chrono::day{day_n}};
}

Date local_day(double epoch) {
  const std::time_t t = static_cast<std::time_t>(std::floor(epoch));
  std::tm tm{};
  localtime_r(&t, &tm);
  return Date{chrono::year{tm.tm_year + 1900}, chrono::month{static_cast<unsigned>(tm.tm_mon + 1)},
              chrono::day{static_cast<unsigned>(tm.tm_mday)}};
}

}  // namespace somnara
