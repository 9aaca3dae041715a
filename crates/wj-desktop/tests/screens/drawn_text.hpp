// Drawn text as the tests compare it.
#pragma once

#include <string>

namespace wj_desktop::testing {

// The typographic no-break spaces turned back into blanks.
inline std::string plain(std::string s) {
  for (std::size_t at; (at = s.find("\xC2\xA0")) != std::string::npos;) s.replace(at, 2, " ");
  return s;
}
// The same on one line: wrapped text compares as it was written.
inline std::string one_line(std::string s) {
  s = plain(std::move(s));
  for (std::size_t at; (at = s.find('\n')) != std::string::npos;) s.replace(at, 1, " ");
  return s;
}

}  // namespace wj_desktop::testing
