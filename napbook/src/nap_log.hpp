#pragma once
// The sleep book's log tag, one for all of its sources (the delta log keeps a tag of its own).
namespace somnara {

inline constexpr const char* kNapBookTag = "NapBook";

}  // namespace somnara
