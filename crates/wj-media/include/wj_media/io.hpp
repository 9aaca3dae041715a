#pragma once
// Audio sources and sinks: a device stream kept alive by an owner thread, or a WAV file paced
// by a thread of its own, each turned into a `Running` that halts its thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "wj_media/config.hpp"
#include "wj_media/devices.hpp"
#include "wj_media/probe.hpp"
#include "wj_media/pump.hpp"
#include "wj_media/ring.hpp"
#include "wj_media/thread.hpp"

namespace wj_media {

// Counters and flags shared by a session, its pumps, its threads and its device follow-up.
struct IoStats {
  std::atomic<std::uint64_t> input_chunks{0};
  std::atomic<std::uint64_t> output_chunks{0};
  std::atomic<std::uint64_t> overflow{0};
  std::atomic<bool> input_lost{false};
  std::atomic<bool> output_lost{false};
  std::atomic<bool> input_ended{false};
  std::atomic<std::uint64_t> write_errors{0};  // chunks a WAV sink could not write
};

// One started source or sink; halting (or destroying) it stops its thread.
class Running {
 public:
  Running() = default;
  Running(Running&&) noexcept = default;
  Running& operator=(Running&& o) noexcept;
  ~Running();

  // Stops the thread and waits for it; a second call returns at once.
  void halt();

  std::optional<DeviceInfo> info;
  std::shared_ptr<std::atomic<bool>> stop;
  std::optional<JoinHandle> thread;
  double delay_ms = 0;
  // The device buffer the sound server granted (on Linux at least 10 ms each way).
  double device_ms = 0;
  std::uint32_t rate = 0;
};

// The session's running input and output, kept under its I/O lock.
struct Io {
  std::optional<Running> input;
  std::optional<Running> output;
  InputSpec input_spec;
  OutputSpec output_spec;
  std::optional<RingStats> output_stats;
};

// Called once with the source's or sink's rate; may return a probe tap.
using TapMaker = std::function<std::optional<TapWriter>(std::uint32_t rate)>;

tl::expected<std::optional<Running>, IoError> start_input(const InputSpec& spec, std::uint32_t block,
                                                          SampleWriter capture, Thread sender,
                                                          std::shared_ptr<IoStats> stats,
                                                          std::shared_ptr<FrameTap> frame_tap,
                                                          const TapMaker& tap_maker);

tl::expected<std::optional<Running>, IoError> start_output(
    const OutputSpec& spec, std::uint32_t block, RingReader reader, std::optional<SampleWriter> far_end,
    std::shared_ptr<IoStats> stats, std::shared_ptr<FrameTap> frame_tap, const TapMaker& tap_maker,
    std::optional<EmitterSettings> emitter);

// Whether a device can be opened at its rate with `block` frames per buffer.
tl::expected<void, IoError> check_dev(const DeviceInfo& info, std::uint32_t block);

// The delay that converting `rate` to 48 kHz adds, in ms (0 at 48 kHz or an unusable rate).
double resampler_ms(std::uint32_t rate);

}  // namespace wj_media
