// The one normal way out of the process (quit, restart into an update).
#pragma once

#include <optional>

#include "wj_core/core.hpp"

namespace wj_desktop {

// Stops the core when one runs (it waits at most 10 s for the engine), then ends the process as
// end_process does: streams flushed, _exit, no static destructors under threads still working.
[[noreturn]] void end_process(int status, std::optional<wj_core::Core>& core);

}  // namespace wj_desktop
