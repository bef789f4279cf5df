#pragma once
// Reading stored records: a value of the wrong kind is an error the caller reports, a missing one
// takes its default.
#include "common/pynum.hpp"
#include "common/record.hpp"

#include <cstdint>
#include <stdexcept>
#include <string>

namespace somnara {

// A stored value that must be a number (or a boolean, taken as 0 or 1); `fallback` when absent.
inline double stored_number(const Record& r, const char* key, double fallback) {
  const Record& v = get_value(r, key);
  if (v.is_null()) return fallback;
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (!v.is_number()) throw std::runtime_error(std::string("\"") + key + "\" is not a number: " + dump_compact(v));
  return v.get<double>();
}

inline int64_t stored_int(const Record& r, const char* key, int64_t fallback) {
  const Record& v = get_value(r, key);
  if (v.is_number_integer()) return v.get<int64_t>();
  return py_int(stored_number(r, key, static_cast<double>(fallback)));
}

inline std::string stored_text(const Record& r, const char* key, const std::string& fallback) {
  const Record& v = get_value(r, key);
  if (v.is_null()) return fallback;
  if (!v.is_string()) throw std::runtime_error(std::string("\"") + key + "\" is not a text: " + dump_compact(v));
  return v.get<std::string>();
}

}  // namespace somnara
