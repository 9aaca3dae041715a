// Levelled records of the core. Nothing receives them unless a receiver is installed (tests do).
#pragma once

#include <functional>
#include <string_view>

namespace wj_core::log {

enum class Level { Error, Warn, Info, Debug };

using Receiver = std::function<void(Level, std::string_view target, std::string_view message)>;

// Installs (or, with an empty function, removes) the one receiver of every record.
void set_receiver(Receiver receiver);
void write(Level level, std::string_view target, std::string_view message);

inline void warn(std::string_view target, std::string_view message) {
  write(Level::Warn, target, message);
}
inline void info(std::string_view target, std::string_view message) {
  write(Level::Info, target, message);
}
inline void error(std::string_view target, std::string_view message) {
  write(Level::Error, target, message);
}

}  // namespace wj_core::log
