#pragma once
// The tone-burst pattern the voice tests send, and its judge: each burst of a recording is found on
// its own, so that what the jitter buffer legitimately does (stretching time, concealing a lost
// packet) costs at most the bursts it touched, while silence, no flow or another signal fail.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace wj_media::test {

// 50 ms bursts of a chirp falling by 300 Hz, starting 70 Hz higher with each burst over a cycle of
// seven, with gaps of 25 to 75 ms over a cycle of five: 10 bursts a second on average.
struct Bursts {
  static constexpr std::uint32_t kRate = 48000;
  static constexpr std::size_t kOn = 2400;
  static constexpr std::size_t kMeanPeriod = 4800;
  static constexpr double kAmp = 12000;
  static constexpr int kVariants = 7;
  static std::size_t gap(int k) { return 1200 + 600 * static_cast<std::size_t>(k % 5); }
  static double sample(int variant, std::size_t i) {
    const double t = double(i) / kRate;
    // The phase of a chirp is the integral of its frequency.
    const double f0 = 900 + 70 * variant;
    return kAmp * std::sin(2 * std::numbers::pi * (f0 * t - 3000 * t * t));
  }
  // The level of a whole burst, in dBFS.
  static double level_db() { return 20 * std::log10(kAmp / std::sqrt(2.0) / 32768); }
};

inline std::vector<std::int16_t> burst_pattern(double seconds) {
  std::vector<std::int16_t> out(static_cast<std::size_t>(seconds * Bursts::kRate));
  std::size_t i = 0;
  for (int k = 0; i < out.size(); ++k) {
    for (std::size_t n = 0; n < Bursts::kOn && i < out.size(); ++n, ++i)
      out[i] = static_cast<std::int16_t>(std::lround(Bursts::sample(k % Bursts::kVariants, n)));
    i += Bursts::gap(k);
  }
  return out;
}

struct BurstReport {
  std::size_t expected = 0;      // bursts the source sent in a stretch as long as the one judged
  std::size_t found = 0;         // heard as the pattern's chirp at the pattern's level
  std::size_t wrong_level = 0;   // the chirp, but louder or quieter
  std::size_t wrong_signal = 0;  // something as loud and as long, but not the chirp
  std::size_t not_bursts = 0;    // sound too short or too long to be a burst
  double worst_level_db = 0;     // the found burst furthest from the pattern's level, off by this

  // Nearly all bursts came, as themselves, at their level, and hardly any other sound as long and as
  // loud did. (Pieces of bursts cut by a dropout are not counted against it.)
  bool holds(double share = 0.9) const {
    // A jitter buffer that catches up plays a few per cent more of the pattern in the same time.
    return expected > 0 && double(found) >= share * double(expected) &&
           double(found) <= 1.1 * double(expected) + 1 && wrong_signal <= expected / 10;
  }
  std::string text() const {
    return fmt::format("{} of {} bursts found; wrong level {}, wrong signal {}, not bursts {}; worst level off {:.1f} dB",
                       found, expected, wrong_level, wrong_signal, not_bursts, worst_level_db);
  }
};

