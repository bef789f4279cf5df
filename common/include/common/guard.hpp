#pragma once
// Calls into code we do not control (callbacks, thread bodies) so that no exception escapes:
// a failure prints one line "<prefix><error text>" with the component's tag.
#include "common/log.hpp"

#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace somnara {

// Runs f(args...). Returns true when it returned normally, false when it threw (after printing).
template <class F, class... Args>
bool guarded(std::string_view tag, std::string_view prefix, F&& f, Args&&... args) noexcept {
  try {
    std::forward<F>(f)(std::forward<Args>(args)...);
    return true;
  } catch (const std::exception& e) {
    try {
      log_line(tag, std::string(prefix) + e.what());
    } catch (...) {
    }
  } catch (...) {
    try {
      log_line(tag, std::string(prefix) + "unknown error");
    } catch (...) {
    }
  }
  return false;
}

}  // namespace somnara
