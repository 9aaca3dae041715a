// Sorting doubles by the IEEE 754 total order, as the report's statistics need.
#pragma once

#include <bit>
#include <cstdint>

namespace wj_diag {

// -NaN < -inf < … < -0.0 < 0.0 < … < inf < NaN, as plain integer order of the keys.
inline std::int64_t total_order_key(double v) {
  const auto bits = std::bit_cast<std::int64_t>(v);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

inline bool total_order_less(double a, double b) {
  return total_order_key(a) < total_order_key(b);
}

}  // namespace wj_diag
