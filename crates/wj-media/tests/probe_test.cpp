#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "wj_media/probe.hpp"

using namespace wj_media;

TEST(Probe, ClickShapeAndSchedule) {
  auto state = std::make_shared<ProbeState>();
  Emitter loud(ProbeSettings{0.0, 100, 50}, 48000, state);
  EXPECT_EQ(loud.samples().size(), 144u);  // 3 ms
  float peak = 0;
  for (float x : loud.samples()) peak = std::max(peak, std::fabs(x));
  // Never louder than −6 dBFS, and close to it at the window's middle.
  EXPECT_LE(peak, 0.50119f);
  EXPECT_GT(peak, 0.45f);
  EXPECT_EQ(loud.period(), 300u * 48);  // 100 ms is raised to 300 ms
  EXPECT_EQ(loud.next_emission(), 50u * 48);

  Emitter quiet(ProbeSettings{-30.0, 500, 0}, 44100, state);
  EXPECT_EQ(quiet.samples().size(), 132u);  // 132.3 rounded
  EXPECT_EQ(quiet.period(), 500u * 44);

  // The onset lies in the rising half of the click.
  auto onset = click_onset(48000);
  EXPECT_GT(onset, 0u);
  EXPECT_LT(onset, 72u);
  EXPECT_EQ(onset, loud.onset());
}

TEST(Probe, ClickStartsAtTheFirstFrameOfItsBuffer) {
  auto state = std::make_shared<ProbeState>();
  Emitter e(ProbeSettings{-6.0, 300, 10}, 48000, state);  // first click after 480 frames
  const auto& click = e.samples();

  // Buffers of 256 stereo frames: the click is due inside the second one.
  std::vector<float> buf(512, 0.0f);
  e.mix(buf, 2, 1000);
  EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](float x) { return x == 0.0f; }));
  EXPECT_EQ(state->clicks.load(), 0u);
  e.mix(buf, 2, 2000);
  EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](float x) { return x == 0.0f; }));
  std::fill(buf.begin(), buf.end(), 0.0f);
  e.mix(buf, 2, 5'000'000);
  EXPECT_EQ(state->clicks.load(), 1u);
  EXPECT_EQ(state->last_onset_ns.load(), 5'000'000 + e.onset() * 1'000'000'000ull / 48000);
  for (std::size_t f = 0; f < 144; ++f) {
    EXPECT_EQ(buf[2 * f], click[f]);
    EXPECT_EQ(buf[2 * f + 1], click[f]);
  }
  EXPECT_EQ(buf[2 * 144], 0.0f);

  // Six channels: only the first two hear it; mono: only channel 0 exists. Sums are clamped.
  Emitter six(ProbeSettings{-6.0, 300, 0}, 48000, nullptr);
  std::vector<float> wide(6 * 100, 0.9f);
  six.mix(wide, 6, 0);
  for (std::size_t f = 0; f < 100; ++f) {
    for (std::size_t c = 0; c < 6; ++c) {
      float want = c < 2 ? std::clamp(0.9f + click[f], -1.0f, 1.0f) : 0.9f;
      EXPECT_EQ(wide[f * 6 + c], want) << f << " " << c;
    }
  }
  // The rest of the click goes into the next buffer.
  std::vector<float> next(6 * 100, 0.0f);
  six.mix(next, 6, 0);
  EXPECT_EQ(next[0], click[100]);
  EXPECT_EQ(next[6 * 44], 0.0f);
}

TEST(Probe, TapKeepsMarksWhenSamplesDoNotFit) {
  auto [w, r] = tap(8000);  // room for 32000 samples
  std::vector<std::int16_t> big(30000, 1), more(5000, 2);
  w.push(big, 10);
  w.push(more, 20);  // only 2000 fit
  EXPECT_EQ(w.written(), 32000u);
  w.push(more, 30);  // nothing fits, the mark is still kept
  EXPECT_EQ(w.written(), 32000u);
  ASSERT_EQ(r.marks.available(), 3u);
  std::vector<TapMark> m(3);
  r.marks.pop(m);
  EXPECT_EQ(m[0].position, 0u);
  EXPECT_EQ(m[1].position, 30000u);
  EXPECT_EQ(m[1].time_ns, 20u);
  EXPECT_EQ(m[2].position, 32000u);
  EXPECT_EQ(r.samples.available(), 32000u);
}
