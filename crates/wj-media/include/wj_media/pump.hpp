#pragma once
// The code of the audio callbacks: the capture pump moves a source's samples into the capture
// ring; the playback pump fills a sink's buffers from the playout ring through the drift-steered
// resampler. Both allocate everything up front and never lock or wait.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "wj_media/probe.hpp"
#include "wj_media/resample.hpp"
#include "wj_media/ring.hpp"
#include "wj_media/spsc.hpp"
#include "wj_media/thread.hpp"

namespace wj_media {

struct IoStats;

using SampleWriter = SpscWriter<std::int16_t>;
using SampleReader = SpscReader<std::int16_t>;

// Float to 16-bit for captured and written audio: clamp to −1 … 1, × 32767, toward zero.
inline std::int16_t f32_to_i16_trunc(float x) noexcept {
  float c = x < -1.0f ? -1.0f : (x > 1.0f ? 1.0f : x);
  return static_cast<std::int16_t>(c * 32767.0f);
}

class InPump {
 public:
  InPump(SampleWriter writer, Thread sender, std::shared_ptr<IoStats> stats, std::optional<TapWriter> tap);
  // Interleaved device samples; channel 0 goes on. Wakes the sender thread at the end once the
  // capture ring holds what it waits for (a whole frame), not for every block.
  void push_f32(std::span<const float> samples, std::size_t channels, std::uint64_t time_ns,
                std::uint32_t rate) noexcept;
  // Mono samples of a file source; the calling thread wakes the sender when sender_due().
  void push_i16(std::span<const std::int16_t> samples, std::uint64_t time_ns) noexcept;
  // The capture ring holds what the sender waits for.
  bool sender_due() noexcept { return writer_.reader_due(); }

 private:
  void write(std::span<const std::int16_t> samples) noexcept;
  SampleWriter writer_;
  Thread sender_;
  std::shared_ptr<IoStats> stats_;
  std::optional<TapWriter> tap_;
  std::array<std::int16_t, 1024> scratch_{};
};

// The click of the latency probe for a playback pump.
struct EmitterSettings {
  ProbeSettings probe;
  std::shared_ptr<ProbeState> state;
};

class OutPump {
 public:
  // Fails with the resampler's text ("ресемплер 48000 -> … Гц: …") for an unusable rate.
  static tl::expected<OutPump, std::string> create(RingReader reader, std::uint32_t rate,
                                                   std::optional<SampleWriter> far_end,
                                                   std::optional<TapWriter> tap,
                                                   std::optional<EmitterSettings> emitter);
  // Fills the whole interleaved buffer; `time_ns` is when its first frame will be heard.
  void fill_f32(std::span<float> buffer, std::size_t channels, std::uint64_t time_ns) noexcept;

  std::uint64_t delay_ns() const noexcept { return delay_ns_; }
  // The resampler's delay in ms, not truncated.
  double delay_ms() const noexcept;
  std::uint32_t rate() const noexcept { return rate_; }
  const DriftResampler& resampler() const noexcept { return resampler_; }
  RingReader& reader() noexcept { return reader_; }

 private:
  OutPump(RingReader reader, DriftResampler resampler)
      : reader_(std::move(reader)), resampler_(std::move(resampler)) {}
  void refill(std::uint64_t time_ns) noexcept;

  RingReader reader_;
  DriftResampler resampler_;
  std::optional<Emitter> emitter_;
  std::vector<std::int16_t> input_;
  std::vector<std::int16_t> fifo_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::uint64_t delay_ns_ = 0;
  std::array<std::int16_t, 1024> mono_{};
  std::optional<SampleWriter> far_end_;
  std::optional<TapWriter> tap_;
  std::shared_ptr<ProbeState> probe_state_;
  std::uint32_t rate_ = 0;
};

}  // namespace wj_media
