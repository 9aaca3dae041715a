// UTF-8 checks shared by every library that takes text from files, the environment or the network.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace wj_proto {

// Decodes the one well-formed sequence at the start of s into cp and returns its length; returns 0
// when s is empty or does not start with one (overlong forms and surrogates included).
std::size_t utf8_sequence(std::string_view s, char32_t& cp);

// Each invalid sequence, as far as it is a prefix of a valid one (its maximal part), becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

}  // namespace wj_proto
