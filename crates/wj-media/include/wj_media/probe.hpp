#pragma once
// Instruments of the audio path: a periodic probe click mixed into playback, and timestamped
// copies (taps) of what the input delivered and what the output played.

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "wj_media/config.hpp"
#include "wj_media/spsc.hpp"

namespace wj_media {

// Shared by the session and the playback pump.
struct ProbeState {
  std::atomic<std::uint64_t> last_onset_ns{0};
  std::atomic<std::uint64_t> clicks{0};
};

// A 3 kHz tone under a Hann window, 3 ms long, at amplitude `amp`.
std::vector<float> click(std::uint32_t rate, double amp);
// Offset in frames of the click's audible onset.
std::size_t click_onset(std::uint32_t rate);

// Mixes the click into playback at a fixed period; owned by one playback pump.
class Emitter {
 public:
  Emitter(const ProbeSettings& settings, std::uint32_t rate, std::shared_ptr<ProbeState> state);
  // Adds the click to an interleaved buffer where it is due; `time_ns` is when its first frame
  // is heard.
  void mix(std::span<float> buffer, std::size_t channels, std::uint64_t time_ns) noexcept;

  std::uint64_t period() const noexcept { return period_; }
  std::uint64_t next_emission() const noexcept { return next_; }
  std::size_t onset() const noexcept { return onset_; }
  const std::vector<float>& samples() const noexcept { return click_; }

 private:
  bool playing_ = false;
  std::size_t pos_ = 0;
  std::vector<float> click_;
  std::uint64_t period_ = 0;
  std::uint64_t next_ = 0;
  std::uint64_t elapsed_ = 0;
  std::size_t onset_ = 0;
  std::uint32_t rate_ = 0;
  std::shared_ptr<ProbeState> state_;
};

struct TapMark {
  std::uint64_t position = 0;  // the index of the first sample pushed with this mark
  std::uint64_t time_ns = 0;
};

class TapWriter {
 public:
  TapWriter(SpscWriter<std::int16_t> samples, SpscWriter<TapMark> marks)
      : samples_(std::move(samples)), marks_(std::move(marks)) {}
  // Records a mark when there is room for it, then as many samples as fit.
  void push(std::span<const std::int16_t> samples, std::uint64_t time_ns) noexcept;
  std::uint64_t written() const noexcept { return written_; }

 private:
  SpscWriter<std::int16_t> samples_;
  SpscWriter<TapMark> marks_;
  std::uint64_t written_ = 0;
};

struct TapReader {
  SpscReader<std::int16_t> samples;
  SpscReader<TapMark> marks;
};

// A tap with room for four seconds at `rate` and 8192 marks.
std::pair<TapWriter, TapReader> tap(std::uint32_t rate);

}  // namespace wj_media
