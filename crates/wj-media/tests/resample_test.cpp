#include <gtest/gtest.h>

#include <chrono>

#include <numeric>

#include <fmt/format.h>

#include "signal.hpp"
#include "wj_media/resample.hpp"

using namespace wj_media;
using namespace wj_media::test;

TEST(StreamResampler, RatesOutsideRangeAreRefused) {
  struct Case {
    std::uint32_t in, out;
  } cases[] = {{7999, 48000}, {384001, 48000}, {48000, 7999}, {48000, 400000}, {0, 48000}};
  for (auto k : cases) {
    auto r = StreamResampler::create(k.in, k.out);
    ASSERT_FALSE(r);
    EXPECT_EQ(to_string(r.error()), fmt::format("ресемплер {} -> {} Гц: частота вне 8–384 кГц", k.in, k.out));
  }
  EXPECT_TRUE(StreamResampler::create(8000, 48000));
  EXPECT_TRUE(StreamResampler::create(384000, 48000));
}

TEST(StreamResampler, ChunkSizesFollowTheRateRatio) {
  struct Case {
    std::uint32_t in;
    std::size_t in_chunk, out_chunk;
  } cases[] = {{48000, 160, 160}, {44100, 147, 160}, {16000, 160, 480}, {96000, 160, 80}};
  for (auto k : cases) {
    auto r = StreamResampler::create(k.in, 48000);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->input_chunk(), k.in_chunk) << k.in;
    EXPECT_EQ(r->output_chunk(), k.out_chunk) << k.in;
  }
}

TEST(StreamResampler, PartialChunkWaitsForTheNextPush) {
  auto r = StreamResampler::create(44100, 48000);
  ASSERT_TRUE(r);
  std::vector<std::int16_t> out;
  std::vector<std::int16_t> in(146, 1000);
  r->push(in, out);
  EXPECT_TRUE(out.empty());
  r->push(std::vector<std::int16_t>(1, 1000), out);
  EXPECT_EQ(out.size(), 160u);
  r->push(std::vector<std::int16_t>(147 * 3 + 5, 0), out);
  EXPECT_EQ(out.size(), 160u * 4);
}

TEST(StreamResampler, KeepsContentAndLevel) {
  for (std::uint32_t rate : {44100u, 16000u, 96000u}) {
    auto r = StreamResampler::create(rate, 48000);
    ASSERT_TRUE(r);
    auto in = chord(rate, rate);  // one second
    std::vector<std::int16_t> out;
    r->push(in, out);
    auto ideal = chord(48000, 48000);
    // Every whole chunk came out, so the length is exact.
    EXPECT_EQ(out.size(), in.size() / r->input_chunk() * r->output_chunk());
    auto m = best_lag(ideal, out, 2000, 24000);
    EXPECT_GT(m.corr, 0.999) << rate;
    auto got = std::span<const std::int16_t>(out).subspan(m.lag, 24000);
    EXPECT_NEAR(db(rms(got) / rms(std::span<const std::int16_t>(ideal).first(24000))), 0.0, 0.1) << rate;
  }
}

// Rates that share no factor with 48000 would make a chunk of a whole second (slow to build, a
// second of delay): the chunk stays short and the output keeps the exact rate. (How long building
// takes is a figure of bench_media_resample.)
TEST(StreamResampler, OddRatesKeepShortChunksAndTheExactRate) {
  for (std::uint32_t rate : {47999u, 44101u}) {
    auto r = StreamResampler::create(rate, 48000);
    ASSERT_TRUE(r) << rate;
    EXPECT_LE(r->input_chunk(), rate / 50) << rate;
    auto in = chord(rate, rate * 2);  // two seconds
    std::vector<std::int16_t> out;
    r->push(in, out);
    // Whole chunks only: within one chunk of two seconds at 48 kHz.
    EXPECT_NEAR(double(out.size()), 96000.0, double(r->output_chunk()) + 1) << rate;
    auto ideal = chord(48000, 48000);
    auto m = best_lag(ideal, out, 2000, 24000);
    EXPECT_GT(m.corr, 0.999) << rate;
  }
}

TEST(DriftResampler, ChunksRatiosAndRangeCheck) {
  auto a = DriftResampler::create(48000, 44100);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->chunk(), 44u);
  EXPECT_DOUBLE_EQ(a->base_ratio(), 44100.0 / 48000.0);
  EXPECT_EQ(a->staging_len(), static_cast<std::size_t>(std::ceil(44 / (0.91875 / 1.004))) + 146);
  auto b = DriftResampler::create(48000, 48000);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->chunk(), 48u);
  EXPECT_DOUBLE_EQ(b->ratio(), 1.0);
  auto c = DriftResampler::create(48000, 400000);
  ASSERT_FALSE(c);
  EXPECT_EQ(to_string(c.error()), "ресемплер 48000 -> 400000 Гц: частота вне 8–384 кГц");
}

TEST(DriftResampler, ConsumesInputAtTheRatio) {
  auto r = DriftResampler::create(48000, 44100);
  ASSERT_TRUE(r);
  std::vector<std::int16_t> in(r->staging_len(), 0);
  std::size_t used = 0;
  for (int i = 0; i < 1000; ++i) {
    std::size_t need = r->input_frames_next();
    used += need;
    auto out = r->process(std::span<const std::int16_t>(in).first(need));
    ASSERT_EQ(out.size(), 44u);
  }
  // 1000 chunks of 44 samples at 44.1 kHz are one second of 48 kHz input.
  EXPECT_NEAR(static_cast<double>(used), 48000.0 * 44000.0 / 44100.0, 2.0);
}

