// The judge of the voice tests' tone bursts, on recordings made up here: it must let through what a
// jitter buffer does to a stream and catch what a broken one does.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>

#include "bursts.hpp"

using namespace wj_media::test;

namespace {

// Builds recordings from the burst pattern, alters each in one way and checks the verdict of
// judge_bursts on it. Each row of the table makes its own samples, usually with arriving() and
// with each_burst() to find the bursts to edit, and states whether the report must hold. All rows
// are judged over the same stretch, so a fault has to fall inside it to count.
constexpr std::size_t kSec = 48000;

// The pattern as it would arrive: `delay` of silence first, then `seconds` of bursts.
std::vector<std::int16_t> arriving(double seconds, std::size_t delay = 59259) {
  auto p = burst_pattern(seconds);
  // The default delay is 246 of the judge's 240-sample hops plus 219 samples, so the bursts do not
  // line up with its hops.
  std::vector<std::int16_t> out(delay, 0);
  out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Applies `f` to each burst of `v` (found as stretches of sound) with its number.
void each_burst(std::vector<std::int16_t>& v, const std::function<void(std::vector<std::int16_t>&, std::size_t,
                                                                      std::size_t, int)>& f) {
  std::size_t i = 0;
  int k = 0;
  while (i < v.size()) {
    // A burst opens with sin(0) = 0, so a lone zero followed by sound already belongs to it; only
    // two zeros in a row are skipped.
    if (v[i] == 0 && (i + 1 >= v.size() || v[i + 1] == 0)) {
      ++i;
      continue;
    }
    std::size_t j = i;
    // 100 zeros in a row end a burst: a zero crossing inside it is bridged, while the shortest
    // gap, 1200 samples, is not.
    std::size_t quiet = 0;
    while (j < v.size() && quiet < 100) quiet = v[j++] == 0 ? quiet + 1 : 0;
    const std::size_t end = j - quiet;
    f(v, i, end, k++);
    i = std::max(end, i + 1);
  }
}

struct Case {
  const char* name;
  std::function<std::vector<std::int16_t>()> make;
  bool holds;
};

}  // namespace

// The stretch of 168000 samples expects 168000 / 4800 - 1 = 34 bursts, so a report holds with 31
// to 38 found and at most 3 wrong signals.
TEST(BurstJudge, PassesWhatAJitterBufferDoesAndCatchesFaults) {
  const Case cases[] = {
      {"as sent, late", [] { return arriving(8); }, true},
      {"time compressed: a 2.5 ms piece cut from every burst, gaps 2.5 ms shorter",
       [] {
         auto v = arriving(8);
         std::vector<std::int16_t> out;
         std::size_t last = 0;
         each_burst(v, [&](auto& s, std::size_t a, std::size_t b, int) {
           out.insert(out.end(), s.begin() + last, s.begin() + a);
           // With the 120 samples cut from the burst, the mean period falls from 4800 to 4560, so
           // about 5 % more bursts fit the stretch, under the 10 % that holds() allows.
           if (out.size() > 120) out.resize(out.size() - 120);
           const std::size_t cut = a + (b - a) / 2;
           out.insert(out.end(), s.begin() + a, s.begin() + cut);
           out.insert(out.end(), s.begin() + cut + 120, s.begin() + b);
           last = b;
         });
         out.insert(out.end(), v.begin() + last, v.end());
         return out;
       },
       true},
      {"time stretched: a 2.5 ms piece repeated in every burst",
       [] {
         auto v = arriving(8);
         std::vector<std::int16_t> out;
         std::size_t last = 0;
         each_burst(v, [&](auto& s, std::size_t a, std::size_t b, int) {
           const std::size_t at = a + (b - a) / 3;
           out.insert(out.end(), s.begin() + last, s.begin() + at);
           out.insert(out.end(), s.begin() + at - 120, s.begin() + at);
           // The rest of this burst is copied by the next call, or by the insert after the loop.
           last = at;
         });
         out.insert(out.end(), v.begin() + last, v.end());
         return out;
       },
       true},
      {"a lost packet concealed in every fifth burst",
       [] {
         auto v = arriving(8);
         // Samples 480 to 959 are read and 960 to 1919 written, so the source stays intact, and so
         // does the first 20 ms, which is_chirp can match.
         each_burst(v, [](auto& s, std::size_t a, std::size_t, int k) {
           if (k % 5 != 2) return;
           // 20 ms made of the 10 ms before, fading.
           for (std::size_t i = 0; i < 960; ++i)
             s[a + 960 + i] = static_cast<std::int16_t>(s[a + 480 + i % 480] * (1.0 - i / 1920.0));
         });
         return v;
       },
       true},
      {"1.5 dB quieter", [] {
         auto v = arriving(8);
         // 20 log10(0.84) is -1.5 dB, inside the tolerance of 3 dB.
         for (auto& x : v) x = static_cast<std::int16_t>(x * 0.84);
         return v;
       },
       true},
      {"silence", [] { return std::vector<std::int16_t>(9 * kSec, 0); }, false},
      {"no flow after the first half of the stretch judged",
       [] {
         auto v = arriving(8);
         std::fill(v.begin() + static_cast<std::ptrdiff_t>(kSec * 13 / 4), v.end(), 0);
         return v;
       },
       false},
      {"no flow for the last half second",
       [] {
         auto v = arriving(8);
         // Five of the 34 bursts go, and the 29 left are under the 31 needed.
         std::fill(v.begin() + static_cast<std::ptrdiff_t>(kSec * 9 / 2), v.end(), 0);
         return v;
       },
       false},
      {"every other burst lost",
       [] {
         auto v = arriving(8);
         each_burst(v, [](auto& s, std::size_t a, std::size_t b, int k) {
           if (k % 2) std::fill(s.begin() + a, s.begin() + b, 0);
         });
         return v;
       },
       false},
      {"6 dB quieter", [] {
         auto v = arriving(8);
         for (auto& x : v) x = static_cast<std::int16_t>(x / 2);
         return v;
       },
       false},
      {"another tone in the same bursts",
       [] {
         auto v = arriving(8);
         // 300 Hz lies below the chirps' lowest frequency, 600 Hz; level and length match, so only
         // the correlation can reject it.
         each_burst(v, [](auto& s, std::size_t a, std::size_t b, int) {
           for (std::size_t i = a; i < b; ++i)
             s[i] = static_cast<std::int16_t>(Bursts::kAmp * std::sin(2 * std::numbers::pi * 300 * i / 48000.0));
         });
         return v;
       },
       false},
      {"noise in the same bursts",
       [] {
         auto v = arriving(8);
         // Kept across bursts and started from a fixed value, so the noise differs between bursts
         // but not between runs.
         std::uint32_t x = 1;
         each_burst(v, [&](auto& s, std::size_t a, std::size_t b, int) {
           for (std::size_t i = a; i < b; ++i) {
             x = x * 1664525u + 1013904223u;
             s[i] = static_cast<std::int16_t>((static_cast<int>(x >> 16) % 29000) - 14500);
           }
         });
         return v;
       },
       false},
      {"a steady tone",
       [] {
         // Every hop is loud, so the judge sees one stretch running over both edges, skips it as
         // cut and finds no burst.
         std::vector<std::int16_t> v(9 * kSec);
         for (std::size_t i = 0; i < v.size(); ++i)
           v[i] = static_cast<std::int16_t>(Bursts::kAmp * std::sin(2 * std::numbers::pi * 800 * i / 48000.0));
         return v;
       },
       false},
  };
  for (const auto& c : cases) {
    const auto v = c.make();
    // Judged from 1.5 s in to the end of the fifth second, as a test judges a stretch it chose.
    const auto r = judge_bursts(v, kSec * 3 / 2, kSec * 5);
    EXPECT_EQ(r.holds(), c.holds) << c.name << ": " << r.text();
  }
}
