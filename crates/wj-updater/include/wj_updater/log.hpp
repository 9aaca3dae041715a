// Lines the updater wants seen but that are no failure of the operation at hand. The shell sends
// them to its application log; until it does, they go to standard error.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace wj_updater {

using LogSink = std::function<void(std::string_view line)>;

// Replaces the receiver for the whole process; an empty function restores standard error.
void set_log_sink(LogSink sink);
void log_line(std::string_view line);

}  // namespace wj_updater
