// The text field lays out its line on every frame that draws it: once for an ordinary field,
// three times for a non-empty password field.
#include <benchmark/benchmark.h>

#include "ui/text.hpp"
#include "wj_desktop/fmt.hpp"
#include "wj_desktop/input.hpp"

using namespace wj_desktop;

namespace {

void field_prepaint(benchmark::State& state, bool masked) {
  ui::TextSystem ts;
  auto field = TextInput::create("Пароль", 0, masked);
  field->set_content("correct-horse-battery");
  ui::ResolvedText style;
  style.font_size = 14;
  style.line_height = 20;
  ui::Bounds bounds{{0, 0}, {240, 20}};
  for (auto _ : state) benchmark::DoNotOptimize(prepaint_field(field.get(), bounds, style, true, ts));
}
BENCHMARK_CAPTURE(field_prepaint, plain, false);
BENCHMARK_CAPTURE(field_prepaint, masked, true);

void paragraph_typo(benchmark::State& state) {
  const std::string text =
      "Каждый код — для одного человека. Тот, кто зарегистрируется по вашему коду, сразу станет вашим "
      "другом.";
  for (auto _ : state) benchmark::DoNotOptimize(wj_desktop::fmt::typo(text));
}
BENCHMARK(paragraph_typo);

}  // namespace

BENCHMARK_MAIN();
