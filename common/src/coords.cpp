#include "common/coords.hpp"

#include "common/pynum.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace somnara {

namespace {
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
}  // namespace

std::optional<double> coord_number_from_text(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && is_space(text[b])) ++b;
  while (e > b && is_space(text[e - 1])) --e;
  if (b == e) return std::nullopt;
  const std::string s(text.substr(b, e - b));
  // strtod also reads hexadecimal floats; decimal text is all a stored coordinate may hold.
  if (s.find_first_of("xX") != std::string::npos) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> coord_number(const Record& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return coord_number_from_text(value.get_ref<const std::string&>());
  return std::nullopt;
}

double normalize_coord(double value, double frame_size) {
  double v = value;
  if (v > 1.0) {
    if (v <= 1000.0) {
      v /= 1000.0;
    } else {
      if (!(frame_size > 0.0)) throw std::domain_error("pixel coordinate with a frame size of 0");
      v /= frame_size;
    }
  }
  // Written as "not below" / "not above" so that NaN ends at the upper bound, as stored files expect.
  if (!(v < 0.99)) v = 0.99;
  if (!(v > 0.01)) v = 0.01;
  return v;
}

double clean_coord(const Record& value, double default_fraction, double frame_size) {
  double v = default_fraction;
  if (!value.is_null()) {
    std::optional<double> n = coord_number(value);
    if (!n) return default_fraction;
    v = *n;
  }
  try {
    return py_round(normalize_coord(v, frame_size), 3);
  } catch (const std::domain_error&) {
    return default_fraction;
  }
}

bool is_four_corner_polygon(const Record& polygon) {
  return polygon.is_array() && polygon.size() == 4 && std::all_of(polygon.begin(), polygon.end(), [](const Record& p) {
           return p.is_array() && p.size() >= 2 && coord_number(p[0]) && coord_number(p[1]);
         });
}

}  // namespace somnara
