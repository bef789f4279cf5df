#pragma once
// Helpers shared by the recorder's source files.
#include "common/log.hpp"
#include "common/record.hpp"

#include <string>

namespace somnara {

extern const Logger clipvault_log;

// A setting as the messages show it: an integer without decimals ("14"), a real number in its
// shortest form with at least one decimal ("30.0").
std::string number_text(const Record& value);

}  // namespace somnara
