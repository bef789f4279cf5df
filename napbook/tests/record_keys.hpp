#pragma once
// The keys of a stored object in their stored order, for tests of the files' layout.
#include "common/record.hpp"

#include <string>
#include <vector>

namespace somnara::testing {

inline std::vector<std::string> keys_of(const Record& r) {
  std::vector<std::string> out;
  for (auto it = r.begin(); it != r.end(); ++it) out.push_back(it.key());
  return out;
}

}  // namespace somnara::testing
