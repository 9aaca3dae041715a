#pragma once

#include <cerrno>
#include <string>
#include <system_error>

namespace wj_updater {

// A failed file or process operation: an operating-system error, or (rarely) a failure with a
// message of its own, such as a value the JSON writer cannot write.
struct OsError {
  std::error_code code;
  std::string message;  // used when code is empty

  static OsError from_errno(int e) { return OsError{std::error_code(e, std::system_category()), {}}; }
  static OsError last() { return from_errno(errno); }

  // "No such file or directory (os error 2)", or the message.
  std::string to_string() const;
};

// The system's description of an error followed by " (os error N)".
std::string os_error_text(const std::error_code& code);

}  // namespace wj_updater
