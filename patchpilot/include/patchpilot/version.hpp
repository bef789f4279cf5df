#pragma once
// Version numbers of the installation and of published releases.
//
//   parse_version("V2.1.0") == VersionNumber{2, 1, 0}     // the self-update worker's reading
//   to_tuple("V3.0")        == VersionNumber{0}           // the dashboard check's reading
//   parse_version("2.1") < parse_version("2.1.0")         // a leading part is the smaller
//
// The two readings differ on purpose: the dashboard's check keeps an upper-case "V" (so "V3.0"
// reads as (0)), the worker lowers the text first. Pieces that are not all digits are dropped, not
// read as 0 ("2.1.0-beta" is (2, 1)); digits beyond 64 bits saturate.
#include "common/record.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace somnara {

using VersionNumber = std::vector<uint64_t>;

// The worker's rule: trimmed, lower-cased, every "v" removed, split at ".", digit pieces kept.
VersionNumber parse_version(const Record& value);
// The dashboard check's rule: every lower-case "v" removed, split at ".", digit pieces kept.
VersionNumber to_tuple(const Record& value);
// A stored version value as text: a text as it is, a number in its usual text form.
std::string version_text(const Record& value);

}  // namespace somnara
