// The shell's hot paths: one log line (size check and write under the lock) and one snapshot
// applied by Root's state task.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "ui/probe.hpp"
#include "wj_desktop/applog.hpp"
#include "wj_desktop/root.hpp"

namespace {

// Logs into a fresh temporary folder, so the timing does not depend on a log left by an earlier
// run.
void BM_LogLine(benchmark::State& state) {
  std::string dir = (std::filesystem::temp_directory_path() / "wj-bench-XXXXXX").string();
  ::mkdtemp(dir.data());
  wj_desktop::applog::init(std::filesystem::path(dir) / "logs");
  for (auto _ : state) wj_desktop::applog::info("обновление: проверка завершена, новых версий нет");
  // The logger is reset before its folder is deleted from under it.
  wj_desktop::applog::reset_for_test();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LogLine);

// Root gets no core handle here; the snapshots are handed to it directly.
void BM_ApplySnapshot(benchmark::State& state) {
  ui::Probe probe;
  auto root = wj_desktop::Root::create(std::make_shared<wj_desktop::AppCtx>(),
                                       wj_desktop::Shared::create(wj_updater::initial_status("0.1.5")),
                                       std::nullopt, nullptr, probe.window());
  probe.set_root(root);
  wj_core::AppState s;
  s.phase = wj_core::state::SessionPhase::SignedIn;
  for (unsigned g = 0; g < 20; ++g) {
    wj_proto::Guild guild;
    // Only the last id byte differs, 0 to 19, which is enough to make the twenty guilds distinct.
    guild.id.value.data[15] = static_cast<std::uint8_t>(g);
    s.guilds.push_back(guild);
  }
  // The cast relies on action kinds being numbered from 0 without gaps.
  for (unsigned k = 0; k < wj_core::state::kActionKinds; ++k)
    s.actions[static_cast<wj_core::ActionKind>(k)] = {wj_core::state::ActionStatus::Pending{}};
  for (auto _ : state) {
    // Each iteration copies the whole state into a new shared object, so the measured time
    // includes that copy as well as applying it and settling.
    root->apply_snapshot(std::make_shared<const wj_core::AppState>(s));
    probe.settle();
  }
}
BENCHMARK(BM_ApplySnapshot);

}  // namespace

BENCHMARK_MAIN();
