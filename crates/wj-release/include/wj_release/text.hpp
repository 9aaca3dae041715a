#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <wj_proto/utf8.hpp>

namespace wj_release {

// Strict standard base64 (RFC 4648 alphabet, "=" padding exactly where the length needs it,
// no inner white space, unused bits zero). Nothing on any other input.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

// Removes Unicode white space (the White_Space property) from both ends of UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);

using wj_proto::is_valid_utf8;
using wj_proto::utf8_lossy;

// Lower-case hexadecimal, two characters per byte.
std::string hex(std::span<const std::uint8_t> bytes);

}  // namespace wj_release
