#pragma once
// One line per event on standard output: "[Tag] message". Thread-safe; lines never interleave.
#include <functional>
#include <string>
#include <string_view>

namespace somnara {

void log_line(std::string_view tag, std::string_view message);

// Tests capture lines by installing a sink; while a sink is installed lines go to it instead of
// standard output. Returns the previous sink. Pass an empty function to restore standard output.
using LogSink = std::function<void(const std::string& line)>;
LogSink set_log_sink(LogSink sink);

// A component's logger: Logger log{"VisionTracker"}; log("message").
class Logger {
 public:
  explicit Logger(std::string tag) : tag_(std::move(tag)) {}
  void operator()(std::string_view message) const { log_line(tag_, message); }
  const std::string& tag() const { return tag_; }

 private:
  std::string tag_;
};

}  // namespace somnara
