#pragma once
// The playout ring: mixed 48 kHz mono audio from the mixer thread to the playback callback. The
// reader primes, trims surplus with a crossfade, counts underruns and measures drift every 100 ms.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <tuple>

#include "wj_media/spsc.hpp"

namespace wj_media {

inline constexpr std::size_t kRingCapacity = 48000;
inline constexpr std::size_t kCrossfade = 144;
inline constexpr std::uint64_t kWindow = 4800;

using RingWriter = SpscWriter<std::int16_t>;

struct RingCounters {
  std::atomic<std::uint64_t> underruns{0};
  std::atomic<std::uint64_t> level{0};
};

// Shared view of a ring's statistics.
class RingStats {
 public:
  RingStats() = default;
  explicit RingStats(std::shared_ptr<RingCounters> c) : c_(std::move(c)) {}
  std::uint64_t underruns() const noexcept { return c_->underruns.load(std::memory_order_relaxed); }
  std::uint64_t level() const noexcept { return c_->level.load(std::memory_order_relaxed); }
  double level_ms() const noexcept { return static_cast<double>(level()) * 1000.0 / 48000.0; }

 private:
  std::shared_ptr<RingCounters> c_;
};

class RingReader {
 public:
  RingReader(SpscReader<std::int16_t> queue, std::uint32_t target_ms, std::shared_ptr<RingCounters> counters);

  // Fills `out` completely with playout samples or silence; never blocks or allocates.
  void pop(std::span<std::int16_t> out) noexcept;
  // Drops k samples from the front of the pending stream, crossfading when enough is buffered.
  void cut(std::size_t k) noexcept;
  // The latest drift measurement (ring level minus target, in samples); taking it clears it.
  std::optional<std::int32_t> take_drift() noexcept {
    auto d = drift_;
    drift_.reset();
    return d;
  }

  // Samples waiting: the queue plus what is left of the crossfade.
  std::size_t level() noexcept { return queue_.available() + (kCrossfade - xpos_); }
  std::uint32_t target() const noexcept { return target_; }
  bool primed() const noexcept { return primed_; }

 private:
  void restart_window() noexcept {
    popped_ = 0;
    win_min_ = UINT64_MAX;
  }
  void close_window() noexcept;

  SpscReader<std::int16_t> queue_;
  std::uint32_t target_;
  std::uint32_t high_;
  std::array<std::int16_t, kCrossfade> xfade_{};
  std::size_t xpos_ = kCrossfade;
  bool primed_ = false;
  std::uint64_t popped_ = 0;
  std::uint64_t win_min_ = UINT64_MAX;
  bool win_underrun_ = false;
  std::array<std::uint64_t, 10> history_{};
  std::size_t valid_ = 0;
  std::uint64_t total_ = 0;
  std::size_t markers_ = 0;
  std::optional<std::int32_t> drift_;
  std::shared_ptr<RingCounters> counters_;
};

// Builds a ring of one second with the given target level in milliseconds.
std::tuple<RingWriter, RingReader, RingStats> ring(std::uint32_t target_ms);

}  // namespace wj_media
