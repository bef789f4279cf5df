#pragma once
// The cry detector's log tag, one for all of its sources.
namespace somnara {

inline constexpr const char* kCryEarTag = "CryEar";

}  // namespace somnara