TEST(DriftResampler, SteeringFromRingMeasurements) {
  auto r = DriftResampler::create(48000, 48000);
  ASSERT_TRUE(r);
  std::vector<std::int16_t> in(r->staging_len(), 0);
  auto run = [&](int chunks) {
    for (int i = 0; i < chunks; ++i)
      r->process(std::span<const std::int16_t>(in).first(r->input_frames_next()));
  };
  // No drift: the ratio never moves.
  r->steer(0);
  run(200);
  EXPECT_DOUBLE_EQ(r->ratio(), 1.0);
  EXPECT_EQ(r->correction_ppm(), 0.0);

  // An empty ring with a 5 ms target: +19.2 integral, 2419.2 wanted, clamped to 2000.
  r->steer(-240);
  EXPECT_NEAR(r->integral_ppm(), 19.2, 1e-9);
  EXPECT_DOUBLE_EQ(r->target_ppm(), 2000.0);
  EXPECT_DOUBLE_EQ(r->ramp_step(), 2.0);  // 2000 ppm per second at 1000 chunks per second
  run(100);
  EXPECT_NEAR(r->correction_ppm(), 200.0, 1e-9);
  EXPECT_NEAR(r->ratio(), 1.0002, 1e-12);
  run(900);
  EXPECT_NEAR(r->correction_ppm(), 2000.0, 1e-9);
  run(100);
  EXPECT_NEAR(r->correction_ppm(), 2000.0, 1e-9);  // holds at the target

  // A full ring pulls the other way; a small reading is reached within 100 ms.
  r->steer(20);
  EXPECT_NEAR(r->target_ppm(), 19.2 - 4.0 - 80.0, 1e-9);
}

// The playback pump reports the converter's delay as half a chunk plus half the sinc filter; what
// the converter holds back must stay within that at the usual device rates (taking a rate far
// down widens the filter beyond it). A click fed in comes out that many output samples later at
// most.
TEST(DriftResampler, HoldsBackNoMoreThanItsReportedDelay) {
  for (std::uint32_t rate : {48000u, 44100u, 96000u}) {
    auto r = DriftResampler::create(48000, rate);
    ASSERT_TRUE(r);
    const double ratio = r->base_ratio();
    const double reported =
        static_cast<double>(r->chunk()) / 2 + std::floor(ratio * DriftResampler::kSincLen / 2);
    const std::size_t click = 4800;  // 100 ms in
    std::vector<std::int16_t> out;
    std::size_t at = 0;
    while (out.size() < static_cast<std::size_t>(rate) / 4) {
      std::vector<std::int16_t> in(r->input_frames_next(), 0);
      for (std::size_t i = 0; i < in.size(); ++i)
        if (at + i == click) in[i] = 30000;
      at += in.size();
      auto chunk = r->process(in);
      out.insert(out.end(), chunk.begin(), chunk.end());
    }
    auto peak =
        std::max_element(out.begin(), out.end(), [](auto a, auto b) { return std::abs(a) < std::abs(b); });
    ASSERT_GT(std::abs(*peak), 5000) << rate;
    const double late = static_cast<double>(peak - out.begin()) - static_cast<double>(click) * ratio;
    EXPECT_GE(late, 0.0) << rate;
    EXPECT_LE(late, reported) << rate << " Hz: the click comes out " << late << " samples late";
  }
}

TEST(DriftResampler, KeepsContentAndLevel) {
  auto r = DriftResampler::create(48000, 44100);
  ASSERT_TRUE(r);
  auto in = chord(48000, 96000);
  std::vector<std::int16_t> out;
  std::size_t at = 0;
  while (at + r->input_frames_next() <= in.size()) {
    auto need = r->input_frames_next();
    auto chunk = r->process(std::span<const std::int16_t>(in).subspan(at, need));
    out.insert(out.end(), chunk.begin(), chunk.end());
    at += need;
  }
  auto ideal = chord(44100, 88200);
  auto m = best_lag(ideal, out, 2000, 44100);
  EXPECT_GT(m.corr, 0.995);  // the best whole-sample lag is up to half a sample off
  EXPECT_NEAR(db(rms(std::span<const std::int16_t>(out).subspan(m.lag, 44100)) /
                 rms(std::span<const std::int16_t>(ideal).first(44100))),
              0.0, 0.1);
}

TEST(Conversions, RoundAndClamp) {
  struct Case {
    float x;
    std::int16_t want;
  } cases[] = {{0.0f, 0},       {1.0f, 32767},        {-1.0f, -32768},        {2.0f, 32767},
               {-2.0f, -32768}, {0.5f / 32768.0f, 1}, {-0.5f / 32768.0f, -1}, {1.49f / 32768.0f, 1}};
  for (auto k : cases) EXPECT_EQ(f32_to_i16_round(k.x), k.want) << k.x;
  EXPECT_EQ(i16_to_f32(-32768), -1.0f);
}
