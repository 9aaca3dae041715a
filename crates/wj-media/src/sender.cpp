/*
 * Cuts captured audio into 480-sample frames at 48 kHz, which is 10 ms each, and sends them out.
 * The thread's loop calls turn again and again; a call either takes one message or moves one batch
 * of samples, and the loop parks when there is nothing to do. A batch is resampled if needed and
 * queued, and each frame cut from it passes echo and noise processing, metering, muting, the tap
 * and the output in that order. Input, far end, suppressor and delay change by message between
 * batches, so the pipeline needs no lock; level and mute cross threads through shared cells.
 */
#include "wj_media/sender.hpp"

#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "wj_media/clock.hpp"
#include "wj_media/log.hpp"
#include "wj_media/priority.hpp"
#include "wj_media/thread.hpp"

namespace wj_media {
namespace {
constexpr std::size_t kTurn = 4096;
constexpr std::size_t kFrameLen = 480;

// A suppressor that cannot be built costs only the noise suppression; capture goes on without it.
std::unique_ptr<NoiseSuppressor> start_suppressor(const NoisePlan& plan) {
  auto ns = plan.build();
  if (ns) return std::move(*ns);
  log::warn(fmt::format("wj-media: шумоподавитель: {}; без шумоподавления", ns.error()));
  return make_no_ns();
}
}  // namespace

CapturePipeline::CapturePipeline(const NoisePlan& plan, SenderSettings settings, FrameOutput* output,
                                 std::shared_ptr<LevelCell> level, std::shared_ptr<std::atomic<bool>> muted,
                                 std::shared_ptr<FrameTap> tap, std::function<std::uint64_t()> clock)
    : settings_(settings),
      output_(output),
      level_(std::move(level)),
      muted_(std::move(muted)),
      tap_(std::move(tap)),
      clock_(clock ? std::move(clock) : std::function<std::uint64_t()>(now_ns)),
      turn_(kTurn),
      proc_(settings.echo_cancellation, settings.gain_control, start_suppressor(plan), 0) {
  // Room for one second at 48 kHz, so that appending a batch seldom has to allocate.
  queue_.reserve(48000);
  vad_.threshold_db = settings.vad_threshold_db;
  vad_.hangover_ms = settings.vad_hangover_ms;
}

void CapturePipeline::handle(SenderMsg msg) {
  if (auto* in = std::get_if<SenderMsg::SetInput>(&msg.v)) {
    capture_ = std::move(in->reader);
    // Leftover samples and resampler state belong to the old stream, perhaps at another rate, and
    // must not run into the new one.
    queue_.clear();
    head_ = 0;
    resampler_.reset();
    silence_ = false;
    if (in->rate != 48000) {
      auto r = StreamResampler::create(in->rate, 48000);
      if (r) {
        resampler_ = std::move(*r);
      } else {
        log::warn(fmt::format("wj-media: {}", to_string(r.error())));
        // Without a resampler the input is still read, but pump queues a zero for each sample, so
        // audio at the wrong rate is never sent.
        silence_ = true;
      }
    }
  } else if (auto* fe = std::get_if<SenderMsg::SetFarEnd>(&msg.v)) {
    // An empty reader switches off the far-end step in send_frame.
    far_end_ = std::move(fe->reader);
  } else if (auto* n = std::get_if<SenderMsg::SetNoise>(&msg.v)) {
    // If the new plan cannot be built, the current suppressor stays in use.
    auto ns = n->plan.build();
    if (ns)
      proc_.set_suppressor(std::move(*ns));
    else
      log::warn(fmt::format("wj-media: шумоподавитель: {}", ns.error()));
  } else if (auto* d = std::get_if<SenderMsg::SetDelay>(&msg.v)) {
    proc_.set_delay(d->ms);
  }
}

CapturePipeline::Next CapturePipeline::turn(SenderRx& rx) {
  // Messages come before audio and one is taken per call, so those already queued are all handled
  // before the next batch is read.
  if (auto m = rx.try_recv()) {
    if (std::holds_alternative<SenderMsg::Stop>(m->v)) return Next::stop;
    handle(std::move(*m));
    return Next::again;
  }
  // Every sender gone: nobody can stop this thread any more, so it ends by itself.
  if (rx.closed()) return Next::stop;
  if (!capture_) return Next::park_idle;
  // Less than a frame is left and no input has arrived, so pump would produce nothing.
  if (capture_->available() == 0 && queue_.size() - head_ < kFrameLen) return Next::park_wait;
  pump();
  return Next::again;
}

void CapturePipeline::pump() {
  if (!capture_) return;
  auto n = capture_->pop(std::span<std::int16_t>(turn_.data(), kTurn));
  std::span<const std::int16_t> got(turn_.data(), n);
  if (silence_) {
    queue_.insert(queue_.end(), n, 0);
  } else if (resampler_) {
    resampler_->push(got, queue_);
  } else {
    queue_.insert(queue_.end(), got.begin(), got.end());
  }
  // With 1000 samples queued, two frames go out, head_ reaches 960 and 40 samples stay for the
  // next turn.
  while (queue_.size() - head_ >= kFrameLen) {
    std::copy_n(queue_.begin() + static_cast<std::ptrdiff_t>(head_), kFrameLen, frame_.begin());
    head_ += kFrameLen;
    send_frame();
  }
  // Keep the remainder at the front; the queue only grows by what one turn produces.
  queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(head_));
  head_ = 0;
  // The capture pump wakes this thread once the next frame can be cut, not for every block.
  capture_->wake_after(input_needed());
}

