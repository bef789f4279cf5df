#include "common/pynum.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace somnara {

std::string py_fixed(double x, int ndigits) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  if (ndigits < 0) ndigits = 0;
  // glibc prints the exact binary value rounded half-to-even, which is what Python does.
  char small[64];
  int n = std::snprintf(small, sizeof small, "%.*f", ndigits, x);
  if (n >= 0 && n < static_cast<int>(sizeof small)) return std::string(small, static_cast<size_t>(n));
  std::vector<char> big(static_cast<size_t>(n > 0 ? n : 0) + 1);
  std::snprintf(big.data(), big.size(), "%.*f", ndigits, x);
  return std::string(big.data());
}

double py_round(double x, int ndigits) {
  if (!std::isfinite(x)) return x;
  return std::strtod(py_fixed(x, ndigits).c_str(), nullptr);
}

int64_t py_round_int(double x) {
  if (!std::isfinite(x)) throw std::domain_error("cannot round a non-finite number to an integer");
  return static_cast<int64_t>(std::nearbyint(x));  // default rounding mode: half-to-even
}

std::string py_str(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  if (x == 0) return std::signbit(x) ? "-0.0" : "0.0";
  // Shortest digit string that reads back to the same double.
  char buf[64];
  int prec = 1;
  for (; prec <= 17; ++prec) {
    std::snprintf(buf, sizeof buf, "%.*e", prec - 1, x);
    if (std::strtod(buf, nullptr) == x) break;
  }
  std::string e(buf);
  bool neg = e[0] == '-';
  if (neg) e.erase(0, 1);
  size_t epos = e.find('e');
  int exp10 = std::atoi(e.c_str() + epos + 1);
  std::string digits;
  for (size_t i = 0; i < epos; ++i)
    if (e[i] != '.') digits += e[i];
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  std::string out;
  if (exp10 >= -4 && exp10 < 16) {  // fixed notation for 1e-4 <= |x| < 1e16, as Python prints
    if (exp10 >= 0) {
      const size_t int_digits = static_cast<size_t>(exp10 + 1);
      std::string intpart = digits, frac(1, '0');
      if (digits.size() <= int_digits) {
        intpart.append(int_digits - digits.size(), '0');
      } else {
        intpart.resize(int_digits);
        frac = digits.substr(int_digits);
      }
      out = intpart;
      out += '.';
      out += frac;
    } else {
      out.assign("0.");
      out.append(static_cast<size_t>(-exp10 - 1), '0');
      out += digits;
    }
  } else {
    out = digits.substr(0, 1);
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1, std::string::npos);
    }
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%c%02d", exp10 < 0 ? '-' : '+', std::abs(exp10));
    out += eb;
  }
  if (neg) out.insert(out.begin(), '-');
  return out;
}

int64_t py_int(double x) {
  if (!std::isfinite(x)) throw std::domain_error("cannot convert a non-finite number to an integer");
  return static_cast<int64_t>(std::trunc(x));
}

double py_floordiv(double a, double b) {
  if (b == 0) throw std::domain_error("float floor division by zero");
  return std::floor(a / b);
}

double py_mod(double a, double b) {
  if (b == 0) throw std::domain_error("float modulo by zero");
  double m = std::fmod(a, b);
  if (m != 0 && ((m < 0) != (b < 0))) m += b;
  if (m == 0) m = std::copysign(0.0, b);
  return m;
}

int64_t py_floordiv(int64_t a, int64_t b) {
  if (b == 0) throw std::domain_error("integer division by zero");
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

int64_t py_mod(int64_t a, int64_t b) {
  if (b == 0) throw std::domain_error("integer modulo by zero");
  int64_t m = a % b;
  if (m != 0 && ((m < 0) != (b < 0))) m += b;
  return m;
}

}  // namespace somnara
