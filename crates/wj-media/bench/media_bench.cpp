// Per 10 ms frame: capture processing (echo cancellation + each noise mode + gain), and one mixer
// step with 9 lines. A frame is 10 ms of real time: time per iteration ÷ 10 ms is the share.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

#include "wj_media/mixer.hpp"
#include "wj_media/process.hpp"

using namespace wj_media;

namespace {

// The same seed gives the same noise on each run with a given standard library. The clamp comes
// before the cast because converting a double outside the int16 range is undefined.
std::array<std::int16_t, 480> frame(unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> d(0, 3000);
  std::array<std::int16_t, 480> f;
  for (auto& s : f) s = static_cast<std::int16_t>(std::clamp(d(rng), -32768.0, 32767.0));
  return f;
}

// Only one of the two benchmarks is registered per build, depending on WJ_BENCH_CAPTURE, so the
// other function would otherwise raise an unused warning.
[[maybe_unused]] void BM_Capture(benchmark::State& st) {
  auto mode = static_cast<std::uint8_t>(st.range(0));
  auto plan = prepare_noise(mode, std::nullopt);
  Processor p(true, true, std::move(*plan->build()), 20);
  auto far = frame(1), cap = frame(2);
  for (auto _ : st) {
    // A fresh copy keeps each pass on the same input instead of the previous pass's output; the
    // copy's cost is timed too.
    auto f = cap;
    p.analyze_far_end(far);
    p.process_capture(f);
    benchmark::DoNotOptimize(f);
  }
  // Inverting the rate gives time spent over audio covered: 100 iterations are 1 s of audio, so
  // 0.02 s of work reads 0.02.
  st.counters["share_of_real_time"] =
      benchmark::Counter(static_cast<double>(st.iterations()) * 0.010,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
#ifdef WJ_BENCH_CAPTURE
BENCHMARK(BM_Capture)->Arg(0)->Arg(1)->Arg(3)->Unit(benchmark::kMicrosecond);

#endif
[[maybe_unused]] void BM_MixerStep9(benchmark::State& st) {
  auto controls = std::make_shared<MixControls>(9);
  StepMixer m(controls, -45.0f, 300, nullptr);
  auto [w, r] = spsc<std::int16_t>(48000);
  m.handle(MixMsg{MixMsg::SetOutput{std::move(w)}}, 1);
  m.handle(MixMsg{MixMsg::Reset{1}}, 1);
  std::vector<std::vector<std::int16_t>> lines;
  for (unsigned i = 0; i < 9; ++i) {
    auto f = frame(10 + i);
    lines.emplace_back(f.begin(), f.end());
  }
  std::uint64_t t = 1'000'000;
  std::vector<std::int16_t> sink(480);
  for (auto _ : st) {
    // Time is in nanoseconds: each step is 10 ms on, and the lines arrive 10 µs apart, the ninth
    // 80 µs after the first.
    t += 10'000'000;
    for (std::uint32_t i = 0; i < 9; ++i) {
      // The message takes ownership of its samples, so each needs a new vector, allocated with the
      // timer paused.
      st.PauseTiming();
      auto copy = lines[i];
      st.ResumeTiming();
      m.handle(MixMsg{MixMsg::Frame{std::move(copy), i, 1}}, t + i * 10'000);
    }
    // Reading up to 480 samples per step keeps mixed output from piling up in the ring.
    r.pop(sink);
  }
  st.counters["share_of_real_time"] =
      benchmark::Counter(static_cast<double>(st.iterations()) * 0.010,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
#ifndef WJ_BENCH_CAPTURE
BENCHMARK(BM_MixerStep9)->Unit(benchmark::kMicrosecond);
#endif

}  // namespace

BENCHMARK_MAIN();
