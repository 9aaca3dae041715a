/*
 * Keeps a sample ring near a target fill on its reading side. RingReader::pop gives silence until
 * enough is queued, then plays what a crossfade has left and after it the queue. The lowest fill
 * of each window goes into a history, from which close_window derives the drift for the resampler.
 * Surplus is removed by cut, which blends over the gap when the queue is long enough.
 */
#include "wj_media/ring.hpp"

#include <algorithm>

namespace wj_media {

namespace {
// Stands for a window with an underrun.
constexpr std::uint64_t kMarker = UINT64_MAX;
}

std::tuple<RingWriter, RingReader, RingStats> ring(std::uint32_t target_ms) {
  auto [w, r] = spsc<std::int16_t>(kRingCapacity);
  auto counters = std::make_shared<RingCounters>();
  return {std::move(w), RingReader(std::move(r), target_ms, counters), RingStats(counters)};
}

// A millisecond is 48 samples: a 20 ms target is 960, with the high mark 2400 above it at 3360.
RingReader::RingReader(SpscReader<std::int16_t> queue, std::uint32_t target_ms,
                       std::shared_ptr<RingCounters> counters)
    : queue_(std::move(queue)),
      target_(target_ms * 48),
      high_(target_ms * 48 + 2400),
      counters_(std::move(counters)) {}

void RingReader::pop(std::span<std::int16_t> out) noexcept {
  const std::size_t n = out.size();
  std::size_t lvl = level();
  if (lvl > high_) cut(lvl - target_ - 480);

  bool copy = true;
  if (!primed_) {
    // Leaves the target plus 480 samples after this pop: with n = 480 and a target of 960, playing
    // starts at 1920.
    std::size_t need = n + target_ + 480;
    lvl = level();
    if (lvl < need) {
      std::fill(out.begin(), out.end(), std::int16_t{0});
      return;
    }
    primed_ = true;
    if (lvl > need) cut(lvl - need);
    restart_window();  // an underrun noted before priming still marks this window
    copy = n > 0;
  }

  if (copy) {
    bool underrun = false;
    for (std::size_t i = 0; i < n; ++i) {
      if (underrun) {
        out[i] = 0;
      } else if (xpos_ < kCrossfade) {
        out[i] = xfade_[xpos_++];
      } else if (!queue_.pop_one(out[i])) {
        out[i] = 0;
        underrun = true;
      }
    }
    // A pop counts one underrun however many samples it lacked, and the reader must fill up again
    // before it plays.
    if (underrun) {
      counters_->underruns.fetch_add(1, std::memory_order_relaxed);
      primed_ = false;
      win_underrun_ = true;
    }
  }

  lvl = level();
  popped_ += n;
  win_min_ = std::min<std::uint64_t>(win_min_, lvl);
  if (popped_ >= kWindow) close_window();
  counters_->level.store(level(), std::memory_order_relaxed);
}

void RingReader::close_window() noexcept {
  std::size_t i = total_ % history_.size();
  if (valid_ == history_.size() && history_[i] == kMarker) markers_--;
  history_[i] = win_underrun_ ? kMarker : win_min_;
  if (history_[i] == kMarker) markers_++;
  valid_ = std::min(valid_ + 1, history_.size());
  total_++;

  std::array<std::uint64_t, 10> sorted = history_;
  std::sort(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(valid_));
  std::uint64_t median = sorted[valid_ / 2];
  // An underrun still in the history overrides the median: the drift is then reported as if the
  // queue were empty.
  drift_ = markers_ == 0 ? static_cast<std::int32_t>(static_cast<std::int64_t>(median) - target_)
                         : -static_cast<std::int32_t>(target_);

  // Audio that stayed well above the target for a whole window is surplus.
  if (!win_underrun_ && win_min_ > static_cast<std::uint64_t>(target_) + 240) cut(win_min_ - target_);
  restart_window();
  win_underrun_ = false;
}

void RingReader::cut(std::size_t k) noexcept {
  if (k == 0) return;
  const std::size_t unread = kCrossfade - xpos_;
  const std::size_t queued = queue_.available();
  // The last sample blended is xpos_ + k - 1 in the queue, so this is exactly the length the peeks
  // need.
  if (queued >= xpos_ + k) {
    auto stream = [&](std::size_t j) -> float {
      return j < unread ? xfade_[xpos_ + j] : queue_.peek(j - unread);
    };
    std::array<std::int16_t, kCrossfade> blended;
    for (std::size_t i = 0; i < kCrossfade; ++i) {
      float t = static_cast<float>(i + 1) / 145.0f;
      float v = (1.0f - t) * stream(i) + t * stream(i + k);
      blended[i] = static_cast<std::int16_t>(std::clamp(static_cast<int>(v), -32768, 32767));
    }
    queue_.skip(xpos_ + k);
    xfade_ = blended;
    xpos_ = 0;
    return;
  }
  // Too little is queued to blend, so the samples are dropped outright, oldest first.
  std::size_t from_fade = std::min(k, unread);
  xpos_ += from_fade;
  queue_.skip(k - from_fade);
}

}  // namespace wj_media
