#pragma once
// Speaking levels: loudness in dBFS and a voice-activity flag with a hangover.

#include <atomic>
#include <bit>
#include <cstdint>
#include <span>

namespace wj_media {

struct Level {
  float db = -100.0f;  // -100 means silence or nothing measured
  bool speaking = false;
  bool operator==(const Level&) const = default;
};

// max(10 × log10(mean square ÷ 2³⁰), −100), and −100 for silence or an empty frame.
float level_db(std::span<const std::int16_t> samples) noexcept;

// Voice activity in 10 ms steps: speaking while the level reaches the threshold or the hangover
// counter (set to the hangover in ms by a loud frame, lowered by 10 per quiet frame) is above 10.
struct Vad {
  float threshold_db = -45.0f;
  std::uint32_t hangover_ms = 300;
  std::uint32_t counter = 0;

  // Judges one 10 ms frame of the given level and advances the counter.
  bool step(float db) noexcept;
};

// A level shared between the thread that measures and the threads that read; plain atomics.
class LevelCell {
 public:
  void store(Level l) noexcept {
    db_.store(std::bit_cast<std::uint32_t>(l.db), std::memory_order_relaxed);
    speaking_.store(l.speaking, std::memory_order_relaxed);
  }
  Level load() const noexcept {
    return {std::bit_cast<float>(db_.load(std::memory_order_relaxed)),
            speaking_.load(std::memory_order_relaxed)};
  }

 private:
  std::atomic<std::uint32_t> db_{std::bit_cast<std::uint32_t>(-100.0f)};
  std::atomic<bool> speaking_{false};
};

}  // namespace wj_media
