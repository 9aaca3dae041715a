/*
 * Renders system errors with their number, as in "No such file or directory (os error 2)"; codes
 * of other categories use their own message.
 */
#include "wj_updater/os_error.hpp"

#include <fmt/format.h>

#include <cstring>

namespace wj_updater {

std::string os_error_text(const std::error_code& code) {
  if (code.category() == std::system_category() || code.category() == std::generic_category())
    return fmt::format("{} (os error {})", std::strerror(code.value()), code.value());
  return code.message();
}

std::string OsError::to_string() const {
  // A zero code counts as false, and the stored message is used.
  return code ? os_error_text(code) : message;
}

}  // namespace wj_updater
