#pragma once
// Levelled log records of the media engine. Nothing receives them unless a receiver is installed.

#include <functional>
#include <string>
#include <string_view>

namespace wj_media::log {

enum class Level { Error, Warn, Info, Debug };

using Receiver = std::function<void(Level, std::string_view target, std::string_view message)>;

// Installs (or, with an empty function, removes) the process-wide receiver.
void set_receiver(Receiver receiver);

// Messages carry their own "wj-media: " prefix. Never called from a real-time callback.
void write(Level level, std::string_view message);
// The same under a target of its own (e.g. "wj_media::session").
void write(Level level, std::string_view target, std::string_view message);

inline void warn(std::string_view message) {
  write(Level::Warn, message);
}
inline void error(std::string_view message) {
  write(Level::Error, message);
}
inline void info(std::string_view message) {
  write(Level::Info, message);
}

}  // namespace wj_media::log
