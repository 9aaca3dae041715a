// One frame of Root at 1280x800, built, laid out and painted as the window does it (headless, one
// core): the sign-in page with its artwork, and the create-server dialog over the signed-in body.
#include <benchmark/benchmark.h>

#include "ui/probe.hpp"
#include "wj_desktop/icons.hpp"
#include "wj_desktop/root.hpp"

namespace {

using namespace wj_desktop;

void frame(benchmark::State& state, bool dialog_open) {
  ui::Probe probe({1280, 800}, 1, std::make_shared<Assets>());
  // A core handle whose channels nobody serves: the screens draw configured pages.
  auto [tx, rx] = wj_core::chan::channel<wj_core::Command>();
  auto st = std::make_shared<wj_core::AppState>();
  st->phase = dialog_open ? wj_core::state::SessionPhase::SignedIn : wj_core::state::SessionPhase::SignedOut;
  auto [stx, srx] = wj_core::chan::cell<wj_core::StatePtr>(st);
  auto [ktx, krx] = wj_core::chan::cell<wj_core::SpeakingPtr>(std::make_shared<const wj_core::Speaking>());
  auto root = Root::create(std::make_shared<AppCtx>(), Shared::create(wj_updater::initial_status("0.1.5")),
                           wj_core::CoreHandle{std::move(tx), std::move(srx), std::move(krx)}, nullptr,
                           probe.window());
  probe.set_root(root);
  root->fields.login->set_content("alice");
  if (dialog_open) root->open_dialog({dialog::CreateGuild{}}, probe.window());
  probe.settle();
  auto& w = probe.window();
  for (auto _ : state) {
    w.draw();
    benchmark::ClobberMemory();
  }
}

void BM_SignInFrame(benchmark::State& state) {
  frame(state, false);
}
void BM_DialogFrame(benchmark::State& state) {
  frame(state, true);
}
BENCHMARK(BM_SignInFrame)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_DialogFrame)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
