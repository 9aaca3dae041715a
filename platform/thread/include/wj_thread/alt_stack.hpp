// An alternate signal stack for the calling thread. A thread that overflows its own stack can only
// run a fatal-signal handler (the crash note) on a stack of its own; every thread our programs
// start calls this first.
#pragma once

#include <cstddef>

namespace wj_thread {

// Gives the calling thread an alternate signal stack unless it has one already; the stack is freed
// when the thread ends. False when none could be set up (the thread runs on without one).
bool use_alt_signal_stack() noexcept;

// The usable size of the stacks handed out above.
std::size_t alt_signal_stack_size() noexcept;

}  // namespace wj_thread
