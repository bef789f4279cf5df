#pragma once
// The cry detector's log tag and sound labels, one for all of its sources.
namespace somnara {

inline constexpr const char* kCryEarTag = "CryEar";
// The label of a step below the level gate, and of every step while no classifier runs.
inline constexpr const char* kQuietLabel = "Yên tĩnh";
inline constexpr const char* kUnclassifiedLabel = "Chưa phân loại âm thanh";

}  // namespace somnara
