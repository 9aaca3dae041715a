/*
 * Mixes 10 ms frames from several lines into one output stream, a step at a time. run feeds
 * messages to StepMixer and wakes it at its deadline; a step is flushed when the active lines have
 * contributed, when a line repeats, or when time runs out. Settings and levels are exchanged with
 * other threads through the relaxed atomics in MixControls.
 */
#include "wj_media/mixer.hpp"

#include <algorithm>
#include <chrono>

#include "wj_media/clock.hpp"
#include "wj_media/priority.hpp"

namespace wj_media {

StepMixer::StepMixer(std::shared_ptr<MixControls> controls, float threshold_db, std::uint32_t hangover_ms,
                     std::shared_ptr<FrameTap> tap)
    : controls_(std::move(controls)), tap_(std::move(tap)), lines_(controls_->lines.size()) {
  for (auto& l : lines_) {
    l.vad.threshold_db = threshold_db;
    l.vad.hangover_ms = hangover_ms;
  }
}

void StepMixer::handle(MixMsg msg, std::uint64_t now) {
  if (auto* f = std::get_if<MixMsg::Frame>(&msg.v)) {
    // Frames queued before a Reset carry the old generation and are dropped here. Reset itself
    // discards the half-built step without writing it.
    if (f->generation == generation_) frame(*f, now);
  } else if (auto* o = std::get_if<MixMsg::SetOutput>(&msg.v)) {
    writer_ = std::move(o->writer);
  } else if (auto* r = std::get_if<MixMsg::Reset>(&msg.v)) {
    clear_step();
    for (auto& l : lines_) l.last = 0;
    generation_ = r->generation;
  }
  // A running timer is kept, so a step begun right after a flush inherits it.
  if (contributions_ > 0 && !timer_) timer_ = now;
  if (contributions_ == 0) timer_.reset();
}

void StepMixer::timeout(std::uint64_t now) {
  if (contributions_ > 0) flush(now);
  timer_.reset();
}

void StepMixer::frame(MixMsg::Frame& f, std::uint64_t now) {
  if (tap_) tap_->on_line(f.line, f.samples, now);
  if (f.line >= lines_.size() || f.samples.size() != kFrame) return;
  auto& line = lines_[f.line];
  auto& ctl = controls_->lines[f.line];

  // A second frame from the same line, or one arriving past the window, belongs to the next step,
  // so the current one is flushed first.
  if (line.heard || now - step_first_ > kStepWindowNs) {
    if (contributions_ > 0) flush(now);
    step_first_ = now;
  }
  if (contributions_ == 0) step_first_ = now;

  float db = level_db(f.samples);
  bool speaking = line.vad.step(db);
  ctl.level.store(std::bit_cast<std::uint32_t>(db), std::memory_order_relaxed);
  ctl.speaking.store(speaking, std::memory_order_relaxed);

  if (!ctl.muted.load(std::memory_order_relaxed)) {
    std::int32_t v =
        static_cast<std::int32_t>(std::min<std::uint32_t>(ctl.volume.load(std::memory_order_relaxed), 200));
    // At volume 150 a sample of -1000 adds -1500. The sum is clamped in flush, after all lines are
    // in, so opposite peaks can cancel.
    for (std::size_t i = 0; i < kFrame; ++i) acc_[i] += v * f.samples[i] / 100;
  }
  line.heard = true;
  // A muted line still counts as a contribution; otherwise the step would wait for it until the
  // deadline.
  ++contributions_;
  line.last = now;

  std::size_t active = 0;
  for (const auto& l : lines_)
    if (l.last != 0 && now - l.last < kActiveNs) ++active;
  // With two active lines the first frame waits and the second flushes at once.
  if (contributions_ >= active) flush(now);
}

void StepMixer::flush(std::uint64_t now) {
  bool silent = false;
  if (controls_->gating.load(std::memory_order_relaxed)) {
    auto g = controls_->gate.load(std::memory_order_relaxed);
    // Each flush takes one unit from the gate while gating is on: a gate of 3 lets three steps
    // through and the fourth is silent. The writer still receives a frame of zeros then, which
    // keeps its timing.
    for (;;) {
      if (g == 0) {
        silent = true;
        break;
      }
      if (controls_->gate.compare_exchange_weak(g, g - 1, std::memory_order_relaxed)) break;
    }
  }
  if (silent || controls_->deafened.load(std::memory_order_relaxed)) {
    out_.fill(0);
  } else {
    for (std::size_t i = 0; i < kFrame; ++i)
      out_[i] = static_cast<std::int16_t>(std::clamp(acc_[i], -32768, 32767));
  }
  clear_step();
  if (tap_) tap_->on_mixed(out_, now);
  if (writer_) writer_->push(out_);
}

void StepMixer::clear_step() {
  acc_.fill(0);
  for (auto& l : lines_) l.heard = false;
  contributions_ = 0;
}

namespace mixer {

void run(MixReceiver rx, std::shared_ptr<MixControls> controls, float threshold_db, std::uint32_t hangover_ms,
         std::shared_ptr<FrameTap> tap) {
  raise_priority("wj-media-mixer");
  StepMixer mix(std::move(controls), threshold_db, hangover_ms, std::move(tap));
  for (;;) {
    std::optional<MixMsg> msg;
    if (auto d = mix.deadline()) {
      auto now = now_ns();
      if (*d > now) msg = rx.recv_for(std::chrono::nanoseconds(*d - now));
      // Past the deadline a message that is already queued still goes first.
      if (!msg && !rx.closed()) msg = rx.try_recv();
      if (!msg && !rx.closed()) {
        mix.timeout(now_ns());
        continue;
      }
    } else {
      msg = rx.recv();
    }
    if (!msg || std::holds_alternative<MixMsg::Stop>(msg->v)) return;
    mix.handle(std::move(*msg), now_ns());
  }
}

}  // namespace mixer
}  // namespace wj_media
