#pragma once
#include <cstdint>

namespace wj_media {

// Nanoseconds since a process-wide instant fixed at the first call; the common clock of
// capture and playback timestamps.
std::uint64_t now_ns() noexcept;

}  // namespace wj_media
