// A busy screen of kit components at 1280x800: 200 buttons, 100 avatars and 50 list rows
// built, laid out and painted in one frame, as the window does it (headless, one core).
#include <benchmark/benchmark.h>

#include <string>

#include "ui/probe.hpp"
#include "ui/ui.hpp"
#include "wj_desktop/components.hpp"
#include "wj_desktop/icons.hpp"
#include "wj_desktop/theme.hpp"

namespace {

using namespace wj_desktop;

// Properties are picked by the remainder of the running index, which mixes the variants while
// keeping each run's screen identical.
ui::Element screen() {
  auto rows = ui::div().w(256).flex_none().flex_col().gap(2).padding(8).bg(ui::rgb(palette::sidebar));
  // Icons cycle through four consecutive values starting at house, so those values must stay
  // adjacent. Row 3 alone is selected, and every fifth row carries a badge with its own index as
  // the count, starting with 0 on the first row.
  for (int i = 0; i < 50; ++i)
    rows.child(list_row(ui::ElementId("row", i), std::uint8_t(ic::house + i % 4),
                        "Комната " + std::to_string(i), i == 3 ? row_variant::selected : row_variant::idle,
                        i % 5 == 0 ? std::optional(badge(std::uint64_t(i), false)) : std::nullopt));
  auto buttons = ui::div().flex_col().gap(4);
  for (int r = 0; r < 20; ++r) {
    auto line = ui::div().flex_row().gap(4);
    for (int c = 0; c < 10; ++c) {
      int i = r * 10 + c;
      ButtonOpts o;
      // Remainder 2 is folded back to 0, so sizes run 0, 1, 0 and size 2 is not drawn. Button 7,
      // for example, gets size 1, kind 3, state 2 and the plus icon.
      o.size = std::uint8_t(i % 3 == 2 ? 0 : i % 3), o.kind = std::uint8_t(i % 4),
      o.state = std::uint8_t(i % 5);
      o.icon = i % 7 == 0 ? ic::plus : ic::none;
      line.child(button(ui::ElementId("b", i), "Кнопка", o));
    }
    buttons.child(line);
  }
  auto avatars = ui::div().flex_col().gap(6);
  for (int r = 0; r < 5; ++r) {
    auto line = ui::div().flex_row().gap(6);
    for (int c = 0; c < 20; ++c) {
      int i = r * 20 + c;
      AvatarState st;
      st.speaking = i % 9 == 0, st.dimmed = i % 11 == 0;
      // Every third avatar keeps the default presence; the others are online when their index is
      // even. Avatar 4 is online, 5 is not, and 6 is left unset.
      if (i % 3) st.online = i % 2 == 0;
      line.child(avatar("Участник " + std::to_string(i), "user-" + std::to_string(i), 32, st));
    }
    avatars.child(line);
  }
  return ui::div()
      .size_full()
      .flex_row()
      .bg(ui::rgb(palette::window))
      .child(rows)
      .child(
          ui::div().flex_1().min_w(0).flex_col().gap(12).padding(16).overflow_hidden().child(avatars).child(
              buttons));
}

void BM_ComponentsFrame(benchmark::State& state) {
  ui::Probe probe({1280, 800}, 1, std::make_shared<Assets>());
  // Setting up the probe and its view happens before the loop, so only drawing is timed.
  probe.render([](ui::Window&) { return screen(); });
  auto& w = probe.window();
  for (auto _ : state) {
    w.draw();
    benchmark::ClobberMemory();
  }
  // These are fixed numbers for the report and must follow the loops in screen(): 20 by 10
  // buttons, 5 by 20 avatars, 50 rows.
  state.counters["buttons"] = 200;
  state.counters["avatars"] = 100;
  state.counters["rows"] = 50;
}
BENCHMARK(BM_ComponentsFrame)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
