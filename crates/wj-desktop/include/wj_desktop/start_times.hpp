// Moments of the normal start up to the first presented frame. One log line after that frame
// gives each step's share, so a slower start shows the step that became slower.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "ui/window.hpp"

namespace wj_desktop::start_times {

using Moment = std::chrono::steady_clock::time_point;

// In the order the start takes them; each ends where the next begins.
enum class Step : std::uint8_t {
  entry,       // main() runs: the program is loaded and linked
  configured,  // log, crash handler, build configuration and the updater's start-up step
  core,        // shared state, the update thread and the client core
  window,      // the application, its window and renderer, and the root view
  fonts,       // the faces of the first screen
};

// Remembers when a step ended (the first mark of a step counts). Main thread only.
void mark(Step step, Moment at = std::chrono::steady_clock::now());

// "запуск: первый кадр через … мс после входа (журнал и настройки …, запуск ядра …, окно …, шрифты …,
// раскладка и рисование …, показ …; вход в … мс по монотонным часам)" for the first frame's times.
// Steps never marked count as taking no time.
std::string summary(const ui::FrameTimes& first_frame);

// Tests: forget every mark.
void reset_for_test();

}  // namespace wj_desktop::start_times
