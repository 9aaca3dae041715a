/*
 * Produces short test clicks, mixes them into playback and records timestamped samples, so that
 * the delay of an audio path can be measured. Emitter stamps when a click becomes detectable, and
 * the tap pairs sample positions with times.
 */
#include "wj_media/probe.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace wj_media {

// Three milliseconds of a 3 kHz sine under a raised-cosine window, 144 samples at 48000 Hz. The n
// > 1 test avoids dividing by zero.
std::vector<float> click(std::uint32_t rate, double amp) {
  auto n = static_cast<std::size_t>(std::round(rate * 3.0 / 1000.0));
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    double w = n > 1 ? 0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * i / (n - 1.0))) : 0.0;
    out[i] = static_cast<float>(amp * w * std::sin(2.0 * std::numbers::pi * 3000.0 * i / rate));
  }
  return out;
}

std::size_t click_onset(std::uint32_t rate) {
  auto x = click(rate, 0.06309573444801933);
  x.resize(x.size() + 64, 0.0f);
  std::vector<float> d(x.size());
  float prev = 0, m = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    d[i] = x[i] - prev;
    prev = x[i];
    m = std::max(m, std::fabs(d[i]));
  }
  if (m < 0.00003f) return 0;
  for (std::size_t i = 0; i < d.size(); ++i) {
    // The onset is the first jump of at least 30% of the largest one. Being relative, it carries
    // over to clicks of another amplitude.
    if (std::fabs(d[i]) >= 0.3f * m) return i;
  }
  return 0;
}

Emitter::Emitter(const ProbeSettings& settings, std::uint32_t rate, std::shared_ptr<ProbeState> state)
    : rate_(rate), state_(std::move(state)) {
  double amp = std::pow(10.0, std::min(settings.level_db, -6.0) / 20.0);
  click_ = click(rate, amp);
  onset_ = click_onset(rate);
  std::uint64_t per_ms = rate / 1000;
  next_ = settings.first_ms * per_ms;
  // Times are kept in frames, and the period is at least 300 ms: 14400 frames at 48000 Hz.
  period_ = std::max<std::uint64_t>(settings.period_ms, 300) * per_ms;
}

void Emitter::mix(std::span<float> buffer, std::size_t channels, std::uint64_t time_ns) noexcept {
  if (channels == 0) return;
  const std::size_t frames = buffer.size() / channels;
  if (!playing_) {
    if (elapsed_ < next_) {
      elapsed_ += frames;
      return;
    }
    // A click that falls due inside this buffer starts at its first frame.
    playing_ = true;
    pos_ = 0;
    next_ += period_;
    if (state_) {
      state_->last_onset_ns.store(time_ns + onset_ * 1'000'000'000ull / rate_);
      state_->clicks.fetch_add(1);
    }
  }
  const std::size_t count = std::min(click_.size() - pos_, frames);
  const std::size_t lanes = std::min<std::size_t>(channels, 2);
  for (std::size_t f = 0; f < count; ++f) {
    for (std::size_t c = 0; c < lanes; ++c) {
      float& s = buffer[f * channels + c];
      s = std::clamp(s + click_[pos_ + f], -1.0f, 1.0f);
    }
  }
  // A click longer than the buffer resumes at pos_ in the next call. elapsed_ advances meanwhile,
  // so periods run from start to start.
  pos_ += count;
  playing_ = pos_ < click_.size();
  elapsed_ += frames;
}

void TapWriter::push(std::span<const std::int16_t> samples, std::uint64_t time_ns) noexcept {
  // When the mark ring is full the samples still go in. written_ counts accepted samples alone, so
  // later marks stay aligned with what the reader gets.
  if (marks_.free() > 0) marks_.push_one(TapMark{written_, time_ns});
  written_ += samples_.push(samples);
}

std::pair<TapWriter, TapReader> tap(std::uint32_t rate) {
  auto [sw, sr] = spsc<std::int16_t>(static_cast<std::size_t>(rate) * 4);
  auto [mw, mr] = spsc<TapMark>(8192);
  return {TapWriter(std::move(sw), std::move(mw)), TapReader{std::move(sr), std::move(mr)}};
}

}  // namespace wj_media
