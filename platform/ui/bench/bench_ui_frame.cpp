// A synthetic screen of about 600 elements with text at 1280x800, drawn as the window does it
// (headless, one core):
// - BM_Frame: every row's text changes between frames, so each frame is built, laid out and
//   painted in full (the texts of both looks are in the text cache after two frames);
// - BM_FrameUnchanged: the same scene again: built, compared with the last frame, and neither
//   laid out nor painted.
// The counters give the parts of the last frame in milliseconds.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <chrono>

#include "ui/probe.hpp"
#include "ui/ui.hpp"

namespace {

using ui::div;
using ui::rgb;

// Only the name line depends on look, so 80 rows in two looks come to 160 different names, while
// the initials, the status line and the digit i % 10 stay the same from frame to frame.
ui::Element row(int i, int look) {
  // The text column gets what the fixed parts leave. In the 256 wide list with padding 8 a row is
  // 240 wide; less 24 of padding, 28 and 20 for the circles and two gaps of 12, that is 144.
  return div()
      .id("row", i)
      .flex_row()
      .items_center()
      .gap(12)
      .h(40)
      .px(12)
      .rounded(8)
      .w_full()
      .hover([](ui::StyleRef s) { s.bg(rgb(0x222834)); })
      .child(
          div()
              .size(28, 28)
              .rounded_full()
              .bg(rgb(0x3CC8E6))
              .flex_none()
              .flex_row()
              .items_center()
              .justify_center()
              .child(
                  div().text_size(11).line_height(15).font_weight(600).text_color(rgb(0x0D1015)).child("АМ")))
      .child(div()
                 .flex_col()
                 .flex_1()
                 .min_w(0)
                 .child(div().text_size(14).line_height(20).font_weight(500).whitespace_nowrap().child(
                     fmt::format("{} номер {}", look ? "Участница" : "Участник", i)))
                 .child(div()
                            .text_size(12)
                            .line_height(16)
                            .text_color(rgb(0xA6B0C0))
                            .text_ellipsis()
                            .overflow_hidden()
                            .child("в сети · слушает комнату «Общая»")))
      .child(div()
                 .size(20, 20)
                 .rounded_full()
                 .bg(rgb(0x384255))
                 .flex_none()
                 .flex_row()
                 .items_center()
                 .justify_center()
                 .child(div().text_size(12).line_height(16).child(fmt::format("{}", i % 10))));
}

ui::Element screen(int look) {
  // The rows ask for far more height than there is: 80 * 40 + 79 * 4 + 16 = 3532, against 768
  // below the 32 high top bar in an 800 high window. So most of the list lies outside the visible
  // part.
  auto list = div().id("list").flex_col().gap(4).flex_1().min_h(0).overflow_y_scroll().padding(8);
  for (int i = 0; i < 80; ++i) list.child(row(i, look));  // 80 rows of 7 elements
  return div()
      .size_full()
      .flex_col()
      .bg(rgb(0x1A1F28))
      .text_color(rgb(0xE9EDF3))
      .child(div().h(32).w_full().flex_none().bg(
          ui::LinearGradient{90, {rgb(0x0D1015), .06f}, {rgb(0x1A1F28), .52f}}))
      .child(
          div()
              .flex_row()
              .flex_1()
              .min_h(0)
              .child(div().w(256).flex_none().bg(rgb(0x14181F)).flex_col().child(list))
              .child(
                  div()
                      .flex_1()
                      .flex_col()
                      .padding(24)
                      .gap(12)
                      .child(div().text_size(20).line_height(28).font_weight(600).child("Друзья"))
                      .child(
                          div()
                              .w(400)
                              .text_size(14)
                              .line_height(20)
                              .text_color(rgb(0xA6B0C0))
                              .child(
                                  "Здесь появятся ваши друзья, когда вы отправите им заявки или примете их."))
                      .child(div()
                                 .size(240, 120)
                                 .rounded(12)
                                 .bg(rgb(0x222834))
                                 .border(1)
                                 .border_color(rgb(0x2F3746))
                                 .shadow({{ui::rgba(0x00000073), {0, 12}, 32, 0}}))));
}

double ms(std::chrono::nanoseconds d) {
  // A double count keeps the fraction: 1,500,000 ns gives 1.5, where a whole-number cast would
  // give 1.
  return std::chrono::duration<double, std::milli>(d).count();
}

// Call this after the timing loop: the counters are plain values, not averaged over the
// iterations, so each run reports its final frame alone.
void parts(benchmark::State& state, const ui::FrameTimes& t) {
  state.counters["build_ms"] = ms(t.build);
  state.counters["layout_ms"] = ms(t.layout);
  state.counters["paint_ms"] = ms(t.paint);
  state.counters["laid_out"] = t.laid_out;
  state.counters["painted"] = t.painted;
}

void BM_Frame(benchmark::State& state) {
  // Declared before probe so that it outlives the closure, which holds it by reference.
  int look = 0;
  ui::Probe probe({1280, 800});
  probe.render([&look](ui::Window&) { return screen(look); });
  auto& w = probe.window();
  // Flips look to 1 and back to 0, so both sets of texts have been drawn before timing starts and
  // the first timed frame, with look 1, already differs from the one before it.
  for (int warm = 0; warm < 2; ++warm) {
    look ^= 1;
    w.draw();
  }
  for (auto _ : state) {
    // Flipping before the draw keeps two successive frames from being equal; without it this would
    // measure the unchanged case.
    look ^= 1;
    w.draw();
    benchmark::ClobberMemory();
  }
  parts(state, w.last_frame_times());
  state.counters["elements"] = 80 * 7 + 12;
}
BENCHMARK(BM_Frame)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_FrameUnchanged(benchmark::State& state) {
  ui::Probe probe({1280, 800});
  probe.render([](ui::Window&) { return screen(0); });
  auto& w = probe.window();
  // An untimed first frame, so that the first timed one already has an equal frame to be compared
  // with.
  w.draw();
  for (auto _ : state) {
    // The refresh is inside the loop, so its cost counts towards the measured time.
    w.refresh();
    w.draw();
    benchmark::ClobberMemory();
  }
  parts(state, w.last_frame_times());
  state.counters["elements"] = 80 * 7 + 12;
}
BENCHMARK(BM_FrameUnchanged)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

// Stands outside the unnamed namespace because it defines the program's main, which runs the
// benchmarks registered above.
BENCHMARK_MAIN();
