/*
 * Hands each line to one process-wide sink, or to stderr while none is set. One mutex stays held
 * while the sink runs, so a sink must not log or replace itself.
 */
#include "wj_updater/log.hpp"

#include <cstdio>
#include <mutex>

namespace wj_updater {
namespace {

std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}

LogSink& sink() {
  static LogSink s;
  return s;
}

}  // namespace

void set_log_sink(LogSink s) {
  std::lock_guard lock(sink_mutex());
  sink() = std::move(s);
}

void log_line(std::string_view line) {
  std::lock_guard lock(sink_mutex());
  if (sink()) {
    sink()(line);
    return;
  }
  // A string_view need not end in a zero byte, hence the explicit length.
  std::fprintf(stderr, "wj-updater: %.*s\n", static_cast<int>(line.size()), line.data());
}

}  // namespace wj_updater
