/*
 * Turns a failure count into a waiting time: the count picks an entry of BACKOFF, staying on the
 * last once past the end, and a random factor spreads it.
 */
#include "wj_core/backoff.hpp"

#include <sys/random.h>

#include <algorithm>

namespace wj_core::engine {

std::chrono::milliseconds jitter_with(std::uint64_t base_ms, std::uint16_t r) {
  // The factor runs from 0.8 at r = 0 to 1.2 at r = 65535, so 1000 ms becomes 800 to 1200 ms.
  const double factor = 0.8 + 0.4 * static_cast<double>(r) / 65535.0;
  return std::chrono::milliseconds(static_cast<std::uint64_t>(static_cast<double>(base_ms) * factor));
}

std::uint16_t random_u16() {
  unsigned char b[2];
  if (getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) return 0;
  return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}

std::chrono::milliseconds jitter(std::uint64_t base_ms) {
  return jitter_with(base_ms, random_u16());
}

std::chrono::milliseconds backoff_delay(std::uint32_t failures) {
  return jitter(BACKOFF[std::min<std::size_t>(failures, BACKOFF.size() - 1)]);
}

}  // namespace wj_core::engine
