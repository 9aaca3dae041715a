// The one retry schedule of the core: the gateway reconnection, the voice join and the voice session
// start all wait by it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

namespace wj_core::engine {

// Base delays in milliseconds, indexed by the number of failures so far (at most 4).
inline constexpr std::array<std::uint64_t, 5> BACKOFF{500, 1000, 2000, 5000, 10000};

// base × (0.8 + 0.4 × r / 65535), truncated to whole milliseconds.
std::chrono::milliseconds jitter_with(std::uint64_t base_ms, std::uint16_t r);
// Two bytes of the system's random source, little-endian; 0 when the source fails.
std::uint16_t random_u16();
// `base_ms` spread by a random factor between 0.8 and 1.2.
std::chrono::milliseconds jitter(std::uint64_t base_ms);
// The delay before retry number `failures` (counted from 0).
std::chrono::milliseconds backoff_delay(std::uint32_t failures);

}  // namespace wj_core::engine
