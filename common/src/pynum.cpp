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

int64_t py_int_value(const Record& v) {
  switch (v.type()) {
    case Record::value_t::boolean: return v.get<bool>() ? 1 : 0;
    case Record::value_t::number_integer: return v.get<int64_t>();
    case Record::value_t::number_unsigned: {
      const uint64_t u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(INT64_MAX)) throw std::invalid_argument("integer out of range");
      return static_cast<int64_t>(u);
    }
    case Record::value_t::number_float: {
      const double d = v.get<double>();
      if (!std::isfinite(d) || std::fabs(d) >= 9.2e18)
        throw std::invalid_argument("cannot convert " + py_str(d) + " to an integer");
      return py_int(d);
    }
    case Record::value_t::string: {
      const std::string& s = v.get_ref<const std::string&>();
      size_t b = 0, e = s.size();
      auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
      while (b < e && blank(s[b])) ++b;
      while (e > b && blank(s[e - 1])) --e;
      size_t i = b;
      bool neg = false;
      if (i < e && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
      if (i == e || e - i > 18) throw std::invalid_argument("invalid literal for int(): '" + s + "'");
      int64_t n = 0;
      for (; i < e; ++i) {
        if (s[i] < '0' || s[i] > '9') throw std::invalid_argument("invalid literal for int(): '" + s + "'");
        n = n * 10 + (s[i] - '0');
      }
      return neg ? -n : n;
    }
    default: throw std::invalid_argument("cannot convert " + v.dump() + " to an integer");
  }
}

std::string py_text(const Record& v) {
  switch (v.type()) {
    case Record::value_t::null: return "None";
    case Record::value_t::boolean: return v.get<bool>() ? "True" : "False";
    case Record::value_t::number_integer: return std::to_string(v.get<int64_t>());
    case Record::value_t::number_unsigned: return std::to_string(v.get<uint64_t>());
    case Record::value_t::number_float: return py_str(v.get<double>());
    case Record::value_t::string: return v.get<std::string>();
    case Record::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < v.size(); ++i) {
        if (i) out += ", ";
        out += py_text(v[i]);
      }
      return out + "]";
    }
    default: return dump_compact(v);
  }
}

}  // namespace somnara
