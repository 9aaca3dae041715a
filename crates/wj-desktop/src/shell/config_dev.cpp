// A development build: no build configuration.
#include "wj_desktop/config.hpp"

namespace wj_desktop::config {

std::optional<BuildValues> build_values() {
  return std::nullopt;
}

}  // namespace wj_desktop::config