// Counts the input samples still missing for one frame. Without a resampler, 100 queued samples
// leave 380. With chunks of 147 in and 160 out, an empty queue needs three chunks, or 441 samples,
// less what the resampler already holds.
std::size_t CapturePipeline::input_needed() const {
  const std::size_t need = kFrameLen - std::min(kFrameLen, queue_.size() - head_);
  if (!resampler_) return need;
  // Output comes in whole chunks; counted with the largest one, so that the estimate errs early.
  const std::size_t chunks = (need + resampler_->output_chunk() - 1) / resampler_->output_chunk();
  const std::size_t in = chunks * resampler_->input_chunk();
  return in > resampler_->pending() ? in - resampler_->pending() : 0;
}

void CapturePipeline::send_frame() {
  // The far-end frames waiting are analysed before the microphone frame, since echo cancellation
  // needs the played sound as its reference.
  if (far_end_) {
    while (far_end_->available() >= kFrameLen) {
      far_end_->pop(far_frame_);
      proc_.analyze_far_end(far_frame_);
    }
  }
  proc_.process_capture(frame_);
  // Level and speech detection are taken before muting, so the meter keeps moving while the
  // microphone is muted.
  float db = level_db(frame_);
  bool speaking = vad_.step(db);
  if (level_) level_->store(Level{db, speaking});
  // A muted frame is zeroed rather than skipped, so the tap and the output keep getting frames at
  // the same pace.
  if (muted_ && muted_->load(std::memory_order_relaxed)) frame_.fill(0);
  if (tap_) tap_->on_sent(frame_, clock_());
  if (output_) output_->send_frame(frame_);
}

void sender_loop(SenderRx rx, NoisePlan plan, SenderSettings settings, FrameOutput* output,
                 std::shared_ptr<LevelCell> level, std::shared_ptr<std::atomic<bool>> muted,
                 std::shared_ptr<FrameTap> tap) {
  raise_priority("wj-media-send");
  CapturePipeline p(plan, settings, output, std::move(level), std::move(muted), std::move(tap));
  for (;;) {
    switch (p.turn(rx)) {
      case CapturePipeline::Next::stop:
        return;
      case CapturePipeline::Next::park_idle:
        // The timeout only bounds the wait; a sender of messages also unparks the thread, so that
        // a change is taken up sooner.
        park_timeout(std::chrono::milliseconds(50));
        break;
      case CapturePipeline::Next::park_wait:
        park_timeout(std::chrono::milliseconds(20));
        break;
      case CapturePipeline::Next::again:
        break;
    }
  }
}

// Adds up the time from playing a sound to capturing it again: both blocks, the reported delays of
// running streams, the ring target and a fixed 10 ms. With no stream running, blocks of 480 and
// 960 and a ring target of 40 give 10 + 20 + 40 + 10 = 80 ms. A missing stream or a rate of zero
// counts as 48 kHz.
std::uint32_t echo_delay_ms(const MediaConfig& cfg, const Running* input, const Running* output) {
  auto part = [](std::uint32_t block, const Running* r) {
    if (r && r->rate > 0) return block * 1000.0 / r->rate + r->delay_ms + r->device_ms;
    return block * 1000.0 / 48000.0;
  };
  double d = part(cfg.input_block, input) + part(cfg.output_block, output) + cfg.ring_target_ms + 10;
  return static_cast<std::uint32_t>(std::lround(d));
}

}  // namespace wj_media
