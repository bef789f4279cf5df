#include "common/log.hpp"

#include <cstdio>
#include <mutex>

namespace somnara {

namespace {
std::mutex& log_mutex() {
  static std::mutex m;
  return m;
}
LogSink& sink() {
  static LogSink s;
  return s;
}
}  // namespace

void log_line(std::string_view tag, std::string_view message) {
  std::string line;
  line.reserve(tag.size() + message.size() + 3);
  line += '[';
  line += tag;
  line += "] ";
  line += message;
  std::lock_guard<std::mutex> lock(log_mutex());
  if (sink()) {
    sink()(line);
    return;
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

LogSink set_log_sink(LogSink s) {
  std::lock_guard<std::mutex> lock(log_mutex());
  LogSink old = std::move(sink());
  sink() = std::move(s);
  return old;
}

}  // namespace somnara
