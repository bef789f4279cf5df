#include "fields.hpp"

#include "common/pynum.hpp"
#include "common/utf8.hpp"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace somnara::sizechart_detail {

namespace {
std::string key_str(std::string_view key) { return std::string(key); }
}  // namespace

double number_field(const Record& r, std::string_view key, double def) {
  if (!r.is_object() || !r.contains(key)) return def;
  const Record& v = r[key_str(key)];
  if (v.is_number()) return v.get<double>();
  throw std::invalid_argument(key_str(key) + " is not a number");
}

double real_field(const Record& r, std::string_view key, double def) {
  if (!r.is_object() || !r.contains(key)) return def;
  const Record& v = r[key_str(key)];
  if (v.is_number()) return v.get<double>();
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_string()) {
    const std::string t = utf8_strip(v.get<std::string>());
    const bool hex = t.find_first_of("xX") != std::string::npos;
    if (!t.empty() && !hex) {
      errno = 0;
      char* end = nullptr;
      const double x = std::strtod(t.c_str(), &end);
      if (end == t.c_str() + t.size()) return x;
    }
  }
  throw std::invalid_argument(key_str(key) + " is not a number");
}

std::string value_text(const Record& r, std::string_view key) {
  if (!r.is_object() || !r.contains(key)) return "";
  const Record& v = r[key_str(key)];
  if (v.is_number_float()) return py_str(v.get<double>());
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_null()) return "None";
  return dump_compact(v);
}

std::string date_text(const Record& r) {
  const Record& v = get_value(r, "date");
  return v.is_string() ? v.get<std::string>() : std::string();
}

std::string signed_text(const std::string& t) {
  if (t.empty() || t[0] != '-') return "+" + t;
  if (t.find_first_not_of("-0.") == std::string::npos) return "+" + t.substr(1);  // negative zero
  return t;
}

}  // namespace somnara::sizechart_detail
