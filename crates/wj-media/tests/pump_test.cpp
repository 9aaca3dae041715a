#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "park_util.hpp"
#include "signal.hpp"
#include "wj_media/io.hpp"
#include "wj_media/pump.hpp"

using namespace wj_media;
using namespace std::chrono_literals;

namespace {

std::vector<std::int16_t> drain(SampleReader& r) {
  std::vector<std::int16_t> v(r.available());
  r.pop(v);
  return v;
}

std::vector<TapMark> marks(TapReader& t) {
  std::vector<TapMark> v(t.marks.available());
  t.marks.pop(v);
  return v;
}

}  // namespace

TEST(InPump, TakesChannelZeroInChunksAndWakesTheSender) {
  auto [w, r] = spsc<std::int16_t>(16384);
  auto stats = std::make_shared<IoStats>();
  auto [tw, tr] = tap(48000);
  InPump pump(std::move(w), current_thread(), stats, std::move(tw));

  // 4096 stereo frames: channel 0 counts up, channel 1 is loud noise that must not leak in.
  std::vector<float> buf(4096 * 2);
  for (std::size_t f = 0; f < 4096; ++f) {
    buf[2 * f] = static_cast<float>(f % 100) / 100.0f;
    buf[2 * f + 1] = 0.9f;
  }
  buf[0] = 1.5f;
  buf[2] = -1.5f;
  pump.push_f32(buf, 2, 1'000'000, 48000);

  auto got = drain(r);
  ASSERT_EQ(got.size(), 4096u);
  EXPECT_EQ(got[0], 32767);
  EXPECT_EQ(got[1], -32767);
  EXPECT_EQ(got[50], static_cast<std::int16_t>(0.5f * 32767.0f));
  EXPECT_EQ(got[199], static_cast<std::int16_t>(0.99f * 32767.0f));
  EXPECT_EQ(stats->overflow.load(), 0u);

  // Four chunks of 1024 frames, each 1024 × 10⁹ / 48000 ns after the one before.
  auto m = marks(tr);
  ASSERT_EQ(m.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(m[i].position, i * 1024);
    EXPECT_EQ(m[i].time_ns, 1'000'000 + i * (1024ull * 1'000'000'000ull / 48000));
  }

  // The sender was woken: its next park returns at once.
  EXPECT_TRUE(test::park_ends_by_itself()) << "the pump did not wake the sender";
}

TEST(InPump, FullRingCountsOverflow) {
  auto [w, r] = spsc<std::int16_t>(100);
  std::vector<std::int16_t> fill(90, 7);
  w.push(fill);
  auto stats = std::make_shared<IoStats>();
  InPump pump(std::move(w), Thread{}, stats, std::nullopt);
  std::vector<std::int16_t> chunk(64, 1);
  pump.push_i16(chunk, 0);
  EXPECT_EQ(stats->overflow.load(), 54u);
  EXPECT_EQ(r.available(), 100u);
  std::vector<float> f(64, 0.1f);
  pump.push_f32(f, 1, 0, 48000);
  EXPECT_EQ(stats->overflow.load(), 54u + 64u);
}

TEST(OutPump, FillsEveryChannelLayout) {
  struct Case {
    std::size_t channels;
  } cases[] = {{1}, {2}, {6}};
  for (auto k : cases) {
    auto [w, r, stats] = ring(5);
    auto pump = OutPump::create(std::move(r), 48000, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(pump);
    // An empty ring plays silence, never stale data.
    std::vector<float> buf(256 * k.channels, 0.77f);
    pump->fill_f32(buf, k.channels, 0);
    EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](float x) { return x == 0.0f; }));

    std::vector<std::int16_t> dc(256, 8192);
    for (int i = 0; i < 20; ++i) {
      w.push(dc);
      pump->fill_f32(buf, k.channels, 0);
    }
    ASSERT_EQ(stats.underruns(), 0u);
    for (std::size_t f = 0; f < 256; ++f) {
      const float* frame = buf.data() + f * k.channels;
      EXPECT_NEAR(frame[0], 0.25f, 0.002f);
      if (k.channels >= 2) {
        EXPECT_EQ(frame[1], frame[0]);
      }
      for (std::size_t c = 2; c < k.channels; ++c) EXPECT_EQ(frame[c], 0.0f);
    }
  }
}

TEST(OutPump, DelayFarEndAndTap) {
  auto [w, r, stats] = ring(5);
  auto [fw, fr] = spsc<std::int16_t>(100000);
  auto [tw, tr] = tap(48000);
  auto pump = OutPump::create(std::move(r), 48000, std::move(fw), std::move(tw), std::nullopt);
  ASSERT_TRUE(pump);
  EXPECT_EQ(pump->delay_ns(), 1833333u);
  EXPECT_NEAR(pump->delay_ms(), 88.0 / 48.0, 1e-12);

  auto src = test::chord(48000, 48000);
  w.push(src);
  std::vector<float> buf(480);
  for (int i = 0; i < 50; ++i) pump->fill_f32(buf, 1, 0);
  // The far end got exactly what was popped from the ring, as did the tap.
  auto far = drain(fr);
  std::vector<std::int16_t> tapped(tr.samples.available());
  tr.samples.pop(tapped);
  EXPECT_EQ(far, tapped);
  EXPECT_GE(far.size(), 50u * 480u);
  auto m = marks(tr);
  ASSERT_FALSE(m.empty());
  EXPECT_GE(m[0].time_ns, pump->delay_ns());
}

