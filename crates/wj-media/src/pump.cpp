/*
 * Carries audio between the sound device and the engine's mono 16-bit rings. On the way in, device
 * buffers are cut to one channel, converted, copied to an optional tap and pushed to a ring, and
 * samples the ring refuses are counted as overflow. On the way out, fill_f32 draws on a circular
 * queue that refill tops up by popping a ring, copying the samples to the far end and the tap, and
 * resampling them. The ring's measured drift goes back into the resampler, which closes the
 * control loop.
 */
#include "wj_media/pump.hpp"

#include <algorithm>
#include <cmath>

#include "wj_media/io.hpp"

namespace wj_media {

InPump::InPump(SampleWriter writer, Thread sender, std::shared_ptr<IoStats> stats,
               std::optional<TapWriter> tap)
    : writer_(std::move(writer)),
      sender_(std::move(sender)),
      stats_(std::move(stats)),
      tap_(std::move(tap)) {}

void InPump::write(std::span<const std::int16_t> samples) noexcept {
  std::size_t written = writer_.push(samples);
  if (written < samples.size() && stats_) {
    stats_->overflow.fetch_add(samples.size() - written, std::memory_order_relaxed);
  }
}

void InPump::push_f32(std::span<const float> samples, std::size_t channels, std::uint64_t time_ns,
                      std::uint32_t rate) noexcept {
  // With zero channels the step would be zero and the loop would never end; a zero rate would
  // divide by zero below.
  if (channels == 0 || rate == 0) return;
  // A step is a whole number of frames, so no chunk boundary splits a frame.
  const std::size_t step = channels * scratch_.size();
  for (std::size_t at = 0; at < samples.size(); at += step) {
    std::size_t n = std::min(step, samples.size() - at);
    std::size_t frames = n / channels;
    for (std::size_t f = 0; f < frames; ++f) scratch_[f] = f32_to_i16_trunc(samples[at + f * channels]);
    std::span<const std::int16_t> chunk(scratch_.data(), frames);
    if (tap_) tap_->push(chunk, time_ns);
    write(chunk);
    // Moves the stamp on for the next chunk: 480 frames at 48000 Hz add 10,000,000 ns.
    time_ns += frames * 1'000'000'000ull / rate;
  }
  // Wakes the sender once, after the last chunk, and not for each one.
  if (writer_.reader_due()) sender_.unpark();
}

void InPump::push_i16(std::span<const std::int16_t> samples, std::uint64_t time_ns) noexcept {
  if (tap_) tap_->push(samples, time_ns);
  write(samples);
}

tl::expected<OutPump, std::string> OutPump::create(RingReader reader, std::uint32_t rate,
                                                   std::optional<SampleWriter> far_end,
                                                   std::optional<TapWriter> tap,
                                                   std::optional<EmitterSettings> emitter) {
  auto rs = DriftResampler::create(48000, rate);
  if (!rs) return tl::make_unexpected(to_string(rs.error()));
  OutPump p(std::move(reader), std::move(*rs));
  p.rate_ = rate;
  p.input_.assign(p.resampler_.staging_len(), 0);
  p.fifo_.assign(4 * p.resampler_.chunk() + 1024, 0);
  p.far_end_ = std::move(far_end);
  p.tap_ = std::move(tap);
  if (emitter) {
    p.probe_state_ = emitter->state;
    p.emitter_.emplace(emitter->probe, rate, emitter->state);
  }
  double half_chunk = static_cast<double>(p.resampler_.chunk()) / 2.0;
  double sinc = std::floor(p.resampler_.base_ratio() * DriftResampler::kSincLen / 2.0);
  // Frames to nanoseconds: 24 frames at 48000 Hz are 0.5 ms, stored as 500000.
  p.delay_ns_ = static_cast<std::uint64_t>((half_chunk + sinc) * 1000.0 / rate * 1e6);
  return p;
}

double OutPump::delay_ms() const noexcept {
  double half_chunk = static_cast<double>(resampler_.chunk()) / 2.0;
  double sinc = std::floor(resampler_.base_ratio() * DriftResampler::kSincLen / 2.0);
  return (half_chunk + sinc) * 1000.0 / rate_;
}

void OutPump::refill(std::uint64_t time_ns) noexcept {
  std::size_t m = std::min(resampler_.input_frames_next(), input_.size());
  std::span<std::int16_t> in(input_.data(), m);
  reader_.pop(in);
  if (far_end_) far_end_->push(in);  // what does not fit is dropped
  // The count_ samples still queued play before this block, so its stamp lies that much later,
  // plus the resampler's delay: 480 queued at 48000 Hz add 10 ms.
  if (tap_) tap_->push(in, time_ns + count_ * 1'000'000'000ull / rate_ + delay_ns_);
  auto out = resampler_.process(in);
  const std::size_t cap = fifo_.size();
  for (auto s : out) {
    if (count_ == cap) break;
    fifo_[(head_ + count_) % cap] = s;
    ++count_;
  }
  // A positive drift means a ring above its target; the resampler then lowers its ratio and takes
  // more input per chunk.
  if (auto drift = reader_.take_drift()) resampler_.steer(*drift);
}

void OutPump::fill_f32(std::span<float> buffer, std::size_t channels, std::uint64_t time_ns) noexcept {
  if (channels == 0) return;
  const std::size_t step = channels * mono_.size();
  const std::size_t cap = fifo_.size();
  for (std::size_t at = 0; at < buffer.size(); at += step) {
    std::size_t n = std::min(step, buffer.size() - at);
    std::size_t frames = n / channels;
    while (count_ < frames) refill(time_ns);
    for (std::size_t f = 0; f < frames; ++f) {
      if (count_ > 0) {
        mono_[f] = fifo_[head_];
        head_ = (head_ + 1) % cap;
        --count_;
      } else {
        mono_[f] = 0;
      }
    }
    std::span<float> chunk = buffer.subspan(at, n);
    for (std::size_t f = 0; f < frames; ++f) {
      float v = i16_to_f32(mono_[f]);
      float* frame = chunk.data() + f * channels;
      frame[0] = v;
      // The first two channels carry the same mono sample; further ones stay silent.
      if (channels >= 2) frame[1] = v;
      for (std::size_t c = 2; c < channels; ++c) frame[c] = 0.0f;
    }
    for (std::size_t i = frames * channels; i < n; ++i) chunk[i] = 0.0f;  // a partial last frame
    if (emitter_) emitter_->mix(chunk.first(frames * channels), channels, time_ns);
    time_ns += frames * 1'000'000'000ull / rate_;
  }
}

}  // namespace wj_media
