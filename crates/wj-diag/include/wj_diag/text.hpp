// UTF-8 helpers shared by the report's parts.
#pragma once

#include <string>
#include <string_view>

namespace wj_diag {

// Each invalid sequence (its maximal ill-formed part) becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);
bool valid_utf8(std::string_view bytes);

}  // namespace wj_diag
