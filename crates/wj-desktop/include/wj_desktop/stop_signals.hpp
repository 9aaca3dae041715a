// SIGINT and SIGTERM: waited for by one thread from the very start of the program. The first one
// asks the program to quit; a second one while that quit is still on its way ends the process at
// once with status 128 + the signal's number (130, 143).
#pragma once

#include <functional>

namespace wj_desktop::stop_signals {

// Blocks both signals in the calling thread, and so in every thread started after it, and starts
// the thread that waits for them. Called first thing, before any other thread starts; once.
void start();

// What the first signal does: `quit` runs on the waiting thread with the signal's number. True when
// a first signal came already: `quit` is not called for it then, and the caller quits itself.
bool on_quit(std::function<void(int sig)> quit);

// True once a first signal came.
bool requested();

// The log line, then the end of the process with status 128 + `sig`.
[[noreturn]] void end_now(int sig);

}  // namespace wj_desktop::stop_signals
