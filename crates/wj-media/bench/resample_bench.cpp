// Rate conversion speed, as multiples of real time for one mono stream ("x_realtime").
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "wj_media/resample.hpp"

using namespace wj_media;

namespace {

std::vector<std::int16_t> noise(std::size_t n) {
  std::vector<std::int16_t> v(n);
  std::uint32_t x = 12345;
  for (auto& s : v) {
    x = x * 1664525u + 1013904223u;
    s = static_cast<std::int16_t>((x >> 16) % 20000) - 10000;
  }
  return v;
}

// 48 kHz to a device rate through the drift-steered converter, one second of output per
// iteration, with the ratio moving as the ring's readings would move it.
void BM_Drift(benchmark::State& state) {
  auto out_rate = static_cast<std::uint32_t>(state.range(0));
  auto r = DriftResampler::create(48000, out_rate);
  auto in = noise(r->staging_len());
  int k = 0;
  for (auto _ : state) {
    for (std::uint32_t c = 0; c < 1000; ++c) {
      auto out = r->process(std::span<const std::int16_t>(in).first(r->input_frames_next()));
      benchmark::DoNotOptimize(out.data());
      if (++k % 100 == 0) r->steer((k / 100) % 2 ? 60 : -60);
    }
  }
  state.counters["x_realtime"] = benchmark::Counter(1.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Drift)->Arg(44100)->Arg(48000)->Unit(benchmark::kMillisecond);

// A source rate to 48 kHz through the fixed-ratio converter, one second of input per iteration.
void BM_Stream(benchmark::State& state) {
  auto in_rate = static_cast<std::uint32_t>(state.range(0));
  auto r = StreamResampler::create(in_rate, 48000);
  auto in = noise(in_rate / 100);
  std::vector<std::int16_t> out;
  out.reserve(96000);
  for (auto _ : state) {
    out.clear();
    for (int c = 0; c < 100; ++c) r->push(in, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["x_realtime"] = benchmark::Counter(1.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Stream)->Arg(44100)->Arg(16000)->Unit(benchmark::kMillisecond);

// Building the converter for a source rate, odd ones included (their chunks are kept short).
void BM_StreamCreate(benchmark::State& state) {
  auto in_rate = static_cast<std::uint32_t>(state.range(0));
  for (auto _ : state) {
    auto r = StreamResampler::create(in_rate, 48000);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_StreamCreate)->Arg(44100)->Arg(47999)->Arg(44101)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
