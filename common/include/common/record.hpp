#pragma once
// Records crossing components and stored in JSON files. Key order is part of files and answers,
// so the ordered variant is used everywhere.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace somnara {

using Record = nlohmann::ordered_json;

// Python-style truth of a stored value: false, null, 0, "", [] and {} are false.
bool truthy(const Record& v);

// Safe getters: a missing key or a value of another kind gives the default.
// Numbers are accepted from any JSON number kind (an integer where a real is asked and back).
bool get_bool(const Record& r, std::string_view key, bool def);
double get_double(const Record& r, std::string_view key, double def);
int64_t get_int(const Record& r, std::string_view key, int64_t def);
std::string get_string(const Record& r, std::string_view key, std::string_view def = {});
// The value at key, or null when the record is not an object or lacks the key.
const Record& get_value(const Record& r, std::string_view key);

// Dump the way the stored files are written: two-space indent, non-ASCII kept, invalid UTF-8
// replaced instead of throwing.
std::string dump_pretty(const Record& r, int indent = 2);
// Compact dump for HTTP answers (non-ASCII kept).
std::string dump_compact(const Record& r);

}  // namespace somnara
