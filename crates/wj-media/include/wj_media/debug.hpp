#pragma once
// Debug text forms shared by the media records: quoted strings and shortest floats.

#include <string>
#include <string_view>

namespace wj_media {

// The text in double quotes with quotes, backslashes and control characters escaped.
std::string debug_quote(std::string_view text);

// The shortest text that reads back as the same double; whole numbers keep ".0",
// very small or large magnitudes use an exponent ("1e-7", "1.5e16").
std::string debug_f64(double value);

}  // namespace wj_media
