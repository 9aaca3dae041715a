// The start-up line after the first frame: each step's share, in the order the start takes them.
#include <gtest/gtest.h>

#include "wj_desktop/start_times.hpp"

namespace wj_desktop {
namespace {

using namespace std::chrono_literals;
using start_times::Step;

start_times::Moment at(std::chrono::microseconds from_zero) {
  return start_times::Moment(std::chrono::seconds(1000) + from_zero);
}

TEST(StartTimes, EachStepTakesTheTimeSinceThePreviousOne) {
  start_times::reset_for_test();
  start_times::mark(Step::entry, at(0us));
  start_times::mark(Step::configured, at(12'500us));
  start_times::mark(Step::core, at(40'000us));
  start_times::mark(Step::window, at(140'000us));
  start_times::mark(Step::fonts, at(145'000us));
  ui::FrameTimes first;
  first.start = at(150'000us);
  first.build = 10ms, first.layout = 20ms, first.paint = 15ms, first.present = 4ms;
  EXPECT_EQ(start_times::summary(first),
            "запуск: первый кадр через 199.0 мс после входа (журнал и настройки 12.5, запуск ядра 27.5, окно 100.0, "
            "шрифты 5.0, раскладка и рисование 50.0, показ 4.0; вход в 1000000.000 мс по монотонным часам)");
}

TEST(StartTimes, AStepNeverMarkedTakesNoTimeAndTheFirstMarkCounts) {
  start_times::reset_for_test();
  start_times::mark(Step::entry, at(0us));
  start_times::mark(Step::configured, at(10'000us));
  start_times::mark(Step::configured, at(90'000us));  // a later mark of the same step
  // No core (a development build) and no separate font step.
  start_times::mark(Step::window, at(60'000us));
  ui::FrameTimes first;
  first.start = at(60'000us);
  first.build = 1ms, first.layout = 1ms, first.paint = 1ms, first.present = 1ms;
  EXPECT_EQ(start_times::summary(first),
            "запуск: первый кадр через 64.0 мс после входа (журнал и настройки 10.0, запуск ядра 0.0, окно 50.0, "
            "шрифты 0.0, раскладка и рисование 3.0, показ 1.0; вход в 1000000.000 мс по монотонным часам)");
}

}  // namespace
}  // namespace wj_desktop
