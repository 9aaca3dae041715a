#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace wj_release::ed25519 {

enum class PointCheck { Ok, NotAPoint, SmallOrder };

// Decodes a compressed Edwards point (canonical encodings only) and tests its order.
PointCheck check_point(const std::array<std::uint8_t, 32>& encoded);

// S strictly below the group order L.
bool scalar_is_canonical(std::span<const std::uint8_t, 32> s);

// Strict verification: canonical S, R a point of large order, then the cofactorless
// equation [S]B = R + [k]A. The key must already have passed check_point.
bool verify(const std::array<std::uint8_t, 32>& key, std::span<const std::uint8_t> message,
            std::span<const std::uint8_t, 64> signature);

}  // namespace wj_release::ed25519
