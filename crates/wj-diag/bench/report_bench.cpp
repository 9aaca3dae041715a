// The report's scrub and JSON round trip, with a full log tail of realistic lines.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "wj_diag/report.hpp"
#include "wj_diag/scrub.hpp"

namespace {

using namespace wj_diag;

// Times a one-line scrub, the value round trip and the JSON text on fixed in-memory data, so no
// log file or sound server affects the figures. The 200 lines made here match log_tail_lines and
// fill the report that the two larger benchmarks share.
std::vector<std::string> log_lines() {
  std::vector<std::string> lines;
  for (int i = 0; i < 200; ++i) {
    lines.push_back(
        i % 10 == 0
            ? fmt::format("2024-05-06 07:00:{:02}Z ERROR http: Authorization: Bearer tok{}", i % 60, i)
            : fmt::format("2024-05-06 07:00:{:02}Z INFO opened /home/Tester/.local/share/wj-desktop "
                          "room {} участников {}",
                          i % 60, i, i % 7));
  }
  return lines;
}

DiagReport report() {
  DiagReport r;
  r.app = {"wj-desktop", "0.1.5", 2, "configured"};
  r.os = {"linux-x86_64", "Debian GNU/Linux 12 (bookworm); Linux 6.1.0", "x86_64"};
  for (int i = 0; i < 8; ++i)
    r.audio.outputs.push_back(AudioDevice{fmt::format("Output {}", i), i == 0, 2, 48000.0, {48000.0}});
  r.network.media_node = "Connected, RTT 12 мс, участников 3";
  r.updater = wj_updater::initial_status("0.1.5");
  r.log_tail = log_lines();
  return r;
}

void BM_ScrubLine(benchmark::State& state) {
  const Scrubber scrubber("/home/tester", "Tester");
  // Index 1 is a path line, since 1 % 10 is not 0; index 0 would time the token line instead.
  const std::string line = log_lines()[1];
  for (auto _ : state) benchmark::DoNotOptimize(scrubber.scrub(line));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_ScrubLine);

// What build_report does after assembling: value, scrub, read back.
void BM_ScrubRoundTrip(benchmark::State& state) {
  const Scrubber scrubber("/home/tester", "Tester");
  const DiagReport r = report();
  const std::string_view exempt[] = {"generated_at", "last_check", "kind"};
  for (auto _ : state) {
    // The value is rebuilt in each pass because scrub_value changes it in place; a reused one
    // would already be scrubbed from the second pass on.
    auto value = to_value(r);
    scrubber.scrub_value(*value, exempt);
    benchmark::DoNotOptimize(from_value(*value));
  }
}
BENCHMARK(BM_ScrubRoundTrip)->Unit(benchmark::kMicrosecond);

void BM_PrettyText(benchmark::State& state) {
  const DiagReport r = report();
  for (auto _ : state) benchmark::DoNotOptimize(r.to_json());
}
BENCHMARK(BM_PrettyText)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