TEST(OutPump, RefusesAnUnusableRate) {
  auto [w, r, stats] = ring(5);
  auto pump = OutPump::create(std::move(r), 1000, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(pump);
  EXPECT_EQ(pump.error(), "ресемплер 48000 -> 1000 Гц: частота вне 8–384 кГц");
}

// The mixer writes 10 ms steps on a clock that runs off by `ppm`; the device pulls 64-frame
// blocks on its own clock. The ring's drift readings must steer the resampler so that the ring
// stays near its target without running dry.
TEST(DriftLoop, KeepsTheRingNearItsTarget) {
  struct Case {
    std::uint32_t rate;
    double ppm;
  } cases[] = {{48000, 300}, {48000, -300}, {44100, 800}, {44100, -150}};
  for (auto k : cases) {
    auto [w, r, stats] = ring(5);
    auto pump = OutPump::create(std::move(r), k.rate, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(pump);
    auto src = test::tone(440, 48000, 480, 0.3);
    const double step_ns = 1e7 / (1 + k.ppm * 1e-6);
    const double block_ns = 64 * 1e9 / k.rate;
    std::vector<float> buf(64);
    double t_mix = 0, t_dev = 0;
    std::uint64_t underruns_at_settle = 0;
    std::uint64_t lo = UINT64_MAX, hi = 0;
    const double settle = 20e9, end = 60e9;
    bool settled = false;
    double corr_sum = 0;
    std::uint64_t corr_n = 0;
    while (t_dev < end) {
      if (t_mix <= t_dev) {
        w.push(src);
        t_mix += step_ns;
      } else {
        pump->fill_f32(buf, 1, 0);
        t_dev += block_ns;
        if (t_dev >= settle) {
          if (!settled) underruns_at_settle = stats.underruns();
          settled = true;
          lo = std::min(lo, stats.level());
          hi = std::max(hi, stats.level());
          corr_sum += pump->resampler().correction_ppm();
          corr_n += 1;
        }
      }
    }
    SCOPED_TRACE(fmt::format("{} Hz, {} ppm", k.rate, k.ppm));
    EXPECT_EQ(stats.underruns(), underruns_at_settle);
    // Steps of 480 land on a ring read in small blocks: the level swings by one step above a
    // floor that sits near the 240-sample target.
    EXPECT_GE(lo, 120u);
    EXPECT_LE(lo, 360u);
    EXPECT_LE(hi, 240u + 480u + 240u);
    // The correction swings around the clock difference; on average it cancels it.
    EXPECT_NEAR(corr_sum / static_cast<double>(corr_n), -k.ppm, 30.0);
  }
}

// What the mixer writes waits in the ring about its target, then goes through the converter and
// the pump's queue: a click reaches the device within the target, the converter's reported delay
// and 2 ms (the steering swings the ring by about a millisecond, the queue holds up to a chunk),
// on simulated clocks that drift apart.
TEST(DriftLoop, AClickWaitsTheTargetAndTheConverterNoMore) {
  struct Case {
    std::uint32_t rate;
    double ppm;
  } cases[] = {{48000, 0}, {48000, 200}, {44100, -200}};
  for (auto k : cases) {
    auto [w, r, stats] = ring(5);
    auto pump = OutPump::create(std::move(r), k.rate, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(pump);
    const double step_ns = 1e7 / (1 + k.ppm * 1e-6);
    const double block_ns = 64 * 1e9 / k.rate;
    const double bound_ms = 5.0 + pump->delay_ms() + 2.0;
    std::vector<float> buf(64);
    std::vector<std::int16_t> step(480, 0);
    double t_mix = 0, t_dev = 0;
    double click_at = -1;  // none
    std::vector<double> waits;
    std::uint64_t steps = 0;
    while (t_dev < 40e9) {
      if (t_mix <= t_dev) {
        // A click every 300 ms once the ring has settled.
        bool click = t_mix > 20e9 && steps % 30 == 0;
        step[0] = click ? 20000 : 0;
        w.push(step);
        if (click) click_at = t_mix;
        t_mix += step_ns;
        ++steps;
      } else {
        pump->fill_f32(buf, 1, 0);
        for (std::size_t i = 0; i < buf.size() && click_at >= 0; ++i) {
          if (std::abs(buf[i]) < 0.3f) continue;
          waits.push_back((t_dev + static_cast<double>(i) * 1e9 / k.rate - click_at) / 1e6);
          click_at = -1;
        }
        t_dev += block_ns;
      }
    }
    SCOPED_TRACE(fmt::format("{} Hz, {} ppm", k.rate, k.ppm));
    ASSERT_GE(waits.size(), 60u);
    for (double ms : waits) EXPECT_LE(ms, bound_ms) << "a click waited " << ms << " ms";
  }
}