namespace detail {

inline double rms(std::span<const std::int16_t> v) {
  double s = 0;
  for (auto x : v) s += double(x) * x;
  return v.empty() ? 0 : std::sqrt(s / double(v.size()));
}

inline double dbfs(double rms) {
  return 20 * std::log10(rms / 32768 + 1e-9);
}

// Whether the sound starting near `at` is the chirp: a 20 ms piece of a burst of any variant (from
// its start, middle or end) correlates with `got` by at least `enough` (normalised) within ±`slack`
// samples of where that piece would be. A piece is short enough to fall between the cuts and repeats
// with which a jitter buffer stretches time or hides a lost packet.
inline bool is_chirp(std::span<const std::int16_t> got, std::size_t at, std::size_t slack, double enough) {
  static constexpr std::size_t kPiece = 960;
  static constexpr std::size_t kOffsets[] = {0, 720, 1440};
  struct Ref {
    std::vector<double> s;
    double energy = 0;
  };
  static const std::vector<Ref> refs = [] {
    std::vector<Ref> r;
    for (int v = 0; v < Bursts::kVariants; ++v) {
      for (std::size_t off : kOffsets) {
        Ref ref;
        for (std::size_t i = 0; i < kPiece; ++i) {
          ref.s.push_back(Bursts::sample(v, off + i));
          ref.energy += ref.s.back() * ref.s.back();
        }
        r.push_back(std::move(ref));
      }
    }
    return r;
  }();
  // Every other lag: half a sample of misalignment at 1.3 kHz costs under 2 % of the correlation.
  for (std::size_t k = 0; k < refs.size(); ++k) {
    const std::size_t centre = at + kOffsets[k % std::size(kOffsets)];
    const std::size_t lo = centre > slack ? centre - slack : 0;
    double gg = -1;  // the energy of got's piece at `start`, kept up to date as it moves
    for (std::size_t start = lo; start <= centre + slack && start + kPiece <= got.size(); start += 2) {
      if (gg < 0) {
        gg = 0;
        for (std::size_t i = 0; i < kPiece; ++i) gg += double(got[start + i]) * got[start + i];
      }
      double gr = 0;
      for (std::size_t i = 0; i < kPiece; ++i) gr += refs[k].s[i] * got[start + i];
      if (gg > 0 && gr / std::sqrt(gg * refs[k].energy) >= enough) return true;
      for (std::size_t i = 0; i < 2 && start + kPiece + i < got.size(); ++i)
        gg += double(got[start + kPiece + i]) * got[start + kPiece + i] - double(got[start + i]) * got[start + i];
    }
  }
  return false;
}

}  // namespace detail

// Judges `got` (48 kHz mono) from sample `from` to sample `to`: a stretch of sound above a level
// 20 dB under the pattern's, between 25 and 90 ms long, is a burst when it is the chirp (a piece of
// it correlates by at least `min_match`, see is_chirp) at the pattern's level within
// `level_tolerance_db`.
inline BurstReport judge_bursts(std::span<const std::int16_t> got, std::size_t from, std::size_t to,
                                double level_tolerance_db = 3.0, double min_match = 0.7) {
  constexpr std::size_t kHop = 240;  // 5 ms
  BurstReport r;
  to = std::min(to, got.size());
  if (from >= to) return r;
  // Less the one the edges of the stretch cut, which is not judged.
  r.expected = std::max<std::size_t>((to - from) / Bursts::kMeanPeriod, 1) - 1;
  const double threshold = Bursts::level_db() - 20;
  std::vector<bool> loud;
  for (std::size_t at = from; at + kHop <= to; at += kHop)
    loud.push_back(detail::dbfs(detail::rms(got.subspan(at, kHop))) > threshold);
  // Stretches of loud hops, bridging holes of one hop.
  std::size_t i = 0;
  while (i < loud.size()) {
    if (!loud[i]) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < loud.size() && (loud[j] || (j + 1 < loud.size() && loud[j + 1]))) ++j;
    const std::size_t start = from + i * kHop, len = (j - i) * kHop;
    const bool cut = i == 0 || j == loud.size();  // runs over an edge of the stretch judged
    i = j;
    if (cut) continue;
    if (len < 5 * kHop || len > 18 * kHop) {
      ++r.not_bursts;
      continue;
    }
    if (!detail::is_chirp(got, start, kHop, min_match)) {
      ++r.wrong_signal;
      continue;
    }
    // The level of the burst's middle, clear of its edges.
    const double level =
        detail::dbfs(detail::rms(got.subspan(start + kHop, std::min<std::size_t>(len, Bursts::kOn) - 2 * kHop)));
    const double off = level - Bursts::level_db();
    if (std::abs(off) > level_tolerance_db) {
      ++r.wrong_level;
      continue;
    }
    ++r.found;
    if (std::abs(off) > std::abs(r.worst_level_db)) r.worst_level_db = off;
  }
  return r;
}

}  // namespace wj_media::test
