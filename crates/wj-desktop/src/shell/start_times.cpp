/*
 * Gathers one steady-clock moment per start step and turns them into a single line on how long the
 * first frame took. mark fills a process-wide array that summary reads once the first frame's
 * timings exist. The array has no lock, so calls must not overlap.
 */
#include "wj_desktop/start_times.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>

namespace wj_desktop::start_times {

namespace {

constexpr std::size_t kSteps = std::size_t(Step::fonts) + 1;
std::array<std::optional<Moment>, kSteps> g_marks;

double ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

void mark(Step step, Moment at) {
  auto& m = g_marks[std::size_t(step)];
  // The first mark wins; a repeated step keeps its earlier moment.
  if (!m) m = at;
}

std::string summary(const ui::FrameTimes& first) {
  // A missing mark takes the one before it: its step then counts as taking no time.
  std::array<Moment, kSteps> at{};
  Moment last = g_marks[0].value_or(first.start);
  for (std::size_t i = 0; i < kSteps; ++i) {
    // Moments never step back, so no step comes out negative: marks 10, none, 8, 30 become 10, 10,
    // 10, 30.
    if (g_marks[i] && *g_marks[i] > last) last = *g_marks[i];
    at[i] = last;
  }
  const Moment entry = at[std::size_t(Step::entry)];
  // A frame begun before the last mark counts from that mark.
  const Moment drawn = std::max(first.start, at[kSteps - 1]) + first.build + first.layout + first.paint;
  const Moment shown = drawn + first.present;
  // Reads the slot before s, so it must not be given the first step.
  auto step = [&](Step s) { return ms(at[std::size_t(s)] - at[std::size_t(s) - 1]); };
  return fmt::format(
      "запуск: первый кадр через {:.1f} мс после входа (журнал и настройки {:.1f}, запуск ядра {:.1f}, окно {:.1f}, "
      "шрифты {:.1f}, раскладка и рисование {:.1f}, показ {:.1f}; вход в {:.3f} мс по монотонным часам)",
      ms(shown - entry), step(Step::configured), step(Step::core), step(Step::window), step(Step::fonts),
      ms(drawn - at[kSteps - 1]), ms(first.present), ms(entry.time_since_epoch()));
}

void reset_for_test() {
  g_marks = {};
}

}  // namespace wj_desktop::start_times
