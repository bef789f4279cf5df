#include "common/record.hpp"

#include <cmath>
#include <limits>

namespace somnara {

namespace {
const Record kNull;
}

bool truthy(const Record& v) {
  switch (v.type()) {
    case Record::value_t::null: return false;
    case Record::value_t::boolean: return v.get<bool>();
    case Record::value_t::number_integer: return v.get<int64_t>() != 0;
    case Record::value_t::number_unsigned: return v.get<uint64_t>() != 0;
    case Record::value_t::number_float: return v.get<double>() != 0.0;
    case Record::value_t::string: return !v.get_ref<const std::string&>().empty();
    case Record::value_t::array:
    case Record::value_t::object: return !v.empty();
    default: return true;
  }
}

const Record& get_value(const Record& r, std::string_view key) {
  if (!r.is_object()) return kNull;
  auto it = r.find(key);
  return it == r.end() ? kNull : *it;
}

bool get_bool(const Record& r, std::string_view key, bool def) {
  const Record& v = get_value(r, key);
  return v.is_boolean() ? v.get<bool>() : def;
}

double get_double(const Record& r, std::string_view key, double def) {
  const Record& v = get_value(r, key);
  return v.is_number() ? v.get<double>() : def;
}

int64_t get_int(const Record& r, std::string_view key, int64_t def) {
  const Record& v = get_value(r, key);
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    // Toward zero like a cast, but a value past the range (or not a number) cannot make one.
    const double d = v.get<double>();
    if (std::isnan(d)) return def;
    if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  return def;
}

std::string get_string(const Record& r, std::string_view key, std::string_view def) {
  const Record& v = get_value(r, key);
  return v.is_string() ? v.get<std::string>() : std::string(def);
}

std::string dump_pretty(const Record& r, int indent) {
  return r.dump(indent, ' ', false, Record::error_handler_t::replace);
}

std::string dump_compact(const Record& r) {
  return r.dump(-1, ' ', false, Record::error_handler_t::replace);
}

}  // namespace somnara
