#pragma once
// Signal helpers for the media tests: tones, best-lag correlation and levels.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <span>
#include <vector>

namespace wj_media::test {

inline std::vector<std::int16_t> tone(double freq, std::uint32_t rate, std::size_t n, double amp = 0.5) {
  std::vector<std::int16_t> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    v[i] = static_cast<std::int16_t>(
        std::lround(amp * 32767.0 * std::sin(2 * std::numbers::pi * freq * i / rate)));
  }
  return v;
}

// A sum of tones that does not repeat within a second: a lag search cannot lock onto the
// wrong period. Kept below 1 kHz so that a rate correction of a few hundred ppm within a
// compared piece costs little correlation.
inline std::vector<std::int16_t> chord(std::uint32_t rate, std::size_t n) {
  std::vector<std::int16_t> v(n);
  const double f[] = {181.0, 287.0, 431.0, 613.0, 877.0};
  for (std::size_t i = 0; i < n; ++i) {
    double s = 0;
    for (double x : f) s += std::sin(2 * std::numbers::pi * x * i / rate);
    v[i] = static_cast<std::int16_t>(std::lround(0.12 * 32767.0 * s));
  }
  return v;
}

inline double rms(std::span<const std::int16_t> v) {
  if (v.empty()) return 0;
  double s = 0;
  for (auto x : v) s += double(x) * x;
  return std::sqrt(s / v.size());
}

inline double db(double ratio) {
  return 20 * std::log10(ratio);
}

inline double correlation(std::span<const std::int16_t> a, std::span<const std::int16_t> b) {
  std::size_t n = std::min(a.size(), b.size());
  double ab = 0, aa = 0, bb = 0;
  for (std::size_t i = 0; i < n; ++i) {
    ab += double(a[i]) * b[i];
    aa += double(a[i]) * a[i];
    bb += double(b[i]) * b[i];
  }
  return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0;
}

struct Match {
  std::size_t lag = 0;
  double corr = 0;
};

// The lag of `got` (0 … max_lag) at which a window of `want` correlates best.
inline Match best_lag(std::span<const std::int16_t> want, std::span<const std::int16_t> got,
                      std::size_t max_lag, std::size_t window) {
  Match best;
  for (std::size_t lag = 0; lag <= max_lag && lag + window <= got.size(); ++lag) {
    double c = correlation(want.subspan(0, std::min(window, want.size())), got.subspan(lag, window));
    if (c > best.corr) best = {lag, c};
  }
  return best;
}

}  // namespace wj_media::test
