// The audio callbacks' path per 10 ms block: the mixer's step into the playout ring, the playback
// pump filling a stereo device buffer through the drift-steered converter with the far-end copy,
// and the capture pump taking a device buffer into the capture ring. "x_realtime" is the
// multiple of real time for one stream.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "wj_media/io.hpp"
#include "wj_media/pump.hpp"

using namespace wj_media;

namespace {

void BM_PumpBlock(benchmark::State& state) {
  auto rate = static_cast<std::uint32_t>(state.range(0));
  auto [w, r, stats] = ring(5);
  auto [far_w, far_r] = spsc<std::int16_t>(48000);
  auto pump = OutPump::create(std::move(r), rate, std::move(far_w), std::nullopt, std::nullopt);
  auto [cap_w, cap_r] = spsc<std::int16_t>(48000);
  auto io = std::make_shared<IoStats>();
  InPump in(std::move(cap_w), Thread{}, io, std::nullopt);

  std::vector<std::int16_t> step(480);
  for (std::size_t i = 0; i < step.size(); ++i) {
    step[i] = static_cast<std::int16_t>(8000 * std::sin(2 * std::numbers::pi * 440 * i / 48000));
  }
  const std::size_t frames = rate / 100;
  std::vector<float> out(frames * 2), mic(frames, 0.1f);
  std::vector<std::int16_t> drain(48000);
  for (int i = 0; i < 3; ++i) w.push(step);
  for (auto _ : state) {
    w.push(step);
    pump->fill_f32(out, 2, 0);
    in.push_f32(mic, 1, 0, rate);
    // The sender thread's side, so that the rings never fill.
    cap_r.pop(drain);
    far_r.pop(drain);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["x_realtime"] = benchmark::Counter(0.01, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_PumpBlock)->Arg(48000)->Arg(44100);

}  // namespace

BENCHMARK_MAIN();
