/*
 * Counts nanoseconds on the steady clock, with zero fixed by the process's first call to now_ns.
 */
#include "wj_media/clock.hpp"

#include <chrono>

namespace wj_media {

std::uint64_t now_ns() noexcept {
  static const auto origin = std::chrono::steady_clock::now();
  auto d = std::chrono::steady_clock::now() - origin;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

}  // namespace wj_media
