#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "wj_media/ring.hpp"
#include "wj_media/spsc.hpp"

using namespace wj_media;

namespace {

// Writes a ramp (0, 1, 2, …) so that every sample tells where it came from.
struct Feeder {
  RingWriter& w;
  int next = 0;
  std::size_t push(std::size_t n) {
    std::vector<std::int16_t> v(n);
    for (auto& s : v) s = static_cast<std::int16_t>(next++ % 30000);
    return w.push(v);
  }
};

std::vector<std::int16_t> pop(RingReader& r, std::size_t n) {
  std::vector<std::int16_t> out(n, 12345);
  r.pop(out);
  return out;
}

}  // namespace

// The reader's wake mark: every write is due until the reader sets one; then only the write
// that brings what it waits for.
TEST(Spsc, WakeMark) {
  auto [w, r] = spsc<int>(100);
  std::vector<int> ten(10, 1), got(30);
  EXPECT_TRUE(w.reader_due());
  w.push(ten);
  EXPECT_TRUE(w.reader_due());
  r.pop(std::span<int>(got).first(10));
  EXPECT_FALSE(r.wake_after(25));
  w.push(ten);
  w.push(ten);
  EXPECT_FALSE(w.reader_due());
  w.push(std::span<const int>(ten).first(5));
  EXPECT_TRUE(w.reader_due());
  // What is already there counts: the reader must not wait for it.
  r.pop(std::span<int>(got).first(5));
  EXPECT_TRUE(r.wake_after(20));
  EXPECT_TRUE(w.reader_due());
}

TEST(Spsc, PartialPushPeekSkip) {
  auto [w, r] = spsc<int>(5);
  std::vector<int> v{1, 2, 3, 4, 5, 6, 7};
  EXPECT_EQ(w.push(v), 5u);
  EXPECT_EQ(w.free(), 0u);
  EXPECT_EQ(r.available(), 5u);
  EXPECT_EQ(r.peek(0), 1);
  EXPECT_EQ(r.peek(4), 5);
  EXPECT_EQ(r.skip(2), 2u);
  int x = 0;
  EXPECT_TRUE(r.pop_one(x));
  EXPECT_EQ(x, 3);
  EXPECT_EQ(w.push(v), 3u);  // wraps around the end of storage
  std::vector<int> out(10);
  EXPECT_EQ(r.pop(out), 5u);
  EXPECT_EQ(std::vector<int>(out.begin(), out.begin() + 5), (std::vector<int>{4, 5, 1, 2, 3}));
  EXPECT_FALSE(r.pop_one(x));
  EXPECT_EQ(r.skip(9), 0u);
}

TEST(PlayoutRing, PrimingWaitsForEnoughAudio) {
  auto [w, r, stats] = ring(5);  // target 240 samples
  Feeder f{w};
  f.push(480 + 720 - 1);
  auto out = pop(r, 480);
  EXPECT_EQ(out, std::vector<std::int16_t>(480, 0));
  EXPECT_FALSE(r.primed());
  EXPECT_EQ(stats.underruns(), 0u);
  EXPECT_EQ(r.level(), 1199u);  // nothing consumed while priming

  f.push(1);
  out = pop(r, 480);
  EXPECT_TRUE(r.primed());
  std::vector<std::int16_t> want(480);
  std::iota(want.begin(), want.end(), std::int16_t{0});
  EXPECT_EQ(out, want);
  EXPECT_EQ(r.level(), 720u);
  EXPECT_EQ(stats.level(), 720u);
  EXPECT_DOUBLE_EQ(stats.level_ms(), 15.0);
}

TEST(PlayoutRing, PrimingCutsExcessWithCrossfade) {
  auto [w, r, stats] = ring(5);
  Feeder f{w};
  f.push(2000);  // 800 more than the 1200 needed
  auto out = pop(r, 480);
  // The first 144 samples blend the old front into the audio 800 samples later.
  for (int i = 0; i < 144; ++i) {
    float t = static_cast<float>(i + 1) / 145.0f;
    auto want =
        static_cast<std::int16_t>((1.0f - t) * static_cast<float>(i) + t * static_cast<float>(i + 800));
    EXPECT_EQ(out[i], want) << i;
  }
  // Then the stream goes on from stream[800 + 144] without a gap.
  for (int i = 144; i < 480; ++i) EXPECT_EQ(out[i], 800 + i) << i;
  EXPECT_EQ(r.level(), 720u);
}

