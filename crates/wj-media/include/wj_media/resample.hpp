#pragma once
// Rate conversion: a fixed-ratio converter from a source rate to 48 kHz with fixed chunks (libsoxr),
// and a drift-correcting converter from 48 kHz to a device rate whose ratio is steered by the
// playout ring (libsamplerate's sinc converter, whose delay is its filter's and no more).

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

struct soxr;
struct SRC_STATE_tag;

namespace wj_media {

struct ResampleError {
  std::string message;
  std::uint32_t in_rate = 0;
  std::uint32_t out_rate = 0;
};
// "ресемплер {in} -> {out} Гц: {message}".
std::string to_string(const ResampleError& e);

namespace detail {
struct SoxrDelete {
  void operator()(soxr* s) const noexcept;
};
using SoxrPtr = std::unique_ptr<soxr, SoxrDelete>;
struct SrcDelete {
  void operator()(SRC_STATE_tag* s) const noexcept;
};
using SrcPtr = std::unique_ptr<SRC_STATE_tag, SrcDelete>;
}  // namespace detail

inline constexpr std::uint32_t kMinRate = 8000;
inline constexpr std::uint32_t kMaxRate = 384000;

// 16-bit to float: x / 32768.
inline float i16_to_f32(std::int16_t x) noexcept {
  return static_cast<float>(x) / 32768.0f;
}
// Float to 16-bit: round half away from zero of x × 32768, clamped.
std::int16_t f32_to_i16_round(float x) noexcept;

class StreamResampler {
 public:
  static tl::expected<StreamResampler, ResampleError> create(std::uint32_t in_rate, std::uint32_t out_rate);

  // Converts `input`; every completed chunk is handed to sink(std::span<const int16_t>).
  // Samples that do not complete a chunk wait for the next call.
  template <class Sink>
  void push_to(std::span<const std::int16_t> input, Sink&& sink) {
    for (auto s : input) {
      in_[fill_++] = i16_to_f32(s);
      if (fill_ == in_.size()) {
        fill_ = 0;
        sink(run_chunk());
      }
    }
  }
  // The same, appending to a queue.
  void push(std::span<const std::int16_t> input, std::vector<std::int16_t>& out) {
    push_to(input, [&](std::span<const std::int16_t> c) { out.insert(out.end(), c.begin(), c.end()); });
  }

  std::size_t input_chunk() const noexcept { return in_.size(); }
  // Input samples waiting for the rest of their chunk.
  std::size_t pending() const noexcept { return fill_; }
  // The largest output of one chunk.
  std::size_t output_chunk() const noexcept { return out_i16_.size(); }
  std::uint32_t in_rate() const noexcept { return in_rate_; }
  std::uint32_t out_rate() const noexcept { return out_rate_; }

 private:
  StreamResampler() = default;
  std::span<const std::int16_t> run_chunk();
  // Output samples of the next chunk, carrying the remainder of the exact ratio in `rem`.
  std::size_t next_out(std::uint64_t& rem) const;

  detail::SoxrPtr soxr_;
  std::uint64_t rem_ = 0;
  std::vector<float> in_;
  std::size_t fill_ = 0;
  std::vector<float> fifo_;  // converted samples not yet handed out (a small linear buffer)
  std::size_t fifo_len_ = 0;
  std::vector<float> scratch_;
  std::vector<std::int16_t> out_i16_;
  std::uint32_t in_rate_ = 0;
  std::uint32_t out_rate_ = 0;
};

class DriftResampler {
 public:
  static constexpr std::uint32_t kSincLen = 128;
  static constexpr double kMaxRelative = 1.004;

  static tl::expected<DriftResampler, ResampleError> create(std::uint32_t in_rate, std::uint32_t out_rate);

  // Input samples the next process() call needs; changes with the ratio.
  std::size_t input_frames_next() const noexcept { return need_; }
  // Converts min(input, staging) samples into one output chunk; returns a view of the chunk.
  // Then moves the correction one ramp step towards its target.
  std::span<const std::int16_t> process(std::span<const std::int16_t> input) noexcept;
  // Takes a drift measurement in samples of the 48 kHz ring (level above its target).
  void steer(std::int32_t drift) noexcept;

  std::size_t chunk() const noexcept { return out_i16_.size(); }
  std::size_t staging_len() const noexcept { return staging_.size(); }
  double base_ratio() const noexcept { return base_ratio_; }
  double ratio() const noexcept { return ratio_; }
  double correction_ppm() const noexcept { return current_; }
  double target_ppm() const noexcept { return target_; }
  double integral_ppm() const noexcept { return integral_; }
  double ramp_step() const noexcept { return ramp_step_; }
  std::uint32_t out_rate() const noexcept { return out_rate_; }

 private:
  DriftResampler() = default;
  void plan_next() noexcept;

  detail::SrcPtr src_;
  std::vector<float> staging_;
  std::vector<float> fifo_;  // converted output waiting to be handed out
  std::size_t fifo_len_ = 0;
  std::vector<float> out_f32_;
  std::vector<std::int16_t> out_i16_;
  double base_ratio_ = 1;
  double ratio_ = 1;
  double phase_ = 0;  // fractional input samples carried between calls
  std::size_t need_ = 0;
  double current_ = 0;
  double target_ = 0;
  double integral_ = 0;
  double ramp_step_ = 0;
  double max_ramp_step_ = 0;
  double chunks_per_second_ = 0;
  std::uint32_t out_rate_ = 0;
};

}  // namespace wj_media
