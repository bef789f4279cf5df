#pragma once
// The verifier's log lines, one tag for all of its sources.
#include "common/log.hpp"

namespace somnara {

inline const Logger slog{"SecondLook"};

}  // namespace somnara