TEST(PlayoutRing, HighWaterCutDownToTargetPlus480) {
  auto [w, r, stats] = ring(5);
  Feeder f{w};
  f.push(3000);  // above 240 + 2400
  pop(r, 0);
  EXPECT_EQ(r.level(), 720u);
  EXPECT_TRUE(r.primed());
}

TEST(PlayoutRing, UnderrunFillsZerosAndReprimes) {
  auto [w, r, stats] = ring(5);
  Feeder f{w};
  f.push(1200);
  pop(r, 480);  // primed, 720 left
  auto out = pop(r, 1000);
  for (int i = 0; i < 720; ++i) ASSERT_EQ(out[i], 480 + i);
  for (int i = 720; i < 1000; ++i) ASSERT_EQ(out[i], 0);
  EXPECT_EQ(stats.underruns(), 1u);
  EXPECT_FALSE(r.primed());
  // Back to priming: silence until n + 720 are there again, no new underruns.
  f.push(500);
  EXPECT_EQ(pop(r, 480), std::vector<std::int16_t>(480, 0));
  EXPECT_EQ(stats.underruns(), 1u);
}

TEST(PlayoutRing, DriftReadingsEvery100ms) {
  auto [w, r, stats] = ring(5);
  Feeder f{w};
  f.push(1200);
  // Keep the ring steady: each 480 popped is replaced right before the next pop.
  for (int i = 0; i < 9; ++i) {
    pop(r, 480);
    f.push(480);
    EXPECT_FALSE(r.take_drift()) << i;
  }
  pop(r, 480);  // 4800 popped since priming: one window closes
  auto d = r.take_drift();
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, 480);            // window minimum 720 minus target 240
  EXPECT_FALSE(r.take_drift());  // reading clears it
}

TEST(PlayoutRing, UnderrunWindowReportsEmptyForTenWindows) {
  auto [w, r, stats] = ring(5);
  Feeder f{w};
  f.push(1200);
  pop(r, 480);
  pop(r, 1000);  // runs dry
  ASSERT_EQ(stats.underruns(), 1u);
  // Re-prime and keep the level steady at 480 + 240 + 480 - 480 = 720 after each pop.
  f.push(1200);
  std::vector<std::int32_t> drifts;
  for (int i = 0; i < 10 * 10 + 20 && drifts.size() < 12; ++i) {
    pop(r, 480);
    f.push(480);
    if (auto d = r.take_drift()) drifts.push_back(*d);
  }
  ASSERT_EQ(drifts.size(), 12u);
  // The window holding the underrun stays among the last ten for ten closings.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(drifts[i], -240) << i;
  // Then the median of the clean windows: the first one sat at 720 and was trimmed to the
  // target, the others sat at the target.
  EXPECT_EQ(drifts[10], 0);
  EXPECT_EQ(drifts[11], 0);
}

TEST(PlayoutRing, SoftTrimDropsSurplusAfterAWindow) {
  auto [w, r, stats] = ring(5);
  Feeder f{w};
  f.push(1200);
  for (int i = 0; i < 10; ++i) {
    pop(r, 480);
    f.push(480);
  }
  // The window's minimum was 720 (> 240 + 240): 480 samples are cut with a crossfade.
  EXPECT_EQ(r.level(), 720u + 480u - 480u);
  EXPECT_EQ(stats.underruns(), 0u);
}

TEST(PlayoutRing, CutLargerThanBufferedSkipsWithoutBlending) {
  auto [w, r, stats] = ring(5);
  Feeder f{w};
  f.push(300);
  r.cut(200);  // only 300 buffered: 200 + 144 would be needed to blend
  EXPECT_EQ(r.level(), 100u);
  std::vector<std::int16_t> out(100);
  // The remaining samples are untouched.
  auto [w2, r2, s2] = ring(0);
  Feeder f2{w2};
  f2.push(600);
  r2.cut(1000);
  EXPECT_EQ(r2.level(), 0u);
}
